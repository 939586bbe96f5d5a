// SPDX-License-Identifier: Apache-2.0
// The queries' own behaviour, which no engine decides: the caller's list and
// its storage, managers, copies and handles. What the rows read as on each
// engine is pinned by the engine suite (tests/conformance).
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include <QelDbAccess/QelDatabase.h>
#include <Qel.Ky.Plugins/PluginManager.h>

#include "EngineDatabase.h"
#include "PluginCases.h"
#include "PluginRows.h"

using Qel::Ky::Plugins::Plugin;
using Qel::Ky::Plugins::PluginManager;
using Qel::Ky::Plugins::PluginType;

namespace {

PluginType TypeOf(std::int32_t value)
{
    return static_cast<PluginType>(value);
}

TEST(GetPluginsStorageTest, EmptyingTheListKeepsItsStorage)
{
    EngineDatabase registry(BuiltInEngine(), kMixed);
    PluginManager manager(&registry.Db());

    std::vector<Plugin> list = StaleList();
    list.reserve(32);
    const auto capacity = list.capacity();
    const Plugin* storage = list.data();

    manager.GetPlugins(list, TypeOf(8));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.capacity(), capacity);

    manager.GetPlugins(list, TypeOf(7));
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(list.capacity(), capacity);
    EXPECT_EQ(list.data(), storage);
}

TEST(GetPluginsStorageTest, ResultsAreIndependentOfLaterQueries)
{
    EngineDatabase registry(BuiltInEngine(), kMixed);
    PluginManager manager(&registry.Db());

    std::vector<Plugin> first;
    manager.GetPlugins(first, TypeOf(9));
    registry.Exec("UPDATE PLUGINS SET NAME = 'Renamed' WHERE ID = 2");
    std::vector<Plugin> second;
    manager.GetPlugins(second, TypeOf(9));

    EXPECT_EQ(RowsOf(first), (std::vector<Row>{{2, _T("Beta"), 9, _T("{G2}")}}));
    EXPECT_EQ(RowsOf(second), (std::vector<Row>{{2, _T("Renamed"), 9, _T("{G2}")}}));
}

// Lists refilled into one vector, with fewer and more rows and shorter and
// longer text than the list before: each gives its own rows, and what the
// caller kept of an earlier one (the records, or their text) stays as it was.
TEST(GetPluginsStorageTest, RefillingOneListLeavesWhatTheCallerKeptAsItWas)
{
    const std::vector<PluginRow> rows = {
        {1, _T("A"), 7, _T("{1}")},
        {2, _T("Plug-in two, with a name longer than the others"), 8, _T("{00000000-0000-0000-0000-000000000002}")},
        {3, _T("C"), 7, _T("{3}")},
        {4, _T("Plug-in four"), 8, _T("{00000000-0000-0000-0000-000000000004}")},
        {5, _T("Five"), 9, _T("{5}")},
        {6, _T("Plug-in six, longer again than plug-in two's name"), 8, _T("{6}")},
        {7, _T("Gee"), 7, _T("{00000000-0000-0000-0000-000000000007}")},
    };
    EngineDatabase registry(BuiltInEngine(), rows);
    PluginManager manager(&registry.Db());
    const auto rowsOf = [&rows](std::int32_t nType) {
        std::vector<Row> expected;
        for (const PluginRow& row : rows)
            if (row.type == nType)
                expected.push_back({static_cast<std::int32_t>(row.id), row.name, nType, row.guid});
        return expected;
    };

    std::vector<Plugin> list;
    std::vector<std::vector<Plugin>> kept;
    std::vector<CString> names;
    const std::int32_t kTypes[] = {7, 8, 7, 9, 8, 8, 1, 7};
    for (std::int32_t nType : kTypes) {
        manager.GetPlugins(list, TypeOf(nType));
        EXPECT_EQ(RowsOf(list), rowsOf(nType));
        kept.push_back(list);
        names.push_back(list.empty() ? CString() : list.back().GetName());
    }
    for (std::size_t i = 0; i < std::size(kTypes); ++i) {
        SCOPED_TRACE(i);
        const std::vector<Row> expected = rowsOf(kTypes[i]);
        EXPECT_EQ(RowsOf(kept[i]), expected);
        EXPECT_EQ(names[i], expected.empty() ? CString() : CString(expected.back().name));
    }
}

// Lookups into one record, one after another: each gives its own row,
// whatever the length of the text before it, and what the caller kept of an
// earlier one (a copy of the record, or of its text) stays as it was.
TEST(GetPluginStorageTest, LookupsIntoOneRecordLeaveWhatTheCallerKeptAsItWas)
{
    const std::vector<PluginRow> rows = {
        {1, _T("A"), 7, _T("{1}")},
        {2, _T("A name much longer than the one before it"), 7, _T("{00000000-0000-0000-0000-000000000002}")},
        {3, _T("Mid-sized"), 9, _T("{3}")},
    };
    EngineDatabase registry(BuiltInEngine(), rows);
    PluginManager manager(&registry.Db());
    const auto rowOf = [&rows](int nId) {
        const PluginRow& row = rows.at(static_cast<std::size_t>(nId - 1));
        return Row{static_cast<std::int32_t>(row.id), row.name, static_cast<std::int32_t>(row.type), row.guid};
    };

    Plugin plugin;
    std::vector<Plugin> copies;
    std::vector<CString> names;
    std::vector<CString> guids;
    const int kIds[] = {1, 2, 3, 1, 3, 2, 2};
    for (int nId : kIds) {
        manager.GetPlugin(plugin, nId);
        EXPECT_EQ(RowOf(plugin), rowOf(nId));
        copies.push_back(plugin);
        names.push_back(plugin.GetName());
        guids.push_back(plugin.GetGUID());
    }
    for (std::size_t i = 0; i < std::size(kIds); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(RowOf(copies[i]), rowOf(kIds[i]));
        EXPECT_EQ(names[i], rowOf(kIds[i]).name);
        EXPECT_EQ(guids[i], rowOf(kIds[i]).guid);
    }
}

TEST(PluginManagerTest, CopiesQueryTheSameDatabase)
{
    EngineDatabase first(BuiltInEngine(), {{1, _T("from first"), 7, _T("{1}")}});
    EngineDatabase second(BuiltInEngine(), {{2, _T("from second"), 7, _T("{2}")}});
    const std::vector<Row> fromFirst{{1, _T("from first"), 7, _T("{1}")}};

    PluginManager manager(&first.Db());
    PluginManager copied(manager);
    PluginManager assigned(&second.Db());
    EXPECT_EQ(&(assigned = manager), &assigned);

    for (PluginManager* m : {&manager, &copied, &assigned}) {
        std::vector<Plugin> list;
        m->GetPlugins(list, TypeOf(7));
        EXPECT_EQ(RowsOf(list), fromFirst);
    }
}

TEST(PluginManagerTest, DestroyingTheManagerLeavesTheDatabaseOpen)
{
    EngineDatabase registry(BuiltInEngine(), kMixed);
    {
        PluginManager manager(&registry.Db());
        std::vector<Plugin> list;
        manager.GetPlugins(list, TypeOf(7));
    }
    EXPECT_TRUE(registry.Db().IsOpen());
    PluginManager again(&registry.Db());
    Plugin plugin;
    again.GetPlugin(plugin, 1);
    EXPECT_EQ(RowOf(plugin), (Row{1, _T("Alpha"), 7, _T("{G1}")}));
}

// The database layer's exception reaches the caller unchanged, and the
// caller's storage shows that the query got nowhere.
TEST(PluginQueryFailureTest, ClosedOrNullDatabaseRaises)
{
    EngineDatabase registry(BuiltInEngine(), kMixed);
    registry.Db().Close();
    for (CQelDatabase* database : {&registry.Db(), static_cast<CQelDatabase*>(nullptr)}) {
        SCOPED_TRACE(database == nullptr ? "null handle" : "closed handle");
        PluginManager manager(database);

        std::vector<Plugin> list = StaleList();
        EXPECT_THROW(manager.GetPlugins(list, TypeOf(7)), CDBException);
        EXPECT_TRUE(list.empty());

        Plugin plugin = PluginOf(kStale);
        EXPECT_THROW(manager.GetPlugin(plugin, 1), CDBException);
        EXPECT_EQ(RowOf(plugin), kStale);
    }
}

}  // namespace
