// SPDX-License-Identifier: Apache-2.0
// FuzzCopyRow.cpp - the PostgreSQL engine's split of a binary COPY row, on
// any bytes: no value ever lies outside the row, and a row made of values
// splits back into exactly those values.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <QelDbAccess/engines/postgres/CopyRow.h>

#include "FuzzCheck.h"

namespace {

using QelDb::Pg::CopyRow;
using QelDb::Pg::Field;

std::string BigEndianBytes(std::uint64_t n, int nBytes)
{
    std::string bytes;
    for (int i = nBytes - 1; i >= 0; --i)
        bytes += static_cast<char>((n >> (i * 8)) & 0xff);
    return bytes;
}

// Any bytes as a row: Row only with every value inside them.
void SplitAnyBytes(const std::uint8_t* data, std::size_t size, bool bHeader, std::size_t nFields)
{
    // A buffer of the row's own size, so that a read past it is caught.
    std::vector<char> row(data, data + size);
    std::vector<Field> fields(nFields);
    const CopyRow got = QelDb::Pg::SplitCopyRow(row.data(), static_cast<int>(row.size()), bHeader, fields.data(), nFields);
    QEL_FUZZ_CHECK(got == CopyRow::Row || got == CopyRow::NoRow || got == CopyRow::Malformed);
    if (got != CopyRow::Row)
        return;
    for (const Field& field : fields) {
        if (field.p == nullptr)
            continue;
        QEL_FUZZ_CHECK(field.n >= 0);
        QEL_FUZZ_CHECK(field.p >= row.data() && field.p + field.n <= row.data() + row.size());
    }
}

// The bytes cut into nFields values (a cut byte of 0xff makes a NULL), made
// into a row as the server writes it, and split again.
void SplitMadeRow(const std::uint8_t* data, std::size_t size, bool bHeader, std::size_t nFields)
{
    std::vector<std::string> values;
    std::vector<bool> nulls;
    std::size_t at = 0;
    for (std::size_t i = 0; i < nFields; ++i) {
        const std::size_t nWanted = at < size ? data[at++] : 0;
        nulls.push_back(nWanted == 0xff);
        const std::size_t n = nWanted == 0xff ? 0 : std::min(nWanted, size - at);
        values.emplace_back(reinterpret_cast<const char*>(data) + at, n);
        at += n;
    }
    std::string bytes;
    if (bHeader)
        bytes = std::string("PGCOPY\n\377\r\n", 11) + BigEndianBytes(0, 4) + BigEndianBytes(0, 4);
    bytes += BigEndianBytes(nFields, 2);
    for (std::size_t i = 0; i < nFields; ++i)
        bytes += nulls[i] ? BigEndianBytes(0xffffffff, 4) : BigEndianBytes(values[i].size(), 4) + values[i];
    std::vector<char> row(bytes.begin(), bytes.end());
    std::vector<Field> fields(nFields);
    const CopyRow got = QelDb::Pg::SplitCopyRow(row.data(), static_cast<int>(row.size()), bHeader, fields.data(), nFields);
    QEL_FUZZ_CHECK(got == CopyRow::Row);
    for (std::size_t i = 0; i < nFields; ++i) {
        if (nulls[i]) {
            QEL_FUZZ_CHECK(fields[i].p == nullptr);
            continue;
        }
        QEL_FUZZ_CHECK(fields[i].p != nullptr && static_cast<std::size_t>(fields[i].n) == values[i].size());
        QEL_FUZZ_CHECK(std::memcmp(fields[i].p, values[i].data(), values[i].size()) == 0);
    }
}

}  // namespace

// The first byte chooses whether the header comes first and how many values
// the query has (0 to 7); the rest is the row.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const bool bHeader = (data[0] & 1) != 0;
    const std::size_t nFields = (data[0] >> 1) & 7;
    SplitAnyBytes(data + 1, size - 1, bHeader, nFields);
    SplitMadeRow(data + 1, size - 1, bHeader, nFields);
    return 0;
}
