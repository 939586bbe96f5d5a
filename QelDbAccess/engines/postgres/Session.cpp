// SPDX-License-Identifier: Apache-2.0
// Session.cpp - one PostgreSQL server connection: connecting, preparing,
// sending, and reading the server's answers and failures.
#include "Session.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <new>
#include <random>
#include <thread>

#include "../../internal/ValueRules.h"

namespace QelDb {
namespace Pg {
namespace {

// libpq's messages end with line breaks and indent their continuation lines.
CString Tidy(const char* pszText)
{
    // A run of blanks becomes one space and leading ones are dropped, so "a\n\t b\n" gives "a b ",
    // whose last space goes below. A null text gives an empty string.
    std::string text;
    for (const char* p = pszText != nullptr ? pszText : ""; *p != 0; ++p) {
        const char ch = *p;
        if (ch != ' ' && ch != '\n' && ch != '\r' && ch != '\t')
            text += ch;
        else if (!text.empty() && text.back() != ' ')
            text += ' ';
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return CString::FromUtf8(text);
}

void IgnoreNotice(void*, const char*) {}

// Milliseconds one wait of a connection attempt may take, as libpq counts
// connect_timeout (from the string, a URI or the environment; below 2 seconds
// taken as 2); -1 for no limit.
int ConnectTimeoutMs(PGconn* pConn)
{
    // PQconninfo reports the options the connection really uses. A missing, zero or non-numeric
    // value leaves no limit (-1); 1 gives 2000 ms and 10 gives 10000 ms.
    int nSeconds = 0;
    if (PQconninfoOption* pOptions = PQconninfo(pConn)) {
        for (const PQconninfoOption* p = pOptions; p->keyword != nullptr; ++p) {
            if (std::strcmp(p->keyword, "connect_timeout") == 0 && p->val != nullptr)
                nSeconds = std::atoi(p->val);
        }
        PQconninfoFree(pOptions);
    }
    return nSeconds > 0 ? std::max(nSeconds, 2) * 1000 : -1;
}

// Waits until a connection started by PQconnectStartParams is made or has
// failed; false on failure, with *pbTimedOut telling whether a wait ran out.
bool AwaitConnection(PGconn* pConn, bool* pbTimedOut)
{
    // libpq leaves connect_timeout to the caller when a connection is polled, so it is applied
    // here. It bounds each wait separately: an attempt of several steps may take longer in total.
    const int nTimeoutMs = ConnectTimeoutMs(pConn);
    *pbTimedOut = false;
    // Before the first poll, libpq wants the socket writable.
    for (PostgresPollingStatusType eStatus = PGRES_POLLING_WRITING;;) {
        if (eStatus == PGRES_POLLING_OK)
            return true;
        if (eStatus == PGRES_POLLING_FAILED)
            return false;
        // The socket is asked for in every round, because libpq may open another one when it moves
        // to the next address.
        pollfd fd{PQsocket(pConn), static_cast<short>(eStatus == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        if (fd.fd < 0)
            return false;
        const int rc = poll(&fd, 1, nTimeoutMs);
        // A signal interrupted the wait: it starts again with the full timeout and the same
        // polling status.
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc == 0) {
            *pbTimedOut = true;
            return false;
        }
        eStatus = PQconnectPoll(pConn);
    }
}

// A process's statement names start with a random word of its own, so that
// no other process's session, sharing a server connection through a pooler,
// runs one under the same name; sessions are numbered across the process.
const std::string& ProcessNonce()
{
    // A local static is initialised once even when several threads come first together. Two 32-bit
    // words in hex make 16 digits, which with the final zero fill the 17 characters.
    static const std::string s_strNonce = [] {
        std::random_device random;
        char sz[17];
        std::snprintf(sz, sizeof sz, "%08x%08x", random(), random());
        return std::string(sz);
    }();
    return s_strNonce;
}

// Atomic because the pool connects further sessions outside its lock, so several may be
// constructed at once.
std::atomic<unsigned> g_nSessions{0};

// PostgreSQL folds an unquoted name to lower case.
CString Folded(const CString& strName)
{
    CString strFolded(strName);
    for (int i = 0; i < strFolded.GetLength(); ++i)
        strFolded.SetAt(i, static_cast<TCHAR>(AfxFoldAscii(strFolded[i])));
    return strFolded;
}

// True when folding changes no name of the shape. Then the name as given and the folded one mean
// the same, and neither a table lookup nor another spelling is needed. One column "Id" is enough
// to make it false.
bool AllFolded(const QueryShape& shape)
{
    if (Folded(shape.strTable) != shape.strTable)
        return false;
    for (const CString& strColumn : shape.astrColumns) {
        if (Folded(strColumn) != strColumn)
            return false;
    }
    for (const IntFilter& filter : shape.aFilters) {
        if (Folded(filter.strColumn) != filter.strColumn)
            return false;
    }
    return true;
}

}  // namespace

// Only prepares the names and settings; no server is contacted until Connect.
Session::Session(std::shared_ptr<const Settings> pSettings, CString strDescription)
    : m_pSettings(std::move(pSettings)), m_strDescription(std::move(strDescription)),
      m_strNamePrefix("qel_" + ProcessNonce() + "_" + std::to_string(++g_nSessions) + "_"),
      m_bNamed(m_pSettings->bNamedStatements)
{
}

// Serves both the first connection and Reconnect, so whatever a server session must be told after
// it starts belongs here. It throws when no server takes the connection.
void Session::Connect()
{
    Hosts* const pHosts = m_pSettings->pHosts.get();
    // The server to avoid counts for one attempt: it is cleared before connecting, so that a
    // failure does not carry it over to a later call.
    const int nAvoid = m_nAvoid;
    m_nAvoid = -1;
    // A trying session uses the try route alone, with no fall back to the full list, and needs the
    // settings to have hosts.
    if (m_bTrying) {
        const Hosts::Route& route = pHosts->TryRoute();
        ConnectOver(route.astrKeys, route.astrValues, route.anServers);
    } else {
        Hosts::Route first;
        bool bConnected = false;
        if (pHosts != nullptr && pHosts->FirstRoute(m_pSettings->astrKeys, m_pSettings->astrValues, nAvoid, first)) {
            try {
                ConnectOver(first.astrKeys, first.astrValues, first.anServers);
                bConnected = true;
            }
            catch (const CDBException&) {
                // The servers left out are tried too, in the string's order.
            }
        }
        // Reached when there was no first route or when it failed. Without hosts the list {0} only
        // fills the argument: ConnectOver reads the servers only when there are hosts.
        if (!bConnected)
            ConnectOver(m_pSettings->astrKeys, m_pSettings->astrValues,
                        pHosts != nullptr ? pHosts->AllServers() : std::vector<int>{0});
    }
    m_nUtf8 = PQclientEncoding(m_pConn);   // client_encoding=UTF8 was asked for
    // The setting lives in the server session and is lost with it, so it is made again on every
    // new connection.
    if (m_pSettings->bReadOnly)
        Run("SET default_transaction_read_only = on", What(_T("Cannot make the session read-only"), m_strDescription));
    m_lastTry = std::chrono::steady_clock::now();
}

// Each round of the loop starts one attempt over the servers still left. libpq itself goes on to
// the next server after a refusal, but not after a wait that ran out here; then the loop starts
// afresh past the silent one.
void Session::ConnectOver(const std::vector<std::string>& astrKeys, const std::vector<std::string>& astrValues,
                          const std::vector<int>& anServers)
{
    Hosts* const pHosts = m_pSettings->pHosts.get();
    Hosts::Route rest;   // past a server that stayed silent
    // Pointers let a later round switch to the lists in rest, while the first round uses the
    // caller's without copying them.
    const std::vector<std::string>* pKeys = &astrKeys;
    const std::vector<std::string>* pValues = &astrValues;
    const std::vector<int>* pServers = &anServers;
    for (;;) {
        std::vector<const char*> apszKeys;
        std::vector<const char*> apszValues;
        for (std::size_t i = 0; i < pKeys->size(); ++i) {
            apszKeys.push_back((*pKeys)[i].c_str());
            apszValues.push_back((*pValues)[i].c_str());
        }
        // libpq reads both arrays up to a null pointer. The entries borrow the strings' memory,
        // which has to last only for the call.
        apszKeys.push_back(nullptr);
        apszValues.push_back(nullptr);
        // The old connection takes its unread answers with it, so the note of a statement owed on
        // it is dropped too; otherwise Settle would wait for it on the new one.
        Disconnect();
        m_bOwed = false;
        m_strOwedThen.clear();
        // The 0 keeps libpq from expanding a dbname value that looks like a connection string.
        // Null comes back only when memory runs out; other failures show in the status.
        m_pConn = PQconnectStartParams(apszKeys.data(), apszValues.data(), 0);
        if (m_pConn == nullptr)
            throw std::bad_alloc();
        // The library writes no diagnostics of its own: notices are dropped,
        // also those the server sends while the session starts (a role's
        // settings), which libpq would otherwise print as they come.
        PQsetNoticeProcessor(m_pConn, IgnoreNotice, nullptr);
        bool bTimedOut = false;
        // Unusable options make the status bad at once, and then there is nothing to poll. A
        // server that does not report in_hot_standby is noted as no standby.
        if (PQstatus(m_pConn) != CONNECTION_BAD && AwaitConnection(m_pConn, &bTimedOut)) {
            if (pHosts != nullptr) {
                const char* pszStandby = PQparameterStatus(m_pConn, "in_hot_standby");
                pHosts->NoteConnected(*pServers, pHosts->IndexOf(PQhost(m_pConn), PQport(m_pConn)),
                                      pszStandby != nullptr && std::strcmp(pszStandby, "on") == 0);
            }
            return;
        }
        if (pHosts != nullptr && bTimedOut) {
            // libpq names the server it was waiting for.
            const int nSilent = pHosts->IndexOf(PQhost(m_pConn), PQport(m_pConn));
            const auto it = std::find(pServers->begin(), pServers->end(), nSilent);
            // Servers are numbers and RestOf takes a position: with servers {2, 0, 1} and 0
            // silent, the position is 1 and the rest starts at 2, leaving {1}. When the silent one
            // is the last or not in the list, the attempt fails below.
            if (it != pServers->end() && it + 1 != pServers->end()) {
                pHosts->NoteDown(nSilent);
                // The route passed is a copy, because from the second round on the pointers lead
                // into rest, which this assignment overwrites.
                rest = pHosts->RestOf(Hosts::Route{*pKeys, *pValues, *pServers},
                                      static_cast<std::size_t>(it - pServers->begin()) + 1);
                pKeys = &rest.astrKeys;
                pValues = &rest.astrValues;
                pServers = &rest.anServers;
                continue;
            }
        }
        // The reason is copied before Disconnect, which frees libpq's message. After a timeout of
        // our own wait, libpq has no message that says so.
        const CString strWhy = bTimedOut ? CString(_T("timeout expired")) : Tidy(PQerrorMessage(m_pConn));
        Disconnect();
        if (pHosts != nullptr)
            pHosts->NoteNoneTook(*pServers);
        AfxThrowDBException(_T("Cannot connect to ") + m_strDescription + _T(": ") + Scrubbed(*m_pSettings, strWhy),
                            _T("08001"));
    }
}

// Makes the session free for another statement by reading the rest of the current stream into that
// stream's memory. A database failure is stored in the stream and not thrown, since the caller
// here is a different statement from the one that failed.
void Session::Free()
{
    if (m_pStream == nullptr)
        return;
    Stream& stream = *m_pStream;
    m_pStream = nullptr;
    stream.bArriving = false;
    const What what(_T("Cannot read a list"), m_strDescription);
    try {
        // The batch on its way, then the rest of the cursor in one.
        bool bFailed = false;
        // A full batch means more rows may follow; a shorter one ends the list. The BEGIN and
        // DECLARE sent ahead answer with PGRES_COMMAND_OK and leave bMore alone. If FETCH ALL
        // happens to return exactly kRowsPerFetch rows, one more is sent and comes back empty.
        for (bool bMore = true; bMore && !bFailed;) {
            bMore = false;
            while (PGresult* pResult = NextResult(&what)) {
                const ExecStatusType eStatus = PQresultStatus(pResult);
                if (eStatus == PGRES_TUPLES_OK)
                    bMore = PQntuples(pResult) == kRowsPerFetch;
                else if (eStatus != PGRES_COMMAND_OK)
                    bFailed = true;
                // The result is not cleared here, a failed one neither: the stream keeps it, so
                // its cursor meets the failure after the rows that came before it.
                stream.aPending.push_back(pResult);
            }
            if (bMore && !bFailed)
                SendText("FETCH ALL FROM " + stream.strCursor, what);
        }
        // A failure aborts the transaction on the server. One that the stream opened is rolled
        // back here; the caller's own is left for the caller to end.
        if (!bFailed)
            Run(stream.Closing(), what);
        else if (stream.bOwnTransaction)
            Run("ROLLBACK", what);
    }
    catch (const CDBException& e) {
        stream.strFailure = e.m_strError;
        stream.strFailureState = e.m_strSqlState;
    }
    // Done after success and after a stored failure alike, as the stream no longer needs the
    // session. A later Give by the cursor's claim then changes nothing.
    GiveBack(stream);
}

// Reads away the answer of a statement that was sent but not waited for, then runs the statement
// that was to follow it, if there is one. libpq accepts no new command before the old one's
// results are read to the end.
void Session::Settle(const What& what)
{
    if (!m_bOwed)
        return;
    // The debt is cleared before anything can throw, so a failure here is not met again by the
    // next statement. The moved-from string is cleared because its content is unspecified after
    // the move.
    m_bOwed = false;
    const std::string strThen = std::move(m_strOwedThen);
    m_strOwedThen.clear();
    // A server that stays silent raises here, as it would for the statement
    // that waits; a failure of the statement owed was nobody's.
    while (PGresult* pResult = NextResult(&what))
        PQclear(pResult);
    if (strThen.empty() || Lost())
        return;
    try {
        Run(strThen, what);
    }
    catch (const CDBException&) {
        // While the connection holds, a failure of the follow-up is dropped like that of the owed
        // statement. A lost connection is raised, since the waiting statement cannot run either.
        if (Lost() || m_bBroken)
            throw;
    }
}

// To be called under the session's lock before a new statement. The order matters: the rows of a
// stream are taken first, then the owed answer, and only an idle connection can be tested for
// being broken.
void Session::Ready(const What& what)
{
    Free();
    Settle(what);
    if (!FoundBroken()) {
        ReturnToPreferred();
        NoteAnswered();
        return;
    }
    // Connecting again silently would run the statement outside the transaction the caller
    // believes open. So this call fails, and the flags are left so that the next one reconnects.
    if (m_bInTransaction) {
        m_bInTransaction = false;
        m_bBroken = true;
        AfxThrowDBException(what.Text() + _T(": the connection was lost inside a transaction, which is gone"),
                            _T("08007"));
    }
    Reconnect(what);
}

// With bElsewhere the present server is only avoided for the coming attempt; otherwise it is noted
// as down, and only if the connection was really lost. Its host and port are read first, because
// Connect drops the old connection.
void Session::Reconnect(const What& what, bool bElsewhere)
{
    if (Hosts* const pHosts = m_pSettings->pHosts.get(); pHosts != nullptr && m_pConn != nullptr) {
        const int nServer = pHosts->IndexOf(PQhost(m_pConn), PQport(m_pConn));
        if (bElsewhere)
            m_nAvoid = nServer;
        else if (PQstatus(m_pConn) != CONNECTION_OK)
            pHosts->NoteDown(nServer);
    }
    m_prepared.Clear();   // gone with the old session
    m_aTables.clear();
    m_bInTransaction = false;
    // Stays set until Connect has succeeded, so after a failure the next Ready tries to connect
    // again.
    m_bBroken = true;
    try {
        Connect();
    }
    catch (const CDBException& e) {
        AfxThrowDBException(what.Text() + _T(": ") + e.m_strError, e.m_strSqlState);
    }
    m_bBroken = false;
    NoteAnswered();
}

// Finds a statement by its key or makes it. The reference returned leads into the cache: copy the
// pointer if it must outlast the next Prepare or Forget.
template <typename Key>
const std::shared_ptr<Prepared>& Session::Prepare(const Key& key, int nParams)
{
    const auto matches = [&key](const Prepared& known) { return known.key.Matches(key); };
    if (const std::shared_ptr<Prepared>* ppKnown = m_prepared.Touch(matches))
        return *ppKnown;
    // Room is made before the new statement is sent, as its release is a command of its own on the
    // same connection. The pointer is copied because Forget removes the entry and still needs its
    // name.
    if (const std::shared_ptr<Prepared>* ppEvicted = m_prepared.Evicted()) {
        const std::shared_ptr<Prepared> pOldest = *ppEvicted;
        Forget(pOldest);
    }

    auto pPrepared = std::make_shared<Prepared>();
    pPrepared->key = StatementKey(key);
    if (m_bNamed)
        pPrepared->strName = StatementName();
    pPrepared->nParams = nParams;
    // Comes before the UTF-8 text is taken, because it may rewrite the SQL in the key.
    SpellNames(*pPrepared, key);
    pPrepared->strSqlUtf8 = pPrepared->key.strSql.ToUtf8();
    // "a = ? AND b = ?" becomes "a = $1 AND b = $2". Going byte by byte is enough, as no byte of a
    // multi-byte UTF-8 character equals '?'.
    int nPlaceholder = 0;
    for (char ch : pPrepared->strSqlUtf8) {
        if (ch == '?')
            pPrepared->strText += "$" + std::to_string(++nPlaceholder);
        else
            pPrepared->strText += ch;
    }
    if (!m_bNamed) {
        // Sent with its text each time; described by its first result.
        if (!m_prepared.Keep(std::move(pPrepared)))
            throw std::bad_alloc();
        return m_prepared.Newest();
    }
    const What what(_T("Cannot prepare query"), m_strDescription, &pPrepared->key.strSql);
    // Every value is a 64-bit integer: the server compares it with any
    // integer column, and with an index on it.
    const std::vector<Oid> aTypes(static_cast<std::size_t>(nParams), kOidInt8);
    try {
        // Preparing and describing are two commands, the first read to its end before the second.
        // The description tells the columns before any row is asked for, so the first run can
        // already choose its format.
        if (!PQsendPrepare(m_pConn, pPrepared->strName.c_str(), pPrepared->strText.c_str(), nParams,
                           aTypes.data()))
            FailConnection(what);
        Finish(what, PGRES_COMMAND_OK);
        if (!PQsendDescribePrepared(m_pConn, pPrepared->strName.c_str()))
            FailConnection(what);
        // The columns are read before Finish, which takes over the result and clears it. If the
        // description failed, Finish raises that.
        PGresult* pDescription = NextResult(&what);
        if (PQresultStatus(pDescription) == PGRES_COMMAND_OK)
            Describes(*pPrepared, pDescription);
        Finish(what, PGRES_COMMAND_OK, pDescription);
    }
    catch (const CDBException& e) {
        // Goes round once at most: the next call finds m_bNamed false and returns before anything
        // is sent to the server.
        if (!IsNamedStatementLost(e))
            throw;
        SendTextFromNowOn();
        return Prepare(key, nParams);
    }
    if (!m_prepared.Keep(std::move(pPrepared)))
        throw std::bad_alloc();
    return m_prepared.Newest();
}

// The template's body is in this file, so the two kinds of key are instantiated here for callers
// elsewhere.
template const std::shared_ptr<Prepared>& Session::Prepare<CString>(const CString&, int);
template const std::shared_ptr<Prepared>& Session::Prepare<QueryShape>(const QueryShape&, int);

// The pointer must be the caller's own, not a reference into m_prepared, because the entry is
// removed before its name is used. Statements sent as text have no name and nothing to release on
// the server.
void Session::Forget(const std::shared_ptr<Prepared>& pPrepared)
{
    m_prepared.RemoveIf([&pPrepared](const Prepared& known) { return &known == pPrepared.get(); });
    if (pPrepared->strName.empty())
        return;
    try {
        Run("DEALLOCATE " + pPrepared->strName, What(_T("Cannot release a statement"), m_strDescription));
    }
    catch (const CDBException&) {
        // Not there any more: nothing to release.
    }
}

// False once the session sends text, so a caller that retries on true cannot do so without end.
bool Session::IsNamedStatementLost(const CDBException& e) const
{
    // 26000: no such prepared statement; 42P05: one of that name exists.
    return m_bNamed && (e.m_strSqlState == _T("26000") || e.m_strSqlState == _T("42P05"));
}

// The cached statements must go as well: Send decides by the presence of a name, so an old entry
// would still be run by its lost name. None is deallocated, as this connection may not have them.
void Session::SendTextFromNowOn()
{
    m_bNamed = false;
    m_prepared.Clear();
}

void Session::SpellNames(Prepared&, const CString&) {}

// Stored may ask the server, so the connection must be idle. Only the SQL in the key changes; the
// shape keeps the names as the caller gave them.
void Session::SpellNames(Prepared& prepared, const QueryShape& shape)
{
    if (AllFolded(shape))
        return;
    prepared.key.strSql = SpelledShape(shape, Stored(shape.strTable), Folded).Sql();
}

// True means the table's lookup and the statement were dropped, so the next Prepare asks the
// server for the names again. False means the names were never looked up, and a retry would spell
// them the same.
bool Session::ForgetNames(const std::shared_ptr<Prepared>& pPrepared)
{
    if (!pPrepared->key.bHasShape || AllFolded(pPrepared->key.shape))
        return false;
    const CString& strTable = pPrepared->key.shape.strTable;
    m_aTables.erase(std::remove_if(m_aTables.begin(), m_aTables.end(),
                                   [&](const std::pair<CString, StoredTable>& table) { return table.first == strTable; }),
                    m_aTables.end());
    Forget(pPrepared);
    return true;
}

// Looks a table up once per session and then answers from m_aTables. Use the reference only until
// the next lookup, which may add to the list.
const StoredTable& Session::Stored(const CString& strTable)
{
    for (const auto& table : m_aTables) {
        if (table.first == strTable)
            return table.second;
    }
    const What what(_T("Cannot look up table"), m_strDescription, &strTable);
    // The table as given (quoted) and as folded, each where the search path
    // finds it, with its columns.
    const std::string strExact = QuotedName(strTable).ToUtf8();
    const std::string strFolded = Folded(strTable).ToUtf8();
    const char* apszValues[2] = {strExact.c_str(), strFolded.c_str()};
    // to_regclass gives null for a missing table instead of an error. The left join keeps a table
    // without columns as a row with a null name, so it still counts as found; system and dropped
    // columns are left out.
    if (!PQsendQueryParams(m_pConn,
                           "SELECT t.k, a.attname FROM (VALUES (1, to_regclass($1)), (2, to_regclass($2))) AS t(k, c) "
                           "LEFT JOIN pg_attribute a ON a.attrelid = t.c AND a.attnum > 0 AND NOT a.attisdropped "
                           "WHERE t.c IS NOT NULL",
                           2, nullptr, apszValues, nullptr, nullptr, 0))
        FailConnection(what);
    StoredTable stored;
    std::vector<CString> aastrColumns[2];
    PGresult* pRows = NextResult(&what);
    if (PQresultStatus(pRows) == PGRES_TUPLES_OK) {
        for (int i = 0; i < PQntuples(pRows); ++i) {
            const bool bExact = std::strcmp(PQgetvalue(pRows, i, 0), "1") == 0;
            (bExact ? stored.bExact : stored.bFolded) = true;
            if (!PQgetisnull(pRows, i, 1))
                aastrColumns[bExact ? 0 : 1].push_back(CString::FromUtf8(PQgetvalue(pRows, i, 1)));
        }
    }
    // Clears the rows and raises a failure, so a failed lookup is not remembered.
    Finish(what, PGRES_TUPLES_OK, pRows);
    // The names as given are the same as folded: one table, found once.
    if (strExact == "\"" + strFolded + "\"")
        stored.bExact = false;
    // The folded table wins when both exist; the exact one's columns serve only when it alone was
    // found. For "orders" both lookups meet the same table, bExact was just cleared, and list 1 is
    // taken.
    stored.astrColumns = std::move(aastrColumns[stored.bExact && !stored.bFolded ? 0 : 1]);
    m_aTables.emplace_back(strTable, std::move(stored));
    return m_aTables.back().second;
}

// The third session's first statement is "qel_", the 16 digits, then "_3_1". The count goes on
// after a reconnect, so a name is not used again.
std::string Session::StatementName()
{
    return m_strNamePrefix + std::to_string(++m_nStatements);
}

// The first result fills in the columns; later ones are compared with them by number and type, not
// by name. False means the columns are no longer those the statement was described with.
bool Session::Describes(Prepared& prepared, const PGresult* pResult) const
{
    const int nColumns = PQnfields(pResult);
    if (!prepared.bDescribed) {
        // One format applies to the whole result, so a single column of another kind turns all of
        // them to text.
        bool bBinary = true;
        for (int i = 0; i < nColumns; ++i) {
            Column column;
            prepared.astrNames.push_back(CString::FromUtf8(PQfname(pResult, i)));
            column.type = PQftype(pResult, i);
            column.kind = KindOf(column.type);
            bBinary = bBinary && (column.kind == Kind::Integer || column.kind == Kind::Text);
            prepared.aColumns.push_back(column);
        }
        prepared.nFormat = bBinary ? 1 : 0;
        prepared.bDescribed = true;
        return true;
    }
    if (static_cast<std::size_t>(nColumns) != prepared.aColumns.size())
        return false;
    for (int i = 0; i < nColumns; ++i) {
        if (PQftype(pResult, i) != prepared.aColumns[static_cast<std::size_t>(i)].type)
            return false;
    }
    return true;
}

void Session::ColumnsChanged(const What& what) const
{
    // The same state the server gives when a prepared statement's result type has changed.
    AfxThrowDBException(what.Text() + _T(": the query's columns changed while it ran (a table altered meanwhile)"),
                        _T("0A000"));
}

void Session::RestoreUtf8(const What& what, bool bRaise)
{
    // Read before the SET, whose answer replaces the value libpq reports. The text is copied for
    // the same reason.
    const char* pszEncoding = PQparameterStatus(m_pConn, "client_encoding");
    const CString strWas = CString::FromUtf8(pszEncoding != nullptr ? pszEncoding : "none");
    Run("SET client_encoding TO 'UTF8'", what);
    if (bRaise)
        AfxThrowDBException(what.Text() + _T(": the session's client_encoding was changed to ") + strWas +
                                _T(" by a statement or view, so its text did not come as UTF-8; it is UTF8 again"),
                            _T("22021"));
}

void Session::CancelInBackground() noexcept
{
    // The cancel object holds its own copy of what is needed to reach the server, so the thread
    // never touches m_pConn, which may be closed meanwhile. Whoever ends up with it frees it: the
    // thread, or the handler below if no thread could start.
    PGcancel* pCancel = PQgetCancel(m_pConn);
    if (pCancel == nullptr)
        return;
    try {
        // Detached: a server out of reach keeps it waiting, not the caller.
        std::thread([pCancel] {
            char szError[256];
            PQcancel(pCancel, szError, sizeof szError);
            PQfreeCancel(pCancel);
        }).detach();
    }
    catch (...) {
        PQfreeCancel(pCancel);
    }
}

// Only sends; the results are left for the caller to read. The parameter buffers are kept between
// calls and grow when a statement has more values than any before.
void Session::Send(const Prepared& prepared, const std::vector<std::int64_t>& anParams, const What& what)
{
    const std::size_t nParams = anParams.size();
    if (m_apszParams.size() < nParams)
        MakeRoomForParams(nParams);
    char* pBytes = m_aParamBytes.data();
    for (std::size_t i = 0; i < nParams; ++i) {
        // Network byte order, as the binary format of int8 wants.
        auto n = static_cast<std::uint64_t>(anParams[i]);
        // Filled from the last byte back: 258 gives six zero bytes, then 1 and 2. Through the
        // unsigned type a negative value keeps its two's complement bits.
        for (int b = 7; b >= 0; --b, n >>= 8)
            pBytes[i * 8 + static_cast<std::size_t>(b)] = static_cast<char>(n & 0xff);
    }
    const int nCount = static_cast<int>(nParams);
    // A statement without a name carries its text and the parameter types each time; a prepared
    // one had its types fixed when it was prepared.
    const bool bSent =
        prepared.strName.empty()
            ? PQsendQueryParams(m_pConn, prepared.strText.c_str(), nCount, m_aParamTypes.data(), m_apszParams.data(),
                                m_anParamLengths.data(), m_anParamFormats.data(), prepared.nFormat)
            : PQsendQueryPrepared(m_pConn, prepared.strName.c_str(), nCount, m_apszParams.data(),
                                  m_anParamLengths.data(), m_anParamFormats.data(), prepared.nFormat);
    if (!bSent)
        FailConnection(what);
}

void Session::SendText(const std::string& strSql, const What& what)
{
    if (!PQsendQuery(m_pConn, strSql.c_str()))
        FailConnection(what);
}

// Sends opening, declaring and the first fetch as one text, hence in one round trip. Such a text
// takes no parameters, so the values are written into it.
void Session::SendCursor(const Prepared& prepared, const std::vector<std::int64_t>& anParams, Stream& stream,
                         const What& what)
{
    stream.strCursor = "qel_list_" + std::to_string(++m_nCursors);
    // A cursor lives only inside a transaction. When the caller has none open, the stream begins
    // one and has to end it too.
    stream.bOwnTransaction = !m_bInTransaction;
    std::string strSql = stream.bOwnTransaction ? "BEGIN; DECLARE " : "DECLARE ";
    strSql += stream.strCursor;
    // Without BINARY the rows of a plain query text come as text, whatever nFormat says.
    strSql += prepared.nFormat == 1 ? " BINARY NO SCROLL CURSOR FOR " : " NO SCROLL CURSOR FOR ";
    std::size_t nParam = 0;
    for (char ch : prepared.strSqlUtf8) {
        if (ch != '?') {
            strSql += ch;
            continue;
        }
        // The quotes keep the sign with the number: -5 becomes '-5'::int8. Unquoted, the cast
        // would bind before the minus, and the smallest 64-bit value would be out of range.
        strSql += '\'';
        strSql += std::to_string(nParam < anParams.size() ? anParams[nParam] : 0);
        strSql += "'::int8";
        ++nParam;
    }
    strSql += "; FETCH " + std::to_string(kRowsPerFetch) + " FROM " + stream.strCursor;
    SendText(strSql, what);
}

// Waits for bytes from the server and hands them to libpq. The timeout limits one silence, not the
// whole query, and zero or less means no limit. False means the connection failed; a silence too
// long throws.
bool Session::AwaitInput(const What* pWhat)
{
    for (;;) {
        const int nSocket = PQsocket(m_pConn);
        if (nSocket < 0)
            return false;
        pollfd fd{nSocket, POLLIN, 0};
        const int nTimeout = m_pSettings->nQueryTimeoutMs > 0 ? m_pSettings->nQueryTimeoutMs : -1;
        const int rc = poll(&fd, 1, nTimeout);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc == 0) {
            // A server this silent is left out of the handle's next
            // connections for a while.
            if (Hosts* const pHosts = m_pSettings->pHosts.get())
                pHosts->NoteDown(pHosts->IndexOf(PQhost(m_pConn), PQport(m_pConn)));
            CancelInBackground();
            // The late answer could still arrive and be taken for another statement's, so the
            // session is given up. With the transaction flag cleared, the next Ready reconnects
            // instead of reporting a lost transaction.
            m_bBroken = true;
            m_bInTransaction = false;
            AfxThrowDBException((pWhat != nullptr ? pWhat->Text() : _T("Cannot read from ") + m_strDescription) +
                                    _T(": the server gave no answer within ") +
                                    Decimal(m_pSettings->nQueryTimeoutMs / 1000) + _T(" seconds"),
                                _T("HYT00"));
        }
        return PQconsumeInput(m_pConn) != 0;
    }
}

// Reads every result up to the null that ends the command and raises a failure only then, so the
// connection is ready for the next statement. It takes ownership of pFirst. Commands, rows and
// empty queries count as success whatever is expected.
void Session::Finish(const What& what, ExecStatusType eExpected, PGresult* pFirst)
{
    CString strFailure;
    CString strState;
    for (PGresult* pResult = pFirst != nullptr ? pFirst : NextResult(&what); pResult != nullptr;
         pResult = NextResult(&what)) {
        const ExecStatusType eStatus = PQresultStatus(pResult);
        if (eStatus == PGRES_COPY_IN || eStatus == PGRES_COPY_OUT || eStatus == PGRES_COPY_BOTH) {
            // No data to copy comes from here or goes anywhere: COPY FROM
            // STDIN is ended at once, which the server reports as its failure.
            PQclear(pResult);
            if (eStatus != PGRES_COPY_IN || PQputCopyEnd(m_pConn, "no data is copied through this client") != 1) {
                Abandon();
                AfxThrowDBException(what.Text() + _T(": COPY to the client is not supported"));
            }
            continue;
        }
        // Only the first failure is kept.
        if (strFailure.IsEmpty() && eStatus != eExpected && eStatus != PGRES_COMMAND_OK &&
            eStatus != PGRES_TUPLES_OK && eStatus != PGRES_EMPTY_QUERY) {
            strFailure = ServerMessage(pResult);
            strState = SqlState(pResult);
        }
        PQclear(pResult);
    }
    if (!strFailure.IsEmpty())
        AfxThrowDBException(what.Text() + _T(": ") + strFailure, strState);
    // A lost connection can end the results without a failed one among them, so the status is
    // checked as well.
    if (PQstatus(m_pConn) != CONNECTION_OK)
        FailConnection(what);
}

// Sends and waits to the end; rows that come back are discarded. The text may hold several
// statements.
void Session::Run(const std::string& strSql, const What& what)
{
    if (!PQsendQuery(m_pConn, strSql.c_str()))
        FailConnection(what);
    Finish(what, PGRES_COMMAND_OK);
}

// Gives the state, the message and the detail, as in "[23505] duplicate key (Key (id)=(7) already
// exists.)". Without a result or its fields, the connection's own message is used.
CString Session::ServerMessage(const PGresult* pResult) const
{
    const char* pszPrimary = pResult != nullptr ? PQresultErrorField(pResult, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    CString strText;
    if (pszPrimary == nullptr) {
        const char* pszResult = pResult != nullptr ? PQresultErrorMessage(pResult) : nullptr;
        strText = Tidy(pszResult != nullptr && *pszResult != 0 ? pszResult : PQerrorMessage(m_pConn));
    } else {
        strText = Tidy(pszPrimary);
        if (const char* pszDetail = PQresultErrorField(pResult, PG_DIAG_MESSAGE_DETAIL))
            strText += _T(" (") + Tidy(pszDetail) + _T(")");
    }
    if (strText.IsEmpty())
        strText = _T("the server gave no reason");
    const CString strState = SqlState(pResult);
    if (!strState.IsEmpty())
        strText = _T("[") + strState + _T("] ") + strText;
    return Scrubbed(*m_pSettings, strText);
}

CString Session::SqlState(const PGresult* pResult) const
{
    const char* pszState = pResult != nullptr ? PQresultErrorField(pResult, PG_DIAG_SQLSTATE) : nullptr;
    if (pszState != nullptr)
        return CString::FromUtf8(pszState);
    // A failure libpq found itself carries no state: a lost connection gets 08006, and anything
    // else an empty one.
    return PQstatus(m_pConn) != CONNECTION_OK ? CString(_T("08006")) : CString();
}

[[noreturn]] void Session::FailConnection(const What& what)
{
    // A call can also be refused while the connection is sound, for example when another command
    // is still running. Then the session is not marked broken and the state stays empty.
    const CString strWhy = Tidy(PQerrorMessage(m_pConn));
    const bool bLost = PQstatus(m_pConn) != CONNECTION_OK;
    if (bLost) {
        m_bBroken = true;
        m_bInTransaction = false;
    }
    AfxThrowDBException(what.Text() + _T(": ") + Scrubbed(*m_pSettings, strWhy), bLost ? _T("08006") : CString());
}

bool Session::FoundBroken()
{
    // This status changes only when libpq reads or writes, so a connection the server closed while
    // idle still looks good here. The loop below finds that out.
    if (m_pConn == nullptr || m_bBroken || PQstatus(m_pConn) != CONNECTION_OK)
        return true;
    // Looks without waiting: nothing to read means the connection stands, while a close shows as
    // input whose reading fails. Notices may be waiting too, so it reads on, but 16 rounds at
    // most.
    for (int nRound = 0; nRound < 16; ++nRound) {
        pollfd fd{PQsocket(m_pConn), POLLIN, 0};
        if (fd.fd < 0)
            return true;
        const int rc = poll(&fd, 1, 0);
        if (rc <= 0)
            return false;
        if (!PQconsumeInput(m_pConn) || PQstatus(m_pConn) != CONNECTION_OK)
            return true;
    }
    return false;
}

// The pointers lead into m_aParamBytes, which may move when resized, so all are set anew: value 2
// starts at byte 16. Each value is 8 bytes long and in format 1, binary.
void Session::MakeRoomForParams(std::size_t nParams)
{
    m_aParamBytes.resize(nParams * 8);
    m_apszParams.resize(nParams);
    m_anParamLengths.assign(nParams, 8);
    m_anParamFormats.assign(nParams, 1);
    m_aParamTypes.assign(nParams, kOidInt8);
    for (std::size_t i = 0; i < nParams; ++i)
        m_apszParams[i] = m_aParamBytes.data() + i * 8;
}

// The pointer is nulled so that a second call does nothing and FoundBroken reports the session as
// broken. libpq wants PQfinish also after a failed attempt.
void Session::Disconnect() noexcept
{
    if (m_pConn != nullptr) {
        PQfinish(m_pConn);
        m_pConn = nullptr;
    }
}

}  // namespace Pg
}  // namespace QelDb
