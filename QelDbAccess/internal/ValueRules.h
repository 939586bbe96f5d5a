// SPDX-License-Identifier: Apache-2.0
// ValueRules.h - how every engine turns what a database holds into the
// integers and text that the record sets deliver. The rules live here alone,
// so that all engines agree on what is an integer, what is out of range and
// how an integer reads as text.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include <afx.h>

#include "IntRead.h"

namespace QelDb {

// A whole decimal integer ("-42", "+7"; ASCII digits, no spaces, no fraction)
// of 64 bits; false for anything else or on overflow.
bool ParseInt64(tstring_view text, std::int64_t& nValue) noexcept;

// Text as an integer: a whole decimal integer, or one too long for 64 bits,
// which is still a number, out of range: it is clamped to the nearest 64-bit
// limit, which is out of any range a caller accepts and is reported as such.
// Anything else is no integer. The narrow form takes ASCII or UTF-8 bytes.
IntRead IntegerFromText(tstring_view text, std::int64_t& nValue) noexcept;
IntRead IntegerFromText(std::string_view text, std::int64_t& nValue) noexcept;

// Text as an integer only when it is written as the integer itself would be
// written (no sign but a leading '-', no leading zero, no "-0"), for columns
// whose filters compare the integer's own text; otherwise as IntegerFromText.
IntRead IntegerFromCanonicalText(tstring_view text, std::int64_t& nValue) noexcept;
IntRead IntegerFromCanonicalText(std::string_view text, std::int64_t& nValue) noexcept;

// What a column's declared type says of its values: all the value rules need
// to know to read the column's text as an integer. The engines name a
// column's kind; IntegerFromColumnText is the one mapping from kind to rule.
enum class ColumnKind {
    Integer,         // an integer type
    Text,            // a character type
    CanonicalText,   // text that its filters compare as text (SQLite's text affinity)
    Number,          // a decimal or floating-point type
    Bytes,           // a binary type
    Untyped,         // no type whose filters compare text with numbers (SQLite without text affinity)
    Other,           // anything else, as the database renders it as text
};

// A value of a column of kind eKind, delivered as text, as an integer:
// decimal text (IntegerFromText) in an integer, text or other column, only
// the integer's own form (IntegerFromCanonicalText) in canonical text,
// integral numbers in any notation (IntegerFromNumberText) in a number
// column, and never one in bytes or untyped text. The narrow form takes UTF-8.
IntRead IntegerFromColumnText(ColumnKind eKind, tstring_view text, std::int64_t& nValue);
IntRead IntegerFromColumnText(ColumnKind eKind, std::string_view text, std::int64_t& nValue);

// A floating-point value: an integral one is an integer, clamped beyond 64
// bits as above; fractions, infinities and NaN are none.
IntRead IntegerFromReal(double dValue, std::int64_t& nValue) noexcept;

// The text of a decimal or floating-point column: what IntegerFromText takes,
// and integral values in decimal or exponent notation ("42.0", "42.00",
// "4.2e1"); fractions are no integers.
IntRead IntegerFromNumberText(tstring_view text, std::int64_t& nValue);
IntRead IntegerFromNumberText(std::string_view text, std::int64_t& nValue);

// Whether a value fits the signed 32 bits that the record sets deliver.
constexpr bool FitsInt32(std::int64_t n) noexcept
{
    return n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max();
}

// n as plain decimal digits, with '-' when negative, as every engine renders
// an integer read as text; into strValue, whose buffer is reused.
void FormatDecimal(std::int64_t n, CString& strValue);
CString Decimal(std::int64_t n);

}  // namespace QelDb
