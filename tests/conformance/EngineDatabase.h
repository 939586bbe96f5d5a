// EngineDatabase.h - a database of its own for one test on each engine the
// library talks to, and what honestly differs between those engines.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <afx.h>
#include <QelDbAccess/QelDatabase.h>

#include "TestSupport.h"

enum class EngineKind {
    Sqlite,       // the built-in engine
    SqliteOdbc,   // ODBC with the SQLite3 driver
    Postgres,     // ODBC with the PostgreSQL driver, on the server QEL_PG_ODBC names
};

// Every engine, for INSTANTIATE_TEST_SUITE_P.
inline constexpr EngineKind kAllEngines[] = {EngineKind::Sqlite, EngineKind::SqliteOdbc, EngineKind::Postgres};

const char* EngineName(EngineKind kind);
void PrintTo(EngineKind kind, std::ostream* os);

// Where the engines differ, so that tests ask instead of being copied.
struct Capabilities {
    // Unquoted names are stored in lower case: a table created as "PLUGINS",
    // quoted, is another table than the one an unquoted PLUGINS names.
    bool bFoldsUnquotedNamesToLower = false;
    // Columns take any value whatever their declared type, so an INTEGER
    // column can hold text such as '7x'.
    bool bLooseColumnTypes = false;
    // Text values may hold U+0000 and arrive with it (PostgreSQL refuses it;
    // the SQLite3 ODBC driver ends the value there).
    bool bTextHoldsNul = false;
    // Text of the last plane, U+100000 to U+10FFFF, arrives intact (the
    // SQLite3 ODBC driver's UTF-8 decoder loses it).
    bool bPlaneSixteenText = true;
};

// The column types the tests need, as each engine spells them.
enum class ColumnType { Integer, BigInt, Real, Decimal, Text, Blob };

// A fresh, empty database on one engine: a new file for the SQLite engines, a
// new schema for PostgreSQL (test programs run side by side on one server).
// Open() makes it and opens Db() on it; the destructor removes it again.
class EngineDatabase {
public:
    explicit EngineDatabase(EngineKind kind);
    ~EngineDatabase();
    EngineDatabase(const EngineDatabase&) = delete;
    EngineDatabase& operator=(const EngineDatabase&) = delete;

    // Call from SetUp after QEL_SKIP_WITHOUT_POSTGRES() for PostgreSQL.
    void Open();

    EngineKind Kind() const { return m_kind; }
    const Capabilities& Caps() const { return m_caps; }
    CQelDatabase& Db() { return m_db; }

    // A connection string for the same database, for further connections;
    // extra items (ODBC engines only) are appended as they are.
    CString Connect(const std::string& extra = std::string()) const;

    // Runs the test's own SQL on Db().
    void Exec(const std::string& sql);
    void Exec(const CString& sql);

    // SQL spellings: a column type, and ASCII-only expressions that give
    // exactly the given text or bytes (statement text may pass through a
    // narrowing code set on the way to a driver; values read back may not).
    std::string Type(ColumnType type) const;
    std::string Text(std::u16string_view text) const;
    std::string Blob(const std::string& bytes) const;

    // The PLUGINS table as the system's scripts create it: upper-case names,
    // unquoted. idType and typeType let tests store values the columns'
    // usual types would refuse.
    void CreatePlugins(ColumnType idType = ColumnType::Integer, ColumnType typeType = ColumnType::Integer);

private:
    EngineKind m_kind;
    Capabilities m_caps;
    std::string m_path;     // SQLite file
    std::string m_schema;   // PostgreSQL schema
    std::string m_base;     // ODBC connection string without the schema
    CQelDatabase m_db;
};

// A plug-in row as the tests write and read it. A null name or GUID is SQL NULL.
struct PluginRow {
    std::int64_t id;
    const char16_t* name;
    std::int64_t type;
    const char16_t* guid;
};

// Inserts rows into PLUGINS in the order given, in one statement each.
void InsertPlugins(EngineDatabase& database, const std::vector<PluginRow>& rows);

CString Wide(const std::string& utf8);

// The base of the suites: a fresh database on the engine of the test's
// parameter, which is an EngineKind or a tuple of one and a case. PostgreSQL
// tests skip without a server.
template <class Param>
class OnEngine : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override
    {
        if (Engine() == EngineKind::Postgres)
            QEL_SKIP_WITHOUT_POSTGRES();
        m_database.Open();
    }

    static EngineKind Engine()
    {
        if constexpr (std::is_same_v<Param, EngineKind>)
            return ::testing::TestWithParam<Param>::GetParam();
        else
            return std::get<0>(::testing::TestWithParam<Param>::GetParam());
    }

    EngineDatabase m_database{Engine()};
};

// Test names: the engine, or the engine and the case's name.
inline std::string EngineOnlyName(const ::testing::TestParamInfo<EngineKind>& info)
{
    return EngineName(info.param);
}

template <class Case>
std::string EngineCaseName(const ::testing::TestParamInfo<std::tuple<EngineKind, Case>>& info)
{
    return std::string(EngineName(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
}
