// SPDX-License-Identifier: Apache-2.0
// Hosts.h - what the sessions of one handle learn about the servers of a
// multi-host connection string, and when a session goes back to the server
// the string prefers.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../../internal/ThreadSafety.h"

namespace QelDb {
namespace Pg {

// Seconds between two tries of a handle to reach the server its string
// prefers while its sessions are elsewhere, unless the connection string says
// otherwise (recheck_interval; 0 never goes back).
constexpr int kDefaultRecheckInterval = 30;

// The servers of a connection string and the one it prefers: the first host
// listed, or under target_session_attrs=prefer-standby any standby. A session
// that is elsewhere (it failed over) tries the preferred one again as it comes
// free, between statements, never inside a list or a transaction: when one of
// the handle's sessions has reached it since this one connected, at once;
// otherwise at most once per recheck interval for the whole handle, so that a
// server found down or of the wrong kind is not tried by every session again
// within that time.
//
// Thread safety: shared by the sessions of a handle; any thread may call.
class Hosts {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // host and port as the connection string gives them (comma-separated
    // lists, either may be empty); attrs its target_session_attrs.
    Hosts(const std::string& strHosts, const std::string& strPorts, const std::string& strAttrs, int nRecheckMs);

    // Whether sessions ever move: more than one host, and a recheck interval.
    bool Moves() const noexcept { return m_bMoves; }
    bool PreferStandby() const noexcept { return m_bPreferStandby; }
    const std::string& FirstHost() const noexcept { return m_strFirstHost; }
    const std::string& FirstPort() const noexcept { return m_strFirstPort; }

    // Whether a connection to host:port, a standby or not, is where the string
    // prefers to be.
    bool IsPreferred(const char* pszHost, const char* pszPort, bool bStandby) const;

    // Whether a session not on the preferred server, which last tried it (or
    // connected) at *pLastTry, should try it now; if so *pLastTry is now.
    // When it says so for the interval, the interval starts again for every
    // session of the handle.
    bool ShouldTry(TimePoint* pLastTry);

    // The connection string's keywords and values for a try of the preferred
    // server: the first host alone (under prefer-standby every host, for a
    // standby only), with a short connect timeout, as a try costs the caller
    // whose statement comes next.
    const std::vector<std::string>& TryKeys() const noexcept { return m_astrTryKeys; }
    const std::vector<std::string>& TryValues() const noexcept { return m_astrTryValues; }
    void SetTryItems(std::vector<std::string> astrKeys, std::vector<std::string> astrValues)
    {
        m_astrTryKeys = std::move(astrKeys);
        m_astrTryValues = std::move(astrValues);
    }

    // A session reached the preferred server: the others follow as they come
    // free.
    void NoteReached();

private:
    bool m_bMoves = false;
    bool m_bPreferStandby = false;
    std::string m_strFirstHost;
    std::string m_strFirstPort;
    std::chrono::milliseconds m_recheck;
    std::vector<std::string> m_astrTryKeys;
    std::vector<std::string> m_astrTryValues;
    Mutex m_mutex;
    TimePoint m_lastTry QEL_GUARDED_BY(m_mutex);
    TimePoint m_reached QEL_GUARDED_BY(m_mutex);
    bool m_bReached QEL_GUARDED_BY(m_mutex) = false;
};

struct Settings;
}  // namespace Pg

class Connection;
struct ServerReport;

namespace Pg {
class Hosts;

// The server that answered the calling thread's last statement on the handle
// whose servers pHosts are (see CQelDatabase::GetLastServer); for a standby,
// its replay lag asked through connection. False when this thread's last
// statement was on another handle, or none ran.
bool LastServer(const std::shared_ptr<const Hosts>& pHosts, Connection& connection, ServerReport& report);

// Readies settings.pHosts for tries of the preferred server.
void SetUpTries(Settings& settings);

}  // namespace Pg
}  // namespace QelDb
