// SPDX-License-Identifier: Apache-2.0
// FaultsTest.cpp - the database server failing under the queries, on every
// engine kind on a server (PostgreSQL, MariaDB): a session the server ends while a large result is being
// read, a wrong password, no server at the port. Each reaches the caller as
// CDBException, the caller's storage shows how far the query got, and the
// process keeps working.
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <QelDbAccess/DynamicRecordset.h>
#include <Qel.Ky.Plugins/PluginManager.h>

#include "EngineDatabase.h"

using Qel::Ky::Plugins::Plugin;
using Qel::Ky::Plugins::PluginManager;
using Qel::Ky::Plugins::PluginType;

namespace {

// Large enough that the read is still going long after the server was told
// to end the session; small enough to be inserted in a moment.
constexpr int kLargeRows = 200000;
constexpr int kLargeType = 3;

class ServerFaultTest : public OnEngine<Engine> {};

bool OnServer(const Capabilities& caps) { return caps.bServer; }

INSTANTIATE_TEST_SUITE_P(Engines, ServerFaultTest, ::testing::ValuesIn(EnginesWhere(OnServer)), EngineOnlyName);

// The server ends the session while GetPlugins reads a result of 200,000
// rows that arrives in parts: the rows read before arrive, then the failure.
TEST_P(ServerFaultTest, SessionEndedDuringALargeReadKeepsTheRowsReadAndRaises)
{
    const ::Engine kind = m_database.Kind();
    m_database.CreatePlugins();
    m_database.Exec(kind->InsertNumberedPlugins(kLargeRows, kLargeType));

    // Read in parts, so that the session is read from during the loop.
    CQelDatabase victim;
    victim.OpenEx(m_database.Connect(kind->PartialReadItems()));
    const int pid = kind->SessionId(victim);
    ASSERT_NE(pid, 0);

    std::atomic<bool> readDone{false};
    std::atomic<bool> terminated{false};
    std::string killerFailure;
    std::thread killer([&] {
        try {
            // Waits until the read is under way with rows still to come.
            CString memo;
            while (!readDone.load()) {
                if (kind->HandingOverResult(m_database.Db(), pid, memo))
                    break;
            }
            if (!readDone.load()) {
                kind->EndSession(m_database.Db(), pid);
                terminated = true;
            }
        }
        catch (const CDBException& e) {
            killerFailure = e.what();
        }
    });

    PluginManager manager(&victim);
    std::vector<Plugin> list = {Plugin(), Plugin()};
    list[0].SetName(_T("stale"));
    bool raised = false;
    try {
        manager.GetPlugins(list, static_cast<PluginType>(kLargeType));
    }
    catch (const CDBException& e) {
        raised = true;
        EXPECT_TRUE(Contains(e.m_strError, "PWD=***")) << e.what();
        EXPECT_FALSE(ShowsPassword(kind, e.what())) << e.what();
    }
    readDone = true;
    killer.join();
    ASSERT_TRUE(killerFailure.empty()) << killerFailure;
    ASSERT_TRUE(terminated.load()) << "the read ended before the session was ended";
    EXPECT_TRUE(raised);

    // The rows before the failure, in order, and nothing the list held before;
    // none where the driver takes the whole result before the first row.
    std::printf("%zu of %d rows read before the session ended\n", list.size(), kLargeRows);
    if (m_database.Caps().bWholeResultFirst)
        EXPECT_TRUE(list.empty());
    else
        EXPECT_GE(list.size(), 100u);
    EXPECT_LT(list.size(), static_cast<std::size_t>(kLargeRows));
    for (std::size_t i = 0; i < list.size(); ++i) {
        const int id = static_cast<int>(i) + 1;
        if (list[i].GetId() != id || list[i].GetName() != Wide("plugin-" + std::to_string(id))) {
            ADD_FAILURE() << "row " << i << " is " << list[i].GetId() << " '" << list[i].GetName().ToUtf8() << "'";
            break;
        }
    }

    // The handle connects afresh for its next query, on engines that do;
    // elsewhere the dead session keeps raising. A fresh handle works.
    Plugin plugin;
    plugin.SetName(_T("kept"));
    if (m_database.Caps().bReconnects) {
        manager.GetPlugin(plugin, 1);
        EXPECT_EQ(plugin.GetName(), CString(_T("plugin-1")));
    } else {
        EXPECT_THROW(manager.GetPlugin(plugin, 1), CDBException);
        EXPECT_EQ(plugin.GetName(), CString(_T("kept")));
    }
    victim.Close();
    CQelDatabase fresh;
    fresh.OpenEx(m_database.Connect());
    PluginManager(&fresh).GetPlugin(plugin, 7);
    EXPECT_EQ(plugin.GetName(), CString(_T("plugin-7")));
}

struct ConnectFault {
    const char* name;
    bool wrongPassword;   // else the right password at a port where no server listens
};

void PrintTo(const ConnectFault& c, std::ostream* os) { *os << c.name; }

class ConnectFaultTest : public ::testing::TestWithParam<std::tuple<Engine, ConnectFault>> {
protected:
    void SetUp() override { QEL_SKIP_WITHOUT_SERVER(std::get<0>(GetParam())); }
};

// The open fails; a manager over the handle that did not open raises too,
// and the caller's storage follows the rules: the list emptied, the record
// as it was. Several rounds, so that anything a failure left behind would
// pile up where the leak checker sees it.
TEST_P(ConnectFaultTest, OpenFailsAndQueriesOverTheHandleRaise)
{
    const Engine kind = std::get<0>(GetParam());
    const std::string good = kind->ServerConnect();
    const std::string wrongPassword = "Wr0ng" + std::to_string(getpid());
    const std::string connect = std::get<1>(GetParam()).wrongPassword ? WithItem(good, "PWD", wrongPassword)
                                                         : WithItem(good, "Port", std::to_string(UnusedPort()));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        CQelDatabase database;
        const CDBException e = CatchDbException([&] { database.OpenEx(Wide(connect)); });
        EXPECT_EQ(e.m_strSqlState, CString(_T("08001"))) << e.what();
        EXPECT_TRUE(Contains(e.m_strError, "PWD=***"));
        EXPECT_FALSE(ShowsPassword(kind, e.what()));
        EXPECT_FALSE(Contains(e.m_strError, wrongPassword.c_str()));
        EXPECT_FALSE(database.IsOpen());

        PluginManager manager(&database);
        std::vector<Plugin> list(2);
        EXPECT_THROW(manager.GetPlugins(list, static_cast<PluginType>(1)), CDBException);
        EXPECT_TRUE(list.empty());
        Plugin plugin;
        plugin.SetId(41);
        plugin.SetName(_T("kept"));
        EXPECT_THROW(manager.GetPlugin(plugin, 1), CDBException);
        EXPECT_EQ(plugin.GetId(), 41);
        EXPECT_EQ(plugin.GetName(), CString(_T("kept")));
    }
    CQelDatabase database;
    database.OpenEx(Wide(good));
    EXPECT_TRUE(database.IsOpen());
}

const ConnectFault kConnectFaults[] = {{"WrongPassword", true}, {"NoServer", false}};

bool OnServerCase(const Capabilities& caps, const ConnectFault&) { return caps.bServer; }

INSTANTIATE_TEST_SUITE_P(Faults, ConnectFaultTest, ::testing::ValuesIn(EngineCases(kConnectFaults, OnServerCase)),
                         EngineCaseName<ConnectFault>);

struct WrongPassword {
    const char* name;
    const char* password;
};

void PrintTo(const WrongPassword& c, std::ostream* os) { *os << c.name; }

class WrongPasswordTest : public ::testing::TestWithParam<std::tuple<Engine, WrongPassword>> {
protected:
    void SetUp() override { QEL_SKIP_WITHOUT_SERVER(std::get<0>(GetParam())); }
};

// Masking keeps the password out of the message without maiming it: a short
// password that is also a letter or word of the server's message leaves that
// message as the server wrote it.
TEST_P(WrongPasswordTest, LeavesTheServersWordsIntact)
{
    const Engine kind = std::get<0>(GetParam());
    const char* const password = std::get<1>(GetParam()).password;
    const std::string connect = WithItem(kind->ServerConnect(), "PWD", password);
    CQelDatabase database;
    const CDBException e = CatchDbException([&] { database.OpenEx(Wide(connect)); });
    EXPECT_TRUE(Contains(e.m_strError, kind->WrongPasswordWords())) << e.what();
    EXPECT_TRUE(Contains(e.m_strError, "PWD=***")) << e.what();
    EXPECT_FALSE(Contains(e.m_strError, (std::string("PWD=") + password).c_str())) << e.what();
}

const WrongPassword kWrongPasswords[] = {
    {"OneLetter", "a"}, {"OneOtherLetter", "o"}, {"Word", "user"}, {"Ordinary", "hunter2-x"}};

bool OnServerCase(const Capabilities& caps, const WrongPassword&) { return caps.bServer; }

INSTANTIATE_TEST_SUITE_P(Faults, WrongPasswordTest,
                         ::testing::ValuesIn(EngineCases(kWrongPasswords, OnServerCase)),
                         EngineCaseName<WrongPassword>);

}  // namespace
