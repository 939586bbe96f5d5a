// The queries over the PLUGINS table, each against a small SQLite registry.
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QelDbAccess/QelDatabase.h>
#include <Qel.Ky.Plugins/PluginManager.h>

#include "RegistryFixture.h"

using Qel::Ky::Plugins::Plugin;
using Qel::Ky::Plugins::PluginManager;
using Qel::Ky::Plugins::PluginType;

namespace {

constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();

// Names each parameterised test after its case.
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& param) const
    {
        return param.param.name;
    }
};

PluginType TypeOf(std::int32_t value)
{
    return static_cast<PluginType>(value);
}

// Rows deliberately out of ID order: results must follow delivery order.
constexpr LPCTSTR kMixedRows =
    _T("INSERT INTO PLUGINS VALUES (3, 'Gamma', 7, '{G3}', 10, 20);")
    _T("INSERT INTO PLUGINS VALUES (1, 'Alpha', 7, '{G1}', 11, 21);")
    _T("INSERT INTO PLUGINS VALUES (2, 'Beta', 9, '{G2}', 12, 22);")
    _T("INSERT INTO PLUGINS VALUES (5, 'Delta', 7, '{G5}', 13, 23);");

// What the caller's vector or record held before a query, so that the tests
// see what a query replaced and what it left.
const Row kStale{99, _T("stale"), 42, _T("{STALE}")};

std::vector<Plugin> StaleList()
{
    return {PluginOf(kStale), PluginOf(kStale)};
}

// ---------------------------------------------------------------------------
// GetPlugins
// ---------------------------------------------------------------------------

struct ListCase {
    const char* name;
    LPCTSTR rows;
    std::int32_t type;
    std::vector<Row> expected;
    LPCTSTR create = kPluginsTable;
};

const ListCase kListCases[] = {
    {"RowsOfTheTypeInDeliveryOrder", kMixedRows, 7,
     {{3, _T("Gamma"), 7, _T("{G3}")}, {1, _T("Alpha"), 7, _T("{G1}")}, {5, _T("Delta"), 7, _T("{G5}")}}},
    {"SingleMatch", kMixedRows, 9, {{2, _T("Beta"), 9, _T("{G2}")}}},
    {"TypeNoRowHasEmptiesTheList", kMixedRows, 8, {}},
    {"EmptyTableEmptiesTheList", _T(""), 7, {}},
    {"DuplicateRowsAreKept",
     _T("INSERT INTO PLUGINS VALUES (4, 'Twin', 3, '{T}', NULL, NULL);")
     _T("INSERT INTO PLUGINS VALUES (4, 'Twin', 3, '{T}', NULL, NULL);"),
     3, {{4, _T("Twin"), 3, _T("{T}")}, {4, _T("Twin"), 3, _T("{T}")}}},
    {"EmptyAndNullText",
     _T("INSERT INTO PLUGINS VALUES (1, '', 3, '', NULL, NULL);")
     _T("INSERT INTO PLUGINS VALUES (2, NULL, 3, NULL, NULL, NULL);")
     _T("INSERT INTO PLUGINS VALUES (3, 'named', 3, '', NULL, NULL);"),
     3, {{1, _T(""), 3, _T("")}, {2, _T(""), 3, _T("")}, {3, _T("named"), 3, _T("")}}},
    {"LargestTypeValue",
     _T("INSERT INTO PLUGINS VALUES (1, 'Max', 2147483647, '{M}', NULL, NULL);")
     _T("INSERT INTO PLUGINS VALUES (2, 'Other', 7, '{O}', NULL, NULL);"),
     0x7fffffff, {{1, _T("Max"), 0x7fffffff, _T("{M}")}}},
    {"NegativeTypeValue",
     _T("INSERT INTO PLUGINS VALUES (1, 'Minus', -5, '{N}', NULL, NULL);")
     _T("INSERT INTO PLUGINS VALUES (2, 'Plus', 5, '{P}', NULL, NULL);"),
     -5, {{1, _T("Minus"), -5, _T("{N}")}}},
    {"SmallestTypeValue",
     _T("INSERT INTO PLUGINS VALUES (1, 'Min', -2147483648, '{m}', NULL, NULL);")
     _T("INSERT INTO PLUGINS VALUES (2, 'Zero', 0, '{z}', NULL, NULL);"),
     kInt32Min, {{1, _T("Min"), kInt32Min, _T("{m}")}}},
    {"ZeroTypeValue",
     _T("INSERT INTO PLUGINS VALUES (1, 'Min', -2147483648, '{m}', NULL, NULL);")
     _T("INSERT INTO PLUGINS VALUES (2, 'Zero', 0, '{z}', NULL, NULL);"),
     0, {{2, _T("Zero"), 0, _T("{z}")}}},
    {"LowerCaseTable",
     _T("INSERT INTO plugins VALUES (8, 'lower', 6, '{L}', NULL, NULL);"), 6,
     {{8, _T("lower"), 6, _T("{L}")}},
     _T("CREATE TABLE plugins (id INTEGER, name TEXT, type INTEGER, guid TEXT,")
     _T(" archivelocationid INTEGER, archive_serverid INTEGER);")},
    {"ColumnsInAnotherOrder",
     _T("INSERT INTO PLUGINS (ID, NAME, TYPE, GUID) VALUES (8, 'moved', 6, '{C}');"), 6,
     {{8, _T("moved"), 6, _T("{C}")}},
     _T("CREATE TABLE PLUGINS (ARCHIVE_SERVERID INTEGER, GUID TEXT, TYPE INTEGER,")
     _T(" ARCHIVELOCATIONID INTEGER, NAME TEXT, ID INTEGER);")},
    {"TextOutsideTheBasicPlane",
     _T("INSERT INTO PLUGINS VALUES (1, 'Plug \U0001F50C', 2, '{\U00010348}', NULL, NULL);")
     _T("INSERT INTO PLUGINS VALUES (2, '\u00C4rger \u20AC', 2, '{}', NULL, NULL);"),
     2, {{1, _T("Plug \U0001F50C"), 2, _T("{\U00010348}")}, {2, _T("\u00C4rger \u20AC"), 2, _T("{}")}}},
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class GetPluginsTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(GetPluginsTest, ReplacesTheListWithTheMatchingRows)
{
    const ListCase& c = GetParam();
    Registry registry(c.rows, c.create);
    PluginManager manager(registry.Database());

    std::vector<Plugin> list = StaleList();
    manager.GetPlugins(list, TypeOf(c.type));
    EXPECT_EQ(RowsOf(list), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, GetPluginsTest, ::testing::ValuesIn(kListCases), CaseName());

TEST(GetPluginsStorageTest, EmptyingTheListKeepsItsStorage)
{
    Registry registry(kMixedRows);
    PluginManager manager(registry.Database());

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

TEST(GetPluginsStorageTest, SecondQueryOnTheSameListGivesOnlyItsOwnRows)
{
    Registry registry(kMixedRows);
    PluginManager manager(registry.Database());

    std::vector<Plugin> list;
    manager.GetPlugins(list, TypeOf(7));
    ASSERT_EQ(list.size(), 3u);
    manager.GetPlugins(list, TypeOf(9));
    EXPECT_EQ(RowsOf(list), (std::vector<Row>{{2, _T("Beta"), 9, _T("{G2}")}}));
}

TEST(GetPluginsStorageTest, ResultsAreIndependentOfLaterQueries)
{
    Registry registry(kMixedRows);
    PluginManager manager(registry.Database());

    std::vector<Plugin> first;
    manager.GetPlugins(first, TypeOf(9));
    registry.Database()->ExecuteSQL(_T("UPDATE PLUGINS SET NAME = 'Renamed' WHERE ID = 2;"));
    std::vector<Plugin> second;
    manager.GetPlugins(second, TypeOf(9));

    EXPECT_EQ(RowsOf(first), (std::vector<Row>{{2, _T("Beta"), 9, _T("{G2}")}}));
    EXPECT_EQ(RowsOf(second), (std::vector<Row>{{2, _T("Renamed"), 9, _T("{G2}")}}));
}

// ---------------------------------------------------------------------------
// GetPlugin
// ---------------------------------------------------------------------------

struct RecordCase {
    const char* name;
    LPCTSTR rows;
    std::int32_t id;
    Row expected;
    LPCTSTR create = kPluginsTable;
};

const RecordCase kRecordCases[] = {
    {"MatchOverwritesEveryField", kMixedRows, 2, {2, _T("Beta"), 9, _T("{G2}")}},
    {"NoMatchLeavesTheRecordAsItWas", kMixedRows, 4, kStale},
    {"EmptyTableLeavesTheRecordAsItWas", _T(""), 1, kStale},
    {"SameIdTwiceLastDeliveredWins",
     _T("INSERT INTO PLUGINS VALUES (6, 'First', 1, '{F}', NULL, NULL);")
     _T("INSERT INTO PLUGINS VALUES (7, 'Other', 1, '{O}', NULL, NULL);")
     _T("INSERT INTO PLUGINS VALUES (6, 'Last', 2, '{L}', NULL, NULL);"),
     6, {6, _T("Last"), 2, _T("{L}")}},
    {"EmptyTextOverwritesTheOldText",
     _T("INSERT INTO PLUGINS VALUES (1, '', 3, NULL, NULL, NULL);"), 1, {1, _T(""), 3, _T("")}},
    {"NegativeId",
     _T("INSERT INTO PLUGINS VALUES (-5, 'Minus', 1, '{N}', NULL, NULL);")
     _T("INSERT INTO PLUGINS VALUES (5, 'Plus', 1, '{P}', NULL, NULL);"),
     -5, {-5, _T("Minus"), 1, _T("{N}")}},
    {"LargestId",
     _T("INSERT INTO PLUGINS VALUES (2147483647, 'Max', -1, '{M}', NULL, NULL);"), 0x7fffffff,
     {0x7fffffff, _T("Max"), -1, _T("{M}")}},
    {"SmallestIdAndUnnamedType",
     _T("INSERT INTO PLUGINS VALUES (-2147483648, 'Min', 2147483647, '{m}', NULL, NULL);"), kInt32Min,
     {kInt32Min, _T("Min"), 0x7fffffff, _T("{m}")}},
    {"LowerCaseTable",
     _T("INSERT INTO plugins VALUES (8, 'lower', 6, '{L}', NULL, NULL);"), 8, {8, _T("lower"), 6, _T("{L}")},
     _T("CREATE TABLE plugins (id INTEGER, name TEXT, type INTEGER, guid TEXT,")
     _T(" archivelocationid INTEGER, archive_serverid INTEGER);")},
    {"TextOutsideTheBasicPlane",
     _T("INSERT INTO PLUGINS VALUES (1, '\U0001D11E clef', 2, '{\U0010FFFF}', NULL, NULL);"), 1,
     {1, _T("\U0001D11E clef"), 2, _T("{\U0010FFFF}")}},
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class GetPluginTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(GetPluginTest, OverwritesTheRecordWithTheMatchingRow)
{
    const RecordCase& c = GetParam();
    Registry registry(c.rows, c.create);
    PluginManager manager(registry.Database());

    Plugin plugin = PluginOf(kStale);
    manager.GetPlugin(plugin, c.id);
    EXPECT_EQ(RowOf(plugin), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, GetPluginTest, ::testing::ValuesIn(kRecordCases), CaseName());

// ---------------------------------------------------------------------------
// Managers and handles
// ---------------------------------------------------------------------------

TEST(PluginManagerTest, CopiesQueryTheSameDatabase)
{
    Registry first(_T("INSERT INTO PLUGINS VALUES (1, 'from first', 7, '{1}', NULL, NULL);"));
    Registry second(_T("INSERT INTO PLUGINS VALUES (2, 'from second', 7, '{2}', NULL, NULL);"));
    const std::vector<Row> fromFirst{{1, _T("from first"), 7, _T("{1}")}};

    PluginManager manager(first.Database());
    PluginManager copied(manager);
    PluginManager assigned(second.Database());
    EXPECT_EQ(&(assigned = manager), &assigned);

    for (PluginManager* m : {&manager, &copied, &assigned}) {
        std::vector<Plugin> list;
        m->GetPlugins(list, TypeOf(7));
        EXPECT_EQ(RowsOf(list), fromFirst);
    }
}

TEST(PluginManagerTest, DestroyingTheManagerLeavesTheDatabaseOpen)
{
    Registry registry(kMixedRows);
    {
        PluginManager manager(registry.Database());
        std::vector<Plugin> list;
        manager.GetPlugins(list, TypeOf(7));
    }
    EXPECT_TRUE(registry.Database()->IsOpen());
    PluginManager again(registry.Database());
    Plugin plugin;
    again.GetPlugin(plugin, 1);
    EXPECT_EQ(RowOf(plugin), (Row{1, _T("Alpha"), 7, _T("{G1}")}));
}

// ---------------------------------------------------------------------------
// Failures: the database layer's exception reaches the caller unchanged, and
// the caller's storage shows how far the query got.
// ---------------------------------------------------------------------------

TEST(PluginQueryFailureTest, MissingTableRaisesAndLeavesNothingBehind)
{
    Registry registry(_T(""), _T("CREATE TABLE OTHER (ID INTEGER);"));
    PluginManager manager(registry.Database());

    std::vector<Plugin> list = StaleList();
    EXPECT_THROW(manager.GetPlugins(list, TypeOf(7)), CDBException);
    EXPECT_TRUE(list.empty());

    Plugin plugin = PluginOf(kStale);
    EXPECT_THROW(manager.GetPlugin(plugin, 1), CDBException);
    EXPECT_EQ(RowOf(plugin), kStale);

    // The failed record sets left the connection usable.
    registry.Database()->ExecuteSQL(kPluginsTable);
    registry.Database()->ExecuteSQL(_T("INSERT INTO PLUGINS VALUES (1, 'late', 7, '{L}', NULL, NULL);"));
    manager.GetPlugins(list, TypeOf(7));
    EXPECT_EQ(RowsOf(list), (std::vector<Row>{{1, _T("late"), 7, _T("{L}")}}));
}

TEST(PluginQueryFailureTest, ClosedOrNullDatabaseRaises)
{
    Registry registry(kMixedRows);
    registry.Database()->Close();
    for (CQelDatabase* database : {registry.Database(), static_cast<CQelDatabase*>(nullptr)}) {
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

// Good rows of type 7 first, then one whose ID cannot be read as a 32-bit integer.
struct ListFailureCase {
    const char* name;
    LPCTSTR badRow;
};

const ListFailureCase kListFailureCases[] = {
    {"IdNotAnInteger", _T("INSERT INTO PLUGINS VALUES ('7x', 'Bad', 7, '{B}', NULL, NULL);")},
    {"IdAbove32Bits", _T("INSERT INTO PLUGINS VALUES (2147483648, 'Bad', 7, '{B}', NULL, NULL);")},
    {"IdBelow32Bits", _T("INSERT INTO PLUGINS VALUES (-2147483649, 'Bad', 7, '{B}', NULL, NULL);")},
};

void PrintTo(const ListFailureCase& c, std::ostream* os) { *os << c.name; }

class GetPluginsFailureTest : public ::testing::TestWithParam<ListFailureCase> {};

TEST_P(GetPluginsFailureTest, KeepsTheRowsAppendedBeforeTheFailure)
{
    Registry registry(kMixedRows);
    registry.Database()->ExecuteSQL(GetParam().badRow);
    registry.Database()->ExecuteSQL(_T("INSERT INTO PLUGINS VALUES (6, 'After', 7, '{A}', NULL, NULL);"));
    PluginManager manager(registry.Database());

    std::vector<Plugin> list = StaleList();
    EXPECT_THROW(manager.GetPlugins(list, TypeOf(7)), CDBException);
    EXPECT_EQ(RowsOf(list),
              (std::vector<Row>{{3, _T("Gamma"), 7, _T("{G3}")}, {1, _T("Alpha"), 7, _T("{G1}")},
                                {5, _T("Delta"), 7, _T("{G5}")}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, GetPluginsFailureTest, ::testing::ValuesIn(kListFailureCases), CaseName());

// Rows with ID 4 whose TYPE cannot be read: the failing row's ID and NAME are
// already in the record, its TYPE and GUID are not.
struct RecordFailureCase {
    const char* name;
    LPCTSTR rows;
    Row expected;
};

const RecordFailureCase kRecordFailureCases[] = {
    {"TypeNotAnInteger", _T("INSERT INTO PLUGINS VALUES (4, 'Bad', '7x', '{B}', NULL, NULL);"),
     {4, _T("Bad"), kStale.type, kStale.guid}},
    {"TypeAbove32Bits", _T("INSERT INTO PLUGINS VALUES (4, 'Bad', 4294967296, '{B}', NULL, NULL);"),
     {4, _T("Bad"), kStale.type, kStale.guid}},
    {"GoodRowThenBadRow",
     _T("INSERT INTO PLUGINS VALUES (4, 'Good', 1, '{G}', NULL, NULL);")
     _T("INSERT INTO PLUGINS VALUES (4, 'Bad', '1.5x', '{B}', NULL, NULL);"),
     {4, _T("Bad"), 1, _T("{G}")}},
};

void PrintTo(const RecordFailureCase& c, std::ostream* os) { *os << c.name; }

class GetPluginFailureTest : public ::testing::TestWithParam<RecordFailureCase> {};

TEST_P(GetPluginFailureTest, KeepsTheFieldsAssignedBeforeTheFailure)
{
    Registry registry(GetParam().rows);
    PluginManager manager(registry.Database());

    Plugin plugin = PluginOf(kStale);
    EXPECT_THROW(manager.GetPlugin(plugin, 4), CDBException);
    EXPECT_EQ(RowOf(plugin), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, GetPluginFailureTest, ::testing::ValuesIn(kRecordFailureCases), CaseName());

} // namespace
