// RegistryFixture.h - a throw-away SQLite registry for the tests.
#pragma once

#include <filesystem>

#include <afx.h>
#include <QelDbAccess/QelDatabase.h>

#include "PluginRows.h"
#include "TestSupport.h"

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
