// SPDX-License-Identifier: Apache-2.0
// Sqlite.cpp - the built-in SQLite engine.
#include "EngineDatabase.h"
#include "kinds/SqliteFile.h"

namespace {

class SqliteKind : public EngineKind {
public:
    const char* Name() const override { return "Sqlite"; }

    const Capabilities& Caps() const override
    {
        static const Capabilities caps = [] {
            Capabilities c;
            c.bLooseColumnTypes = true;
            c.bSeesStorageClasses = true;
            c.bTextHoldsNul = true;
            c.bSqliteFile = true;
            return c;
        }();
        return caps;
    }

    std::unique_ptr<EngineStore> Make(CQelDatabase& db) const override
    {
        auto store = std::make_unique<SqliteFileStore>("Engine=SQLite;");
        // Create=1 is appended for this opening alone; the store's own string is not changed by
        // it. If OpenEx throws, the unique_ptr destroys the store during unwinding.
        db.OpenEx(Wide(store->Connect() + ";Create=1"));
        return store;
    }
};

}  // namespace

Engine BuiltInEngine()
{
    // Static because callers get its address: AllEngines() keeps the pointer in its list for the
    // rest of the run.
    static const SqliteKind kind;
    return &kind;
}
