// SPDX-License-Identifier: Apache-2.0
// Session.cpp - one PostgreSQL server connection: connecting, preparing,
// sending, and reading the server's answers and failures.
#include "Session.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <new>

#include "../../internal/ValueRules.h"

namespace QelDb {
namespace Pg {
namespace {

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

void IgnoreNotice(void*, const char*) {}

}  // namespace

void Session::Connect()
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
    m_pConn = PQconnectdbParams(apszKeys.data(), apszValues.data(), m_pSettings->bExpandDbname ? 1 : 0);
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

void Session::Free()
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

void Session::Ready(const What& what)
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

void Session::Reconnect(const What& what)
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

template <typename Key>
const std::shared_ptr<Prepared>& Session::Prepare(const Key& key, int nParams)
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

template const std::shared_ptr<Prepared>& Session::Prepare<CString>(const CString&, int);
template const std::shared_ptr<Prepared>& Session::Prepare<QueryShape>(const QueryShape&, int);

void Session::Forget(const std::shared_ptr<Prepared>& pPrepared)
{
    m_aPrepared.erase(std::remove(m_aPrepared.begin(), m_aPrepared.end(), pPrepared), m_aPrepared.end());
    try {
        Run("DEALLOCATE " + pPrepared->strName, What(_T("Cannot release a statement"), m_strDescription));
    }
    catch (const CDBException&) {
        // Not there any more: nothing to release.
    }
}

void Session::Send(const Prepared& prepared, const std::vector<std::int64_t>& anParams, bool bRowByRow, const What& what)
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

void Session::Validate(const Prepared& prepared, const What& what)
{
    if (!PQsendDescribePrepared(m_pConn, prepared.strName.c_str()))
        FailConnection(what);
    Finish(what, PGRES_COMMAND_OK);
}

void Session::SendCopy(const Prepared& prepared, const std::vector<std::int64_t>& anParams, const What& what)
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

void Session::Run(const std::string& strSql, const What& what)
{
    if (!PQsendQuery(m_pConn, strSql.c_str()))
        FailConnection(what);
    Finish(what, PGRES_COMMAND_OK);
}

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
    return PQstatus(m_pConn) != CONNECTION_OK ? CString(_T("08006")) : CString();
}

[[noreturn]] void Session::FailConnection(const What& what)
{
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

void Session::MakeRoomForParams(std::size_t nParams)
{
    m_aParamBytes.resize(nParams * 8);
    m_apszParams.resize(nParams);
    m_anParamLengths.assign(nParams, 8);
    m_anParamFormats.assign(nParams, 1);
    for (std::size_t i = 0; i < nParams; ++i)
        m_apszParams[i] = m_aParamBytes.data() + i * 8;
}

void Session::Disconnect() noexcept
{
    if (m_pConn != nullptr) {
        PQfinish(m_pConn);
        m_pConn = nullptr;
    }
}

}  // namespace Pg
}  // namespace QelDb
