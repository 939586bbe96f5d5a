// SPDX-License-Identifier: Apache-2.0
// ValueRules.cpp - integers from text and reals, and integers as text.
#include "internal/ValueRules.h"

#include <charconv>
#include <cmath>
#include <string>
#include <type_traits>

namespace QelDb {
namespace {

// Turns column text and reals into 64-bit integers by the rules of the column's kind, and integers
// back into decimal text. ParseWhole is the strict core, failing on overflow. FromText builds on
// it and clamps whole numbers that are too large, while the canonical and number forms add their
// own checks around FromText. The public functions are thin wrappers choosing the character type.
// Results other than Ok mean the text or value is not an integer, and nValue is then left alone.
template <class Char>
bool ParseWhole(std::basic_string_view<Char> text, std::int64_t& nValue) noexcept
{
    std::size_t i = 0;
    bool bNegative = false;
    if (i < text.size() && (text[i] == Char('-') || text[i] == Char('+'))) {
        bNegative = text[i] == Char('-');
        ++i;
    }
    if (i == text.size())
        return false;
    // Accumulate as a negative number so that the minimum fits too.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t n = 0;
    for (; i < text.size(); ++i) {
        const Char ch = text[i];
        if (ch < Char('0') || ch > Char('9'))
            return false;
        const int digit = static_cast<int>(ch - Char('0'));
        // Tests before multiplying, as signed overflow is undefined. With n at
        // -922337203685477580, a digit 8 passes and lands exactly on the minimum, while a 9 is
        // refused.
        if (n < (kMin + digit) / 10)
            return false;
        n = n * 10 - digit;
    }
    if (!bNegative) {
        // The minimum has no positive counterpart: 9223372036854775808 without a minus sign does
        // not fit.
        if (n == kMin)
            return false;
        n = -n;
    }
    nValue = n;
    return true;
}

template <class Char>
IntRead FromText(std::basic_string_view<Char> text, std::int64_t& nValue) noexcept
{
    if (ParseWhole(text, nValue))
        return IntRead::Ok;
    const std::size_t nFirst = !text.empty() && (text[0] == Char('-') || text[0] == Char('+')) ? 1 : 0;
    if (nFirst == text.size())
        return IntRead::NotInteger;
    // ParseWhole fails both for bad characters and for overflow; this scan tells them apart. If
    // only digits follow the sign, the number was too large.
    for (std::size_t i = nFirst; i < text.size(); ++i) {
        if (text[i] < Char('0') || text[i] > Char('9'))
            return IntRead::NotInteger;
    }
    // Clamped by sign and still Ok: 99999999999999999999 reads as the maximum.
    nValue = text[0] == Char('-') ? std::numeric_limits<std::int64_t>::min()
                                  : std::numeric_limits<std::int64_t>::max();
    return IntRead::Ok;
}

template <class Char>
IntRead FromCanonicalText(std::basic_string_view<Char> text, std::int64_t& nValue) noexcept
{
    const std::size_t nDigits = !text.empty() && text[0] == Char('-') ? 1 : 0;
    // Refuses text that an integer would not be written as, such as 007, -0 and -05. A lone 0
    // passes.
    if (text.size() > nDigits && text[nDigits] == Char('0') && (text.size() > nDigits + 1 || nDigits == 1))
        return IntRead::NotInteger;
    if (!text.empty() && text[0] == Char('+'))
        return IntRead::NotInteger;
    return FromText(text, nValue);
}

}  // namespace

bool ParseInt64(tstring_view text, std::int64_t& nValue) noexcept
{
    return ParseWhole(text, nValue);
}

IntRead IntegerFromText(tstring_view text, std::int64_t& nValue) noexcept
{
    return FromText(text, nValue);
}

IntRead IntegerFromText(std::string_view text, std::int64_t& nValue) noexcept
{
    return FromText(text, nValue);
}

IntRead IntegerFromCanonicalText(tstring_view text, std::int64_t& nValue) noexcept
{
    return FromCanonicalText(text, nValue);
}

IntRead IntegerFromCanonicalText(std::string_view text, std::int64_t& nValue) noexcept
{
    return FromCanonicalText(text, nValue);
}

IntRead IntegerFromReal(double dValue, std::int64_t& nValue) noexcept
{
    // NaN and the infinities are refused here, as is 2.5; 2.0 goes on.
    if (!std::isfinite(dValue) || dValue != std::trunc(dValue))
        return IntRead::NotInteger;
    // 2^63 itself is the first value out of range.
    constexpr double kTwo63 = 9223372036854775808.0;
    // A cast of an out-of-range double is undefined, so the ends are clamped first. The lower test
    // is strict because -2^63 is itself a valid integer.
    if (dValue >= kTwo63)
        nValue = std::numeric_limits<std::int64_t>::max();
    else if (dValue < -kTwo63)
        nValue = std::numeric_limits<std::int64_t>::min();
    else
        nValue = static_cast<std::int64_t>(dValue);
    return IntRead::Ok;
}

namespace {

template <class Char>
IntRead FromNumberText(std::basic_string_view<Char> text, std::int64_t& nValue)
{
    // Tried first so that whole numbers keep every digit; a double holds integers exactly only up
    // to 2^53.
    if (FromText(text, nValue) == IntRead::Ok)
        return IntRead::Ok;
    std::string ascii;
    for (const Char ch : text) {
        if (static_cast<std::make_unsigned_t<Char>>(ch) > 0x7f)
            return IntRead::NotInteger;
        ascii += static_cast<char>(ch);
    }
    const std::size_t nExponent = ascii.find_first_of("eE");
    if (nExponent == std::string::npos) {
        const std::size_t nPoint = ascii.find('.');
        // Without an exponent the text is cut at the point rather than converted, which also keeps
        // large values exact. Only zeros may follow: 12.00 reads as 12, while 12.50 is not an
        // integer.
        if (nPoint == std::string::npos || ascii.find_first_not_of('0', nPoint + 1) != std::string::npos)
            return IntRead::NotInteger;
        std::string whole = ascii.substr(0, nPoint);
        // No digits before the point means zero, so -.0 becomes -0 and reads as 0.
        if (whole.empty() || whole == "-" || whole == "+")
            whole += '0';
        return FromText(std::string_view(whole), nValue);
    }
    // std::from_chars does not accept a leading plus, so it is skipped. The text cannot be empty
    // here, as an exponent letter was found in it.
    const char* pBegin = ascii.data() + (ascii[0] == '+' ? 1 : 0);
    double d = 0;
    const auto result = std::from_chars(pBegin, ascii.data() + ascii.size(), d);
    // The whole text must be used up. 1.5e3 gives 1500 and 1e30 is clamped later, but 1e400
    // exceeds a double and is not taken as an integer.
    if (result.ec != std::errc() || result.ptr != ascii.data() + ascii.size())
        return IntRead::NotInteger;
    return IntegerFromReal(d, nValue);
}

template <class Char>
IntRead FromColumnText(ColumnKind eKind, std::basic_string_view<Char> text, std::int64_t& nValue)
{
    switch (eKind) {
    case ColumnKind::Integer:
    case ColumnKind::Text:
    case ColumnKind::Other:
        return FromText(text, nValue);
    case ColumnKind::CanonicalText:
        return FromCanonicalText(text, nValue);
    case ColumnKind::Number:
        return FromNumberText(text, nValue);
    case ColumnKind::Bytes:
    case ColumnKind::Untyped:
        break;
    }
    // Bytes and untyped columns are never read as integers, even if their text is all digits.
    return IntRead::NotInteger;
}

}  // namespace

IntRead IntegerFromNumberText(tstring_view text, std::int64_t& nValue)
{
    return FromNumberText(text, nValue);
}

IntRead IntegerFromNumberText(std::string_view text, std::int64_t& nValue)
{
    return FromNumberText(text, nValue);
}

IntRead IntegerFromColumnText(ColumnKind eKind, tstring_view text, std::int64_t& nValue)
{
    return FromColumnText(eKind, text, nValue);
}

IntRead IntegerFromColumnText(ColumnKind eKind, std::string_view text, std::int64_t& nValue)
{
    return FromColumnText(eKind, text, nValue);
}

void FormatDecimal(std::int64_t n, CString& strValue)
{
    TCHAR szDigits[24];
    int nPos = 24;
    // Negated as unsigned, since the minimum cannot be negated as signed; its magnitude comes out
    // as 2^63.
    std::uint64_t nMagnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    // Digits are written from the end of the buffer backwards. The body runs at least once so that
    // 0 gives one digit, and the longest result, 19 digits and a sign, fits in the 24 places.
    do {
        szDigits[--nPos] = static_cast<TCHAR>(_T('0') + nMagnitude % 10);
        nMagnitude /= 10;
    } while (nMagnitude != 0);
    if (n < 0)
        szDigits[--nPos] = _T('-');
    // The length is passed because the buffer has no terminating null.
    strValue.SetString(szDigits + nPos, 24 - nPos);
}

CString Decimal(std::int64_t n)
{
    CString strValue;
    FormatDecimal(n, strValue);
    return strValue;
}

}  // namespace QelDb
