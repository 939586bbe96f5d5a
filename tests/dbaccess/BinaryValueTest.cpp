// SPDX-License-Identifier: Apache-2.0
// BinaryValueTest.cpp - the PostgreSQL engine's integers in the binary
// format, of each width the server sends.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include <QelDbAccess/engines/postgres/BinaryValue.h>

namespace {

// Writes a signed integer as two's-complement bytes, highest first, and checks that
// QelDb::Pg::BigEndian reads the same number back. Filling runs from the last byte backwards, so
// -5 in three bytes becomes FF FF FB.
std::string BigEndianBytes(std::int64_t n, int nBytes)
{
    std::string bytes(static_cast<std::size_t>(nBytes), '\0');
    auto u = static_cast<std::uint64_t>(n);
    for (int i = nBytes - 1; i >= 0; --i, u >>= 8)
        bytes[static_cast<std::size_t>(i)] = static_cast<char>(u & 0xff);
    return bytes;
}

TEST(BinaryValue, BigEndianIntegersOfEachWidthKeepTheirSign)
{
    // Sign extension must follow nBytes: two bytes FF FF mean -1, not 65535. Widths 2, 4 and 8
    // include both of their limits.
    const struct {
        std::int64_t n;
        int nBytes;
    } cases[] = {{0, 2}, {-1, 2}, {-32768, 2}, {32767, 2}, {-2147483647 - 1, 4}, {2147483647, 4}, {-1, 4},
                 {INT64_MIN, 8}, {INT64_MAX, 8}, {-3, 8}, {-5, 3}, {5, 3}, {-1, 1}};
    for (const auto& c : cases) {
        const std::string bytes = BigEndianBytes(c.n, c.nBytes);
        EXPECT_EQ(QelDb::Pg::BigEndian(bytes.data(), c.nBytes), c.n) << c.nBytes << " bytes";
    }
}

}  // namespace
