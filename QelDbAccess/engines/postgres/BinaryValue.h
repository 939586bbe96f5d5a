// SPDX-License-Identifier: Apache-2.0
// BinaryValue.h - a value of a result in the binary format: where its bytes
// are, and an integer's, inline because the cursor reads them once per value.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace Pg
}  // namespace QelDb
