// SPDX-License-Identifier: Apache-2.0
// PostgresEngine.cpp - the PostgreSQL engine, on libpq: its entry, and the
// connection of one CQelDatabase.
//
// A CQelDatabase holds a few sessions (server connections). The first one runs
// every statement of ExecuteSQL, and every query while the caller has a
// transaction open there; other queries take any session that is free, so a
// list still being read holds only its own session. Rows arrive while the
// caller reads them (see Cursor.cpp), so a list never waits for the whole
// result and never holds it all. When a query needs a session whose rows are
// still arriving for another cursor (the caller's own transaction, or every
// session busy), that cursor's remaining rows are taken into its own memory
// first.
//
// Each session prepares a query once, under a name no other session of any
// process uses, and learns its columns; values come in the binary format when
// every column is an integer or text (integers as 2, 4 or 8 bytes, text as
// its UTF-8), else as text. Behind a transaction pooler, where a session's
// statements do not stay on one server connection, they are sent with their
// text instead (found out by the first one missing, or prepare=off).
//
// The engine's files, one concern each: Settings (the connection string),
// SessionMutex (a session's lock), Session (a server connection, and the
// rows arriving on it), Pool (a handle's sessions and the claims on them),
// BinaryValue (a value in the binary format), Cursor (a query's rows).
#include "PgApi.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "../../internal/ConnectString.h"
#include "../../internal/Engine.h"
#include "Cursor.h"
#include "Pool.h"
#include "Settings.h"

namespace QelDb {
namespace Pg {
namespace {

// Thread safety: any thread, several at once; the pool decides which session
// a statement takes, and each session's lock serialises the calls on it.
class PgConnection final : public Connection {
public:
    PgConnection(std::shared_ptr<Pool> pPool, std::shared_ptr<const Hosts> pHosts)
        : m_pPool(std::move(pPool)), m_pHosts(std::move(pHosts))
    {
    }

    std::unique_ptr<Cursor> Query(const CString& strSql, const std::vector<std::int64_t>& anParams) override
    {
        return OpenCursor(m_pPool, strSql, anParams);
    }

    // A record set's query: a shape prepared on the session before is found
    // without forming its text.
    std::unique_ptr<Cursor> Select(const QueryShape& shape, const std::vector<std::int64_t>& anParams) override
    {
        return OpenCursor(m_pPool, shape, anParams);
    }

    // The caller's statements, on the first session, where its transaction
    // stays. They may write, so a session found broken is connected afresh
    // before they are sent but never sent twice.
    void Execute(const CString& strSql) override
    {
        Claim session(m_pPool, true);
        Lock<SessionMutex> lock(session->Mutex());
        // The caller's SQL may hold values of any kind: no message quotes it.
        const What what(_T("Cannot execute SQL"), m_pPool->Description());
        session->Ready(what);
        try {
            session->Run(strSql.ToUtf8(), what);
            // Text is exchanged as UTF-8: a statement that set another
            // client encoding is undone in that, as the queries after need.
            session->KeepUtf8(what, false);
        }
        catch (...) {
            NoteTransaction(*session);
            throw;
        }
        NoteTransaction(*session);
    }

    CString Describe() const override { return m_pPool->Description(); }

    bool LastServer(ServerReport& report) override { return Pg::LastServer(m_pHosts, *this, report); }

private:
    void NoteTransaction(Session& session) noexcept QEL_REQUIRES(session.Mutex())
    {
        // A lost session has no transaction left.
        if (!session.Lost())
            session.NoteTransaction();
        m_pPool->NoteFirstTransaction(session, !session.Lost() && session.InTransaction());
    }

    const std::shared_ptr<Pool> m_pPool;
    const std::shared_ptr<const Hosts> m_pHosts;
};

}  // namespace
}  // namespace Pg

std::unique_ptr<Connection> OpenPostgres(const ConnectString& connect, const OpenOptions& options)
{
    const CString strDescription = _T("PostgreSQL database '") + connect.Masked() + _T("'");
    Pg::LoadPgApi(_T("Cannot open ") + strDescription);
    auto pSettings = std::make_shared<const Pg::Settings>(Pg::ReadSettings(connect, options, strDescription));
    std::shared_ptr<const Pg::Hosts> pHosts = pSettings->pHosts;
    return std::make_unique<Pg::PgConnection>(std::make_shared<Pg::Pool>(std::move(pSettings), strDescription),
                                              std::move(pHosts));
}

}  // namespace QelDb
