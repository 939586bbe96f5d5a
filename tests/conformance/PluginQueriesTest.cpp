// SPDX-License-Identifier: Apache-2.0
// PluginQueriesTest.cpp - GetPlugins and GetPlugin on every engine: the same
// cases, the same answers.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <Qel.Ky.Plugins/PluginManager.h>

#include "EngineDatabase.h"
#include "PluginCases.h"
#include "PluginRows.h"

using Qel::Ky::Plugins::Plugin;
using Qel::Ky::Plugins::PluginManager;
using Qel::Ky::Plugins::PluginType;

namespace {

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

struct ListCase {
    const char* name;
    std::vector<PluginRow> rows;
    std::int32_t type;
    std::vector<Row> expected;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

const ListCase kListCases[] = {
    {"RowsOfTheTypeInDeliveryOrder", kMixed, 7,
     {{3, _T("Gamma"), 7, _T("{G3}")}, {1, _T("Alpha"), 7, _T("{G1}")}, {5, _T("Delta"), 7, _T("{G5}")}}},
    {"SingleMatch", kMixed, 9, {{2, _T("Beta"), 9, _T("{G2}")}}},
    {"TypeNoRowHasEmptiesTheList", kMixed, 8, {}},
    {"EmptyTableEmptiesTheList", {}, 7, {}},
    {"DuplicateRowsAreKept", {{4, _T("Twin"), 3, _T("{T}")}, {4, _T("Twin"), 3, _T("{T}")}}, 3,
     {{4, _T("Twin"), 3, _T("{T}")}, {4, _T("Twin"), 3, _T("{T}")}}},
    {"EmptyAndNullText", {{1, _T(""), 3, _T("")}, {2, nullptr, 3, nullptr}, {3, _T("named"), 3, _T("")}}, 3,
     {{1, _T(""), 3, _T("")}, {2, _T(""), 3, _T("")}, {3, _T("named"), 3, _T("")}}},
    {"LargestType", {{1, _T("Max"), kMax, _T("{M}")}, {2, _T("Other"), 7, _T("{O}")}}, kMax, {{1, _T("Max"), kMax, _T("{M}")}}},
    {"SmallestType", {{1, _T("Min"), kMin, _T("{m}")}, {2, _T("Zero"), 0, _T("{z}")}}, kMin, {{1, _T("Min"), kMin, _T("{m}")}}},
    {"ZeroType", {{1, _T("Min"), kMin, _T("{m}")}, {2, _T("Zero"), 0, _T("{z}")}}, 0, {{2, _T("Zero"), 0, _T("{z}")}}},
    {"NegativeType", {{1, _T("Minus"), -5, _T("{N}")}, {2, _T("Plus"), 5, _T("{P}")}}, -5, {{1, _T("Minus"), -5, _T("{N}")}}},
    {"TextOutsideTheBasicPlane",
     {{1, _T("Plug \U0001F50C"), 2, _T("{\U00010348}")}, {2, _T("\u00C4rger \u20AC \u65E5\u672C"), 2, _T("{}")}}, 2,
     {{1, _T("Plug \U0001F50C"), 2, _T("{\U00010348}")}, {2, _T("\u00C4rger \u20AC \u65E5\u672C"), 2, _T("{}")}}},
};

struct RecordCase {
    const char* name;
    std::vector<PluginRow> rows;
    std::int32_t id;
    Row expected;
    bool needsPlaneSixteen = false;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

const RecordCase kRecordCases[] = {
    {"MatchOverwritesEveryField", kMixed, 2, {2, _T("Beta"), 9, _T("{G2}")}},
    {"NoMatchLeavesTheRecordAsItWas", kMixed, 4, kStale},
    {"EmptyTableLeavesTheRecordAsItWas", {}, 1, kStale},
    {"SameIdTwiceLastDeliveredWins", {{6, _T("First"), 1, _T("{F}")}, {7, _T("Other"), 1, _T("{O}")}, {6, _T("Last"), 2, _T("{L}")}},
     6, {6, _T("Last"), 2, _T("{L}")}},
    {"NullTextOverwritesTheOldText", {{1, _T(""), 3, nullptr}}, 1, {1, _T(""), 3, _T("")}},
    {"SmallestId", {{kMin, _T("Min"), kMax, _T("{m}")}, {0, _T("Zero"), 0, _T("{z}")}}, kMin, {kMin, _T("Min"), kMax, _T("{m}")}},
    {"LargestId", {{kMax, _T("Max"), -1, _T("{M}")}}, kMax, {kMax, _T("Max"), -1, _T("{M}")}},
    {"NegativeId", {{-5, _T("Minus"), 1, _T("{N}")}, {5, _T("Plus"), 1, _T("{P}")}}, -5, {-5, _T("Minus"), 1, _T("{N}")}},
    {"TextOutsideTheBasicPlane", {{1, _T("\U0001D11E clef"), 2, _T("{\U0002F800}")}}, 1,
     {1, _T("\U0001D11E clef"), 2, _T("{\U0002F800}")}},
    {"TextOfTheLastPlane", {{1, _T("\U0001D11E clef"), 2, _T("{\U0010FFFF}")}}, 1,
     {1, _T("\U0001D11E clef"), 2, _T("{\U0010FFFF}")}, true},
};

bool RecordCaseApplies(const Capabilities& caps, const RecordCase& c)
{
    return !c.needsPlaneSixteen || caps.bPlaneSixteenText;
}

class GetPluginsTest : public OnEngine<std::tuple<Engine, ListCase>> {};

TEST_P(GetPluginsTest, ReplacesTheListWithTheMatchingRows)
{
    const ListCase& c = std::get<1>(GetParam());
    m_database.CreatePlugins();
    InsertPlugins(m_database, c.rows);
    PluginManager manager(&m_database.Db());

    std::vector<Plugin> list = StaleList();
    manager.GetPlugins(list, static_cast<PluginType>(c.type));
    EXPECT_EQ(RowsOf(list), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Engines, GetPluginsTest,
                         ::testing::ValuesIn(EngineCases(kListCases)),
                         EngineCaseName<ListCase>);

class GetPluginTest : public OnEngine<std::tuple<Engine, RecordCase>> {};

TEST_P(GetPluginTest, OverwritesTheRecordWithTheMatchingRow)
{
    const RecordCase& c = std::get<1>(GetParam());
    m_database.CreatePlugins();
    InsertPlugins(m_database, c.rows);
    PluginManager manager(&m_database.Db());

    Plugin plugin = PluginOf(kStale);
    manager.GetPlugin(plugin, c.id);
    EXPECT_EQ(RowOf(plugin), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Engines, GetPluginTest,
                         ::testing::ValuesIn(EngineCases(kRecordCases, RecordCaseApplies)),
                         EngineCaseName<RecordCase>);

class PluginQueriesTest : public OnEngine<Engine> {};

INSTANTIATE_TEST_SUITE_P(Engines, PluginQueriesTest, ::testing::ValuesIn(AllEngines()),
                         EngineOnlyName);

TEST_P(PluginQueriesTest, SecondQueryOnTheSameListGivesOnlyItsOwnRows)
{
    m_database.CreatePlugins();
    InsertPlugins(m_database, kMixed);
    PluginManager manager(&m_database.Db());

    std::vector<Plugin> list;
    manager.GetPlugins(list, static_cast<PluginType>(7));
    ASSERT_EQ(list.size(), 3u);
    manager.GetPlugins(list, static_cast<PluginType>(9));
    EXPECT_EQ(RowsOf(list), (std::vector<Row>{{2, _T("Beta"), 9, _T("{G2}")}}));
}

// The system's scripts may create the table in lower case; an engine that
// keeps quoted names as written only finds "PLUGINS" itself when it does not
// fold unquoted names to lower case.
TEST_P(PluginQueriesTest, TableNamesFollowTheEnginesRulesForCase)
{
    const auto quote = [&](const char* name) { return m_database.Kind()->Quote(name); };
    struct {
        const char* name;
        std::string table;   // as the INSERT names it
        std::string columns;
        bool found;
    } const cases[] = {
        {"lower case", "plugins", "id INTEGER, name VARCHAR(20), type INTEGER, guid VARCHAR(20)", true},
        {"mixed case", "Plugins", "Id INTEGER, Name VARCHAR(20), Type INTEGER, Guid VARCHAR(20)", true},
        {"quoted upper case", quote("PLUGINS"),
         quote("ID") + " INTEGER, " + quote("NAME") + " VARCHAR(20), " + quote("TYPE") + " INTEGER, " +
             quote("GUID") + " VARCHAR(20)",
         !m_database.Caps().bFoldsUnquotedNamesToLower || m_database.Caps().bFindsQuotedUpperCaseNames},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_database.Exec("CREATE TABLE " + c.table + " (" + c.columns + ")");
        m_database.Exec("INSERT INTO " + c.table + " VALUES (8, 'eight', 6, '{8}')");
        PluginManager manager(&m_database.Db());
        std::vector<Plugin> list = StaleList();
        Plugin plugin = PluginOf(kStale);
        if (c.found) {
            manager.GetPlugins(list, static_cast<PluginType>(6));
            manager.GetPlugin(plugin, 8);
            EXPECT_EQ(RowsOf(list), (std::vector<Row>{{8, _T("eight"), 6, _T("{8}")}}));
            EXPECT_EQ(RowOf(plugin), (Row{8, _T("eight"), 6, _T("{8}")}));
        }
        else {
            EXPECT_THROW(manager.GetPlugins(list, static_cast<PluginType>(6)), CDBException);
            EXPECT_TRUE(list.empty());
            EXPECT_THROW(manager.GetPlugin(plugin, 8), CDBException);
            EXPECT_EQ(RowOf(plugin), kStale);
        }
        m_database.Exec("DROP TABLE " + c.table);
    }
}

// The queries find the four columns by name, wherever the table has them.
TEST_P(PluginQueriesTest, ColumnsAreFoundByNameInAnyOrder)
{
    m_database.CreateTable("PLUGINS", {{"ARCHIVE_SERVERID", ColumnType::Integer},
                                       {"GUID", ColumnType::Text},
                                       {"TYPE", ColumnType::Integer},
                                       {"ARCHIVELOCATIONID", ColumnType::Integer},
                                       {"NAME", ColumnType::Text},
                                       {"ID", ColumnType::Integer}});
    InsertPlugins(m_database, {{8, _T("moved"), 6, _T("{C}")}, {9, _T("other"), 5, _T("{O}")}});
    PluginManager manager(&m_database.Db());

    std::vector<Plugin> list = StaleList();
    manager.GetPlugins(list, static_cast<PluginType>(6));
    EXPECT_EQ(RowsOf(list), (std::vector<Row>{{8, _T("moved"), 6, _T("{C}")}}));
    Plugin plugin = PluginOf(kStale);
    manager.GetPlugin(plugin, 9);
    EXPECT_EQ(RowOf(plugin), (Row{9, _T("other"), 5, _T("{O}")}));
}

// ---------------------------------------------------------------------------
// Failures: the exception reaches the caller, and the caller's storage shows
// how far the query got.
// ---------------------------------------------------------------------------

TEST_P(PluginQueriesTest, MissingTableRaisesAndLeavesNothingBehind)
{
    m_database.Exec("CREATE TABLE OTHER (ID INTEGER)");
    PluginManager manager(&m_database.Db());

    std::vector<Plugin> list = StaleList();
    const CDBException e = CatchDbException([&] { manager.GetPlugins(list, static_cast<PluginType>(7)); });
    EXPECT_TRUE(Contains(e.m_strError, "PLUGINS"));
    EXPECT_TRUE(list.empty());

    Plugin plugin = PluginOf(kStale);
    EXPECT_THROW(manager.GetPlugin(plugin, 1), CDBException);
    EXPECT_EQ(RowOf(plugin), kStale);

    // The failed queries left the connection usable.
    m_database.CreatePlugins();
    InsertPlugins(m_database, {{1, _T("late"), 7, _T("{L}")}});
    manager.GetPlugins(list, static_cast<PluginType>(7));
    EXPECT_EQ(RowsOf(list), (std::vector<Row>{{1, _T("late"), 7, _T("{L}")}}));
}

// Good rows of type 7, then one whose ID is no 32-bit integer, then one more:
// the list keeps what came before the bad row and nothing it held before.
TEST_P(PluginQueriesTest, GetPluginsKeepsTheRowsAppendedBeforeAFailure)
{
    struct {
        const char* name;
        ColumnType idType;
        std::string badId;
        const char* why;
    } const cases[] = {
        {"IdNotAnInteger", ColumnType::Text, m_database.Text(_T("7x")), "not an integer"},
        {"IdAbove32Bits", ColumnType::BigInt, "2147483648", "32-bit"},
        {"IdBelow32Bits", ColumnType::BigInt, "-2147483649", "32-bit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_database.CreatePlugins(c.idType);
        InsertPlugins(m_database, {{3, _T("Gamma"), 7, _T("{G3}")}, {1, _T("Alpha"), 7, _T("{G1}")}, {2, _T("Beta"), 9, _T("{G2}")}});
        m_database.Exec("INSERT INTO PLUGINS (ID, NAME, TYPE, GUID) VALUES (" + c.badId + ", 'Bad', 7, '{B}')");
        InsertPlugins(m_database, {{6, _T("After"), 7, _T("{A}")}});
        PluginManager manager(&m_database.Db());

        std::vector<Plugin> list = StaleList();
        const CDBException e = CatchDbException([&] { manager.GetPlugins(list, static_cast<PluginType>(7)); });
        EXPECT_TRUE(Contains(e.m_strError, "'ID'"));
        EXPECT_TRUE(Contains(e.m_strError, c.why));
        EXPECT_EQ(RowsOf(list), (std::vector<Row>{{3, _T("Gamma"), 7, _T("{G3}")}, {1, _T("Alpha"), 7, _T("{G1}")}}));
        m_database.Exec("DROP TABLE PLUGINS");
    }
}

// Rows with ID 4 whose TYPE cannot be read: the failing row's ID and NAME are
// in the record already, its TYPE and GUID are not.
TEST_P(PluginQueriesTest, GetPluginKeepsTheFieldsAssignedBeforeAFailure)
{
    struct {
        const char* name;
        ColumnType typeType;
        std::vector<std::string> types;   // of the rows with ID 4, in order
        Row expected;
    } const cases[] = {
        {"TypeNotAnInteger", ColumnType::Text, {m_database.Text(_T("7x"))}, {4, _T("Bad"), kStale.type, kStale.guid}},
        {"TypeAbove32Bits", ColumnType::BigInt, {"4294967296"}, {4, _T("Bad"), kStale.type, kStale.guid}},
        {"GoodRowThenBadRow", ColumnType::Text, {m_database.Text(_T("1")), m_database.Text(_T("1.5x"))},
         {4, _T("Bad"), 1, _T("{G}")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_database.CreatePlugins(ColumnType::Integer, c.typeType);
        for (std::size_t i = 0; i < c.types.size(); ++i) {
            const bool bLast = i + 1 == c.types.size();
            m_database.Exec("INSERT INTO PLUGINS (ID, NAME, TYPE, GUID) VALUES (4, '" +
                            std::string(bLast ? "Bad" : "Good") + "', " + c.types[i] + ", '" +
                            std::string(bLast ? "{B}" : "{G}") + "')");
        }
        PluginManager manager(&m_database.Db());

        Plugin plugin = PluginOf(kStale);
        const CDBException e = CatchDbException([&] { manager.GetPlugin(plugin, 4); });
        EXPECT_TRUE(Contains(e.m_strError, "'TYPE'"));
        EXPECT_EQ(RowOf(plugin), c.expected);
        m_database.Exec("DROP TABLE PLUGINS");
    }
}

// What a list delivers a lookup finds, and the other way round, whatever the
// columns are declared as and however a row's ID or TYPE is stored: a row
// either comes back by both queries, or neither delivers it (a query that
// meets it raises, naming the column). Each row is looked for by its ID and
// by its TYPE, as they read where they read at all.
class StoredAsTextTest : public OnEngine<Engine> {};

// Where columns are typed, they hold integers only; and an engine must see
// how a value is stored to tell text digits from an integer.
INSTANTIATE_TEST_SUITE_P(Engines, StoredAsTextTest,
                         ::testing::ValuesIn(EnginesWhere([](const Capabilities& caps) {
                             return caps.bLooseColumnTypes && caps.bSeesStorageClasses;
                         })),
                         EngineOnlyName);

TEST_P(StoredAsTextTest, ListAndLookupAgreeOnIdsAndTypes)
{
    struct Stored {
        const char* id;
        const char* type;
    };
    const Stored rows[] = {{"1", "3"},    {"'2'", "3"},   {"4", "'3'"},  {"'05'", "3"},
                           {"6", "'+3'"}, {"'-0'", "3"}, {"8", "' 3'"}, {"9.0", "3"}};
    for (const char* declared : {"", " TEXT", " INTEGER", " NUMERIC"}) {
        SCOPED_TRACE(std::string("declared") + declared);
        m_database.Exec(std::string("CREATE TABLE PLUGINS (ID") + declared + ", NAME, TYPE" + declared + ", GUID)");
        for (const Stored& row : rows) {
            m_database.Exec(std::string("INSERT INTO PLUGINS VALUES (") + row.id + ", 'n', " + row.type + ", '{G}')");
        }
        PluginManager manager(&m_database.Db());
        std::vector<Plugin> listed;
        bool bListRaised = false;
        try {
            manager.GetPlugins(listed, static_cast<PluginType>(3));
        } catch (const CDBException&) {
            bListRaised = true;
        }
        for (const Plugin& plugin : listed) {
            SCOPED_TRACE(plugin.GetId());
            Plugin found;
            found.SetId(plugin.GetId() == 0 ? 1 : 0);
            manager.GetPlugin(found, plugin.GetId());
            EXPECT_EQ(found.GetId(), plugin.GetId()) << "listed, but no lookup finds it";
        }
        for (int id = -1; id <= 9; ++id) {
            SCOPED_TRACE(id);
            Plugin found;
            found.SetId(id == 0 ? 1 : 0);
            try {
                manager.GetPlugin(found, id);
            } catch (const CDBException&) {
                continue;   // met and refused
            }
            if (found.GetId() != id || static_cast<int>(found.GetType()) != 3)
                continue;
            const bool bListed = std::any_of(listed.begin(), listed.end(),
                                             [id](const Plugin& plugin) { return plugin.GetId() == id; });
            EXPECT_TRUE(bListed || bListRaised) << "found by its ID, but the list of its type misses it";
        }
        m_database.Exec("DROP TABLE PLUGINS");
    }
}

// A registry created with the system's names quoted, so stored in upper
// case, wholly or in part, is found on a database that folds unquoted names,
// each name's exact spelling first; two names that differ only by case (a
// table or a column) raise naming both, rather than the filter using one and
// the read the other.
class QuotedNamesTest : public OnEngine<Engine> {};
// A build may have no engine that folds names (the Windows build, without the
// native PostgreSQL engine): then the suite has no instance, rightly.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(QuotedNamesTest);

INSTANTIATE_TEST_SUITE_P(Engines, QuotedNamesTest,
                         ::testing::ValuesIn(EnginesWhere([](const Capabilities& caps) {
                             return caps.bFindsQuotedUpperCaseNames;
                         })),
                         EngineOnlyName);

TEST_P(QuotedNamesTest, UpperCaseNamesAreFoundAndTwoSpellingsRaise)
{
    const struct {
        const char* name;
        const char* create;       // the table, then its rows of IDs 1 and 2 of type 3
        const char* ambiguous;    // empty when found; else both names the message holds
        const char* other;
        const char* table = "\"PLUGINS\"";   // as the rows are inserted
    } cases[] = {
        {"AllQuoted", "CREATE TABLE \"PLUGINS\" (\"ID\" integer, \"NAME\" text, \"TYPE\" integer, \"GUID\" text)", "",
         ""},
        {"ColumnsMixed", "CREATE TABLE \"PLUGINS\" (id integer, \"NAME\" text, type integer, \"GUID\" text)", "", ""},
        {"TableUnquotedColumnsQuoted",
         "CREATE TABLE PLUGINS (\"ID\" integer, \"NAME\" text, \"TYPE\" integer, \"GUID\" text)", "", "", "PLUGINS"},
        {"TwoTypeColumns",
         "CREATE TABLE \"PLUGINS\" (\"ID\" integer, \"NAME\" text, \"TYPE\" integer, type integer, \"GUID\" text)",
         "\"TYPE\"", "type"},
        {"TwoTables",
         "CREATE TABLE \"PLUGINS\" (\"ID\" integer, \"NAME\" text, \"TYPE\" integer, \"GUID\" text); "
         "CREATE TABLE plugins (id integer, name text, type integer, guid text)",
         "\"PLUGINS\"", "plugins"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_database.Exec("DROP TABLE IF EXISTS \"PLUGINS\"; DROP TABLE IF EXISTS plugins");
        m_database.Exec(c.create);
        // Values by position: every column of the shape above is in that order
        // but for the second type column, which gets 9.
        const bool bFive = std::string(c.name) == "TwoTypeColumns";
        for (int id = 1; id <= 2; ++id) {
            const std::string n = std::to_string(id);
            m_database.Exec(std::string("INSERT INTO ") + c.table + " VALUES (" + n + ", 'p" + n + "', 3, " +
                            (bFive ? "9, " : "") + "'{" + n + "}')");
        }
        // A fresh handle each time: the names are looked up once a session.
        CQelDatabase db;
        db.OpenEx(m_database.Connect());
        PluginManager manager(&db);
        std::vector<Plugin> list;
        Plugin plugin;
        if (*c.ambiguous == 0) {
            manager.GetPlugins(list, static_cast<PluginType>(3));
            ASSERT_EQ(list.size(), 2u);
            EXPECT_EQ(list[0].GetName() + list[1].GetName(), CString(_T("p1p2")));
            manager.GetPlugin(plugin, 2);
            EXPECT_EQ(plugin.GetName(), CString(_T("p2")));
            EXPECT_EQ(plugin.GetGUID(), CString(_T("{2}")));
            continue;
        }
        for (int round = 0; round < 2; ++round) {
            const CDBException e = CatchDbException([&] {
                if (round == 0)
                    manager.GetPlugins(list, static_cast<PluginType>(3));
                else
                    manager.GetPlugin(plugin, 1);
            });
            EXPECT_TRUE(Contains(e.m_strError, c.ambiguous));
            EXPECT_TRUE(Contains(e.m_strError, c.other));
        }
    }
}

// A table made anew with its names spelt otherwise, while a handle's session
// knew the old spelling, is found on that session's next query.
TEST_P(QuotedNamesTest, ATableMadeAnewSpeltOtherwiseIsFoundOnTheSameHandle)
{
    const char* const creates[] = {
        "CREATE TABLE PLUGINS (ID integer, NAME text, TYPE integer, GUID text)",
        "CREATE TABLE \"PLUGINS\" (\"ID\" integer, \"NAME\" text, \"TYPE\" integer, \"GUID\" text)",
        "CREATE TABLE PLUGINS (ID integer, NAME text, TYPE integer, GUID text)",
    };
    CQelDatabase db;
    db.OpenEx(m_database.Connect());
    PluginManager manager(&db);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(creates[round]);
        m_database.Exec("DROP TABLE IF EXISTS \"PLUGINS\"; DROP TABLE IF EXISTS plugins");
        m_database.Exec(creates[round]);
        m_database.Exec(std::string("INSERT INTO ") + (round == 1 ? "\"PLUGINS\"" : "PLUGINS") +
                        " VALUES (7, 'r" + std::to_string(round) + "', 3, '{7}')");
        std::vector<Plugin> list;
        manager.GetPlugins(list, static_cast<PluginType>(3));
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].GetName(), Wide("r" + std::to_string(round)));
        Plugin plugin;
        manager.GetPlugin(plugin, 7);
        EXPECT_EQ(plugin.GetName(), Wide("r" + std::to_string(round)));
    }
}

}  // namespace
