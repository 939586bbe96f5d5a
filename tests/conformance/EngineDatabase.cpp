// EngineDatabase.cpp - per-test databases on each engine.
#include "EngineDatabase.h"

#include <cstdio>

namespace {

// Gives each test a database of its own and spells SQL values for its engine. The constructor only
// settles the capabilities; Open() then chooses a file or schema name and connects, and the
// destructor removes what that name stands for. Connect() builds its string from the names Open()
// stored, so further connections must wait until Open() has run. Text and Blob pass their bytes
// through Hex, which keeps the statements plain ASCII.
std::string Hex(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    // Unsigned, so that byte >> 4 stays within 0 to 15; a negative char would index before the
    // table.
    for (unsigned char byte : bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0xf];
    }
    return hex;
}

}  // namespace

// These names also begin the parameterized tests' names, so they must stay distinct and free of
// punctuation.
const char* EngineName(EngineKind kind)
{
    switch (kind) {
    case EngineKind::Sqlite: return "Sqlite";
    case EngineKind::SqliteOdbc: return "SqliteOdbc";
    case EngineKind::Postgres: return "Postgres";
    }
    return "?";
}

void PrintTo(EngineKind kind, std::ostream* os)
{
    *os << EngineName(kind);
}

CString Wide(const std::string& utf8)
{
    return CString::FromUtf8(utf8);
}

EngineDatabase::EngineDatabase(EngineKind kind) : m_kind(kind)
{
    switch (kind) {
    case EngineKind::Sqlite:
        m_caps.bLooseColumnTypes = true;
        m_caps.bTextHoldsNul = true;
        break;
    case EngineKind::SqliteOdbc:
        m_caps.bLooseColumnTypes = true;
        m_caps.bPlaneSixteenText = false;
        break;
    case EngineKind::Postgres:
        m_caps.bFoldsUnquotedNamesToLower = true;
        break;
    }
}

// The schema is dropped while m_db may still be open, and the SQLite files are removed only after
// Close(). An empty m_schema or m_path means there is nothing of that kind to remove.
EngineDatabase::~EngineDatabase()
{
    if (!m_schema.empty()) {
        const CString drop = Wide("DROP SCHEMA IF EXISTS " + m_schema + " CASCADE");
        bool bDropped = false;
        try {
            if (m_db.IsOpen()) {
                m_db.ExecuteSQL(drop);
                bDropped = true;
            }
        }
        catch (const CDBException&) {
            // A test may leave its connection broken: try a fresh one.
        }
        // Also reached when m_db was not open. The base string is enough, since the statement
        // names the schema itself.
        if (!bDropped) {
            try {
                CQelDatabase admin;
                admin.OpenEx(Wide(m_base));
                admin.ExecuteSQL(drop);
            }
            catch (const CDBException& e) {
                // Reported as a test failure because an exception leaving a destructor would
                // terminate the program.
                ADD_FAILURE() << "cannot drop test schema " << m_schema << ": " << e.what();
            }
        }
    }
    m_db.Close();
    if (!m_path.empty()) {
        std::remove(m_path.c_str());
        // SQLite may keep these files beside the database, the first two in WAL mode. Removing one
        // that does not exist fails harmlessly.
        for (const char* suffix : {"-wal", "-shm", "-journal"})
            std::remove((m_path + suffix).c_str());
    }
}

void EngineDatabase::Open()
{
    switch (m_kind) {
    case EngineKind::Sqlite:
    case EngineKind::SqliteOdbc:
        m_path = TempPath("qel-conformance-", ".db").string();
        std::remove(m_path.c_str());
        if (m_kind == EngineKind::Sqlite)
            m_db.OpenEx(Connect("Create=1"));
        else
            m_db.OpenEx(Connect());   // the driver creates the file
        break;
    case EngineKind::Postgres:
        m_base = PostgresConnect();
        // Set before connecting because Connect() puts it into search_path. The destructor's IF
        // EXISTS covers a schema that was never created.
        m_schema = UniqueName("qel_conf_");
        // The schema need not exist yet for the setting to take.
        m_db.OpenEx(Connect());
        Exec("CREATE SCHEMA " + m_schema);
        break;
    }
}

CString EngineDatabase::Connect(const std::string& extra) const
{
    std::string connect;
    switch (m_kind) {
    case EngineKind::Sqlite:
        connect = "Engine=SQLite;Database={" + m_path + "}";
        break;
    case EngineKind::SqliteOdbc:
        connect = "Driver=SQLite3;Database={" + m_path + "}";
        break;
    case EngineKind::Postgres:
        // Every session the driver opens starts in the test's schema.
        connect = m_base + ";ConnSettings={SET search_path TO " + m_schema + "}";
        break;
    }
    // Connect("Create=1") on SQLite gives Engine=SQLite;Database={path};Create=1, with m_path in
    // the braces.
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

std::string EngineDatabase::Type(ColumnType type) const
{
    const bool bPostgres = m_kind == EngineKind::Postgres;
    switch (type) {
    case ColumnType::Integer: return "INTEGER";
    case ColumnType::BigInt: return "BIGINT";
    case ColumnType::Real: return "DOUBLE PRECISION";
    case ColumnType::Decimal: return "DECIMAL(20,2)";
    case ColumnType::Text: return "TEXT";
    case ColumnType::Blob: return bPostgres ? "BYTEA" : "BLOB";
    }
    return "?";
}

std::string EngineDatabase::Text(std::u16string_view text) const
{
    if (text.empty())
        return "''";
    // The text travels as UTF-8 bytes: U+00E9 becomes c3a9, so SQLite gets CAST(X'c3a9' AS TEXT).
    const std::string hex = Hex(CString(text.data(), static_cast<int>(text.size())).ToUtf8());
    if (m_kind == EngineKind::Postgres)
        return "convert_from(decode('" + hex + "', 'hex'), 'UTF8')";
    return "CAST(X'" + hex + "' AS TEXT)";
}

std::string EngineDatabase::Blob(const std::string& bytes) const
{
    if (m_kind == EngineKind::Postgres)
        return "decode('" + Hex(bytes) + "', 'hex')";
    return "X'" + Hex(bytes) + "'";
}

void EngineDatabase::CreatePlugins(ColumnType idType, ColumnType typeType)
{
    Exec("CREATE TABLE PLUGINS (ID " + Type(idType) + ", NAME VARCHAR(200), TYPE " + Type(typeType) +
         ", GUID VARCHAR(64), ARCHIVELOCATIONID INTEGER, ARCHIVE_SERVERID INTEGER)");
}

void InsertPlugins(EngineDatabase& database, const std::vector<PluginRow>& rows)
{
    // A null pointer becomes SQL NULL, while an empty string becomes '' through Text().
    const auto text = [&](const char16_t* value) {
        return value == nullptr ? std::string("NULL") : database.Text(value);
    };
    for (const PluginRow& row : rows) {
        database.Exec("INSERT INTO PLUGINS (ID, NAME, TYPE, GUID) VALUES (" + std::to_string(row.id) + ", " +
                      text(row.name) + ", " + std::to_string(row.type) + ", " + text(row.guid) + ")");
    }
}
