// SPDX-License-Identifier: Apache-2.0
// OutageTest.cpp - the server stopped and started again between queries. It
// takes the server away from every other test, so CTest runs it alone.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Qel.Ky.Plugins/PluginManager.h>

#include "EngineDatabase.h"

using Qel::Ky::Plugins::Plugin;
using Qel::Ky::Plugins::PluginManager;
using Qel::Ky::Plugins::PluginType;

namespace {

// Brings the server back however the test ends.
class Outage {
public:
    // m_bDown records whether the halt succeeded; after a failed halt the destructor has nothing
    // to start.
    explicit Outage(Engine kind) : m_kind(kind) { m_bDown = m_kind->ControlServer("halt"); }
    ~Outage()
    {
        // Reached with m_bDown still true when the test left early or End() failed. ADD_FAILURE is
        // used because a fatal assertion returns a value-less result, which a destructor does not
        // allow.
        if (m_bDown && !m_kind->ControlServer("start"))
            ADD_FAILURE() << "the server did not start again";
    }
    // A copy would hold its own m_bDown and start the server a second time.
    Outage(const Outage&) = delete;
    Outage& operator=(const Outage&) = delete;

    bool Down() const { return m_bDown; }
    bool End()
    {
        // A failed start leaves m_bDown true, so the destructor tries once more.
        m_bDown = !m_kind->ControlServer("start");
        return !m_bDown;
    }

private:
    Engine m_kind;
    bool m_bDown = false;
};

class OutageTest : public OnEngine<Engine> {
protected:
    void SetUp() override
    {
        // Checked before the base SetUp; FAIL and GTEST_SKIP both return from here, so the base
        // set-up is not run when the controls are missing.
        const std::string missing = Engine()->ControlsMissing();
        if (!missing.empty()) {
            if (Engine()->Required())
                FAIL() << "the tests require it, but " << missing;
            GTEST_SKIP() << missing;
        }
        OnEngine::SetUp();
    }
};

bool OnServer(const Capabilities& caps) { return caps.bServer; }

INSTANTIATE_TEST_SUITE_P(Engines, OutageTest, ::testing::ValuesIn(EnginesWhere(OnServer)), EngineOnlyName);

std::vector<int> IdsOf(const std::vector<Plugin>& list)
{
    std::vector<int> ids;
    for (const Plugin& plugin : list)
        ids.push_back(plugin.GetId());
    return ids;
}

TEST_P(OutageTest, QueriesDuringAnOutageRaiseAndTheServerIsReachedAgainAfterIt)
{
    m_database.CreatePlugins();
    // Two rows of type 4 and one of type 5: a query for type 4 must give ids 1 and 2, and row 3
    // shows that the filter works.
    InsertPlugins(m_database, {{1, _T("one"), 4, _T("{1}")}, {2, _T("two"), 4, _T("{2}")}, {3, _T("three"), 5, _T("{3}")}});
    PluginManager manager(&m_database.Db());
    std::vector<Plugin> list;
    manager.GetPlugins(list, static_cast<PluginType>(4));
    ASSERT_EQ(IdsOf(list), (std::vector<int>{1, 2}));

    {
        // The block bounds the outage: a failed assertion inside it returns from the test, and the
        // destructor then starts the server.
        Outage outage(m_database.Kind());
        ASSERT_TRUE(outage.Down()) << "the server could not be stopped";

        // The open handle: its session is gone.
        for (int round = 0; round < 2; ++round) {
            // The second round queries the same handle after it has already failed once.
            SCOPED_TRACE(round);
            const CDBException e = CatchDbException([&] { manager.GetPlugins(list, static_cast<PluginType>(4)); });
            EXPECT_FALSE(ShowsPassword(m_database.Kind(), e.what())) << e.what();
            // In the first round the list still holds ids 1 and 2 from before the outage, so an
            // empty list shows that the failed query cleared it.
            EXPECT_TRUE(list.empty());
            Plugin plugin;
            plugin.SetName(_T("kept"));
            EXPECT_THROW(manager.GetPlugin(plugin, 1), CDBException);
            EXPECT_EQ(plugin.GetName(), CString(_T("kept")));
        }
        // A new handle cannot connect.
        CQelDatabase refused;
        const CDBException e = CatchDbException([&] { refused.OpenEx(m_database.Connect()); });
        EXPECT_EQ(e.m_strSqlState, CString(_T("08001"))) << e.what();
        EXPECT_FALSE(ShowsPassword(m_database.Kind(), e.what())) << e.what();
        EXPECT_FALSE(refused.IsOpen());

        // Ended explicitly so that a failed start stops the test here, before the queries below
        // that need the server.
        ASSERT_TRUE(outage.End()) << "the server did not start again";
    }

    CQelDatabase fresh;
    fresh.OpenEx(m_database.Connect());
    std::vector<Plugin> again;
    PluginManager(&fresh).GetPlugins(again, static_cast<PluginType>(4));
    EXPECT_EQ(IdsOf(again), (std::vector<int>{1, 2}));

    // The old handle: on engines that connect afresh, it works again as if
    // nothing had happened; elsewhere it raises, and never hangs.
    if (m_database.Caps().bReconnects) {
        // The list was left empty by the outage, so ids 1 and 2 can only come from this read.
        manager.GetPlugins(list, static_cast<PluginType>(4));
        EXPECT_EQ(IdsOf(list), (std::vector<int>{1, 2}));
        Plugin plugin;
        manager.GetPlugin(plugin, 3);
        EXPECT_EQ(plugin.GetName(), CString(_T("three")));
    } else {
        EXPECT_THROW(manager.GetPlugins(list, static_cast<PluginType>(4)), CDBException);
        EXPECT_TRUE(list.empty());
    }
}

}  // namespace
