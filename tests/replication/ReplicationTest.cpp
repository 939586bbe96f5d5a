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
// or rebuilds a server makes a pair of its own with the cluster scripts.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <afx.h>
#include <QelDbAccess/DynamicRecordset.h>
#include <QelDbAccess/QelDatabase.h>
#include <Qel.Ky.Plugins/PluginManager.h>

#include "TestSupport.h"

using Qel::Ky::Plugins::Plugin;
using Qel::Ky::Plugins::PluginManager;
using Qel::Ky::Plugins::PluginType;
using Clock = std::chrono::steady_clock;

namespace {

std::string Quoted(const std::string& text)
{
    std::string out = "'";
    for (char ch : text)
        out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

bool Script(const char* script, const std::string& arguments, const char* environment = "")
{
    const std::string line = environment + Quoted(script) + " " + arguments + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
}

std::string FirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

CString Wide(const std::string& text) { return CString::FromUtf8(text); }

// One server of ours: its folder as the cluster scripts lay it out.
struct Server {
    std::string dir;
    std::string Port() const { return FirstLine(dir + "/port"); }
};

// Which server a handle's queries reach: the view WHOAMI, made on the
// primary and so on every standby of it, names the port and whether the
// server is in recovery.
struct Answer {
    int port = 0;
    bool bRecovery = false;
};

Answer WhoAnswers(CQelDatabase& db)
{
    CDynamicRecordset rs(_T("WHOAMI"), &db);
    rs.AddAllColumnsToSet(nullptr);
    rs.OpenForwardOnly(nullptr);
    Answer answer;
    answer.port = rs.GetColDataInt(_T("PORT"));
    answer.bRecovery = rs.GetColDataInt(_T("RECOVERY")) != 0;
    rs.Close();
    return answer;
}

// The registry every test reads: kRows plug-ins of type 1, and WHOAMI.
constexpr int kRows = 3000;

const char* const kSchemaSql =
    "CREATE TABLE IF NOT EXISTS PLUGINS (ID INTEGER, NAME VARCHAR(200), TYPE INTEGER, GUID VARCHAR(64), "
    "ARCHIVELOCATIONID INTEGER, ARCHIVE_SERVERID INTEGER);"
    "CREATE OR REPLACE VIEW WHOAMI AS SELECT inet_server_port() AS PORT, pg_is_in_recovery()::int AS RECOVERY;";

std::string FillSql(int rows)
{
    return "TRUNCATE PLUGINS; INSERT INTO PLUGINS (ID, NAME, TYPE, GUID) SELECT g, 'plug-in ' || g, 1, "
           "'{' || g || '}' FROM generate_series(1, " +
           std::to_string(rows) + ") AS g;";
}

// Whether list is the whole registry of FillSql(rows), in any order.
::testing::AssertionResult IsWholeRegistry(const std::vector<Plugin>& list, int rows)
{
    if (static_cast<int>(list.size()) != rows)
        return ::testing::AssertionFailure() << list.size() << " plug-ins of " << rows;
    std::vector<bool> seen(static_cast<std::size_t>(rows) + 1, false);
    for (const Plugin& plugin : list) {
        const int id = plugin.GetId();
        if (id < 1 || id > rows || seen[static_cast<std::size_t>(id)])
            return ::testing::AssertionFailure() << "plug-in " << id << " is not one of the registry's or twice";
        seen[static_cast<std::size_t>(id)] = true;
        if (plugin.GetName() != Wide("plug-in " + std::to_string(id)))
            return ::testing::AssertionFailure() << "plug-in " << id << " has another name";
    }
    return ::testing::AssertionSuccess();
}

// Until check holds, or the time is up.
bool Eventually(const std::function<bool()>& check, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    for (;;) {
        try {
            if (check())
                return true;
        }
        catch (const CDBException&) {
            // not yet
        }
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The user and password of the servers: every server of a pair, and the
// shared server and its standby, have the same.
struct Credentials {
    std::string user;
    std::string password;
};

std::string MultiHost(const Credentials& who, const std::vector<std::string>& ports, const std::string& extra)
{
    std::string hosts;
    std::string portList;
    for (const std::string& port : ports) {
        hosts += (hosts.empty() ? "" : ",") + std::string("127.0.0.1");
        portList += (portList.empty() ? "" : ",") + port;
    }
    std::string connect = "Engine=PostgreSQL;host=" + hosts + ";port=" + portList + ";dbname=qelreg;user=" +
                          who.user + ";password={" + who.password + "}";
    if (!extra.empty())
        connect += ";" + extra;
    return connect;
}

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

void Open(CQelDatabase& db, const std::string& connect)
{
    db.OpenEx(Wide(connect).GetString(), 0);
}

// A primary and a hot standby of a test's own, in a temporary folder, gone
// with the test.
class Pair {
public:
    Pair()
    {
        char base[] = "/tmp/qel-repl.XXXXXX";
        if (::mkdtemp(base) == nullptr)
            return;
        m_base = base;
        ::chmod(base, 0755);   // the server's own account must reach it when we are root
        primary.dir = m_base + "/a";
        standby.dir = m_base + "/b";
        if (!Script(QEL_PG_CLUSTER, "start " + Quoted(primary.dir), "QEL_PG_POOLER=none ") ||
            !Script(QEL_PG_STANDBY, "start " + Quoted(standby.dir) + " " + Quoted(primary.dir)))
            return;
        who.user = FirstLine(primary.dir + "/user");
        who.password = FirstLine(primary.dir + "/password");
        // Should this program die before its destructors run (a crash, a
        // timeout's kill), a watcher stops the pair once it has gone.
        const std::string watcher = "(while kill -0 " + std::to_string(::getpid()) +
                                    " 2>/dev/null; do sleep 1; done; " + Quoted(QEL_PG_STANDBY) + " thaw " +
                                    Quoted(primary.dir) + "; " + Quoted(QEL_PG_STANDBY) + " stop " +
                                    Quoted(standby.dir) + "; " + Quoted(QEL_PG_CLUSTER) + " stop " +
                                    Quoted(primary.dir) + "; rmdir " + Quoted(m_base) +
                                    ") </dev/null >/dev/null 2>&1 &";
        if (std::system(watcher.c_str()) != 0)
            return;
        m_bReady = true;
    }
    ~Pair()
    {
        if (m_base.empty())
            return;
        Thaw(primary);   // a frozen server would not stop
        Script(QEL_PG_STANDBY, "stop " + Quoted(standby.dir));
        Script(QEL_PG_CLUSTER, "stop " + Quoted(primary.dir));
        ::rmdir(m_base.c_str());
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    bool Ready() const { return m_bReady; }

    // A handle on the primary alone, for the writes of a test.
    void Write(const std::string& sql)
    {
        CQelDatabase db;
        Open(db, MultiHost(who, {primary.Port()}, ""));
        db.ExecuteSQL(Wide(sql).GetString());
    }

    // Writes the registry on the primary and waits until the standby shows it.
    void Fill(int rows)
    {
        Write(std::string(kSchemaSql) + FillSql(rows));
        CQelDatabase db;
        Open(db, MultiHost(who, {standby.Port()}, ""));
        PluginManager manager(&db);
        std::vector<Plugin> list;
        ASSERT_TRUE(Eventually(
            [&] {
                manager.GetPlugins(list, static_cast<PluginType>(1));
                return static_cast<int>(list.size()) == rows;
            },
            std::chrono::seconds(20)))
            << "the standby did not replay the registry";
    }

    static bool Halt(const Server& server) { return Script(QEL_PG_STANDBY, "halt " + Quoted(server.dir)); }
    static bool Resume(const Server& server) { return Script(QEL_PG_STANDBY, "resume " + Quoted(server.dir)); }
    static bool Promote(const Server& server) { return Script(QEL_PG_STANDBY, "promote " + Quoted(server.dir)); }
    // Every process of the server stopped: it takes connections, answers none.
    static bool Freeze(const Server& server) { return Script(QEL_PG_STANDBY, "freeze " + Quoted(server.dir)); }
    static bool Thaw(const Server& server) { return Script(QEL_PG_STANDBY, "thaw " + Quoted(server.dir)); }
    static bool Set(const Server& server, const std::string& name, const std::string& value)
    {
        return Script(QEL_PG_STANDBY, "set " + Quoted(server.dir) + " " + name + " " + Quoted(value));
    }
    static bool Follow(const Server& server, const Server& primary)
    {
        return Script(QEL_PG_STANDBY, "follow " + Quoted(server.dir) + " " + Quoted(primary.dir));
    }

    Server primary;
    Server standby;
    Credentials who;

private:
    std::string m_base;
    bool m_bReady = false;
};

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
        PluginManager manager(&standbyDb);
        std::vector<Plugin> list;
        ASSERT_TRUE(Eventually(
            [&] {
                manager.GetPlugins(list, static_cast<PluginType>(1));
                return static_cast<int>(list.size()) == kRows;
            },
            std::chrono::seconds(20)))
            << "the standby did not replay the registry";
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

// Lookups and lists from several threads while fn changes the servers: how
// many answers were wrong (empty, partial, mixed) and how many raised.
struct Tally {
    std::atomic<int> nRight{0};
    std::atomic<int> nWrong{0};
    std::atomic<int> nRaised{0};
    std::mutex mutex;
    std::string strFirstWrong;   // what the first wrong answer was

    void Wrong(const std::string& strWhat)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (nWrong++ == 0)
            strFirstWrong = strWhat;
    }
};

// Reads until bStop: lists, each the whole registry of one of the committed
// sizes, and lookups, each finding its plug-in or (past the smallest size)
// nothing.
void ReadUntil(CQelDatabase& db, const std::atomic<bool>& bStop, Tally& tally,
               const std::vector<int>& sizes = {kRows})
{
    PluginManager manager(&db);
    std::vector<Plugin> list;
    int i = 0;
    while (!bStop.load()) {
        try {
            if (++i % 2 == 0) {
                manager.GetPlugins(list, static_cast<PluginType>(1));
                ::testing::AssertionResult whole = ::testing::AssertionFailure();
                for (const int rows : sizes) {
                    whole = IsWholeRegistry(list, rows);
                    if (whole)
                        break;
                }
                if (whole)
                    ++tally.nRight;
                else
                    tally.Wrong(std::string("a list: ") + whole.message());
            }
            else {
                Plugin plugin;
                const int id = 1 + i % kRows;
                manager.GetPlugin(plugin, id);
                const bool bFound = plugin.GetId() == id && plugin.GetName() == Wide("plug-in " + std::to_string(id));
                const bool bRightlyMissing = plugin.GetId() == 0 && plugin.GetName().IsEmpty() &&
                                             id > *std::min_element(sizes.begin(), sizes.end());
                if (bFound || bRightlyMissing)
                    ++tally.nRight;
                else
                    tally.Wrong("the lookup of " + std::to_string(id) + " found " + std::to_string(plugin.GetId()));
            }
        }
        catch (const CDBException&) {
            ++tally.nRaised;
        }
    }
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
    int failed = 0;
    for (int i = 0; i < 20; ++i) {
        try {
            manager.GetPlugins(list, static_cast<PluginType>(1));
            EXPECT_TRUE(IsWholeRegistry(list, kRows));
        }
        catch (const CDBException& e) {
            ++failed;
            ADD_FAILURE() << e.m_strError.ToUtf8();
        }
    }
    EXPECT_EQ(failed, 0);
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
    ASSERT_TRUE(Script(QEL_PG_STANDBY, "delay " + Quoted(pair.standby.dir) + " 5"));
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
    ASSERT_TRUE(Script(QEL_PG_STANDBY, "delay " + Quoted(pair.standby.dir) + " 0"));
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
    ASSERT_TRUE(Pair::Freeze(pair.primary));
    bFrozen = true;
    std::this_thread::sleep_for(std::chrono::seconds(6));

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
std::string OdbcMultiHost(const Credentials& who, const std::vector<std::string>& ports)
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
           " port=" + portList + "}";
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
    int failed = 0;
    for (int i = 0; i < 10; ++i) {
        try {
            manager.GetPlugins(list, static_cast<PluginType>(1));
            EXPECT_TRUE(IsWholeRegistry(list, kRows));
        }
        catch (const CDBException& e) {
            ++failed;
            ADD_FAILURE() << e.m_strError.ToUtf8();
        }
    }
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(WhoAnswers(db).bRecovery);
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
