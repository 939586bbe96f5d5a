// SPDX-License-Identifier: Apache-2.0
// PostgresSchema.cpp - a schema of its own per test database on the server.
#include "kinds/PostgresSchema.h"

#include <utility>

#include <QelDbAccess/DynamicRecordset.h>

PostgresSchemaStore::PostgresSchemaStore(std::string base, std::string schema, std::string searchPath)
    : m_base(std::move(base)), m_schema(std::move(schema)), m_searchPath(std::move(searchPath))
{
}

void PostgresSchemaStore::Remove(CQelDatabase& db)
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

std::string PostgresKind::Missing() const
{
    return ServerConnect().empty() ? "QEL_PG_ODBC is not set" : "";
}

std::unique_ptr<EngineStore> PostgresKind::Make(CQelDatabase& db) const
{
    const std::string schema = UniqueName("qel_conf_");
    auto store = std::make_unique<PostgresSchemaStore>(ServerConnect(), schema, SearchPath(schema));
    // The schema need not exist yet for the search path to take.
    db.OpenEx(Wide(store->Connect()));
    db.ExecuteSQL(Wide("CREATE SCHEMA " + schema));
    return store;
}

std::string PostgresKind::Type(ColumnType type) const
{
    return type == ColumnType::Blob ? "BYTEA" : EngineKind::Type(type);
}

std::string PostgresKind::Text(tstring_view text) const
{
    if (text.empty())
        return "''";
    return "convert_from(decode('" + Hex(CString(text.data(), static_cast<int>(text.size())).ToUtf8()) +
           "', 'hex'), 'UTF8')";
}

std::string PostgresKind::Blob(const std::string& bytes) const
{
    return "decode('" + Hex(bytes) + "', 'hex')";
}

std::string PostgresKind::NoSuchTable(const std::string& table) const
{
    std::string folded;
    for (char ch : table)
        folded += static_cast<char>(AfxFoldAscii(static_cast<TCHAR>(ch)));
    return "relation \"" + folded + "\" does not exist";
}

int PostgresBackendPid(CQelDatabase& db)
{
    // A view of the test's own over the function, so that a record set can read it.
    db.ExecuteSQL(_T("CREATE OR REPLACE TEMPORARY VIEW QEL_BACKEND AS SELECT pg_backend_pid() AS PID"));
    CDynamicRecordset rs(_T("QEL_BACKEND"), &db);
    rs.AddAllColumnsToSet(nullptr);
    rs.OpenForwardOnly(nullptr);
    return rs.IsEOF() ? 0 : rs.GetColDataInt(_T("PID"), nullptr);
}
