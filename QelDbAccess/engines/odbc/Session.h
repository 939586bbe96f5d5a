// SPDX-License-Identifier: Apache-2.0
// Session.h - one ODBC connection handle, the process's environment it is
// made in, and the statement handles made on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <afx.h>

#include "../../internal/ConnectString.h"
#include "../../internal/Engine.h"
#include "../../internal/SqlBuilder.h"
#include "OdbcApi.h"
#include "OdbcDiagnostics.h"
#include "Query.h"
#include "../../internal/StatementCache.h"
#include "../../internal/ThreadSafety.h"

namespace QelDb {
namespace Odbc {

inline const SQLWCHAR* Wide(const CString& str) noexcept
{
    return reinterpret_cast<const SQLWCHAR*>(str.GetString());
}

// Several driver-manager entry points take text they never change as non-const.
inline SQLWCHAR* WideArg(const CString& str) noexcept
{
    return const_cast<SQLWCHAR*>(Wide(str));
}

inline CString FromWide(const SQLWCHAR* pch, std::size_t nLength)
{
    return CString(reinterpret_cast<LPCTSTR>(pch), static_cast<int>(nLength));
}

// The process's one ODBC environment. Connections hold it, so that it outlives
// the last of them whatever the order of static destruction.
class Environment {
public:
    Environment();
    ~Environment() { SQLFreeHandle(SQL_HANDLE_ENV, m_hEnv); }

    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    SQLHENV Get() const noexcept { return m_hEnv; }

private:
    SQLHENV m_hEnv = SQL_NULL_HENV;
};

std::shared_ptr<Environment> TheEnvironment();

// One connection handle of the driver manager. A session whose connection was
// lost connects afresh on a new one; the statements made on the old one
// hold it until they go, so that no statement handle outlives its connection.
// Disconnected and freed when the last holder lets it go, under its
// session's lock (or when nobody else can reach it).
class Link {
public:
    explicit Link(std::shared_ptr<Environment> pEnvironment);
    ~Link();

    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    SQLHDBC Get() const noexcept { return m_hDbc; }
    void NoteConnected() noexcept { m_bConnected = true; }

private:
    const std::shared_ptr<Environment> m_pEnvironment;
    SQLHDBC m_hDbc = SQL_NULL_HDBC;
    bool m_bConnected = false;
};

// Idle prepared statements kept per connection for queries that come again.
constexpr std::size_t kStatementCacheSize = 16;

// What the driver can do, found out once when a session connects: every
// choice of how a column is fetched rests on these and nothing else.
struct DriverTraits {
    // SQLGetData may read a bound column again.
    bool bGetDataOnBound = false;
    // An integer column holds nothing but integers, so that it may be fetched
    // as one: true of PostgreSQL and MariaDB; a database with dynamic types
    // (SQLite) may hold '7x' there, which its driver would make 7.
    bool bTypedColumns = false;
    // Character columns may be fetched as bytes: PostgreSQL's own driver hands
    // them over as the server sent them, in the UTF-8 its Unicode variant
    // always asks for, which we decode faster than the driver turns them into
    // UTF-16.
    bool bUtf8Text = false;
    // The driver's character for quoting a name so that it is kept as
    // written; 0 when it has none.
    TCHAR chQuote = 0;
};

// One connection handle and the lock that serialises every call on it and on
// its statements. Shared by the connection object and its open cursors.
//
// A connection the driver reports lost (a failure of class 08, a server shut
// down, or the driver's SQL_ATTR_CONNECTION_DEAD after a failure) is
// replaced before the session's next statement: connected afresh with the
// same string, where the driver may reach another server of its host list.
// The failure that found it lost reached the caller, so a transaction of the
// caller's that was open there is known to be gone; only a record set's query
// that found the connection lost before any row, with no SQL of the caller's
// run on that connection, is run once more (see RetriesRead).
//
// Thread safety: any thread may use it; everything but Mutex, Description and
// GetSecrets is used with Mutex() held (checked by -Wthread-safety), and so is
// every statement handle made on it.
class Session {
public:
    Session(const ConnectString& connect, CString strDescription)
        : m_pEnvironment(TheEnvironment()), m_secrets(connect), m_strDescription(std::move(strDescription))
    {
    }

    ~Session();

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void Connect(const CString& strDriverConnect, const OpenOptions& options) QEL_EXCLUDES(m_mutex);

    // Before each statement: a connection found lost is replaced, or raises
    // when that cannot connect (and is tried again before the next one).
    void Ready() QEL_REQUIRES(m_mutex);
    // After a failure on the session, e: whether the connection is lost.
    void NoteFailure(const CDBException& e) noexcept QEL_REQUIRES(m_mutex);
    // The caller's own SQL runs on the connection: it may open a transaction.
    void NoteCallerSql() noexcept QEL_REQUIRES(m_mutex) { m_bCallerSql = true; }
    // After a record set's query failed with e before any row reached the
    // caller: whether it runs once more on a fresh connection, which it does
    // when e lost the connection and none of the caller's SQL ran there (not
    // when e is a fresh connection's failure).
    bool RetriesRead(const CDBException& e) noexcept QEL_EXCLUDES(m_mutex);

    QelDb::Mutex& Mutex() noexcept QEL_RETURN_CAPABILITY(m_mutex) { return m_mutex; }
    SQLHDBC Dbc() const noexcept QEL_REQUIRES(m_mutex) { return m_pLink->Get(); }
    // The connection handle the session's statements are made on now.
    const std::shared_ptr<Link>& CurrentLink() const noexcept QEL_REQUIRES(m_mutex) { return m_pLink; }
    const CString& Description() const noexcept { return m_strDescription; }
    const Secrets& GetSecrets() const noexcept { return m_secrets; }

    // Raises the connection's diagnostics.
    [[noreturn]] void Fail(const CString& strWhat, SQLRETURN nRet) const QEL_REQUIRES(m_mutex)
    {
        ThrowOdbc(strWhat, SQL_HANDLE_DBC, Dbc(), nRet, m_secrets);
    }

    // What the driver can do, known once connected.
    const DriverTraits& Driver() const noexcept QEL_REQUIRES(m_mutex) { return m_driver; }

    // The idle statement prepared for strSql, or none.
    std::unique_ptr<PreparedQuery> TakeIdle(const CString& strSql) noexcept QEL_REQUIRES(m_mutex)
    {
        return m_idle.Take([&strSql](const PreparedQuery& idle) { return idle.strSql == strSql; });
    }

    // Keeps a statement whose cursor is closed for the next query with the
    // same text, the least recently used one making room; taken at nDrops, it
    // is not kept when the idle ones were dropped since.
    void KeepIdle(std::unique_ptr<PreparedQuery>&& pQuery, std::uint64_t nDrops) noexcept QEL_REQUIRES(m_mutex)
    {
        if (nDrops != m_nDrops) {
            pQuery.reset();
            return;
        }
        m_idle.Keep(std::move(pQuery));
    }

    // Drops every idle statement, before SQL of the caller's that may change
    // the tables they read.
    // A statement in use then is dropped when its cursor closes: a driver may
    // run it again after the caller changed its table, without describing
    // the new columns.
    void DropIdle() noexcept QEL_REQUIRES(m_mutex)
    {
        m_idle.Clear();
        m_aResolved.clear();
        ++m_nDrops;
    }
    std::uint64_t Drops() const noexcept QEL_REQUIRES(m_mutex) { return m_nDrops; }

    // Whether a record set's table is looked up in the driver's catalog and
    // named as the database keeps it: where the database has catalogs and no
    // schemas (MariaDB), whose table names are case-sensitive on Linux
    // whatever the driver says of identifier case, while the current catalog
    // is all the tables a name can mean. Set by Connect, before the session
    // is shared, and never changed.
    bool TablesByCatalog() const noexcept { return m_bTablesByCatalog; }
    // Whether the database folds unquoted names to lower case and may hold a
    // table created with the system's names quoted (PostgreSQL): a record
    // set's names are then spelt by the rule of NameSpelling.h from what the
    // server stores. Set by Connect as above.
    bool SpellsFoldedNames() const noexcept { return m_bSpellsFoldedNames; }
    // Whether ResolvedSql has anything to do for a record set's query.
    bool ResolvesNames() const noexcept { return m_bTablesByCatalog || m_bSpellsFoldedNames; }
    // The record sets' query of this shape with its names as the database
    // keeps them. By the catalog (TablesByCatalog): the table named as the
    // catalog spells it, quoted; a name that several tables answer to
    // raises; one that none does stays as given, for the server to refuse in
    // its words, and is looked up again next time. Where names fold
    // (SpellsFoldedNames): each name's exact spelling first, quoted, else as
    // folded; two spellings of one name raise naming both.
    CString ResolvedSql(const QueryShape& shape) QEL_EXCLUDES(m_mutex);
    // Forgets what ResolvedSql found for the shape; false when it had nothing.
    bool ForgetSpelling(const QueryShape& shape) QEL_EXCLUDES(m_mutex);

private:
    const std::shared_ptr<Environment> m_pEnvironment;
    const Secrets m_secrets;
    const CString m_strDescription;
    QelDb::Mutex m_mutex;
    std::shared_ptr<Link> m_pLink QEL_GUARDED_BY(m_mutex);
    // What the session connects with, again after a lost connection.
    CString m_strDriverConnect QEL_GUARDED_BY(m_mutex);
    OpenOptions m_options QEL_GUARDED_BY(m_mutex);
    bool m_bLost QEL_GUARDED_BY(m_mutex) = false;       // the connection was found lost
    bool m_bCallerSql QEL_GUARDED_BY(m_mutex) = false;  // see NoteCallerSql
    bool m_bConnectFailed QEL_GUARDED_BY(m_mutex) = false;   // Ready's last connect
    DriverTraits m_driver QEL_GUARDED_BY(m_mutex);
    StatementCache<std::unique_ptr<PreparedQuery>, kStatementCacheSize> m_idle QEL_GUARDED_BY(m_mutex);
    std::uint64_t m_nDrops QEL_GUARDED_BY(m_mutex) = 0;                            // calls of DropIdle so far
    // Shapes and their SQL, by ResolvedSql, until DropIdle.
    std::vector<std::pair<QueryShape, CString>> m_aResolved QEL_GUARDED_BY(m_mutex);
    bool m_bTablesByCatalog = false;
    bool m_bSpellsFoldedNames = false;

    CString CatalogSql(const QueryShape& shape) QEL_REQUIRES(m_mutex);
    // A new connection handle connected with the session's string.
    std::shared_ptr<Link> ConnectLink() QEL_REQUIRES(m_mutex);
    CString FoldedNamesSql(const QueryShape& shape) QEL_REQUIRES(m_mutex);
};

// A statement handle of a session. It allocates and frees under the session's
// lock by itself; every other call on it is made with that lock held.
class Statement {
public:
    explicit Statement(std::shared_ptr<Session> pSession) : m_pSession(std::move(pSession))
    {
        Lock<QelDb::Mutex> lock(m_pSession->Mutex());
        m_pLink = m_pSession->CurrentLink();
        const SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, m_pLink->Get(), &m_hStmt);
        if (!SQL_SUCCEEDED(rc)) {
            m_hStmt = SQL_NULL_HSTMT;
            m_pSession->Fail(_T("Cannot make a statement on ") + m_pSession->Description(), rc);
        }
    }

    ~Statement()
    {
        Lock<QelDb::Mutex> lock(m_pSession->Mutex());
        SQLFreeHandle(SQL_HANDLE_STMT, m_hStmt);
        m_pLink.reset();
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
    std::shared_ptr<Link> m_pLink;   // the connection handle it is made on
    SQLHSTMT m_hStmt = SQL_NULL_HSTMT;
};

}  // namespace Odbc
}  // namespace QelDb
