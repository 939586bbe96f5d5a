// SPDX-License-Identifier: Apache-2.0
// Hosts.cpp - the preferred server of a multi-host connection string, and a
// session's way back to it.
#include "Hosts.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "Session.h"
#include "../../internal/Engine.h"

namespace QelDb {
namespace Pg {
namespace {

std::vector<std::string> Split(const std::string& strList)
{
    std::vector<std::string> astrItems;
    std::string::size_type nStart = 0;
    for (;;) {
        const std::string::size_type nComma = strList.find(',', nStart);
        astrItems.push_back(strList.substr(nStart, nComma == std::string::npos ? std::string::npos : nComma - nStart));
        if (nComma == std::string::npos)
            return astrItems;
        nStart = nComma + 1;
    }
}

// A try of the preferred server waits this long at most for it to answer.
constexpr const char* kTryConnectTimeout = "2";

// The server of this thread's last statement, and the handle it was on.
struct Answered {
    std::weak_ptr<const Hosts> pHandle;
    std::string strHost;
    std::string strPort;
    bool bStandby = false;
};
// Per thread, the last few handles it used, the most recent one first.
constexpr std::size_t kHandlesPerThread = 4;
thread_local Answered t_aAnswered[kHandlesPerThread];

bool SameHandle(const std::weak_ptr<const Hosts>& pA, const std::shared_ptr<const Hosts>& pB) noexcept
{
    return !pA.owner_before(pB) && !pB.owner_before(pA);
}

// The thread's entry of a handle, moved to the front; a new one in place of
// the least recent when it has none.
Answered& EntryOf(const std::shared_ptr<const Hosts>& pHosts) noexcept
{
    std::size_t i = 0;
    while (i + 1 < kHandlesPerThread && !SameHandle(t_aAnswered[i].pHandle, pHosts))
        ++i;
    for (; i > 0; --i)
        std::swap(t_aAnswered[i], t_aAnswered[i - 1]);
    return t_aAnswered[0];
}

Answered* FindEntry(const std::shared_ptr<const Hosts>& pHosts) noexcept
{
    for (Answered& answered : t_aAnswered) {
        if (!answered.pHandle.expired() && SameHandle(answered.pHandle, pHosts))
            return &answered;
    }
    return nullptr;
}

// Whether a standby, and its replay lag in seconds as text: 0 when it has
// replayed all it received, else how old the last transaction it replayed
// is; NULL on a primary or when the standby cannot say.
const TCHAR* const kLagSql =
    _T("SELECT pg_is_in_recovery()::int::text AS R, CASE WHEN NOT pg_is_in_recovery() THEN NULL ")
    _T("WHEN pg_last_wal_receive_lsn() = pg_last_wal_replay_lsn() THEN '0' ")
    _T("ELSE round(extract(epoch FROM now() - pg_last_xact_replay_timestamp())::numeric, 3)::text END AS LAG");

}  // namespace

Hosts::Hosts(const std::string& strHosts, const std::string& strPorts, const std::string& strAttrs, int nRecheckMs)
    : m_recheck(nRecheckMs)
{
    const std::vector<std::string> astrHosts = Split(strHosts);
    const std::vector<std::string> astrPorts = Split(strPorts);
    m_bPreferStandby = strAttrs == "prefer-standby";
    m_bMoves = astrHosts.size() > 1 && nRecheckMs > 0;
    m_strFirstHost = astrHosts.front();
    m_strFirstPort = astrPorts.front();
}

bool Hosts::IsPreferred(const char* pszHost, const char* pszPort, bool bStandby) const
{
    if (m_bPreferStandby)
        return bStandby;
    return pszHost != nullptr && m_strFirstHost == pszHost &&
           (m_strFirstPort.empty() || (pszPort != nullptr && m_strFirstPort == pszPort));
}

bool Hosts::ShouldTry(TimePoint* pLastTry)
{
    const TimePoint now = std::chrono::steady_clock::now();
    Lock<Mutex> lock(m_mutex);
    if ((m_bReached && m_reached > *pLastTry) || now - m_lastTry >= m_recheck) {
        if (!(m_bReached && m_reached > *pLastTry))
            m_lastTry = now;
        *pLastTry = now;
        return true;
    }
    return false;
}

void Hosts::NoteReached()
{
    Lock<Mutex> lock(m_mutex);
    m_reached = std::chrono::steady_clock::now();
    m_bReached = true;
}

bool Session::OnPreferred() const
{
    const Hosts& hosts = *m_pSettings->pHosts;
    const char* pszStandby = PQparameterStatus(m_pConn, "in_hot_standby");
    // A server before 14 does not say; it is taken as where it should be.
    if (hosts.PreferStandby() && pszStandby == nullptr)
        return true;
    return hosts.IsPreferred(PQhost(m_pConn), PQport(m_pConn), pszStandby != nullptr && std::strcmp(pszStandby, "on") == 0);
}

void Session::ReturnToPreferred()
{
    Hosts* pHosts = m_pSettings->pHosts.get();
    if (pHosts == nullptr || !pHosts->Moves() || m_pConn == nullptr || m_bInTransaction || m_pStream != nullptr ||
        OnPreferred() || !pHosts->ShouldTry(&m_lastTry))
        return;
    // The session stays as it is unless the preferred server takes it.
    PGconn* const pOld = m_pConn;
    m_pConn = nullptr;
    bool bThere = false;
    m_bTrying = true;
    try {
        Connect();
        bThere = OnPreferred();
    }
    catch (const CDBException&) {
        // Not back yet, or not of the wanted kind: tried again later.
    }
    m_bTrying = false;
    if (!bThere) {
        Disconnect();
        m_pConn = pOld;
        return;
    }
    PQfinish(pOld);
    // What was prepared and learnt there is gone with the old connection.
    m_prepared.Clear();
    m_aTables.clear();
    pHosts->NoteReached();
}

void Session::NoteAnswered() const
{
    const char* pszHost = PQhost(m_pConn);
    const char* pszPort = PQport(m_pConn);
    const char* pszStandby = PQparameterStatus(m_pConn, "in_hot_standby");
    Answered& answered = EntryOf(m_pSettings->pHosts);
    if (!SameHandle(answered.pHandle, m_pSettings->pHosts))
        answered.pHandle = m_pSettings->pHosts;
    answered.strHost = pszHost != nullptr ? pszHost : "";
    answered.strPort = pszPort != nullptr ? pszPort : "";
    answered.bStandby = pszStandby != nullptr && std::strcmp(pszStandby, "on") == 0;
}

bool LastServer(const std::shared_ptr<const Hosts>& pHosts, Connection& connection, ServerReport& report)
{
    const Answered* pAnswered = pHosts ? FindEntry(pHosts) : nullptr;
    if (pAnswered == nullptr)
        return false;
    const Answered asked = *pAnswered;
    report.strHost = CString::FromUtf8(asked.strHost);
    report.nPort = std::atoi(asked.strPort.c_str());
    report.bInRecovery = asked.bStandby;
    if (asked.bStandby) {
        try {
            std::unique_ptr<Cursor> pCursor = connection.Query(kLagSql, {});
            CString strRecovery;
            CString strLag;
            // Only when the same server answered.
            const Answered* pNow = FindEntry(pHosts);
            if (pCursor->Next() && pNow != nullptr && pNow->strHost == asked.strHost &&
                pNow->strPort == asked.strPort && pCursor->ReadText(0, strRecovery)) {
                report.bInRecovery = strRecovery == _T("1");
                if (pCursor->ReadText(1, strLag) && !strLag.IsEmpty()) {
                    report.bReplayLagKnown = true;
                    report.dReplayLagSeconds = std::strtod(strLag.ToUtf8().c_str(), nullptr);
                }
            }
        }
        catch (const CDBException&) {
            // The server went away meanwhile: its lag is not known.
        }
        // The lag's own query is not the caller's.
        EntryOf(pHosts) = asked;
    }
    return true;
}

// The items of a try: the connection string's, with host and port cut to
// the preferred one and a short connect timeout.
void SetUpTries(Settings& settings)
{
    Hosts& hosts = *settings.pHosts;
    if (!hosts.Moves())
        return;
    std::vector<std::string> astrKeys;
    std::vector<std::string> astrValues;
    for (std::size_t i = 0; i < settings.astrKeys.size(); ++i) {
        const std::string& strKey = settings.astrKeys[i];
        std::string strValue = settings.astrValues[i];
        if (strKey == "connect_timeout")
            continue;
        if (!hosts.PreferStandby() && strKey == "host")
            strValue = hosts.FirstHost();
        else if (!hosts.PreferStandby() && strKey == "port")
            strValue = hosts.FirstPort();
        else if (hosts.PreferStandby() && strKey == "target_session_attrs")
            strValue = "standby";
        astrKeys.push_back(strKey);
        astrValues.push_back(std::move(strValue));
    }
    // After a URI, whose own connect_timeout it overrides.
    astrKeys.push_back("connect_timeout");
    astrValues.push_back(kTryConnectTimeout);
    hosts.SetTryItems(std::move(astrKeys), std::move(astrValues));
}

}  // namespace Pg
}  // namespace QelDb
