// SPDX-License-Identifier: Apache-2.0
// EngineDatabase.cpp - per-test databases on each engine kind.
#include "EngineDatabase.h"

#include <algorithm>

#include <QelDbAccess/DynamicRecordset.h>

// Gives a test its own database and builds the SQL that fills it. EngineDatabase passes its handle
// to the engine kind's Make, keeps the store that comes back, and later hands the handle to that
// store for removal. Statements are assembled as narrow UTF-8 strings, with types and text spelled
// by the engine kind, and widened only when they run. Open has to come before any statement on an
// EngineDatabase, while the free functions work on a handle their caller opened.
std::string Hex(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    // The unsigned type matters: as a negative char, a byte such as 0xC3 would index outside the
    // digits. Here it gives 12 and 3, so "c3".
    for (unsigned char octet : bytes) {
        hex += kDigits[octet >> 4];
        hex += kDigits[octet & 0xf];
    }
    return hex;
}

CString Wide(const std::string& utf8)
{
    return CString::FromUtf8(utf8);
}

std::string EngineKind::Type(ColumnType type) const
{
    switch (type) {
    case ColumnType::Integer: return "INTEGER";
    case ColumnType::BigInt: return "BIGINT";
    case ColumnType::Real: return "DOUBLE PRECISION";
    case ColumnType::Decimal: return "DECIMAL(20,2)";
    case ColumnType::Text: return "TEXT";
    case ColumnType::Blob: return "BLOB";
    }
    return "?";
}

std::string EngineKind::Text(tstring_view text) const
{
    if (text.empty())
        return "''";
    // Hex of the UTF-8 bytes keeps the statement plain ASCII: U+00E9 becomes CAST(X'c3a9' AS
    // TEXT).
    return "CAST(X'" + Hex(CString(text.data(), static_cast<int>(text.size())).ToUtf8()) + "' AS TEXT)";
}

std::string EngineKind::Blob(const std::string& bytes) const
{
    return "X'" + Hex(bytes) + "'";
}

std::string EngineKind::NoSuchTable(const std::string& table) const
{
    return "no such table: " + table;
}

int EngineKind::SessionId(CQelDatabase&) const
{
    ADD_FAILURE() << Name() << " has no server sessions";
    return 0;
}

void EngineKind::EndSession(CQelDatabase&, int) const
{
    ADD_FAILURE() << Name() << " has no server sessions";
}

bool EngineKind::HandingOverResult(CQelDatabase&, int, CString&) const
{
    ADD_FAILURE() << Name() << " has no server sessions";
    // True ends a caller's polling at once; the failure is already recorded.
    return true;
}

std::string EngineKind::InsertNumberedPlugins(int, int) const
{
    ADD_FAILURE() << Name() << " has no way to fill a table in one statement";
    return std::string();
}

bool EngineKind::ControlServer(const char*) const
{
    ADD_FAILURE() << Name() << " has no server";
    return false;
}

bool ShowsPassword(Engine kind, const std::string& text)
{
    const std::string password = ItemOf(kind->ServerConnect(), "PWD");
    // An empty password has to be ruled out first, since find reports an empty string at position
    // 0 of any text.
    return !password.empty() && text.find(password) != std::string::npos;
}

Engine EngineNamed(std::string_view name)
{
    for (Engine engine : AllEngines()) {
        if (name == engine->Name())
            return engine;
    }
    ADD_FAILURE() << "this build has no engine kind " << name;
    return nullptr;
}

void PrintTo(Engine engine, std::ostream* os)
{
    *os << (engine != nullptr ? engine->Name() : "(none)");
}

EngineDatabase::EngineDatabase(Engine kind) : m_kind(kind) {}

EngineDatabase::EngineDatabase(Engine kind, const std::vector<PluginRow>& rows) : m_kind(kind)
{
    // Stays outside the try block: if Make throws, m_store is still null and the handler would
    // call Remove through it.
    Open();
    try {
        CreatePlugins();
        InsertPlugins(rows);
    }
    catch (...) {
        // No destructor runs for a constructor that fails.
        m_store->Remove(m_db);
        m_db.Close();
        throw;
    }
}

EngineDatabase::~EngineDatabase()
{
    // The store is null when Open never ran, as in a test skipped during SetUp.
    if (m_store)
        m_store->Remove(m_db);
    m_db.Close();
}

void EngineDatabase::Open()
{
    m_store = m_kind->Make(m_db);
}

CString EngineDatabase::Connect(const std::string& extra) const
{
    std::string connect = m_store ? m_store->Connect() : std::string();
    // The separator is added here, so extra starts with its first item, not with a semicolon.
    if (!extra.empty())
        connect += ";" + extra;
    return Wide(connect);
}

void EngineDatabase::Exec(const std::string& sql)
{
    m_db.ExecuteSQL(Wide(sql));
}

void EngineDatabase::Exec(const CString& sql)
{
    m_db.ExecuteSQL(sql);
}

namespace {

std::string PluginsTableSql(Engine kind, ColumnType idType, ColumnType typeType)
{
    return "CREATE TABLE PLUGINS (ID " + kind->Type(idType) + ", NAME VARCHAR(200), TYPE " + kind->Type(typeType) +
           ", GUID VARCHAR(64), ARCHIVELOCATIONID INTEGER, ARCHIVE_SERVERID INTEGER)";
}

std::string InsertPluginSql(Engine kind, const PluginRow& row)
{
    // Null must be caught before the conversion to a view, which cannot be built from a null
    // pointer. It becomes the keyword NULL, whereas an empty string stays a text value.
    const auto text = [&](const TCHAR* value) { return value == nullptr ? std::string("NULL") : kind->Text(value); };
    return "INSERT INTO PLUGINS (ID, NAME, TYPE, GUID) VALUES (" + std::to_string(row.id) + ", " + text(row.name) +
           ", " + std::to_string(row.type) + ", " + text(row.guid) + ")";
}

}  // namespace

void EngineDatabase::CreatePlugins(ColumnType idType, ColumnType typeType)
{
    Exec(PluginsTableSql(m_kind, idType, typeType));
}

void EngineDatabase::InsertPlugins(const std::vector<PluginRow>& rows)
{
    for (const PluginRow& row : rows)
        Exec(InsertPluginSql(m_kind, row));
}

void CreateRegistry(CQelDatabase& db, const std::vector<PluginRow>& rows)
{
    // The SQL follows the built-in engine's spelling whatever db is connected to.
    db.ExecuteSQL(Wide(PluginsTableSql(BuiltInEngine(), ColumnType::Integer, ColumnType::Integer)));
    InsertPlugins(db, rows);
}

void InsertPlugins(CQelDatabase& db, const std::vector<PluginRow>& rows)
{
    for (const PluginRow& row : rows)
        db.ExecuteSQL(Wide(InsertPluginSql(BuiltInEngine(), row)));
}

void EngineDatabase::CreateTable(const std::string& name, const std::vector<Column>& columns)
{
    std::string sql = "CREATE TABLE " + name + " (";
    for (std::size_t i = 0; i < columns.size(); ++i)
        sql += (i == 0 ? "" : ", ") + columns[i].name + " " + Type(columns[i].type);
    Exec(sql + ")");
}

void EngineDatabase::InsertRow(const std::string& table, const std::vector<std::string>& values)
{
    std::string sql = "INSERT INTO " + table + " VALUES (";
    // Values go in as raw SQL and without a column list, so they must follow the table's column
    // order, and text has to be spelled as a literal first.
    for (std::size_t i = 0; i < values.size(); ++i)
        sql += (i == 0 ? "" : ", ") + values[i];
    Exec(sql + ")");
}

int CountRows(CQelDatabase& db)
{
    CDynamicRecordset rs(_T("PLUGINS"), &db);
    rs.AddAllColumnsToSet(nullptr);
    rs.OpenForwardOnly(nullptr);
    int nRows = 0;
    // The count comes from stepping through the rows one by one; an empty table gives 0.
    for (; !rs.IsEOF(); rs.Move(1, SQL_FETCH_NEXT))
        ++nRows;
    return nRows;
}

std::vector<int> Ids(CQelDatabase& db, const std::vector<Filter>& filters)
{
    CDynamicRecordset rs(_T("PLUGINS"), &db);
    rs.AddAllColumnsToSet(nullptr);
    for (const Filter& f : filters)
        rs.AddFilterInt(f.column, f.value, f.op, f.join);
    rs.OpenForwardOnly(nullptr);
    std::vector<int> ids;
    for (; !rs.IsEOF(); rs.Move(1, SQL_FETCH_NEXT))
        ids.push_back(rs.GetColDataInt(_T("ID"), nullptr));
    rs.Close();
    // The query asks for no order, so sorting makes the result comparable. Duplicates stay: 3, 1,
    // 3 becomes 1, 3, 3.
    std::sort(ids.begin(), ids.end());
    return ids;
}
