// PostgresEngine.cpp - the PostgreSQL engine, on libpq.
//
// A CQelDatabase holds a few sessions (server connections). The first one runs
// every statement of ExecuteSQL, and every query while the caller has a
// transaction open there; other queries take any session that is free, so a
// list still being read holds only its own session. Rows arrive one at a time
// while the caller reads them (libpq's single-row mode), so a list never
// waits for the whole result and never holds it all. When a query needs a
// session whose rows are still arriving for another cursor (the caller's own
// transaction, or every session busy), that cursor's remaining rows are taken
// into its own memory first.
//
// Each session prepares a query once, under a name of its own, and runs it
// again by name; results come in the binary format when every column is an
// integer or text (integers as 2, 4 or 8 bytes, text as its UTF-8), else as
// text.
#include <libpq-fe.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../internal/ConnectString.h"
#include "../internal/Engine.h"
#include "../QelDatabase.h"
#include "../internal/ValueRules.h"

namespace QelDb {
namespace {

// Sessions per CQelDatabase, the first one included.
constexpr std::size_t kMaxSessions = 8;
// Statements kept prepared per session; the least recently used one makes room.
constexpr std::size_t kStatementCacheSize = 32;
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

// A result column of a prepared statement.
struct Column {
    CString strName;
    std::string strNameUtf8;
    Oid type = 0;
    Kind kind = Kind::Other;
};

// A statement prepared on one session, as the server described it.
struct Prepared {
    CString strSql;   // as the record set built it: the key
    std::string strName;
    std::string strText;   // as sent: '?' numbered $1, $2, ...
    int nParams = 0;
    int nFormat = 0;       // of the results: 1 binary, 0 text
    std::vector<Column> aColumns;
};

class Claim;

// The rows of one query as libpq hands them over: result after result, each
// of one row in single-row mode. Belongs to a cursor; while its rows are
// still arriving it is also known to its session, which may make it take
// the rest into memory. Its state is guarded by the session's mutex.
struct Stream {
    std::deque<PGresult*> aPending;   // taken from the session, not read yet
    bool bArriving = false;           // more may come from the session
    CString strFailure;               // how the rows ended, when they did not end well
    CString strFailureState;
    Claim* pClaim = nullptr;          // on the session, given back once no more rows arrive

    ~Stream()
    {
        for (PGresult* pResult : aPending)
            PQclear(pResult);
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

    std::mutex& Mutex() noexcept { return m_mutex; }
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
            Run("SET default_transaction_read_only = on", _T("Cannot open ") + m_strDescription + _T(" read-only"));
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
    void Ready(const CString& strWhat)
    {
        Free();
        if (!FoundBroken())
            return;
        if (m_bInTransaction) {
            m_bInTransaction = false;
            m_bBroken = true;
            AfxThrowDBException(strWhat + _T(": the connection was lost inside a transaction, which is gone"),
                                _T("08007"));
        }
        Reconnect(strWhat);
    }

    void Reconnect(const CString& strWhat)
    {
        m_aPrepared.clear();   // gone with the old session
        m_bInTransaction = false;
        m_bBroken = true;
        try {
            Connect();
        }
        catch (const CDBException& e) {
            AfxThrowDBException(strWhat + _T(": ") + e.m_strError, e.m_strSqlState);
        }
        m_bBroken = false;
    }

    // With the lock held: the statement prepared for strSql on this session,
    // prepared and described now when it is new here.
    std::shared_ptr<const Prepared> Prepare(const CString& strSql, int nParams)
    {
        for (auto it = m_aPrepared.begin(); it != m_aPrepared.end(); ++it) {
            if ((*it)->strSql == strSql) {
                std::shared_ptr<const Prepared> pPrepared = *it;
                if (it + 1 != m_aPrepared.end()) {
                    m_aPrepared.erase(it);
                    m_aPrepared.push_back(pPrepared);
                }
                return pPrepared;
            }
        }
        if (m_aPrepared.size() >= kStatementCacheSize) {
            Run("DEALLOCATE " + m_aPrepared.front()->strName, _T("Cannot release a statement on ") + m_strDescription);
            m_aPrepared.erase(m_aPrepared.begin());
        }

        auto pPrepared = std::make_shared<Prepared>();
        pPrepared->strSql = strSql;
        pPrepared->strName = "qel_" + std::to_string(++m_nStatements);
        pPrepared->nParams = nParams;
        int nPlaceholder = 0;
        for (char ch : strSql.ToUtf8()) {
            if (ch == '?')
                pPrepared->strText += "$" + std::to_string(++nPlaceholder);
            else
                pPrepared->strText += ch;
        }
        const CString strWhat = _T("Cannot prepare query '") + CString::FromUtf8(pPrepared->strText) + _T("' on ") +
                                m_strDescription;
        // Every value is a 64-bit integer: the server compares it with any
        // integer column, and with an index on it.
        const std::vector<Oid> aTypes(static_cast<std::size_t>(nParams), kOidInt8);
        if (!PQsendPrepare(m_pConn, pPrepared->strName.c_str(), pPrepared->strText.c_str(), nParams, aTypes.data()))
            FailConnection(strWhat);
        Finish(strWhat, PGRES_COMMAND_OK);
        if (!PQsendDescribePrepared(m_pConn, pPrepared->strName.c_str()))
            FailConnection(strWhat);
        PGresult* pDescription = NextResult(&strWhat);
        if (PQresultStatus(pDescription) == PGRES_COMMAND_OK) {
            const int nColumns = PQnfields(pDescription);
            bool bBinary = true;
            for (int i = 0; i < nColumns; ++i) {
                Column column;
                column.strNameUtf8 = PQfname(pDescription, i);
                column.strName = CString::FromUtf8(column.strNameUtf8);
                column.type = PQftype(pDescription, i);
                column.kind = KindOf(column.type);
                bBinary = bBinary && (column.kind == Kind::Integer || column.kind == Kind::Text);
                pPrepared->aColumns.push_back(std::move(column));
            }
            pPrepared->nFormat = bBinary ? 1 : 0;
        }
        Finish(strWhat, PGRES_COMMAND_OK, pDescription);
        m_aPrepared.push_back(pPrepared);
        return pPrepared;
    }

    // With the lock held: forgets a statement the server no longer takes.
    void Forget(const std::shared_ptr<const Prepared>& pPrepared)
    {
        m_aPrepared.erase(std::remove(m_aPrepared.begin(), m_aPrepared.end(), pPrepared), m_aPrepared.end());
        try {
            Run("DEALLOCATE " + pPrepared->strName, CString());
        }
        catch (const CDBException&) {
            // Not there any more: nothing to release.
        }
    }

    // With the lock held: sends a prepared statement with its values.
    void Send(const Prepared& prepared, const std::vector<std::int64_t>& anParams, const CString& strWhat)
    {
        constexpr std::size_t kInline = 8;
        char aInline[kInline][8];
        std::vector<char> aMore;
        const char* apszInline[kInline];
        std::vector<const char*> apszMore;
        int anInline[kInline];
        std::vector<int> anMore;
        const std::size_t nParams = anParams.size();
        char* pValues = aInline[0];
        const char** ppszValues = apszInline;
        int* pnLengths = anInline;
        if (nParams > kInline) {
            aMore.resize(nParams * 8);
            apszMore.resize(nParams);
            anMore.resize(nParams);
            pValues = aMore.data();
            ppszValues = apszMore.data();
            pnLengths = anMore.data();
        }
        for (std::size_t i = 0; i < nParams; ++i) {
            // Network byte order, as the binary format of int8 wants.
            auto n = static_cast<std::uint64_t>(anParams[i]);
            char* p = pValues + i * 8;
            for (int b = 7; b >= 0; --b, n >>= 8)
                p[b] = static_cast<char>(n & 0xff);
            ppszValues[i] = p;
            pnLengths[i] = 8;
        }
        int anInlineFormats[kInline] = {1, 1, 1, 1, 1, 1, 1, 1};
        std::vector<int> anMoreFormats;
        const int* pnFormats = anInlineFormats;
        if (nParams > kInline) {
            anMoreFormats.assign(nParams, 1);
            pnFormats = anMoreFormats.data();
        }
        if (!PQsendQueryPrepared(m_pConn, prepared.strName.c_str(), static_cast<int>(nParams), ppszValues, pnLengths,
                                 pnFormats, prepared.nFormat) ||
            !PQsetSingleRowMode(m_pConn))
            FailConnection(strWhat);
    }

    // With the lock held: the next result of the statement in progress, or
    // null once it is done. Raises when the server stays silent too long; the
    // session is then connected afresh before its next statement.
    PGresult* NextResult(const CString* pstrWhat)
    {
        while (PQisBusy(m_pConn)) {
            const int nSocket = PQsocket(m_pConn);
            if (nSocket < 0)
                break;   // PQgetResult tells what went wrong
            pollfd fd{nSocket, POLLIN, 0};
            const int nTimeout = m_pSettings->nQueryTimeoutMs > 0 ? m_pSettings->nQueryTimeoutMs : -1;
            const int rc = poll(&fd, 1, nTimeout);
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc == 0) {
                m_bBroken = true;
                m_bInTransaction = false;
                AfxThrowDBException((pstrWhat != nullptr ? *pstrWhat : _T("Cannot read from ") + m_strDescription) +
                                        _T(": the server gave no answer within ") +
                                        Decimal(m_pSettings->nQueryTimeoutMs / 1000) + _T(" seconds"),
                                    _T("HYT00"));
            }
            if (!PQconsumeInput(m_pConn))
                break;
        }
        return PQgetResult(m_pConn);
    }

    // With the lock held: takes the rest of the statement's results, after
    // the first one (pFirst, when given), and raises the first failure.
    void Finish(const CString& strWhat, ExecStatusType eExpected, PGresult* pFirst = nullptr)
    {
        CString strFailure;
        CString strState;
        for (PGresult* pResult = pFirst != nullptr ? pFirst : NextResult(&strWhat); pResult != nullptr;
             pResult = NextResult(&strWhat)) {
            const ExecStatusType eStatus = PQresultStatus(pResult);
            if (eStatus == PGRES_COPY_IN || eStatus == PGRES_COPY_OUT || eStatus == PGRES_COPY_BOTH) {
                // No data to copy comes from here or goes anywhere: COPY FROM
                // STDIN is ended at once, which the server reports as its failure.
                PQclear(pResult);
                if (eStatus != PGRES_COPY_IN || PQputCopyEnd(m_pConn, "no data is copied through this client") != 1) {
                    Abandon();
                    AfxThrowDBException(strWhat + _T(": COPY to the client is not supported"));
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
            AfxThrowDBException(strWhat + _T(": ") + strFailure, strState);
        if (PQstatus(m_pConn) != CONNECTION_OK)
            FailConnection(strWhat);
    }

    // With the lock held: runs statements whose results are not wanted.
    void Run(const std::string& strSql, const CString& strWhat)
    {
        if (!PQsendQuery(m_pConn, strSql.c_str()))
            FailConnection(strWhat);
        Finish(strWhat, PGRES_COMMAND_OK);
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
    [[noreturn]] void FailConnection(const CString& strWhat)
    {
        const CString strWhy = Tidy(PQerrorMessage(m_pConn));
        const bool bLost = PQstatus(m_pConn) != CONNECTION_OK;
        if (bLost) {
            m_bBroken = true;
            m_bInTransaction = false;
        }
        AfxThrowDBException(strWhat + _T(": ") + Scrubbed(*m_pSettings, strWhy), bLost ? _T("08006") : CString());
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

    void Disconnect() noexcept
    {
        if (m_pConn != nullptr) {
            PQfinish(m_pConn);
            m_pConn = nullptr;
        }
    }

    const std::shared_ptr<const Settings> m_pSettings;
    const CString m_strDescription;
    std::mutex m_mutex;
    PGconn* m_pConn = nullptr;
    bool m_bBroken = false;          // to be connected afresh before the next statement
    bool m_bInTransaction = false;   // the caller's, by ExecuteSQL
    Stream* m_pStream = nullptr;
    std::vector<std::shared_ptr<const Prepared>> m_aPrepared;   // most recently used last
    unsigned m_nStatements = 0;
};

// The sessions of one CQelDatabase. Lock order: a session's mutex, then the
// pool's; never the other way round.
class Pool {
public:
    Pool(std::shared_ptr<const Settings> pSettings, CString strDescription)
        : m_pSettings(std::move(pSettings)), m_strDescription(std::move(strDescription))
    {
        auto pFirst = std::make_shared<Session>(m_pSettings, m_strDescription);
        {
            std::lock_guard<std::mutex> lock(pFirst->Mutex());
            pFirst->Connect();
        }
        m_aSessions.push_back({pFirst, 0});
        m_aSessions.reserve(kMaxSessions);
    }

    const CString& Description() const noexcept { return m_strDescription; }

    // A session claimed for one statement or cursor, until Release: the first
    // one while the caller's transaction is open there or when it is free,
    // else one that is free, else a new one; when none can be had, the first.
    std::shared_ptr<Session> Claim(bool bFirst)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (bFirst || m_bFirstInTransaction)
            return ClaimAt(0);
        for (std::size_t i = 0; i < m_aSessions.size(); ++i) {
            if (m_aSessions[i].nClaims == 0)
                return ClaimAt(i);
        }
        if (m_aSessions.size() + m_nOpening >= kMaxSessions)
            return ClaimAt(0);
        ++m_nOpening;
        lock.unlock();
        std::shared_ptr<Session> pSession;
        try {
            pSession = std::make_shared<Session>(m_pSettings, m_strDescription);
            std::lock_guard<std::mutex> sessionLock(pSession->Mutex());
            pSession->Connect();
        }
        catch (...) {
            // No further session now (the server's limit, say): share the first.
            pSession.reset();
        }
        lock.lock();
        --m_nOpening;
        if (!pSession)
            return ClaimAt(0);
        m_aSessions.push_back({pSession, 1});
        return pSession;
    }

    void Release(const Session* pSession) noexcept
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Entry& entry : m_aSessions) {
            if (entry.pSession.get() == pSession) {
                --entry.nClaims;
                return;
            }
        }
    }

    // With the first session's lock held, after a statement of the caller's.
    void NoteFirstTransaction(bool bOpen) noexcept
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bFirstInTransaction = bOpen;
    }

private:
    struct Entry {
        std::shared_ptr<Session> pSession;
        int nClaims;   // statements and cursors using it
    };

    std::shared_ptr<Session> ClaimAt(std::size_t i)
    {
        ++m_aSessions[i].nClaims;
        return m_aSessions[i].pSession;
    }

    const std::shared_ptr<const Settings> m_pSettings;
    const CString m_strDescription;
    std::mutex m_mutex;
    std::vector<Entry> m_aSessions;   // the first one first
    std::size_t m_nOpening = 0;
    bool m_bFirstInTransaction = false;
};

// A claim on a session, given back however the scope ends.
class Claim {
public:
    Claim(std::shared_ptr<Pool> pPool, bool bFirst) : m_pPool(std::move(pPool)), m_pSession(m_pPool->Claim(bFirst)) {}
    ~Claim() { Give(); }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    Session& operator*() const noexcept { return *m_pSession; }
    Session* operator->() const noexcept { return m_pSession.get(); }
    const std::shared_ptr<Session>& Get() const noexcept { return m_pSession; }
    Pool& GetPool() const noexcept { return *m_pPool; }

    void Give() noexcept
    {
        if (m_bHeld) {
            m_bHeld = false;
            m_pPool->Release(m_pSession.get());
        }
    }

private:
    const std::shared_ptr<Pool> m_pPool;
    const std::shared_ptr<Session> m_pSession;
    bool m_bHeld = true;
};

void GiveBack(Stream& stream) noexcept
{
    if (stream.pClaim != nullptr)
        stream.pClaim->Give();
}

class PgCursor final : public Cursor {
public:
    PgCursor(const std::shared_ptr<Pool>& pPool, const CString& strSql, const std::vector<std::int64_t>& anParams)
        : m_claim(pPool, false)
    {
        Session& session = *m_claim;
        std::lock_guard<std::mutex> lock(session.Mutex());
        try {
            Open(session, strSql, anParams);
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
        Session& session = *m_claim;
        std::lock_guard<std::mutex> lock(session.Mutex());
        if (m_pResult != nullptr)
            PQclear(m_pResult);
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
        if (m_pResult != nullptr && ++m_nRow < m_nRows)
            return true;
        if (m_pResult != nullptr) {
            PQclear(m_pResult);
            m_pResult = nullptr;
        }
        if (m_bDone)
            return false;
        Session& session = *m_claim;
        std::lock_guard<std::mutex> lock(session.Mutex());
        for (;;) {
            PGresult* pResult = TakeResult(session);
            if (pResult == nullptr) {
                m_bDone = true;
                if (!m_stream.strFailure.IsEmpty())
                    AfxThrowDBException(m_strWhat + _T(": ") + m_stream.strFailure, m_stream.strFailureState);
                return false;
            }
            if (!IsRows(pResult)) {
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
                AfxThrowDBException(m_strWhat + _T(": ") + strFailure, strState);
            }
            if (PQntuples(pResult) > 0) {
                m_pResult = pResult;
                m_nRow = 0;
                m_nRows = PQntuples(pResult);
                return true;
            }
            PQclear(pResult);   // the end of a result in single-row mode
        }
    }

    int ColumnCount() const override { return static_cast<int>(m_pPrepared->aColumns.size()); }

    const CString& ColumnName(int nColumn) const override { return ColumnAt(nColumn).strName; }

    IntRead ReadInt64(int nColumn, std::int64_t& nValue) override
    {
        const Column& column = ColumnAt(nColumn);
        const int nRow = CurrentRow();
        if (PQgetisnull(m_pResult, nRow, nColumn))
            return IntRead::Null;
        const char* p = PQgetvalue(m_pResult, nRow, nColumn);
        const int nLength = PQgetlength(m_pResult, nRow, nColumn);
        if (column.kind == Kind::Integer && m_pPrepared->nFormat == 1) {
            nValue = BigEndian(p, nLength);
            return IntRead::Ok;
        }
        switch (column.kind) {
        case Kind::Bytes:
            return IntRead::NotInteger;
        case Kind::Number:
            m_strDecoded.SetUtf8(std::string_view(p, static_cast<std::size_t>(nLength)));
            return IntegerFromNumberText(m_strDecoded.View(), nValue);
        default:
            return IntegerFromText(std::string_view(p, static_cast<std::size_t>(nLength)), nValue);
        }
    }

    bool ReadText(int nColumn, CString& strValue) override
    {
        const Column& column = ColumnAt(nColumn);
        const int nRow = CurrentRow();
        if (PQgetisnull(m_pResult, nRow, nColumn)) {
            strValue.Empty();
            return false;
        }
        const char* p = PQgetvalue(m_pResult, nRow, nColumn);
        const int nLength = PQgetlength(m_pResult, nRow, nColumn);
        if (column.kind == Kind::Integer && m_pPrepared->nFormat == 1) {
            FormatDecimal(BigEndian(p, nLength), strValue);
            return true;
        }
        strValue.SetUtf8(std::string_view(p, static_cast<std::size_t>(nLength)));
        return true;
    }

private:
    // With the session's lock held: runs the query and takes its first result.
    void Open(Session& session, const CString& strSql, const std::vector<std::int64_t>& anParams)
    {
        const CString strWhat = _T("Cannot run query '") + strSql + _T("' on ") + session.Description();
        session.Ready(strWhat);
        const bool bInTransaction = session.InTransaction();
        // A session that turns out broken once the statement is sent (a
        // server restarted since), or a statement the server no longer takes
        // as prepared (its table changed), gets one more try: no row has
        // reached the caller yet, and a query changes nothing.
        for (int nTry = 0;; ++nTry) {
            m_pPrepared = session.Prepare(strSql, static_cast<int>(anParams.size()));
            m_strWhat = _T("Cannot read query '") + CString::FromUtf8(m_pPrepared->strText) + _T("' on ") +
                        session.Description();
            session.Send(*m_pPrepared, anParams, m_strWhat);
            m_stream.bArriving = true;
            m_stream.pClaim = &m_claim;
            session.Attach(&m_stream);
            PGresult* pFirst = TakeResult(session);
            if (pFirst == nullptr || IsRows(pFirst)) {
                Start(pFirst);
                return;
            }
            const CString strState = session.SqlState(pFirst);
            const CString strFailure = session.ServerMessage(pFirst);
            PQclear(pFirst);
            Drain(session);
            const bool bLost = session.Lost();
            if (nTry == 0 && bLost && !bInTransaction) {
                session.Reconnect(strWhat);
                continue;
            }
            if (nTry == 0 && !bLost && strState == _T("0A000")) {
                session.Forget(m_pPrepared);
                continue;
            }
            AfxThrowDBException(strWhat + _T(": ") + strFailure, strState);
        }
    }

    static bool IsRows(const PGresult* pResult) noexcept
    {
        const ExecStatusType eStatus = PQresultStatus(pResult);
        return eStatus == PGRES_SINGLE_TUPLE || eStatus == PGRES_TUPLES_OK;
    }

    // A signed integer of 2, 4 or 8 bytes in network byte order.
    static std::int64_t BigEndian(const char* p, int nLength) noexcept
    {
        std::uint64_t n = 0;
        for (int i = 0; i < nLength; ++i)
            n = (n << 8) | static_cast<unsigned char>(p[i]);
        if (nLength < 8 && nLength > 0 && (static_cast<unsigned char>(p[0]) & 0x80) != 0)
            n |= ~std::uint64_t{0} << (nLength * 8);   // sign-extended
        return static_cast<std::int64_t>(n);
    }

    // With the session's lock held: the next result of this cursor, from
    // what was taken into memory for it or from the session.
    PGresult* TakeResult(Session& session)
    {
        if (!m_stream.aPending.empty()) {
            PGresult* pResult = m_stream.aPending.front();
            m_stream.aPending.pop_front();
            return pResult;
        }
        if (!m_stream.bArriving)
            return nullptr;
        PGresult* pResult = nullptr;
        try {
            pResult = session.NextResult(&m_strWhat);
        }
        catch (...) {
            Stop(session);
            throw;
        }
        if (pResult == nullptr)
            Stop(session);
        return pResult;
    }

    // With the session's lock held: no more rows arrive for this cursor, and
    // its session may serve others.
    void Stop(Session& session) noexcept
    {
        m_stream.bArriving = false;
        session.Detach(&m_stream);
        GiveBack(m_stream);
    }

    // With the session's lock held: discards the rest of the results.
    void Drain(Session& session)
    {
        while (PGresult* pResult = TakeResult(session))
            PQclear(pResult);
    }

    void Start(PGresult* pFirst)
    {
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

    const Column& ColumnAt(int nColumn) const
    {
        if (nColumn < 0 || static_cast<std::size_t>(nColumn) >= m_pPrepared->aColumns.size())
            AfxThrowDBException(_T("Column ") + Decimal(nColumn) + _T(" is out of range in ") + m_strWhat);
        return m_pPrepared->aColumns[static_cast<std::size_t>(nColumn)];
    }

    int CurrentRow() const
    {
        if (m_pResult == nullptr || m_nRow < 0 || m_nRow >= m_nRows)
            AfxThrowDBException(_T("There is no current row: ") + m_strWhat);
        return m_nRow;
    }

    Claim m_claim;
    std::shared_ptr<const Prepared> m_pPrepared;
    CString m_strWhat;
    Stream m_stream;
    PGresult* m_pResult = nullptr;   // holds the current row
    int m_nRow = -1;
    int m_nRows = 0;
    bool m_bDone = false;
    CString m_strDecoded;   // the text of a number column read as an integer
};

class PgConnection final : public Connection {
public:
    explicit PgConnection(std::shared_ptr<Pool> pPool) : m_pPool(std::move(pPool)) {}

    std::unique_ptr<Cursor> Query(const CString& strSql, const std::vector<std::int64_t>& anParams) override
    {
        return std::make_unique<PgCursor>(m_pPool, strSql, anParams);
    }

    // The caller's statements, on the first session, where its transaction
    // stays. They may write, so a session found broken is connected afresh
    // before they are sent but never sent twice.
    void Execute(const CString& strSql) override
    {
        Claim session(m_pPool, true);
        std::lock_guard<std::mutex> lock(session->Mutex());
        // The caller's SQL may hold values of any kind: no message quotes it.
        const CString strWhat = _T("Cannot execute SQL on ") + m_pPool->Description();
        session->Ready(strWhat);
        try {
            session->Run(strSql.ToUtf8(), strWhat);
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
        if (session.Lost())
            return;
        session.NoteTransaction();
        m_pPool->NoteFirstTransaction(session.InTransaction());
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
