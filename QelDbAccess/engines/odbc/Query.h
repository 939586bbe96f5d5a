// SPDX-License-Identifier: Apache-2.0
// Query.h - a statement handle prepared for one query text on an ODBC
// session, with the buffers its parameters and result columns are bound to.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <afx.h>

#include "../../internal/ValueRules.h"
#include "OdbcApi.h"

namespace QelDb {
namespace Odbc {

class Link;

// What a column's text may hold, by its SQL type (Text, Number or Bytes).
// Every value is fetched as text, which is exact for every type; some drivers
// turn a value that is no number into NULL when asked for an integer.
using Kind = ColumnKind;

// How a column's values reach us: bound, in one of three forms, so that each
// fetch delivers them, or read with SQLGetData when asked for.
enum class Binding {
    None,      // read with SQLGetData, as text
    Integer,   // bound as a 64-bit integer
    Utf8,      // bound as bytes: the UTF-8 text the driver received
    Wide,      // bound as UTF-16 text
};

struct Param {
    SQLINTEGER n32 = 0;
    SQLBIGINT n64 = 0;
    SQLLEN nIndicator = 0;
    int nBoundBits = 0;   // 32 or 64 once bound to n32 or n64; 0 before
};

// A result column: what the driver said of it, where its values land, and
// the value of the current row.
struct ResultColumn {
    CString strName;
    SQLSMALLINT nType = 0;
    SQLULEN nSize = 0;
    Kind kind = Kind::Text;
    // A bit field (MariaDB's BIT, reported as a bit or as bytes), read as
    // bytes and delivered as the decimal text of its unsigned value, of kind
    // Integer.
    bool bBits = false;
    // An unsigned 64-bit integer column (MariaDB's BIGINT UNSIGNED), whose
    // values beyond the signed range no signed integer holds: fetched as text.
    bool bUnsigned64 = false;
    bool bWanted = false;          // a caller of this query has read it
    Binding binding = Binding::None;
    std::vector<char> bytes;       // Binding::Utf8: the driver writes each row's value here
    SQLBIGINT nInteger = 0;        // Binding::Integer: the driver writes each row's value here
    std::vector<SQLWCHAR> bound;   // Binding::Wide: the driver writes each row's value here
    SQLLEN nIndicator = 0;         // bound: its length in bytes, or SQL_NULL_DATA
    std::vector<SQLWCHAR> read;    // what SQLGetData read, the largest value so far
    bool bNull = true;
    const SQLWCHAR* pText = nullptr;   // the current value: into bound or read
    std::size_t nUnits = 0;
    const char* pUtf8 = nullptr;       // or, when not null, the current value is this UTF-8
    std::size_t nBytes = 0;
};

// A statement handle prepared for one query text, with the buffers that its
// parameters and columns are bound to. Its owner destroys it under the
// session's lock.
struct PreparedQuery {
    CString strSql;
    std::shared_ptr<Link> pLink;   // the connection handle hStmt is made on, freed after it
    SQLHSTMT hStmt = SQL_NULL_HSTMT;
    std::vector<Param> aParams;
    std::vector<ResultColumn> aColumns;
    // Until the first row's reads are known, every short column is bound;
    // then only those up to the last one callers read, so that the driver
    // converts nothing that nobody reads. A column first read later makes
    // the binding be redone before the next fetch.
    bool bLearnt = false;
    bool bRebind = false;

    PreparedQuery() = default;
    PreparedQuery(const PreparedQuery&) = delete;
    PreparedQuery& operator=(const PreparedQuery&) = delete;
    ~PreparedQuery()
    {
        if (hStmt != SQL_NULL_HSTMT)
            SQLFreeHandle(SQL_HANDLE_STMT, hStmt);
    }
};

}  // namespace Odbc
}  // namespace QelDb
