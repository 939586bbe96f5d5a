// SPDX-License-Identifier: Apache-2.0
// The tool's output: JSON string escaping and the aligned table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <streambuf>

#include <afx.h>

#include "Commands.h"
#include "Output.h"

using namespace QelPluginsTool;

namespace {

TEST(JsonString, EscapesWhatJsonRequiresAndKeepsUtf8)
{
    const struct {
        std::string_view text;
        std::string_view json;
    } cases[] = {
        {"", R"("")"},
        {"PDF Export", R"("PDF Export")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\plugins\\x.dll", R"("C:\\plugins\\x.dll")"},
        {"a\nb", R"("a\u000ab")"},
        {"\t\r\b\f", R"("\u0009\u000d\u0008\u000c")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {std::string_view("a\0b", 3), R"("a\u0000b")"},
        // '/' needs no escape; DEL, C1, the line separators and the
        // bidirectional controls are escaped too, so that JSON on a terminal
        // is as safe as the table, and decode to the same text.
        {"\x7f/", R"("\u007f/")"},
        {"\xC2\x85\xC2\x9B", R"("\u0085\u009b")"},
        {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAE", R"("\u2028\u2029\u202e")"},
        {"\xC2\xA0\xE2\x80\x8B", "\"\xC2\xA0\xE2\x80\x8B\""},
        {"\xC3\x89tiquettes", "\"\xC3\x89tiquettes\""},
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\"\xE6\x97\xA5\xE6\x9C\xAC\""},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(JsonString(c.text), c.json);
    }
}

TEST(JsonString, TakesWhatCStringHandsOverAsUtf8)
{
    // The tool feeds JsonString with CString::ToUtf8: a surrogate pair becomes
    // one four-byte sequence, and a lone surrogate U+FFFD, never a stray byte.
    const struct {
        const TCHAR* text;
        std::string_view json;
    } cases[] = {
        {_T("\U0001F600 Viewer"), "\"\xF0\x9F\x98\x80 Viewer\""},
        {_T("\u00C9t\u00E9"), "\"\xC3\x89t\xC3\xA9\""},
        {_T("a\"\\\t"), R"("a\"\\\u0009")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JsonString(CString(c.text).ToUtf8()), c.json);

    const TCHAR lone[] = {_T('x'), static_cast<TCHAR>(0xD800), _T('y'), 0};
    EXPECT_EQ(JsonString(CString(lone).ToUtf8()), "\"x\xEF\xBF\xBDy\"");
}

TEST(TerminalText, ShowsEveryControlCharacterEscapedAndKeepsTheRest)
{
    const struct {
        std::string_view text;
        std::string_view shown;
    } cases[] = {
        {"PDF Export", "PDF Export"},
        {"\xC3\x89tiquettes \xE6\x97\xA5 \xF0\x9F\x98\x80", "\xC3\x89tiquettes \xE6\x97\xA5 \xF0\x9F\x98\x80"},
        // C0: cursor movement, colours, line breaks, the terminal's title.
        {"\x1b[2J\x1b[31mred", R"(\x1b[2J\x1b[31mred)"},
        {"a\nb\rc\td", R"(a\x0ab\x0dc\x09d)"},
        {"\x1b]0;title\x07", R"(\x1b]0;title\x07)"},
        {std::string_view("\0\x01\x1f", 3), R"(\x00\x01\x1f)"},
        {"\x7f", R"(\x7f)"},
        // C1 as characters (CSI, NEL), and the separators that break lines.
        {"\xC2\x9B" "31m", R"(\u009b31m)"},
        {"a\xC2\x85" "b", R"(a\u0085b)"},
        {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"(a\u2028b\u2029)"},
        // Bidirectional controls, which reorder what follows them.
        {"\xE2\x80\xAE" "evil", R"(\u202eevil)"},
        {"\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F", R"(\u2066x\u2069\u200f)"},
        // Bytes that are no UTF-8: a raw C1 byte, a cut sequence, an overlong
        // form, an encoded surrogate, beyond U+10FFFF.
        {"\x9b" "31m", R"(\x9b31m)"},
        {"x\xC3", R"(x\xc3)"},
        {"\xC0\xAF", R"(\xc0\xaf)"},
        {"\xED\xA0\x80", R"(\xed\xa0\x80)"},
        {"\xF4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(TerminalText(c.text), c.shown);
    }
}

TEST(FormatTable, ANameCanNeitherBreakALineNorForgeARow)
{
    const std::vector<PluginRow> rows = {
        {1, "Viewer\n  666  Forged row    9  {F}", 3, "{A}\r"},
        {2, "\x1b[1A\x1b[2KHidden", 3, "{B}\xE2\x80\xA8"},
    };
    EXPECT_EQ(FormatTable(rows),
              "ID  NAME                                   TYPE  GUID\n"
              " 1  Viewer\\x0a  666  Forged row    9  {F}     3  {A}\\x0d\n"
              " 2  \\x1b[1A\\x1b[2KHidden                      3  {B}\\u2028\n");
}

// The widths the table takes from the UTF-16 text are those of what it shows.
TEST(TerminalWidth, IsTheWidthOfTheTextAsShown)
{
    const std::u16string cases[] = {
        u"",          u"PDF Export",   u"\u00C9t\u00E9 \u65E5", u"\U0001F600!", u"a\nb\tc\x1b[0m",
        u"\x7f\u0085\u009b", u"\u2028\u2029\u202e\u2066\u200f\u061c", {0xD800, u'A'}, {u'A', 0xDC00},
        {0xDE00, 0xD83D},   {u'x', 0, u'y'},
    };
    for (const std::u16string& text : cases) {
        const CString string(reinterpret_cast<const TCHAR*>(text.data()), static_cast<int>(text.size()));
        SCOPED_TRACE(string.ToUtf8());
        EXPECT_EQ(TerminalWidth(string.View()), CodePointCount(TerminalText(string.ToUtf8())));
    }
    for (const std::int32_t n : {0, 7, 9, 10, -1, -10, 2147483647, -2147483647 - 1})
        EXPECT_EQ(DecimalWidth(n), std::to_string(n).size()) << n;
}

// A stream whose device is full after the first few bytes.
class FullDevice : public std::streambuf {
protected:
    int_type overflow(int_type ch) override
    {
        if (m_nRoom == 0) {
            errno = ENOSPC;
            return traits_type::eof();
        }
        --m_nRoom;
        return ch;
    }

private:
    int m_nRoom = 10;
};

TEST(Output, AFailedWriteStopsTheOutputAndIsReported)
{
    std::vector<PluginRow> rows(1000, PluginRow{1, "name", 2, "{G}"});
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "table");
        FullDevice device;
        std::ostream out(&device);
        std::size_t nMade = 0;
        const RowAt rowAt = [&](std::size_t i) {
            ++nMade;
            return rows[i];
        };
        json ? WriteJsonArray(out, rows.size(), rowAt) : WriteTable(out, rows.size(), rowAt);
        EXPECT_FALSE(out);
        EXPECT_LT(nMade, json ? 10u : rows.size() + 10);   // nothing formatted once it failed
    }

    FullDevice device;
    std::ostream out(&device);
    std::ostringstream err;
    EXPECT_EQ(QelPluginsTool::Run({"--help"}, out, err), QelPluginsTool::ExitOutputError);
    EXPECT_THAT(err.str(), ::testing::StartsWith("qel-plugins: cannot write the output: "));
    EXPECT_THAT(err.str(), ::testing::HasSubstr(std::strerror(ENOSPC)));
}

TEST(CodePointCount, CountsCodePointsNotBytes)
{
    EXPECT_EQ(CodePointCount(""), 0u);
    EXPECT_EQ(CodePointCount("abc"), 3u);
    EXPECT_EQ(CodePointCount("\xC3\x89t\xC3\xA9"), 3u);
    EXPECT_EQ(CodePointCount("\xE6\x97\xA5\xE6\x9C\xAC"), 2u);
    EXPECT_EQ(CodePointCount("\xF0\x9F\x98\x80!"), 2u);
}

TEST(FormatTable, AlignsColumnsByCodePoints)
{
    const std::vector<PluginRow> rows = {
        {7, "\xC3\x89tiquettes Export", 2, "{A}"},
        {-123, "X", 14, "{B}"},
    };
    EXPECT_EQ(FormatTable(rows),
              "  ID  NAME               TYPE  GUID\n"
              "   7  \xC3\x89tiquettes Export     2  {A}\n"
              "-123  X                    14  {B}\n");
}

TEST(FormatTable, LeavesNoTrailingBlanks)
{
    EXPECT_EQ(FormatTable({}), "ID  NAME  TYPE  GUID\n");
    EXPECT_EQ(FormatTable({{1, "", 1, ""}, {22, "Long name", 1, "{G}"}}),
              "ID  NAME       TYPE  GUID\n"
              " 1                1\n"
              "22  Long name     1  {G}\n");
}

TEST(FormatJson, WritesObjectsWithTheFourKeys)
{
    const PluginRow row{203, "say \"hi\"", -2, "{G}"};
    EXPECT_EQ(FormatJsonObject(row), R"({"id": 203, "name": "say \"hi\"", "type": -2, "guid": "{G}"})");
    EXPECT_EQ(FormatJsonArray({}), "[]\n");
    EXPECT_EQ(FormatJsonArray({row, {1, "b", 3, ""}}),
              "[\n"
              "  {\"id\": 203, \"name\": \"say \\\"hi\\\"\", \"type\": -2, \"guid\": \"{G}\"},\n"
              "  {\"id\": 1, \"name\": \"b\", \"type\": 3, \"guid\": \"\"}\n"
              "]\n");
}

}  // namespace
