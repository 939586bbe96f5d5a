// SPDX-License-Identifier: Apache-2.0
// CursorFailure.cpp - the message of a read that a cursor cannot serve.
#include "internal/CursorFailure.h"

#include "internal/ValueRules.h"

namespace QelDb {
namespace {

// Raises database exceptions for column reads that fail; both raising functions extend the prefix
// built here, so column, query and source are worded alike.
CString CannotRead(const CString& strSql, const CString& strWhere, int nColumn)
{
    return _T("Cannot read column ") + Decimal(nColumn) + _T(" of query '") + strSql + _T("' on ") + strWhere;
}

}  // namespace

void FailNoSuchColumn(const CString& strSql, const CString& strWhere, int nColumn, int nColumns)
{
    // With nColumns 3 the message ends "the query has 3 columns, numbered from 0", making 2 the
    // last valid index.
    AfxThrowDBException(CannotRead(strSql, strWhere, nColumn) + _T(": the query has ") + Decimal(nColumns) +
                        (nColumns == 1 ? _T(" column") : _T(" columns")) + _T(", numbered from 0"));
}

void FailNoCurrentRow(const CString& strSql, const CString& strWhere, int nColumn)
{
    // Takes no column count, since the missing row is what stops this read.
    AfxThrowDBException(CannotRead(strSql, strWhere, nColumn) + _T(": there is no current row"));
}

}  // namespace QelDb
