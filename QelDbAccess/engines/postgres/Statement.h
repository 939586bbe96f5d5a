// SPDX-License-Identifier: Apache-2.0
// Statement.h - a statement prepared on a PostgreSQL session, and the kinds
// of its result columns.
#pragma once

#include "PgApi.h"

#include <string>
#include <vector>

#include <afx.h>

#include "../../internal/SqlBuilder.h"
#include "../../internal/ValueRules.h"

namespace QelDb {
namespace Pg {

// The server's type identifiers (pg_type.oid) that results are decoded by.
enum : Oid {
    kOidBytea = 17,
    kOidName = 19,
    kOidInt8 = 20,
    kOidInt2 = 21,
    kOidInt4 = 23,
    kOidText = 25,
    kOidFloat4 = 700,
    kOidFloat8 = 701,
    kOidBpchar = 1042,
    kOidVarchar = 1043,
    kOidNumeric = 1700,
};

// Integer: int2, int4, int8; Text: text, varchar, bpchar, name; Number:
// float4, float8, numeric; Bytes: bytea; Other: anything else, as the server
// renders it as text.
using Kind = ColumnKind;

inline Kind KindOf(Oid type) noexcept
{
    switch (type) {
    case kOidInt2:
    case kOidInt4:
    case kOidInt8:
        return Kind::Integer;
    case kOidText:
    case kOidVarchar:
    case kOidBpchar:
    case kOidName:
        return Kind::Text;
    case kOidFloat4:
    case kOidFloat8:
    case kOidNumeric:
        return Kind::Number;
    case kOidBytea:
        return Kind::Bytes;
    default:
        return Kind::Other;
    }
}

// A result column of a prepared statement; its name is kept beside the
// others' (Prepared::astrNames).
struct Column {
    Oid type = 0;
    Kind kind = Kind::Other;
};

// A statement prepared on one session, as the server described it.
struct Prepared {
    StatementKey key;   // its text as the record set built it, or that text's shape
    std::string strSqlUtf8;
    std::string strName;
    std::string strText;   // as prepared: '?' numbered $1, $2, ...
    int nParams = 0;
    int nFormat = 0;       // of the results: 1 binary, 0 text
    std::vector<Column> aColumns;
    std::vector<CString> astrNames;   // of aColumns, side by side for the record sets
    long long nLastRows = -1;   // how many rows its last complete run gave; -1: none yet
    // Columns known: described by the server when prepared under a name, or
    // taken from its first result when sent with its text (aColumns is
    // empty and its results come as text until then).
    bool bDescribed = false;
};

}  // namespace Pg
}  // namespace QelDb
