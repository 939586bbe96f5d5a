// RegistryFixture.h - a throw-away SQLite registry and a printable view of
// Plugin records for the tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <vector>

#include <afx.h>
#include <QelDbAccess/QelDatabase.h>
#include <Qel.Ky.Plugins/Plugin.h>

// The PLUGINS table as the system creates it, with no key, so that the tests
// can store duplicate identifiers.
inline constexpr LPCTSTR kPluginsTable =
    _T("CREATE TABLE PLUGINS (ID INTEGER, NAME TEXT, TYPE INTEGER, GUID TEXT,")
    _T(" ARCHIVELOCATIONID INTEGER, ARCHIVE_SERVERID INTEGER);");

// A database file of its own, created empty, filled by running createSql and
// then rowsSql, and removed again at the end of the test.
class Registry {
public:
    explicit Registry(LPCTSTR rowsSql, LPCTSTR createSql = kPluginsTable);
    ~Registry();

    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    CQelDatabase* Database() { return &m_database; }

private:
    std::filesystem::path m_path;
    CQelDatabase m_database;
};

// The four fields of a Plugin as one comparable, printable value.
struct Row {
    std::int32_t id;
    CString name;
    std::int32_t type;
    CString guid;
};

bool operator==(const Row& a, const Row& b);
inline bool operator!=(const Row& a, const Row& b) { return !(a == b); }
void PrintTo(const Row& row, std::ostream* os);
void PrintTo(const CString& text, std::ostream* os);

Row RowOf(const Qel::Ky::Plugins::Plugin& plugin);
std::vector<Row> RowsOf(const std::vector<Qel::Ky::Plugins::Plugin>& plugins);
Qel::Ky::Plugins::Plugin PluginOf(const Row& row);
