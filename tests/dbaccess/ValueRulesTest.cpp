// SPDX-License-Identifier: Apache-2.0
// ValueRulesTest.cpp - the rules every engine reads values by: what text or
// real is an integer, what is out of range, and how an integer reads as text.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <QelDbAccess/internal/ValueRules.h>

#include "TestSupport.h"

namespace {

using QelDb::IntRead;

// Runs tables of texts and reals through the functions that turn them into 64-bit integers.
// ParseInt64 refuses what does not fit; the IntegerFrom functions clamp it to one of these two
// limits and still answer Ok, so a caller that needs 32 bits has to check FitsInt32 afterwards.
// Most tables hold ReadCase rows, which ExpectRead judges. The last test ties the rules together
// by sending each text through every column kind.
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

struct ParseCase {
    const TCHAR* pszText;
    bool bOk;
    std::int64_t nValue;
};

// The strict parser: an optional sign, then ASCII digits up to the end of the text. Blanks, a
// point, an exponent or a hex prefix refuse it, and so does a value one step beyond either limit,
// where the IntegerFrom functions below would clamp.
TEST(ValueRules, ParseInt64TakesWholeDecimalIntegersOnly)
{
    static const ParseCase kCases[] = {
        {_T("0"), true, 0},
        {_T("-0"), true, 0},
        {_T("+7"), true, 7},
        {_T("007"), true, 7},
        {_T("-42"), true, -42},
        {_T("9223372036854775807"), true, std::numeric_limits<std::int64_t>::max()},
        {_T("-9223372036854775808"), true, std::numeric_limits<std::int64_t>::min()},
        {_T("9223372036854775808"), false, 0},
        {_T("-9223372036854775809"), false, 0},
        {_T(""), false, 0},
        {_T("-"), false, 0},
        {_T("+"), false, 0},
        {_T(" 1"), false, 0},
        {_T("1 "), false, 0},
        {_T("1.0"), false, 0},
        {_T("1e3"), false, 0},
        {_T("0x10"), false, 0},
        {_T("7x"), false, 0},
        {_T("\u0661"), false, 0},   // a digit, but not an ASCII one
    };
    for (const ParseCase& c : kCases) {
        // No accepted row expects 12345, so a parse that returns true without storing a value
        // fails the comparison below.
        std::int64_t nValue = 12345;
        const tstring_view text(c.pszText);
        const CString strText(reinterpret_cast<LPCTSTR>(text.data()), static_cast<int>(text.size()));
        EXPECT_EQ(QelDb::ParseInt64(text, nValue), c.bOk) << CString(strText).ToUtf8();
        if (c.bOk) {
            EXPECT_EQ(nValue, c.nValue) << CString(strText).ToUtf8();
        }
    }
}

struct ReadCase {
    const char* text;   // ASCII
    IntRead read;
    std::int64_t nValue;   // when Ok
};

// Widens by copying each char into one TCHAR, with no decoding. That is right for ASCII only,
// which is why ReadCase texts must stay ASCII.
tstring Units(const char* ascii)
{
    return tstring(ascii, ascii + std::char_traits<char>::length(ascii));
}

// The value is compared only when both sides are Ok. In a NotInteger row the 0 is a filler, not a
// promise about what the function leaves in its output.
void ExpectRead(IntRead read, std::int64_t nValue, const ReadCase& c)
{
    EXPECT_EQ(read, c.read) << c.text;
    if (read == IntRead::Ok && c.read == IntRead::Ok) {
        EXPECT_EQ(nValue, c.nValue) << c.text;
    }
}

// Whole numbers beyond 64 bits are numbers out of range: clamped, so that the
// 32-bit check reports them as out of range rather than as no integer.
TEST(ValueRules, TextIsAnIntegerWhenItIsAWholeNumber)
{
    // Twenty nines exceed 64 bits and clamp to kMax64, yet the same digits followed by x are
    // refused: going out of range must not end the scan before the rest of the text is checked.
    static const ReadCase kCases[] = {
        {"42", IntRead::Ok, 42},
        {"-7", IntRead::Ok, -7},
        {"+7", IntRead::Ok, 7},
        {"99999999999999999999", IntRead::Ok, kMax64},
        {"-99999999999999999999", IntRead::Ok, kMin64},
        {"", IntRead::NotInteger, 0},
        {"-", IntRead::NotInteger, 0},
        {"7x", IntRead::NotInteger, 0},
        {" 7", IntRead::NotInteger, 0},
        {"4.0", IntRead::NotInteger, 0},
        {"1e3", IntRead::NotInteger, 0},
        {"99999999999999999999x", IntRead::NotInteger, 0},
    };
    for (const ReadCase& c : kCases) {
        // Each form writes to a variable of its own, so a value left by the wide call cannot hide
        // a narrow call that stores nothing.
        std::int64_t nWide = 0, nNarrow = 0;
        const tstring units = Units(c.text);
        const IntRead wide =
            QelDb::IntegerFromText(tstring_view(units), nWide);
        ExpectRead(wide, nWide, c);
        const IntRead narrow = QelDb::IntegerFromText(std::string_view(c.text), nNarrow);
        ExpectRead(narrow, nNarrow, c);
    }
    // Bytes of UTF-8 beyond ASCII are never digits.
    std::int64_t nValue = 0;
    EXPECT_EQ(QelDb::IntegerFromText(std::string_view("\xd9\xa1"), nValue), IntRead::NotInteger);
}

// In a column whose filters compare text, only the integer's own spelling is
// that integer: "07" would be listed by TYPE = 7 by no engine.
TEST(ValueRules, CanonicalTextIsTheIntegersOwnSpellingOnly)
{
    // Twenty nines count as canonical although the value is clamped. Formatting the result back
    // and comparing it with the text would therefore be wrong here: it gives 9223372036854775807,
    // which differs from the input.
    static const ReadCase kCases[] = {
        {"7", IntRead::Ok, 7},
        {"-7", IntRead::Ok, -7},
        {"0", IntRead::Ok, 0},
        {"99999999999999999999", IntRead::Ok, kMax64},
        {"07", IntRead::NotInteger, 0},
        {"+7", IntRead::NotInteger, 0},
        {"-0", IntRead::NotInteger, 0},
        {"-07", IntRead::NotInteger, 0},
        {"", IntRead::NotInteger, 0},
        {"7x", IntRead::NotInteger, 0},
    };
    for (const ReadCase& c : kCases) {
        std::int64_t nWide = 0, nNarrow = 0;
        const tstring units = Units(c.text);
        const IntRead wide = QelDb::IntegerFromCanonicalText(tstring_view(units), nWide);
        ExpectRead(wide, nWide, c);
        const IntRead narrow = QelDb::IntegerFromCanonicalText(std::string_view(c.text), nNarrow);
        ExpectRead(narrow, nNarrow, c);
    }
}

TEST(ValueRules, NumberColumnsGiveIntegralValuesInAnyNotation)
{
    static const ReadCase kCases[] = {
        {"12", IntRead::Ok, 12},
        {"12.00", IntRead::Ok, 12},
        {"-7.0", IntRead::Ok, -7},
        {"12.", IntRead::Ok, 12},
        {".0", IntRead::Ok, 0},
        {"-.0", IntRead::Ok, 0},
        {"4.2e1", IntRead::Ok, 42},
        {"+4.2E1", IntRead::Ok, 42},
        {"1e20", IntRead::Ok, kMax64},
        {"-1e20", IntRead::Ok, kMin64},
        {"99999999999999999999.0", IntRead::Ok, kMax64},
        {"12.50", IntRead::NotInteger, 0},
        {"4.25e1", IntRead::NotInteger, 0},
        {"1e", IntRead::NotInteger, 0},
        {"inf", IntRead::NotInteger, 0},
        {"nan", IntRead::NotInteger, 0},
        {"7x", IntRead::NotInteger, 0},
    };
    for (const ReadCase& c : kCases) {
        std::int64_t nValue = 0;
        const tstring units = Units(c.text);
        const IntRead read =
            QelDb::IntegerFromNumberText(tstring_view(units), nValue);
        ExpectRead(read, nValue, c);
    }
}

TEST(ValueRules, RealsAreIntegersWhenIntegral)
{
    // A double cannot hold kMax64 exactly; the nearest one is 2^63, already too large, so a range
    // check has to exclude 2^63 itself. -2^63 is exact and equals kMin64. 1e300 is a whole number
    // and clamps, whereas infinity and NaN are no integers at all.
    static const struct {
        double dValue;
        IntRead read;
        std::int64_t nValue;
    } kCases[] = {
        {7.0, IntRead::Ok, 7},
        {-7.0, IntRead::Ok, -7},
        {-0.0, IntRead::Ok, 0},
        {9223372036854775808.0, IntRead::Ok, kMax64},   // 2^63, the first out of range
        {-9223372036854775808.0, IntRead::Ok, kMin64},
        {1e300, IntRead::Ok, kMax64},
        {7.5, IntRead::NotInteger, 0},
        {INFINITY, IntRead::NotInteger, 0},
        {NAN, IntRead::NotInteger, 0},
    };
    for (const auto& c : kCases) {
        std::int64_t nValue = 0;
        EXPECT_EQ(QelDb::IntegerFromReal(c.dValue, nValue), c.read) << c.dValue;
        if (c.read == IntRead::Ok) {
            EXPECT_EQ(nValue, c.nValue) << c.dValue;
        }
    }
}

TEST(ValueRules, ThirtyTwoBitRangeAndDecimalText)
{
    // Both edges of the 32-bit range and the first value beyond each.
    EXPECT_TRUE(QelDb::FitsInt32(2147483647));
    EXPECT_TRUE(QelDb::FitsInt32(-2147483648LL));
    EXPECT_FALSE(QelDb::FitsInt32(2147483648LL));
    EXPECT_FALSE(QelDb::FitsInt32(-2147483649LL));

    // kMin64 is the delicate row: its magnitude is one more than kMax64, so it cannot be negated
    // within 64 bits before its digits are written.
    static const struct {
        std::int64_t n;
        const char* text;
    } kCases[] = {{0, "0"}, {-12, "-12"}, {kMax64, "9223372036854775807"}, {kMin64, "-9223372036854775808"}};
    // Starts longer than any result, and is reused for every row, so FormatDecimal must replace
    // the whole text: writing "0" may leave no tail of the old one.
    CString strReused(_T("a longer text that was there before"));
    for (const auto& c : kCases) {
        EXPECT_EQ(QelDb::Decimal(c.n).ToUtf8(), c.text);
        QelDb::FormatDecimal(c.n, strReused);
        EXPECT_EQ(strReused.ToUtf8(), c.text);
    }
}

// The one mapping from a column's kind to its rule: every kind against the
// forms that tell the rules apart, through the wide and the narrow form.
TEST(ValueRules, EachColumnKindReadsTextByItsOwnRule)
{
    using K = QelDb::ColumnKind;
    constexpr IntRead kOk = IntRead::Ok;
    constexpr IntRead kNo = IntRead::NotInteger;
    struct KindCase {
        const char* pszText;
        // Rows that no kind reads carry 0 here, and it is not compared.
        std::int64_t nValue;   // when read
        // Integer, Text, CanonicalText, Number, Bytes, Untyped, Other
        IntRead aExpected[7];
    };
    // The order must match the columns of aExpected, since both are indexed by k. A new kind needs
    // an entry here and one more in each row.
    static const K kKinds[] = {K::Integer, K::Text, K::CanonicalText, K::Number, K::Bytes, K::Untyped, K::Other};
    // "07" separates CanonicalText, which refuses it, from Integer, Text and Other; "7.0" is read
    // by Number alone. Bytes and Untyped read none of these rows, not even "7".
    static const KindCase kCases[] = {
        {"7", 7, {kOk, kOk, kOk, kOk, kNo, kNo, kOk}},
        {"-42", -42, {kOk, kOk, kOk, kOk, kNo, kNo, kOk}},
        {"07", 7, {kOk, kOk, kNo, kOk, kNo, kNo, kOk}},
        {"+7", 7, {kOk, kOk, kNo, kOk, kNo, kNo, kOk}},
        {"7.0", 7, {kNo, kNo, kNo, kOk, kNo, kNo, kNo}},
        {"4.2e1", 42, {kNo, kNo, kNo, kOk, kNo, kNo, kNo}},
        {"7.5", 0, {kNo, kNo, kNo, kNo, kNo, kNo, kNo}},
        {"7x", 0, {kNo, kNo, kNo, kNo, kNo, kNo, kNo}},
        {"", 0, {kNo, kNo, kNo, kNo, kNo, kNo, kNo}},
        {"99999999999999999999", kMax64, {kOk, kOk, kOk, kOk, kNo, kNo, kOk}},
        {"\xd9\xa7", 0, {kNo, kNo, kNo, kNo, kNo, kNo, kNo}},   // an Arabic-Indic seven
    };
    for (const KindCase& c : kCases) {
        // Decoded as UTF-8 rather than widened by Units, because the last row is not ASCII: its
        // two bytes have to become one character.
        const CString strWide = CString::FromUtf8(c.pszText);
        for (std::size_t k = 0; k < std::size(kKinds); ++k) {
            // The number in the trace is the index in kKinds, so "07 as kind 2" means
            // CanonicalText.
            SCOPED_TRACE(std::string(c.pszText) + " as kind " + std::to_string(k));
            // No row expects -1, so an Ok that comes without a stored value is caught.
            std::int64_t nWide = -1;
            std::int64_t nNarrow = -1;
            EXPECT_EQ(QelDb::IntegerFromColumnText(kKinds[k], strWide.View(), nWide), c.aExpected[k]);
            EXPECT_EQ(QelDb::IntegerFromColumnText(kKinds[k], std::string_view(c.pszText), nNarrow), c.aExpected[k]);
            if (c.aExpected[k] == kOk) {
                EXPECT_EQ(nWide, c.nValue);
                EXPECT_EQ(nNarrow, c.nValue);
            }
        }
    }
}

}  // namespace
