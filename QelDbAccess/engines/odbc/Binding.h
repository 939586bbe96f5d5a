// SPDX-License-Identifier: Apache-2.0
// Binding.h - how an ODBC result's columns reach us: which are bound, in
// which form, and which are read with SQLGetData when asked for.
#pragma once

#include "OdbcApi.h"
#include "Query.h"
#include "Session.h"
#include "../../internal/ThreadSafety.h"

namespace QelDb {
namespace Odbc {

// What a column's text may hold, by its SQL type.
Kind KindOf(SQLSMALLINT nType) noexcept;
// Whether column i of a described statement is a bit field, asking the
// driver for the server's type where the SQL type leaves it open: its driver
// renders one as text badly (MariaDB's gives the raw bits as characters), so
// it is read as bytes.
bool IsBitField(SQLHSTMT hStmt, std::size_t i, SQLSMALLINT nType);
// Whether column i is a 64-bit integer the driver says is unsigned.
bool IsUnsigned64(SQLHSTMT hStmt, std::size_t i, SQLSMALLINT nType);

// Binds the query's columns afresh, for the session's driver.
// Columns whose longest text is known and short are bound, so that one fetch
// delivers them all; one that turns out longer is read again with SQLGetData,
// which only drivers with SQL_GD_BOUND allow, so only they bind. Binding
// stops at the first column that is read with SQLGetData, and after the last
// column callers read once that is known: every driver allows SQLGetData
// after the last bound column.
void BindColumns(PreparedQuery& query, Session& session) QEL_REQUIRES(session.Mutex());

}  // namespace Odbc
}  // namespace QelDb
