// SPDX-License-Identifier: Apache-2.0
// OdbcEngine.cpp - the ODBC engine: any database with an ODBC driver, through the
// driver manager's wide-character API, so that text never passes through the
// process locale.
//
// The engine's files: Session (the environment, a connection handle and its
// statement handles, what the driver can do), Query.h (a prepared statement
// and its buffers), Binding (the form each result column is fetched in),
// Cursor (a query's rows), OdbcDiagnostics (the driver's messages), OdbcNames
// (a table's name as the catalog keeps it), OdbcApi.h (the driver manager's
// headers), and this file, the engine's entry.
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "../../internal/ConnectString.h"
#include "../../internal/Engine.h"
#include "Cursor.h"
#include "OdbcApi.h"
#include "Session.h"

namespace QelDb {
namespace Odbc {
namespace {

// A table or column the statement names is not there: ODBC's states and
// PostgreSQL's own.
bool NamesMissing(const CString& strState)
{
    return strState == _T("42S02") || strState == _T("42S22") || strState == _T("42P01") || strState == _T("42703");
}

// Thread safety: any thread, several at once; every call it makes on the
// session is made with the session's lock held.
class OdbcConnection final : public Connection {
public:
    explicit OdbcConnection(std::shared_ptr<Session> pSession) : m_pSession(std::move(pSession)) {}

    std::unique_ptr<Cursor> Query(const CString& strSql, const std::vector<std::int64_t>& anParams) override
    {
        Ready();
        return OpenCursor(m_pSession, strSql, anParams);
    }

    // A record set's query reads and changes nothing: one that found the
    // connection lost before any row reached the caller runs once more on a
    // fresh connection, unless the caller's SQL ran on the lost one (whose
    // transaction the caller must then learn is gone).
    std::unique_ptr<Cursor> Select(const QueryShape& shape, const std::vector<std::int64_t>& anParams) override
    {
        try {
            return SelectOnce(shape, anParams);
        }
        catch (const CDBException& e) {
            if (!m_pSession->RetriesRead(e))
                throw;
        }
        return SelectOnce(shape, anParams);
    }

    void Execute(const CString& strSql) override
    {
        try {
            ExecuteOnce(strSql);
        }
        catch (const CDBException& e) {
            Lock<QelDb::Mutex> lock(m_pSession->Mutex());
            m_pSession->NoteFailure(e);
            throw;
        }
    }

    CString Describe() const override { return m_pSession->Description(); }

private:
    void Ready()
    {
        Lock<QelDb::Mutex> lock(m_pSession->Mutex());
        m_pSession->Ready();
    }

    std::unique_ptr<Cursor> SelectOnce(const QueryShape& shape, const std::vector<std::int64_t>& anParams)
    {
        if (!m_pSession->ResolvesNames())
            return Query(shape.Sql(), anParams);
        Ready();
        try {
            return Query(m_pSession->ResolvedSql(shape), anParams);
        }
        catch (const CDBException& e) {
            // The table made anew under another spelling since its names were
            // looked up, by SQL this session never saw: looked up once more.
            if (!NamesMissing(e.m_strSqlState) || !m_pSession->ForgetSpelling(shape))
                throw;
        }
        return Query(m_pSession->ResolvedSql(shape), anParams);
    }

    // The caller's SQL is never sent twice: a connection found lost fails it,
    // and the next statement connects afresh.
    void ExecuteOnce(const CString& strSql)
    {
        {
            Lock<QelDb::Mutex> lock(m_pSession->Mutex());
            m_pSession->Ready();
            m_pSession->DropIdle();
            m_pSession->NoteCallerSql();
        }
        // The caller's SQL may hold values of any kind: no message quotes it.
        Statement statement(m_pSession);
        Lock<QelDb::Mutex> lock(m_pSession->Mutex());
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

    const std::shared_ptr<Session> m_pSession;
};

}  // namespace
}  // namespace Odbc

std::unique_ptr<Connection> OpenOdbc(const ConnectString& connect, const OpenOptions& options)
{
    auto pSession = std::make_shared<Odbc::Session>(connect, _T("ODBC data source '") + connect.Masked() + _T("'"));
    // Engine= is ours: the driver manager would hand it on to the driver.
    pSession->Connect(connect.Without(_T("Engine")), options);
    return std::make_unique<Odbc::OdbcConnection>(std::move(pSession));
}

}  // namespace QelDb
