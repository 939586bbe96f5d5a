// SPDX-License-Identifier: Apache-2.0
// Session.h - one PostgreSQL server connection, and the rows of a query as
// they arrive on it.
#pragma once

#include "PgApi.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <afx.h>

#include "SessionMutex.h"
#include "Settings.h"
#include "Statement.h"
#include "What.h"
#include "../../internal/ThreadSafety.h"

namespace QelDb {
namespace Pg {

// Statements kept prepared per session; the least recently used one makes room.
constexpr std::size_t kStatementCacheSize = 32;

class Claim;

// The rows of one query as libpq hands them over: result after result, each
// of one row in single-row mode. Belongs to a cursor; while its rows are
// still arriving it is also known to its session, which may make it take
// the rest into memory. Its state is guarded by the session's mutex, which
// the analysis cannot name from here: its users say so (REQUIRES).
struct Stream {
    std::vector<PGresult*> aPending;  // taken from the session; those from nRead on are not read yet
    std::size_t nRead = 0;
    // Rows of a COPY, each a buffer of libpq's, taken the same way.
    std::vector<std::pair<char*, int>> aRows;
    std::size_t nRowsRead = 0;
    bool bCopyRows = false;           // the session is in a COPY's rows
    bool bArriving = false;           // more may come from the session
    CString strFailure;               // how the rows ended, when they did not end well
    CString strFailureState;
    Claim* pClaim = nullptr;          // on the session, given back once no more rows arrive

    ~Stream()
    {
        for (std::size_t i = nRead; i < aPending.size(); ++i)
            PQclear(aPending[i]);
        for (std::size_t i = nRowsRead; i < aRows.size(); ++i)
            PQfreemem(aRows[i].first);
    }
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
    Session(std::shared_ptr<const Settings> pSettings, CString strDescription)
        : m_pSettings(std::move(pSettings)), m_strDescription(std::move(strDescription))
    {
    }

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

    void Reconnect(const What& what) QEL_REQUIRES(m_mutex);

    // The statement prepared for a query's text or a record set's shape on
    // this session, prepared and described now when it is new here. Key:
    // CString or QueryShape.
    template <typename Key>
    const std::shared_ptr<Prepared>& Prepare(const Key& key, int nParams) QEL_REQUIRES(m_mutex);

    // Forgets a statement the server no longer takes.
    void Forget(const std::shared_ptr<Prepared>& pPrepared) QEL_REQUIRES(m_mutex);

    // Sends a prepared statement with its values.
    void Send(const Prepared& prepared, const std::vector<std::int64_t>& anParams, bool bRowByRow, const What& what)
        QEL_REQUIRES(m_mutex);

    // Whether the server still describes the prepared statement as it did; a
    // statement whose result changed raises 0A000.
    void Validate(const Prepared& prepared, const What& what) QEL_REQUIRES(m_mutex);

    // Sends the query as a COPY of its rows in the binary format, its values
    // written into the text as 64-bit literals (digits only, so they change
    // nothing else of it).
    void SendCopy(const Prepared& prepared, const std::vector<std::int64_t>& anParams, const What& what)
        QEL_REQUIRES(m_mutex);

    // Inline, as are NextResult and the cursor's reads: one call each per row.
    // In a COPY's rows: the next row into *ppRow (a buffer of libpq's, for
    // PQfreemem) and its length, or -1 once the rows are done (PQgetResult
    // then tells how they ended).
    int NextCopyRow(char** ppRow, const What* pWhat) QEL_REQUIRES(m_mutex)
    {
        for (;;) {
            const int nBytes = PQgetCopyData(m_pConn, ppRow, 1);
            if (nBytes != 0)
                return nBytes > 0 ? nBytes : -1;
            if (!AwaitInput(pWhat))
                return -1;
        }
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
    // connection failed. Raises when the server stays silent too long; the
    // session is then connected afresh before its next statement.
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
    // Whether the connection is known to be gone. An idle session that has
    // something to read was ended by the server (or sent a notice): what it
    // sent is read to tell which.
    bool FoundBroken() QEL_REQUIRES(m_mutex);

    // Room for nParams values of 8 bytes each, kept for the statements
    // after: their places, lengths and (binary) formats are set once here.
    void MakeRoomForParams(std::size_t nParams) QEL_REQUIRES(m_mutex);

    void Disconnect() noexcept QEL_REQUIRES(m_mutex);

    const std::shared_ptr<const Settings> m_pSettings;
    const CString m_strDescription;
    SessionMutex m_mutex;
    PGconn* m_pConn QEL_GUARDED_BY(m_mutex) = nullptr;
    bool m_bBroken QEL_GUARDED_BY(m_mutex) = false;          // to be connected afresh before the next statement
    bool m_bInTransaction QEL_GUARDED_BY(m_mutex) = false;   // the caller's, by ExecuteSQL
    Stream* m_pStream QEL_GUARDED_BY(m_mutex) = nullptr;
    std::vector<std::shared_ptr<Prepared>> m_aPrepared QEL_GUARDED_BY(m_mutex);   // most recently used last
    unsigned m_nStatements QEL_GUARDED_BY(m_mutex) = 0;
    // The values of the statement being sent (see MakeRoomForParams).
    std::vector<char> m_aParamBytes QEL_GUARDED_BY(m_mutex);
    std::vector<const char*> m_apszParams QEL_GUARDED_BY(m_mutex);
    std::vector<int> m_anParamLengths QEL_GUARDED_BY(m_mutex);
    std::vector<int> m_anParamFormats QEL_GUARDED_BY(m_mutex);
};

}  // namespace Pg
}  // namespace QelDb
