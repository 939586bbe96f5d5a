// SPDX-License-Identifier: Apache-2.0
// Session.cpp - connecting an ODBC session, and what its driver can do.
#include "Session.h"

#include <cstring>
#include <utility>

#include "OdbcNames.h"

namespace QelDb {
namespace Odbc {
namespace {

CString InfoText(SQLHDBC hDbc, SQLUSMALLINT nInfo)
{
    SQLWCHAR szText[64] = {};
    SQLSMALLINT nBytes = 0;
    if (!SQL_SUCCEEDED(SQLGetInfoW(hDbc, nInfo, szText, sizeof szText, &nBytes)))
        return CString();
    return CString(reinterpret_cast<LPCTSTR>(szText));
}

// Whether a character value fetched as bytes is its UTF-8, exactly. The
// driver's line-break conversion (LFConversion=1) would change it, and does
// so badly on bytes.
bool TextArrivesAsUtf8(SQLHDBC hDbc)
{
    SQLHSTMT hStmt = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, hDbc, &hStmt)))
        return false;
    static const CString strProbe = _T("SELECT CAST(CHR(10) || CHR(233) AS VARCHAR(2))");
    char bytes[8] = {};
    SQLLEN nBytes = 0;
    const bool bUtf8 = SQL_SUCCEEDED(SQLExecDirectW(hStmt, WideArg(strProbe), SQL_NTS)) &&
                       SQL_SUCCEEDED(SQLFetch(hStmt)) &&
                       SQL_SUCCEEDED(SQLGetData(hStmt, 1, SQL_C_BINARY, bytes, sizeof bytes, &nBytes)) &&
                       nBytes == 3 && std::memcmp(bytes, "\n\xc3\xa9", 3) == 0;
    SQLFreeHandle(SQL_HANDLE_STMT, hStmt);
    return bUtf8;
}

// With the session's lock held, once connected.
DriverTraits DetectDriver(SQLHDBC hDbc)
{
    DriverTraits driver;
    SQLUINTEGER nExtensions = 0;
    if (SQL_SUCCEEDED(SQLGetInfoW(hDbc, SQL_GETDATA_EXTENSIONS, &nExtensions, sizeof nExtensions, nullptr)))
        driver.bGetDataOnBound = (nExtensions & SQL_GD_BOUND) != 0;
    const CString strQuote = InfoText(hDbc, SQL_IDENTIFIER_QUOTE_CHAR);
    if (strQuote.GetLength() == 1 && strQuote[0] != _T(' '))
        driver.chQuote = strQuote[0];
    const CString strDbms = InfoText(hDbc, SQL_DBMS_NAME);
    driver.bTypedColumns = strDbms.CompareNoCase(_T("PostgreSQL")) == 0 || strDbms.CompareNoCase(_T("MariaDB")) == 0 ||
                           strDbms.CompareNoCase(_T("MySQL")) == 0;
    if (driver.bTypedColumns) {
        const CString strDriver = InfoText(hDbc, SQL_DRIVER_NAME);
        driver.bUtf8Text = strDriver.GetLength() >= 8 && strDriver.Left(8).CompareNoCase(_T("psqlodbc")) == 0 &&
                           TextArrivesAsUtf8(hDbc);
    }
    return driver;
}

// With the session's lock held, once connected: see Session::TablesByCatalog.
bool CatalogHoldsTheTables(SQLHDBC hDbc, const DriverTraits& driver)
{
    SQLUINTEGER nCatalogUsage = 0, nSchemaUsage = 0;
    return driver.chQuote != 0 &&
           SQL_SUCCEEDED(SQLGetInfoW(hDbc, SQL_CATALOG_USAGE, &nCatalogUsage, sizeof nCatalogUsage, nullptr)) &&
           SQL_SUCCEEDED(SQLGetInfoW(hDbc, SQL_SCHEMA_USAGE, &nSchemaUsage, sizeof nSchemaUsage, nullptr)) &&
           (nCatalogUsage & SQL_CU_DML_STATEMENTS) != 0 && nSchemaUsage == 0;
}

}  // namespace

Environment::Environment()
{
    // Pooling would keep connections (and their sessions) alive behind our back.
    SQLSetEnvAttr(SQL_NULL_HENV, SQL_ATTR_CONNECTION_POOLING, reinterpret_cast<SQLPOINTER>(SQL_CP_OFF),
                  SQL_IS_UINTEGER);
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_hEnv);
    if (!SQL_SUCCEEDED(rc)) {
        m_hEnv = SQL_NULL_HENV;
        AfxThrowDBException(_T("Cannot initialise the ODBC driver manager"));
    }
    rc = SQLSetEnvAttr(m_hEnv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!SQL_SUCCEEDED(rc)) {
        const Diagnostics diag = ReadDiagnostics(SQL_HANDLE_ENV, m_hEnv, rc);
        SQLFreeHandle(SQL_HANDLE_ENV, m_hEnv);
        AfxThrowDBException(_T("Cannot select ODBC 3 behaviour: ") + diag.strText, diag.strSqlState,
                            diag.nNativeError);
    }
}

std::shared_ptr<Environment> TheEnvironment()
{
    static const std::shared_ptr<Environment> pEnvironment = std::make_shared<Environment>();
    return pEnvironment;
}

Link::Link(std::shared_ptr<Environment> pEnvironment) : m_pEnvironment(std::move(pEnvironment))
{
    const SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_DBC, m_pEnvironment->Get(), &m_hDbc);
    if (!SQL_SUCCEEDED(rc)) {
        m_hDbc = SQL_NULL_HDBC;
        const Diagnostics diag = ReadDiagnostics(SQL_HANDLE_ENV, m_pEnvironment->Get(), rc);
        AfxThrowDBException(_T("Cannot make a connection handle: ") + diag.strText, diag.strSqlState,
                            diag.nNativeError);
    }
}

Link::~Link()
{
    if (m_hDbc == SQL_NULL_HDBC)
        return;
    if (m_bConnected && !SQL_SUCCEEDED(SQLDisconnect(m_hDbc))) {
        // An open transaction blocks the disconnect: nothing of ours is in it.
        SQLEndTran(SQL_HANDLE_DBC, m_hDbc, SQL_ROLLBACK);
        SQLDisconnect(m_hDbc);
    }
    SQLFreeHandle(SQL_HANDLE_DBC, m_hDbc);
}

Session::~Session()
{
    m_idle.Clear();   // statements go before their connection
    m_pLink.reset();
}

std::shared_ptr<Link> Session::ConnectLink()
{
    std::shared_ptr<Link> pLink;
    try {
        pLink = std::make_shared<Link>(m_pEnvironment);
    }
    catch (const CDBException& e) {
        AfxThrowDBException(_T("Cannot connect to ") + m_strDescription + _T(": ") + e.m_strError, e.m_strSqlState,
                            e.m_nNativeError);
    }
    SQLRETURN rc = SQL_SUCCESS;
    {
        // One connect at a time in the process: MariaDB's driver writes memory
        // of its own, shared by every handle, while it connects, and two
        // connects at once race on it. Connects are rare and wait on the
        // network anyway, so every driver's take the same turn.
        static QelDb::Mutex s_connecting;
        Lock<QelDb::Mutex> connecting(s_connecting);
        rc = SQLDriverConnectW(pLink->Get(), nullptr, WideArg(m_strDriverConnect), SQL_NTS, nullptr, 0, nullptr,
                               SQL_DRIVER_NOPROMPT);
    }
    // Drivers differ in the state of a refused connection (MariaDB's says
    // 28000 for a wrong password, HY000 for no server): callers get the one
    // every engine uses, and the driver's in the text.
    if (!SQL_SUCCEEDED(rc))
        ThrowOdbc(_T("Cannot connect to ") + m_strDescription, SQL_HANDLE_DBC, pLink->Get(), rc, m_secrets,
                  _T("08001"));
    pLink->NoteConnected();
    if (m_options.bReadOnly) {
        // A request to the driver; how far it is enforced is the driver's matter.
        rc = SQLSetConnectAttrW(pLink->Get(), SQL_ATTR_ACCESS_MODE, reinterpret_cast<SQLPOINTER>(SQL_MODE_READ_ONLY),
                                0);
        if (!SQL_SUCCEEDED(rc))
            ThrowOdbc(_T("Cannot open ") + m_strDescription + _T(" read-only"), SQL_HANDLE_DBC, pLink->Get(), rc,
                      m_secrets);
    }
    return pLink;
}

void Session::Connect(const CString& strDriverConnect, const OpenOptions& options)
{
    Lock<QelDb::Mutex> lock(m_mutex);
    m_strDriverConnect = strDriverConnect;
    m_options = options;
    m_pLink = ConnectLink();
    const SQLHDBC hDbc = m_pLink->Get();
    m_driver = DetectDriver(hDbc);
    m_bTablesByCatalog = CatalogHoldsTheTables(hDbc, m_driver);
    m_bSpellsFoldedNames = InfoText(hDbc, SQL_DBMS_NAME).CompareNoCase(_T("PostgreSQL")) == 0;
}

void Session::Ready()
{
    if (!m_bLost)
        return;
    // What was prepared on the lost connection is of no use on the next; a
    // statement still in use there fails on its own and is not kept.
    DropIdle();
    try {
        m_pLink = ConnectLink();   // the lost one stays until its statements go
    }
    catch (const CDBException&) {
        m_bConnectFailed = true;
        throw;
    }
    m_bConnectFailed = false;
    m_bLost = false;
    m_bCallerSql = false;
}

void Session::NoteFailure(const CDBException& e) noexcept
{
    if (m_bLost)
        return;
    // Class 08 is ODBC's for a lost or failed connection; 57P01-57P03 are
    // PostgreSQL's for a server shutting down or not yet up, which ends the
    // connection (the PostgreSQL driver reports the first failure so).
    const CString& strState = e.m_strSqlState;
    if ((strState.GetLength() == 5 && strState[0] == _T('0') && strState[1] == _T('8')) || strState == _T("57P01") ||
        strState == _T("57P02") || strState == _T("57P03")) {
        m_bLost = true;
        return;
    }
    // Else the driver may know: asked only after a failure, as some drivers
    // ask the server.
    SQLUINTEGER nDead = SQL_CD_FALSE;
    if (SQL_SUCCEEDED(SQLGetConnectAttrW(Dbc(), SQL_ATTR_CONNECTION_DEAD, &nDead, SQL_IS_UINTEGER, nullptr)) &&
        nDead == SQL_CD_TRUE)
        m_bLost = true;
}

bool Session::RetriesRead(const CDBException& e) noexcept
{
    Lock<QelDb::Mutex> lock(m_mutex);
    NoteFailure(e);
    // Not when it was the fresh connection that failed: a server that is
    // down costs one wait per statement, not two.
    return m_bLost && !m_bCallerSql && !m_bConnectFailed;
}

CString Session::ResolvedSql(const QueryShape& shape)
{
    Lock<QelDb::Mutex> lock(m_mutex);
    for (const auto& resolved : m_aResolved) {
        if (resolved.first == shape)
            return resolved.second;
    }
    return m_bTablesByCatalog ? CatalogSql(shape) : FoldedNamesSql(shape);
}

bool Session::ForgetSpelling(const QueryShape& shape)
{
    Lock<QelDb::Mutex> lock(m_mutex);
    for (auto it = m_aResolved.begin(); it != m_aResolved.end(); ++it) {
        if (it->first == shape) {
            m_aResolved.erase(it);
            return true;
        }
    }
    return false;
}

CString Session::FoldedNamesSql(const QueryShape& shape)
{
    if (AllFoldedAlready(shape))
        return shape.Sql();
    const StoredTable stored = StoredPostgresTable(Dbc(), shape.strTable, m_secrets, m_strDescription);
    if (!stored.bExact && !stored.bFolded)
        return shape.Sql();   // looked up again next time: the table may come
    if (m_aResolved.size() >= kStatementCacheSize)
        m_aResolved.erase(m_aResolved.begin());
    m_aResolved.emplace_back(shape, SpelledShape(shape, stored, FoldedName).Sql());
    return m_aResolved.back().second;
}

CString Session::CatalogSql(const QueryShape& shape)
{
    const std::vector<CString> astrNames = TablesNamedLike(Dbc(), shape.strTable, m_secrets, m_strDescription);
    if (astrNames.empty())
        return shape.Sql();
    if (astrNames.size() > 1) {
        CString strNames;
        for (std::size_t i = 0; i < astrNames.size(); ++i)
            strNames += CString(i == 0 ? _T("'") : i + 1 == astrNames.size() ? _T(" and '") : _T(", '")) +
                        astrNames[i] + _T("'");
        AfxThrowDBException(_T("Table name '") + shape.strTable + _T("' is ambiguous in ") + m_strDescription +
                            _T(": it names ") + strNames);
    }
    QueryShape named = shape;
    named.strTable = QuotedIdentifier(astrNames.front(), m_driver.chQuote);
    if (m_aResolved.size() >= kStatementCacheSize)
        m_aResolved.erase(m_aResolved.begin());
    m_aResolved.emplace_back(shape, named.Sql());
    return m_aResolved.back().second;
}

}  // namespace Odbc
}  // namespace QelDb
