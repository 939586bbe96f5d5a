// SPDX-License-Identifier: Apache-2.0
// OdbcNames.cpp - table names from the driver's catalog.
#include "OdbcNames.h"

#include "OdbcDiagnostics.h"

namespace QelDb {
namespace Odbc {
namespace {

// Answers how a database spells a table's name, by asking the server through a connected ODBC
// handle. StoredPostgresTable tests two spellings, as given and folded, in one query and returns
// the columns of the one to be named; TablesNamedLike lists the current catalog's tables and views
// and compares each name here, ignoring ASCII case. AllFoldedAlready lets a caller skip the
// PostgreSQL lookup altogether. Session calls both lookups with its lock held, and each runs on
// its own short-lived statement, so nothing is kept between calls.
bool SameNoCase(const CString& a, const SQLWCHAR* pb, std::size_t nUnits) noexcept
{
    // Equal lengths are settled first, so that the loop's index stays inside both names; pb is
    // measured by nUnits, not by a terminator.
    if (static_cast<std::size_t>(a.GetLength()) != nUnits)
        return false;
    for (std::size_t i = 0; i < nUnits; ++i) {
        if (AfxFoldAscii(a.GetString()[i]) != AfxFoldAscii(static_cast<TCHAR>(pb[i])))
            return false;
    }
    return true;
}

// A statement handle freed however the listing ends.
struct CatalogStatement {
    SQLHSTMT hStmt = SQL_NULL_HSTMT;
    // Runs also while an exception from ThrowOdbc unwinds, after the diagnostics were read from
    // the handle.
    ~CatalogStatement()
    {
        if (hStmt != SQL_NULL_HSTMT)
            SQLFreeHandle(SQL_HANDLE_STMT, hStmt);
    }
};

}  // namespace

CString FoldedName(const CString& strName)
{
    CString strFolded(strName);
    for (int i = 0; i < strFolded.GetLength(); ++i)
        strFolded.SetAt(i, static_cast<TCHAR>(AfxFoldAscii(strFolded[i])));
    return strFolded;
}

// One name that folding changes is enough for false: table "plugins" with a column "Name" still
// needs the lookup. Filter columns are checked on their own, as a filter may name a column that is
// not selected.
bool AllFoldedAlready(const QueryShape& shape)
{
    if (FoldedName(shape.strTable) != shape.strTable)
        return false;
    for (const CString& strColumn : shape.astrColumns) {
        if (FoldedName(strColumn) != strColumn)
            return false;
    }
    for (const IntFilter& filter : shape.aFilters) {
        if (FoldedName(filter.strColumn) != filter.strColumn)
            return false;
    }
    return true;
}

StoredTable StoredPostgresTable(SQLHDBC hDbc, const CString& strTable, const Secrets& secrets,
                                const CString& strWhere)
{
    // The names are plain identifiers (checked before they reach an engine),
    // so they stand in the literals as they are.
    const CString strExact = QuotedName(strTable);
    const CString strFolded = FoldedName(strTable);
    // to_regclass gives NULL for a name it cannot find, not an error, and the WHERE drops that
    // row. Key 1 marks the exact spelling and key 2 the folded one. The LEFT JOIN keeps a table
    // without columns as a single row with a NULL attname.
    const CString strSql = _T("SELECT t.k, a.attname FROM (VALUES (1, to_regclass('") + strExact +
                           _T("')), (2, to_regclass('") + strFolded +
                           _T("'))) AS t(k, c) LEFT JOIN pg_attribute a ON a.attrelid = t.c AND a.attnum > 0 ")
                           _T("AND NOT a.attisdropped WHERE t.c IS NOT NULL");
    CatalogStatement statement;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, hDbc, &statement.hStmt);
    if (!SQL_SUCCEEDED(rc)) {
        // Leaves the destructor nothing to free; the error is read from the connection, since no
        // statement exists.
        statement.hStmt = SQL_NULL_HSTMT;
        ThrowOdbc(_T("Cannot make a statement on ") + strWhere, SQL_HANDLE_DBC, hDbc, rc, secrets);
    }
    const CString strWhat = _T("Cannot look up table '") + strTable + _T("' in ") + strWhere;
    rc = SQLExecDirectW(statement.hStmt, const_cast<SQLWCHAR*>(reinterpret_cast<const SQLWCHAR*>(strSql.GetString())),
                        SQL_NTS);
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA)
        ThrowOdbc(strWhat, SQL_HANDLE_STMT, statement.hStmt, rc, secrets);
    StoredTable stored;
    std::vector<CString> aastrColumns[2];
    while (rc != SQL_NO_DATA) {
        rc = SQLFetch(statement.hStmt);
        if (rc == SQL_NO_DATA)
            break;
        if (!SQL_SUCCEEDED(rc))
            ThrowOdbc(strWhat, SQL_HANDLE_STMT, statement.hStmt, rc, secrets);
        SQLINTEGER nKey = 0;
        SQLLEN nKeyIndicator = 0;
        SQLWCHAR szColumn[256] = {};
        SQLLEN nColumnBytes = 0;
        if (!SQL_SUCCEEDED(SQLGetData(statement.hStmt, 1, SQL_C_SLONG, &nKey, 0, &nKeyIndicator)) ||
            !SQL_SUCCEEDED(rc = SQLGetData(statement.hStmt, 2, SQL_C_WCHAR, szColumn, sizeof szColumn, &nColumnBytes)))
            ThrowOdbc(strWhat, SQL_HANDLE_STMT, statement.hStmt, rc, secrets);
        // Any row proves its spelling exists, so the flag is set before the column name is looked
        // at.
        const bool bExact = nKey == 1;
        (bExact ? stored.bExact : stored.bFolded) = true;
        // A negative length is NULL or unknown, and 512 bytes or more did not fit the buffer with
        // its terminator; such a name is left out of the list.
        if (nColumnBytes >= 0 && static_cast<std::size_t>(nColumnBytes) < sizeof szColumn)
            aastrColumns[bExact ? 0 : 1].emplace_back(reinterpret_cast<LPCTSTR>(szColumn),
                                                      static_cast<int>(nColumnBytes / sizeof(SQLWCHAR)));
    }
    // A name that is its own folded form is one table, found once.
    if (strExact == _T("\"") + strFolded + _T("\""))
        stored.bExact = false;
    // For "plugins" both keys find the same table; the exact flag was just cleared, so the folded
    // list is taken. For "Plugins" stored only in that spelling, list 0 is taken. With both
    // spellings present, the columns are the folded table's.
    stored.astrColumns = std::move(aastrColumns[stored.bExact && !stored.bFolded ? 0 : 1]);
    return stored;
}

std::vector<CString> TablesNamedLike(SQLHDBC hDbc, const CString& strName, const Secrets& secrets,
                                     const CString& strWhere)
{
    std::vector<CString> names;
    SQLWCHAR szCatalog[256] = {};
    SQLINTEGER nCatalogBytes = 0;
    // The size passed is one unit short of the array, so the last unit stays zero. Without a
    // catalog name the result is empty, and CatalogSql then leaves the query's table name as
    // given.
    if (!SQL_SUCCEEDED(SQLGetConnectAttrW(hDbc, SQL_ATTR_CURRENT_CATALOG, szCatalog, sizeof szCatalog - sizeof(SQLWCHAR),
                                          &nCatalogBytes)) ||
        szCatalog[0] == 0)
        return names;

    CatalogStatement statement;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, hDbc, &statement.hStmt);
    if (!SQL_SUCCEEDED(rc)) {
        statement.hStmt = SQL_NULL_HSTMT;
        ThrowOdbc(_T("Cannot make a statement on ") + strWhere, SQL_HANDLE_DBC, hDbc, rc, secrets);
    }
    // Every table: a pattern of the name would be compared as the server
    // compares names, which is what is in question.
    static const CString strAll = _T("%");
    static const CString strTypes = _T("TABLE,VIEW");
    rc = SQLTablesW(statement.hStmt, szCatalog, SQL_NTS, nullptr, 0,
                    const_cast<SQLWCHAR*>(reinterpret_cast<const SQLWCHAR*>(strAll.GetString())), SQL_NTS,
                    const_cast<SQLWCHAR*>(reinterpret_cast<const SQLWCHAR*>(strTypes.GetString())), SQL_NTS);
    const CString strWhat = _T("Cannot look up table '") + strName + _T("' in ") + strWhere;
    if (!SQL_SUCCEEDED(rc))
        ThrowOdbc(strWhat, SQL_HANDLE_STMT, statement.hStmt, rc, secrets);
    for (;;) {
        rc = SQLFetch(statement.hStmt);
        if (rc == SQL_NO_DATA)
            break;
        if (!SQL_SUCCEEDED(rc))
            ThrowOdbc(strWhat, SQL_HANDLE_STMT, statement.hStmt, rc, secrets);
        SQLWCHAR szTable[256] = {};
        SQLLEN nBytes = 0;
        // Column 3 of the SQLTables result is the table's name.
        rc = SQLGetData(statement.hStmt, 3, SQL_C_WCHAR, szTable, sizeof szTable, &nBytes);
        if (!SQL_SUCCEEDED(rc))
            ThrowOdbc(strWhat, SQL_HANDLE_STMT, statement.hStmt, rc, secrets);
        if (nBytes < 0 || static_cast<std::size_t>(nBytes) >= sizeof szTable)
            continue;   // NULL, or longer than any name we put into SQL
        const std::size_t nUnits = static_cast<std::size_t>(nBytes) / sizeof(SQLWCHAR);
        // Every match is kept: "plugins" and "PLUGINS" side by side give two entries, which
        // CatalogSql reports as ambiguous.
        if (SameNoCase(strName, szTable, nUnits))
            names.emplace_back(reinterpret_cast<LPCTSTR>(szTable), static_cast<int>(nUnits));
    }
    return names;
}

}  // namespace Odbc
}  // namespace QelDb
