// SPDX-License-Identifier: Apache-2.0
// Session.h - one PostgreSQL server connection, and the rows of a query as
// they arrive on it.
#pragma once

#include "PgApi.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <afx.h>

#include "SessionMutex.h"
#include "Settings.h"
#include "Statement.h"
#include "What.h"
#include "../../internal/NameSpelling.h"
#include "../../internal/StatementCache.h"
#include "../../internal/ThreadSafety.h"

namespace QelDb {
namespace Pg {

// Statements kept prepared per session; the least recently used one makes room.
constexpr std::size_t kStatementCacheSize = 32;
// Rows a list's cursor fetches at a time: the memory of one batch against a
// round trip each (see bench/README.md).
constexpr int kRowsPerFetch = 1000;

class Claim;

// The rows of one list as libpq hands them over: the results of a cursor's
// FETCHes, a batch of rows each. Belongs to a cursor; while a FETCH of it is
// on its way it is also known to its session, which may make it take the
// rest into memory. Its state is guarded by the session's mutex, which the
// analysis cannot name from here: its users say so (REQUIRES).
struct Stream {
    std::vector<PGresult*> aPending;  // taken from the session; those from nRead on are not read yet
    std::size_t nRead = 0;
    bool bArriving = false;           // a FETCH (or the statement that opened the cursor) is on its way
    std::string strCursor;            // the server's cursor
    bool bOwnTransaction = false;     // opened in a transaction of its own, not the caller's
    CString strFailure;               // how the rows ended, when they did not end well
    CString strFailureState;
    Claim* pClaim = nullptr;          // on the session, given back once no more rows arrive

    ~Stream()
    {
        for (std::size_t i = nRead; i < aPending.size(); ++i)
            PQclear(aPending[i]);
    }

    // What ends the cursor on the server: its transaction, or the cursor
    // alone inside the caller's.
    std::string Closing() const { return bOwnTransaction ? "COMMIT" : "CLOSE " + strCursor; }
};

// Gives back the claim of a stream that no more rows arrive for.
void GiveBack(Stream& stream) noexcept;

// One server connection and the lock that serialises every call on it.
//
// Thread safety: shared by the cursors and statements that claim it, from any
// thread; everything but Mutex and Description is used with Mutex() held
// (checked by -Wthread-safety). A Stream attached here is touched under that
// lock too, by its cursor and by Free.
class Session {
public:
    Session(std::shared_ptr<const Settings> pSettings, CString strDescription);

    ~Session()
    {
        if (m_pConn != nullptr)
            PQfinish(m_pConn);
    }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    SessionMutex& Mutex() noexcept QEL_RETURN_CAPABILITY(m_mutex) { return m_mutex; }
    const CString& Description() const noexcept { return m_strDescription; }

    // Connects, or connects again after a failure.
    void Connect() QEL_REQUIRES(m_mutex);

    // Takes the rows of another cursor that are still arriving into that
    // cursor's memory, so that the session is free.
    void Free() QEL_REQUIRES(m_mutex);

    // A statement was left unfinished; the session is connected afresh
    // before its next one.
    void Abandon() noexcept QEL_REQUIRES(m_mutex)
    {
        m_bBroken = true;
        m_bInTransaction = false;
    }

    // A session found broken before a statement (the server restarted, the
    // session was ended) is connected again, unless a transaction of the
    // caller's was open there: then that transaction is gone, which the
    // caller must learn.
    void Ready(const What& what) QEL_REQUIRES(m_mutex);

    // Connects afresh after the connection failed or was given up. A server
    // that lost the connection is left out of the handle's next connections
    // for a while (see Hosts.h); bElsewhere: a statement there was cancelled
    // by a recovery conflict, so this connection goes to another server where
    // the string allows one.
    void Reconnect(const What& what, bool bElsewhere = false) QEL_REQUIRES(m_mutex);
    bool HasOtherServers() const noexcept { return m_pSettings->pHosts && m_pSettings->pHosts->AllServers().size() > 1; }

    // A free session connected elsewhere than where the connection string
    // prefers goes there when it is back (see Hosts.h); nothing changes when
    // it is not. Defined in Hosts.cpp.
    void ReturnToPreferred() QEL_REQUIRES(m_mutex);
    bool OnPreferred() const QEL_REQUIRES(m_mutex);
    // Notes this session's server as the one that answers the calling
    // thread's statement (see LastServer in Hosts.h).
    void NoteAnswered() const QEL_REQUIRES(m_mutex);

    // The statement prepared for a query's text or a record set's shape on
    // this session, prepared and described now when it is new here. Key:
    // CString or QueryShape.
    template <typename Key>
    const std::shared_ptr<Prepared>& Prepare(const Key& key, int nParams) QEL_REQUIRES(m_mutex);

    // Forgets a statement the server no longer takes.
    void Forget(const std::shared_ptr<Prepared>& pPrepared) QEL_REQUIRES(m_mutex);

    // After a query found its table or a column missing: the table's stored
    // names are asked again (it may have been made anew, spelt otherwise),
    // and the statement prepared again. False when there was nothing to
    // forget (a query's own text, or names that need no lookup).
    bool ForgetNames(const std::shared_ptr<Prepared>& pPrepared) QEL_REQUIRES(m_mutex);

    // Whether e says that a statement prepared under a name of its own was
    // not found where it was prepared, or another of that name was there: a
    // transaction pooler's server connection serves the session one
    // transaction at a time.
    bool IsNamedStatementLost(const CDBException& e) const QEL_REQUIRES(m_mutex);

    // The session's statements are sent with their text from now on (after
    // IsNamedStatementLost), each described by its first result.
    void SendTextFromNowOn() QEL_REQUIRES(m_mutex);

    // Sends a prepared statement with its values, its result taken whole: by
    // its name, or with its text when the session sends no named statements.
    void Send(const Prepared& prepared, const std::vector<std::int64_t>& anParams, const What& what)
        QEL_REQUIRES(m_mutex);

    // Opens a cursor over the query and fetches its first batch, in one
    // round trip: in a transaction of its own unless the caller's is open.
    // The values are written into the text as 64-bit literals (digits only,
    // so they change nothing else of it). The cursor reads one snapshot,
    // taken once its table's locks are held: a list that waited for a
    // reload (emptied and filled in one transaction) reads what it committed.
    void SendCursor(const Prepared& prepared, const std::vector<std::int64_t>& anParams, Stream& stream,
                    const What& what) QEL_REQUIRES(m_mutex);

    // Sends statements whose results are read later (NextResult).
    void SendText(const std::string& strSql, const What& what) QEL_REQUIRES(m_mutex);

    // The results of the statement on its way are nobody's: they are read and
    // dropped before the session's next statement, and strThen (when not
    // empty) is run after them. So a list closed before its end inside the
    // caller's transaction never waits for the server.
    void Owe(std::string strThen) noexcept QEL_REQUIRES(m_mutex)
    {
        m_bOwed = true;
        m_strOwedThen = std::move(strThen);
    }

    // Sends statements (the end of a list's transaction or cursor) whose
    // results are nobody's, without waiting for them: so the server ends the
    // transaction, and gives up its locks, at once. A connection that fails
    // meanwhile is connected afresh before the next statement.
    void SendAndForget(const std::string& strSql, const What& what) noexcept QEL_REQUIRES(m_mutex)
    {
        try {
            SendText(strSql, what);
            Owe(std::string());
        }
        catch (...) {
            Abandon();
        }
    }

    // Gives the connection up, with whatever is on its way: the server ends
    // its transaction, and the session is connected afresh before its next
    // statement. For a list closed before its end in a transaction of its
    // own, which would otherwise hold its locks until then.
    void GiveUp() noexcept QEL_REQUIRES(m_mutex)
    {
        Abandon();
        m_bOwed = false;
        m_strOwedThen.clear();
        Disconnect();
    }

    // Whether the server sent the columns of result as prepared says they
    // are; prepared takes them from the result when it has none yet.
    bool Describes(Prepared& prepared, const PGresult* pResult) const QEL_REQUIRES(m_mutex);

    // Raises (0A000, so that the query is prepared again) when a result does
    // not have the columns the statement was described with.
    [[noreturn]] void ColumnsChanged(const What& what) const;

    // A client encoding other than UTF-8 (set by a statement or a view behind
    // the engine's back) is set back. bRaise: the text of the statement just
    // read may have come in it, which raises.
    void KeepUtf8(const What& what, bool bRaise) QEL_REQUIRES(m_mutex)
    {
        if (PQclientEncoding(m_pConn) != m_nUtf8)
            RestoreUtf8(what, bRaise);
    }

    // The next result of the statement in progress, or null once it is
    // done. Raises when the server stays silent too long; the session is then
    // connected afresh before its next statement.
    PGresult* NextResult(const What* pWhat) QEL_REQUIRES(m_mutex)
    {
        while (PQisBusy(m_pConn)) {
            if (!AwaitInput(pWhat))
                break;   // PQgetResult tells what went wrong
        }
        return PQgetResult(m_pConn);
    }

    // Waits for more of the server's answer and takes it in; false when the
    // connection failed. Raises when the server stays silent too long, after
    // asking the server to cancel the statement (without waiting for that);
    // the session is then connected afresh before its next statement.
    bool AwaitInput(const What* pWhat) QEL_REQUIRES(m_mutex);

    // Takes the rest of the statement's results, after the first one
    // (pFirst, when given), and raises the first failure.
    void Finish(const What& what, ExecStatusType eExpected, PGresult* pFirst = nullptr) QEL_REQUIRES(m_mutex);

    // Runs statements whose results are not wanted.
    void Run(const std::string& strSql, const What& what) QEL_REQUIRES(m_mutex);

    // The server's message of a failed result, with its SQLSTATE in front.
    CString ServerMessage(const PGresult* pResult) const QEL_REQUIRES(m_mutex);

    CString SqlState(const PGresult* pResult) const QEL_REQUIRES(m_mutex);

    // Raises libpq's account of a failed call.
    [[noreturn]] void FailConnection(const What& what) QEL_REQUIRES(m_mutex);

    bool Lost() const noexcept QEL_REQUIRES(m_mutex) { return PQstatus(m_pConn) != CONNECTION_OK; }

    // After a statement of the caller's.
    void NoteTransaction() noexcept QEL_REQUIRES(m_mutex)
    {
        m_bInTransaction = PQtransactionStatus(m_pConn) != PQTRANS_IDLE;
    }
    bool InTransaction() const noexcept QEL_REQUIRES(m_mutex) { return m_bInTransaction; }

    // The stream whose rows are still arriving here.
    void Attach(Stream* pStream) noexcept QEL_REQUIRES(m_mutex) { m_pStream = pStream; }
    void Detach(Stream* pStream) noexcept QEL_REQUIRES(m_mutex)
    {
        if (m_pStream == pStream)
            m_pStream = nullptr;
    }

    PGconn* Conn() const noexcept QEL_REQUIRES(m_mutex) { return m_pConn; }

private:
    // Reads and drops what a statement left owed (Owe), before the statement
    // that what tells of.
    void Settle(const What& what) QEL_REQUIRES(m_mutex);

    void RestoreUtf8(const What& what, bool bRaise) QEL_REQUIRES(m_mutex);

    // Asks the server to cancel the statement on its way, from a thread of
    // its own: libpq's cancel request waits for the server without a timeout.
    void CancelInBackground() noexcept QEL_REQUIRES(m_mutex);

    // A name no other session of any process uses for a statement of its own.
    std::string StatementName() QEL_REQUIRES(m_mutex);

    // The SQL of a record set's shape with each name spelt as the server
    // stores it (a table created with quoted upper-case names is found), its
    // table's stored names asked once per session; a query's own text stays.
    void SpellNames(Prepared& prepared, const CString& strSql) QEL_REQUIRES(m_mutex);
    void SpellNames(Prepared& prepared, const QueryShape& shape) QEL_REQUIRES(m_mutex);
    const StoredTable& Stored(const CString& strTable) QEL_REQUIRES(m_mutex);


    // Whether the connection is known to be gone. An idle session that has
    // something to read was ended by the server (or sent a notice): what it
    // sent is read to tell which.
    bool FoundBroken() QEL_REQUIRES(m_mutex);

    // Room for nParams values of 8 bytes each, kept for the statements
    // after: their places, lengths and (binary) formats are set once here.
    void MakeRoomForParams(std::size_t nParams) QEL_REQUIRES(m_mutex);

    void Disconnect() noexcept QEL_REQUIRES(m_mutex);

    // Connects over the servers of a route (see Hosts::Route), in its order:
    // a server that stays silent past connect_timeout is left for the next
    // one, as libpq's blocking connect does. What it finds is noted for the
    // handle's other sessions.
    void ConnectOver(const std::vector<std::string>& astrKeys, const std::vector<std::string>& astrValues,
                     const std::vector<int>& anServers) QEL_REQUIRES(m_mutex);

    const std::shared_ptr<const Settings> m_pSettings;
    const CString m_strDescription;
    const std::string m_strNamePrefix;   // of the session's statements: the process's and its own
    SessionMutex m_mutex;
    PGconn* m_pConn QEL_GUARDED_BY(m_mutex) = nullptr;
    bool m_bBroken QEL_GUARDED_BY(m_mutex) = false;          // to be connected afresh before the next statement
    bool m_bInTransaction QEL_GUARDED_BY(m_mutex) = false;   // the caller's, by ExecuteSQL
    Stream* m_pStream QEL_GUARDED_BY(m_mutex) = nullptr;
    StatementCache<std::shared_ptr<Prepared>, kStatementCacheSize> m_prepared QEL_GUARDED_BY(m_mutex);
    // When this session last connected or tried the preferred server, and
    // whether Connect is trying it now (with Hosts::TryRoute).
    std::chrono::steady_clock::time_point m_lastTry QEL_GUARDED_BY(m_mutex);
    bool m_bTrying QEL_GUARDED_BY(m_mutex) = false;
    int m_nAvoid QEL_GUARDED_BY(m_mutex) = -1;   // a server the next Connect goes past if it can (Reconnect)
    unsigned m_nStatements QEL_GUARDED_BY(m_mutex) = 0;
    unsigned m_nCursors QEL_GUARDED_BY(m_mutex) = 0;
    // Statements are prepared under names of their own, until one is not
    // found where it was prepared (a transaction pooler's server connection
    // served the session for that transaction only): then they are sent with
    // their text, and never another's statement runs.
    bool m_bNamed QEL_GUARDED_BY(m_mutex) = true;
    // The tables whose stored names this session asked for (Stored).
    std::vector<std::pair<CString, StoredTable>> m_aTables QEL_GUARDED_BY(m_mutex);
    int m_nUtf8 QEL_GUARDED_BY(m_mutex) = -1;   // libpq's number of UTF-8, the encoding asked for at connect
    bool m_bOwed QEL_GUARDED_BY(m_mutex) = false;         // see Owe
    std::string m_strOwedThen QEL_GUARDED_BY(m_mutex);
    // The values of the statement being sent (see MakeRoomForParams).
    std::vector<char> m_aParamBytes QEL_GUARDED_BY(m_mutex);
    std::vector<const char*> m_apszParams QEL_GUARDED_BY(m_mutex);
    std::vector<int> m_anParamLengths QEL_GUARDED_BY(m_mutex);
    std::vector<int> m_anParamFormats QEL_GUARDED_BY(m_mutex);
    std::vector<Oid> m_aParamTypes QEL_GUARDED_BY(m_mutex);
};

}  // namespace Pg
}  // namespace QelDb
