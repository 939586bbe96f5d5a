// SPDX-License-Identifier: Apache-2.0
// OdbcNames.cpp - table names from the driver's catalog.
#include "OdbcNames.h"

#include "OdbcDiagnostics.h"

namespace QelDb {
namespace Odbc {
namespace {

bool SameNoCase(const CString& a, const SQLWCHAR* pb, std::size_t nUnits) noexcept
{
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
    ~CatalogStatement()
    {
        if (hStmt != SQL_NULL_HSTMT)
            SQLFreeHandle(SQL_HANDLE_STMT, hStmt);
    }
};

}  // namespace

std::vector<CString> TablesNamedLike(SQLHDBC hDbc, const CString& strName, const Secrets& secrets,
                                     const CString& strWhere)
{
    std::vector<CString> names;
    SQLWCHAR szCatalog[256] = {};
    SQLINTEGER nCatalogBytes = 0;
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
        rc = SQLGetData(statement.hStmt, 3, SQL_C_WCHAR, szTable, sizeof szTable, &nBytes);
        if (!SQL_SUCCEEDED(rc))
            ThrowOdbc(strWhat, SQL_HANDLE_STMT, statement.hStmt, rc, secrets);
        if (nBytes < 0 || static_cast<std::size_t>(nBytes) >= sizeof szTable)
            continue;   // NULL, or longer than any name we put into SQL
        const std::size_t nUnits = static_cast<std::size_t>(nBytes) / sizeof(SQLWCHAR);
        if (SameNoCase(strName, szTable, nUnits))
            names.emplace_back(reinterpret_cast<LPCTSTR>(szTable), static_cast<int>(nUnits));
    }
    return names;
}

}  // namespace Odbc
}  // namespace QelDb
