// SPDX-License-Identifier: Apache-2.0
// QelDatabase.cpp - CQelDatabase: picks the engine and owns the connection.
#include "QelDatabase.h"

#include <utility>

#include "internal/ConnectString.h"
#include "internal/DatabaseState.h"
#include "internal/HandleCloses.h"

namespace QelDb {

// Opens a database handle on the engine its connection string names and shares that connection
// with the code that runs queries. Each handle's mutex guards its connection pointer and masked
// connect string. Users of the connection copy the shared pointer under the lock and work after
// letting it go, so a Close meanwhile does not destroy what they are using. Close also advances
// this process-wide count, which ConnectionOf hands out beside the connection: an unchanged count
// means no handle has been closed since.
std::atomic<std::uint64_t> g_nHandleCloses{0};

}  // namespace QelDb

namespace {

std::unique_ptr<QelDb::Connection> OpenOdbcOrFail(const QelDb::ConnectString& connect, const QelDb::OpenOptions& options)
{
#if defined(QEL_WITH_ODBC)
    return QelDb::OpenOdbc(connect, options);
#else
    (void)options;
    AfxThrowDBException(_T("Cannot open ODBC data source '") + connect.Masked() +
                        _T("': this build has no ODBC engine"));
#endif
}

std::unique_ptr<QelDb::Connection> OpenPostgresOrFail(const QelDb::ConnectString& connect, const QelDb::OpenOptions& options)
{
#if defined(QEL_WITH_POSTGRESQL)
    return QelDb::OpenPostgres(connect, options);
#else
    (void)options;
    AfxThrowDBException(_T("Cannot open the database '") + connect.Masked() +
                        _T("': this build has no PostgreSQL engine"));
#endif
}

}  // namespace

CQelDatabase::CQelDatabase() : m_pState(std::make_unique<State>()) {}

CQelDatabase::~CQelDatabase()
{
    Close();
}

BOOL CQelDatabase::OpenEx(LPCTSTR lpszConnectString, DWORD dwOptions)
{
    if (lpszConnectString == nullptr)
        AfxThrowDBException(_T("Cannot open the database: no connection string was given"));
    const QelDb::ConnectString connect{CString(lpszConnectString)};
    if (connect.Items().empty())
        AfxThrowDBException(_T("Cannot open the database: the connection string is empty"));

    // Held until the engine has connected, so two threads opening the same handle cannot both get
    // past the check below. IsOpen and the other locked calls wait meanwhile.
    QelDb::Lock<QelDb::Mutex> lock(m_pState->mutex);
    if (m_pState->pConnection)
        AfxThrowDBException(_T("Cannot open the database '") + connect.Masked() + _T("': this handle is already open on '") +
                            m_pState->strConnect + _T("'"));

    QelDb::OpenOptions options;
    options.bReadOnly = (dwOptions & openReadOnly) != 0;   // the other bits change nothing here
    std::unique_ptr<QelDb::Connection> pConnection;
    const CString* pstrEngine = connect.Find(_T("Engine"));
    // A string without an Engine key is taken as an ODBC string; engine names match in any case.
    if (pstrEngine == nullptr || pstrEngine->CompareNoCase(_T("ODBC")) == 0)
        pConnection = OpenOdbcOrFail(connect, options);
    else if (pstrEngine->CompareNoCase(_T("SQLite")) == 0)
        pConnection = QelDb::OpenSqlite(connect, options);
    else if (pstrEngine->CompareNoCase(_T("PostgreSQL")) == 0)
        pConnection = OpenPostgresOrFail(connect, options);
    else
        AfxThrowDBException(_T("Cannot open the database '") + connect.Masked() + _T("': unknown engine '") +
                            *pstrEngine + _T("' (known engines: SQLite, PostgreSQL, ODBC)"));

    // Stored only once the engine has opened: a throw above leaves the handle closed and free for
    // another OpenEx. Only the masked text is kept, so GetConnect has no password to give away.
    m_pState->strConnect = connect.Masked();
    m_pState->pConnection = std::move(pConnection);
    return TRUE;
}

void CQelDatabase::Close() noexcept
{
    std::shared_ptr<QelDb::Connection> pConnection;
    {
        QelDb::Lock<QelDb::Mutex> lock(m_pState->mutex);
        // Moving the pointer out closes the handle for new callers at once. The connection itself
        // lives on while a record set or a running statement still holds a share.
        pConnection = std::move(m_pState->pConnection);
        m_pState->strConnect.Empty();
        // Counted under the same lock that clears the pointer, so ConnectionOf cannot pair this
        // handle's old connection with the count that follows its close. Closing an already closed
        // handle counts too.
        QelDb::g_nHandleCloses.fetch_add(1, std::memory_order_release);
    }
    // Released outside the lock: closing an engine's connection may take a while.
    pConnection.reset();
}

BOOL CQelDatabase::IsOpen() const
{
    QelDb::Lock<QelDb::Mutex> lock(m_pState->mutex);
    return m_pState->pConnection != nullptr;
}

void CQelDatabase::ExecuteSQL(LPCTSTR lpszSQL)
{
    if (lpszSQL == nullptr)
        AfxThrowDBException(_T("Cannot execute SQL: no statement was given"));
    std::shared_ptr<QelDb::Connection> pConnection;
    {
        QelDb::Lock<QelDb::Mutex> lock(m_pState->mutex);
        // The copied share keeps the connection alive through Execute, which runs without the
        // lock, so a long statement does not block Close or IsOpen.
        pConnection = m_pState->pConnection;
    }
    if (!pConnection)
        AfxThrowDBException(_T("Cannot execute SQL: the database is not open"));
    pConnection->Execute(CString(lpszSQL));
}

CString CQelDatabase::GetConnect() const
{
    QelDb::Lock<QelDb::Mutex> lock(m_pState->mutex);
    return m_pState->strConnect;
}

CQelDatabase::ServerInfo CQelDatabase::GetLastServer() const
{
    std::shared_ptr<QelDb::Connection> pConnection;
    {
        QelDb::Lock<QelDb::Mutex> lock(m_pState->mutex);
        pConnection = m_pState->pConnection;
    }
    ServerInfo info;
    QelDb::ServerReport report;
    // A closed handle, or an engine with nothing to report, gives the default ServerInfo with its
    // empty host rather than an exception.
    if (!pConnection || !pConnection->LastServer(report))
        return info;
    info.strHost = report.strHost;
    info.nPort = report.nPort;
    info.bInRecovery = report.bInRecovery;
    info.bReplayLagKnown = report.bReplayLagKnown;
    info.dReplayLagSeconds = report.dReplayLagSeconds;
    return info;
}

CString CQelDatabase::MaskConnectString(const CString& strConnect)
{
    return QelDb::MaskConnectString(strConnect);
}

QelDb::HandleConnection QelDb::ConnectionOf(const CQelDatabase& database)
{
    const CQelDatabase::State& state = CQelDatabase::State::Of(database);
    QelDb::Lock<QelDb::Mutex> lock(state.mutex);
    if (!state.pConnection)
        AfxThrowDBException(_T("The database is not open"));
    // The pointer is copied before the count is read, both under this handle's lock. Another
    // handle may still advance the count in between, as it is shared by them all.
    return {state.pConnection, g_nHandleCloses.load(std::memory_order_acquire)};
}
