// SPDX-License-Identifier: Apache-2.0
// Hosts.cpp - the preferred server of a multi-host connection string, and a
// session's way back to it.
#include "Hosts.h"

#include <cstring>

#include "Session.h"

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
