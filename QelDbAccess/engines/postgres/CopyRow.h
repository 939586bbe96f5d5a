// SPDX-License-Identifier: Apache-2.0
// CopyRow.h - a row of a binary COPY split into its values: a pure function
// of the row's bytes, inline because the cursor calls it once per row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace QelDb {
namespace Pg {

// A value of a row: its bytes, or null for SQL NULL.
struct Field {
    const char* p = nullptr;
    int n = 0;
};

// A signed integer of 2, 4 or 8 bytes in network byte order; the usual
// lengths spelt out, which the compiler reads as one load.
inline std::int64_t BigEndian(const char* p, int nLength) noexcept
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    if (nLength == 8)
        return static_cast<std::int64_t>(
            (std::uint64_t{u[0]} << 56) | (std::uint64_t{u[1]} << 48) | (std::uint64_t{u[2]} << 40) |
            (std::uint64_t{u[3]} << 32) | (std::uint64_t{u[4]} << 24) | (std::uint64_t{u[5]} << 16) |
            (std::uint64_t{u[6]} << 8) | std::uint64_t{u[7]});
    if (nLength == 4)
        return static_cast<std::int32_t>((std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) |
                                         (std::uint32_t{u[2]} << 8) | std::uint32_t{u[3]});
    std::uint64_t n = 0;
    for (int i = 0; i < nLength; ++i)
        n = (n << 8) | static_cast<unsigned char>(p[i]);
    if (nLength < 8 && nLength > 0 && (static_cast<unsigned char>(p[0]) & 0x80) != 0)
        n |= ~std::uint64_t{0} << (nLength * 8);   // sign-extended
    return static_cast<std::int64_t>(n);
}

enum class CopyRow {
    Row,         // the fields are set
    NoRow,       // the buffer holds no row: the end of the rows
    Malformed,   // the bytes do not fit the query's columns
};

// A row of a binary COPY: a field count, then each field's length (-1 for
// NULL, no other below 0) and bytes; the first one comes after the COPY's header (bHeader),
// and a count of -1 marks the end. The nFields values of aFields point into
// the row; on NoRow or Malformed some may have been written.
inline CopyRow SplitCopyRow(const char* pRow, int nBytes, bool bHeader, Field* aFields, std::size_t nFields) noexcept
{
    static const char kSignature[] = "PGCOPY\n\377\r\n";
    const char* p = pRow;
    const char* const pEnd = pRow + nBytes;
    if (bHeader) {
        if (nBytes < 19 || std::memcmp(p, kSignature, 11) != 0)
            return CopyRow::Malformed;
        const std::int64_t nExtension = BigEndian(p + 15, 4);
        if (nExtension < 0 || nExtension > pEnd - p - 19)
            return CopyRow::Malformed;
        p += 19 + nExtension;
    }
    if (pEnd - p < 2)
        return CopyRow::NoRow;
    const std::int64_t nCount = BigEndian(p, 2);
    p += 2;
    if (nCount == -1)
        return CopyRow::NoRow;
    if (nCount != static_cast<std::int64_t>(nFields))
        return CopyRow::Malformed;
    for (std::size_t i = 0; i < nFields; ++i) {
        Field& field = aFields[i];
        if (pEnd - p < 4)
            return CopyRow::Malformed;
        const std::int64_t nLength = BigEndian(p, 4);
        p += 4;
        if (nLength == -1) {
            field = Field();
            continue;
        }
        if (nLength < 0 || nLength > pEnd - p)
            return CopyRow::Malformed;
        field.p = p;
        field.n = static_cast<int>(nLength);
        p += nLength;
    }
    return CopyRow::Row;
}

}  // namespace Pg
}  // namespace QelDb
