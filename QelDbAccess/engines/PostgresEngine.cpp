// SPDX-License-Identifier: Apache-2.0
// PostgresEngine.cpp - the PostgreSQL engine, on libpq.
//
// A CQelDatabase holds a few sessions (server connections). The first one runs
// every statement of ExecuteSQL, and every query while the caller has a
// transaction open there; other queries take any session that is free, so a
// list still being read holds only its own session. Rows arrive while the
// caller reads them (see PgCursor), so a list never waits for the whole
// result and never holds it all. When a query needs a session whose rows are
// still arriving for another cursor (the caller's own transaction, or every
// session busy), that cursor's remaining rows are taken into its own memory
// first.
//
// Each session prepares a query once, under a name of its own, and learns its
// columns; values come in the binary format when every column is an integer
// or text (integers as 2, 4 or 8 bytes, text as its UTF-8), else as text.
#include <libpq-fe.h>

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../internal/ConnectString.h"
#include "../internal/Engine.h"
#include "../internal/SpareSlot.h"
#include "../QelDatabase.h"
#include "../internal/ValueRules.h"

namespace QelDb {
namespace {

// Sessions per CQelDatabase, the first one included.
constexpr std::size_t kMaxSessions = 8;
// Statements kept prepared per session; the least recently used one makes room.
constexpr std::size_t kStatementCacheSize = 32;
// A query whose last run on a session gave at most this many rows runs as a
// prepared statement and is taken whole; others stream (see PgCursor).
constexpr long long kFewRows = 64;
// Seconds to wait for a connection when neither the connection string
// (connect_timeout) nor libpq's environment (PGCONNECT_TIMEOUT) says.
constexpr int kDefaultConnectTimeout = 10;
// Seconds the server may stay silent while a statement waits for it, unless
// the connection string says otherwise (query_timeout; 0 waits for ever).
constexpr int kDefaultQueryTimeout = 30;

// The server's type identifiers (pg_type.oid) that results are decoded by.
enum : Oid {
    kOidBytea = 17,
    kOidName = 19,
    kOidInt8 = 20,
    kOidInt2 = 21,
    kOidInt4 = 23,
    kOidText = 25,
    kOidFloat4 = 700,
    kOidFloat8 = 701,
    kOidBpchar = 1042,
    kOidVarchar = 1043,
    kOidNumeric = 1700,
};

enum class Kind {
    Integer,   // int2, int4, int8
    Text,      // text, varchar, bpchar, name
    Number,    // float4, float8, numeric: integral values read as integers
    Bytes,     // bytea: never an integer
    Other,     // anything else, as the server renders it as text
};

Kind KindOf(Oid type) noexcept
{
    switch (type) {
    case kOidInt2:
    case kOidInt4:
    case kOidInt8:
        return Kind::Integer;
    case kOidText:
    case kOidVarchar:
    case kOidBpchar:
    case kOidName:
        return Kind::Text;
    case kOidFloat4:
    case kOidFloat8:
    case kOidNumeric:
        return Kind::Number;
    case kOidBytea:
        return Kind::Bytes;
    default:
        return Kind::Other;
    }
}

// libpq's messages end with line breaks and indent their continuation lines.
CString Tidy(const char* pszText)
{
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

// What a connection string asks libpq for, in libpq's own keywords.
struct Settings {
    std::vector<std::string> astrKeys;
    std::vector<std::string> astrValues;
    Secrets secrets;   // kept out of any message
    int nQueryTimeoutMs = kDefaultQueryTimeout * 1000;
    bool bReadOnly = false;
};

void SetItem(Settings& settings, const std::string& strKey, std::string strValue)
{
    for (std::size_t i = 0; i < settings.astrKeys.size(); ++i) {
        if (settings.astrKeys[i] == strKey) {
            settings.astrValues[i] = std::move(strValue);   // the last one wins
            return;
        }
    }
    settings.astrKeys.push_back(strKey);
    settings.astrValues.push_back(std::move(strValue));
}

bool HasItem(const Settings& settings, const char* pszKey)
{
    return std::find(settings.astrKeys.begin(), settings.astrKeys.end(), pszKey) != settings.astrKeys.end();
}

// Keys are libpq's connection keywords, in any case, with the spellings of an
// ODBC string (Server, Database, UID, PWD) taken for libpq's own; Engine= and
// query_timeout= are ours. Everything else goes to libpq as it is, which
// refuses what it does not know.
Settings ReadSettings(const ConnectString& connect, DWORD dwOptions, const CString& strDescription)
{
    Settings settings;
    settings.secrets = Secrets(connect);
    settings.bReadOnly = (dwOptions & CQelDatabase::openReadOnly) != 0;
    for (const auto& item : connect.Items()) {
        std::string strKey = item.first.ToUtf8();
        for (char& ch : strKey)
            ch = static_cast<char>(AfxFoldAscii(static_cast<unsigned char>(ch)));
        if (strKey == "engine")
            continue;
        if (strKey == "query_timeout") {
            std::int64_t nSeconds = 0;
            if (!ParseInt64(item.second.View(), nSeconds) || nSeconds < 0 || nSeconds > 24 * 3600)
                AfxThrowDBException(_T("Cannot open ") + strDescription +
                                    _T(": query_timeout must be a number of seconds from 0 to 86400"));
            settings.nQueryTimeoutMs = static_cast<int>(nSeconds * 1000);
            continue;
        }
        if (strKey == "server")
            strKey = "host";
        else if (strKey == "database")
            strKey = "dbname";
        else if (strKey == "uid")
            strKey = "user";
        else if (strKey == "pwd")
            strKey = "password";
        SetItem(settings, strKey, item.second.ToUtf8());
    }
    // Text is exchanged as UTF-8 whatever the server's or the environment's
    // default, so that it arrives exactly.
    SetItem(settings, "client_encoding", "UTF8");
    const char* pszEnvTimeout = std::getenv("PGCONNECT_TIMEOUT");
    if (!HasItem(settings, "connect_timeout") && (pszEnvTimeout == nullptr || *pszEnvTimeout == 0))
        SetItem(settings, "connect_timeout", std::to_string(kDefaultConnectTimeout));
    return settings;
}

CString Scrubbed(const Settings& settings, const CString& strText)
{
    return settings.secrets.Scrub(strText);
}

void IgnoreNotice(void*, const char*) {}

// A result column of a prepared statement; its name is kept beside the
// others' (Prepared::astrNames).
struct Column {
    Oid type = 0;
    Kind kind = Kind::Other;
};

// A statement prepared on one session, as the server described it.
struct Prepared {
    StatementKey key;   // its text as the record set built it, or that text's shape
    std::string strSqlUtf8;
    std::string strName;
    std::string strText;   // as prepared: '?' numbered $1, $2, ...
    int nParams = 0;
    int nFormat = 0;       // of the results: 1 binary, 0 text
    std::vector<Column> aColumns;
    std::vector<CString> astrNames;   // of aColumns, side by side for the record sets
    long long nLastRows = -1;   // how many rows its last complete run gave; -1: none yet
};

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

// What a statement was doing, for the message of its failure: put together
// only when one is raised, so that a query that goes well builds no text.
class What {
public:
    What(LPCTSTR lpszDoing, const CString& strDescription, const CString* pstrSql = nullptr) noexcept
        : m_lpszDoing(lpszDoing), m_strDescription(strDescription), m_pstrSql(pstrSql)
    {
    }
    // The query of a record set, whose text is formed only for the message.
    What(LPCTSTR lpszDoing, const CString& strDescription, const QueryShape* pShape) noexcept
        : m_lpszDoing(lpszDoing), m_strDescription(strDescription), m_pShape(pShape)
    {
    }

    // "Cannot run query 'SELECT ...' on PostgreSQL database '...'"
    CString Text() const
    {
        CString strText(m_lpszDoing);
        if (m_pstrSql != nullptr)
            strText += _T(" '") + *m_pstrSql + _T("'");
        else if (m_pShape != nullptr)
            strText += _T(" '") + m_pShape->Sql() + _T("'");
        return strText + _T(" on ") + m_strDescription;
    }

private:
    LPCTSTR m_lpszDoing;
    const CString& m_strDescription;
    const CString* m_pstrSql = nullptr;
    const QueryShape* m_pShape = nullptr;
};

// Gives back the claim of a stream that no more rows arrive for.
void GiveBack(Stream& stream) noexcept;

// The lock of one session, which every statement and read of the session
// takes, and mostly finds free: taken and given back with one atomic
// operation each (a pthread mutex costs a call each way). Who finds it taken
// (another cursor's long read, say) waits on a condition variable, not
// spinning. The state says whether anyone may be waiting: whoever gives the
// lock back then wakes one, under the waiters' mutex, which a waiter holds
// from marking the state until it waits, so that no wake-up is lost.
class SessionMutex {
public:
    SessionMutex() = default;
    SessionMutex(const SessionMutex&) = delete;
    SessionMutex& operator=(const SessionMutex&) = delete;

    void lock()
    {
        int nState = kFree;
        if (!m_nState.compare_exchange_strong(nState, kTaken, std::memory_order_acquire, std::memory_order_relaxed))
            Wait();
    }

    void unlock()
    {
        if (m_nState.exchange(kFree, std::memory_order_release) == kWaitedFor)
            Wake();
    }

private:
    enum : int { kFree, kTaken, kWaitedFor };

    [[gnu::noinline]] void Wait()
    {
        std::unique_lock<std::mutex> lock(m_waitMutex);
        while (m_nState.exchange(kWaitedFor, std::memory_order_acquire) != kFree)
            m_waiters.wait(lock);
    }

    [[gnu::noinline]] void Wake()
    {
        {
            std::lock_guard<std::mutex> lock(m_waitMutex);
        }
        m_waiters.notify_one();
    }

    std::atomic<int> m_nState{kFree};
    std::mutex m_waitMutex;
    std::condition_variable m_waiters;
};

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
    void Connect()
    {
        std::vector<const char*> apszKeys;
        std::vector<const char*> apszValues;
        for (std::size_t i = 0; i < m_pSettings->astrKeys.size(); ++i) {
            apszKeys.push_back(m_pSettings->astrKeys[i].c_str());
            apszValues.push_back(m_pSettings->astrValues[i].c_str());
        }
        apszKeys.push_back(nullptr);
        apszValues.push_back(nullptr);
        Disconnect();
        m_pConn = PQconnectdbParams(apszKeys.data(), apszValues.data(), 0);
        if (m_pConn == nullptr)
            throw std::bad_alloc();
        if (PQstatus(m_pConn) != CONNECTION_OK) {
            const CString strWhy = Tidy(PQerrorMessage(m_pConn));
            Disconnect();
            AfxThrowDBException(_T("Cannot connect to ") + m_strDescription + _T(": ") + Scrubbed(*m_pSettings, strWhy),
                                _T("08001"));
        }
        // The library writes no diagnostics of its own: notices are dropped.
        PQsetNoticeProcessor(m_pConn, IgnoreNotice, nullptr);
        if (m_pSettings->bReadOnly)
            Run("SET default_transaction_read_only = on", What(_T("Cannot make the session read-only"), m_strDescription));
    }

    // With the lock held: takes the rows of another cursor that are still
    // arriving into that cursor's memory, so that the session is free.
    void Free()
    {
        if (m_pStream == nullptr)
            return;
        Stream& stream = *m_pStream;
        m_pStream = nullptr;
        stream.bArriving = false;
        try {
            if (stream.bCopyRows) {
                char* pRow = nullptr;
                for (int nBytes; (nBytes = NextCopyRow(&pRow, nullptr)) > 0;)
                    stream.aRows.emplace_back(pRow, nBytes);
                stream.bCopyRows = false;
            }
            while (PGresult* pResult = NextResult(nullptr))
                stream.aPending.push_back(pResult);
        }
        catch (const CDBException& e) {
            stream.strFailure = e.m_strError;
            stream.strFailureState = e.m_strSqlState;
        }
        GiveBack(stream);
    }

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
    void Ready(const What& what)
    {
        Free();
        if (!FoundBroken())
            return;
        if (m_bInTransaction) {
            m_bInTransaction = false;
            m_bBroken = true;
            AfxThrowDBException(what.Text() + _T(": the connection was lost inside a transaction, which is gone"),
                                _T("08007"));
        }
        Reconnect(what);
    }

    void Reconnect(const What& what)
    {
        m_aPrepared.clear();   // gone with the old session
        m_bInTransaction = false;
        m_bBroken = true;
        try {
            Connect();
        }
        catch (const CDBException& e) {
            AfxThrowDBException(what.Text() + _T(": ") + e.m_strError, e.m_strSqlState);
        }
        m_bBroken = false;
    }

    // With the lock held: the statement prepared for a query's text or a
    // record set's shape on this session, prepared and described now when it
    // is new here.
    template <typename Key>
    const std::shared_ptr<Prepared>& Prepare(const Key& key, int nParams)
    {
        // The most recently used first: a caller mostly repeats its last queries.
        for (auto it = m_aPrepared.rbegin(); it != m_aPrepared.rend(); ++it) {
            if ((*it)->key.Matches(key)) {
                if (it != m_aPrepared.rbegin())
                    std::rotate(std::next(it).base(), it.base(), m_aPrepared.end());
                return m_aPrepared.back();
            }
        }
        if (m_aPrepared.size() >= kStatementCacheSize) {
            Run("DEALLOCATE " + m_aPrepared.front()->strName, What(_T("Cannot release a statement"), m_strDescription));
            m_aPrepared.erase(m_aPrepared.begin());
        }

        auto pPrepared = std::make_shared<Prepared>();
        pPrepared->key = StatementKey(key);
        pPrepared->strName = "qel_" + std::to_string(++m_nStatements);
        pPrepared->nParams = nParams;
        pPrepared->strSqlUtf8 = pPrepared->key.strSql.ToUtf8();
        int nPlaceholder = 0;
        for (char ch : pPrepared->strSqlUtf8) {
            if (ch == '?')
                pPrepared->strText += "$" + std::to_string(++nPlaceholder);
            else
                pPrepared->strText += ch;
        }
        const What what(_T("Cannot prepare query"), m_strDescription, &pPrepared->key.strSql);
        // Every value is a 64-bit integer: the server compares it with any
        // integer column, and with an index on it.
        const std::vector<Oid> aTypes(static_cast<std::size_t>(nParams), kOidInt8);
        if (!PQsendPrepare(m_pConn, pPrepared->strName.c_str(), pPrepared->strText.c_str(), nParams, aTypes.data()))
            FailConnection(what);
        Finish(what, PGRES_COMMAND_OK);
        if (!PQsendDescribePrepared(m_pConn, pPrepared->strName.c_str()))
            FailConnection(what);
        PGresult* pDescription = NextResult(&what);
        if (PQresultStatus(pDescription) == PGRES_COMMAND_OK) {
            const int nColumns = PQnfields(pDescription);
            bool bBinary = true;
            for (int i = 0; i < nColumns; ++i) {
                Column column;
                pPrepared->astrNames.push_back(CString::FromUtf8(PQfname(pDescription, i)));
                column.type = PQftype(pDescription, i);
                column.kind = KindOf(column.type);
                bBinary = bBinary && (column.kind == Kind::Integer || column.kind == Kind::Text);
                pPrepared->aColumns.push_back(std::move(column));
            }
            pPrepared->nFormat = bBinary ? 1 : 0;
        }
        Finish(what, PGRES_COMMAND_OK, pDescription);
        m_aPrepared.push_back(std::move(pPrepared));
        return m_aPrepared.back();
    }

    // With the lock held: forgets a statement the server no longer takes.
    void Forget(const std::shared_ptr<Prepared>& pPrepared)
    {
        m_aPrepared.erase(std::remove(m_aPrepared.begin(), m_aPrepared.end(), pPrepared), m_aPrepared.end());
        try {
            Run("DEALLOCATE " + pPrepared->strName, What(_T("Cannot release a statement"), m_strDescription));
        }
        catch (const CDBException&) {
            // Not there any more: nothing to release.
        }
    }

    // With the lock held: sends a prepared statement with its values.
    void Send(const Prepared& prepared, const std::vector<std::int64_t>& anParams, bool bRowByRow, const What& what)
    {
        const std::size_t nParams = anParams.size();
        if (m_apszParams.size() < nParams)
            MakeRoomForParams(nParams);
        char* pBytes = m_aParamBytes.data();
        for (std::size_t i = 0; i < nParams; ++i) {
            // Network byte order, as the binary format of int8 wants.
            auto n = static_cast<std::uint64_t>(anParams[i]);
            for (int b = 7; b >= 0; --b, n >>= 8)
                pBytes[i * 8 + static_cast<std::size_t>(b)] = static_cast<char>(n & 0xff);
        }
        if (!PQsendQueryPrepared(m_pConn, prepared.strName.c_str(), static_cast<int>(nParams), m_apszParams.data(),
                                 m_anParamLengths.data(), m_anParamFormats.data(), prepared.nFormat) ||
            (bRowByRow && !PQsetSingleRowMode(m_pConn)))
            FailConnection(what);
    }

    // With the lock held: whether the server still describes the prepared
    // statement as it did; a statement whose result changed raises 0A000.
    void Validate(const Prepared& prepared, const What& what)
    {
        if (!PQsendDescribePrepared(m_pConn, prepared.strName.c_str()))
            FailConnection(what);
        Finish(what, PGRES_COMMAND_OK);
    }

    // With the lock held: sends the query as a COPY of its rows in the
    // binary format, its values written into the text as 64-bit literals
    // (digits only, so they change nothing else of it).
    void SendCopy(const Prepared& prepared, const std::vector<std::int64_t>& anParams, const What& what)
    {
        std::string strCopy = "COPY (";
        std::size_t nParam = 0;
        for (char ch : prepared.strSqlUtf8) {
            if (ch != '?') {
                strCopy += ch;
                continue;
            }
            strCopy += '\'';
            strCopy += std::to_string(nParam < anParams.size() ? anParams[nParam] : 0);
            strCopy += "'::int8";
            ++nParam;
        }
        strCopy += ") TO STDOUT (FORMAT binary)";
        if (!PQsendQuery(m_pConn, strCopy.c_str()))
            FailConnection(what);
    }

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
    bool AwaitInput(const What* pWhat)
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

    // With the lock held: takes the rest of the statement's results, after
    // the first one (pFirst, when given), and raises the first failure.
    void Finish(const What& what, ExecStatusType eExpected, PGresult* pFirst = nullptr)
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
            if (strFailure.IsEmpty() && eStatus != eExpected && eStatus != PGRES_COMMAND_OK &&
                eStatus != PGRES_TUPLES_OK && eStatus != PGRES_EMPTY_QUERY) {
                strFailure = ServerMessage(pResult);
                strState = SqlState(pResult);
            }
            PQclear(pResult);
        }
        if (!strFailure.IsEmpty())
            AfxThrowDBException(what.Text() + _T(": ") + strFailure, strState);
        if (PQstatus(m_pConn) != CONNECTION_OK)
            FailConnection(what);
    }

    // With the lock held: runs statements whose results are not wanted.
    void Run(const std::string& strSql, const What& what)
    {
        if (!PQsendQuery(m_pConn, strSql.c_str()))
            FailConnection(what);
        Finish(what, PGRES_COMMAND_OK);
    }

    // With the lock held: the server's message of a failed result, with its
    // SQLSTATE in front.
    CString ServerMessage(const PGresult* pResult) const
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

    CString SqlState(const PGresult* pResult) const
    {
        const char* pszState = pResult != nullptr ? PQresultErrorField(pResult, PG_DIAG_SQLSTATE) : nullptr;
        if (pszState != nullptr)
            return CString::FromUtf8(pszState);
        return PQstatus(m_pConn) != CONNECTION_OK ? CString(_T("08006")) : CString();
    }

    // With the lock held: raises libpq's account of a failed call.
    [[noreturn]] void FailConnection(const What& what)
    {
        const CString strWhy = Tidy(PQerrorMessage(m_pConn));
        const bool bLost = PQstatus(m_pConn) != CONNECTION_OK;
        if (bLost) {
            m_bBroken = true;
            m_bInTransaction = false;
        }
        AfxThrowDBException(what.Text() + _T(": ") + Scrubbed(*m_pSettings, strWhy), bLost ? _T("08006") : CString());
    }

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
    bool FoundBroken()
    {
        if (m_pConn == nullptr || m_bBroken || PQstatus(m_pConn) != CONNECTION_OK)
            return true;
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

    // Room for nParams values of 8 bytes each, kept for the statements
    // after: their places, lengths and (binary) formats are set once here.
    void MakeRoomForParams(std::size_t nParams)
    {
        m_aParamBytes.resize(nParams * 8);
        m_apszParams.resize(nParams);
        m_anParamLengths.assign(nParams, 8);
        m_anParamFormats.assign(nParams, 1);
        for (std::size_t i = 0; i < nParams; ++i)
            m_apszParams[i] = m_aParamBytes.data() + i * 8;
    }

    void Disconnect() noexcept
    {
        if (m_pConn != nullptr) {
            PQfinish(m_pConn);
            m_pConn = nullptr;
        }
    }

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

// The sessions of one CQelDatabase. Lock order: a session's mutex, then the
// pool's; never the other way round.
//
// Which session a statement takes is decided by claim counts, one per
// session, that change without the pool's lock: a statement mostly finds the
// first session free and claims it with one compare-and-swap, and gives it
// back with one decrement. The lock only guards adding a session. A count is
// no exclusion: a session's own mutex serialises every call on it, and a
// cursor that finds its session shared takes the other one's rows into
// memory first (Session::Free), so a race between two claims costs at most
// a session shared that could have been free.
class Pool {
public:
    // A session and its claims. Entries below m_nSessions are set once and
    // never change until the pool goes, so a claim may keep a pointer to one.
    struct Entry {
        std::shared_ptr<Session> pSession;
        std::atomic<int> nClaims{0};   // statements and cursors using it
    };

    Pool(std::shared_ptr<const Settings> pSettings, CString strDescription)
        : m_pSettings(std::move(pSettings)), m_strDescription(std::move(strDescription))
    {
        auto pFirst = std::make_shared<Session>(m_pSettings, m_strDescription);
        {
            std::lock_guard<SessionMutex> lock(pFirst->Mutex());
            pFirst->Connect();
        }
        m_aEntries[0].pSession = std::move(pFirst);
        m_nSessions = 1;
    }

    const CString& Description() const noexcept { return m_strDescription; }

    // A session claimed for one statement or cursor, until Release: the first
    // one while the caller's transaction is open there or when it is free,
    // else one that is free, else a new one; when none can be had, the first.
    Entry& Claim(bool bFirst)
    {
        Entry& first = m_aEntries[0];
        if (bFirst || m_bFirstInTransaction.load(std::memory_order_acquire)) {
            first.nClaims.fetch_add(1, std::memory_order_acquire);
            return first;
        }
        if (TryClaim(first))
            return first;
        return ClaimOther();
    }

    static void Release(Entry& entry) noexcept { entry.nClaims.fetch_sub(1, std::memory_order_release); }

    // With the first session's lock held, after a statement of the caller's.
    void NoteFirstTransaction(bool bOpen) noexcept { m_bFirstInTransaction.store(bOpen, std::memory_order_release); }

private:
    static bool TryClaim(Entry& entry) noexcept
    {
        int nFree = 0;
        return entry.nClaims.compare_exchange_strong(nFree, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }

    Entry& ShareFirst() noexcept
    {
        m_aEntries[0].nClaims.fetch_add(1, std::memory_order_acquire);
        return m_aEntries[0];
    }

    // The first session is busy: a free one, or a new one.
    Entry& ClaimOther()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (std::size_t i = 0; i < m_nSessions; ++i) {
            if (TryClaim(m_aEntries[i]))
                return m_aEntries[i];
        }
        if (m_nSessions + m_nOpening >= kMaxSessions)
            return ShareFirst();
        ++m_nOpening;
        lock.unlock();
        std::shared_ptr<Session> pSession;
        try {
            pSession = std::make_shared<Session>(m_pSettings, m_strDescription);
            std::lock_guard<SessionMutex> sessionLock(pSession->Mutex());
            pSession->Connect();
        }
        catch (...) {
            // No further session now (the server's limit, say): share the first.
            pSession.reset();
        }
        lock.lock();
        --m_nOpening;
        if (!pSession)
            return ShareFirst();
        Entry& entry = m_aEntries[m_nSessions++];
        entry.pSession = std::move(pSession);
        entry.nClaims.store(1, std::memory_order_relaxed);
        return entry;
    }

    const std::shared_ptr<const Settings> m_pSettings;
    const CString m_strDescription;
    std::mutex m_mutex;
    std::array<Entry, kMaxSessions> m_aEntries;   // the first one first
    std::size_t m_nSessions = 0;                  // entries in use; guarded by m_mutex
    std::size_t m_nOpening = 0;
    std::atomic<bool> m_bFirstInTransaction{false};
};

// A claim on a session, given back however the scope ends.
class Claim {
public:
    Claim(std::shared_ptr<Pool> pPool, bool bFirst)
        : m_pPool(std::move(pPool)), m_entry(m_pPool->Claim(bFirst)), m_session(*m_entry.pSession)
    {
    }
    ~Claim() { Give(); }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    Session& operator*() const noexcept { return m_session; }
    Session* operator->() const noexcept { return &m_session; }

    void Give() noexcept
    {
        if (m_bHeld) {
            m_bHeld = false;
            Pool::Release(m_entry);
        }
    }

private:
    const std::shared_ptr<Pool> m_pPool;   // keeps the entry and its session
    Pool::Entry& m_entry;
    Session& m_session;
    bool m_bHeld = true;
};

void GiveBack(Stream& stream) noexcept
{
    if (stream.pClaim != nullptr)
        stream.pClaim->Give();
}

SpareSlot<void> g_spareCursor;

// A query's rows. A query that gave many rows on this session before, or
// that runs here for the first time, streams: it is sent as a COPY of its
// rows in the binary format, which libpq hands over one row at a time as one
// buffer each, so that a list of any length holds only the row being read and
// costs little more per row than the row itself. One that gave a few rows
// runs as its prepared statement, spared the server's parse and plan, and is
// taken whole. A query with columns that are neither integers nor text runs
// as its prepared statement with its results as text, row by row (libpq's
// single-row mode) until it is known to give a few.
class PgCursor final : public Cursor {
public:
    // A lookup opens and closes a cursor: the memory of the last one closed
    // serves the next. Every block is of this final class's size.
    static void* operator new(std::size_t nBytes) { return g_spareCursor.Allocate(nBytes); }
    static void operator delete(void* p) noexcept { g_spareCursor.Deallocate(p); }

    // key: the query's text, or the shape of a record set's query.
    template <typename Key>
    PgCursor(const std::shared_ptr<Pool>& pPool, const Key& key, const std::vector<std::int64_t>& anParams)
        : m_claim(pPool, false)
    {
        Session& session = *m_claim;
        std::lock_guard<SessionMutex> lock(session.Mutex());
        try {
            Open(session, key, anParams);
        }
        catch (...) {
            if (m_stream.bArriving) {
                session.Abandon();
                Stop(session);
            }
            throw;
        }
    }

    ~PgCursor() override
    {
        // What libpq handed over is the cursor's own.
        if (m_pResult != nullptr)
            PQclear(m_pResult);
        if (m_pRow != nullptr)
            PQfreemem(m_pRow);
        if (m_bAllTaken)
            return;   // nothing of it is left on the session
        Session& session = *m_claim;
        std::lock_guard<SessionMutex> lock(session.Mutex());
        if (m_stream.bArriving) {
            // Closed before its end: the server is asked to stop sending.
            if (PGcancel* pCancel = PQgetCancel(session.Conn())) {
                char szError[256];
                PQcancel(pCancel, szError, sizeof szError);
                PQfreeCancel(pCancel);
            }
            try {
                Drain(session);
            }
            catch (const CDBException&) {
                // The session is connected afresh before its next statement.
            }
        }
    }

    bool Next() override
    {
        if (m_bCopy)
            return NextCopyRow();
        if (m_pResult != nullptr && ++m_nRow < m_nRows) {
            ++m_nDelivered;
            m_bOnRow = true;
            return true;
        }
        m_bOnRow = false;
        if (m_pResult != nullptr) {
            PQclear(m_pResult);
            m_pResult = nullptr;
        }
        if (m_bDone)
            return false;
        Session& session = *m_claim;
        std::lock_guard<SessionMutex> lock(session.Mutex());
        for (;;) {
            PGresult* pResult = TakeResult(session);
            if (pResult == nullptr) {
                End();
                return false;
            }
            if (!IsRows(pResult))
                Fail(session, pResult);
            if (PQntuples(pResult) > 0) {
                m_pResult = pResult;
                m_nRow = 0;
                m_nRows = PQntuples(pResult);
                ++m_nDelivered;
                m_bOnRow = true;
                return true;
            }
            PQclear(pResult);   // the end of a result in single-row mode
        }
    }

    int ColumnCount() const override { return static_cast<int>(m_pPrepared->aColumns.size()); }

    const CString& ColumnName(int nColumn) const override
    {
        ColumnAt(nColumn);   // in range
        return m_pPrepared->astrNames[static_cast<std::size_t>(nColumn)];
    }

    const CString* ColumnNames() const noexcept override { return m_pPrepared->astrNames.data(); }

    IntRead ReadInt64(int nColumn, std::int64_t& nValue) override
    {
        const Column& column = ColumnAt(nColumn);
        const Field field = FieldAt(nColumn);
        if (field.p == nullptr)
            return IntRead::Null;
        if (column.kind == Kind::Integer && m_bBinary) {
            nValue = BigEndian(field.p, field.n);
            return IntRead::Ok;
        }
        switch (column.kind) {
        case Kind::Bytes:
            return IntRead::NotInteger;
        case Kind::Number:
            m_strDecoded.SetUtf8(std::string_view(field.p, static_cast<std::size_t>(field.n)));
            return IntegerFromNumberText(m_strDecoded.View(), nValue);
        default:
            return IntegerFromText(std::string_view(field.p, static_cast<std::size_t>(field.n)), nValue);
        }
    }

    bool ReadText(int nColumn, CString& strValue) override
    {
        const Column& column = ColumnAt(nColumn);
        const Field field = FieldAt(nColumn);
        if (field.p == nullptr) {
            strValue.Empty();
            return false;
        }
        if (column.kind == Kind::Integer && m_bBinary)
            FormatDecimal(BigEndian(field.p, field.n), strValue);
        else
            strValue.SetUtf8(std::string_view(field.p, static_cast<std::size_t>(field.n)));
        return true;
    }

private:
    // A value of the current row: its bytes, or null for SQL NULL.
    struct Field {
        const char* p = nullptr;
        int n = 0;
    };

    // With the session's lock held: runs the query and takes its first
    // result, or the first row of its COPY.
    template <typename Key>
    void Open(Session& session, const Key& key, const std::vector<std::int64_t>& anParams)
    {
        const What what(_T("Cannot run query"), session.Description(), &key);
        session.Ready(what);
        const bool bInTransaction = session.InTransaction();
        // A session that turns out broken once the statement is sent (a
        // server restarted since), or a statement the server no longer takes
        // as prepared (its table changed), gets one more try: no row has
        // reached the caller yet, and a query changes nothing.
        for (int nTry = 0;; ++nTry) {
            try {
                m_pPrepared = session.Prepare(key, static_cast<int>(anParams.size()));
                const long long nLast = m_pPrepared->nLastRows;
                const bool bFew = nLast >= 0 && nLast <= kFewRows;
                m_bCopy = m_pPrepared->nFormat == 1 && !bFew;
                m_bBinary = m_pPrepared->nFormat == 1;
                if (m_bCopy) {
                    session.Validate(*m_pPrepared, what);
                    session.SendCopy(*m_pPrepared, anParams, what);
                } else {
                    session.Send(*m_pPrepared, anParams, !bFew, what);
                }
                if (m_bCopy)
                    m_aFields.assign(m_pPrepared->aColumns.size(), Field());
                m_stream.nRead = m_stream.nRowsRead = 0;
                m_stream.aPending.clear();
                m_stream.aRows.clear();
                m_stream.bArriving = true;
                m_stream.pClaim = &m_claim;
                session.Attach(&m_stream);
                PGresult* pFirst = TakeResult(session);
                if (pFirst == nullptr || IsRows(pFirst)) {
                    Start(session, pFirst);
                    return;
                }
                const CString strState = session.SqlState(pFirst);
                const CString strFailure = session.ServerMessage(pFirst);
                PQclear(pFirst);
                Drain(session);
                AfxThrowDBException(what.Text() + _T(": ") + strFailure, strState);
            }
            catch (const CDBException& e) {
                if (m_stream.bArriving)
                    throw;   // unfinished: the caller's handler makes the session start afresh
                const bool bLost = session.Lost();
                if (nTry == 0 && bLost && !bInTransaction) {
                    session.Reconnect(what);
                    continue;
                }
                if (nTry == 0 && !bLost && e.m_strSqlState == _T("0A000") && m_pPrepared) {
                    session.Forget(m_pPrepared);
                    continue;
                }
                throw;
            }
        }
    }

    bool IsRows(const PGresult* pResult) const noexcept
    {
        const ExecStatusType eStatus = PQresultStatus(pResult);
        return m_bCopy ? eStatus == PGRES_COPY_OUT : eStatus == PGRES_SINGLE_TUPLE || eStatus == PGRES_TUPLES_OK;
    }

    // A signed integer of 2, 4 or 8 bytes in network byte order; the usual
    // lengths spelt out, which the compiler reads as one load.
    static std::int64_t BigEndian(const char* p, int nLength) noexcept
    {
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        if (nLength == 8)
            return static_cast<std::int64_t>(
                (std::uint64_t{u[0]} << 56) | (std::uint64_t{u[1]} << 48) | (std::uint64_t{u[2]} << 40) |
                (std::uint64_t{u[3]} << 32) | (std::uint64_t{u[4]} << 24) | (std::uint64_t{u[5]} << 16) |
                (std::uint64_t{u[6]} << 8) | std::uint64_t{u[7]});
        if (nLength == 4)
            return static_cast<std::int32_t>((std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) |
                                             (std::uint32_t{u[2]} << 8) | std::uint32_t{u[3]});
        std::uint64_t n = 0;
        for (int i = 0; i < nLength; ++i)
            n = (n << 8) | static_cast<unsigned char>(p[i]);
        if (nLength < 8 && nLength > 0 && (static_cast<unsigned char>(p[0]) & 0x80) != 0)
            n |= ~std::uint64_t{0} << (nLength * 8);   // sign-extended
        return static_cast<std::int64_t>(n);
    }

    What ReadWhat() const { return What(_T("Cannot read query"), m_claim->Description(), &m_pPrepared->key.strSql); }

    // With the session's lock held: the next result of this cursor, from
    // what was taken into memory for it or from the session.
    PGresult* TakeResult(Session& session)
    {
        if (m_stream.nRead < m_stream.aPending.size())
            return m_stream.aPending[m_stream.nRead++];
        if (!m_stream.bArriving)
            return nullptr;
        PGresult* pResult = nullptr;
        try {
            const What what = ReadWhat();
            pResult = session.NextResult(&what);
        }
        catch (...) {
            Stop(session);
            throw;
        }
        if (pResult == nullptr)
            Stop(session);
        return pResult;
    }

    // With the session's lock held: the next row of this cursor's COPY and
    // its length, or -1 when the rows are done.
    int TakeCopyRow(Session& session, char** ppRow)
    {
        if (m_stream.nRowsRead < m_stream.aRows.size()) {
            const auto& row = m_stream.aRows[m_stream.nRowsRead++];
            *ppRow = row.first;
            return row.second;
        }
        if (!m_stream.bCopyRows)
            return -1;
        int nBytes = -1;
        try {
            const What what = ReadWhat();
            nBytes = session.NextCopyRow(ppRow, &what);
        }
        catch (...) {
            Stop(session);
            throw;
        }
        if (nBytes < 0)
            m_stream.bCopyRows = false;
        return nBytes;
    }

    // With the session's lock held: no more rows arrive for this cursor, and
    // its session may serve others.
    void Stop(Session& session) noexcept
    {
        m_stream.bArriving = false;
        m_stream.bCopyRows = false;
        session.Detach(&m_stream);
        GiveBack(m_stream);
    }

    // With the session's lock held: discards the rest of the rows and results.
    void Drain(Session& session)
    {
        char* pRow = nullptr;
        while (TakeCopyRow(session, &pRow) >= 0)
            PQfreemem(pRow);
        while (PGresult* pResult = TakeResult(session))
            PQclear(pResult);
    }

    // With the session's lock held: the first result is in. A result taken
    // whole holds every row: the end of the statement is read at once, and
    // the session is free for others while the caller reads the rows.
    void Start(Session& session, PGresult* pFirst)
    {
        if (m_bCopy) {
            PQclear(pFirst);
            m_stream.bCopyRows = true;
            m_bHeader = true;
            return;
        }
        if (pFirst != nullptr && PQresultStatus(pFirst) == PGRES_TUPLES_OK) {
            // A statement gives no result after its rows but a failure.
            while (PGresult* pResult = TakeResult(session)) {
                PQclear(pFirst);
                Fail(session, pResult);
            }
            m_bDone = true;
            m_bAllTaken = true;
            m_pPrepared->nLastRows = PQntuples(pFirst);
        }
        m_pResult = pFirst;
        m_nRows = pFirst != nullptr ? PQntuples(pFirst) : 0;
        m_nRow = -1;   // the first Next stands on row 0
        if (pFirst != nullptr && m_nRows == 0) {
            PQclear(pFirst);
            m_pResult = nullptr;
        }
        if (pFirst == nullptr)
            m_bDone = true;
    }

    // The end of the rows: how many there were tells the next run of the
    // statement how to fetch them.
    void End() noexcept
    {
        m_bDone = true;
        m_pPrepared->nLastRows = m_nDelivered;
    }

    // With the session's lock held: raises a failed result, which ends the rows.
    [[noreturn]] void Fail(Session& session, PGresult* pResult)
    {
        const CString strState = session.SqlState(pResult);
        const CString strFailure = session.ServerMessage(pResult);
        PQclear(pResult);
        m_bDone = true;
        try {
            Drain(session);
        }
        catch (const CDBException&) {
            // The first failure is the one to tell.
        }
        AfxThrowDBException(ReadWhat().Text() + _T(": ") + strFailure, strState);
    }

    bool NextCopyRow()
    {
        if (m_pRow != nullptr) {
            PQfreemem(m_pRow);
            m_pRow = nullptr;
        }
        m_bOnRow = false;
        if (m_bDone)
            return false;
        Session& session = *m_claim;
        std::lock_guard<SessionMutex> lock(session.Mutex());
        for (;;) {
            char* pRow = nullptr;
            const int nBytes = TakeCopyRow(session, &pRow);
            if (nBytes < 0) {
                // How the COPY ended: its result, then the end of its results.
                while (PGresult* pResult = TakeResult(session)) {
                    if (PQresultStatus(pResult) != PGRES_COMMAND_OK)
                        Fail(session, pResult);
                    PQclear(pResult);
                }
                if (!m_stream.strFailure.IsEmpty()) {
                    m_bDone = true;
                    AfxThrowDBException(ReadWhat().Text() + _T(": ") + m_stream.strFailure, m_stream.strFailureState);
                }
                End();
                return false;
            }
            m_pRow = pRow;
            if (SplitCopyRow(nBytes)) {
                ++m_nDelivered;
                m_bOnRow = true;
                return true;
            }
            PQfreemem(m_pRow);
            m_pRow = nullptr;
        }
    }

    // A row of a binary COPY: a field count, then each field's length (-1
    // for NULL) and bytes; the first one comes after the COPY's header, and
    // a count of -1 marks the end. False when the buffer holds no row.
    bool SplitCopyRow(int nBytes)
    {
        static const char kSignature[] = "PGCOPY\n\377\r\n";
        const char* p = m_pRow;
        const char* const pEnd = m_pRow + nBytes;
        if (m_bHeader) {
            if (nBytes < 19 || std::memcmp(p, kSignature, 11) != 0)
                Malformed();
            const std::int64_t nExtension = BigEndian(p + 15, 4);
            if (nExtension < 0 || nExtension > pEnd - p - 19)
                Malformed();
            p += 19 + nExtension;
            m_bHeader = false;
        }
        if (pEnd - p < 2)
            return false;
        const std::int64_t nFields = BigEndian(p, 2);
        p += 2;
        if (nFields == -1)
            return false;
        if (nFields != static_cast<std::int64_t>(m_aFields.size()))
            Malformed();
        for (Field& field : m_aFields) {
            if (pEnd - p < 4)
                Malformed();
            const std::int64_t nLength = BigEndian(p, 4);
            p += 4;
            if (nLength < 0) {
                field = Field();
                continue;
            }
            if (nLength > pEnd - p)
                Malformed();
            field.p = p;
            field.n = static_cast<int>(nLength);
            p += nLength;
        }
        return true;
    }

    [[noreturn]] void Malformed() const
    {
        AfxThrowDBException(ReadWhat().Text() + _T(": the server sent a row that does not fit the query's columns"));
    }

    const Column& ColumnAt(int nColumn) const
    {
        const std::vector<Column>& aColumns = m_pPrepared->aColumns;
        if (nColumn < 0 || static_cast<std::size_t>(nColumn) >= aColumns.size())
            OutOfRange(nColumn);
        return aColumns[static_cast<std::size_t>(nColumn)];
    }

    [[noreturn, gnu::noinline, gnu::cold]] void OutOfRange(int nColumn) const
    {
        AfxThrowDBException(_T("Column ") + Decimal(nColumn) + _T(" is out of range in ") + ReadWhat().Text());
    }

    // A value of the current row: of the COPY row as split, or of the result.
    Field FieldAt(int nColumn) const
    {
        if (!m_bOnRow)
            NoRow();
        if (m_bCopy)
            return m_aFields[static_cast<std::size_t>(nColumn)];
        // Only an empty value may be NULL: asked only then.
        const int nLength = PQgetlength(m_pResult, m_nRow, nColumn);
        if (nLength == 0 && PQgetisnull(m_pResult, m_nRow, nColumn))
            return Field();
        return {PQgetvalue(m_pResult, m_nRow, nColumn), nLength};
    }

    [[noreturn, gnu::noinline, gnu::cold]] void NoRow() const
    {
        AfxThrowDBException(ReadWhat().Text() + _T(": there is no current row"));
    }

    Claim m_claim;
    std::shared_ptr<Prepared> m_pPrepared;
    Stream m_stream;
    bool m_bCopy = false;            // the rows come from a COPY
    bool m_bBinary = false;          // values in the binary format
    bool m_bHeader = false;          // the COPY's header is still to come
    bool m_bOnRow = false;           // a row is current: of the COPY, or m_nRow of m_pResult
    PGresult* m_pResult = nullptr;   // holds the current row of a result
    int m_nRow = -1;
    int m_nRows = 0;
    char* m_pRow = nullptr;          // the current COPY row, libpq's
    std::vector<Field> m_aFields;    // of the current COPY row
    long long m_nDelivered = 0;
    bool m_bDone = false;
    bool m_bAllTaken = false;   // every result is the cursor's: it needs its session no more
    CString m_strDecoded;   // the text of a number column read as an integer
};

class PgConnection final : public Connection {
public:
    explicit PgConnection(std::shared_ptr<Pool> pPool) : m_pPool(std::move(pPool)) {}

    std::unique_ptr<Cursor> Query(const CString& strSql, const std::vector<std::int64_t>& anParams) override
    {
        return std::make_unique<PgCursor>(m_pPool, strSql, anParams);
    }

    // A record set's query: a shape prepared on the session before is found
    // without forming its text.
    std::unique_ptr<Cursor> Select(const QueryShape& shape, const std::vector<std::int64_t>& anParams) override
    {
        return std::make_unique<PgCursor>(m_pPool, shape, anParams);
    }

    // The caller's statements, on the first session, where its transaction
    // stays. They may write, so a session found broken is connected afresh
    // before they are sent but never sent twice.
    void Execute(const CString& strSql) override
    {
        Claim session(m_pPool, true);
        std::lock_guard<SessionMutex> lock(session->Mutex());
        // The caller's SQL may hold values of any kind: no message quotes it.
        const What what(_T("Cannot execute SQL"), m_pPool->Description());
        session->Ready(what);
        try {
            session->Run(strSql.ToUtf8(), what);
        }
        catch (...) {
            NoteTransaction(*session);
            throw;
        }
        NoteTransaction(*session);
    }

    CString Describe() const override { return m_pPool->Description(); }

private:
    void NoteTransaction(Session& session) noexcept
    {
        // A lost session has no transaction left.
        if (!session.Lost())
            session.NoteTransaction();
        m_pPool->NoteFirstTransaction(!session.Lost() && session.InTransaction());
    }

    const std::shared_ptr<Pool> m_pPool;
};

}  // namespace

std::unique_ptr<Connection> OpenPostgres(const ConnectString& connect, DWORD dwOptions)
{
    const CString strDescription = _T("PostgreSQL database '") + connect.Masked() + _T("'");
    auto pSettings = std::make_shared<const Settings>(ReadSettings(connect, dwOptions, strDescription));
    return std::make_unique<PgConnection>(std::make_shared<Pool>(std::move(pSettings), strDescription));
}

}  // namespace QelDb
