// SPDX-License-Identifier: Apache-2.0
// SqliteOdbc.cpp - ODBC with the SQLite3 driver.
#include "EngineDatabase.h"
#include "kinds/SqliteFile.h"

namespace {

// Runs the tests on SQLite through ODBC. Make hands back the store, and the store must outlive the
// test: its Remove closes the database before deleting the file and its journals.
class SqliteOdbcKind : public EngineKind {
public:
    const char* Name() const override { return "SqliteOdbc"; }

    const Capabilities& Caps() const override
    {
        static const Capabilities caps = [] {
            Capabilities c;
            c.bLooseColumnTypes = true;
            c.bPlaneSixteenText = false;
            c.bWideStatementText = false;
            c.bSqliteFile = true;
            return c;
        }();
        return caps;
    }

    std::unique_ptr<EngineStore> Make(CQelDatabase& db) const override
    {
        // The store appends Database={path} straight to this prefix, so the prefix must end with
        // its semicolon.
        auto store = std::make_unique<SqliteFileStore>("Driver=SQLite3;");
        db.OpenEx(Wide(store->Connect()));   // the driver creates the file
        return store;
    }
};

}  // namespace

Engine SqliteOdbcEngine()
{
    static const SqliteOdbcKind kind;
    return &kind;
}
