// SPDX-License-Identifier: Apache-2.0
// ReplicationTest.cpp - the registry on a primary and its hot standbys,
// reached through one multi-host connection string: reads from a standby,
// a primary that stops between calls and during a list, a promoted standby,
// and the handle going back to the server its string prefers once that
// server is back. Every answer is the whole committed registry or an
// exception, never empty or partial.
//
// The standby of the shared server (QEL_PG_STANDBY_PORT, started by with-pg
// and .ci/run) serves the tests that only read. A test that stops, promotes
// or rebuilds a server makes a pair of its own (tests/support/PgPair.h).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <afx.h>
#include <QelDbAccess/DynamicRecordset.h>
#include <QelDbAccess/QelDatabase.h>
#include <Qel.Ky.Plugins/PluginManager.h>

#include "PgPair.h"
#include "TestSupport.h"

using Qel::Ky::Plugins::Plugin;
using Qel::Ky::Plugins::PluginManager;
using Qel::Ky::Plugins::PluginType;

namespace {

using namespace PgPair;

// "%41" for every byte that is not a URI's unreserved character.
std::string PercentEncoded(const std::string& text)
{
    std::string out;
    for (const unsigned char ch : text) {
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
            ch == '.' || ch == '_' || ch == '~') {
            out += static_cast<char>(ch);
            continue;
        }
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", ch);
        out += hex;
    }
    return out;
}

// The same servers as one URI in dbname ("postgresql://" or "postgres://"),
// the user and password in it percent-encoded, with query (libpq's keys) and
// extra (keys beside it).
std::string MultiHostUri(const Credentials& who, const std::string& scheme, const std::vector<std::string>& ports,
                         const std::string& query, const std::string& extra)
{
    std::string uri = scheme + "://" + PercentEncoded(who.user) + ":" + PercentEncoded(who.password) + "@";
    for (std::size_t i = 0; i < ports.size(); ++i)
        uri += (i == 0 ? "" : ",") + std::string("127.0.0.1:") + ports[i];
    uri += "/qelreg";
    if (!query.empty())
        uri += "?" + query;
    std::string connect = "Engine=PostgreSQL;dbname={" + uri + "}";
    if (!extra.empty())
        connect += ";" + extra;
    return connect;
}

#define QEL_MAKE_PAIR(pair)                                                                   \
    QEL_SKIP_WITHOUT_POSTGRES();                                                              \
    Pair pair;                                                                                \
    ASSERT_TRUE(pair.Ready()) << "could not start a primary and a standby of the test's own"; \
    ASSERT_NO_FATAL_FAILURE(pair.Fill(kRows))

// --- the shared server and its standby -----------------------------------

class SharedStandbyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QEL_SKIP_WITHOUT_POSTGRES();
        const char* standby = std::getenv("QEL_PG_STANDBY_PORT");
        const char* dir = std::getenv("QEL_PG_DIR");
        if (standby == nullptr || *standby == 0 || dir == nullptr || *dir == 0)
            FAIL() << "QEL_PG_STANDBY_PORT or QEL_PG_DIR is not set (see tests/support/with-pg)";
        m_primaryPort = FirstLine(std::string(dir) + "/port");
        m_standbyPort = standby;
        m_who.user = FirstLine(std::string(dir) + "/user");
        m_who.password = FirstLine(std::string(dir) + "/password");
        // A schema of this test's own: other tests use the server too.
        m_schema = "qel_replication_" + std::to_string(::getpid());
        CQelDatabase db;
        Open(db, MultiHost(m_who, {m_primaryPort}, ""));
        db.ExecuteSQL(Wide("DROP SCHEMA IF EXISTS " + m_schema + " CASCADE; CREATE SCHEMA " + m_schema +
                           "; SET search_path = " + m_schema).GetString());
        db.ExecuteSQL(Wide(std::string(kSchemaSql) + FillSql(kRows)).GetString());
        CQelDatabase standbyDb;
        Open(standbyDb, Connect({m_standbyPort}, ""));
        ASSERT_TRUE(Replayed(standbyDb, kRows)) << "the standby did not replay the registry";
    }

    void TearDown() override
    {
        if (m_schema.empty())
            return;
        try {
            CQelDatabase db;
            Open(db, MultiHost(m_who, {m_primaryPort}, ""));
            db.ExecuteSQL(Wide("DROP SCHEMA IF EXISTS " + m_schema + " CASCADE").GetString());
        }
        catch (const CDBException& e) {
            ADD_FAILURE() << "cannot drop " << m_schema << ": " << e.m_strError.ToUtf8();
        }
    }

    std::string Connect(const std::vector<std::string>& ports, const std::string& extra) const
    {
        return MultiHost(m_who, ports, "options={-c search_path=" + m_schema + "}" + (extra.empty() ? "" : ";" + extra));
    }

    std::string m_schema;

    std::string m_primaryPort;
    std::string m_standbyPort;
    Credentials m_who;
};

// Which server each target_session_attrs reads from, in both host orders.
TEST_F(SharedStandbyTest, TargetSessionAttrsChooseTheServer)
{
    struct Case {
        const char* attrs;
        bool bStandbyFirst;
        bool bOnStandby;
    };
    const Case cases[] = {
        {"read-only", false, true},       {"read-only", true, true},       {"standby", false, true},
        {"standby", true, true},          {"prefer-standby", false, true}, {"prefer-standby", true, true},
        {"read-write", true, false},      {"primary", true, false},        {"any", false, false},
        {"any", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.attrs) + (c.bStandbyFirst ? ", standby listed first" : ", primary listed first"));
        const std::vector<std::string> ports = c.bStandbyFirst ? std::vector<std::string>{m_standbyPort, m_primaryPort}
                                                               : std::vector<std::string>{m_primaryPort, m_standbyPort};
        CQelDatabase db;
        Open(db, Connect(ports, std::string("target_session_attrs=") + c.attrs));
        const Answer answer = WhoAnswers(db);
        EXPECT_EQ(answer.bRecovery, c.bOnStandby);
        EXPECT_EQ(std::to_string(answer.port), c.bOnStandby ? m_standbyPort : m_primaryPort);
        PluginManager manager(&db);
        std::vector<Plugin> list;
        manager.GetPlugins(list, static_cast<PluginType>(1));
        EXPECT_TRUE(IsWholeRegistry(list, kRows));
    }
}

// Several threads on one standby handle: every list whole.
TEST_F(SharedStandbyTest, ThreadsReadTheWholeRegistryFromTheStandby)
{
    CQelDatabase db;
    Open(db, Connect({m_primaryPort, m_standbyPort}, "target_session_attrs=standby"));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            PluginManager manager(&db);
            std::vector<Plugin> list;
            for (int i = 0; i < 10; ++i) {
                manager.GetPlugins(list, static_cast<PluginType>(1));
                if (!IsWholeRegistry(list, kRows))
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(WhoAnswers(db).bRecovery);
}

// Which server answered this thread's last query: the standby with its lag
// or the primary without, per thread, and nothing for another engine.
TEST_F(SharedStandbyTest, TheHandleTellsWhichServerAnswered)
{
    CQelDatabase standby;
    Open(standby, Connect({m_primaryPort, m_standbyPort}, "target_session_attrs=standby"));
    EXPECT_TRUE(standby.GetLastServer().strHost.IsEmpty()) << "no query yet";
    PluginManager manager(&standby);
    std::vector<Plugin> list;
    manager.GetPlugins(list, static_cast<PluginType>(1));
    const CQelDatabase::ServerInfo onStandby = standby.GetLastServer();
    EXPECT_EQ(onStandby.strHost, CString(_T("127.0.0.1")));
    EXPECT_EQ(std::to_string(onStandby.nPort), m_standbyPort);
    EXPECT_TRUE(onStandby.bInRecovery);
    EXPECT_TRUE(onStandby.bReplayLagKnown);
    EXPECT_GE(onStandby.dReplayLagSeconds, 0.0);
    std::thread([&] { EXPECT_TRUE(standby.GetLastServer().strHost.IsEmpty()) << "another thread's query"; }).join();

    CQelDatabase primary;
    Open(primary, Connect({m_standbyPort, m_primaryPort}, "target_session_attrs=read-write"));
    PluginManager onPrimary(&primary);
    onPrimary.GetPlugins(list, static_cast<PluginType>(1));
    const CQelDatabase::ServerInfo answered = primary.GetLastServer();
    EXPECT_EQ(std::to_string(answered.nPort), m_primaryPort);
    EXPECT_FALSE(answered.bInRecovery);
    EXPECT_FALSE(answered.bReplayLagKnown);
    EXPECT_EQ(std::to_string(standby.GetLastServer().nPort), m_standbyPort) << "each handle its own";

    TempFolder folder;
    CQelDatabase sqlite;
    sqlite.OpenEx(CString(_T("Engine=SQLite;Create=1;Database=")) + folder.File("r.db"), 0);
    sqlite.ExecuteSQL(_T("CREATE TABLE T (A INTEGER)"));
    EXPECT_TRUE(sqlite.GetLastServer().strHost.IsEmpty());
}

// --- pairs of the tests' own ---------------------------------------------

// Lists the registry n times through manager: how many lists raised (each
// reported); every other one must be the whole registry.
int FailedLists(PluginManager& manager, int n)
{
    std::vector<Plugin> list;
    int failed = 0;
    for (int i = 0; i < n; ++i) {
        try {
            manager.GetPlugins(list, static_cast<PluginType>(1));
            EXPECT_TRUE(IsWholeRegistry(list, kRows));
        }
        catch (const CDBException& e) {
            ++failed;
            ADD_FAILURE() << e.m_strError.ToUtf8();
        }
    }
    return failed;
}

// The primary stops between calls: every later call is answered by the
// standby, none fails.
TEST(ReplicationPairTest, PrimaryStoppedBetweenCallsIsLeftForTheStandby)
{
    QEL_MAKE_PAIR(pair);
    CQelDatabase db;
    Open(db, MultiHost(pair.who, {pair.primary.Port(), pair.standby.Port()}, ""));
    PluginManager manager(&db);
    std::vector<Plugin> list;
    manager.GetPlugins(list, static_cast<PluginType>(1));
    ASSERT_TRUE(IsWholeRegistry(list, kRows));
    ASSERT_FALSE(WhoAnswers(db).bRecovery);

    ASSERT_TRUE(Pair::Halt(pair.primary));
    EXPECT_EQ(FailedLists(manager, 20), 0);
    EXPECT_TRUE(WhoAnswers(db).bRecovery);
}

// The primary stops while threads read: each answer is whole or raises, and
// once it is down every call is answered by the standby.
TEST(ReplicationPairTest, PrimaryStoppedDuringReadsGivesNoPartialAnswer)
{
    QEL_MAKE_PAIR(pair);
    CQelDatabase db;
    Open(db, MultiHost(pair.who, {pair.primary.Port(), pair.standby.Port()}, ""));
    Tally tally;
    std::atomic<bool> bStop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] { ReadUntil(db, bStop, tally); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool bHalted = Pair::Halt(pair.primary);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bStop = true;
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_TRUE(bHalted);
    EXPECT_EQ(tally.nWrong.load(), 0) << tally.nRight << " right, " << tally.nRaised << " raised; first wrong: "
                                      << tally.strFirstWrong;
    EXPECT_GT(tally.nRight.load(), 0);

    Tally after;
    bStop = false;
    std::thread reader([&] { ReadUntil(db, bStop, after); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    bStop = true;
    reader.join();
    EXPECT_EQ(after.nWrong.load(), 0) << after.strFirstWrong;
    EXPECT_EQ(after.nRaised.load(), 0);
    EXPECT_GT(after.nRight.load(), 0);
    EXPECT_TRUE(WhoAnswers(db).bRecovery);
}

// The standby is promoted after the primary stopped: a read-write handle
// writes there, and a reading handle sees what it wrote.
TEST(ReplicationPairTest, PromotedStandbyTakesWritesAndReads)
{
    QEL_MAKE_PAIR(pair);
    const std::vector<std::string> ports{pair.primary.Port(), pair.standby.Port()};
    CQelDatabase reader;
    Open(reader, MultiHost(pair.who, ports, ""));
    PluginManager manager(&reader);
    std::vector<Plugin> list;
    manager.GetPlugins(list, static_cast<PluginType>(1));
    ASSERT_TRUE(IsWholeRegistry(list, kRows));

    ASSERT_TRUE(Pair::Halt(pair.primary));
    ASSERT_TRUE(Pair::Promote(pair.standby));
    CQelDatabase writer;
    Open(writer, MultiHost(pair.who, ports, "target_session_attrs=read-write"));
    writer.ExecuteSQL(Wide(FillSql(kRows / 2)).GetString());
    manager.GetPlugins(list, static_cast<PluginType>(1));
    EXPECT_TRUE(IsWholeRegistry(list, kRows / 2));
    const Answer answer = WhoAnswers(reader);
    EXPECT_FALSE(answer.bRecovery);
    EXPECT_EQ(std::to_string(answer.port), pair.standby.Port());
}

// After a fail-over the handle goes back to the server its string prefers
// once that server is back, within the recheck interval and a margin; no
// read fails or is wrong on the way. Each case: which server stops and
// comes back, the string's preference, and whether the string names the
// servers with host= and port= or as a URI in dbname.
TEST(ReplicationPairTest, HandleReturnsToThePreferredServer)
{
    struct Case {
        const char* name;
        bool bStandbyFirst;   // in the host list
        const char* attrs;
        bool bStopStandby;    // else the primary
        bool bWantRecovery;   // what the preferred server is
        const char* uri;      // the URI's scheme, or null for host= and port=
    };
    const Case cases[] = {
        {"primary listed first, any", false, "any", false, false, nullptr},
        {"standby listed first, prefer-standby", true, "prefer-standby", true, true, nullptr},
        {"primary listed first, prefer-standby", false, "prefer-standby", true, true, nullptr},
        {"a URI, primary listed first, any", false, "any", false, false, "postgresql"},
        {"a postgres:// URI, standby listed first, prefer-standby", true, "prefer-standby", true, true, "postgres"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QEL_MAKE_PAIR(pair);
        const Server& preferred = c.bStopStandby ? pair.standby : pair.primary;
        const std::vector<std::string> ports = c.bStandbyFirst
                                                   ? std::vector<std::string>{pair.standby.Port(), pair.primary.Port()}
                                                   : std::vector<std::string>{pair.primary.Port(), pair.standby.Port()};
        CQelDatabase db;
        const std::string attrs = std::string("target_session_attrs=") + c.attrs;
        Open(db, c.uri == nullptr ? MultiHost(pair.who, ports, attrs + ";recheck_interval=1")
                                  : MultiHostUri(pair.who, c.uri, ports, attrs, "recheck_interval=1"));
        Tally tally;
        std::atomic<bool> bStop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t)
            threads.emplace_back([&] { ReadUntil(db, bStop, tally); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(std::to_string(WhoAnswers(db).port), preferred.Port());

        EXPECT_TRUE(Pair::Halt(preferred));
        EXPECT_TRUE(Eventually([&] { return std::to_string(WhoAnswers(db).port) != preferred.Port(); },
                               std::chrono::seconds(10)))
            << "no fail-over";
        EXPECT_TRUE(Pair::Resume(preferred));
        // Every session of the handle is back: a few answers in a row from there.
        const bool bBack = Eventually(
            [&] {
                for (int i = 0; i < 8; ++i) {
                    const Answer answer = WhoAnswers(db);
                    if (std::to_string(answer.port) != preferred.Port() || answer.bRecovery != c.bWantRecovery)
                        return false;
                }
                return true;
            },
            std::chrono::seconds(10));
        bStop = true;
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_TRUE(bBack) << "the handle stayed away from 127.0.0.1:" << preferred.Port();
        EXPECT_EQ(tally.nWrong.load(), 0) << tally.nRight << " right, " << tally.nRaised
                                          << " raised; first wrong: " << tally.strFirstWrong;
        EXPECT_GT(tally.nRight.load(), 0);
    }
}

// A standby that replays only what is 5 s old reports a lag once the
// primary wrote, and none once it caught up again. The write is to another
// table: a standby's reads of a table wait for the replay of a lock the
// primary took on it (a TRUNCATE's), which is delayed too.
TEST(ReplicationPairTest, ADelayedStandbyReportsItsLag)
{
    QEL_MAKE_PAIR(pair);
    pair.Write("CREATE TABLE TICKS (N INTEGER)");
    CQelDatabase db;
    Open(db, MultiHost(pair.who, {pair.standby.Port()}, ""));
    ASSERT_TRUE(Pair::Delay(pair.standby, 5));
    pair.Write("INSERT INTO TICKS VALUES (1)");
    const auto lag = [&] {
        PluginManager manager(&db);
        std::vector<Plugin> list;
        manager.GetPlugins(list, static_cast<PluginType>(1));
        return db.GetLastServer();
    };
    EXPECT_TRUE(Eventually(
        [&] {
            const CQelDatabase::ServerInfo info = lag();
            return info.bInRecovery && info.bReplayLagKnown && info.dReplayLagSeconds >= 1.0;
        },
        std::chrono::seconds(5)))
        << "no lag shown";
    ASSERT_TRUE(Pair::Delay(pair.standby, 0));
    EXPECT_TRUE(Eventually(
        [&] {
            const CQelDatabase::ServerInfo info = lag();
            return info.bReplayLagKnown && info.dReplayLagSeconds < 1.0;
        },
        std::chrono::seconds(10)))
        << "the lag stayed";
    PluginManager manager(&db);
    std::vector<Plugin> list;
    manager.GetPlugins(list, static_cast<PluginType>(1));
    EXPECT_TRUE(IsWholeRegistry(list, kRows));
}

// A list on the standby that holds up the replay of a primary's TRUNCATE is
// cancelled by the standby (a recovery conflict, 40001, after its
// max_standby_streaming_delay of 5 s): the list raises, never ends early as
// if whole, and the next list reads the new state.
TEST(ReplicationPairTest, AListCancelledByARecoveryConflictRaises)
{
    QEL_MAKE_PAIR(pair);
    CQelDatabase db;
    Open(db, MultiHost(pair.who, {pair.standby.Port()}, ""));
    CDynamicRecordset rs(_T("PLUGINS"), &db);
    rs.AddAllColumnsToSet(nullptr);
    rs.OpenForwardOnly(nullptr);
    int rows = 1;
    pair.Write(FillSql(kRows / 2));
    CString state;
    try {
        for (;;) {
            rs.MoveNext();
            if (rs.IsEOF())
                break;
            ++rows;
            if (rows % 500 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
    }
    catch (const CDBException& e) {
        state = e.m_strSqlState;
    }
    // The rows already taken from the server are the old state's; the
    // failure comes with the next batch, before the end is reported.
    EXPECT_TRUE(state == _T("40001") || state == _T("08006"))
        << "the list ended after " << rows << " rows with '" << state.ToUtf8() << "'";
    EXPECT_LE(rows, kRows);
    PluginManager manager(&db);
    std::vector<Plugin> list;
    EXPECT_TRUE(Eventually(
        [&] {
            manager.GetPlugins(list, static_cast<PluginType>(1));
            return IsWholeRegistry(list, kRows / 2);
        },
        std::chrono::seconds(10)));
}

// A lookup that a standby cancels for a recovery conflict (its replay of the
// primary's TRUNCATE needs the lock the lookup holds) is run once more: on
// the standby when the string names no other server it may use, else on
// another one. A policy makes reading plug-in 1 take a second; the standby
// waits 100 ms for a lock before it cancels what holds it.
TEST(ReplicationPairTest, ALookupCancelledByARecoveryConflictRunsOnceMore)
{
    struct Case {
        const char* name;
        bool bPrimaryListed;
        const char* attrs;
        bool bOnStandby;   // where the second run is answered
    };
    const Case cases[] = {
        {"the standby alone", false, "any", true},
        {"the standby first, then the primary", true, "any", false},
        {"a standby wanted", true, "standby", true},
    };
    QEL_MAKE_PAIR(pair);
    // The policy binds a reader of the test's own (the servers' role is a
    // superuser, which no policy binds), with a password of this run's.
    Credentials reader{"qel_slow_reader", "r" + std::to_string(std::random_device()()) + "-" +
                                              std::to_string(std::random_device()())};
    pair.Write("CREATE ROLE " + reader.user + " LOGIN PASSWORD '" + reader.password + "'; GRANT SELECT ON PLUGINS TO " +
               reader.user + "; ALTER TABLE PLUGINS ENABLE ROW LEVEL SECURITY; "
               "CREATE POLICY SLOW ON PLUGINS FOR SELECT USING (ID <> 1 OR pg_sleep(1) IS NOT NULL); "
               "CREATE TABLE POLICIES_REPLAYED (); GRANT SELECT ON POLICIES_REPLAYED TO " + reader.user);
    ASSERT_TRUE(Pair::Set(pair.standby, "max_standby_streaming_delay", "100ms"));
    {
        ASSERT_TRUE(Eventually(
            [&] {
                CQelDatabase db;
                Open(db, MultiHost(reader, {pair.standby.Port()}, ""));
                CDynamicRecordset rs(_T("POLICIES_REPLAYED"), &db);
                rs.OpenForwardOnly(nullptr);
                return true;
            },
            std::chrono::seconds(20)))
            << "the standby did not replay the policies";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ports{pair.standby.Port()};
        if (c.bPrimaryListed)
            ports.push_back(pair.primary.Port());
        CQelDatabase db;
        Open(db, MultiHost(reader, ports, std::string("target_session_attrs=") + c.attrs));
        std::thread writer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            pair.Write("BEGIN; " + FillSql(kRows) + " COMMIT;");
        });
        Plugin plugin;
        CString error;
        try {
            PluginManager(&db).GetPlugin(plugin, 1);
        }
        catch (const CDBException& e) {
            error = e.m_strSqlState + _T(" ") + e.m_strError;
        }
        writer.join();
        EXPECT_TRUE(error.IsEmpty()) << error.ToUtf8();
        EXPECT_EQ(plugin.GetName(), CString(_T("plug-in 1")));
        const CQelDatabase::ServerInfo info = db.GetLastServer();
        EXPECT_EQ(info.bInRecovery, c.bOnStandby);
        EXPECT_EQ(std::to_string(info.nPort), c.bOnStandby ? pair.standby.Port() : pair.primary.Port());
    }
}

// The production reload race, read on a standby: the primary empties and
// refills the registry in one transaction after another (3,000 rows, then
// 1,500), while threads read it from a standby that cancels whatever holds
// up its replay at once. Every answer is one committed registry whole, or an
// exception: a lookup cancelled runs once more, a list longer than one batch
// that is cancelled after its first raises. One handle reads from the
// standby alone, one prefers it to the primary.
TEST(ReplicationPairTest, TheReloadRaceReadOnAStandby)
{
    QEL_MAKE_PAIR(pair);
    ASSERT_TRUE(Pair::Set(pair.standby, "max_standby_streaming_delay", "0"));
    CQelDatabase standbyOnly;
    Open(standbyOnly, MultiHost(pair.who, {pair.standby.Port()}, ""));
    CQelDatabase preferring;
    Open(preferring, MultiHost(pair.who, {pair.primary.Port(), pair.standby.Port()},
                               "target_session_attrs=prefer-standby"));
    CQelDatabase writer;
    Open(writer, MultiHost(pair.who, {pair.primary.Port()}, ""));
    const std::vector<int> sizes{kRows, kRows / 2};
    Tally tallies[2];
    std::atomic<bool> bStop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        CQelDatabase& db = t % 2 == 0 ? standbyOnly : preferring;
        threads.emplace_back([&, t] { ReadUntil(db, bStop, tallies[t % 2], sizes); });
    }
    int reloads = 0;
    const auto end = Clock::now() + std::chrono::seconds(4);
    while (Clock::now() < end) {
        writer.ExecuteSQL(Wide("BEGIN; " + FillSql(sizes[static_cast<std::size_t>(reloads % 2)]) + " COMMIT;").GetString());
        ++reloads;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bStop = true;
    for (std::thread& thread : threads)
        thread.join();
    for (const Tally& tally : tallies) {
        EXPECT_EQ(tally.nWrong.load(), 0) << tally.nRight << " right, " << tally.nRaised
                                          << " raised; first wrong: " << tally.strFirstWrong;
        EXPECT_GT(tally.nRight.load(), 0);
    }
    std::printf("[ reloads  ] %d; standby alone %d right, %d raised; preferring it %d right, %d raised\n", reloads,
                tallies[0].nRight.load(), tallies[0].nRaised.load(), tallies[1].nRight.load(),
                tallies[1].nRaised.load());
}

// A primary that takes connections but never answers (every process of it
// stopped) costs the handle's sessions one wait each, query_timeout for a
// call in flight, and no more: the server is left out of the handle's next
// connections, which go to the standby at once. A handle opened meanwhile
// waits connect_timeout for the silent server, then takes the standby (it
// failed as a whole before).
TEST(ReplicationPairTest, ASilentPrimaryCostsEachSessionOneWait)
{
    QEL_MAKE_PAIR(pair);
    const std::string string = MultiHost(pair.who, {pair.primary.Port(), pair.standby.Port()},
                                         "connect_timeout=2;query_timeout=3;recheck_interval=60");
    CQelDatabase db;
    Open(db, string);
    constexpr int kThreads = 4;
    std::atomic<bool> bStop{false};
    std::atomic<int> nSlow{0};       // calls after the freeze that waited a second or more
    std::atomic<int> nCalls{0};
    std::atomic<int> nRaised{0};
    std::atomic<int> nWrong{0};
    std::atomic<long long> nLongestMs{0};
    std::atomic<bool> bFrozen{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            PluginManager manager(&db);
            for (int i = 0; !bStop.load(); ++i) {
                const bool bAfter = bFrozen.load();
                const auto start = Clock::now();
                ++nCalls;
                try {
                    Plugin plugin;
                    const int id = 1 + (t * 1000 + i) % kRows;
                    manager.GetPlugin(plugin, id);
                    if (plugin.GetId() != id)
                        ++nWrong;
                }
                catch (const CDBException&) {
                    ++nRaised;
                }
                const long long ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
                if (bAfter && ms >= 1000)
                    ++nSlow;
                long long longest = nLongestMs.load();
                while (ms > longest && !nLongestMs.compare_exchange_weak(longest, ms)) {
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The readers are stopped and joined whatever happens.
    const bool bFroze = Pair::Freeze(pair.primary);
    bFrozen = true;
    std::this_thread::sleep_for(std::chrono::seconds(bFroze ? 6 : 0));

    const auto opening = Clock::now();
    CQelDatabase late;
    CString error;
    try {
        Open(late, string);
        EXPECT_TRUE(WhoAnswers(late).bRecovery);
    }
    catch (const CDBException& e) {
        error = e.m_strError;
    }
    const auto openMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opening).count();
    bStop = true;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_TRUE(Pair::Thaw(pair.primary));
    ASSERT_TRUE(bFroze);
    std::printf("[ silent   ] %d calls, %d raised, %d wrong, %d waited 1 s or more, the longest %lld ms; "
                "a handle opened meanwhile: %lld ms\n",
                nCalls.load(), nRaised.load(), nWrong.load(), nSlow.load(), nLongestMs.load(),
                static_cast<long long>(openMs));
    EXPECT_TRUE(error.IsEmpty()) << "a handle opened while the primary was silent: " << error.ToUtf8();
    EXPECT_LT(openMs, 2000 + 3000) << "connect_timeout is 2 s";
    EXPECT_EQ(nWrong.load(), 0);
    EXPECT_LE(nSlow.load(), kThreads) << "one wait per session, " << nRaised << " raised";
    EXPECT_LT(nLongestMs.load(), 3000 + 3000) << "query_timeout is 3 s";
    EXPECT_TRUE(WhoAnswers(db).bRecovery);
}

// The servers through the ODBC engine and PostgreSQL's ODBC driver, whose
// Server and Port take one server each (a Port list is cut short): the list
// goes to libpq inside pqopt, with no Server or Port beside it, which the
// driver refuses.
std::string OdbcMultiHost(const Credentials& who, const std::vector<std::string>& ports,
                          const std::string& options = std::string())
{
    const char* driver = std::getenv("QEL_PG_ODBC_DRIVER");
    std::string hosts;
    std::string portList;
    for (const std::string& port : ports) {
        hosts += (hosts.empty() ? "" : ",") + std::string("127.0.0.1");
        portList += (portList.empty() ? "" : ",") + port;
    }
    return "Engine=ODBC;Driver={" + std::string(driver != nullptr && *driver != 0 ? driver : "PostgreSQL Unicode") +
           "};Database=qelreg;UID=" + who.user + ";PWD={" + who.password + "};pqopt={host=" + hosts +
           " port=" + portList + (options.empty() ? "" : " " + options) + "}";
}

// Through ODBC, the primary stops while threads read, then between calls: a
// connection the driver reports lost is replaced before the session's next
// statement, where libpq reaches the standby. Every answer is whole or
// raises; after the stop, a reading handle's calls all succeed (a read that
// found the connection lost runs once more), while a handle whose caller
// opened a transaction raises once, so that the caller learns it is gone.
TEST(ReplicationPairTest, OdbcSessionConnectsAfreshAfterThePrimaryStopped)
{
    QEL_MAKE_PAIR(pair);
    const std::string connect = OdbcMultiHost(pair.who, {pair.primary.Port(), pair.standby.Port()});
    {
        CQelDatabase db;
        Open(db, connect);
        ASSERT_FALSE(WhoAnswers(db).bRecovery);
        Tally during;
        std::atomic<bool> bStop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] { ReadUntil(db, bStop, during); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const bool bHalted = Pair::Halt(pair.primary);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        bStop = true;
        for (std::thread& thread : threads)
            thread.join();
        ASSERT_TRUE(bHalted);
        EXPECT_EQ(during.nWrong.load(), 0) << during.nRight << " right, " << during.nRaised
                                           << " raised; first wrong: " << during.strFirstWrong;
        EXPECT_GT(during.nRight.load(), 0);

        Tally after;
        bStop = false;
        std::thread reader([&] { ReadUntil(db, bStop, after); });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        bStop = true;
        reader.join();
        std::printf("through ODBC: %d right and %d raised while the primary stopped, %d right and %d raised after\n",
                    during.nRight.load(), during.nRaised.load(), after.nRight.load(), after.nRaised.load());
        EXPECT_EQ(after.nWrong.load(), 0) << after.strFirstWrong;
        EXPECT_EQ(after.nRaised.load(), 0);
        EXPECT_GT(after.nRight.load(), 0);
        EXPECT_TRUE(WhoAnswers(db).bRecovery);
    }

    ASSERT_TRUE(Pair::Resume(pair.primary));
    CQelDatabase db;
    Open(db, connect);
    ASSERT_FALSE(WhoAnswers(db).bRecovery);
    db.ExecuteSQL(_T("BEGIN"));
    ASSERT_TRUE(Pair::Halt(pair.primary));
    PluginManager manager(&db);
    std::vector<Plugin> list;
    EXPECT_THROW(manager.GetPlugins(list, static_cast<PluginType>(1)), CDBException)
        << "a transaction of the caller's was lost unseen";
    EXPECT_EQ(FailedLists(manager, 10), 0);
    EXPECT_TRUE(WhoAnswers(db).bRecovery);
}

// Through ODBC, a server that came back but answers nothing (it takes
// connections): each statement waits one connect timeout, the read that
// found its connection lost included, never a second one for running the
// read once more; once the server answers again, so does the handle.
TEST(ReplicationPairTest, OdbcStatementsWaitOneConnectTimeoutForASilentServer)
{
    QEL_MAKE_PAIR(pair);
    CQelDatabase db;
    Open(db, OdbcMultiHost(pair.who, {pair.primary.Port()}, "connect_timeout=2"));
    PluginManager manager(&db);
    std::vector<Plugin> list;
    manager.GetPlugins(list, static_cast<PluginType>(1));
    ASSERT_TRUE(IsWholeRegistry(list, kRows));
    ASSERT_TRUE(Pair::Halt(pair.primary));
    ASSERT_TRUE(Pair::Resume(pair.primary));
    ASSERT_TRUE(Pair::Freeze(pair.primary));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Clock::time_point start = Clock::now();
        EXPECT_THROW(manager.GetPlugins(list, static_cast<PluginType>(1)), CDBException);
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_LT(waited.count(), 2000 + 1500) << "connect_timeout is 2 s";
    }
    ASSERT_TRUE(Pair::Thaw(pair.primary));
    manager.GetPlugins(list, static_cast<PluginType>(1));
    EXPECT_TRUE(IsWholeRegistry(list, kRows));
}

// The old primary comes back as a standby of the promoted one: a handle that
// prefers standbys moves to it.
TEST(ReplicationPairTest, OldPrimaryBackAsStandbyIsPreferredByPreferStandby)
{
    QEL_MAKE_PAIR(pair);
    const std::vector<std::string> ports{pair.primary.Port(), pair.standby.Port()};
    CQelDatabase db;
    Open(db, MultiHost(pair.who, ports, "target_session_attrs=prefer-standby;recheck_interval=1"));
    EXPECT_EQ(std::to_string(WhoAnswers(db).port), pair.standby.Port());

    ASSERT_TRUE(Pair::Halt(pair.primary));
    ASSERT_TRUE(Pair::Promote(pair.standby));
    EXPECT_FALSE(WhoAnswers(db).bRecovery);
    ASSERT_TRUE(Pair::Follow(pair.primary, pair.standby));
    const bool bMoved = Eventually(
        [&] {
            const Answer answer = WhoAnswers(db);
            return answer.bRecovery && std::to_string(answer.port) == pair.primary.Port();
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(bMoved) << "the handle stayed on the promoted server";
    PluginManager manager(&db);
    std::vector<Plugin> list;
    manager.GetPlugins(list, static_cast<PluginType>(1));
    EXPECT_TRUE(IsWholeRegistry(list, kRows));
}

}  // namespace
