// SPDX-License-Identifier: Apache-2.0
// PostgresSchema.cpp - a schema of its own per test database on the server.
#include "kinds/PostgresSchema.h"

#include <cstdlib>
#include <utility>

#include <QelDbAccess/DynamicRecordset.h>

#include "kinds/ServerScript.h"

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
    return ServerConnect().empty() ? "QEL_PG_ODBC is not set (see tests/support/with-pg)" : "";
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

void PostgresKind::EndSession(CQelDatabase& admin, int session) const
{
    admin.ExecuteSQL(Wide("SELECT pg_terminate_backend(" + std::to_string(session) + ", 10000)"));
}

// The server waits for the client to take more of the result, or answers a
// second fetch of a cursor read in parts (memo: when the first one started).
bool PostgresKind::HandingOverResult(CQelDatabase& admin, int session, CString& memo) const
{
    CDynamicRecordset rs(_T("pg_stat_activity"), &admin);
    rs.AddAllColumnsToSet(_T("query, query_start, wait_event"));
    rs.AddFilterInt(_T("pid"), session, CMultiFilterRecordset::opEqual, CMultiFilterRecordset::filterAnd);
    rs.OpenForwardOnly(nullptr);
    if (rs.IsEOF())
        return false;
    if (rs.GetColDataString(_T("wait_event"), nullptr) == _T("ClientWrite"))
        return true;
    if (rs.GetColDataString(_T("query"), nullptr).Left(6).CompareNoCase(_T("fetch ")) != 0)
        return false;
    const CString started = rs.GetColDataString(_T("query_start"), nullptr);
    if (memo.IsEmpty())
        memo = started;
    return started != memo;
}

std::string PostgresKind::InsertNumberedPlugins(int count, int type) const
{
    return "INSERT INTO PLUGINS (ID, NAME, TYPE, GUID) SELECT g, 'plugin-' || g, " + std::to_string(type) +
           ", '{' || g || '}' FROM generate_series(1, " + std::to_string(count) + ") AS g";
}

bool PostgresKind::ControlServer(const char* command) const
{
    return RunServerScript(QEL_PG_CLUSTER, "QEL_PG_DIR", command);
}

std::string PostgresKind::ControlsMissing() const
{
    return ServerScriptMissing("QEL_PG_DIR");
}

int PostgresKind::SessionId(CQelDatabase& db) const
{
    return PostgresBackendPid(db);
}
