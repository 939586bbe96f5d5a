// SPDX-License-Identifier: Apache-2.0
// PartitionTest.cpp - the primary of a registry stops answering: its packets
// are dropped and no reset comes, as when the network between a module and
// the server fails. A stopped or paused server cannot show this (its kernel
// still answers), so the program runs in a network namespace of its own
// (tests/support/netns-run), where it starts a primary and a hot standby on
// that namespace's loopback and cuts the primary's port with nftables.
//
// Every answer is right for the registry or an exception, never empty or
// partial, and no call waits longer than the engine's defaults allow: the
// connection to a silent server is found dead by tcp_user_timeout or the
// keepalives within seconds, not after query_timeout or the system's
// minutes, and the next calls go to the standby at once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <afx.h>
#include <QelDbAccess/QelDatabase.h>
#include <Qel.Ky.Plugins/PluginManager.h>

#include "PgPair.h"

using Qel::Ky::Plugins::Plugin;
using Qel::Ky::Plugins::PluginManager;
using namespace std::chrono_literals;

namespace {

using namespace PgPair;
using Seconds = std::chrono::duration<double>;

// The engine's defaults where the string sets none (docs/replication.md).
constexpr auto kTcpUserTimeout = 10s;
constexpr auto kKeepalivesIdle = 5s;
constexpr auto kKeepalivesInterval = 2s;
constexpr int kKeepalivesCount = 3;
constexpr auto kConnectTimeout = 10s;
constexpr auto kQueryTimeout = 30s;
// An idle connection to a silent server is given up after the keepalives'
// idle time and their probes.
constexpr auto kKeepaliveDead = kKeepalivesIdle + kKeepalivesCount * kKeepalivesInterval;
// A try of the server the string prefers waits this long for it to answer.
constexpr auto kTryConnect = 2s;
// What a loaded 2-core machine may add to any wait.
constexpr auto kSlack = 4s;
// A call that meets the silent primary (in flight when it went, or the first
// on a session that sat there) ends within the first of the kernel's bounds,
// a try and the slack: below the query timeout, and below a further connect
// timeout spent on the same server.
constexpr auto kFoundDead = std::max<std::chrono::seconds>(kTcpUserTimeout, kKeepaliveDead) + kTryConnect + kSlack;
static_assert(kFoundDead < kQueryTimeout && kFoundDead < kTcpUserTimeout + kConnectTimeout,
              "the bound must tell the defaults' work from a timeout's");
// A call once the handle knows the primary silent: no wait on it, but for a
// try of the preferred server.
constexpr auto kAfterFailOver = kTryConnect + kSlack;

double SecondsOf(Clock::duration d) { return std::chrono::duration_cast<Seconds>(d).count(); }

// What one call of a reader saw.
struct Seen {
    int nThread = 0;
    Clock::time_point start;
    Clock::time_point end;
    bool bRaised = false;
    int nPort = 0;   // the server that answered, 0 when the call raised
};

// Readers on one handle, each call kept with the server that answered it.
class Readers {
public:
    Readers(CQelDatabase& db, int nThreads) : m_db(db)
    {
        for (int t = 0; t < nThreads; ++t) {
            m_threads.emplace_back([this, t] {
                ReadUntil(m_db, m_bStop, tally, {kRows}, [this, t](const Call& call) {
                    Seen seen{t, call.start, call.end, call.bRaised, 0};
                    if (!call.bRaised)
                        seen.nPort = m_db.GetLastServer().nPort;
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_seen.push_back(seen);
                });
            });
        }
    }
    ~Readers() { Stop(); }
    Readers(const Readers&) = delete;
    Readers& operator=(const Readers&) = delete;

    void Stop()
    {
        m_bStop = true;
        for (std::thread& thread : m_threads) {
            if (thread.joinable())
                thread.join();
        }
    }

    std::vector<Seen> Calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

    // Whether every reader has had a call that started after since answered
    // on port.
    bool AllAnsweredOn(int nPort, Clock::time_point since)
    {
        std::vector<bool> done(m_threads.size(), false);
        for (const Seen& seen : Calls()) {
            if (seen.start > since && seen.nPort == nPort)
                done[static_cast<std::size_t>(seen.nThread)] = true;
        }
        return std::all_of(done.begin(), done.end(), [](bool b) { return b; });
    }

    Tally tally;

private:
    CQelDatabase& m_db;
    std::atomic<bool> m_bStop{false};
    std::mutex m_mutex;
    std::vector<Seen> m_seen;
    std::vector<std::thread> m_threads;
};

// Until check holds, or the time is up.
bool WaitFor(const std::function<bool()>& check, Clock::duration limit)
{
    const auto end = Clock::now() + limit;
    while (!check()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

::testing::AssertionResult NoneWrong(const Tally& tally)
{
    if (tally.nWrong.load() == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << tally.nWrong << " wrong, " << tally.nRight << " right, " << tally.nRaised
                                         << " raised; the first wrong: " << tally.strFirstWrong;
}

// The longest call of calls, in seconds.
double Longest(const std::vector<Seen>& calls)
{
    double longest = 0;
    for (const Seen& seen : calls)
        longest = std::max(longest, SecondsOf(seen.end - seen.start));
    return longest;
}

// One pair for every test of the program: a test cuts the primary's port
// and heals it again before the next.
class PartitionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const char* netns = std::getenv("QEL_NETNS");
        if (netns == nullptr || *netns == 0)
            return;   // SetUp says why
        s_pPair = new Pair;
        if (s_pPair->Ready())
            s_pPair->Fill(kRows);
    }

    static void TearDownTestSuite()
    {
        delete s_pPair;
        s_pPair = nullptr;
    }

    void SetUp() override
    {
        const char* netns = std::getenv("QEL_NETNS");
        ASSERT_TRUE(netns != nullptr && *netns != 0)
            << "run this program under tests/support/netns-run (CTest does): it cuts ports with nftables";
        ASSERT_TRUE(s_pPair != nullptr && s_pPair->Ready())
            << "could not start a primary and a standby in the namespace " << netns;
        m_primary = std::stoi(s_pPair->primary.Port());
        m_standby = std::stoi(s_pPair->standby.Port());
    }

    void TearDown() override
    {
        if (s_pPair != nullptr && m_primary != 0) {
            EXPECT_TRUE(Heal());
        }
    }

    // Drops every packet to and from the primary, or lets them through again.
    bool Cut() const { return Script(QEL_NETNS_RUN, "partition " + std::to_string(m_primary)); }
    bool Heal() const { return Script(QEL_NETNS_RUN, "heal " + std::to_string(m_primary)); }

    // The primary first, as a module lists its servers.
    std::string Connect(const std::string& extra) const
    {
        return MultiHost(s_pPair->who, {s_pPair->primary.Port(), s_pPair->standby.Port()}, extra);
    }

    static Pair* s_pPair;
    int m_primary = 0;
    int m_standby = 0;
};

Pair* PartitionTest::s_pPair = nullptr;

// Four threads read while the primary goes silent: the calls in flight end
// within the kernel's bounds (an answer from the standby, or an exception),
// and every call after them is answered by the standby without waiting.
TEST_F(PartitionTest, CallsInFlightEndWithinTheKeepaliveBounds)
{
    CQelDatabase db;
    Open(db, Connect(""));
    ASSERT_EQ(WhoAnswers(db).port, m_primary);
    Readers readers(db, 4);
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(Cut());
    const Clock::time_point cut = Clock::now();
    // Every thread over on the standby, then a while of calls there.
    const bool bOver = WaitFor([&] { return readers.AllAnsweredOn(m_standby, cut); }, kFoundDead + kAfterFailOver);
    const Clock::time_point over = Clock::now();
    std::this_thread::sleep_for(2s);
    readers.Stop();
    const std::vector<Seen> calls = readers.Calls();

    EXPECT_TRUE(bOver) << "not every thread reached the standby";
    EXPECT_TRUE(NoneWrong(readers.tally));
    std::vector<Seen> inFlight;
    std::vector<Seen> later;
    int nLaterRaised = 0;
    int nLaterElsewhere = 0;
    for (const Seen& seen : calls) {
        if (seen.start <= cut && seen.end > cut)
            inFlight.push_back(seen);
        if (seen.start > over) {
            later.push_back(seen);
            nLaterRaised += seen.bRaised ? 1 : 0;
            nLaterElsewhere += !seen.bRaised && seen.nPort != m_standby ? 1 : 0;
        }
    }
    EXPECT_LE(Longest(calls), SecondsOf(kFoundDead)) << "a call waited past the keepalive bounds";
    EXPECT_LE(Longest(later), SecondsOf(kAfterFailOver)) << "a call after the fail-over waited for the primary";
    EXPECT_EQ(nLaterRaised, 0) << "calls after the fail-over raised";
    EXPECT_EQ(nLaterElsewhere, 0) << "calls after the fail-over answered elsewhere than on the standby";
    EXPECT_FALSE(later.empty());
    std::printf("partition, 4 threads: %d right, %d raised, %d wrong; %zu calls in flight, the longest %.1f s; "
                "all on the standby %.1f s after the cut; %zu calls after, the longest %.2f s\n",
                readers.tally.nRight.load(), readers.tally.nRaised.load(), readers.tally.nWrong.load(),
                inFlight.size(), Longest(inFlight), SecondsOf(over - cut), later.size(), Longest(later));
}

// What the next call of an idle handle whose session sits on the primary
// costs once the primary is silent, with the engine's defaults and without:
// right after the cut (the query's packets go unanswered: tcp_user_timeout),
// and after the keepalives had time to find the connection dead (then the
// call does not wait at all). Without keepalives and tcp_user_timeout only
// the query timeout ends the wait (shortened here to 19 s, still longer than
// the defaults' bound).
TEST_F(PartitionTest, IdleHandleFindsTheSilentPrimaryDeadByTheDefaults)
{
    struct Case {
        const char* name;
        std::string extra;
        Clock::duration idle;   // after the cut, before the call
        Clock::duration atMost;
        Clock::duration atLeast;
    };
    constexpr auto kShortQueryTimeout = 19s;
    static_assert(kShortQueryTimeout > kFoundDead, "the wait without the defaults must tell");
    const Case cases[] = {
        {"defaults, at once", "", 0s, kFoundDead, 0s},
        {"defaults, once the keepalives gave up", "", kKeepaliveDead + 2s, kAfterFailOver, 0s},
        {"no keepalives, no tcp_user_timeout",
         "keepalives=0;tcp_user_timeout=0;query_timeout=" + std::to_string(kShortQueryTimeout.count()),
         0s, kShortQueryTimeout + kConnectTimeout + kSlack, kFoundDead},
    };
    struct Result {
        double seconds = 0;
        bool bRaised = false;
        bool bWrong = false;
        int nPort = 0;
    };
    constexpr std::size_t kCases = sizeof(cases) / sizeof(cases[0]);
    CQelDatabase handles[kCases];
    for (std::size_t i = 0; i < kCases; ++i) {
        Open(handles[i], Connect(cases[i].extra));
        ASSERT_EQ(WhoAnswers(handles[i]).port, m_primary) << cases[i].name;
    }
    Result results[kCases];
    ASSERT_TRUE(Cut());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kCases; ++i) {
        threads.emplace_back([&, i] {
            std::this_thread::sleep_for(cases[i].idle);
            PluginManager manager(&handles[i]);
            const Clock::time_point start = Clock::now();
            try {
                Plugin plugin;
                manager.GetPlugin(plugin, 7);
                results[i].bWrong = plugin.GetId() != 7 || plugin.GetName() != Wide("plug-in 7");
                results[i].nPort = handles[i].GetLastServer().nPort;
            }
            catch (const CDBException&) {
                results[i].bRaised = true;
            }
            results[i].seconds = SecondsOf(Clock::now() - start);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (std::size_t i = 0; i < kCases; ++i) {
        SCOPED_TRACE(cases[i].name);
        const Result& r = results[i];
        EXPECT_FALSE(r.bWrong);
        EXPECT_TRUE(r.bRaised || r.nPort == m_standby) << "answered on " << r.nPort;
        EXPECT_LE(r.seconds, SecondsOf(cases[i].atMost));
        EXPECT_GE(r.seconds, SecondsOf(cases[i].atLeast));
        std::printf("partition, idle handle, %s: the call took %.1f s and %s\n", cases[i].name, r.seconds,
                    r.bWrong ? "was wrong" : r.bRaised ? "raised" : r.nPort == m_standby ? "was answered by the standby"
                                                                                         : "was answered elsewhere");
    }
}

// The partition heals: a handle that rechecks every second goes back to the
// primary while three threads read, and no answer is wrong on the way.
TEST_F(PartitionTest, HandleReturnsToThePrimaryOnceThePartitionHeals)
{
    CQelDatabase db;
    Open(db, Connect("recheck_interval=1"));
    ASSERT_EQ(WhoAnswers(db).port, m_primary);
    Readers readers(db, 3);
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(Cut());
    const Clock::time_point cut = Clock::now();
    const bool bOver = WaitFor([&] { return readers.AllAnsweredOn(m_standby, cut); }, kFoundDead + kAfterFailOver);
    const Clock::time_point over = Clock::now();
    ASSERT_TRUE(Heal());
    const Clock::time_point healed = Clock::now();
    // Every thread back: a call of each answered there after the heal, and
    // a few in a row of this one.
    const bool bBack = WaitFor(
                           [&] { return readers.AllAnsweredOn(m_primary, healed); }, 1s + kAfterFailOver) &&
                       Eventually(
                           [&] {
                               for (int i = 0; i < 8; ++i) {
                                   if (WhoAnswers(db).port != m_primary)
                                       return false;
                               }
                               return true;
                           },
                           std::chrono::duration_cast<std::chrono::milliseconds>(kAfterFailOver));
    const Clock::time_point back = Clock::now();
    readers.Stop();
    const std::vector<Seen> calls = readers.Calls();

    EXPECT_TRUE(bOver) << "not every thread reached the standby";
    EXPECT_TRUE(bBack) << "the handle stayed away from the primary";
    EXPECT_TRUE(NoneWrong(readers.tally));
    EXPECT_LE(Longest(calls), SecondsOf(kFoundDead));
    int nRaisedAfterHeal = 0;
    for (const Seen& seen : calls)
        nRaisedAfterHeal += seen.start > healed && seen.bRaised ? 1 : 0;
    EXPECT_EQ(nRaisedAfterHeal, 0) << "calls raised on the way back";
    std::printf("partition healed, 3 threads: %d right, %d raised, %d wrong; on the standby %.1f s after the cut, "
                "back on the primary %.1f s after the heal; the longest call %.1f s\n",
                readers.tally.nRight.load(), readers.tally.nRaised.load(), readers.tally.nWrong.load(),
                SecondsOf(over - cut), SecondsOf(back - healed), Longest(calls));
}

}  // namespace
