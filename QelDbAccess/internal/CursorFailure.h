// SPDX-License-Identifier: Apache-2.0
// CursorFailure.h - the one message, on every engine, of a read that a
// cursor cannot serve. Internal to QelDbAccess.
#pragma once

#include <afx.h>

namespace QelDb {

// "Cannot read column 7 of query 'SELECT ...' on SQLite database '...': the
// query has 4 columns, numbered from 0" for a column the query does not have,
// "...: there is no current row" before the first row or after the last.
// strWhere is the connection's Describe(). Raise CDBException.
[[noreturn, gnu::cold]] void FailNoSuchColumn(const CString& strSql, const CString& strWhere, int nColumn,
                                              int nColumns);
[[noreturn, gnu::cold]] void FailNoCurrentRow(const CString& strSql, const CString& strWhere, int nColumn);

}  // namespace QelDb
