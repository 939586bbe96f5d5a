// PostgresOdbc.cpp - ODBC with the PostgreSQL driver, on the server that
// QEL_PG_ODBC names; each database is a schema of its own.
#include "EngineDatabase.h"

namespace {

class PostgresSchemaStore : public EngineStore {
public:
    PostgresSchemaStore() : m_base(PostgresConnect()), m_schema(UniqueName("qel_conf_")) {}

    // Every session the driver opens starts in the test's schema, which need
    // not exist yet for the setting to take.
    std::string Connect() const override { return m_base + ";ConnSettings={SET search_path TO " + m_schema + "}"; }

    const std::string& Schema() const { return m_schema; }

    void Remove(CQelDatabase& db) override
    {
        const CString drop = Wide("DROP SCHEMA IF EXISTS " + m_schema + " CASCADE");
        try {
            if (db.IsOpen()) {
                db.ExecuteSQL(drop);
                return;
            }
        }
        catch (const CDBException&) {
            // A test may leave its connection broken: try a fresh one.
        }
        try {
            CQelDatabase admin;
            admin.OpenEx(Wide(m_base));
            admin.ExecuteSQL(drop);
        }
        catch (const CDBException& e) {
            ADD_FAILURE() << "cannot drop test schema " << m_schema << ": " << e.what();
        }
    }

private:
    std::string m_base;     // the server's connection string
    std::string m_schema;
};

class PostgresOdbcKind : public EngineKind {
public:
    const char* Name() const override { return "PostgresOdbc"; }

    const Capabilities& Caps() const override
    {
        static const Capabilities caps = [] {
            Capabilities c;
            c.bFoldsUnquotedNamesToLower = true;
            c.bServer = true;
            return c;
        }();
        return caps;
    }

    std::string Missing() const override
    {
        return PostgresConnect().empty() ? "QEL_PG_ODBC is not set" : "";
    }

    std::unique_ptr<EngineStore> Make(CQelDatabase& db) const override
    {
        auto store = std::make_unique<PostgresSchemaStore>();
        db.OpenEx(Wide(store->Connect()));
        db.ExecuteSQL(Wide("CREATE SCHEMA " + store->Schema()));
        return store;
    }

    std::string Type(ColumnType type) const override
    {
        return type == ColumnType::Blob ? "BYTEA" : EngineKind::Type(type);
    }

    std::string Text(tstring_view text) const override
    {
        if (text.empty())
            return "''";
        return "convert_from(decode('" + Hex(CString(text.data(), static_cast<int>(text.size())).ToUtf8()) +
               "', 'hex'), 'UTF8')";
    }

    std::string Blob(const std::string& bytes) const override { return "decode('" + Hex(bytes) + "', 'hex')"; }
};

}  // namespace

Engine PostgresOdbcEngine()
{
    static const PostgresOdbcKind kind;
    return &kind;
}
