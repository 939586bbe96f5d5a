// SPDX-License-Identifier: Apache-2.0
// EngineDatabase.h - the one fixture builder of the tests: a database of its
// own for one test on any engine kind the build has, with the PLUGINS table,
// tables of the test's own shape and rows, and what honestly differs between
// the engines.
//
// A new engine kind is one file under tests/support/kinds/ (a class derived
// from EngineKind: its name, its Capabilities, how it makes and removes a
// database, and any SQL spelling of its own), its line in
// tests/support/kinds/AllKinds.cpp and the file among qel_test_fixture's
// sources. Every suite that runs on AllEngines() then runs on it; nothing
// else in the tests changes.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <afx.h>
#include <QelDbAccess/MultiFilterRecordset.h>
#include <QelDbAccess/QelDatabase.h>

#include "TestSupport.h"

// Where the engines differ, so that tests ask instead of being copied.
struct Capabilities {
    // Unquoted names are stored in lower case: a table created as "PLUGINS",
    // quoted, is another table than the one an unquoted PLUGINS names.
    bool bFoldsUnquotedNamesToLower = false;
    // ...and the engine finds such a table and its columns all the same,
    // the exact spelling first, and raises on two names that differ only by
    // case (PostgreSQL, natively and through its ODBC driver).
    bool bFindsQuotedUpperCaseNames = false;
    // Columns take any value whatever their declared type, so an INTEGER
    // column can hold text such as '7x'.
    bool bLooseColumnTypes = false;
    // The engine sees how each value is stored, so that it reads text as an
    // integer only where an equality filter would match the same text: in a
    // column declared as text, and in the form an integer has as text. (The
    // SQLite3 ODBC driver hands stored text and integers over alike, so a
    // text ID in a column of no declared type is listed but never found.)
    bool bSeesStorageClasses = false;
    // Text values may hold U+0000 and arrive with it (PostgreSQL refuses it;
    // the SQLite3 ODBC driver ends the value there).
    bool bTextHoldsNul = false;
    // Text of the last plane, U+100000 to U+10FFFF, arrives intact (the
    // SQLite3 ODBC driver's UTF-8 decoder loses it).
    bool bPlaneSixteenText = true;
    // Statement text reaches the database as written, whatever characters it
    // holds (the SQLite3 ODBC driver has the narrow API only, and the driver
    // manager narrows statement text to the process locale's code set).
    bool bWideStatementText = true;
    // An integer parameter compared with an INTEGER column is taken for an
    // INTEGER: a value beyond 32 bits is refused as out of range (SQLSTATE
    // 22003) rather than matching nothing.
    bool bIntegerParametersRangeChecked = false;
    // The database is a SQLite file: its PRAGMAs apply (a test switches it to
    // WAL so that readers and a writer work side by side).
    bool bSqliteFile = false;
    // The database lives on a server whose sessions can be ended from another
    // connection.
    bool bServer = false;
    // A handle whose session was ended (the server restarted, the session
    // terminated) connects afresh when its next query starts.
    bool bReconnects = false;
    // The driver takes a query's whole result from the server before it
    // hands over the first row (MariaDB's driver before 3.1.17 cannot do
    // otherwise), so that a session ended during the transfer fails the
    // query before any row.
    bool bWholeResultFirst = false;
};

// The column types the tests need, as each engine spells them.
enum class ColumnType { Integer, BigInt, Real, Decimal, Text, Blob };

// One database an engine kind made, until Remove.
class EngineStore {
public:
    virtual ~EngineStore() = default;
    // The connection string of the database.
    virtual std::string Connect() const = 0;
    // Removes the database; db is the test's handle on it, open unless a test
    // closed it, and closed afterwards.
    virtual void Remove(CQelDatabase& db) = 0;
};

// One engine kind the tests run on.
class EngineKind {
public:
    virtual ~EngineKind() = default;

    // Part of the test names: an identifier.
    virtual const char* Name() const = 0;
    virtual const Capabilities& Caps() const = 0;
    // Empty when the kind can make a database here; otherwise what is
    // missing (a test then skips, or fails when Required()).
    virtual std::string Missing() const { return std::string(); }
    // Whether a missing server is a failure rather than a skip (QEL_REQUIRE_PG=1
    // for PostgreSQL, QEL_REQUIRE_MARIADB=1 for MariaDB).
    virtual bool Required() const { return false; }
    // A fresh, empty database, with db opened on it.
    virtual std::unique_ptr<EngineStore> Make(CQelDatabase& db) const = 0;
    // For kinds on a server: its connection string, without a database of
    // the tests' own.
    virtual std::string ServerConnect() const { return std::string(); }
    // Items of a connection string that make a large result be read in
    // parts as the caller takes its rows, where that is not the default.
    virtual std::string PartialReadItems() const { return std::string(); }

    // SQL spellings: a column type, and ASCII-only expressions that give
    // exactly the given text or bytes (statement text may pass through a
    // narrowing code set on the way to a driver; values read back may not).
    virtual std::string Type(ColumnType type) const;
    virtual std::string Text(tstring_view text) const;
    virtual std::string Blob(const std::string& bytes) const;

    // The name quoted as the SQL of the test's own takes it, so that it is
    // kept as written; the expression that joins two texts.
    virtual std::string Quote(const std::string& name) const { return "\"" + name + "\""; }
    virtual std::string Concat(const std::string& a, const std::string& b) const { return a + " || " + b; }

    // The words the engine's errors use for a missing table of that
    // (unquoted) name.
    virtual std::string NoSuchTable(const std::string& table) const;
    // A statement that removes every row of the table at once, as a reload
    // of the registry does it (PostgreSQL's TRUNCATE, which is not MVCC-safe).
    virtual std::string EmptyTable(const std::string& table) const { return "DELETE FROM " + table; }

    // For kinds on a server, what the fault tests do to it. The server's id
    // of the session that runs db's ExecuteSQL (and its queries while that
    // session is free), 0 if none shows; ending it from another connection.
    virtual int SessionId(CQelDatabase& db) const;
    virtual void EndSession(CQelDatabase& admin, int session) const;
    // Asked again and again while db's session reads a large result: true
    // once the server is part way through handing it over, with rows still
    // to come. memo is the caller's, empty at first, for what the kind must
    // remember between the calls.
    virtual bool HandingOverResult(CQelDatabase& admin, int session, CString& memo) const;
    // SQL that fills PLUGINS with rows 1 to count, named "plugin-<id>", of type.
    virtual std::string InsertNumberedPlugins(int count, int type) const;
    // Runs the server's script (halt, start) on the server the environment
    // names; false when it failed. Empty ControlsMissing(): it can.
    virtual bool ControlServer(const char* command) const;
    virtual std::string ControlsMissing() const { return "this engine kind has no server"; }
    // The words the server's refusal of a wrong password holds.
    virtual std::string WrongPasswordWords() const { return std::string(); }
};

// Engine kinds are compared and printed by identity.
using Engine = const EngineKind*;

// Every engine kind of this build, for INSTANTIATE_TEST_SUITE_P, and those
// whose capabilities satisfy a test's need.
const std::vector<Engine>& AllEngines();
template <class Pred>
std::vector<Engine> EnginesWhere(Pred pred)
{
    std::vector<Engine> engines;
    for (Engine engine : AllEngines()) {
        if (pred(engine->Caps()))
            engines.push_back(engine);
    }
    return engines;
}
// A table of cases on every engine kind, each case on the kinds where it
// applies (applies(caps, case)), so that a case that cannot apply to an
// engine is not run there at all.
template <class Case, std::size_t N>
std::vector<std::tuple<Engine, Case>> EngineCases(const Case (&cases)[N],
                                                  bool (*applies)(const Capabilities&, const Case&) = nullptr)
{
    std::vector<std::tuple<Engine, Case>> params;
    for (Engine engine : AllEngines()) {
        for (const Case& c : cases) {
            if (applies == nullptr || applies(engine->Caps(), c))
                params.emplace_back(engine, c);
        }
    }
    return params;
}
// The built-in SQLite engine, which every build has: the engine of the suites
// of what no engine decides.
Engine BuiltInEngine();
// The kind of that name; a test failure and nullptr when the build has none.
Engine EngineNamed(std::string_view name);

void PrintTo(Engine engine, std::ostream* os);

// The lower-case hex digits of bytes, for SQL literals.
std::string Hex(const std::string& bytes);

// A column of a table of the test's own shape.
struct Column {
    std::string name;
    ColumnType type;
};

// One integer filter of a record set, as the tests' case tables spell it.
struct Filter {
    LPCTSTR column;
    int value;
    CMultiFilterRecordset::ParamCompOperator op;
    CMultiFilterRecordset::FilterType join;
};

// The IDs of the PLUGINS rows the filters let through, ascending.
std::vector<int> Ids(CQelDatabase& db, const std::vector<Filter>& filters);

// The number of PLUGINS rows, counted through a record set.
int CountRows(CQelDatabase& db);

// A plug-in row as the tests write and read it. A null name or GUID is SQL NULL.
struct PluginRow {
    std::int64_t id;
    const TCHAR* name;
    std::int64_t type;
    const TCHAR* guid;
};

// A fresh, empty database on one engine kind: a new file for the SQLite
// engines, a new schema for PostgreSQL (test programs run side by side on one
// server). Open() makes it and opens Db() on it; the destructor removes it.
class EngineDatabase {
public:
    explicit EngineDatabase(Engine kind);
    // A registry, open: the PLUGINS table holding rows, in the order given.
    EngineDatabase(Engine kind, const std::vector<PluginRow>& rows);
    ~EngineDatabase();
    EngineDatabase(const EngineDatabase&) = delete;
    EngineDatabase& operator=(const EngineDatabase&) = delete;

    // Call from SetUp after the kind's Missing() came back empty.
    void Open();

    Engine Kind() const { return m_kind; }
    const Capabilities& Caps() const { return m_kind->Caps(); }
    CQelDatabase& Db() { return m_db; }

    // A connection string for the same database, for further connections;
    // extra items are appended as they are.
    CString Connect(const std::string& extra = std::string()) const;

    // Runs the test's own SQL on Db().
    void Exec(const std::string& sql);
    void Exec(const CString& sql);

    std::string Type(ColumnType type) const { return m_kind->Type(type); }
    std::string Text(tstring_view text) const { return m_kind->Text(text); }
    std::string Blob(const std::string& bytes) const { return m_kind->Blob(bytes); }

    // The PLUGINS table as the system's scripts create it: upper-case names,
    // unquoted, no key (so that tests can store duplicate identifiers). idType
    // and typeType let tests store values the usual types would refuse.
    void CreatePlugins(ColumnType idType = ColumnType::Integer, ColumnType typeType = ColumnType::Integer);
    // Inserts rows into PLUGINS in the order given, in one statement each.
    void InsertPlugins(const std::vector<PluginRow>& rows);

    // A table of the test's own shape, and one row of SQL expressions in it.
    void CreateTable(const std::string& name, const std::vector<Column>& columns);
    void InsertRow(const std::string& table, const std::vector<std::string>& values);

private:
    Engine m_kind;
    std::unique_ptr<EngineStore> m_store;
    CQelDatabase m_db;
};

// Kept for the suites that spell it as a free function.
inline void InsertPlugins(EngineDatabase& database, const std::vector<PluginRow>& rows)
{
    database.InsertPlugins(rows);
}

// The PLUGINS table with rows, or more rows, on a SQLite handle that a test
// opened itself (on a file under a name of its own).
void CreateRegistry(CQelDatabase& db, const std::vector<PluginRow>& rows);
void InsertPlugins(CQelDatabase& db, const std::vector<PluginRow>& rows);

CString Wide(const std::string& utf8);

// The base of the suites: a fresh database on the engine of the test's
// parameter, which is an Engine or a tuple of one and a case. Without what
// the kind needs (a PostgreSQL or MariaDB server), the test skips, or fails
// when the kind is required.
template <class Param>
class OnEngine : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override
    {
        const std::string missing = Engine()->Missing();
        if (!missing.empty()) {
            if (Engine()->Required())
                FAIL() << "the tests require it, but " << missing;
            GTEST_SKIP() << missing;
        }
        m_database.Open();
    }

    static ::Engine Engine()
    {
        if constexpr (std::is_same_v<Param, ::Engine>)
            return ::testing::TestWithParam<Param>::GetParam();
        else
            return std::get<0>(::testing::TestWithParam<Param>::GetParam());
    }

    EngineDatabase m_database{Engine()};
};

// Skips the current test when the kind's server is missing, or fails it when
// the kind is required. For use in SetUp or at the top of a test body.
#define QEL_SKIP_WITHOUT_SERVER(kind)                                                      \
    do {                                                                                   \
        const std::string qelMissing = (kind)->Missing();                                  \
        if (!qelMissing.empty()) {                                                         \
            if ((kind)->Required())                                                        \
                FAIL() << "the tests require it, but " << qelMissing;                      \
            GTEST_SKIP() << qelMissing;                                                    \
        }                                                                                  \
    } while (0)

// Whether text shows the password of the kind's server, which no message may.
bool ShowsPassword(Engine kind, const std::string& text);

// Test names: the engine, or the engine and the case's name.
inline std::string EngineOnlyName(const ::testing::TestParamInfo<Engine>& info)
{
    return info.param->Name();
}

template <class Case>
std::string EngineCaseName(const ::testing::TestParamInfo<std::tuple<Engine, Case>>& info)
{
    return std::string(std::get<0>(info.param)->Name()) + "_" + std::get<1>(info.param).name;
}
