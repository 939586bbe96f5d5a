// SPDX-License-Identifier: Apache-2.0
#include <afx.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Holds CString to the rules of a value type whose copies may share a buffer: a write to one
// object must not show in another, whether it comes by appending, SetAt, a raw buffer, SetUtf8 or
// after a swap. The conversions between UTF-8 and UTF-16 follow, with tables for well-formed and
// ill-formed input and loops that move one character through ASCII runs. Each test builds its own
// strings, so no order among them matters.
TEST(CString, CopiesAreIndependentValues)
{
    CString original(_T("alpha"));
    CString copy(original);
    CString assigned;
    assigned = original;

    copy += _T("-changed");
    assigned.SetAt(0, _T('A'));

    EXPECT_EQ(original, _T("alpha"));
    EXPECT_EQ(copy, _T("alpha-changed"));
    EXPECT_EQ(assigned, _T("Alpha"));
}

TEST(CString, BufferWrittenInPlaceDoesNotLeakIntoCopies)
{
    CString original(_T("shared"));
    CString copy(original);
    // The pointer allows writing, so copy must have a buffer of its own by now. Cut to three units
    // the text is "sha", and the write through p makes it "xha".
    LPTSTR p = copy.GetBufferSetLength(3);
    p[0] = _T('x');
    copy.ReleaseBuffer(3);
    EXPECT_EQ(original, _T("shared"));
    EXPECT_EQ(copy, _T("xha"));
}

TEST(CString, EmbeddedNulSurvivesCopyCompareAndConversion)
{
    const TCHAR units[] = {_T('a'), 0, _T('b')};
    CString s(units, 3);
    CString copy = s;
    EXPECT_EQ(copy.GetLength(), 3);
    // A comparison that stopped at the zero unit would take "a\0b" for "a".
    EXPECT_NE(copy, CString(_T("a")));
    EXPECT_EQ(copy.ToUtf8(), std::string("a\0b", 3));
    EXPECT_EQ(CString::FromUtf8(std::string("a\0b", 3)), s);
}

TEST(CString, SelfOperationsKeepTheirValue)
{
    CString s(_T("ab"));
    s = s;
    EXPECT_EQ(s, _T("ab"));
    s += s;
    EXPECT_EQ(s, _T("abab"));
    // The source lies inside the buffer being replaced: units 1 and 2 of "abab" are "ba". They
    // must be read before they are overwritten or their buffer is released.
    s.SetString(s.GetString() + 1, 2);   // a part of itself
    EXPECT_EQ(s, _T("ba"));
    // The same hazard when appending: if the buffer has to grow, the old one must last until its
    // text is copied.
    s.Append(s.GetString(), s.GetLength());
    EXPECT_EQ(s, _T("baba"));
}

TEST(CString, LongAppendsGrowCorrectly)
{
    CString s;
    tstring expected;
    for (int i = 0; i < 10000; ++i) {
        // The letters cycle, so a unit lost or doubled while the buffer grows shifts all that
        // follow and shows in the comparison.
        const TCHAR ch = static_cast<TCHAR>(_T('a') + i % 26);
        s += ch;
        expected += ch;
    }
    EXPECT_EQ(s.View(), expected);
}

TEST(CString, EmptyAndNullInputs)
{
    CString fromNull(static_cast<LPCTSTR>(nullptr));
    EXPECT_TRUE(fromNull.IsEmpty());
    EXPECT_EQ(fromNull.GetString()[0], 0);
    CString s(_T("x"));
    s.Empty();
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_EQ(s, CString());
    // Null alone means empty text, as above, but null with a length of 2 promises units that are
    // not there.
    EXPECT_THROW(CString(nullptr, 2), std::invalid_argument);
    EXPECT_THROW(CString(_T("x"), -1), std::invalid_argument);
    // The text is empty here, so even index 0 lies past its end.
    EXPECT_THROW(s.GetAt(0), std::out_of_range);
}

TEST(CString, CompareIsOrdinalAndNoCaseFoldsAsciiOnly)
{
    EXPECT_LT(CString(_T("a")).Compare(_T("b")), 0);
    EXPECT_GT(CString(_T("ab")).Compare(_T("a")), 0);
    EXPECT_EQ(CString(_T("PLUGINS")).CompareNoCase(_T("plugins")), 0);
    EXPECT_NE(CString(_T("\u00C9")).CompareNoCase(_T("\u00E9")), 0);   // only ASCII folds
    EXPECT_TRUE(CString(_T("a")) < CString(_T("b")));
}

struct Utf8Case {
    const char* name;
    std::string utf8;
    tstring utf16;
};

class Utf8RoundTrip : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8RoundTrip, ConvertsBothWays)
{
    const Utf8Case& c = GetParam();
    CString s = CString::FromUtf8(c.utf8);
    EXPECT_EQ(s.View(), c.utf16);
    EXPECT_EQ(s.ToUtf8(), c.utf8);
}

// The literal for "latin" is split before its "e" because a hex escape takes in every hex digit
// that follows. The "astral" row needs four bytes in UTF-8 and a surrogate pair, D83D DD0C, in
// UTF-16.
INSTANTIATE_TEST_SUITE_P(CString, Utf8RoundTrip,
    testing::Values(
        Utf8Case{"ascii", "Archive reader", _T("Archive reader")},
        Utf8Case{"latin", "Gr\xC3\xBC\xC3\x9F" "e", _T("Gr\u00FC\u00DFe")},
        Utf8Case{"cjk", "\xE6\x8F\x92\xE4\xBB\xB6", _T("\u63D2\u4EF6")},
        Utf8Case{"astral", "\xF0\x9F\x94\x8C plug", _T("\U0001F50C plug")},
        Utf8Case{"empty", "", _T("")}),
    [](const testing::TestParamInfo<Utf8Case>& param) { return std::string(param.param.name); });

struct IllFormedCase {
    const char* name;
    std::string utf8;
    tstring utf16;
};

class Utf8IllFormed : public testing::TestWithParam<IllFormedCase> {};

TEST_P(Utf8IllFormed, BecomesReplacementCharacters)
{
    EXPECT_EQ(CString::FromUtf8(GetParam().utf8).View(), GetParam().utf16);
}

// One U+FFFD stands for a whole broken sequence, not for each byte: C0 AF is a slash spelled in
// two bytes, ED A0 80 would give the surrogate D800, and F4 90 80 80 would give 0x110000, one past
// the last code point.
INSTANTIATE_TEST_SUITE_P(CString, Utf8IllFormed,
    testing::Values(
        IllFormedCase{"stray_continuation", "a\x80" "b", _T("a\uFFFDb")},
        IllFormedCase{"truncated_sequence", "a\xE6\x8F", _T("a\uFFFD")},
        IllFormedCase{"overlong", "\xC0\xAF", _T("\uFFFD")},
        IllFormedCase{"encoded_surrogate", "\xED\xA0\x80", _T("\uFFFD")},
        IllFormedCase{"beyond_unicode", "\xF4\x90\x80\x80", _T("\uFFFD")},
        IllFormedCase{"invalid_lead", "\xFF", _T("\uFFFD")}),
    [](const testing::TestParamInfo<IllFormedCase>& param) { return std::string(param.param.name); });

// Long ASCII runs take the block-wise paths: a non-ASCII character, a broken
// sequence or the end at every offset must still land exactly.
TEST(CString, Utf8BlockPathsHandleEveryOffset)
{
    const struct {
        std::string utf8;
        tstring utf16;
    } inserts[] = {{"\xC3\xA9", _T("\u00E9")}, {"\xF0\x9F\x94\x8C", _T("\U0001F50C")}, {"\x80", _T("\uFFFD")}, {"", _T("")}};
    for (const auto& insert : inserts) {
        // Forty units of lead cover more than two blocks of sixteen, so the insert falls at each
        // place within a block.
        for (std::size_t offset = 0; offset <= 40; ++offset) {
            std::string utf8(offset, 'a');
            tstring utf16(offset, _T('a'));
            utf8 += insert.utf8;
            utf16 += insert.utf16;
            // The tail varies from 0 to 18 units, so the distance from the insert to the end
            // changes too: offset 18 gives 18, offset 19 none.
            utf8 += std::string(offset % 19, 'z');
            utf16 += tstring(offset % 19, _T('z'));
            EXPECT_EQ(CString::FromUtf8(utf8).View(), utf16) << "offset " << offset;
        }
    }
}

// ASCII of every length up to a few blocks, each unit unlike its neighbours,
// with a character of two or four bytes (or none) at every position: the
// blocks, the last block that overlaps units already written, and the bytes
// after a character must each land in their own place.
TEST(CString, Utf8AsciiOfEveryLengthLandsUnitForUnit)
{
    const struct {
        std::string utf8;
        tstring utf16;
    } inserts[] = {{"", _T("")}, {"\xC3\xA9", _T("\u00E9")}, {"\xF0\x9F\x94\x8C", _T("\U0001F50C")}};
    for (const auto& insert : inserts) {
        for (std::size_t nLength = 0; nLength <= 70; ++nLength) {
            for (std::size_t nAt = 0; nAt <= nLength; ++nAt) {
                std::string utf8;
                tstring utf16;
                for (std::size_t i = 0; i < nLength; ++i) {
                    if (i == nAt) {
                        utf8 += insert.utf8;
                        utf16 += insert.utf16;
                    }
                    // 37 and 94 share no factor, so no character repeats within 94 steps, more
                    // than the longest run of 70: it begins "!", "F", "k", "2". A unit written to
                    // any wrong place therefore shows.
                    const char ch = static_cast<char>(0x21 + (i * 37) % 94);
                    utf8 += ch;
                    utf16 += static_cast<TCHAR>(ch);
                }
                // The inner loop ends before i reaches nLength, so an insert at the very end is
                // added here.
                if (nAt == nLength) {
                    utf8 += insert.utf8;
                    utf16 += insert.utf16;
                }
                // These 42 units are longer than some results and shorter than others (up to 72),
                // so both leftovers of old text and growth are tried.
                CString str(_T("previous text, longer than some of the new"));
                str.SetUtf8(utf8);
                ASSERT_EQ(str.View(), utf16) << "length " << nLength << ", insert at " << nAt;
                // View() goes by the length alone; a missing terminator would let old text show
                // through GetString().
                ASSERT_EQ(str.GetString()[str.GetLength()], 0);
            }
        }
    }
}

TEST(CString, SetUtf8ReusesOnlyAnUnsharedBuffer)
{
    CString target(_T("a longer original value"));
    const CString copy(target);
    // copy still holds the old text, so this must not write into a buffer the two share.
    target.SetUtf8("short");
    EXPECT_EQ(target, _T("short"));
    EXPECT_EQ(copy, _T("a longer original value"));
    target.SetUtf8("again");   // unshared now: written in place
    EXPECT_EQ(target, _T("again"));
    target.SetUtf8("");
    EXPECT_TRUE(target.IsEmpty());
}

TEST(CString, SwapExchangesTextAndKeepsWhatIsShared)
{
    CString a(_T("short"));
    CString b(_T("a longer value"));
    const CString shared(a);
    CString empty;
    // After this swap b holds "short", and the next one passes it on to empty, leaving b without
    // text.
    swap(a, b);
    swap(b, empty);
    EXPECT_EQ(a, _T("a longer value"));
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(empty, _T("short"));
    empty.SetAt(0, 'S');   // still shared with its copy: written into a buffer of its own
    EXPECT_EQ(empty, _T("Short"));
    EXPECT_EQ(shared, _T("short"));
}

TEST(CString, LoneSurrogatesBecomeReplacementInUtf8)
{
    // D800 is a high surrogate with no low one after it, and DC00 a low one with no high one
    // before it.
    const TCHAR lone[] = {_T('a'), 0xD800, _T('b'), 0xDC00};
    EXPECT_EQ(CString(lone, 4).ToUtf8(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(CString, CopiesSharedAcrossThreadsStayIntact)
{
    const CString source(_T("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // All threads copy one source, so any count of its sharers changes from eight sides at
        // once, while the append must leave both copy and source alone. A failed ASSERT only
        // leaves this lambda, and the other threads run on.
        threads.emplace_back([&source] {
            for (int i = 0; i < 20000; ++i) {
                CString copy(source);
                CString other = copy;
                other += _T('!');
                ASSERT_EQ(copy, source);
            }
        });
    }
    // The lambdas hold source by reference, and destroying a thread not yet joined would end the
    // program.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(source, _T("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"));
}

}  // namespace
