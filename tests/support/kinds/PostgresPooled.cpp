// SPDX-License-Identifier: Apache-2.0
// PostgresPooled.cpp - the PostgreSQL engine on libpq through the connection
// pooler in transaction mode that tests/support/pg-cluster starts in front of
// the server (QEL_PG_POOLER_PORT): a server connection serves the engine's
// session for one transaction at a time, and other clients' sessions between.
//
// The pooler passes no startup options, so a schema's search path cannot
// follow a session there: each test database is a database of its own on the
// server, made and dropped over a direct connection.
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "kinds/PostgresSchema.h"

Engine PostgresEngine();

namespace {

std::string WithoutClosingSemicolon(std::string connect)
{
    if (!connect.empty() && connect.back() == ';')
        connect.pop_back();
    return connect;
}

// The server's connection string (direct, not through the pooler).
std::string DirectConnect()
{
    return PostgresEngine()->ServerConnect();
}

void RunDirect(const std::string& sql)
{
    CQelDatabase admin;
    admin.OpenEx(Wide(DirectConnect()));
    admin.ExecuteSQL(Wide(sql));
}

class PooledDatabaseStore : public EngineStore {
public:
    PooledDatabaseStore(std::string connect, std::string name) : m_connect(std::move(connect)), m_name(std::move(name))
    {
    }

    std::string Connect() const override { return m_connect; }

    void Remove(CQelDatabase& db) override
    {
        db.Close();
        try {
            // The pooler may still hold server connections to it.
            RunDirect("DROP DATABASE IF EXISTS " + m_name + " WITH (FORCE)");
        }
        catch (const CDBException& e) {
            ADD_FAILURE() << "cannot drop test database " << m_name << ": " << e.what();
        }
    }

private:
    std::string m_connect;
    std::string m_name;
};

class PostgresPooledKind : public EngineKind {
public:
    const char* Name() const override { return "PostgresPooled"; }

    // Sessions ended on the server are not the engine's to see here: the
    // pooler keeps the client's connection and takes another server one.
    const Capabilities& Caps() const override
    {
        static const Capabilities caps = [] {
            Capabilities c;
            c.bFoldsUnquotedNamesToLower = true;
            c.bFindsQuotedUpperCaseNames = true;
            return c;
        }();
        return caps;
    }

    bool Required() const override { return PostgresRequired(); }

    std::string Missing() const override
    {
        if (DirectConnect().empty())
            return "QEL_PG_ODBC is not set";
        if (PoolerPort().empty())
            return "QEL_PG_POOLER_PORT is not set (pg-cluster starts pgbouncer when it is installed)";
        return "";
    }

    // The server's string with the pooler's port.
    std::string ServerConnect() const override
    {
        const std::string direct = DirectConnect();
        if (direct.empty() || PoolerPort().empty())
            return "";
        return WithoutClosingSemicolon(WithItem(direct, "Port", PoolerPort()));
    }

    std::unique_ptr<EngineStore> Make(CQelDatabase& db) const override
    {
        const std::string name = UniqueName("qel_pool_");
        RunDirect("CREATE DATABASE " + name);
        auto store = std::make_unique<PooledDatabaseStore>(
            WithoutClosingSemicolon(WithItem(ServerConnect(), "Database", name)), name);
        db.OpenEx(Wide(store->Connect()));
        return store;
    }

    std::string Type(ColumnType type) const override { return m_sql.Type(type); }
    std::string Text(tstring_view text) const override { return m_sql.Text(text); }
    std::string Blob(const std::string& bytes) const override { return m_sql.Blob(bytes); }
    std::string NoSuchTable(const std::string& table) const override { return m_sql.NoSuchTable(table); }
    std::string EmptyTable(const std::string& table) const override { return m_sql.EmptyTable(table); }

private:
    static std::string PoolerPort()
    {
        const char* port = std::getenv("QEL_PG_POOLER_PORT");
        return port != nullptr ? port : "";
    }

    // PostgreSQL's SQL spellings, as the direct kind has them.
    const EngineKind& m_sql = *PostgresEngine();
};

}  // namespace

Engine PostgresPooledEngine()
{
    static const PostgresPooledKind kind;
    return &kind;
}
