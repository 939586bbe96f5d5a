// SPDX-License-Identifier: Apache-2.0
// MultiFilterRecordset.h - a forward-only record set over one table, with
// integer filters combined into one WHERE clause of bound parameters.
#pragma once

#include <memory>

#include <afxdb.h>

#include "QelDbAccessExport.h"

class CQelDatabase;

class QEL_DBACCESS_API CMultiFilterRecordset : public CRecordset {
public:
    // How a filter compares its column with its value.
    enum ParamCompOperator {
        opEqual = 0,
        opNotEqual = 1,
        opLess = 2,
        opLessOrEqual = 3,
        opGreater = 4,
        opGreaterOrEqual = 5,
    };
    // How a filter joins the filters added before it: filterAnd applies it on
    // its own, ANDed with the rest; filterOr ORs it with the filter just before.
    enum FilterType {
        filterAnd = 0,
        filterOr = 1,
    };

    // A record set over lpszTable on pDatabase, not yet open. The table name
    // must be a plain SQL identifier (letters, digits and underscores, not
    // starting with a digit); CDBException otherwise.
    CMultiFilterRecordset(LPCTSTR lpszTable, CQelDatabase* pDatabase);
    ~CMultiFilterRecordset() override;

    // Adds a filter "column <op> value". The column must be a plain SQL
    // identifier and the operator and type known values; CDBException
    // otherwise. TRUE when added. Filters take effect at the next open.
    BOOL AddFilterInt(LPCTSTR lpszColumn, int nValue, ParamCompOperator eOperator, FilterType eType);
    void RemoveAllFilters();

    // Runs the query and stands on the first row, or at end of data when no
    // row matches. lpszReserved is not used; pass null. A failure (no such
    // table, a closed or null database, an engine error) raises CDBException:
    // it is never shown as end of data. TRUE on success.
    BOOL OpenForwardOnly(LPCTSTR lpszReserved = nullptr);

    // Forward-only: SQL_FETCH_NEXT, or SQL_FETCH_RELATIVE with nRows >= 1.
    // Moving past end of data, backwards or while closed raises CDBException.
    void Move(long nRows, WORD wFetchType = SQL_FETCH_RELATIVE) override;

    // Releases the cursor; the filters and bound columns stay for a reopen.
    void Close() override;

    // The query, its rows and what is kept for the next record set, defined
    // inside the library, so that none of it shapes this class.
    struct State;

protected:
    // Columns the query selects; empty (the default) selects every column.
    // Each name must be a plain SQL identifier; CDBException otherwise.
    void BindColumns(LPCTSTR lpszCommaSeparated);

    std::unique_ptr<State> m_pImpl;
};
