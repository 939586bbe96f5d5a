// SPDX-License-Identifier: Apache-2.0
// CopyRowTest.cpp - a row of the PostgreSQL engine's binary COPY split into
// its values, on rows as the server sends them and on every way a row can be
// malformed; never a value outside the row's bytes.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QelDbAccess/engines/postgres/CopyRow.h>

namespace {

using QelDb::Pg::CopyRow;
using QelDb::Pg::Field;

// Gives the low nBytes bytes of n, most significant first. Going through uint64_t keeps the two's
// complement bits of a negative: -2 in 4 bytes is ff ff ff fe. A value too wide for nBytes loses
// its high bytes without notice.
std::string BigEndianBytes(std::int64_t n, int nBytes)
{
    std::string bytes;
    for (int i = nBytes - 1; i >= 0; --i)
        bytes += static_cast<char>((static_cast<std::uint64_t>(n) >> (i * 8)) & 0xff);
    return bytes;
}

// The COPY's header: signature, flags, and an extension area of nExtension bytes.
std::string Header(std::int64_t nExtension = 0, const char* pszSignature = "PGCOPY\n\377\r\n")
{
    // The length is given because the eleventh signature byte is a zero: the literal spells out
    // ten characters and its terminator supplies the last.
    std::string bytes(pszSignature, 11);
    bytes += BigEndianBytes(0, 4);
    bytes += BigEndianBytes(nExtension, 4);
    // A negative nExtension still goes into the length field but adds no bytes, so Header(-1)
    // stays at the fixed 11 + 4 + 4 = 19 bytes.
    return bytes + std::string(nExtension > 0 ? static_cast<std::size_t>(nExtension) : 0, 'x');
}

std::string Count(std::int64_t n) { return BigEndianBytes(n, 2); }
// An empty value gets length 0, which keeps it apart from NULL, whose length is -1 with no bytes
// after it.
std::string Value(const std::string& bytes) { return BigEndianBytes(static_cast<std::int64_t>(bytes.size()), 4) + bytes; }
// A length on its own, for NULL and for lengths that disagree with the bytes that follow.
std::string Length(std::int64_t n) { return BigEndianBytes(n, 4); }

const std::string kInt4Seven = BigEndianBytes(7, 4);
// 2 + (4 + 4) + (4 + 3) = 17 bytes. It must stay below kInt4Seven and above kCases, since these
// globals are initialized in order of definition.
const std::string kRow = Count(2) + Value(kInt4Seven) + Value("abc");

struct Case {
    const char* pszWhat;
    std::string bytes;
    bool bHeader;
    CopyRow expected;
};

// The cuts depend on the 19-byte header: substr(0, 18) is one byte short, and substr(0, 15) drops
// the extension length so that Length(100) replaces it with only 17 bytes following.
const std::vector<Case> kCases = {
    {"a row", kRow, false, CopyRow::Row},
    {"the first row after the header", Header() + kRow, true, CopyRow::Row},
    {"after a header with an extension area", Header(5) + kRow, true, CopyRow::Row},
    {"a NULL and an empty text", Count(2) + Length(-1) + Value(""), false, CopyRow::Row},
    {"the end of the rows", Count(-1), false, CopyRow::NoRow},
    {"the header and the end at once", Header() + Count(-1), true, CopyRow::NoRow},
    {"an empty buffer", "", false, CopyRow::NoRow},
    {"a header shorter than its fixed part", Header().substr(0, 18), true, CopyRow::Malformed},
    {"another signature", Header(0, "PGCOPY\n\377\r\0") + kRow, true, CopyRow::Malformed},
    {"a negative extension length", Header(-1) + kRow, true, CopyRow::Malformed},
    {"an extension area past the end", Header().substr(0, 15) + Length(100) + kRow, true, CopyRow::Malformed},
    {"a header where a row is due", Header() + kRow, false, CopyRow::Malformed},
    {"one value too few", Count(1) + Value(kInt4Seven), false, CopyRow::Malformed},
    {"one value too many", Count(3) + Value(kInt4Seven) + Value("abc") + Value("d"), false, CopyRow::Malformed},
    {"a count of none", Count(0), false, CopyRow::Malformed},
    {"cut inside a length", Count(2) + Value(kInt4Seven) + Length(3).substr(0, 2), false, CopyRow::Malformed},
    {"cut inside a value", kRow.substr(0, kRow.size() - 1), false, CopyRow::Malformed},
    {"cut before the second value", Count(2) + Value(kInt4Seven), false, CopyRow::Malformed},
    {"a length past the end", Count(2) + Value(kInt4Seven) + Length(4) + "abc", false, CopyRow::Malformed},
    {"a length far past the end", Count(2) + Value(kInt4Seven) + Length(0x7fffffff) + "abc", false, CopyRow::Malformed},
    {"a negative length other than NULL's", Count(2) + Value(kInt4Seven) + Length(-2) + "abc", false, CopyRow::Malformed},
    {"the most negative length", Count(2) + Length(-0x7fffffff - 1) + Value("abc"), false, CopyRow::Malformed},
};

TEST(CopyRow, RowsSplitIntoTheirValuesAndMalformedRowsAreRefused)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.pszWhat);
        // The row in a buffer of its own size, so that a read past it is a
        // read past the allocation for the sanitizers.
        std::vector<char> row(c.bytes.begin(), c.bytes.end());
        // Two fields is the column count each row is held to, which is why counts of 0, 1 and 3
        // are malformed while -1 ends the rows.
        std::vector<Field> fields(2);
        const CopyRow got =
            QelDb::Pg::SplitCopyRow(row.data(), static_cast<int>(row.size()), c.bHeader, fields.data(), fields.size());
        EXPECT_EQ(got, c.expected);
        if (got != CopyRow::Row)
            continue;
        for (const Field& field : fields) {
            if (field.p == nullptr)
                continue;
            EXPECT_GE(field.p, row.data());
            // Equality is allowed because the last value may end exactly where the row does, as
            // "abc" does in kRow.
            EXPECT_LE(field.p + field.n, row.data() + row.size());
        }
    }
}

TEST(CopyRow, ValuesPointAtTheirBytesAndNullIsNoValue)
{
    const std::string row = Header(3) + Count(2) + Value(kInt4Seven) + Length(-1);
    // Filled with a non-null pointer and length 99 beforehand, so the checks below pass only if
    // the split overwrote both fields.
    std::vector<Field> fields(2, Field{row.data(), 99});
    ASSERT_EQ(QelDb::Pg::SplitCopyRow(row.data(), static_cast<int>(row.size()), true, fields.data(), 2), CopyRow::Row);
    // Stops the test on a wrong length, because the next line reads that many bytes.
    ASSERT_EQ(fields[0].n, 4);
    EXPECT_EQ(QelDb::Pg::BigEndian(fields[0].p, fields[0].n), 7);
    EXPECT_EQ(fields[1].p, nullptr);
}

// A round trip: BigEndianBytes writes each number and BigEndian must read it back, extending the
// sign from the top byte. At the odd width of 3, -5 is ff ff fb.
TEST(CopyRow, BigEndianIntegersOfEachWidthKeepTheirSign)
{
    const struct {
        // Must fit nBytes as a signed number, or the truncated bytes could not give it back.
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
