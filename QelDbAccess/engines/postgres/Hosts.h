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
// What a session learns when it connects, or loses its connection, is kept
// for the others too: a server that did not take a connection (down, silent
// past connect_timeout, or not of the kind target_session_attrs asks for), or
// whose connection was lost, is left out of the handle's next connections for
// AvoidFor(), so that only the first session to find a server dead waits for
// it. It is left out, not struck off: when no other server takes a
// connection, the whole list is tried again in the string's order.
//
// Thread safety: shared by the sessions of a handle; any thread may call.
class Hosts {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // What a session connects with: libpq's keywords and values, the lists of
    // servers among them (host, hostaddr, port) cut to Servers, which index
    // the string's servers in the order tried.
    struct Route {
        std::vector<std::string> astrKeys;
        std::vector<std::string> astrValues;
        std::vector<int> anServers;
    };

    // host and port as the connection string gives them (comma-separated
    // lists, either may be empty); attrs its target_session_attrs.
    Hosts(const std::string& strHosts, const std::string& strPorts, const std::string& strAttrs, int nRecheckMs);

    // Whether sessions ever move: more than one host, and a recheck interval.
    bool Moves() const noexcept { return m_bMoves; }
    bool PreferStandby() const noexcept { return m_bPreferStandby; }
    const std::string& FirstHost() const noexcept { return m_astrHosts.front(); }
    const std::string& FirstPort() const noexcept { return m_astrPorts.front(); }

    // Whether a connection to host:port, a standby or not, is where the string
    // prefers to be.
    bool IsPreferred(const char* pszHost, const char* pszPort, bool bStandby) const;

    // Whether a session not on the preferred server, which last tried it (or
    // connected) at *pLastTry, should try it now; if so *pLastTry is now.
    // Not within an interval of *pLastTry, so that a session that has just
    // gone elsewhere does not turn back at once. When it says so for the
    // interval, the interval starts again for every session of the handle.
    bool ShouldTry(TimePoint* pLastTry);

    // A try of the preferred server: the first host alone (under
    // prefer-standby every host, for a standby only), with a short connect
    // timeout, as a try costs the caller whose statement comes next.
    const Route& TryRoute() const noexcept { return m_try; }

    // A session reached the preferred server: the others follow as they come
    // free.
    void NoteReached();

    // The servers the string lists: one per host (or hostaddr) listed, at
    // least one.
    const std::vector<int>& AllServers() const noexcept { return m_anAll; }

    // The server of the string at host:port as libpq names the one it
    // connected to (PQhost, PQport), or -1.
    int IndexOf(const char* pszHost, const char* pszPort) const;

    // How long what a session learnt of a server holds for the others: the
    // recheck interval, or its default where the string sets none.
    std::chrono::milliseconds AvoidFor() const noexcept;

    // The route a session connects over first: the string's (astrKeys,
    // astrValues) with the servers left out that the handle found down
    // lately, and nAvoid (-1 for none). False, and route untouched, when that
    // leaves out no server or every one: then the string's whole list is the
    // route.
    bool FirstRoute(const std::vector<std::string>& astrKeys, const std::vector<std::string>& astrValues,
                    int nAvoid, Route& route) const;

    // route with its servers cut to those from nFrom on (after a server that
    // stayed silent past connect_timeout).
    Route RestOf(const Route& route, std::size_t nFrom) const;

    // A connection over anServers reached nReached (-1: not known), a standby
    // or not: the servers tried before it did not take it.
    void NoteConnected(const std::vector<int>& anServers, int nReached, bool bStandby);
    // No server of anServers took a connection.
    void NoteNoneTook(const std::vector<int>& anServers);
    // A session lost its connection to nServer, or it stayed silent past
    // connect_timeout (-1: not known, nothing is noted).
    void NoteDown(int nServer);

    // Readies the lists and the tries, once the string's items are known
    // (SetUpTries).
    void SetUp(const std::vector<std::string>& astrKeys, const std::vector<std::string>& astrValues);

private:
    // The items with each list of servers cut to anServers.
    Route Cut(const std::vector<std::string>& astrKeys, const std::vector<std::string>& astrValues,
              const std::vector<int>& anServers) const;
    void MarkDown(int nServer, TimePoint until) QEL_REQUIRES(m_mutex);

    bool m_bMoves = false;
    bool m_bPreferStandby = false;
    std::chrono::milliseconds m_recheck;
    // The string's lists, an item a server (a list of one serves them all).
    std::vector<std::string> m_astrHosts;
    std::vector<std::string> m_astrHostAddrs;
    std::vector<std::string> m_astrPorts;
    std::vector<int> m_anAll;
    bool m_bCuttable = false;   // more than one server, every list of one item or of one a server
    Route m_try;
    mutable Mutex m_mutex;
    TimePoint m_lastTry QEL_GUARDED_BY(m_mutex);
    TimePoint m_reached QEL_GUARDED_BY(m_mutex);
    bool m_bReached QEL_GUARDED_BY(m_mutex) = false;
    // Per server, until when the handle's connections leave it out.
    std::vector<TimePoint> m_aDownUntil QEL_GUARDED_BY(m_mutex);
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
