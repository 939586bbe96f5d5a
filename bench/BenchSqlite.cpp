// SPDX-License-Identifier: Apache-2.0
// BenchSqlite.cpp - the SQLite contenders besides ours: the raw floors and SQLiteCpp.
#include <memory>
#include <stdexcept>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "BenchRecords.h"

namespace QelBench {
namespace {

// Runs the same two queries on PLUGINS, a list by TYPE and a lookup by ID, through the sqlite3 C
// interface and through SQLiteCpp. In both classes Lookup and ListInto go through Run, which picks
// or makes a statement, binds the one parameter and hands the statement to a lambda that steps
// through the rows. Constructor flags decide whether statements are kept between calls, how text
// is read and which locking is asked for; the Make functions at the end fix the combinations. The
// column order in the SQL is what the readers' indexes 0 to 3 rely on.
const char* const kListSql = "SELECT ID, NAME, TYPE, GUID FROM PLUGINS WHERE TYPE = ?";
const char* const kLookupSql = "SELECT ID, NAME, TYPE, GUID FROM PLUGINS WHERE ID = ?";


// ---------------------------------------------------------------------------
// sqlite3 by hand
// ---------------------------------------------------------------------------

[[noreturn]] void Fail(sqlite3* pDb, const char* pszWhat)
{
    // Takes the connection's most recent error, so it has to run before another sqlite3 call on
    // that connection replaces the message.
    throw std::runtime_error(std::string(pszWhat) + ": " + sqlite3_errmsg(pDb));
}

sqlite3* OpenReadOnly(const std::string& strPath)
{
    sqlite3* pDb = nullptr;
    // NOMUTEX leaves out the connection's own lock, so a connection and its statements must not be
    // used by two threads at once.
    if (sqlite3_open_v2(strPath.c_str(), &pDb, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle that holds the reason; it is null only when
        // SQLite could not allocate one. The text is copied because closing the handle frees it.
        const std::string strWhy = pDb != nullptr ? sqlite3_errmsg(pDb) : "out of memory";
        sqlite3_close(pDb);
        throw std::runtime_error("cannot open " + strPath + ": " + strWhy);
    }
    return pDb;
}

sqlite3_stmt* Prepare(sqlite3* pDb, const char* pszSql)
{
    sqlite3_stmt* pStmt = nullptr;
    // The length -1 makes SQLite read the SQL up to its terminating NUL. On failure pStmt stays
    // null, so there is nothing to finalise before throwing.
    if (sqlite3_prepare_v2(pDb, pszSql, -1, &pStmt, nullptr) != SQLITE_OK)
        Fail(pDb, pszSql);
    return pStmt;
}

const char16_t* Text16(sqlite3_stmt* pStmt, int nColumn, std::size_t& nUnits)
{
    const auto* p = static_cast<const char16_t*>(sqlite3_column_text16(pStmt, nColumn));
    // Asked after the text call, so that the size is that of the UTF-16 form, without its
    // terminator: "abc" gives 6 bytes, hence 3 units. The pointer belongs to the statement and
    // lasts only until the next step, reset or finalise, so callers copy it at once.
    nUnits = static_cast<std::size_t>(sqlite3_column_bytes16(pStmt, nColumn)) / 2;
    return p;
}

void AppendRows(sqlite3_stmt* pStmt, std::vector<Record>& list)
{
    int rc;
    // Rows are added behind whatever the list already holds. The loop keeps the last code, so that
    // the end of the rows can be told from an error below.
    while ((rc = sqlite3_step(pStmt)) == SQLITE_ROW) {
        std::size_t nName = 0, nGuid = 0;
        const char16_t* pName = Text16(pStmt, 1, nName);
        std::u16string name(pName, nName);
        const char16_t* pGuid = Text16(pStmt, 3, nGuid);
        list.push_back({sqlite3_column_int(pStmt, 0), std::move(name), sqlite3_column_int(pStmt, 2),
                        std::u16string(pGuid, nGuid)});
    }
    if (rc != SQLITE_DONE)
        Fail(sqlite3_db_handle(pStmt), "step");
}

void ReadRow(sqlite3_stmt* pStmt, Record& record)
{
    int rc;
    // Steps on to SQLITE_DONE even for a single row, so the whole query is run and a late error is
    // still seen.
    while ((rc = sqlite3_step(pStmt)) == SQLITE_ROW) {
        std::size_t n = 0;
        record.id = sqlite3_column_int(pStmt, 0);
        const char16_t* pName = Text16(pStmt, 1, n);
        // Assigning into the caller's record lets its strings reuse their capacity from one lookup
        // to the next.
        record.name.assign(pName, n);
        record.type = sqlite3_column_int(pStmt, 2);
        const char16_t* pGuid = Text16(pStmt, 3, n);
        record.guid.assign(pGuid, n);
    }
    if (rc != SQLITE_DONE)
        Fail(sqlite3_db_handle(pStmt), "step");
}

// The same two reads with the text taken as SQLite stores it, UTF-8, and
// widened by hand: what a careful hand-written client does, sparing SQLite's
// conversion into memory of its own (one allocation a value under its lock).
void AssignText(sqlite3_stmt* pStmt, int nColumn, std::u16string& out)
{
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(pStmt, nColumn));
    // The size is in UTF-8 bytes, not characters, and is asked after the text call so that both
    // describe the same form.
    AssignUtf8(out, p, static_cast<std::size_t>(sqlite3_column_bytes(pStmt, nColumn)));
}

void AppendRowsUtf8(sqlite3_stmt* pStmt, std::vector<Record>& list)
{
    int rc;
    while ((rc = sqlite3_step(pStmt)) == SQLITE_ROW) {
        Record record;
        record.id = sqlite3_column_int(pStmt, 0);
        AssignText(pStmt, 1, record.name);
        record.type = sqlite3_column_int(pStmt, 2);
        AssignText(pStmt, 3, record.guid);
        // The record is new for each row, so its strings can be moved into the list rather than
        // copied.
        list.push_back(std::move(record));
    }
    if (rc != SQLITE_DONE)
        Fail(sqlite3_db_handle(pStmt), "step");
}

void ReadRowUtf8(sqlite3_stmt* pStmt, Record& record)
{
    int rc;
    while ((rc = sqlite3_step(pStmt)) == SQLITE_ROW) {
        record.id = sqlite3_column_int(pStmt, 0);
        AssignText(pStmt, 1, record.name);
        record.type = sqlite3_column_int(pStmt, 2);
        AssignText(pStmt, 3, record.guid);
    }
    if (rc != SQLITE_DONE)
        Fail(sqlite3_db_handle(pStmt), "step");
}

class RawSqlite final : public RecordContender<Record> {
public:
    RawSqlite(const std::string& strPath, bool bPrepareOnce, bool bUtf8 = false)
        : m_pDb(OpenReadOnly(strPath)), m_bUtf8(bUtf8)
    {
        // Without this both statements stay null, which is what tells Run to prepare one for each
        // call.
        if (bPrepareOnce) {
            m_pList = Prepare(m_pDb, kListSql);
            m_pLookup = Prepare(m_pDb, kLookupSql);
        }
    }
    ~RawSqlite() override
    {
        // Statements go before the connection, since sqlite3_close refuses to close while one is
        // still open. Finalising a null statement does nothing, which covers the unprepared
        // variant.
        sqlite3_finalize(m_pList);
        sqlite3_finalize(m_pLookup);
        sqlite3_close(m_pDb);
    }

    std::int32_t Lookup(std::int32_t id) override
    {
        Run(m_pLookup, kLookupSql, id, [this](sqlite3_stmt* pStmt) {
            if (m_bUtf8)
                ReadRowUtf8(pStmt, m_record);
            else
                ReadRow(pStmt, m_record);
        });
        return m_record.id;
    }

private:
    void ListInto(std::vector<Record>& list, std::int32_t type) override
    {
        Run(m_pList, kListSql, type, [this, &list](sqlite3_stmt* pStmt) {
            if (m_bUtf8)
                AppendRowsUtf8(pStmt, list);
            else
                AppendRows(pStmt, list);
        });
    }

    // One query on the statement prepared once (reset afterwards), or, when
    // there is none, on one prepared and finalised for this call alone.
    template <typename Read>
    void Run(sqlite3_stmt* pPrepared, const char* pszSql, std::int32_t nParam, Read read)
    {
        sqlite3_stmt* pStmt = pPrepared != nullptr ? pPrepared : Prepare(m_pDb, pszSql);
        // Parameters count from 1. Binding needs a statement that is not in the middle of a run,
        // hence the reset after each use of a kept one; the reset leaves the old value bound, and
        // this call replaces it.
        sqlite3_bind_int(pStmt, 1, nParam);
        read(pStmt);
        if (pPrepared != nullptr)
            sqlite3_reset(pStmt);
        else
            sqlite3_finalize(pStmt);
    }

    sqlite3* m_pDb;
    const bool m_bUtf8;
    sqlite3_stmt* m_pList = nullptr;
    sqlite3_stmt* m_pLookup = nullptr;
};

// ---------------------------------------------------------------------------
// SQLiteCpp, as its README shows it
// ---------------------------------------------------------------------------

class SqliteCpp final : public RecordContender<Utf8Record> {
public:
    SqliteCpp(const std::string& strPath, bool bKeepStatements, bool bNoMutex)
        : m_db(strPath, SQLite::OPEN_READONLY | (bNoMutex ? SQLite::OPEN_NOMUTEX : 0))
    {
        if (bKeepStatements) {
            m_pList = std::make_unique<SQLite::Statement>(m_db, kListSql);
            m_pLookup = std::make_unique<SQLite::Statement>(m_db, kLookupSql);
        }
    }

    std::int32_t Lookup(std::int32_t id) override
    {
        Run(m_pLookup, kLookupSql, id, [this](SQLite::Statement& query) {
            // executeStep returns true for each row and false at the end, and throws on an error,
            // so no result code is checked here.
            while (query.executeStep()) {
                m_record.id = query.getColumn(0);
                m_record.name = query.getColumn(1).getText();
                m_record.type = query.getColumn(2);
                m_record.guid = query.getColumn(3).getText();
            }
        });
        return m_record.id;
    }

private:
    void ListInto(std::vector<Utf8Record>& list, std::int32_t type) override
    {
        Run(m_pList, kListSql, type, [&list](SQLite::Statement& query) {
            while (query.executeStep()) {
                const int id = query.getColumn(0);
                std::string name = query.getColumn(1);
                const int nType = query.getColumn(2);
                std::string guid = query.getColumn(3);
                list.push_back({id, std::move(name), nType, std::move(guid)});
            }
        });
    }

    // As its README shows, a Statement for the query; or, kept, the one made
    // once and reset, as its documentation offers for a query run often.
    template <typename Read>
    void Run(const std::unique_ptr<SQLite::Statement>& pKept, const char* pszSql, std::int32_t nParam, Read read)
    {
        if (pKept) {
            // Reset comes before the bind, because SQLite rejects binding to a statement that has
            // been stepped and not reset. On the first call it has nothing to undo.
            pKept->reset();
            pKept->bind(1, nParam);
            read(*pKept);
            return;
        }
        // The local statement is finalised when Run returns or throws.
        SQLite::Statement query(m_db, pszSql);
        query.bind(1, nParam);
        read(query);
    }

    // Declared before the statements, so it is destroyed after them and the connection closes with
    // none left open.
    SQLite::Database m_db;
    std::unique_ptr<SQLite::Statement> m_pList;
    std::unique_ptr<SQLite::Statement> m_pLookup;
};

}  // namespace

std::unique_ptr<Contender> MakeRawSqlite(const std::string& strPath)
{
    // Prepares the SQL anew on every call and reads text as UTF-16.
    return std::make_unique<RawSqlite>(strPath, false);
}

std::unique_ptr<Contender> MakeRawSqlitePrepared(const std::string& strPath)
{
    return std::make_unique<RawSqlite>(strPath, true);
}

std::unique_ptr<Contender> MakeRawSqliteUtf8Prepared(const std::string& strPath)
{
    return std::make_unique<RawSqlite>(strPath, true, true);
}

std::unique_ptr<Contender> MakeSqliteCpp(const std::string& strPath)
{
    // A new Statement for each query, with SQLite's default locking.
    return std::make_unique<SqliteCpp>(strPath, false, false);
}

std::unique_ptr<Contender> MakeSqliteCppKept(const std::string& strPath, bool bNoMutex)
{
    return std::make_unique<SqliteCpp>(strPath, true, bNoMutex);
}

}  // namespace QelBench
