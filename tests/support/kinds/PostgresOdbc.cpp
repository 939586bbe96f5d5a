// SPDX-License-Identifier: Apache-2.0
// PostgresOdbc.cpp - ODBC with the PostgreSQL driver, on the server that
// QEL_PG_ODBC names.
#include "kinds/PostgresSchema.h"

namespace {

class PostgresOdbcKind : public PostgresKind {
public:
    const char* Name() const override { return "PostgresOdbc"; }

    const Capabilities& Caps() const override
    {
        static const Capabilities caps = [] {
            Capabilities c;
            c.bFoldsUnquotedNamesToLower = true;
            c.bFindsQuotedUpperCaseNames = true;
            c.bServer = true;
            c.bReconnects = true;
            c.bIntegerParametersRangeChecked = true;
            return c;
        }();
        return caps;
    }

    std::string ServerConnect() const override { return PostgresConnect(); }

    // The driver reads a large result in parts only when told to.
    std::string PartialReadItems() const override { return "UseDeclareFetch=1;Fetch=100"; }

protected:
    std::string SearchPath(const std::string& schema) const override
    {
        return "ConnSettings={SET search_path TO " + schema + "}";
    }
};

}  // namespace

Engine PostgresOdbcEngine()
{
    static const PostgresOdbcKind kind;
    return &kind;
}
