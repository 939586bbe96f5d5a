// SPDX-License-Identifier: Apache-2.0
// Hosts.cpp - the preferred server of a multi-host connection string, and a
// session's way back to it.
#include "Hosts.h"

#include <algorithm>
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
    m_astrHosts = Split(strHosts);
    m_astrPorts = Split(strPorts);
    m_bPreferStandby = strAttrs == "prefer-standby";
    m_bMoves = m_astrHosts.size() > 1 && nRecheckMs > 0;
    SetUp({}, {});
}

void Hosts::SetUp(const std::vector<std::string>& astrKeys, const std::vector<std::string>& astrValues)
{
    std::string strHostAddrs;
    for (std::size_t i = 0; i < astrKeys.size(); ++i) {
        if (astrKeys[i] == "hostaddr")
            strHostAddrs = astrValues[i];
    }
    m_astrHostAddrs = Split(strHostAddrs);
    const std::size_t nServers = std::max(m_astrHosts.size(), m_astrHostAddrs.size());
    const auto fits = [nServers](const std::vector<std::string>& astrList) {
        return astrList.size() == 1 || astrList.size() == nServers;
    };
    // libpq refuses lists of other lengths; such a string is never cut.
    m_bCuttable = nServers > 1 && fits(m_astrHosts) && fits(m_astrHostAddrs) && fits(m_astrPorts);
    // A string whose lists cannot be cut counts as one server: its sessions
    // connect over the whole of it, and nothing is learnt of its servers.
    m_anAll.resize(m_bCuttable ? nServers : 1);
    for (std::size_t i = 0; i < m_anAll.size(); ++i)
        m_anAll[i] = static_cast<int>(i);
    {
        Lock<Mutex> lock(m_mutex);
        m_aDownUntil.assign(m_anAll.size(), TimePoint());
    }
    m_try = Route();
    if (!m_bMoves || astrKeys.empty())
        return;
    std::vector<std::string> astrTryKeys;
    std::vector<std::string> astrTryValues;
    for (std::size_t i = 0; i < astrKeys.size(); ++i) {
        if (astrKeys[i] == "connect_timeout")
            continue;
        astrTryKeys.push_back(astrKeys[i]);
        astrTryValues.push_back(m_bPreferStandby && astrKeys[i] == "target_session_attrs" ? "standby" : astrValues[i]);
    }
    // The string's own connect_timeout is for its connections, not for a try.
    astrTryKeys.push_back("connect_timeout");
    astrTryValues.push_back(kTryConnectTimeout);
    m_try = Cut(astrTryKeys, astrTryValues, m_bPreferStandby ? m_anAll : std::vector<int>{0});
}

bool Hosts::IsPreferred(const char* pszHost, const char* pszPort, bool bStandby) const
{
    if (m_bPreferStandby)
        return bStandby;
    return pszHost != nullptr && FirstHost() == pszHost &&
           (FirstPort().empty() || (pszPort != nullptr && FirstPort() == pszPort));
}

bool Hosts::ShouldTry(TimePoint* pLastTry)
{
    const TimePoint now = std::chrono::steady_clock::now();
    Lock<Mutex> lock(m_mutex);
    // A session tries no sooner than an interval after it connected (or last
    // tried), and the handle no more often than once an interval.
    if ((m_bReached && m_reached > *pLastTry) || (now - m_lastTry >= m_recheck && now - *pLastTry >= m_recheck)) {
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

int Hosts::IndexOf(const char* pszHost, const char* pszPort) const
{
    const auto item = [](const std::vector<std::string>& astrList, std::size_t i) -> const std::string& {
        return astrList.size() == 1 ? astrList.front() : astrList[i];
    };
    for (std::size_t i = 0; i < m_anAll.size(); ++i) {
        const std::string& strName = item(m_astrHosts, i).empty() ? item(m_astrHostAddrs, i) : item(m_astrHosts, i);
        const std::string& strPort = item(m_astrPorts, i);
        if (pszHost != nullptr && strName == pszHost && (strPort.empty() || (pszPort != nullptr && strPort == pszPort)))
            return static_cast<int>(i);
    }
    return -1;
}

std::chrono::milliseconds Hosts::AvoidFor() const noexcept
{
    return m_recheck.count() > 0 ? m_recheck : std::chrono::milliseconds(kDefaultRecheckInterval * 1000);
}

Hosts::Route Hosts::Cut(const std::vector<std::string>& astrKeys, const std::vector<std::string>& astrValues,
                        const std::vector<int>& anServers) const
{
    Route route{astrKeys, astrValues, anServers};
    if (!m_bCuttable)
        return route;
    const auto joined = [&anServers](const std::vector<std::string>& astrList) {
        std::string strList;
        for (const int nServer : anServers) {
            if (!strList.empty())
                strList += ',';
            strList += astrList[static_cast<std::size_t>(nServer)];
        }
        return strList;
    };
    const std::size_t nServers = m_anAll.size();
    for (std::size_t i = 0; i < route.astrKeys.size(); ++i) {
        const std::string& strKey = route.astrKeys[i];
        if (strKey == "host" && m_astrHosts.size() == nServers)
            route.astrValues[i] = joined(m_astrHosts);
        else if (strKey == "hostaddr" && m_astrHostAddrs.size() == nServers)
            route.astrValues[i] = joined(m_astrHostAddrs);
        else if (strKey == "port" && m_astrPorts.size() == nServers)
            route.astrValues[i] = joined(m_astrPorts);
    }
    return route;
}

bool Hosts::FirstRoute(const std::vector<std::string>& astrKeys, const std::vector<std::string>& astrValues,
                       int nAvoid, Route& route) const
{
    if (!m_bCuttable)
        return false;
    std::vector<int> anServers;
    {
        const TimePoint now = std::chrono::steady_clock::now();
        Lock<Mutex> lock(m_mutex);
        for (const int nServer : m_anAll) {
            if (nServer != nAvoid && m_aDownUntil[static_cast<std::size_t>(nServer)] <= now)
                anServers.push_back(nServer);
        }
    }
    if (anServers.empty() || anServers.size() == m_anAll.size())
        return false;
    route = Cut(astrKeys, astrValues, anServers);
    return true;
}

Hosts::Route Hosts::RestOf(const Route& route, std::size_t nFrom) const
{
    return Cut(route.astrKeys, route.astrValues,
               std::vector<int>(route.anServers.begin() + static_cast<std::ptrdiff_t>(nFrom), route.anServers.end()));
}

void Hosts::MarkDown(int nServer, TimePoint until)
{
    if (nServer >= 0 && static_cast<std::size_t>(nServer) < m_aDownUntil.size())
        m_aDownUntil[static_cast<std::size_t>(nServer)] = until;
}

void Hosts::NoteConnected(const std::vector<int>& anServers, int nReached, bool bStandby)
{
    const auto itReached = std::find(anServers.begin(), anServers.end(), nReached);
    if (itReached == anServers.end())
        return;
    const TimePoint until = std::chrono::steady_clock::now() + AvoidFor();
    Lock<Mutex> lock(m_mutex);
    for (auto it = anServers.begin(); it != itReached; ++it)
        MarkDown(*it, until);
    // Under prefer-standby a primary is taken only when no standby of the
    // route took the connection.
    if (m_bPreferStandby && !bStandby) {
        for (auto it = itReached + 1; it != anServers.end(); ++it)
            MarkDown(*it, until);
    }
    MarkDown(nReached, TimePoint());
}

void Hosts::NoteNoneTook(const std::vector<int>& anServers)
{
    const TimePoint until = std::chrono::steady_clock::now() + AvoidFor();
    Lock<Mutex> lock(m_mutex);
    for (const int nServer : anServers)
        MarkDown(nServer, until);
}

void Hosts::NoteDown(int nServer)
{
    if (nServer < 0 || !m_bCuttable)
        return;
    const TimePoint until = std::chrono::steady_clock::now() + AvoidFor();
    Lock<Mutex> lock(m_mutex);
    MarkDown(nServer, until);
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

// The lists of servers, and the items of a try: the connection string's,
// with host and port cut to the preferred one and a short connect timeout.
void SetUpTries(Settings& settings)
{
    settings.pHosts->SetUp(settings.astrKeys, settings.astrValues);
}

}  // namespace Pg
}  // namespace QelDb
