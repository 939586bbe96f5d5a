// SPDX-License-Identifier: Apache-2.0
// Session.h - one PostgreSQL server connection, and the rows of a query as
// they arrive on it.
#pragma once

#include <libpq-fe.h>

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

namespace QelDb {
namespace Pg {

// Statements kept prepared per session; the least recently used one makes room.
constexpr std::size_t kStatementCacheSize = 32;

class Claim;

// The rows of one query as libpq hands them over: result after result, each
// of one row in single-row mode. Belongs to a cursor; while its rows are
// still arriving it is also known to its session, which may make it take
// the rest into memory. Its state is guarded by the session's mutex.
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

    SessionMutex& Mutex() noexcept { return m_mutex; }
    const CString& Description() const noexcept { return m_strDescription; }

    // With the lock held: connects, or connects again after a failure.
    void Connect();

    // With the lock held: takes the rows of another cursor that are still
    // arriving into that cursor's memory, so that the session is free.
    void Free();

    // With the lock held: a statement was left unfinished; the session is
    // connected afresh before its next one.
    void Abandon() noexcept
    {
        m_bBroken = true;
        m_bInTransaction = false;
    }

    // With the lock held: a session found broken before a statement (the
    // server restarted, the session was ended) is connected again, unless a
    // transaction of the caller's was open there: then that transaction is
    // gone, which the caller must learn.
    void Ready(const What& what);

    void Reconnect(const What& what);

    // With the lock held: the statement prepared for a query's text or a
    // record set's shape on this session, prepared and described now when it
    // is new here. Key: CString or QueryShape.
    template <typename Key>
    const std::shared_ptr<Prepared>& Prepare(const Key& key, int nParams);

    // With the lock held: forgets a statement the server no longer takes.
    void Forget(const std::shared_ptr<Prepared>& pPrepared);

    // With the lock held: sends a prepared statement with its values.
    void Send(const Prepared& prepared, const std::vector<std::int64_t>& anParams, bool bRowByRow, const What& what);

    // With the lock held: whether the server still describes the prepared
    // statement as it did; a statement whose result changed raises 0A000.
    void Validate(const Prepared& prepared, const What& what);

    // With the lock held: sends the query as a COPY of its rows in the
    // binary format, its values written into the text as 64-bit literals
    // (digits only, so they change nothing else of it).
    void SendCopy(const Prepared& prepared, const std::vector<std::int64_t>& anParams, const What& what);

    // Inline, as are NextResult and the cursor's reads: one call each per row.
    // With the lock held, in a COPY's rows: the next row into *ppRow (a
    // buffer of libpq's, for PQfreemem) and its length, or -1 once the rows
    // are done (PQgetResult then tells how they ended).
    int NextCopyRow(char** ppRow, const What* pWhat)
    {
        for (;;) {
            const int nBytes = PQgetCopyData(m_pConn, ppRow, 1);
            if (nBytes != 0)
                return nBytes > 0 ? nBytes : -1;
            if (!AwaitInput(pWhat))
                return -1;
        }
    }

    // With the lock held: the next result of the statement in progress, or
    // null once it is done. Raises when the server stays silent too long; the
    // session is then connected afresh before its next statement.
    PGresult* NextResult(const What* pWhat)
    {
        while (PQisBusy(m_pConn)) {
            if (!AwaitInput(pWhat))
                break;   // PQgetResult tells what went wrong
        }
        return PQgetResult(m_pConn);
    }

    // With the lock held: waits for more of the server's answer and takes it
    // in; false when the connection failed. Raises when the server stays
    // silent too long; the session is then connected afresh before its next
    // statement.
    bool AwaitInput(const What* pWhat);

    // With the lock held: takes the rest of the statement's results, after
    // the first one (pFirst, when given), and raises the first failure.
    void Finish(const What& what, ExecStatusType eExpected, PGresult* pFirst = nullptr);

    // With the lock held: runs statements whose results are not wanted.
    void Run(const std::string& strSql, const What& what);

    // With the lock held: the server's message of a failed result, with its
    // SQLSTATE in front.
    CString ServerMessage(const PGresult* pResult) const;

    CString SqlState(const PGresult* pResult) const;

    // With the lock held: raises libpq's account of a failed call.
    [[noreturn]] void FailConnection(const What& what);

    bool Lost() const noexcept { return PQstatus(m_pConn) != CONNECTION_OK; }

    // With the lock held, after a statement of the caller's.
    void NoteTransaction() noexcept { m_bInTransaction = PQtransactionStatus(m_pConn) != PQTRANS_IDLE; }
    bool InTransaction() const noexcept { return m_bInTransaction; }

    // With the lock held: the stream whose rows are still arriving here.
    void Attach(Stream* pStream) noexcept { m_pStream = pStream; }
    void Detach(Stream* pStream) noexcept
    {
        if (m_pStream == pStream)
            m_pStream = nullptr;
    }

    PGconn* Conn() const noexcept { return m_pConn; }
    const Settings& GetSettings() const noexcept { return *m_pSettings; }

private:
    // With the lock held: whether the connection is known to be gone. An
    // idle session that has something to read was ended by the server (or
    // sent a notice): what it sent is read to tell which.
    bool FoundBroken();

    // Room for nParams values of 8 bytes each, kept for the statements
    // after: their places, lengths and (binary) formats are set once here.
    void MakeRoomForParams(std::size_t nParams);

    void Disconnect() noexcept;

    const std::shared_ptr<const Settings> m_pSettings;
    const CString m_strDescription;
    SessionMutex m_mutex;
    PGconn* m_pConn = nullptr;
    bool m_bBroken = false;          // to be connected afresh before the next statement
    bool m_bInTransaction = false;   // the caller's, by ExecuteSQL
    Stream* m_pStream = nullptr;
    std::vector<std::shared_ptr<Prepared>> m_aPrepared;   // most recently used last
    unsigned m_nStatements = 0;
    // The values of the statement being sent (see MakeRoomForParams).
    std::vector<char> m_aParamBytes;
    std::vector<const char*> m_apszParams;
    std::vector<int> m_anParamLengths;
    std::vector<int> m_anParamFormats;
};

}  // namespace Pg
}  // namespace QelDb
