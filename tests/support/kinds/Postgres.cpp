// SPDX-License-Identifier: Apache-2.0
// Postgres.cpp - the PostgreSQL engine on libpq, on the server that
// QEL_PG_ODBC names, reached with that string's own items.
#include "kinds/PostgresSchema.h"

namespace {

class PostgresNativeKind : public PostgresKind {
public:
    const char* Name() const override { return "Postgres"; }

    const Capabilities& Caps() const override
    {
        static const Capabilities caps = [] {
            Capabilities c;
            c.bFoldsUnquotedNamesToLower = true;
            c.bFindsQuotedUpperCaseNames = true;
            c.bServer = true;
            c.bReconnects = true;
            return c;
        }();
        return caps;
    }

    // The ODBC string with Engine= for Driver=: the engine takes the ODBC
    // spellings of the keys it needs, and libpq would refuse the driver's own.
    std::string ServerConnect() const override
    {
        const std::string odbc = PostgresConnect();
        if (odbc.empty())
            return odbc;
        std::string connect = "Engine=PostgreSQL";
        for (const char* key : {"Server", "Port", "Database", "UID", "PWD"})
            connect = WithItem(connect, key, ItemOf(odbc, key));
        connect.pop_back();   // WithItem's closing ';'
        return connect;
    }

protected:
    std::string SearchPath(const std::string& schema) const override
    {
        return "options={-c search_path=" + schema + "}";
    }
};

}  // namespace

Engine PostgresEngine()
{
    static const PostgresNativeKind kind;
    return &kind;
}
