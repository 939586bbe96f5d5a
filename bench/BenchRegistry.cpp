// SPDX-License-Identifier: Apache-2.0
// BenchRegistry.cpp - generated plug-in registries in SQLite and PostgreSQL.
#include "BenchRegistry.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <libpq-fe.h>
#include <sqlite3.h>

namespace QelBench {
namespace {

// Both engines take the same statements: plain identifiers, folded to lower
// case by PostgreSQL, exactly as the record sets' unquoted SELECT asks for them.
const char* const kCreateTable =
    "CREATE TABLE PLUGINS ("
    "ID INTEGER NOT NULL, "
    "NAME VARCHAR(255) NOT NULL, "
    "TYPE INTEGER NOT NULL, "
    "GUID VARCHAR(38) NOT NULL, "
    "ARCHIVELOCATIONID INTEGER, "
    "ARCHIVE_SERVERID INTEGER)";
// Built after the load, which is much faster than keeping them up to date row by row.
const char* const kCreateIndexes =
    "CREATE INDEX IX_PLUGINS_TYPE ON PLUGINS (TYPE); "
    "CREATE INDEX IX_PLUGINS_ID ON PLUGINS (ID)";

// Mixes x into a well-spread 64-bit value with no state kept between calls, so an id hashes alike
// in every run. Unsigned arithmetic wraps by definition, and each step can be inverted, so two
// different inputs never give the same output.
std::uint64_t SplitMix64(std::uint64_t x) noexcept
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Words of the names a registry of this system holds; a few carry accents,
// so that the conversion to UTF-16 is not only ASCII widening.
const char* const kAreas[] = {
    "DICOM", "HL7", "PDF", "TIFF", "Archive", "Audit", "Barcode", "Mail", "OCR", "Scanner",
    "Signature", "Workflow", "Report", "Prüfprotokoll", "Zählerstand", "Fax", "Print", "XML",
    "Journal", "Retention", "Übergabe", "Capture", "Index", "Thumbnail", "Réception",
};
const char* const kFunctions[] = {
    "Import", "Export", "Viewer", "Converter", "Connector", "Indexer", "Validator",
    "Renderer", "Filter", "Service", "Monitor", "Router", "Loader",
};
// Each word brings its own leading space, because PluginName adds none before it.
const char* const kQualifiers[] = {"", " Pro", " Legacy", " (x86)", " Lite", " Cluster", " Gateway", " Plus"};

// Takes the array by reference, so passing a plain pointer does not compile. PluginName uses the
// count as its modulus: adding a word to a table changes the names of existing ids.
template <typename T, std::size_t N>
constexpr std::size_t CountOf(T (&)[N]) noexcept
{
    return N;
}

// SQLITE_DONE and SQLITE_ROW pass too, since sqlite3_step reports success with them. The message
// comes from the connection's latest error, so call this before anything else uses pDb.
void Check(sqlite3* pDb, int rc, const char* pszWhat)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(pszWhat) + ": " + sqlite3_errmsg(pDb));
}

void Exec(sqlite3* pDb, const char* pszSql)
{
    Check(pDb, sqlite3_exec(pDb, pszSql, nullptr, nullptr, nullptr), pszSql);
}

// A connection that failed to open still has to go through PQfinish, which owning it in PgConn
// ensures on every path.
struct PgConnCloser {
    void operator()(PGconn* p) const noexcept { PQfinish(p); }
};
struct PgResultClearer {
    void operator()(PGresult* p) const noexcept { PQclear(p); }
};
using PgConn = std::unique_ptr<PGconn, PgConnCloser>;
using PgResult = std::unique_ptr<PGresult, PgResultClearer>;

// A null result from PQexec reads as PGRES_FATAL_ERROR and so throws as well. COPY cannot go
// through here: its PGRES_COPY_IN status would count as a failure.
void PgExec(PGconn* pConn, const char* pszSql)
{
    PgResult result(PQexec(pConn, pszSql));
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw std::runtime_error(std::string("PostgreSQL: ") + pszSql + ": " + PQerrorMessage(pConn));
}

// One row in COPY's text format; the generated text holds no tab, newline or
// backslash, but the escapes keep the format honest should the words change.
void AppendCopyText(std::string& line, const std::string& text)
{
    for (char ch : text) {
        // COPY takes a backslash before one of these characters as that character itself, so a\b
        // is sent as a\\b. Working by bytes is fine for UTF-8, whose multi-byte sequences hold no
        // ASCII bytes.
        if (ch == '\\' || ch == '\t' || ch == '\n' || ch == '\r')
            line += '\\';
        line += ch;
    }
}

}  // namespace

const char* RegistryTableSql()
{
    return kCreateTable;
}

std::vector<std::string> RegistryIndexSql()
{
    // One statement per element, for callers that run them singly; kCreateIndexes holds the same
    // two in one string, so change both together.
    return {"CREATE INDEX IX_PLUGINS_TYPE ON PLUGINS (TYPE)", "CREATE INDEX IX_PLUGINS_ID ON PLUGINS (ID)"};
}

// Puts a backslash before quotes and backslashes, as libpq expects inside single quotes: it's
// becomes 'it\'s'. An empty value becomes '', which still counts as a value.
std::string ConnValue(const std::string& str)
{
    std::string out = "'";
    for (char ch : str) {
        if (ch == '\'' || ch == '\\')
            out += '\\';
        out += ch;
    }
    return out + "'";
}

// Only the closing brace is doubled, since it alone could end the value early: a}b becomes {a}}b}.
std::string Braced(const std::string& str)
{
    std::string out = "{";
    for (char ch : str) {
        out += ch;
        if (ch == '}')
            out += '}';
    }
    return out + "}";
}

std::string PluginName(std::int32_t id)
{
    // The three words are picked from the hash at different shifts, so they vary independently of
    // each other. There are only 25 * 13 * 8 = 2600 combinations; the id at the end is what makes
    // a name unique.
    const std::uint64_t h = SplitMix64(static_cast<std::uint64_t>(id));
    std::string name = kAreas[h % CountOf(kAreas)];
    name += ' ';
    name += kFunctions[(h >> 16) % CountOf(kFunctions)];
    name += kQualifiers[(h >> 32) % CountOf(kQualifiers)];
    name += ' ';
    name += std::to_string(id);
    return name;
}

std::string PluginGuid(std::int32_t id)
{
    // For ids from 0 up, the XOR fills the otherwise zero upper half, so this never hashes the
    // same input as PluginName. Hashing a again yields the further bits that the GUID needs.
    const std::uint64_t a = SplitMix64(static_cast<std::uint64_t>(id) ^ 0x5A5A5A5A00000000ull);
    const std::uint64_t b = SplitMix64(a);
    // A version 4 GUID in the registry's usual braced, upper-case form.
    char buffer[48];
    // Comes to 38 characters, the width of the GUID column, and fits the buffer with its
    // terminator. The literal 4 is the version digit; 0x8000 over 14 random bits keeps the fourth
    // group within 8000..BFFF, the standard variant.
    std::snprintf(buffer, sizeof buffer, "{%08X-%04X-4%03X-%04X-%012llX}", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0x0FFF),
                  static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3FFF)),
                  static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
    return buffer;
}

// nRows must not be negative: the cast would turn it into a huge size and reserve would throw.
// Zero gives an empty vector.
std::vector<RegistryRow> MainRows(int nRows)
{
    std::vector<RegistryRow> aRows;
    aRows.reserve(static_cast<std::size_t>(nRows));
    for (std::int32_t id = 1; id <= nRows; ++id) {
        // Ids 1..16 get types 1..16 and id 17 starts again at 1. With 100 rows, types 1 to 4 have
        // seven rows each and the others six.
        const std::int32_t type = 1 + (id - 1) % kTypeCount;
        aRows.push_back({id, PluginName(id), type, PluginGuid(id), 1 + id % 50, 1 + id % 4});
    }
    return aRows;
}

std::vector<RegistryRow> BlockRows(const std::vector<int>& anBlockRows)
{
    std::vector<RegistryRow> aRows;
    std::int32_t id = 0;
    // Ids run on across the blocks: {2, 3} gives ids 1 and 2 type 100, and ids 3 to 5 type 101. A
    // count of zero adds no rows but still uses up its type number.
    for (std::size_t k = 0; k < anBlockRows.size(); ++k) {
        const auto type = static_cast<std::int32_t>(100 + k);
        for (int i = 0; i < anBlockRows[k]; ++i) {
            ++id;
            aRows.push_back({id, PluginName(id), type, PluginGuid(id), 1 + id % 50, 1 + id % 4});
        }
    }
    return aRows;
}

void WriteSqliteRegistry(const std::string& strPath, const std::vector<RegistryRow>& aRows)
{
    // The result is ignored because there may be no file yet; a table left from an earlier run
    // would make CREATE TABLE fail.
    std::remove(strPath.c_str());
    sqlite3* pDb = nullptr;
    if (sqlite3_open_v2(strPath.c_str(), &pDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and the reason must be read
        // from it before it is closed.
        const std::string strWhy = pDb != nullptr ? sqlite3_errmsg(pDb) : "out of memory";
        sqlite3_close(pDb);
        throw std::runtime_error("cannot create " + strPath + ": " + strWhy);
    }
    // Declared before the statement's owner, so that on a throw the statement is finalized first;
    // sqlite3_close refuses a connection that still has open statements.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(pDb, sqlite3_close);
    // A scratch file: no journal, no syncing.
    Exec(pDb, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF");
    Exec(pDb, kCreateTable);
    // One transaction around the whole load; otherwise each INSERT would be a transaction of its
    // own.
    Exec(pDb, "BEGIN");
    sqlite3_stmt* pInsert = nullptr;
    Check(pDb,
          sqlite3_prepare_v2(pDb,
                             "INSERT INTO PLUGINS (ID, NAME, TYPE, GUID, ARCHIVELOCATIONID, ARCHIVE_SERVERID) "
                             "VALUES (?, ?, ?, ?, ?, ?)",
                             -1, &pInsert, nullptr),
          "prepare INSERT");
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> insert(pInsert, sqlite3_finalize);
    for (const RegistryRow& row : aRows) {
        sqlite3_bind_int(pInsert, 1, row.id);
        // SQLITE_STATIC spares a copy: the text belongs to aRows, which stays unchanged until the
        // step is done.
        sqlite3_bind_text(pInsert, 2, row.name.data(), static_cast<int>(row.name.size()), SQLITE_STATIC);
        sqlite3_bind_int(pInsert, 3, row.type);
        sqlite3_bind_text(pInsert, 4, row.guid.data(), static_cast<int>(row.guid.size()), SQLITE_STATIC);
        sqlite3_bind_int(pInsert, 5, row.archiveLocationId);
        sqlite3_bind_int(pInsert, 6, row.archiveServerId);
        Check(pDb, sqlite3_step(pInsert), "INSERT");
        // A statement must be reset before new values can be bound to it.
        sqlite3_reset(pInsert);
    }
    insert.reset();
    Exec(pDb, "COMMIT");
    Exec(pDb, kCreateIndexes);
    // Comes last because the planner's statistics are gathered from the filled table and its
    // indexes.
    Exec(pDb, "ANALYZE");
}

void WritePostgresRegistry(const std::string& strConnInfo, const std::vector<RegistryRow>& aRows)
{
    PgConn conn(PQconnectdb(strConnInfo.c_str()));
    if (PQstatus(conn.get()) != CONNECTION_OK)
        throw std::runtime_error(std::string("cannot connect to PostgreSQL: ") + PQerrorMessage(conn.get()));
    // Silences the notice that DROP TABLE IF EXISTS gives when there is no table.
    PgExec(conn.get(), "SET client_min_messages = warning");
    PgExec(conn.get(), "DROP TABLE IF EXISTS PLUGINS");
    PgExec(conn.get(), kCreateTable);
    {
        const char* const pszCopy = "COPY PLUGINS (ID, NAME, TYPE, GUID, ARCHIVELOCATIONID, ARCHIVE_SERVERID) FROM STDIN";
        PgResult copy(PQexec(conn.get(), pszCopy));
        if (PQresultStatus(copy.get()) != PGRES_COPY_IN)
            throw std::runtime_error(std::string("PostgreSQL: ") + pszCopy + ": " + PQerrorMessage(conn.get()));
    }
    std::string chunk;
    // Sends what has gathered and empties the buffer. COPY does not care where the data is split.
    auto flush = [&] {
        if (PQputCopyData(conn.get(), chunk.data(), static_cast<int>(chunk.size())) != 1)
            throw std::runtime_error(std::string("PostgreSQL COPY: ") + PQerrorMessage(conn.get()));
        chunk.clear();
    };
    for (const RegistryRow& row : aRows) {
        chunk += std::to_string(row.id);
        chunk += '\t';
        AppendCopyText(chunk, row.name);
        chunk += '\t';
        chunk += std::to_string(row.type);
        chunk += '\t';
        AppendCopyText(chunk, row.guid);
        chunk += '\t';
        chunk += std::to_string(row.archiveLocationId);
        chunk += '\t';
        chunk += std::to_string(row.archiveServerId);
        chunk += '\n';
        // Sends after about 1 MiB, which bounds memory and keeps the size well within the int that
        // flush casts to.
        if (chunk.size() > (1u << 20))
            flush();
    }
    flush();
    if (PQputCopyEnd(conn.get(), nullptr) != 1)
        throw std::runtime_error(std::string("PostgreSQL COPY: ") + PQerrorMessage(conn.get()));
    // PQputCopyEnd only reports that the end was sent; whether the server accepted the rows shows
    // in this result.
    PgResult result(PQgetResult(conn.get()));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK)
        throw std::runtime_error(std::string("PostgreSQL COPY: ") + PQerrorMessage(conn.get()));
    // Reads until null, which is how libpq marks the command as finished and the connection as
    // ready for the next one.
    while (PgResult(PQgetResult(conn.get())))
        ;
    PgExec(conn.get(), kCreateIndexes);
    PgExec(conn.get(), "ANALYZE PLUGINS");
}

}  // namespace QelBench
