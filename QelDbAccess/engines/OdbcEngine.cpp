// SPDX-License-Identifier: Apache-2.0
// OdbcEngine.cpp - the ODBC engine: any database with an ODBC driver, through the
// driver manager's wide-character API, so that text never passes through the
// process locale.
#include "../internal/ConnectString.h"
#include "../internal/Engine.h"
#include "../QelDatabase.h"
#include "../internal/SqlBuilder.h"
#include "../internal/ValueRules.h"
#include "OdbcApi.h"
#include "OdbcDiagnostics.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace QelDb {
namespace {

const SQLWCHAR* Wide(const CString& str) noexcept
{
    return reinterpret_cast<const SQLWCHAR*>(str.GetString());
}

// Several driver-manager entry points take text they never change as non-const.
SQLWCHAR* WideArg(const CString& str) noexcept
{
    return const_cast<SQLWCHAR*>(Wide(str));
}

CString FromWide(const SQLWCHAR* pch, std::size_t nLength)
{
    return CString(reinterpret_cast<LPCTSTR>(pch), static_cast<int>(nLength));
}

// The process's one ODBC environment. Connections hold it, so that it outlives
// the last of them whatever the order of static destruction.
class Environment {
public:
    Environment()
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
    ~Environment() { SQLFreeHandle(SQL_HANDLE_ENV, m_hEnv); }

    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    SQLHENV Get() const noexcept { return m_hEnv; }

private:
    SQLHENV m_hEnv = SQL_NULL_HENV;
};

std::shared_ptr<Environment> TheEnvironment()
{
    static const std::shared_ptr<Environment> pEnvironment = std::make_shared<Environment>();
    return pEnvironment;
}

// Idle prepared statements kept per connection for queries that come again.
constexpr std::size_t kStatementCacheSize = 16;
// Columns whose values are at most this many characters long are bound.
constexpr SQLULEN kMaxBoundSize = 4000;

// What a column's text may hold, by its SQL type. Every value is fetched as
// text, which is exact for every type; some drivers turn a value that is no
// number into NULL when asked for an integer.
enum class Kind { Text, Number, Binary };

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

// What the driver can do, found out once when a session connects: every
// choice of how a column is fetched rests on these and nothing else.
struct DriverTraits {
    // SQLGetData may read a bound column again.
    bool bGetDataOnBound = false;
    // An integer column holds nothing but integers, so that it may be fetched
    // as one: true of PostgreSQL; a database with dynamic types (SQLite) may
    // hold '7x' there, which its driver would make 7.
    bool bTypedColumns = false;
    // Character columns may be fetched as bytes: PostgreSQL's own driver hands
    // them over as the server sent them, in the UTF-8 its Unicode variant
    // always asks for, which we decode faster than the driver turns them into
    // UTF-16.
    bool bUtf8Text = false;
};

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
    driver.bTypedColumns = InfoText(hDbc, SQL_DBMS_NAME).CompareNoCase(_T("PostgreSQL")) == 0;
    if (driver.bTypedColumns) {
        const CString strDriver = InfoText(hDbc, SQL_DRIVER_NAME);
        driver.bUtf8Text = strDriver.GetLength() >= 8 && strDriver.Left(8).CompareNoCase(_T("psqlodbc")) == 0 &&
                           TextArrivesAsUtf8(hDbc);
    }
    return driver;
}

// One connection handle and the lock that serialises every call on it and on
// its statements. Shared by the connection object and its open cursors.
class Session {
public:
    Session(const ConnectString& connect, CString strDescription)
        : m_pEnvironment(TheEnvironment()), m_secrets(connect), m_strDescription(std::move(strDescription))
    {
    }

    ~Session()
    {
        if (m_hDbc == SQL_NULL_HDBC)
            return;
        m_aIdle.clear();   // statements go before their connection
        if (m_bConnected && !SQL_SUCCEEDED(SQLDisconnect(m_hDbc))) {
            // An open transaction blocks the disconnect: nothing of ours is in it.
            SQLEndTran(SQL_HANDLE_DBC, m_hDbc, SQL_ROLLBACK);
            SQLDisconnect(m_hDbc);
        }
        SQLFreeHandle(SQL_HANDLE_DBC, m_hDbc);
    }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void Connect(const CString& strDriverConnect, DWORD dwOptions)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_DBC, m_pEnvironment->Get(), &m_hDbc);
        if (!SQL_SUCCEEDED(rc)) {
            m_hDbc = SQL_NULL_HDBC;
            ThrowOdbc(_T("Cannot connect to ") + m_strDescription, SQL_HANDLE_ENV, m_pEnvironment->Get(), rc,
                      m_secrets);
        }
        rc = SQLDriverConnectW(m_hDbc, nullptr, WideArg(strDriverConnect), SQL_NTS, nullptr, 0, nullptr,
                               SQL_DRIVER_NOPROMPT);
        if (!SQL_SUCCEEDED(rc))
            Fail(_T("Cannot connect to ") + m_strDescription, rc);
        m_bConnected = true;
        m_driver = DetectDriver(m_hDbc);
        m_aIdle.reserve(kStatementCacheSize);   // so that keeping one never allocates
        if (dwOptions & CQelDatabase::openReadOnly) {
            // A request to the driver; how far it is enforced is the driver's matter.
            rc = SQLSetConnectAttrW(m_hDbc, SQL_ATTR_ACCESS_MODE, reinterpret_cast<SQLPOINTER>(SQL_MODE_READ_ONLY), 0);
            if (!SQL_SUCCEEDED(rc))
                Fail(_T("Cannot open ") + m_strDescription + _T(" read-only"), rc);
        }
    }

    std::mutex& Mutex() noexcept { return m_mutex; }
    SQLHDBC Dbc() const noexcept { return m_hDbc; }
    const CString& Description() const noexcept { return m_strDescription; }
    const Secrets& GetSecrets() const noexcept { return m_secrets; }

    // With the lock held: raises the connection's diagnostics.
    [[noreturn]] void Fail(const CString& strWhat, SQLRETURN nRet) const
    {
        ThrowOdbc(strWhat, SQL_HANDLE_DBC, m_hDbc, nRet, m_secrets);
    }

    // What the driver can do, known once connected.
    const DriverTraits& Driver() const noexcept { return m_driver; }

    // With the lock held: the idle statement prepared for strSql, or none.
    std::unique_ptr<PreparedQuery> TakeIdle(const CString& strSql) noexcept
    {
        for (auto it = m_aIdle.rbegin(); it != m_aIdle.rend(); ++it) {
            if ((*it)->strSql == strSql) {
                std::unique_ptr<PreparedQuery> pQuery = std::move(*it);
                m_aIdle.erase(std::next(it).base());
                return pQuery;
            }
        }
        return nullptr;
    }

    // With the lock held: keeps a statement whose cursor is closed for the
    // next query with the same text, the least recently used one making room;
    // taken at nDrops, it is not kept when the idle ones were dropped since.
    void KeepIdle(std::unique_ptr<PreparedQuery>&& pQuery, std::uint64_t nDrops) noexcept
    {
        if (nDrops != m_nDrops) {
            pQuery.reset();
            return;
        }
        if (m_aIdle.size() >= kStatementCacheSize)
            m_aIdle.erase(m_aIdle.begin());
        m_aIdle.push_back(std::move(pQuery));   // room reserved
    }

    // With the lock held: drops every idle statement, before SQL of the
    // caller's that may change the tables they read.
    // A statement in use then is dropped when its cursor closes: a driver may
    // run it again after the caller changed its table, without describing
    // the new columns.
    void DropIdle() noexcept
    {
        m_aIdle.clear();
        ++m_nDrops;
    }
    std::uint64_t Drops() const noexcept { return m_nDrops; }

private:
    const std::shared_ptr<Environment> m_pEnvironment;
    const Secrets m_secrets;
    const CString m_strDescription;
    std::mutex m_mutex;
    SQLHDBC m_hDbc = SQL_NULL_HDBC;
    bool m_bConnected = false;
    DriverTraits m_driver;
    std::vector<std::unique_ptr<PreparedQuery>> m_aIdle;   // most recently used last
    std::uint64_t m_nDrops = 0;                            // calls of DropIdle so far
};

// A statement handle of a session. It allocates and frees under the session's
// lock by itself; every other call on it is made with that lock held.
class Statement {
public:
    explicit Statement(std::shared_ptr<Session> pSession) : m_pSession(std::move(pSession))
    {
        std::lock_guard<std::mutex> lock(m_pSession->Mutex());
        const SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, m_pSession->Dbc(), &m_hStmt);
        if (!SQL_SUCCEEDED(rc)) {
            m_hStmt = SQL_NULL_HSTMT;
            m_pSession->Fail(_T("Cannot make a statement on ") + m_pSession->Description(), rc);
        }
    }

    ~Statement()
    {
        std::lock_guard<std::mutex> lock(m_pSession->Mutex());
        SQLFreeHandle(SQL_HANDLE_STMT, m_hStmt);
    }

    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    SQLHSTMT Get() const noexcept { return m_hStmt; }
    Session& GetSession() const noexcept { return *m_pSession; }

    [[noreturn]] void Fail(const CString& strWhat, SQLRETURN nRet) const
    {
        ThrowOdbc(strWhat, SQL_HANDLE_STMT, m_hStmt, nRet, m_pSession->GetSecrets());
    }

private:
    const std::shared_ptr<Session> m_pSession;
    SQLHSTMT m_hStmt = SQL_NULL_HSTMT;
};

// A query's cursor over a prepared statement of its session: one taken from
// the session's idle ones when the same text ran before, so that a query that
// comes again costs the server no new parse and plan, and the driver no round
// trips to prepare and describe.
class OdbcCursor final : public Cursor {
public:
    OdbcCursor(std::shared_ptr<Session> pSession, const CString& strSql, const std::vector<std::int64_t>& anParams)
        : m_pSession(std::move(pSession))
    {
        std::lock_guard<std::mutex> lock(m_pSession->Mutex());
        m_nDrops = m_pSession->Drops();
        try {
            m_pQuery = m_pSession->TakeIdle(strSql);
            if (m_pQuery) {
                try {
                    Run(anParams, false);
                    return;
                }
                catch (const CDBException&) {
                    // A statement prepared earlier may no longer fit its table
                    // (a server refuses a cached plan whose columns changed):
                    // once more, prepared afresh.
                    m_pQuery.reset();
                }
            }
            m_pQuery = Prepare(strSql);
            Run(anParams, true);
        }
        catch (...) {
            m_pQuery.reset();   // still under the lock
            throw;
        }
    }

    ~OdbcCursor() override
    {
        std::lock_guard<std::mutex> lock(m_pSession->Mutex());
        if (m_bBroken || !SQL_SUCCEEDED(SQLFreeStmt(m_pQuery->hStmt, SQL_CLOSE))) {
            m_pQuery.reset();
            return;
        }
        m_pSession->KeepIdle(std::move(m_pQuery), m_nDrops);
    }

    // Fetches the row with its bound columns only; the others are read when
    // asked for.
    bool Next() override
    {
        const bool bHadRow = m_bRow;
        m_bRow = false;
        if (m_bDone)
            return false;
        std::lock_guard<std::mutex> lock(m_pSession->Mutex());
        PreparedQuery& query = *m_pQuery;
        if (bHadRow && !query.bLearnt) {
            query.bLearnt = true;
            query.bRebind = true;
        }
        if (query.bRebind) {
            query.bRebind = false;
            Bind();
        }
        const SQLRETURN rc = SQLFetch(query.hStmt);
        if (rc == SQL_NO_DATA) {
            // Let the server drop the result now rather than when the cursor goes.
            m_bDone = true;
            SQLFreeStmt(query.hStmt, SQL_CLOSE);
            return false;
        }
        if (!SQL_SUCCEEDED(rc)) {
            m_bBroken = true;
            Fail(_T("Cannot fetch a row of ") + What(), rc);
        }
        m_nTaken = 0;
        m_bRow = true;
        return true;
    }

    int ColumnCount() const override { return static_cast<int>(m_pQuery->aColumns.size()); }

    const CString& ColumnName(int nColumn) const override { return ColumnAt(nColumn).strName; }

    IntRead ReadInt64(int nColumn, std::int64_t& nValue) override
    {
        const ResultColumn& column = CurrentValue(nColumn);
        if (column.bNull)
            return IntRead::Null;
        if (column.binding == Binding::Integer) {
            nValue = static_cast<std::int64_t>(column.nInteger);
            return IntRead::Ok;
        }
        if (column.kind == Kind::Binary)
            return IntRead::NotInteger;
        tstring_view text(reinterpret_cast<const TCHAR*>(column.pText), column.nUnits);
        if (column.pUtf8 != nullptr) {
            m_strDecoded.SetUtf8(std::string_view(column.pUtf8, column.nBytes));
            text = m_strDecoded.View();
        }
        return column.kind == Kind::Number ? IntegerFromNumberText(text, nValue) : IntegerFromText(text, nValue);
    }

    bool ReadText(int nColumn, CString& strValue) override
    {
        const ResultColumn& column = CurrentValue(nColumn);
        if (column.bNull) {
            strValue.Empty();
            return false;
        }
        if (column.binding == Binding::Integer) {
            FormatDecimal(static_cast<std::int64_t>(column.nInteger), strValue);
            return true;
        }
        if (column.pUtf8 != nullptr)
            strValue.SetUtf8(std::string_view(column.pUtf8, column.nBytes));
        else
            strValue.SetString(reinterpret_cast<LPCTSTR>(column.pText), static_cast<int>(column.nUnits));
        return true;
    }

private:
    static Kind KindOf(SQLSMALLINT nType) noexcept
    {
        switch (nType) {
        case SQL_DECIMAL:
        case SQL_NUMERIC:
        case SQL_FLOAT:
        case SQL_REAL:
        case SQL_DOUBLE:
            return Kind::Number;
        case SQL_BINARY:
        case SQL_VARBINARY:
        case SQL_LONGVARBINARY:
            return Kind::Binary;
        default:
            return Kind::Text;
        }
    }

    // Types whose values are the text as stored, which the driver converts
    // only from one encoding to the other.
    static bool IsCharacterType(SQLSMALLINT nType) noexcept
    {
        return nType == SQL_CHAR || nType == SQL_VARCHAR || nType == SQL_WCHAR || nType == SQL_WVARCHAR;
    }

    // Whether the server's own type of column i holds plain text: the driver
    // reports other types (booleans, for one) as characters too, and renders
    // those itself.
    static bool IsStoredText(SQLHSTMT hStmt, std::size_t i)
    {
        SQLWCHAR szName[32] = {};
        SQLSMALLINT nBytes = 0;
        if (!SQL_SUCCEEDED(SQLColAttributeW(hStmt, static_cast<SQLUSMALLINT>(i + 1), SQL_DESC_TYPE_NAME, szName,
                                            sizeof szName, &nBytes, nullptr)))
            return false;
        const CString strName(reinterpret_cast<LPCTSTR>(szName));
        return strName == _T("varchar") || strName == _T("bpchar") || strName == _T("text");
    }

    static bool IsIntegerType(SQLSMALLINT nType) noexcept
    {
        return nType == SQL_INTEGER || nType == SQL_SMALLINT || nType == SQL_TINYINT || nType == SQL_BIGINT;
    }

    // Room for a bound column's longest text, in units; 0 for a column that
    // is read with SQLGetData instead.
    static std::size_t BoundUnits(const ResultColumn& column) noexcept
    {
        switch (column.nType) {
        case SQL_LONGVARCHAR:
        case SQL_WLONGVARCHAR:
        case SQL_LONGVARBINARY:
            return 0;
        default:
            break;
        }
        if (column.nSize == 0 || column.nSize > kMaxBoundSize)
            return 0;
        // A character may take two UTF-16 units; numbers, dates and bytes as
        // hexadecimal digits need room for signs, points, exponents and two
        // digits a byte.
        return std::max<std::size_t>(2 * static_cast<std::size_t>(column.nSize), 64);
    }

    CString What() const { return What(m_pQuery->strSql); }
    CString What(const CString& strSql) const
    {
        return _T("query '") + strSql + _T("' on ") + m_pSession->Description();
    }

    [[noreturn]] void Fail(const CString& strWhat, SQLRETURN nRet) const
    {
        ThrowOdbc(strWhat, SQL_HANDLE_STMT, m_pQuery->hStmt, nRet, m_pSession->GetSecrets());
    }

    // With the lock held.
    std::unique_ptr<PreparedQuery> Prepare(const CString& strSql)
    {
        auto pQuery = std::make_unique<PreparedQuery>();
        pQuery->strSql = strSql;
        SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, m_pSession->Dbc(), &pQuery->hStmt);
        if (!SQL_SUCCEEDED(rc)) {
            pQuery->hStmt = SQL_NULL_HSTMT;
            m_pSession->Fail(_T("Cannot make a statement on ") + m_pSession->Description(), rc);
        }
        rc = SQLPrepareW(pQuery->hStmt, WideArg(pQuery->strSql), SQL_NTS);
        if (!SQL_SUCCEEDED(rc))
            ThrowOdbc(_T("Cannot prepare ") + What(strSql), SQL_HANDLE_STMT, pQuery->hStmt, rc,
                      m_pSession->GetSecrets());
        return pQuery;
    }

    // With the lock held: binds the parameters, runs the statement and, when
    // it was just prepared, learns its result columns. A statement run again
    // keeps its columns: a server that changed them since refuses to run it,
    // and it is then prepared afresh.
    void Run(const std::vector<std::int64_t>& anParams, bool bPrepared)
    {
        PreparedQuery& query = *m_pQuery;
        const SQLHSTMT hStmt = query.hStmt;
        // Values that fit go as INTEGER: every driver compares those with an
        // integer column; only larger ones need BIGINT. Each parameter is bound
        // once, to storage the statement keeps, and again only when a value
        // needs the other width.
        query.aParams.resize(anParams.size());
        SQLRETURN rc = SQL_SUCCESS;
        for (std::size_t i = 0; i < anParams.size(); ++i) {
            Param& param = query.aParams[i];
            const std::int64_t n = anParams[i];
            const auto nNumber = static_cast<SQLUSMALLINT>(i + 1);
            const int nBits = FitsInt32(n) ? 32 : 64;
            if (nBits == 32)
                param.n32 = static_cast<SQLINTEGER>(n);
            else
                param.n64 = static_cast<SQLBIGINT>(n);
            if (param.nBoundBits == nBits)
                continue;
            param.nBoundBits = 0;
            if (nBits == 32)
                rc = SQLBindParameter(hStmt, nNumber, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &param.n32, 0,
                                      &param.nIndicator);
            else
                rc = SQLBindParameter(hStmt, nNumber, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &param.n64, 0,
                                      &param.nIndicator);
            if (!SQL_SUCCEEDED(rc))
                Fail(_T("Cannot bind parameter ") + Decimal(nNumber) + _T(" of ") + What(), rc);
            param.nBoundBits = nBits;
        }

        rc = SQLExecute(hStmt);
        if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA)
            Fail(_T("Cannot run ") + What(), rc);
        if (bPrepared)
            Describe();
    }

    // With the lock held, after the first run of a statement.
    void Describe()
    {
        PreparedQuery& query = *m_pQuery;
        SQLSMALLINT nColumns = 0;
        SQLRETURN rc = SQLNumResultCols(query.hStmt, &nColumns);
        if (!SQL_SUCCEEDED(rc))
            Fail(_T("Cannot describe the result of ") + What(), rc);
        const auto nCount = static_cast<std::size_t>(std::max<SQLSMALLINT>(nColumns, 0));
        bool bChanged = nCount != query.aColumns.size();
        query.aColumns.resize(nCount);
        SQLWCHAR szShort[128];
        std::vector<SQLWCHAR> aLong;
        for (std::size_t i = 0; i < nCount; ++i) {
            const auto nNumber = static_cast<SQLUSMALLINT>(i + 1);
            SQLWCHAR* pName = szShort;
            SQLSMALLINT nRoom = static_cast<SQLSMALLINT>(sizeof szShort / sizeof szShort[0]);
            SQLSMALLINT nNameLength = 0, nType = 0, nDigits = 0, nNullable = 0;
            SQLULEN nSize = 0;
            for (;;) {
                rc = SQLDescribeColW(query.hStmt, nNumber, pName, nRoom, &nNameLength, &nType, &nSize, &nDigits,
                                     &nNullable);
                if (!SQL_SUCCEEDED(rc))
                    Fail(_T("Cannot describe column ") + Decimal(nNumber) + _T(" of ") + What(), rc);
                if (nNameLength < nRoom)
                    break;
                aLong.resize(static_cast<std::size_t>(nNameLength) + 1);
                pName = aLong.data();
                nRoom = static_cast<SQLSMALLINT>(aLong.size());
            }
            const std::size_t nNameUnits = static_cast<std::size_t>(std::max<SQLSMALLINT>(nNameLength, 0));
            ResultColumn& column = query.aColumns[i];
            if (column.nType != nType || column.nSize != nSize ||
                column.strName.View() != tstring_view(reinterpret_cast<const TCHAR*>(pName), nNameUnits)) {
                column.strName = FromWide(pName, nNameUnits);
                column.nType = nType;
                column.nSize = nSize;
                column.kind = KindOf(nType);
                column.bWanted = false;
                bChanged = true;
            }
        }
        if (bChanged) {
            query.bLearnt = false;
            query.bRebind = false;
            Bind();
        }
    }

    // With the lock held. Columns whose longest text is known and short are
    // bound, so that one fetch delivers them all; one that turns out longer
    // is read again with SQLGetData, which only drivers with SQL_GD_BOUND
    // allow, so only they bind. Binding stops at the first column that is
    // read with SQLGetData, and after the last column callers read once
    // that is known: every driver allows SQLGetData after the last bound
    // column.
    void Bind()
    {
        PreparedQuery& query = *m_pQuery;
        SQLFreeStmt(query.hStmt, SQL_UNBIND);
        std::size_t nBindable = query.aColumns.size();
        if (query.bLearnt) {
            nBindable = 0;
            for (std::size_t i = 0; i < query.aColumns.size(); ++i) {
                if (query.aColumns[i].bWanted)
                    nBindable = i + 1;
            }
        }
        bool bBinding = m_pSession->Driver().bGetDataOnBound;
        for (std::size_t i = 0; i < query.aColumns.size(); ++i) {
            ResultColumn& column = query.aColumns[i];
            column.binding = Binding::None;
            if (i == nBindable)
                bBinding = false;
            if (bBinding && m_pSession->Driver().bTypedColumns && IsIntegerType(column.nType)) {
                // No text to convert, and no encoding for the driver to look up.
                const SQLRETURN rc = SQLBindCol(query.hStmt, static_cast<SQLUSMALLINT>(i + 1), SQL_C_SBIGINT,
                                                &column.nInteger, 0, &column.nIndicator);
                column.binding = SQL_SUCCEEDED(rc) ? Binding::Integer : Binding::None;
                bBinding = column.binding != Binding::None;
                continue;
            }
            const std::size_t nUnits = bBinding ? BoundUnits(column) : 0;
            if (nUnits == 0) {
                bBinding = false;
                continue;
            }
            if (m_pSession->Driver().bUtf8Text && IsCharacterType(column.nType) && IsStoredText(query.hStmt, i)) {
                // A character takes at most four bytes, as two UTF-16 units do.
                column.bytes.resize(nUnits * 2);
                const SQLRETURN rc =
                    SQLBindCol(query.hStmt, static_cast<SQLUSMALLINT>(i + 1), SQL_C_BINARY, column.bytes.data(),
                               static_cast<SQLLEN>(column.bytes.size()), &column.nIndicator);
                column.binding = SQL_SUCCEEDED(rc) ? Binding::Utf8 : Binding::None;
                bBinding = column.binding != Binding::None;
                continue;
            }
            column.bound.resize(nUnits + 1);   // and the terminator
            const SQLRETURN rc =
                SQLBindCol(query.hStmt, static_cast<SQLUSMALLINT>(i + 1), SQL_C_WCHAR, column.bound.data(),
                           static_cast<SQLLEN>(column.bound.size() * sizeof(SQLWCHAR)), &column.nIndicator);
            column.binding = SQL_SUCCEEDED(rc) ? Binding::Wide : Binding::None;
            bBinding = column.binding != Binding::None;
        }
    }

    const ResultColumn& ColumnAt(int nColumn) const
    {
        if (nColumn < 0 || static_cast<std::size_t>(nColumn) >= m_pQuery->aColumns.size())
            AfxThrowDBException(_T("Column ") + Decimal(nColumn) + _T(" is out of range in ") + What());
        return m_pQuery->aColumns[static_cast<std::size_t>(nColumn)];
    }

    // The column's value in the current row. Many drivers deliver columns
    // only in increasing order: every column before it that is not taken yet
    // is taken on the way, so that one asked for later is still there.
    const ResultColumn& CurrentValue(int nColumn)
    {
        ColumnAt(nColumn);   // in range
        ResultColumn& column = m_pQuery->aColumns[static_cast<std::size_t>(nColumn)];
        if (!m_bRow)
            AfxThrowDBException(_T("There is no current row in ") + What());
        if (!column.bWanted) {
            column.bWanted = true;
            if (column.binding == Binding::None)
                m_pQuery->bRebind = true;
        }
        const auto nLast = static_cast<std::size_t>(nColumn);
        if (nLast < m_nTaken)
            return column;
        std::unique_lock<std::mutex> lock(m_pSession->Mutex(), std::defer_lock);
        for (; m_nTaken <= nLast; ++m_nTaken)
            Take(m_nTaken, lock);
        return column;
    }

    // The value of column i from its binding, or with SQLGetData under the
    // lock, which is taken the first time it is needed.
    void Take(std::size_t i, std::unique_lock<std::mutex>& lock)
    {
        ResultColumn& column = m_pQuery->aColumns[i];
        if (column.binding != Binding::None) {
            if (column.nIndicator == SQL_NULL_DATA) {
                column.bNull = true;
                column.nUnits = 0;
                return;
            }
            if (column.binding == Binding::Integer) {
                column.bNull = false;
                return;
            }
            if (column.binding == Binding::Utf8) {
                if (column.nIndicator >= 0 && static_cast<std::size_t>(column.nIndicator) <= column.bytes.size()) {
                    column.bNull = false;
                    column.pUtf8 = column.bytes.data();
                    column.nBytes = static_cast<std::size_t>(column.nIndicator);
                    return;
                }
                // Longer than the driver said it could be: read in full.
            } else if (column.nIndicator >= 0 &&
                static_cast<std::size_t>(column.nIndicator) / sizeof(SQLWCHAR) < column.bound.size()) {
                column.bNull = false;
                column.pText = column.bound.data();
                column.nUnits = static_cast<std::size_t>(column.nIndicator) / sizeof(SQLWCHAR);
                column.pUtf8 = nullptr;
                return;
            }
            // Longer than the driver said it could be: read in full.
        }
        if (!lock.owns_lock())
            lock.lock();
        ReadColumn(i);
    }

    // With the lock held. Long values come in parts: each call fills the room
    // it is given and says how much is left, until the last part fits.
    void ReadColumn(std::size_t i)
    {
        constexpr std::size_t kFirstRoom = 256;
        ResultColumn& column = m_pQuery->aColumns[i];
        std::vector<SQLWCHAR>& buffer = column.read;
        const auto nNumber = static_cast<SQLUSMALLINT>(i + 1);
        std::size_t nHave = 0;
        if (buffer.size() < kFirstRoom)
            buffer.resize(kFirstRoom);
        for (;;) {
            const std::size_t nRoom = buffer.size() - nHave - 1;   // units besides the terminator
            SQLLEN nIndicator = 0;
            const SQLRETURN rc = SQLGetData(m_pQuery->hStmt, nNumber, SQL_C_WCHAR, buffer.data() + nHave,
                                            static_cast<SQLLEN>((nRoom + 1) * sizeof(SQLWCHAR)), &nIndicator);
            if (rc == SQL_NO_DATA && nHave > 0)
                break;
            if (!SQL_SUCCEEDED(rc)) {
                // The row is lost: no later read may take a part of it.
                m_bBroken = true;
                m_bRow = false;
                Fail(_T("Cannot read column '") + column.strName + _T("' of ") + What(), rc);
            }
            if (nIndicator == SQL_NULL_DATA) {
                column.bNull = true;
                column.nUnits = 0;
                return;
            }
            if (nIndicator != SQL_NO_TOTAL && nIndicator >= 0 &&
                static_cast<std::size_t>(nIndicator) / sizeof(SQLWCHAR) <= nRoom) {
                nHave += static_cast<std::size_t>(nIndicator) / sizeof(SQLWCHAR);
                break;
            }
            nHave += nRoom;
            std::size_t nNeed = buffer.size() * 2;
            if (nIndicator != SQL_NO_TOTAL && nIndicator >= 0)
                nNeed = std::max(nNeed, nHave + static_cast<std::size_t>(nIndicator) / sizeof(SQLWCHAR) - nRoom + 1);
            buffer.resize(nNeed);
        }
        column.bNull = false;
        column.pText = buffer.data();
        column.nUnits = nHave;
        column.pUtf8 = nullptr;
    }

    const std::shared_ptr<Session> m_pSession;
    std::unique_ptr<PreparedQuery> m_pQuery;   // never null once constructed
    CString m_strDecoded;   // UTF-8 text decoded to be read as an integer
    bool m_bRow = false;
    std::size_t m_nTaken = 0;   // the current row's columns before this one are taken
    bool m_bDone = false;
    bool m_bBroken = false;   // a failed call left the statement unfit to keep
    std::uint64_t m_nDrops = 0;   // the session's Drops() when the statement was taken
};

class OdbcConnection final : public Connection {
public:
    explicit OdbcConnection(std::shared_ptr<Session> pSession) : m_pSession(std::move(pSession)) {}

    std::unique_ptr<Cursor> Query(const CString& strSql, const std::vector<std::int64_t>& anParams) override
    {
        return std::make_unique<OdbcCursor>(m_pSession, strSql, anParams);
    }

    void Execute(const CString& strSql) override
    {
        {
            std::lock_guard<std::mutex> lock(m_pSession->Mutex());
            m_pSession->DropIdle();
        }
        // The caller's SQL may hold values of any kind: no message quotes it.
        Statement statement(m_pSession);
        std::lock_guard<std::mutex> lock(m_pSession->Mutex());
        const CString strWhat = _T("Cannot execute SQL on ") + m_pSession->Description();
        SQLRETURN rc = SQLExecDirectW(statement.Get(), WideArg(strSql), SQL_NTS);
        if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA)
            statement.Fail(strWhat, rc);
        // Drivers that run several statements at once report a later one's failure here.
        while ((rc = SQLMoreResults(statement.Get())) != SQL_NO_DATA) {
            if (!SQL_SUCCEEDED(rc))
                statement.Fail(strWhat, rc);
        }
    }

    CString Describe() const override { return m_pSession->Description(); }

private:
    const std::shared_ptr<Session> m_pSession;
};

}  // namespace

std::unique_ptr<Connection> OpenOdbc(const ConnectString& connect, DWORD dwOptions)
{
    auto pSession = std::make_shared<Session>(connect, _T("ODBC data source '") + connect.Masked() + _T("'"));
    // Engine= is ours: the driver manager would hand it on to the driver.
    pSession->Connect(connect.Without(_T("Engine")), dwOptions);
    return std::make_unique<OdbcConnection>(std::move(pSession));
}

}  // namespace QelDb
