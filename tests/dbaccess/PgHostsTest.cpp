// SPDX-License-Identifier: Apache-2.0
// PgHostsTest.cpp - how the PostgreSQL engine reads a multi-host connection
// string: which server it prefers, when a session tries it again, what a
// try connects with, and the keepalive settings a string gets unless it
// sets its own. No server: the servers' side is in tests/replication.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QelDbAccess/engines/postgres/Hosts.h>
#include <QelDbAccess/engines/postgres/Settings.h>
#include <QelDbAccess/internal/ConnectString.h>

#include "TestSupport.h"

using QelDb::ConnectString;
using QelDb::OpenOptions;
using QelDb::Pg::Hosts;
using QelDb::Pg::ReadSettings;
using QelDb::Pg::Settings;

namespace {

Settings Read(const TCHAR* pszConnect)
{
    return ReadSettings(ConnectString(pszConnect), OpenOptions(), _T("the test database"));
}

std::string ValueOf(const std::vector<std::string>& keys, const std::vector<std::string>& values,
                    const std::string& key)
{
    std::string value = "(none)";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key)
            value = values[i];   // the last one wins, as in libpq
    }
    return value;
}

TEST(PgHosts, ThePreferredServer)
{
    struct Case {
        const char* hosts;
        const char* ports;
        const char* attrs;
        const char* host;
        const char* port;
        bool bStandby;
        bool bPreferred;
    };
    const Case cases[] = {
        {"a,b", "1,2", "any", "a", "1", false, true},
        {"a,b", "1,2", "any", "b", "2", false, false},
        {"a,a", "1,2", "read-write", "a", "2", false, false},   // same host, other port
        {"a,b", "", "any", "a", "5432", false, true},             // the default port
        {"a,b", "7", "any", "a", "7", true, true},                // one port for every host
        {"a,b", "1,2", "prefer-standby", "a", "1", false, false},
        {"a,b", "1,2", "prefer-standby", "b", "2", true, true},
        {"a,b", "1,2", "standby", "b", "2", true, false},   // a standby is wanted, but b is not listed first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.hosts) + " / " + c.ports + " / " + c.attrs + " on " + c.host + ":" + c.port);
        const Hosts hosts(c.hosts, c.ports, c.attrs, 1000);
        EXPECT_TRUE(hosts.Moves());
        EXPECT_EQ(hosts.IsPreferred(c.host, c.port, c.bStandby), c.bPreferred);
    }
    EXPECT_FALSE(Hosts("a", "1", "any", 1000).Moves()) << "one host: nowhere to go back to";
    EXPECT_FALSE(Hosts("a,b", "1,2", "any", 0).Moves()) << "recheck_interval=0 never goes back";
}

// Between two tries of the handle a whole interval passes, whichever session
// asks; once one session reached the preferred server, every other follows at
// its next statement without waiting.
TEST(PgHosts, TriesAreSharedByTheHandlesSessions)
{
    Hosts hosts("a,b", "1,2", "any", 60 * 60 * 1000);
    Hosts::TimePoint justNow = std::chrono::steady_clock::now();
    EXPECT_FALSE(hosts.ShouldTry(&justNow)) << "a session that has just connected elsewhere";
    const Hosts::TimePoint connected = std::chrono::steady_clock::now() - std::chrono::hours(2);
    Hosts::TimePoint first = connected;
    Hosts::TimePoint second = connected;
    EXPECT_TRUE(hosts.ShouldTry(&first)) << "the first try of the handle";
    EXPECT_FALSE(hosts.ShouldTry(&second)) << "another session within the interval";
    EXPECT_FALSE(hosts.ShouldTry(&first));

    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    hosts.NoteReached();
    EXPECT_TRUE(hosts.ShouldTry(&second)) << "a session reached it: the others follow";
    EXPECT_FALSE(hosts.ShouldTry(&second)) << "once, not at every statement after";
    Hosts::TimePoint later = std::chrono::steady_clock::now();
    EXPECT_FALSE(hosts.ShouldTry(&later)) << "a session connected after that waits for the interval";
}

// Sessions of several threads at once: one try per interval for the handle.
TEST(PgHosts, OneTryPerIntervalUnderConcurrency)
{
    Hosts hosts("a,b", "1,2", "any", 60 * 60 * 1000);
    std::atomic<int> tries{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            Hosts::TimePoint lastTry = std::chrono::steady_clock::now() - std::chrono::hours(2);
            for (int i = 0; i < 200; ++i) {
                if (hosts.ShouldTry(&lastTry))
                    ++tries;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(tries.load(), 1);
}

TEST(PgHosts, TriesConnectToThePreferredServerOnly)
{
    const Settings any = Read(_T("Engine=PostgreSQL;host=a,b;port=1,2;connect_timeout=30;recheck_interval=5"));
    ASSERT_TRUE(any.pHosts->Moves());
    const auto& keys = any.pHosts->TryRoute().astrKeys;
    const auto& values = any.pHosts->TryRoute().astrValues;
    EXPECT_EQ(ValueOf(keys, values, "host"), "a");
    EXPECT_EQ(ValueOf(keys, values, "port"), "1");
    EXPECT_EQ(ValueOf(keys, values, "connect_timeout"), "2");
    EXPECT_EQ(ValueOf(any.astrKeys, any.astrValues, "connect_timeout"), "30") << "the string's own connections";
    EXPECT_EQ(std::count(any.astrKeys.begin(), any.astrKeys.end(), "recheck_interval"), 0) << "ours, not libpq's";

    const Settings standby = Read(_T("Engine=PostgreSQL;Server=a,b;port=1,2;target_session_attrs=prefer-standby"));
    const auto& standbyKeys = standby.pHosts->TryRoute().astrKeys;
    const auto& standbyValues = standby.pHosts->TryRoute().astrValues;
    EXPECT_EQ(ValueOf(standbyKeys, standbyValues, "host"), "a,b") << "any standby of the list";
    EXPECT_EQ(ValueOf(standbyKeys, standbyValues, "target_session_attrs"), "standby");
}

// A dbname that is a URI is read by libpq into its own keywords: libpq is
// asked for the parts, never the URI, and the hosts, ports and
// target_session_attrs it names are the handle's servers for fail-back. The
// keys beside the URI, before or after it, win over its parts; the defaults
// fill only what neither sets.
TEST(PgHosts, AUriIsReadIntoLibpqsKeywords)
{
    struct Case {
        const TCHAR* connect;
        const char* host;
        const char* port;
        const char* dbname;
        const char* attrs;
        const char* user;
        const char* password;
        const char* connectTimeout;
        const char* firstHost;   // null: the handle never moves
        const char* firstPort;
    };
    const Case cases[] = {
        {_T("Engine=PostgreSQL;dbname=postgresql://127.0.0.1:5433,127.0.0.1:5434/reg?target_session_attrs=prefer-standby"),
         "127.0.0.1,127.0.0.1", "5433,5434", "reg", "prefer-standby", "(none)", "(none)", "10", "127.0.0.1", "5433"},
        {_T("Engine=PostgreSQL;Database=postgres://qel:p%40ss%3Bw@[::1]:5433,[::1]:5434/r%65g"), "::1,::1",
         "5433,5434", "reg", "(none)", "qel", "p@ss;w", "10", "::1", "5433"},
        {_T("Engine=PostgreSQL;dbname=postgresql://a,b/reg"), "a,b", ",", "reg", "(none)", "(none)", "(none)", "10",
         "a", ""},
        {_T("Engine=PostgreSQL;dbname=postgresql://%2Fvar%2Frun%2Fpg/reg?port=6000&connect_timeout=4"),
         "/var/run/pg", "6000", "reg", "(none)", "(none)", "(none)", "4", nullptr, nullptr},
        // Keys beside the URI, on either side of it, win.
        {_T("Engine=PostgreSQL;port=7,8;dbname=postgresql://u@a:1,b:2/reg?target_session_attrs=any;")
             _T("target_session_attrs=read-write;UID=v;connect_timeout=3"),
         "a,b", "7,8", "reg", "read-write", "v", "(none)", "3", "a", "7"},
        {_T("Engine=PostgreSQL;Server=c,d;Database=postgresql://a,b/reg"), "c,d", ",", "reg", "(none)", "(none)",
         "(none)", "10", "c", ""},
        // A later dbname is the name, and no URI is read.
        {_T("Engine=PostgreSQL;dbname=postgresql://a,b/reg;Database=other;host=h"), "h", "(none)", "other",
         "(none)", "(none)", "(none)", "10", nullptr, nullptr},
        {_T("Engine=PostgreSQL;host=h;dbname=a=b"), "h", "(none)", "a=b", "(none)", "(none)", "(none)", "10",
         nullptr, nullptr},
        {_T("Engine=PostgreSQL;dbname=postgresql:///reg"), "(none)", "(none)", "reg", "(none)", "(none)", "(none)",
         "10", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(CString(c.connect).ToUtf8());
        const Settings settings = Read(c.connect);
        const auto value = [&](const char* key) { return ValueOf(settings.astrKeys, settings.astrValues, key); };
        EXPECT_EQ(value("host"), c.host);
        EXPECT_EQ(value("port"), c.port);
        EXPECT_EQ(value("dbname"), c.dbname);
        EXPECT_EQ(value("target_session_attrs"), c.attrs);
        EXPECT_EQ(value("user"), c.user);
        EXPECT_EQ(value("password"), c.password);
        EXPECT_EQ(value("connect_timeout"), c.connectTimeout);
        EXPECT_EQ(value("keepalives_idle"), "5");
        for (std::size_t i = 0; i < settings.astrKeys.size(); ++i) {
            EXPECT_EQ(std::count(settings.astrKeys.begin(), settings.astrKeys.end(), settings.astrKeys[i]), 1)
                << settings.astrKeys[i] << " twice";
            EXPECT_EQ(settings.astrValues[i].find("://"), std::string::npos) << "libpq is handed a URI";
        }
        ASSERT_EQ(settings.pHosts->Moves(), c.firstHost != nullptr);
        if (c.firstHost == nullptr)
            continue;
        EXPECT_EQ(settings.pHosts->FirstHost(), c.firstHost);
        EXPECT_EQ(settings.pHosts->FirstPort(), c.firstPort);
        const auto& tryKeys = settings.pHosts->TryRoute().astrKeys;
        const auto& tryValues = settings.pHosts->TryRoute().astrValues;
        EXPECT_EQ(ValueOf(tryKeys, tryValues, "connect_timeout"), "2");
        if (!settings.pHosts->PreferStandby()) {
            EXPECT_EQ(ValueOf(tryKeys, tryValues, "host"), c.firstHost);
        }
    }

    // The URI's own keepalive settings stand; the others get the defaults.
    const Settings own = Read(_T("Engine=PostgreSQL;dbname=postgresql://a/reg?keepalives_idle=60&tcp_user_timeout=0"));
    EXPECT_EQ(ValueOf(own.astrKeys, own.astrValues, "keepalives_idle"), "60");
    EXPECT_EQ(ValueOf(own.astrKeys, own.astrValues, "tcp_user_timeout"), "0");
    EXPECT_EQ(ValueOf(own.astrKeys, own.astrValues, "keepalives_count"), "3");
}

// A URI libpq refuses is refused at open, in libpq's words, with no password
// of it shown, whether in its user information or its query, as written or
// decoded.
TEST(PgHosts, ARefusedUriShowsNoPassword)
{
    struct Case {
        const TCHAR* connect;
        const char* why;
        const char* secret;
    };
    const Case cases[] = {
        {_T("Engine=PostgreSQL;dbname=postgresql://h/reg?password=s3cr%zz-et&sslmode=disable"),
         "invalid percent-encoded token", "s3cr"},
        {_T("Engine=PostgreSQL;dbname=postgresql://qel:s3cr3t-pw@[::1/reg"), "IPv6 host address", "s3cr3t"},
        {_T("Engine=PostgreSQL;dbname=postgresql://qel:s3cr3t%2Dpw@h/reg?query_timeout=5"),
         "invalid URI query parameter", "s3cr3t"},
        {_T("Engine=PostgreSQL;Database={postgres://qel:s3cr3t;pw@[::1]x/reg}"), "unexpected character", "s3cr3t"},
        {_T("Engine=PostgreSQL;dbname=postgresql://qel:s3%ZZcr3t@h/reg"), "invalid percent-encoded token", "cr3t"},
        {_T("Engine=PostgreSQL;dbname=postgresql://h/reg?sslpassword=ab%ZZcdef"), "invalid percent-encoded token",
         "cdef"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        try {
            Read(c.connect);
            ADD_FAILURE() << "taken";
        }
        catch (const CDBException& e) {
            EXPECT_TRUE(Contains(e.m_strError, c.why)) << e.m_strError.ToUtf8();
            EXPECT_FALSE(Contains(e.m_strError, c.secret)) << e.m_strError.ToUtf8();
        }
    }
}

TEST(PgHosts, RecheckIntervalOutOfRangeIsRefused)
{
    for (const TCHAR* value : {_T("-1"), _T("abc"), _T("86401"), _T("")}) {
        try {
            Read((CString(_T("Engine=PostgreSQL;host=a,b;recheck_interval=")) + value).GetString());
            ADD_FAILURE() << "taken: " << CString(value).ToUtf8();
        }
        catch (const CDBException& e) {
            EXPECT_TRUE(Contains(e.m_strError, "recheck_interval must be a number of seconds from 0 to 86400"));
        }
    }
}

// A dead server is found in seconds unless the string says otherwise; what
// it says wins, key by key.
TEST(PgHosts, KeepalivesHaveDefaultsTheStringOverrides)
{
    const Settings plain = Read(_T("Engine=PostgreSQL;host=a"));
    EXPECT_EQ(ValueOf(plain.astrKeys, plain.astrValues, "keepalives_idle"), "5");
    EXPECT_EQ(ValueOf(plain.astrKeys, plain.astrValues, "keepalives_interval"), "2");
    EXPECT_EQ(ValueOf(plain.astrKeys, plain.astrValues, "keepalives_count"), "3");
    EXPECT_EQ(ValueOf(plain.astrKeys, plain.astrValues, "tcp_user_timeout"), "10000");

    const Settings own = Read(_T("Engine=PostgreSQL;host=a;keepalives_idle=60;tcp_user_timeout=0"));
    EXPECT_EQ(ValueOf(own.astrKeys, own.astrValues, "keepalives_idle"), "60");
    EXPECT_EQ(ValueOf(own.astrKeys, own.astrValues, "tcp_user_timeout"), "0");
    EXPECT_EQ(ValueOf(own.astrKeys, own.astrValues, "keepalives_count"), "3");
}

// What one session learns of the servers decides where the handle's next
// connections go first: a server that did not take a connection, or lost
// one, is left out of their lists for a while; the lists of hosts, addresses
// and ports are cut alike, and a list of one serves every server.
TEST(PgHosts, ServersFoundDownAreLeftOutOfTheNextConnections)
{
    Settings settings = Read(_T("Engine=PostgreSQL;host=a,b,c;hostaddr=127.0.0.11,127.0.0.12,127.0.0.13;port=1,2,3;")
                             _T("user=u;recheck_interval=3600"));
    Hosts& hosts = *settings.pHosts;
    const auto route = [&](int nAvoid) {
        Hosts::Route first;
        if (!hosts.FirstRoute(settings.astrKeys, settings.astrValues, nAvoid, first))
            return std::string("whole");
        return ValueOf(first.astrKeys, first.astrValues, "host") + " " +
               ValueOf(first.astrKeys, first.astrValues, "hostaddr") + " " +
               ValueOf(first.astrKeys, first.astrValues, "port") + " " + ValueOf(first.astrKeys, first.astrValues, "user");
    };
    ASSERT_EQ(hosts.AllServers(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(route(-1), "whole") << "nothing learnt yet";
    EXPECT_EQ(route(1), "a,c 127.0.0.11,127.0.0.13 1,3 u") << "a server to go past once";

    hosts.NoteConnected({0, 1, 2}, 1, false);
    EXPECT_EQ(route(-1), "b,c 127.0.0.12,127.0.0.13 2,3 u") << "a did not take the connection that b took";
    hosts.NoteDown(2);
    EXPECT_EQ(route(-1), "b 127.0.0.12 2 u") << "c lost its connection";
    EXPECT_EQ(route(1), "whole") << "every server would be left out";
    hosts.NoteConnected({1, 2, 0}, 0, false);
    EXPECT_EQ(route(-1), "a 127.0.0.11 1 u") << "a took one that b and c, tried before it, did not";
    hosts.NoteNoneTook({0, 1});
    EXPECT_EQ(route(-1), "whole") << "none took it: the whole list in the string's order";
}

TEST(PgHosts, WhatIsLearntHoldsForTheRecheckInterval)
{
    Hosts hosts("a,b", "1,2", "any", 50);
    hosts.SetUp({"host", "port"}, {"a,b", "1,2"});
    EXPECT_EQ(hosts.AvoidFor(), std::chrono::milliseconds(50));
    EXPECT_EQ(Hosts("a,b", "1,2", "any", 0).AvoidFor(), std::chrono::seconds(30)) << "recheck_interval=0: the default";
    hosts.NoteDown(0);
    Hosts::Route first;
    EXPECT_TRUE(hosts.FirstRoute({"host", "port"}, {"a,b", "1,2"}, -1, first));
    EXPECT_EQ(first.anServers, std::vector<int>{1});
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_FALSE(hosts.FirstRoute({"host", "port"}, {"a,b", "1,2"}, -1, first)) << "a is tried first again";
}

// Under prefer-standby a primary is taken only when no standby of the list
// took the connection: those after it are left out too.
TEST(PgHosts, APrimaryTakenUnderPreferStandbyLeavesTheStandbysOut)
{
    Hosts hosts("a,b,c", "1,2,3", "prefer-standby", 3600 * 1000);
    hosts.SetUp({"host", "port", "target_session_attrs"}, {"a,b,c", "1,2,3", "prefer-standby"});
    hosts.NoteConnected({0, 1, 2}, 1, false);
    Hosts::Route first;
    ASSERT_TRUE(hosts.FirstRoute({"host", "port"}, {"a,b,c", "1,2,3"}, -1, first));
    EXPECT_EQ(first.anServers, std::vector<int>{1});
    EXPECT_EQ(ValueOf(first.astrKeys, first.astrValues, "host"), "b");
}

TEST(PgHosts, ServersAreFoundByWhatLibpqNamesThem)
{
    struct Case {
        const char* hosts;
        const char* hostaddrs;
        const char* ports;
        const char* host;
        const char* port;
        int nServer;
    };
    const Case cases[] = {
        {"a,b", "", "1,2", "b", "2", 1},
        {"a,a", "", "1,2", "a", "2", 1},        // one host on two ports
        {"a,b", "", "7", "b", "7", 1},          // one port for every host
        {"a,b", "", "", "b", "5432", 1},        // no port given: any
        {"a,b", "", "1,2", "b", "1", -1},       // not a server of the string
        {"", "127.0.0.11,127.0.0.12", "1,2", "127.0.0.12", "2", 1},   // addresses only
        {"a,b,c", "", "1,2", "a", "1", 0},      // lists libpq refuses: one server, never cut
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.hosts) + " / " + c.hostaddrs + " / " + c.ports + " at " + c.host + ":" + c.port);
        Hosts hosts(c.hosts, c.ports, "any", 1000);
        hosts.SetUp({"host", "hostaddr", "port"}, {c.hosts, c.hostaddrs, c.ports});
        EXPECT_EQ(hosts.IndexOf(c.host, c.port), c.nServer);
    }
}

// Sessions of several threads note what they find and connect at once:
// every route is a list of the string's servers in its order, never torn.
TEST(PgHosts, RoutesUnderConcurrentNotes)
{
    const std::vector<std::string> keys{"host", "port"};
    const std::vector<std::string> values{"a,b,c,d", "1,2,3,4"};
    Hosts hosts("a,b,c,d", "1,2,3,4", "any", 1);
    hosts.SetUp(keys, values);
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const int nServer = (t + i) % 4;
                if (i % 3 == 0)
                    hosts.NoteDown(nServer);
                else if (i % 3 == 1)
                    hosts.NoteConnected({0, 1, 2, 3}, nServer, false);
                Hosts::Route first;
                if (!hosts.FirstRoute(keys, values, -1, first))
                    continue;
                if (first.anServers.empty() || !std::is_sorted(first.anServers.begin(), first.anServers.end()) ||
                    std::count(first.astrKeys.begin(), first.astrKeys.end(), "host") != 1)
                    ++torn;
                std::string expected;
                for (const int n : first.anServers)
                    expected += (expected.empty() ? "" : ",") + std::string(1, static_cast<char>('a' + n));
                if (ValueOf(first.astrKeys, first.astrValues, "host") != expected)
                    ++torn;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
