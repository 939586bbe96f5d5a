// SPDX-License-Identifier: Apache-2.0
// PostgresEngineTest.cpp - what only the PostgreSQL engine on libpq decides:
// how its connection strings reach libpq, how its sessions share one handle,
// and how it copes with a session that is gone or a server that goes silent.
// The behaviour every engine shares is pinned in the engine suite.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <afx.h>
#include <QelDbAccess/DynamicRecordset.h>
#include <QelDbAccess/QelDatabase.h>
#include <Qel.Ky.Plugins/PluginManager.h>

#include "EngineDatabase.h"
#include "kinds/PostgresSchema.h"

Engine PostgresEngine();

using Qel::Ky::Plugins::Plugin;
using Qel::Ky::Plugins::PluginManager;
using Qel::Ky::Plugins::PluginType;

namespace {

constexpr CMultiFilterRecordset::ParamCompOperator kEqual = CMultiFilterRecordset::opEqual;
constexpr CMultiFilterRecordset::FilterType kAnd = CMultiFilterRecordset::filterAnd;

// Sets an environment variable for one scope, as libpq reads it at connect.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};


// A TCP relay on loopback in front of the server, which can be cut: then it
// passes no byte either way, on the connections it has and on those it
// accepts from then on, as a network partition does. Connections it accepts
// are never refused, so a client waits as for a host that is gone.
class PartitionableRelay {
public:
    explicit PartitionableRelay(int serverPort) : m_serverPort(serverPort)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = Loopback(0);
        socklen_t len = sizeof addr;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_listener, 16) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen on loopback");
        m_port = ntohs(addr.sin_port);
        ::pipe(m_wake);
        m_thread = std::thread([this] { Run(); });
    }
    ~PartitionableRelay()
    {
        m_stop = true;
        (void)!::write(m_wake[1], "x", 1);
        m_thread.join();
        for (std::size_t i = 0; i < m_directions.size(); i += 2) {
            ::close(m_directions[i].to);   // both ends: the first direction's
            ::close(m_directions[i + 1].to);
        }
        for (int fd : {m_listener, m_wake[0], m_wake[1]})
            ::close(fd);
    }
    PartitionableRelay(const PartitionableRelay&) = delete;
    PartitionableRelay& operator=(const PartitionableRelay&) = delete;

    int Port() const { return m_port; }
    void Cut() { m_cut = true; }
    void Heal()
    {
        m_cut = false;
        (void)!::write(m_wake[1], "x", 1);
    }

private:
    static sockaddr_in Loopback(int port)
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        return addr;
    }

    // One direction of a relayed connection: bytes read from one socket and
    // not yet written to the other, which may be slow to take them.
    struct Direction {
        int from;
        int to;
        std::string pending;
    };

    void Run()
    {
        std::vector<int> held;   // accepted while cut: connected once healed
        while (!m_stop) {
            const bool cut = m_cut;
            std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
            if (!cut) {
                for (const Direction& d : m_directions)
                    fds.push_back(d.pending.empty() ? pollfd{d.from, POLLIN, 0} : pollfd{d.to, POLLOUT, 0});
            }
            if (::poll(fds.data(), fds.size(), 100) < 0)
                continue;
            if (fds[0].revents != 0) {
                char buffer[16];
                (void)!::read(m_wake[0], buffer, sizeof buffer);
            }
            if (fds[1].revents != 0) {
                const int client = ::accept(m_listener, nullptr, nullptr);
                if (client >= 0)
                    held.push_back(client);
            }
            if (m_cut)
                continue;
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents != 0)
                    Pass(m_directions[i - 2]);
            }
            for (int client : held) {
                const int server = ::socket(AF_INET, SOCK_STREAM, 0);
                const sockaddr_in addr = Loopback(m_serverPort);
                if (::connect(server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
                    ::fcntl(client, F_SETFL, O_NONBLOCK);
                    ::fcntl(server, F_SETFL, O_NONBLOCK);
                    m_directions.push_back({client, server, {}});
                    m_directions.push_back({server, client, {}});
                } else {
                    ::close(server);
                    ::close(client);
                }
            }
            held.clear();
        }
        for (int client : held)
            ::close(client);
    }

    static void Pass(Direction& d)
    {
        if (d.pending.empty()) {
            char buffer[65536];
            const ssize_t n = ::read(d.from, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                ::shutdown(d.to, SHUT_WR);
                d.from = -1;   // polled no more
                return;
            }
            if (n > 0)
                d.pending.assign(buffer, static_cast<std::size_t>(n));
        }
        const ssize_t w = ::send(d.to, d.pending.data(), d.pending.size(), MSG_NOSIGNAL);
        if (w > 0)
            d.pending.erase(0, static_cast<std::size_t>(w));
    }

    int m_serverPort;
    int m_listener = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_cut{false};
    std::vector<Direction> m_directions;   // in pairs, client to server first; the relay thread's own
    std::thread m_thread;
};

// Seconds a call took.
template <class Fn>
double SecondsOf(Fn&& fn)
{
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class PostgresEngineTest : public OnEngine<Engine> {
protected:
    // The items of the test database's connection string, one by one.
    std::string Item(const char* key) const { return ItemOf(m_database.Connect().ToUtf8(), key); }

    // Opens rs on the PLUGINS rows of one type and stands on the first.
    static void OpenType(CDynamicRecordset& rs, int type)
    {
        rs.AddAllColumnsToSet(nullptr);
        rs.AddFilterInt(_T("TYPE"), type, kEqual, kAnd);
        rs.OpenForwardOnly(nullptr);
    }

    // Reads rs to its end: how many rows were left.
    static int RowsLeft(CDynamicRecordset& rs)
    {
        int nRows = 0;
        for (; !rs.IsEOF(); rs.MoveNext())
            ++nRows;
        return nRows;
    }

    void InsertMany(int type, int rows)
    {
        m_database.Exec("INSERT INTO PLUGINS (ID, NAME, TYPE, GUID) SELECT g, 'plugin-' || g, " +
                        std::to_string(type) + ", '{' || g || '}' FROM generate_series(1, " + std::to_string(rows) +
                        ") AS g");
    }
};

INSTANTIATE_TEST_SUITE_P(Engines, PostgresEngineTest, ::testing::Values(EngineNamed("Postgres")), EngineOnlyName);

// libpq's own keywords in any case, the ODBC spellings, and what libpq finds
// in its environment and files reach the same server; text stays exact
// whatever client encoding the environment asks for; and no form of the
// password shows in GetConnect().
TEST_P(PostgresEngineTest, ConnectionStringsInLibpqAndOdbcSpellingsAndLibpqsEnvironment)
{
    m_database.CreatePlugins();
    InsertPlugins(m_database, {{1, u"Gr\u00FC\u00DFe \u65E5\u672C \U0001F600", 2, u"{1}"}});
    const std::string password = Item("PWD");
    const std::string where = "options={" + Item("options") + "}";
    const std::string passFile = TempPath("qel-pgpass-").string();
    {
        std::ofstream out(passFile);
        std::string escaped;
        for (char ch : password)
            escaped += (ch == ':' || ch == '\\') ? std::string("\\") + ch : std::string(1, ch);
        out << Item("Server") << ':' << Item("Port") << ':' << Item("Database") << ':' << Item("UID") << ':' << escaped
            << '\n';
    }
    ::chmod(passFile.c_str(), 0600);

    struct Case {
        const char* name;
        std::string connect;
        const char* envName;   // set for the open, when not null
        std::string envValue;
    };
    // A URI in dbname, every part percent-encoded (the host may be a folder).
    const auto encoded = [](const std::string& text) {
        std::string out;
        for (const unsigned char ch : text) {
            if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
                out += static_cast<char>(ch);
            } else {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", ch);
                out += hex;
            }
        }
        return out;
    };
    const std::string uri = "postgresql://" + encoded(Item("UID")) + ":" + encoded(password) + "@" +
                            encoded(Item("Server")) + ":1/" + encoded(Item("Database")) +
                            "?options=" + encoded(Item("options"));
    const std::string libpq = "host=" + Item("Server") + ";port=" + Item("Port") + ";dbname=" + Item("Database") +
                              ";user=" + Item("UID");
    const Case cases[] = {
        {"OdbcSpellings", m_database.Connect().ToUtf8(), nullptr, ""},
        {"LibpqKeywords", "Engine=PostgreSQL;" + libpq + ";password={" + password + "};" + where, nullptr, ""},
        {"KeysInAnyCase", "ENGINE=postgresql;HOST=" + Item("Server") + ";Port=" + Item("Port") + ";DbName=" +
                              Item("Database") + ";User=" + Item("UID") + ";Password={" + password + "};" + where,
         nullptr, ""},
        {"PasswordFile", "Engine=PostgreSQL;" + libpq + ";" + where, "PGPASSFILE", passFile},
        // Keys beside the URI override its parts (its closed port), wherever
        // they stand.
        {"UriInDbname", "Engine=PostgreSQL;port=" + Item("Port") + ";Database={" + uri + "}", nullptr, ""},
        {"PasswordFromEnvironment", "Engine=PostgreSQL;" + libpq + ";" + where, "PGPASSWORD", password},
        {"ClientEncodingOfTheEnvironmentOverruled", m_database.Connect().ToUtf8(), "PGCLIENTENCODING", "LATIN1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ScopedEnv> env;
        if (c.envName != nullptr)
            env.emplace(c.envName, c.envValue);
        CQelDatabase db;
        db.OpenEx(Wide(c.connect), CQelDatabase::openReadOnly);
        Plugin plugin;
        PluginManager(&db).GetPlugin(plugin, 1);
        EXPECT_TRUE(plugin.GetName().View() == u"Gr\u00FC\u00DFe \u65E5\u672C \U0001F600") << plugin.GetName().ToUtf8();
        EXPECT_FALSE(Contains(db.GetConnect(), password.c_str())) << db.GetConnect().ToUtf8();
        EXPECT_FALSE(Contains(db.GetConnect(), encoded(password).c_str())) << db.GetConnect().ToUtf8();
    }
    std::remove(passFile.c_str());
}

// What libpq refuses, and what the engine refuses of its own keys, say so
// without the password.
TEST_P(PostgresEngineTest, UnknownOrMalformedItemsAreRefusedByName)
{
    const std::string password = Item("PWD");
    const struct {
        const char* item;
        const char* why;
    } cases[] = {
        {"CommLog=0", "\"commlog\""},
        {"query_timeout=soon", "query_timeout"},
        {"sslmode=sometimes", "sslmode"},
        // A URI in dbname is taken apart: its database name is asked for,
        // its port overridden by the key beside it.
        {"Database={postgresql://qel:pa;ss%20wd@127.0.0.1:1/x}", "database \"x\" does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        CQelDatabase db;
        const CDBException e = CatchDbException([&] { db.OpenEx(m_database.Connect(c.item)); });
        EXPECT_TRUE(Contains(e.m_strError, c.why));
        EXPECT_FALSE(Contains(e.m_strError, password.c_str()));
        EXPECT_FALSE(Contains(e.m_strError, "ss%20wd"));
        EXPECT_FALSE(db.IsOpen());
    }
}

// A port where nothing listens: the open fails at once with a clear error
// and leaves nothing open.
TEST_P(PostgresEngineTest, AnUnreachableHostFailsWithAClearError)
{
    const std::string port = std::to_string(UnusedPort());
    const std::string connect = WithItem(WithItem(m_database.Connect().ToUtf8(), "Port", port), "connect_timeout", "2");
    CQelDatabase db;
    const CDBException e = CatchDbException([&] { db.OpenEx(Wide(connect)); });
    EXPECT_EQ(e.m_strSqlState, CString(_T("08001"))) << e.what();
    EXPECT_TRUE(Contains(e.m_strError, port));
    EXPECT_FALSE(Contains(e.m_strError, Item("PWD").c_str()));
    EXPECT_FALSE(db.IsOpen());
}

// The server's SQLSTATE and message reach the caller.
TEST_P(PostgresEngineTest, ServerErrorsCarryTheirSqlStateAndMessage)
{
    CDynamicRecordset rs(_T("PLUGINS"), &m_database.Db());
    rs.AddAllColumnsToSet(nullptr);
    const CDBException missing = CatchDbException([&] { rs.OpenForwardOnly(nullptr); });
    EXPECT_EQ(missing.m_strSqlState, CString(_T("42P01")));
    EXPECT_TRUE(Contains(missing.m_strError, "relation \"plugins\" does not exist"));

    CQelDatabase readOnly;
    readOnly.OpenEx(m_database.Connect(), CQelDatabase::openReadOnly);
    const CDBException refused = CatchDbException([&] { readOnly.ExecuteSQL(_T("CREATE TABLE T (I INTEGER)")); });
    EXPECT_EQ(refused.m_strSqlState, CString(_T("25006")));
    EXPECT_TRUE(Contains(refused.m_strError, "read-only"));
}

// A list being read holds only its own session: queries of the same handle
// run meanwhile on another one, while the list's cursor is still open on the
// server with rows to come (its session inside the list's transaction,
// fetching), and the list then reads on.
TEST_P(PostgresEngineTest, AListBeingReadLeavesOtherQueriesOfTheHandleFree)
{
    constexpr int kRows = 200000;
    m_database.CreatePlugins();
    InsertMany(3, kRows);
    const std::string name = "qel_listing_" + std::to_string(::getpid());
    m_database.Exec("CREATE VIEW LISTING AS SELECT pid AS PID FROM pg_stat_activity WHERE application_name = '" + name +
                    "' AND state IN ('active', 'idle in transaction') AND query LIKE 'FETCH%'");
    CQelDatabase db;
    db.OpenEx(m_database.Connect("application_name=" + name));
    CDynamicRecordset list(_T("PLUGINS"), &db);
    OpenType(list, 3);
    ASSERT_FALSE(list.IsEOF());

    Plugin plugin;
    PluginManager(&db).GetPlugin(plugin, 4711);
    EXPECT_EQ(plugin.GetName(), CString(_T("plugin-4711")));
    CDynamicRecordset listing(_T("LISTING"), &m_database.Db());
    listing.AddAllColumnsToSet(nullptr);
    listing.OpenForwardOnly(nullptr);
    EXPECT_EQ(RowsLeft(listing), 1) << "the list's cursor was not still open";
    EXPECT_EQ(RowsLeft(list), kRows);
}

// More lists open at once than a handle keeps sessions: those that share a
// session take each other's rows into memory as needed, and every list,
// read a row at a time in turns, gets all of its rows.
TEST_P(PostgresEngineTest, MoreListsOpenThanSessionsEachReadAllTheirRows)
{
    constexpr int kLists = 11;
    constexpr int kRows = 20000;
    m_database.CreatePlugins();
    InsertMany(3, kRows);
    std::vector<std::unique_ptr<CDynamicRecordset>> lists;
    for (int i = 0; i < kLists; ++i) {
        lists.push_back(std::make_unique<CDynamicRecordset>(_T("PLUGINS"), &m_database.Db()));
        OpenType(*lists.back(), 3);
    }
    std::vector<long long> sums(kLists, 0);
    std::vector<int> counts(kLists, 0);
    for (bool reading = true; reading;) {
        reading = false;
        for (int i = 0; i < kLists; ++i) {
            CDynamicRecordset& rs = *lists[static_cast<std::size_t>(i)];
            if (rs.IsEOF())
                continue;
            sums[static_cast<std::size_t>(i)] += rs.GetColDataInt(_T("ID"), nullptr);
            ++counts[static_cast<std::size_t>(i)];
            rs.MoveNext();
            reading = true;
        }
    }
    for (int i = 0; i < kLists; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(counts[static_cast<std::size_t>(i)], kRows);
        EXPECT_EQ(sums[static_cast<std::size_t>(i)], static_cast<long long>(kRows) * (kRows + 1) / 2);
    }
}

// Sessions are given back when their statements end: a list held open while
// lookups run beside it, over and over, keeps to the list's session and one
// more; and after threads have claimed and given back sessions at once,
// the same holds with no session added. A claim never given back would make
// each round open another session; a lookup put on the busy list's session
// would leave the handle with one.
TEST_P(PostgresEngineTest, SessionsAreGivenBackForTheNextQueries)
{
    constexpr int kRows = 3000;
    m_database.CreatePlugins();
    InsertMany(3, kRows);
    const std::string name = "qel_claims_" + std::to_string(::getpid());
    m_database.Exec("CREATE VIEW HANDLE_SESSIONS AS SELECT pid AS PID FROM pg_stat_activity WHERE application_name = '" +
                    name + "'");
    const auto sessions = [&] {
        CDynamicRecordset rs(_T("HANDLE_SESSIONS"), &m_database.Db());
        rs.AddAllColumnsToSet(nullptr);
        rs.OpenForwardOnly(nullptr);
        return RowsLeft(rs);
    };
    CQelDatabase db;
    db.OpenEx(m_database.Connect("application_name=" + name));
    PluginManager manager(&db);
    // A list and lookups beside it; false when a row came wrong.
    const auto round = [&](int nRound) {
        CDynamicRecordset list(_T("PLUGINS"), &db);
        OpenType(list, 3);
        bool bRight = !list.IsEOF();
        for (int i = 0; i < 3; ++i) {
            const int id = (nRound * 7 + i * 13) % kRows + 1;
            Plugin plugin;
            manager.GetPlugin(plugin, id);
            bRight = bRight && plugin.GetId() == id &&
                     plugin.GetName() == CString::FromUtf8("plugin-" + std::to_string(id));
            if (bRight && !list.IsEOF())
                list.MoveNext();
        }
        return bRight;
    };

    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(round(i)) << "round " << i;
    EXPECT_EQ(sessions(), 2);

    std::atomic<int> nWrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i) {
                try {
                    if (!round(t * 100 + i))
                        ++nWrong;
                }
                catch (const CDBException&) {
                    ++nWrong;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(nWrong.load(), 0);
    const int nAfterThreads = sessions();
    EXPECT_LE(nAfterThreads, 8);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(round(i)) << "round " << i << " after the threads";
    EXPECT_EQ(sessions(), nAfterThreads);
}

// Inside the caller's transaction every query runs on the transaction's own
// session and sees its writes, even while another list of the handle is
// still being read there.
TEST_P(PostgresEngineTest, QueriesInsideTheCallersTransactionSeeItsWrites)
{
    m_database.CreatePlugins();
    InsertMany(3, 50000);
    m_database.Exec("BEGIN");
    m_database.Exec("UPDATE PLUGINS SET NAME = 'mine' WHERE ID = 9");
    CDynamicRecordset list(_T("PLUGINS"), &m_database.Db());
    OpenType(list, 3);
    ASSERT_FALSE(list.IsEOF());
    Plugin plugin;
    PluginManager(&m_database.Db()).GetPlugin(plugin, 9);
    EXPECT_EQ(plugin.GetName(), CString(_T("mine")));
    m_database.Exec("UPDATE PLUGINS SET NAME = 'again' WHERE ID = 10");
    EXPECT_EQ(RowsLeft(list), 50000);
    m_database.Exec("ROLLBACK");
    PluginManager(&m_database.Db()).GetPlugin(plugin, 10);
    EXPECT_EQ(plugin.GetName(), CString(_T("plugin-10")));
}

// How a query fetches its rows follows how many its last run gave: the rows
// are the same however many come, and whatever came the time before.
TEST_P(PostgresEngineTest, AQueryGivesItsRowsWhateverItsLastRunGave)
{
    m_database.CreatePlugins();
    InsertMany(3, 5000);
    PluginManager manager(&m_database.Db());
    std::vector<Plugin> list;
    for (const int rows : {0, 1, 5000, 2, 5000, 64, 65, 0}) {
        SCOPED_TRACE(rows);
        m_database.Exec("UPDATE PLUGINS SET TYPE = CASE WHEN ID <= " + std::to_string(rows) + " THEN 7 ELSE 3 END");
        manager.GetPlugins(list, static_cast<PluginType>(7));
        // In no particular order: an update moves rows.
        std::vector<int> ids;
        for (const Plugin& plugin : list) {
            ids.push_back(plugin.GetId());
            EXPECT_EQ(plugin.GetName(), Wide("plugin-" + std::to_string(plugin.GetId())));
        }
        std::sort(ids.begin(), ids.end());
        std::vector<int> expected(static_cast<std::size_t>(rows));
        std::iota(expected.begin(), expected.end(), 1);
        EXPECT_EQ(ids, expected);
    }
}

// A session ended between queries is connected afresh for the next one;
// inside the caller's transaction the loss raises instead, once, since that
// transaction is gone.
TEST_P(PostgresEngineTest, ASessionEndedBetweenQueriesIsConnectedAfreshOutsideATransaction)
{
    m_database.CreatePlugins();
    InsertPlugins(m_database, {{1, u"one", 2, u"{1}"}, {2, u"two", 2, u"{2}"}});
    CQelDatabase victim;
    victim.OpenEx(m_database.Connect());
    PluginManager manager(&victim);
    std::vector<Plugin> list;
    for (const bool inTransaction : {false, true}) {
        SCOPED_TRACE(inTransaction ? "inside a transaction" : "outside a transaction");
        if (inTransaction)
            victim.ExecuteSQL(_T("BEGIN"));
        const int pid = PostgresBackendPid(victim);
        ASSERT_NE(pid, 0);
        m_database.Exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ", 10000)");
        if (inTransaction) {
            const CDBException e = CatchDbException([&] { manager.GetPlugins(list, static_cast<PluginType>(2)); });
            EXPECT_TRUE(Contains(e.m_strError, "inside a transaction"));
            EXPECT_TRUE(list.empty());
        }
        manager.GetPlugins(list, static_cast<PluginType>(2));
        EXPECT_EQ(list.size(), 2u);
        EXPECT_NE(PostgresBackendPid(victim), pid);
    }
}

// A server that stops answering: the query gives up after query_timeout
// seconds and raises, and the handle's next query runs on a fresh session.
TEST_P(PostgresEngineTest, AServerThatStopsAnsweringRaisesAfterTheQueryTimeout)
{
    m_database.CreatePlugins();
    InsertPlugins(m_database, {{1, u"one", 2, u"{1}"}});
    CQelDatabase db;
    db.OpenEx(m_database.Connect("query_timeout=2"));
    const int pid = PostgresBackendPid(db);
    ASSERT_NE(pid, 0);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0) << "cannot stop the server's process " << pid;
    PluginManager manager(&db);
    Plugin plugin;
    plugin.SetName(_T("kept"));
    const CDBException e = CatchDbException([&] { manager.GetPlugin(plugin, 1); });
    ::kill(pid, SIGCONT);
    m_database.Exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
    EXPECT_EQ(e.m_strSqlState, CString(_T("HYT00")));
    EXPECT_TRUE(Contains(e.m_strError, "no answer within 2 seconds"));
    EXPECT_EQ(plugin.GetName(), CString(_T("kept")));

    manager.GetPlugin(plugin, 1);
    EXPECT_EQ(plugin.GetName(), CString(_T("one")));
}

// A statement whose server stays silent past query_timeout is cancelled on
// the server, not only given up by the client: it is gone from the server's
// activity soon after the timeout raised.
TEST_P(PostgresEngineTest, ATimedOutStatementIsCancelledOnTheServer)
{
    m_database.CreatePlugins();
    InsertPlugins(m_database, {{1, u"one", 2, u"{1}"}});
    const std::string view = "NAPPING_" + std::to_string(::getpid());
    m_database.Exec("CREATE VIEW " + view + " AS SELECT ID, NAME, TYPE, GUID, pg_sleep(60)::text AS NAP FROM PLUGINS");
    m_database.Exec("CREATE VIEW STILL_RUNNING AS SELECT pid AS PID FROM pg_stat_activity WHERE state = 'active' AND "
                    "query LIKE '%FROM " + view + "%' AND query NOT LIKE '%pg_stat_activity%'");
    CQelDatabase db;
    db.OpenEx(m_database.Connect("query_timeout=1"));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        CDynamicRecordset rs(Wide(view), &db);
        rs.AddAllColumnsToSet(nullptr);
        rs.AddFilterInt(_T("ID"), 1, kEqual, kAnd);
        const CDBException e = CatchDbException([&] { rs.OpenForwardOnly(nullptr); });
        EXPECT_EQ(e.m_strSqlState, CString(_T("HYT00"))) << e.what();
    }
    int running = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (; running != 0 && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
        CDynamicRecordset rs(_T("STILL_RUNNING"), &m_database.Db());
        rs.AddAllColumnsToSet(nullptr);
        rs.OpenForwardOnly(nullptr);
        running = RowsLeft(rs);
    }
    EXPECT_EQ(running, 0) << "timed-out statements still run on the server";
}

// Closing a list before its end while the network to the server is cut
// (and a cancel request would wait for ever) returns within the configured
// timeouts, and the handle works again once the network is back.
TEST_P(PostgresEngineTest, ClosingAListEarlyAcrossACutNetworkReturnsWithinTheTimeouts)
{
    constexpr int kTimeout = 2;
    m_database.CreatePlugins();
    InsertMany(3, 100000);
    PartitionableRelay relay(std::stoi(Item("Port")));
    CQelDatabase db;
    db.OpenEx(Wide(WithItem(WithItem(WithItem(m_database.Connect().ToUtf8(), "Server", "127.0.0.1"), "Port",
                                     std::to_string(relay.Port())),
                            "query_timeout", std::to_string(kTimeout)) +
                   "connect_timeout=" + std::to_string(kTimeout)));
    auto list = std::make_unique<CDynamicRecordset>(_T("PLUGINS"), &db);
    OpenType(*list, 3);
    ASSERT_FALSE(list->IsEOF());
    relay.Cut();
    auto closed = std::async(std::launch::async, [&] { return SecondsOf([&] { list.reset(); }); });
    // Past any configured wait: the relay is healed so that a close stuck on
    // the network ends and the test can tell.
    const bool bInTime = closed.wait_for(std::chrono::seconds(4 * kTimeout + 5)) == std::future_status::ready;
    relay.Heal();
    const double seconds = closed.get();
    EXPECT_TRUE(bInTime) << "closing took " << seconds << " s";
    EXPECT_LE(seconds, 2 * kTimeout + 1.0);
    Plugin plugin;
    PluginManager(&db).GetPlugin(plugin, 17);
    EXPECT_EQ(plugin.GetName(), CString(_T("plugin-17")));
}

// A type that changes between the engine's description of a query and the
// rows it reads is never decoded by the old one: with the ID column turned
// from integer to text and back over and over, each list either raises or
// holds exactly the IDs of the table.
TEST_P(PostgresEngineTest, ATypeChangedWhileListsRunIsNeverReadByTheOldOne)
{
    constexpr int kRows = 200;
    constexpr int kLists = 600;
    m_database.CreatePlugins();
    InsertMany(3, kRows);
    std::atomic<bool> done{false};
    std::atomic<int> changes{0};
    const CString connect = m_database.Connect();
    // A list's transaction that outlived its list would hold the writer's
    // ALTER until query_timeout.
    std::string writerFailure;
    std::thread writer([&] {
        try {
            CQelDatabase db;
            db.OpenEx(connect);
            for (bool text = true; !done.load(); text = !text) {
                db.ExecuteSQL(text ? CString(_T("ALTER TABLE PLUGINS ALTER COLUMN ID TYPE text"))
                                   : CString(_T("ALTER TABLE PLUGINS ALTER COLUMN ID TYPE integer USING ID::integer")));
                ++changes;
            }
        }
        catch (const CDBException& e) {
            writerFailure = e.what();
        }
    });
    int wrong = 0;
    int right = 0;
    PluginManager manager(&m_database.Db());
    std::vector<Plugin> list;
    for (int i = 0; i < kLists; ++i) {
        try {
            manager.GetPlugins(list, static_cast<PluginType>(3));
        }
        catch (const CDBException&) {
            continue;   // raising is fine; a wrong value is not
        }
        std::vector<int> ids;
        for (const Plugin& plugin : list)
            ids.push_back(plugin.GetId());
        std::sort(ids.begin(), ids.end());
        std::vector<int> expected(kRows);
        std::iota(expected.begin(), expected.end(), 1);
        if (ids == expected)
            ++right;
        else if (++wrong <= 3)
            ADD_FAILURE() << "list " << i << " holds wrong IDs, the first " << (ids.empty() ? -1 : ids.front());
    }
    done = true;
    writer.join();
    EXPECT_EQ(writerFailure, "");
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(right, 0);
    EXPECT_GT(changes.load(), 1);
}

// The server's messages while a session is being connected (a role setting
// it refuses, with an escape sequence in the value) reach no terminal: libpq
// prints nothing of its own to standard error.
TEST_P(PostgresEngineTest, ServerMessagesWhileConnectingNeverReachStandardError)
{
    const std::string role = UniqueName("qel_esc_");
    m_database.Exec("CREATE ROLE " + role + " LOGIN PASSWORD 'esc-probe'");
    m_database.Exec("ALTER ROLE " + role + " SET default_text_search_config = E'evil\\x1b[31mred'");
    const std::string connect = WithItem(WithItem(m_database.Connect().ToUtf8(), "UID", role), "PWD", "esc-probe");
    const std::string captured = TempPath("qel-stderr-").string();
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, 2);
    ::close(file);
    bool bOpened = false;
    try {
        CQelDatabase db;
        db.OpenEx(Wide(connect));
        bOpened = db.IsOpen();
    }
    catch (const CDBException& e) {
        ADD_FAILURE() << e.what();
    }
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    m_database.Exec("DROP OWNED BY " + role);
    m_database.Exec("DROP ROLE " + role);
    std::ifstream in(captured);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(captured.c_str());
    EXPECT_TRUE(bOpened);
    EXPECT_EQ(text, "") << "printed while connecting";
}

// A client encoding changed on a session behind the engine's back (through
// ExecuteSQL, or by a view the query reads) is noticed: text never arrives
// decoded in another encoding, and the session serves the next queries with
// exact text again.
TEST_P(PostgresEngineTest, AClientEncodingChangedOnASessionIsNoticed)
{
    m_database.CreatePlugins();
    InsertPlugins(m_database, {{1, u"Gr\u00FC\u00DFe", 2, u"{1}"}, {2, u"\u00E9t\u00E9", 2, u"{2}"}});
    m_database.Exec("CREATE VIEW RECODING AS SELECT ID, NAME, TYPE, GUID, "
                    "set_config('client_encoding', 'LATIN1', false) AS ENC FROM PLUGINS");
    PluginManager manager(&m_database.Db());
    Plugin plugin;

    m_database.Exec("SELECT set_config('client_encoding', 'LATIN1', false)");
    manager.GetPlugin(plugin, 1);
    EXPECT_TRUE(plugin.GetName().View() == u"Gr\u00FC\u00DFe") << plugin.GetName().ToUtf8();

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        CDynamicRecordset rs(_T("RECODING"), &m_database.Db());
        rs.AddAllColumnsToSet(nullptr);
        bool bExact = true;
        try {
            rs.OpenForwardOnly(nullptr);
            for (; !rs.IsEOF(); rs.MoveNext()) {
                const CString name = rs.GetColDataString(_T("NAME"), nullptr);
                bExact = bExact && (name.View() == u"Gr\u00FC\u00DFe" || name.View() == u"\u00E9t\u00E9");
            }
        }
        catch (const CDBException& e) {
            EXPECT_TRUE(Contains(e.m_strError, "client_encoding")) << e.what();
        }
        EXPECT_TRUE(bExact) << "text read in another encoding";
        manager.GetPlugin(plugin, 2);
        EXPECT_TRUE(plugin.GetName().View() == u"\u00E9t\u00E9") << plugin.GetName().ToUtf8();
    }
}

// Behind a transaction pooler with two server connections, sessions of
// several handles (each numbering its statements alike) share those
// connections a transaction at a time: every lookup of each handle gets its
// own statement's rows, by named statements found missing (then sent with
// their text) and with prepare=off alike.
TEST_P(PostgresEngineTest, StatementsThroughATransactionPoolerAreNeverAnothersStatement)
{
    const char* port = std::getenv("QEL_PG_POOLER_PORT");
    const char* database = std::getenv("QEL_PG_POOLER_SMALL_DB");
    ASSERT_TRUE(port != nullptr && database != nullptr) << "no pooler (tests/support/pg-cluster starts one)";
    const std::string suffix = std::to_string(::getpid());
    const std::string tables[2] = {"POOLED_A_" + suffix, "POOLED_B_" + suffix};
    // In the pooled database's own schema: the pooler passes no search path.
    CQelDatabase admin;
    admin.OpenEx(Wide(PostgresEngine()->ServerConnect()));
    admin.ExecuteSQL(Wide("CREATE TABLE " + tables[0] + " AS SELECT g AS ID, 'a-' || g AS NAME FROM "
                          "generate_series(1, 50) AS g"));
    admin.ExecuteSQL(Wide("CREATE TABLE " + tables[1] + " AS SELECT g AS ID, 1000 + g AS CODE FROM "
                          "generate_series(1, 50) AS g"));
    const std::string pooled =
        WithItem(WithItem(PostgresEngine()->ServerConnect(), "Port", port), "Database", database);
    std::atomic<int> wrong{0};
    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            try {
                CQelDatabase db;
                db.OpenEx(Wide(pooled + (t % 2 == 0 ? "prepare=off" : "prepare=on")));
                for (int i = 0; i < 60; ++i) {
                    const int id = (t * 7 + i) % 50 + 1;
                    const bool bFirst = (i + t) % 2 == 0;
                    CDynamicRecordset rs(Wide(tables[bFirst ? 0 : 1]), &db);
                    rs.AddAllColumnsToSet(nullptr);
                    rs.AddFilterInt(_T("ID"), id, kEqual, kAnd);
                    rs.OpenForwardOnly(nullptr);
                    const bool bRight =
                        !rs.IsEOF() && rs.GetColDataInt(_T("ID"), nullptr) == id &&
                        (bFirst ? rs.GetColDataString(_T("NAME"), nullptr) == Wide("a-" + std::to_string(id))
                                : rs.GetColDataInt(_T("CODE"), nullptr) == 1000 + id);
                    if (!bRight)
                        ++wrong;
                }
            }
            catch (const CDBException& e) {
                std::lock_guard<std::mutex> lock(mutex);
                failures.push_back(e.what());
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    admin.ExecuteSQL(Wide("DROP TABLE " + tables[0] + ", " + tables[1]));
    for (const std::string& failure : failures)
        ADD_FAILURE() << failure;
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
