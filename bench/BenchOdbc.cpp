// SPDX-License-Identifier: Apache-2.0
// BenchOdbc.cpp - ODBC by hand: what any client of the same driver pays at
// least, to tell the driver's cost from the ODBC engine's.
#include <sql.h>
#include <sqlext.h>

#include <stdexcept>
#include <vector>

#include "BenchRecords.h"
#include "BenchRegistry.h"

namespace QelBench {
namespace {

// Lists and looks up PLUGINS rows through direct ODBC calls, and separately runs the SQL that
// builds that table. RawOdbc connects and prepares its two statements when constructed; a call
// then goes through Execute, Fetch until the rows run out, and a cursor close, so the same
// prepared statements serve later calls. OdbcSession is a short-lived connection that runs one
// text statement at a time for ExecuteOdbc and WriteOdbcRegistry. Failures to connect, prepare,
// execute or fetch surface as std::runtime_error.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "the driver manager speaks UTF-16");

// Both statements prepared once, with the parameter and the four columns
// bound: text as UTF-16, integers as integers.
class RawOdbc final : public RecordContender<Record> {
public:
    explicit RawOdbc(const std::string& strConnect)
    {
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_hEnv);
        // The version has to be set before a connection handle is allocated from this environment;
        // otherwise that allocation fails with a sequence error.
        SQLSetEnvAttr(m_hEnv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        SQLAllocHandle(SQL_HANDLE_DBC, m_hEnv, &m_hDbc);
        // SQLDriverConnectW takes a non-const, null-terminated string (SQL_NTS), so the converted
        // text sits in a local, writable buffer.
        std::u16string connect = FromUtf8(strConnect);
        if (!SQL_SUCCEEDED(SQLDriverConnectW(m_hDbc, nullptr, reinterpret_cast<SQLWCHAR*>(connect.data()), SQL_NTS,
                                             nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT))) {
            // The destructor does not run when the constructor throws, so the handles are released
            // here.
            Close();
            throw std::runtime_error("raw ODBC: cannot connect");
        }
        m_bConnected = true;
        m_listQuery = Prepare(u"SELECT ID, NAME, TYPE, GUID FROM PLUGINS WHERE TYPE = ?");
        m_lookup = Prepare(u"SELECT ID, NAME, TYPE, GUID FROM PLUGINS WHERE ID = ?");
    }
    ~RawOdbc() override { Close(); }

    std::int32_t Lookup(std::int32_t id) override
    {
        Execute(m_lookup, id);
        while (Fetch(m_lookup)) {
            m_record.id = m_lookup.nId;
            m_record.name.assign(Text(m_lookup.name, m_lookup.nNameIndicator));
            m_record.type = m_lookup.nType;
            m_record.guid.assign(Text(m_lookup.guid, m_lookup.nGuidIndicator));
        }
        // Closes the cursor but keeps the prepared statement and its bindings; executing again
        // with the cursor still open would be refused.
        SQLFreeStmt(m_lookup.hStmt, SQL_CLOSE);
        return m_record.id;
    }

private:
    // A statement handle together with the memory ODBC reads the parameter from and writes the
    // columns to. Once bound, the driver holds raw pointers into this object, so it must not be
    // executed from a copy or after a move.
    struct Query {
        SQLHSTMT hStmt = SQL_NULL_HSTMT;
        SQLINTEGER nParam = 0;
        SQLLEN nParamIndicator = 0;
        SQLINTEGER nId = 0, nType = 0;
        SQLWCHAR name[512] = {};
        SQLWCHAR guid[128] = {};
        SQLLEN nIdIndicator = 0, nNameIndicator = 0, nTypeIndicator = 0, nGuidIndicator = 0;
        bool bBound = false;
    };

    // Leaves the binding to Execute: q is returned by value, and pointers into this local could
    // dangle.
    Query Prepare(const char16_t* pszSql)
    {
        Query q;
        SQLAllocHandle(SQL_HANDLE_STMT, m_hDbc, &q.hStmt);
        if (!SQL_SUCCEEDED(SQLPrepareW(q.hStmt, reinterpret_cast<SQLWCHAR*>(const_cast<char16_t*>(pszSql)), SQL_NTS)))
            throw std::runtime_error("raw ODBC: cannot prepare");
        return q;
    }

    // Bound here, once the query has its final address.
    void Execute(Query& q, std::int32_t nParam)
    {
        if (!q.bBound) {
            // Size, digits and buffer length are 0 because a fixed-size integer does not use them.
            // The indicator stays 0, which marks the parameter as not NULL.
            SQLBindParameter(q.hStmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &q.nParam, 0,
                             &q.nParamIndicator);
            SQLBindCol(q.hStmt, 1, SQL_C_SLONG, &q.nId, 0, &q.nIdIndicator);
            // The buffer length is in bytes, not characters: 512 units of 2 bytes make 1024,
            // terminator included.
            SQLBindCol(q.hStmt, 2, SQL_C_WCHAR, q.name, sizeof q.name, &q.nNameIndicator);
            SQLBindCol(q.hStmt, 3, SQL_C_SLONG, &q.nType, 0, &q.nTypeIndicator);
            SQLBindCol(q.hStmt, 4, SQL_C_WCHAR, q.guid, sizeof q.guid, &q.nGuidIndicator);
            q.bBound = true;
        }
        // The driver reads the bound nParam during SQLExecute, so storing the new value first is
        // all a repeated call needs.
        q.nParam = nParam;
        const SQLRETURN rc = SQLExecute(q.hStmt);
        if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA)
            throw std::runtime_error("raw ODBC: cannot execute");
    }

    // Moves to the next row and overwrites the bound columns of q. False means only that the rows
    // have run out; an error throws, so a loop cannot take a failure for the end.
    static bool Fetch(Query& q)
    {
        const SQLRETURN rc = SQLFetch(q.hStmt);
        if (rc == SQL_NO_DATA)
            return false;
        if (!SQL_SUCCEEDED(rc))
            throw std::runtime_error("raw ODBC: cannot fetch");
        return true;
    }

    static std::u16string_view Text(const SQLWCHAR* p, SQLLEN nIndicator)
    {
        // The indicator counts bytes without the terminator: 10 gives 5 units. Zero and negative
        // markers such as SQL_NULL_DATA give an empty view.
        const std::size_t nUnits = nIndicator > 0 ? static_cast<std::size_t>(nIndicator) / sizeof(SQLWCHAR) : 0;
        return {reinterpret_cast<const char16_t*>(p), nUnits};
    }

    void ListInto(std::vector<Record>& list, std::int32_t type) override
    {
        Execute(m_listQuery, type);
        while (Fetch(m_listQuery)) {
            // Both texts are copied, since the next SQLFetch writes into the same buffers.
            list.push_back({m_listQuery.nId, std::u16string(Text(m_listQuery.name, m_listQuery.nNameIndicator)), m_listQuery.nType,
                            std::u16string(Text(m_listQuery.guid, m_listQuery.nGuidIndicator))});
        }
        SQLFreeStmt(m_listQuery.hStmt, SQL_CLOSE);
    }

    // Releases children before parents, statements, then connection, then environment, as ODBC
    // requires. Handles are reset to null, so a second call does nothing and a partly opened
    // object can be closed too.
    void Close() noexcept
    {
        for (Query* q : {&m_listQuery, &m_lookup}) {
            if (q->hStmt != SQL_NULL_HSTMT)
                SQLFreeHandle(SQL_HANDLE_STMT, q->hStmt);
            q->hStmt = SQL_NULL_HSTMT;
        }
        if (m_bConnected)
            SQLDisconnect(m_hDbc);
        m_bConnected = false;
        if (m_hDbc != SQL_NULL_HDBC)
            SQLFreeHandle(SQL_HANDLE_DBC, m_hDbc);
        if (m_hEnv != SQL_NULL_HENV)
            SQLFreeHandle(SQL_HANDLE_ENV, m_hEnv);
        m_hDbc = SQL_NULL_HDBC;
        m_hEnv = SQL_NULL_HENV;
    }

    SQLHENV m_hEnv = SQL_NULL_HENV;
    SQLHDBC m_hDbc = SQL_NULL_HDBC;
    bool m_bConnected = false;
    Query m_listQuery;
    Query m_lookup;
};

}  // namespace

// Connecting and preparing happen in the constructor, so a failure reaches the caller as an
// exception, not as a null pointer.
std::unique_ptr<Contender> MakeRawOdbc(const std::string& strConnect)
{
    return std::make_unique<RawOdbc>(strConnect);
}

namespace {

// One connection for ExecuteOdbc and WriteOdbcRegistry.
class OdbcSession {
public:
    explicit OdbcSession(const std::string& strConnect)
    {
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_hEnv);
        SQLSetEnvAttr(m_hEnv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        SQLAllocHandle(SQL_HANDLE_DBC, m_hEnv, &m_hDbc);
        std::u16string connect = FromUtf8(strConnect);
        if (!SQL_SUCCEEDED(SQLDriverConnectW(m_hDbc, nullptr, reinterpret_cast<SQLWCHAR*>(connect.data()), SQL_NTS,
                                             nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)))
            Fail(SQL_HANDLE_DBC, m_hDbc, "cannot connect");
        m_bConnected = true;
    }
    // Runs only for a fully constructed session; Fail releases the handles when the constructor
    // cannot connect.
    ~OdbcSession()
    {
        if (m_bConnected)
            SQLDisconnect(m_hDbc);
        SQLFreeHandle(SQL_HANDLE_DBC, m_hDbc);
        SQLFreeHandle(SQL_HANDLE_ENV, m_hEnv);
    }
    // A copy would free the same handles a second time.
    OdbcSession(const OdbcSession&) = delete;
    OdbcSession& operator=(const OdbcSession&) = delete;

    // Each call has its own statement handle, so a result set left by the statement is dropped
    // with it. SQL_NO_DATA passes as success: an UPDATE or DELETE that touches no row returns it.
    void Execute(const std::string& strSql)
    {
        SQLHSTMT hStmt = SQL_NULL_HSTMT;
        SQLAllocHandle(SQL_HANDLE_STMT, m_hDbc, &hStmt);
        std::u16string sql = FromUtf8(strSql);
        const SQLRETURN rc = SQLExecDirectW(hStmt, reinterpret_cast<SQLWCHAR*>(sql.data()), SQL_NTS);
        if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
            // Diagnostics belong to the handle, so they are copied out before it is freed.
            const std::string strWhy = Diagnostics(SQL_HANDLE_STMT, hStmt);
            SQLFreeHandle(SQL_HANDLE_STMT, hStmt);
            throw std::runtime_error("ODBC: " + strSql.substr(0, 80) + ": " + strWhy);
        }
        SQLFreeHandle(SQL_HANDLE_STMT, hStmt);
    }

private:
    // Reads the first diagnostic record only. The buffers start zeroed, so without a record the
    // result is a single space.
    static std::string Diagnostics(SQLSMALLINT nType, SQLHANDLE h)
    {
        SQLCHAR szState[6] = {}, szText[512] = {};
        SQLINTEGER nNative = 0;
        SQLSMALLINT nLength = 0;
        SQLGetDiagRecA(nType, h, 1, szState, &nNative, szText, sizeof szText, &nLength);
        return std::string(reinterpret_cast<const char*>(szState)) + " " + reinterpret_cast<const char*>(szText);
    }
    [[noreturn]] void Fail(SQLSMALLINT nType, SQLHANDLE h, const char* pszWhat)
    {
        const std::string strWhy = Diagnostics(nType, h);
        SQLFreeHandle(SQL_HANDLE_DBC, m_hDbc);
        SQLFreeHandle(SQL_HANDLE_ENV, m_hEnv);
        throw std::runtime_error(std::string("ODBC: ") + pszWhat + ": " + strWhy);
    }

    SQLHENV m_hEnv = SQL_NULL_HENV;
    SQLHDBC m_hDbc = SQL_NULL_HDBC;
    bool m_bConnected = false;
};

// A string literal; the generated names and GUIDs hold no backslash, which
// MariaDB would read as an escape.
void AppendLiteral(std::string& sql, const std::string& text)
{
    sql += '\'';
    for (char ch : text) {
        if (ch == '\\')
            throw std::runtime_error("a registry text holds a backslash");
        // A quote is doubled, as SQL wants inside a literal: it's becomes 'it''s'.
        if (ch == '\'')
            sql += ch;
        sql += ch;
    }
    sql += '\'';
}

}  // namespace

// One connection runs the statements in order, so session settings made by one hold for the next.
// The first failure throws and the rest do not run.
void ExecuteOdbc(const std::string& strConnect, const std::vector<std::string>& astrSql)
{
    OdbcSession session(strConnect);
    for (const std::string& strSql : astrSql)
        session.Execute(strSql);
}

void WriteOdbcRegistry(const std::string& strConnect, const std::vector<RegistryRow>& aRows)
{
    OdbcSession session(strConnect);
    session.Execute("DROP TABLE IF EXISTS PLUGINS");
    session.Execute(RegistryTableSql());
    constexpr std::size_t kRowsPerStatement = 2000;
    std::string sql;
    for (std::size_t i = 0; i < aRows.size(); ++i) {
        const RegistryRow& row = aRows[i];
        // Rows 0, 2000, 4000 and so on open a new INSERT; the others add one more tuple to the
        // current one.
        sql += i % kRowsPerStatement == 0
                   ? "INSERT INTO PLUGINS (ID, NAME, TYPE, GUID, ARCHIVELOCATIONID, ARCHIVE_SERVERID) VALUES ("
                   : ", (";
        sql += std::to_string(row.id) + ", ";
        AppendLiteral(sql, row.name);
        sql += ", " + std::to_string(row.type) + ", ";
        AppendLiteral(sql, row.guid);
        sql += ", " + std::to_string(row.archiveLocationId) + ", " + std::to_string(row.archiveServerId) + ")";
        // Sends a full batch or the last partial one: 4500 rows go out as 2000, 2000 and 500. With
        // no rows the loop never runs, so no INSERT is sent.
        if ((i + 1) % kRowsPerStatement == 0 || i + 1 == aRows.size()) {
            session.Execute(sql);
            sql.clear();
        }
    }
    // Run once the rows are in, so that an index is built in one go instead of being updated by
    // each INSERT.
    for (const std::string& strIndex : RegistryIndexSql())
        session.Execute(strIndex);
    // Refreshes the optimizer's statistics, which would otherwise not be sure to reflect the rows
    // just loaded.
    session.Execute("ANALYZE TABLE PLUGINS");
}

}  // namespace QelBench
