// SPDX-License-Identifier: Apache-2.0
// SqliteEngine.cpp - the built-in SQLite engine.
//
// Each connection is opened without SQLite's own mutex; one mutex of ours
// guards every call on it instead, so that an error text read after a failed
// call belongs to that call and not to another thread's.
//
// SQLite gives a connection one read snapshot, shared by all of its statements
// in progress, and runs one call on it at a time. So a query that finds the
// handle's connection busy with another one gets a further connection to the
// same file (see SqlitePool): threads sharing one handle then read side by
// side, and readers that keep overlapping still see each commit.
#include <sqlite3.h>

#include <sys/stat.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "../internal/ConnectString.h"
#include "../internal/CursorFailure.h"
#include "../internal/Engine.h"
#include "../internal/SpareSlot.h"
#include "../internal/SqlBuilder.h"
#include "../internal/SqliteOpenHooks.h"
#include "../internal/StatementCache.h"
#include "../internal/ThreadSafety.h"
#include "../internal/ValueRules.h"

namespace QelDb {

SqliteOpenHooks g_sqliteOpenHooks;

namespace {

// How long a statement waits for another connection's lock before failing.
constexpr int kBusyTimeoutMs = 5000;
// Idle prepared statements kept per connection for queries that come again.
constexpr std::size_t kStatementCacheSize = 16;
// Connections to one file per CQelDatabase, the first one included, unless
// the connection string's Connections says otherwise: one per processor, so
// that every thread sharing a handle can read at once, and at least four.
constexpr std::size_t kMinDefaultConnections = 4;
constexpr std::size_t kMaxConnections = 256;
// How much of the file each connection reads through memory mapping, in MiB,
// unless MemoryMap says otherwise: a list then reads its pages where the
// system's cache holds them instead of copying each into SQLite's page cache,
// which at its default 2 MB size re-reads a registry of more than about
// 20,000 rows on every list. A whole registry of ten million rows fits a
// 64-bit process's default; a 32-bit one maps less, since every connection
// maps on its own and the address space is 2 GB.
constexpr int kDefaultMemoryMapMiB = sizeof(void*) >= 8 ? 2048 : 64;
constexpr int kMaxMemoryMapMiB = sizeof(void*) >= 8 ? 1 << 20 : 1024;
// SQLite's page cache per connection, in MiB, when PageCache sets it; by
// default SQLite's own (about 2 MB), which is all that memory mapping leaves
// it to hold (pages of a write, the temporary b-trees of a sort).
constexpr int kDefaultPageCacheMiB = 0;
constexpr int kMaxPageCacheMiB = 4096;
// Rows a cursor reads ahead under one lock. Stepping SQLite through a run of
// rows and then handing them out one by one keeps each side's code in the
// processor's instruction cache, where a row at a time had the two evict
// each other, and takes the connection's lock once a run rather than once a
// row. A lookup's row and its end come in one run. Runs of 16 to 64 rows
// miss the caches about equally; 32 keeps a run's copies small.
constexpr std::size_t kRowsAhead = 32;

// One column of a row read ahead, copied out of SQLite, whose own copy lasts
// only until the next step. Small, so that a run's values stay in the data
// cache. Text, reals and blobs keep their bytes in the run's text.
using ColumnValue = HeldValue;

// The other kinds: SQLite's types, and text of a UTF-16 database, copied as
// its stored units. A real keeps its bits in nInteger, and its text as
// SQLite renders it in the run's text.
constexpr std::uint8_t kReal = HeldValue::kEngineOwn | SQLITE_FLOAT;
constexpr std::uint8_t kBlob = HeldValue::kEngineOwn | SQLITE_BLOB;
constexpr std::uint8_t kUtf16Text = HeldValue::kEngineOwn | SQLITE_TEXT;

void SetReal(ColumnValue& value, double dValue) noexcept
{
    static_assert(sizeof dValue == sizeof value.nInteger, "a real fits the value's 64 bits");
    std::memcpy(&value.nInteger, &dValue, sizeof dValue);
}

double RealOf(const ColumnValue& value) noexcept
{
    double dValue;
    std::memcpy(&dValue, &value.nInteger, sizeof dValue);
    return dValue;
}

// The bytes of a run's text values, one after the other. Grown, never shrunk,
// so that a run of a query seen before copies into room it has.
class RunText {
public:
    void Clear() noexcept { m_nSize = 0; }
    const char* Data() const noexcept { return m_pBytes.get(); }

    // Appends nBytes bytes; where they start.
    std::uint32_t Append(const void* pBytes, std::uint32_t nBytes)
    {
        if (nBytes >= m_nCapacity - m_nSize)   // so that no copy goes to a null buffer
            Grow(nBytes);
        const auto nOffset = static_cast<std::uint32_t>(m_nSize);
        std::memcpy(m_pBytes.get() + m_nSize, pBytes, nBytes);
        m_nSize += nBytes;
        return nOffset;
    }

private:
    [[gnu::noinline]] void Grow(std::uint32_t nBytes)
    {
        // Offsets of 32 bits: a run ends before a row that would take its
        // text past 4 GB, and only one row of more text on its own, far
        // beyond SQLite's default limits, fails for lack of memory.
        const std::size_t nLimit = std::numeric_limits<std::uint32_t>::max();
        if (nBytes > nLimit - m_nSize)
            throw std::bad_alloc();
        const std::size_t nCapacity = std::min(nLimit, std::max<std::size_t>(m_nSize + nBytes, 2 * m_nCapacity + 256));
        std::unique_ptr<char[]> pBytes(new char[nCapacity]);
        if (m_nSize != 0)
            std::memcpy(pBytes.get(), m_pBytes.get(), m_nSize);
        m_pBytes = std::move(pBytes);
        m_nCapacity = nCapacity;
    }

    std::unique_ptr<char[]> m_pBytes;
    std::size_t m_nSize = 0;
    std::size_t m_nCapacity = 0;
};

// A prepared statement with the names of its result columns. Finalised by its
// owner under the connection's mutex.
struct Statement {
    StatementKey key;   // the text, or the record set's shape, it was prepared for
    sqlite3_stmt* pStmt = nullptr;
    std::vector<CString> astrNames;
    int nReprepares = 0;   // SQLite's count when astrNames was read
    // The columns declared with text affinity: only there is text digits an
    // integer (see ReadInt64). Learnt anew with the names.
    std::vector<char> abTextAffinity;
    // The database keeps its text as UTF-16, which is then read as it is.
    bool bUtf16 = false;
    // The rows read ahead, column by column, and the bytes of their text;
    // kept with the statement, so that a query of it again needs no room of
    // its own.
    std::vector<ColumnValue> aRows;
    std::size_t nRoomRows = 0;   // rows aRows has room for, of astrNames.size() columns each
    RunText text;
    // No step since the statement was prepared or reset: SQLite prepares a
    // statement anew only as its execution starts, so that is the one step
    // after which the columns may have changed.
    bool bFirstStep = true;

    // Handed between the cache and the cursors by pointer, so that taking
    // one and giving it back moves no members.
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(pStmt); }

    void ReadNames()
    {
        const int nCount = sqlite3_column_count(pStmt);
        astrNames.resize(static_cast<std::size_t>(nCount));
        nRoomRows = 0;
        for (int i = 0; i < nCount; ++i) {
            const void* pName = sqlite3_column_name16(pStmt, i);
            if (pName == nullptr)
                throw std::bad_alloc();
            astrNames[static_cast<std::size_t>(i)] = static_cast<LPCTSTR>(pName);
        }
        nReprepares = sqlite3_stmt_status(pStmt, SQLITE_STMTSTATUS_REPREPARE, 0);
        abTextAffinity.resize(static_cast<std::size_t>(nCount));
        for (int i = 0; i < nCount; ++i)
            abTextAffinity[static_cast<std::size_t>(i)] = HasTextAffinity(sqlite3_column_decltype(pStmt, i));
    }

    // SQLite's rule for a declared type: "INT" anywhere makes it an integer
    // column; otherwise "CHAR", "CLOB" or "TEXT" a text column.
    static bool HasTextAffinity(const char* pszDeclared) noexcept
    {
        if (pszDeclared == nullptr)
            return false;
        const auto has = [pszDeclared](const char* pszWord) {
            return sqlite3_strlike((std::string("%") + pszWord + "%").c_str(), pszDeclared, 0) == 0;
        };
        return !has("INT") && (has("CHAR") || has("CLOB") || has("TEXT"));
    }

    // Reads up to kRowsAhead rows into aRows, after a row that was stepped to
    // but not yet read when bUnread: how many, and SQLite's code for what
    // ended the run (SQLITE_ROW when it was the count, or a row that could
    // not be read, which is then left unread). With the connection's mutex
    // held; raises only when no row was read.
    std::size_t ReadAhead(sqlite3* pDb, bool& bUnreadThen, int& rcThen)
    {
        text.Clear();
        // Kept in registers through the run, handed back at its end.
        bool bUnread = bUnreadThen;
        int rc = SQLITE_ROW;
        std::size_t nRows = 0;
        while (nRows < kRowsAhead) {
            if (!bUnread) {
                rc = sqlite3_step(pStmt);
                if (rc != SQLITE_ROW)
                    break;
                bUnread = true;
                // A schema change makes SQLite prepare the statement anew,
                // and the result columns may have changed with it.
                if (bFirstStep) {
                    bFirstStep = false;
                    if (sqlite3_stmt_status(pStmt, SQLITE_STMTSTATUS_REPREPARE, 0) != nReprepares)
                        ReadNames();
                }
            }
            try {
                ReadRow(pDb, nRows);
            }
            catch (...) {
                if (nRows == 0) {
                    bUnreadThen = bUnread;
                    rcThen = rc;
                    throw;
                }
                break;   // that row's turn comes again with the next run
            }
            bUnread = false;
            ++nRows;
        }
        bUnreadThen = bUnread;
        rcThen = rc;
        return nRows;
    }

    // Copies the current row's columns into aRows as the run's row nRow.
    // aRows only grows, so a run of a query seen before writes into room it
    // has. The columns are taken as values, whose accessors skip the per-call
    // checks of the sqlite3_column_* family; the mutex stands in for SQLite's
    // own. Integers and UTF-8 text, the common values, are copied here.
    void ReadRow(sqlite3* pDb, std::size_t nRow)
    {
        const std::size_t nCount = astrNames.size();
        if (nRow >= nRoomRows)
            MakeRoom(nRow);
        ColumnValue* pRow = aRows.data() + nRow * nCount;
        for (int i = 0; i < static_cast<int>(nCount); ++i) {
            ColumnValue& value = pRow[i];
            sqlite3_value* pValue = sqlite3_column_value(pStmt, i);
            const int nType = sqlite3_value_type(pValue);
            if (nType == SQLITE_INTEGER) {
                value.nKind = HeldValue::kInteger;
                value.nInteger = sqlite3_value_int64(pValue);
            }
            else if (nType == SQLITE_TEXT && !bUtf16) {
                value.nKind = HeldValue::kUtf8Text;
                const unsigned char* pBytes = sqlite3_value_text(pValue);
                CopyBytes(pDb, value, pBytes, pBytes != nullptr ? sqlite3_value_bytes(pValue) : 0);
            }
            else if (nType == SQLITE_NULL) {
                value.nKind = HeldValue::kNull;
            }
            else {
                ReadOther(pDb, value, pValue, nType);
            }
        }
    }

    // Room in aRows for row nRow of a run.
    [[gnu::noinline]] void MakeRoom(std::size_t nRow)
    {
        const std::size_t nCount = astrNames.size();
        if (aRows.size() < (nRow + 1) * nCount)
            aRows.resize((nRow + 1) * nCount);
        nRoomRows = nCount != 0 ? aRows.size() / nCount : static_cast<std::size_t>(-1);
    }

    // UTF-16 text, reals and blobs.
    [[gnu::noinline]] void ReadOther(sqlite3* pDb, ColumnValue& value, sqlite3_value* pValue, int nType)
    {
        value.nKind = static_cast<std::uint8_t>(HeldValue::kEngineOwn | nType);
        if (nType == SQLITE_TEXT) {
            // The stored units as they are (byte-swapped at most): SQLite's
            // way through UTF-8 would pair a lone surrogate with its
            // neighbour.
            const void* pBytes = sqlite3_value_text16(pValue);
            CopyBytes(pDb, value, pBytes, pBytes != nullptr ? sqlite3_value_bytes16(pValue) : 0);
            return;
        }
        if (nType == SQLITE_FLOAT)
            SetReal(value, sqlite3_value_double(pValue));   // and its text too, as SQLite renders it
        // A blob reads as text in the database's encoding, as SQLite would
        // give it.
        const unsigned char* pBytes = sqlite3_value_text(pValue);
        CopyBytes(pDb, value, pBytes, pBytes != nullptr ? sqlite3_value_bytes(pValue) : 0);
    }

    // A value's bytes into the run's text; null bytes are no text for lack
    // of memory, or none at all.
    void CopyBytes(sqlite3* pDb, ColumnValue& value, const void* pBytes, int nBytes)
    {
        if (pBytes == nullptr) {
            if (sqlite3_errcode(pDb) == SQLITE_NOMEM)
                throw std::bad_alloc();
            pBytes = "";
            nBytes = 0;
        }
        value.nBytes = static_cast<std::uint32_t>(nBytes);
        value.nOffset = text.Append(pBytes, value.nBytes);
    }
};

// The first value a PRAGMA gives, as text ("" when it gives none): the
// journal mode, the text encoding.
void ReadPragma(sqlite3* pDb, const char* pszPragma, char (&szValue)[16])
{
    szValue[0] = 0;
    sqlite3_exec(
        pDb, pszPragma,
        [](void* pValue, int nColumns, char** apszValues, char**) {
            if (nColumns > 0 && apszValues[0] != nullptr)
                sqlite3_snprintf(16, static_cast<char*>(pValue), "%s", apszValues[0]);
            return 0;
        },
        szValue, nullptr);
}

// Whether the database stores its text as UTF-16. Fixed once the database
// has a schema, as it has once a statement on a table is prepared.
bool StoresUtf16(sqlite3* pDb)
{
    char szEncoding[16];
    ReadPragma(pDb, "PRAGMA encoding", szEncoding);
    return sqlite3_strnicmp(szEncoding, "UTF-16", 6) == 0;
}

// Which file a path named when it was opened, so that a further connection
// can tell it reached the same file and not one that replaced it.
struct FileIdentity {
    std::uint64_t nDevice = 0;
    std::uint64_t nInode = 0;
    bool operator==(const FileIdentity& other) const noexcept
    {
        return nDevice == other.nDevice && nInode == other.nInode;
    }
};

// The open database handle and what goes with it. Shared by the connection
// and its cursors, so that a cursor still open when the database is closed
// keeps working; the handle closes when the last of them goes.
//
// Thread safety: any thread may use it; every call on the database handle is
// made with Mutex() held, and the kept statements are guarded by it.
class SqliteState {
public:
    SqliteState(sqlite3* pDb, CString strDescription, FileIdentity identity) noexcept
        : m_pDb(pDb), m_strDescription(std::move(strDescription)), m_identity(identity)
    {
    }
    ~SqliteState()
    {
        m_idle.Clear();   // finalise before closing
        sqlite3_close_v2(m_pDb);
    }
    SqliteState(const SqliteState&) = delete;
    SqliteState& operator=(const SqliteState&) = delete;

    sqlite3* Db() const noexcept { return m_pDb; }
    QelDb::Mutex& Mutex() noexcept QEL_RETURN_CAPABILITY(m_mutex) { return m_mutex; }
    const CString& Description() const noexcept { return m_strDescription; }
    const FileIdentity& Identity() const noexcept { return m_identity; }

    // Raises CDBException for the call that just failed.
    [[noreturn]] void Fail(const CString& strWhat) const QEL_REQUIRES(m_mutex)
    {
        const void* pMessage = sqlite3_errmsg16(m_pDb);
        CString strWhy = pMessage != nullptr ? CString(static_cast<LPCTSTR>(pMessage)) : CString(_T("out of memory"));
        AfxThrowDBException(strWhat + _T(": ") + strWhy, CString(), sqlite3_extended_errcode(m_pDb));
    }

    // A statement for a query's text or a record set's shape, from the cache
    // or newly prepared: a shape seen before is found without forming its
    // text.
    template <typename Key>
    std::unique_ptr<Statement> Acquire(const Key& key) QEL_REQUIRES(m_mutex)
    {
        if (std::unique_ptr<Statement> pIdle = m_idle.Take([&key](const Statement& idle) { return idle.key.Matches(key); }))
            return pIdle;
        auto pStatement = std::make_unique<Statement>();
        pStatement->key = StatementKey(key);
        Prepare(*pStatement);
        return pStatement;
    }

    // Takes back a statement whose cursor is done: reset, and kept for the
    // next query with the same text or shape, which binds every parameter
    // anew.
    void Release(std::unique_ptr<Statement>&& pStatement) noexcept QEL_REQUIRES(m_mutex)
    {
        sqlite3_reset(pStatement->pStmt);
        pStatement->bFirstStep = true;
        // One dropped, or not kept for lack of memory, is finalised here,
        // under the mutex.
        m_idle.Keep(std::move(pStatement));
    }

private:

    void Prepare(Statement& statement) QEL_REQUIRES(m_mutex)
    {
        const CString& strSql = statement.key.strSql;
        const int rc = sqlite3_prepare16_v3(m_pDb, strSql.GetString(), strSql.GetLength() * 2,
                                            SQLITE_PREPARE_PERSISTENT, &statement.pStmt, nullptr);
        if (rc != SQLITE_OK)
            Fail(_T("Cannot run query '") + strSql + _T("' on ") + m_strDescription);
        if (statement.pStmt == nullptr)
            AfxThrowDBException(_T("Cannot run query '") + strSql + _T("' on ") + m_strDescription +
                                _T(": the query is empty"));
        statement.ReadNames();
        statement.bUtf16 = StoresUtf16(m_pDb);
    }

    sqlite3* m_pDb;
    QelDb::Mutex m_mutex;
    CString m_strDescription;
    FileIdentity m_identity;
    StatementCache<std::unique_ptr<Statement>, kStatementCacheSize> m_idle QEL_GUARDED_BY(m_mutex);
};

// A further connection that would reach another file than the handle's.
struct FileReplaced {};

// What every connection of a handle is set to at open.
struct Tuning {
    int nMemoryMapMiB = kDefaultMemoryMapMiB;
    int nPageCacheMiB = kDefaultPageCacheMiB;
};

struct FileIdentity;
std::shared_ptr<SqliteState> OpenState(const std::string& strPath, int nFlags, const CString& strDescription,
                                       const Tuning& tuning, const FileIdentity* pExpected = nullptr);

// The connections of one CQelDatabase to its file. The first one runs every
// statement of ExecuteSQL, so that a caller's transaction and its temporary
// tables stay on one connection. Which connection a query reads on depends on
// what the handle may do, kept in m_route (see Route).
//
// Thread safety: Take and GiveBack may be called from any thread; the idle
// list and the count of further connections in use are guarded by m_mutex.
// The route is one atomic value, set under the first connection's mutex by
// the only statements that can change it (ExecuteSQL's), so a query never
// waits on the first connection to learn it.
class SqlitePool {
public:
    SqlitePool(std::shared_ptr<SqliteState> pFirst, std::string strPath, int nFlags, std::size_t nMaxConnections,
               const Tuning& tuning)
        : m_pFirst(std::move(pFirst)), m_strPath(std::move(strPath)), m_nFlags(nFlags & ~SQLITE_OPEN_CREATE),
          m_nMaxConnections(nMaxConnections), m_tuning(tuning)
    {
        // So that taking and giving back never allocate.
        m_aIdle.reserve(nMaxConnections);
        m_aBusy.reserve(nMaxConnections);
        Lock<Mutex> lock(m_pFirst->Mutex());
        LearnFirstState();
    }

    SqliteState& First() const noexcept { return *m_pFirst; }

    // The connection for one query, until GiveBack.
    std::shared_ptr<SqliteState> Take()
    {
        const Route route = m_route.load(std::memory_order_acquire);
        if (route != Route::FurtherOnly) {
            // The first connection when no query holds it: the common case,
            // decided without a lock.
            int nNone = 0;
            if (m_nFirstQueries.compare_exchange_strong(nNone, 1))
                return m_pFirst;
        }
        if (route != Route::FirstOnly) {
            if (std::shared_ptr<SqliteState> pState = TakeFurther())
                return pState;
            // Past the limit a handle that writes shares a further connection
            // in use: the query may read the older commit that connection's
            // other query reads, but never the first connection's write in
            // the middle of a list.
            if (route == Route::FurtherOnly) {
                if (std::shared_ptr<SqliteState> pState = ShareFurther())
                    return pState;
                // None in use yet (the others still opening): one of this
                // query's own, closed when it is given back; a failure to
                // open it raises rather than read on the writing connection.
                return OpenFurther();
            }
        }
        // Past the limit, or no further connection to be had: share.
        m_nFirstQueries.fetch_add(1);
        return m_pFirst;
    }

    void GiveBack(std::shared_ptr<SqliteState>&& pState) noexcept
    {
        if (pState == m_pFirst) {
            m_nFirstQueries.fetch_sub(1);
            pState.reset();
            return;
        }
        Lock<Mutex> lock(m_mutex);
        // One not found was opened for its query alone (OpenFurther), and closes here.
        for (auto it = m_aBusy.begin(); it != m_aBusy.end(); ++it) {
            if (it->pState != pState)
                continue;
            if (--it->nQueries == 0) {
                m_aBusy.erase(it);
                --m_nOthers;
                m_aIdle.push_back(std::move(pState));   // room reserved
            }
            break;
        }
        pState.reset();
    }

    // Closes the idle further connections: in WAL mode every connection holds
    // the file open, and some statements (leaving WAL mode, for one) need it
    // to themselves.
    void CloseIdle() noexcept
    {
        Lock<Mutex> lock(m_mutex);
        for (auto& pState : m_aIdle)
            pState.reset();
        m_aIdle.clear();
    }

    // Relearns, after a statement of ExecuteSQL, what it may have changed.
    void LearnFirstState() noexcept QEL_REQUIRES(First().Mutex())
    {
        sqlite3* pDb = m_pFirst->Db();
        Route route = Route::FirstThenFurther;
        if (m_nMaxConnections == 1 || sqlite3_get_autocommit(pDb) == 0) {
            // In a caller's transaction its queries must see its own writes,
            // which only the first connection does.
            route = Route::FirstOnly;
        } else if ((m_nFlags & SQLITE_OPEN_READONLY) == 0) {
            char szMode[16];
            ReadPragma(pDb, "PRAGMA journal_mode", szMode);
            route = sqlite3_stricmp(szMode, "wal") == 0 ? Route::FurtherOnly : Route::FirstOnly;
        }
        m_route.store(route, std::memory_order_release);
    }

private:
    // An idle further connection or a new one, or null when the limit is
    // reached or none can be opened.
    std::shared_ptr<SqliteState> TakeFurther()
    {
        {
            Lock<Mutex> lock(m_mutex);
            if (!m_aIdle.empty()) {
                std::shared_ptr<SqliteState> pState = std::move(m_aIdle.back());
                m_aIdle.pop_back();
                ++m_nOthers;
                m_aBusy.push_back({pState, 1});   // room reserved
                return pState;
            }
            if (m_nOthers + 1 >= m_nMaxConnections)
                return nullptr;
            ++m_nOthers;   // taken before opening, so the limit holds
        }
        std::shared_ptr<SqliteState> pState;
        bool bReplaced = false;
        try {
            pState = OpenState(m_strPath, m_nFlags, m_pFirst->Description(), m_tuning, &m_pFirst->Identity());
        }
        catch (const FileReplaced&) {
            bReplaced = true;
        }
        catch (...) {
            // The file may be gone or the process out of handles: share.
        }
        Lock<Mutex> lock(m_mutex);
        if (pState) {
            m_aBusy.push_back({pState, 1});   // room reserved
            return pState;
        }
        --m_nOthers;
        if (bReplaced) {
            // Reading on would read another file than the handle's.
            AfxThrowDBException(_T("Cannot run a query on ") + m_pFirst->Description() +
                                _T(": the file at that path has been replaced since the database was ")
                                _T("opened; open the database again to read the new file"));
        }
        return nullptr;
    }

    // A connection of the handle's file beyond those the pool keeps.
    std::shared_ptr<SqliteState> OpenFurther()
    {
        try {
            return OpenState(m_strPath, m_nFlags, m_pFirst->Description(), m_tuning, &m_pFirst->Identity());
        }
        catch (const FileReplaced&) {
            AfxThrowDBException(_T("Cannot run a query on ") + m_pFirst->Description() +
                                _T(": the file at that path has been replaced since the database was ")
                                _T("opened; open the database again to read the new file"));
        }
    }

    // A further connection in use, or null when none is.
    std::shared_ptr<SqliteState> ShareFurther()
    {
        Lock<Mutex> lock(m_mutex);
        if (m_aBusy.empty())
            return nullptr;
        Busy& busy = m_aBusy[m_nNextShared++ % m_aBusy.size()];
        ++busy.nQueries;
        return busy.pState;
    }

    const std::shared_ptr<SqliteState> m_pFirst;
    const std::string m_strPath;
    const int m_nFlags;
    // Where a query reads. A statement of ExecuteSQL runs on the first
    // connection, and a query reading on that connection meanwhile would see
    // the rows it writes as it writes them, mixing two commits in one list.
    enum class Route {
        // A read-only handle, which writes nothing: the first connection
        // while it is free, further ones beside it.
        FirstThenFurther,
        // A handle that writes, in WAL mode: never the first connection, so
        // that every query reads one commit of its own while the handle
        // writes (readers and the writer do not block each other there).
        FurtherOnly,
        // In a caller's transaction, with Connections=1, or a handle that
        // writes with a rollback journal, where a write waits until no other
        // connection reads and a thread reading on a further connection while
        // it writes would wait on itself: the first connection alone, as a
        // single connection would.
        FirstOnly,
    };

    const std::size_t m_nMaxConnections;
    const Tuning m_tuning;
    Mutex m_mutex;
    std::atomic<int> m_nFirstQueries{0};                // cursors on the first connection
    std::atomic<Route> m_route{Route::FirstOnly};
    // A further connection in use, and how many queries read on it.
    struct Busy {
        std::shared_ptr<SqliteState> pState;
        int nQueries;
    };
    std::size_t m_nOthers QEL_GUARDED_BY(m_mutex) = 0;  // further connections in use or opening
    std::vector<Busy> m_aBusy QEL_GUARDED_BY(m_mutex);
    std::size_t m_nNextShared QEL_GUARDED_BY(m_mutex) = 0;
    std::vector<std::shared_ptr<SqliteState>> m_aIdle QEL_GUARDED_BY(m_mutex);  // further connections not in use
};

// The storage of the last cursor destroyed, for the next one.
class SqliteCursor;
SpareBlock<SqliteCursor> g_spareCursor;

// Thread safety: one thread at a time, as every cursor; the rows of a run it
// hands out without a lock, each call on its connection it makes with the
// connection's lock held.
class SqliteCursor final : public Cursor {
public:
    static void* operator new(std::size_t nBytes) { return g_spareCursor.Allocate(nBytes); }
    static void operator delete(void* pBlock) noexcept { g_spareCursor.Deallocate(pBlock); }

    // The statement's first run of rows was read under the same lock as its
    // binding: nRows of them, ended as rc says (see Statement::ReadAhead).
    SqliteCursor(std::shared_ptr<SqlitePool> pPool, std::shared_ptr<SqliteState> pState,
                 std::unique_ptr<Statement>&& pStatement, std::size_t nRows, bool bUnread, int rc) noexcept
        : m_pPool(std::move(pPool)), m_pState(std::move(pState)), m_pStatement(std::move(pStatement)),
          m_statement(*m_pStatement)
    {
        TakeRun(nRows, bUnread, rc);
    }
    ~SqliteCursor() override
    {
        {
            Lock<Mutex> lock(m_pState->Mutex());
            m_pState->Release(std::move(m_pStatement));
        }
        m_pPool->GiveBack(std::move(m_pState));
    }

    // Hands out the rows read ahead without a lock; reads the next run under
    // one when they are used up. The reads that follow touch only the
    // cursor's own copy of the row.
    bool Next() override
    {
        if (++m_nCurrent < m_nRows) {
            m_held.pValues = m_statement.aRows.data() + m_nCurrent * m_nColumns;
            return true;
        }
        return NextRun();
    }

    int ColumnCount() const override { return static_cast<int>(m_statement.astrNames.size()); }
    const CString* ColumnNames() const noexcept override { return m_statement.astrNames.data(); }
    const HeldRow* Held() const noexcept override { return &m_held; }
    const CString& ColumnName(int nColumn) const override
    {
        const std::vector<CString>& astrNames = m_statement.astrNames;
        if (static_cast<std::size_t>(static_cast<unsigned>(nColumn)) >= astrNames.size())
            FailNoSuchColumn(m_statement.key.strSql, m_pState->Description(), nColumn,
                             static_cast<int>(astrNames.size()));
        return astrNames[static_cast<std::size_t>(nColumn)];
    }

    // The common values are handed out here and the rest out of line, so
    // that these reads need no stack frame of their own.
    IntRead ReadInt64(int nColumn, std::int64_t& nValue) override
    {
        const ColumnValue& value = Current(nColumn);
        if (value.nKind == HeldValue::kInteger) {
            nValue = value.nInteger;
            return IntRead::Ok;
        }
        return OtherInt64(nColumn, value, nValue);
    }

    bool ReadText(int nColumn, CString& strValue) override
    {
        const ColumnValue& value = Current(nColumn);
        if (value.nKind == HeldValue::kUtf8Text) {
            // Decoded by length, so embedded NULs and surrogate pairs arrive
            // as stored; SQLite's own UTF-16 would cost a conversion and a copy.
            strValue.SetUtf8(Utf8Of(value));
            return true;
        }
        return OtherText(value, strValue);
    }

private:
    // The run's rows are used up: the next run, read under the lock. Out of
    // line, so that handing out a row of the run needs no stack frame.
    [[gnu::noinline]] bool NextRun()
    {
        m_nCurrent = m_nRows;
        m_held.pValues = nullptr;
        if (m_bDone)
            return false;   // stepping again would start the query over
        if (!m_strError.IsEmpty()) {
            m_bDone = true;
            AfxThrowDBException(m_strError, CString(), m_nErrorCode);
        }
        Lock<Mutex> lock(m_pState->Mutex());
        int rc = SQLITE_ROW;
        std::size_t nRows = 0;
        try {
            nRows = m_statement.ReadAhead(m_pState->Db(), m_bUnread, rc);
        }
        catch (...) {
            m_nRows = 0;
            m_nCurrent = 0;
            throw;
        }
        if (nRows == 0 && rc != SQLITE_ROW && rc != SQLITE_DONE) {
            m_bDone = true;
            m_pState->Fail(FailedRead());
        }
        TakeRun(nRows, m_bUnread, rc);
        m_nCurrent = 0;
        if (nRows == 0)
            return false;
        m_held.pValues = m_statement.aRows.data();
        return true;
    }

    const ColumnValue& Current(int nColumn) const
    {
        // A negative column is a large one here.
        if (static_cast<std::size_t>(static_cast<unsigned>(nColumn)) >= m_nColumns || m_held.pValues == nullptr)
            FailNoValue(nColumn);
        return m_held.pValues[nColumn];
    }

    [[noreturn, gnu::noinline, gnu::cold]] void FailNoValue(int nColumn) const
    {
        if (static_cast<std::size_t>(static_cast<unsigned>(nColumn)) >= m_nColumns)
            FailNoSuchColumn(m_statement.key.strSql, m_pState->Description(), nColumn, static_cast<int>(m_nColumns));
        FailNoCurrentRow(m_statement.key.strSql, m_pState->Description(), nColumn);
    }

    [[gnu::noinline]] IntRead OtherInt64(int nColumn, const ColumnValue& value, std::int64_t& nValue) const
    {
        switch (value.nKind) {
        case HeldValue::kNull:
            return IntRead::Null;
        case HeldValue::kInteger:
            nValue = value.nInteger;
            return IntRead::Ok;
        case kReal:
            return IntegerFromReal(RealOf(value), nValue);
        case HeldValue::kUtf8Text:
        case kUtf16Text: {
            // Text is an integer only in a column declared as text, where a
            // filter compares its values as text too. In a column of no
            // declared type an equality filter never matches text, so text
            // read as a number there would be listed by one query and missed
            // by another: it is no integer.
            // In a text column a filter compares the integer's own text, so
            // only that form ("7", not "07", "+7" or "-0") is the integer.
            const ColumnKind eKind = m_statement.abTextAffinity[static_cast<std::size_t>(nColumn)]
                                         ? ColumnKind::CanonicalText
                                         : ColumnKind::Untyped;
            if (value.nKind == kUtf16Text)
                return IntegerFromColumnText(eKind, Utf16Of(value), nValue);
            return IntegerFromColumnText(eKind, Utf8Of(value), nValue);
        }
        case kBlob:
        default:
            return IntRead::NotInteger;
        }
    }

    [[gnu::noinline]] bool OtherText(const ColumnValue& value, CString& strValue) const
    {
        switch (value.nKind) {
        case HeldValue::kNull:
            strValue.Empty();
            return false;
        case HeldValue::kInteger:
            FormatDecimal(value.nInteger, strValue);
            return true;
        default:
            if (value.nKind == kUtf16Text) {
                const tstring_view units = Utf16Of(value);
                strValue.SetString(units.data(), static_cast<int>(units.size()));
                return true;
            }
            // A real's text as SQLite renders it, a blob's bytes as text.
            strValue.SetUtf8(Utf8Of(value));
            return true;
        }
    }

    std::string_view Utf8Of(const ColumnValue& value) const noexcept
    {
        return {m_statement.text.Data() + value.nOffset, value.nBytes};
    }

    // The stored units, copied out of the bytes, which need not be aligned.
    tstring_view Utf16Of(const ColumnValue& value) const
    {
        m_strUnits.resize(value.nBytes / sizeof(TCHAR));
        std::memcpy(m_strUnits.data(), m_statement.text.Data() + value.nOffset, m_strUnits.size() * sizeof(TCHAR));
        return {m_strUnits.data(), m_strUnits.size()};
    }

    CString FailedRead() const
    {
        return _T("Cannot read the rows of query '") + m_statement.key.strSql + _T("' on ") + m_pState->Description();
    }

    // Takes a run of rows just read. A run that ended on a failed step is
    // handed out first; the failure, as SQLite told it then, comes after.
    // Holds the mutex.
    void TakeRun(std::size_t nRows, bool bUnread, int rc) noexcept
    {
        m_nRows = nRows;
        m_nCurrent = static_cast<std::size_t>(-1);
        m_nColumns = m_statement.astrNames.size();
        m_held.pValues = nullptr;
        m_held.pText = m_statement.text.Data();
        m_bUnread = bUnread;
        m_bDone = rc == SQLITE_DONE;
        if (rc != SQLITE_ROW && rc != SQLITE_DONE && nRows > 0) {
            try {
                const void* pMessage = sqlite3_errmsg16(m_pState->Db());
                m_strError = FailedRead() + _T(": ") +
                             (pMessage != nullptr ? CString(static_cast<LPCTSTR>(pMessage)) : CString(_T("out of memory")));
                m_nErrorCode = sqlite3_extended_errcode(m_pState->Db());
            }
            catch (...) {
                m_bDone = true;   // no room even for the message: the rows end there
            }
        }
    }

    std::shared_ptr<SqlitePool> m_pPool;   // declared first: it outlives the state
    std::shared_ptr<SqliteState> m_pState;
    std::unique_ptr<Statement> m_pStatement;
    Statement& m_statement;       // *m_pStatement, until the destructor gives it back
    std::size_t m_nRows = 0;      // rows of the current run
    std::size_t m_nCurrent = 0;   // the current one among them; m_nRows when there is none
    std::size_t m_nColumns = 0;   // of each row of the run
    HeldRow m_held;               // the current row's values; none when there is no row
    bool m_bUnread = false;       // SQLite stands on a row not yet read ahead
    bool m_bDone = false;         // SQLite has no more rows
    CString m_strError;           // a failed step, to raise once the rows before it are handed out
    long m_nErrorCode = 0;
    mutable tstring m_strUnits;   // UTF-16 text of the current value, aligned
};

// Thread safety: any thread, several at once; what they share is the pool's.
class SqliteConnection final : public Connection {
public:
    explicit SqliteConnection(std::shared_ptr<SqlitePool> pPool) noexcept : m_pPool(std::move(pPool)) {}

    std::unique_ptr<Cursor> Query(const CString& strSql, const std::vector<std::int64_t>& anParams) override
    {
        return Run(strSql, anParams);
    }

    std::unique_ptr<Cursor> Select(const QueryShape& shape, const std::vector<std::int64_t>& anParams) override
    {
        return Run(shape, anParams);
    }

    void Execute(const CString& strSql) override
    {
        const std::string strUtf8 = strSql.ToUtf8();
        m_pPool->CloseIdle();
        SqliteState& state = m_pPool->First();
        Lock<Mutex> lock(m_pPool->First().Mutex());   // spelt so that the analysis sees the first's
        char* pszError = nullptr;
        const int rc = sqlite3_exec(state.Db(), strUtf8.c_str(), nullptr, nullptr, &pszError);
        const int nNative = sqlite3_extended_errcode(state.Db());   // before the pragma below resets it
        m_pPool->LearnFirstState();
        if (rc == SQLITE_OK)
            return;
        const CString strWhy = CString::FromUtf8(pszError != nullptr ? pszError : sqlite3_errstr(rc));
        sqlite3_free(pszError);
        AfxThrowDBException(_T("Cannot execute SQL on ") + state.Description() + _T(": ") + strWhy, CString(), nNative);
    }

    CString Describe() const override { return m_pPool->First().Description(); }

private:
    // The query by text or by shape: its statement, bound to anParams.
    template <typename Key>
    std::unique_ptr<Cursor> Run(const Key& key, const std::vector<std::int64_t>& anParams)
    {
        std::shared_ptr<SqliteState> pState = m_pPool->Take();
        // Given back unless a cursor takes it over.
        struct Taken {
            SqlitePool& pool;
            std::shared_ptr<SqliteState>& pState;
            ~Taken()
            {
                if (pState)
                    pool.GiveBack(std::move(pState));
            }
        } taken{*m_pPool, pState};

        SqliteState& state = *pState;
        Lock<Mutex> lock(state.Mutex());
        std::unique_ptr<Statement> pStatement = state.Acquire(key);
        Statement& statement = *pStatement;
        if (sqlite3_bind_parameter_count(statement.pStmt) != static_cast<int>(anParams.size()))
            AfxThrowDBException(_T("Cannot run query '") + statement.key.strSql + _T("' on ") + state.Description() +
                                _T(": the number of parameters does not match"));
        for (std::size_t i = 0; i < anParams.size(); ++i) {
            if (sqlite3_bind_int64(statement.pStmt, static_cast<int>(i + 1), anParams[i]) != SQLITE_OK)
                state.Fail(_T("Cannot bind the parameters of query '") + statement.key.strSql + _T("' on ") + state.Description());
        }
        // The first run of rows under the same lock, as the record sets step
        // at once.
        bool bUnread = false;
        int rc = SQLITE_ROW;
        const std::size_t nRows = statement.ReadAhead(state.Db(), bUnread, rc);
        if (nRows == 0 && rc != SQLITE_ROW && rc != SQLITE_DONE)
            state.Fail(_T("Cannot read the rows of query '") + statement.key.strSql + _T("' on ") + state.Description());
        // Nothing may throw once the cursor exists: its destructor takes the mutex.
        return std::make_unique<SqliteCursor>(m_pPool, std::move(pState), std::move(pStatement), nRows, bUnread, rc);
    }

    std::shared_ptr<SqlitePool> m_pPool;
};

bool ParseFlag(const CString& strValue, bool& bFlag) noexcept
{
    static const LPCTSTR kTrue[] = {_T("1"), _T("yes"), _T("true")};
    static const LPCTSTR kFalse[] = {_T("0"), _T("no"), _T("false")};
    for (LPCTSTR lpsz : kTrue) {
        if (strValue.CompareNoCase(lpsz) == 0) {
            bFlag = true;
            return true;
        }
    }
    for (LPCTSTR lpsz : kFalse) {
        if (strValue.CompareNoCase(lpsz) == 0) {
            bFlag = false;
            return true;
        }
    }
    return false;
}

// A whole number from nLeast to nMost, in decimal digits alone.
bool ParseCount(const CString& strValue, std::size_t nLeast, std::size_t nMost, std::size_t& nCount) noexcept
{
    const int nLength = strValue.GetLength();
    if (nLength == 0 || nLength > 9)
        return false;
    std::size_t n = 0;
    for (int i = 0; i < nLength; ++i) {
        const TCHAR ch = strValue[i];
        if (ch < _T('0') || ch > _T('9'))
            return false;
        n = n * 10 + static_cast<std::size_t>(ch - _T('0'));
    }
    if (n < nLeast || n > nMost)
        return false;
    nCount = n;
    return true;
}

std::size_t DefaultConnections() noexcept
{
    const std::size_t nProcessors = std::thread::hardware_concurrency();
    return std::min(kMaxConnections, std::max(kMinDefaultConnections, nProcessors));
}

// What a path names, when it is not a file a database can be read from.
const TCHAR* NotAFile(std::filesystem::file_type type) noexcept
{
    using std::filesystem::file_type;
    switch (type) {
    case file_type::regular:
    case file_type::not_found:
        return nullptr;
    case file_type::directory:
        return _T("it is a directory, not a database file");
    case file_type::fifo:
        return _T("it is a named pipe, not a database file");
    case file_type::character:
        return _T("it is a character device, not a database file");
    case file_type::block:
        return _T("it is a block device, not a database file");
    case file_type::socket:
        return _T("it is a socket, not a database file");
    default:
        return _T("it is not a regular file");
    }
}

CString SystemError(int nError)
{
    if (nError == EACCES)
        return _T("permission denied (the file may not be read)");
    return CString::FromUtf8(std::strerror(nError));
}

// Refuses, before SQLite opens it, anything but a regular file (or a missing
// one that is to be created): opening a named pipe would block, and a device
// is no database.
void CheckFile(const std::string& strPath, int nFlags, const CString& strCannot)
{
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(std::filesystem::u8path(strPath), ec);
    if (status.type() == std::filesystem::file_type::not_found) {
        if ((nFlags & SQLITE_OPEN_CREATE) == 0)
            AfxThrowDBException(strCannot + _T(": the file does not exist"), CString(), SQLITE_CANTOPEN);
        return;
    }
    if (ec)
        AfxThrowDBException(strCannot + _T(": ") + SystemError(ec.value()), CString(), SQLITE_CANTOPEN);
    if (const TCHAR* pszWhat = NotAFile(status.type()))
        AfxThrowDBException(strCannot + _T(": ") + pszWhat, CString(), SQLITE_CANTOPEN);
}

#if !defined(_WIN32)
// SQLite's own open of the path is the one that decides which file the
// handle reads, so that is where the file is checked: SQLite's Unix file
// layer lets its open(2) be replaced, and while OpenState has SQLite open a
// database the replacement opens the path without blocking (a named pipe
// would wait for a writer), reads what the descriptor is with fstat, and
// refuses anything but a regular file, or for a further connection another
// file than the first one's. Checking the name before and reading its
// identity after (stat) left a moment on either side in which another file
// could take its place. Other opens go through unchanged.
using OpenFunction = int (*)(const char*, int, int);
// The file layer's own, set before the replacement is installed, for any
// thread that SQLite calls the replacement on.
std::atomic<OpenFunction> g_pfnOpen{nullptr};
const char* g_pszVfs = nullptr;     // whose open was replaced

// One OpenState's open, for the replaced open(2) on the same thread.
struct OpenGuard {
    const FileIdentity* pExpected = nullptr;
    std::string strPath;   // as SQLite opens it: the first open of the guard's
    FileIdentity identity;
    mode_t nMode = 0;
    bool bOpened = false;
    bool bRefused = false;
};
thread_local OpenGuard* t_pGuard = nullptr;

int GuardedOpen(const char* pszPath, int nFlags, int nMode)
{
    const OpenFunction pfnOpen = g_pfnOpen.load(std::memory_order_acquire);
    OpenGuard* const pGuard = t_pGuard;
    if (pGuard == nullptr)
        return pfnOpen(pszPath, nFlags, nMode);
    // SQLite may try again read-only, or open /dev/null to fill a low slot
    // first: the path it opened first is the database.
    if (pGuard->strPath.empty()) {
        try {
            pGuard->strPath = pszPath;
        } catch (...) {   // nothing may pass through SQLite's C code
            errno = ENOMEM;
            return -1;
        }
    }
    else if (pGuard->strPath != pszPath)
        return pfnOpen(pszPath, nFlags, nMode);
    const int fd = pfnOpen(pszPath, nFlags | O_NONBLOCK, nMode);
    if (fd < 0)
        return fd;
    struct stat info;
    if (fstat(fd, &info) != 0) {
        const int nError = errno;
        close(fd);
        errno = nError;
        return -1;
    }
    pGuard->nMode = info.st_mode;
    pGuard->identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    if (!S_ISREG(info.st_mode) || (pGuard->pExpected != nullptr && !(pGuard->identity == *pGuard->pExpected))) {
        pGuard->bRefused = true;
        close(fd);
        errno = EISDIR;   // what makes SQLite give up rather than try read-only
        return -1;
    }
    // A regular file's reads never wait; the file is left as SQLite asked.
    const int nStatus = fcntl(fd, F_GETFL);
    if (nStatus != -1)
        (void)fcntl(fd, F_SETFL, nStatus & ~O_NONBLOCK);
    pGuard->bOpened = true;
    return fd;
}

// Once, before the first open: the default file layer's open replaced, where
// it lets itself be (SQLite's Unix layer does).
void GuardOpens() noexcept
{
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_vfs* pVfs = sqlite3_vfs_find(nullptr);
        if (pVfs == nullptr || pVfs->iVersion < 3 || pVfs->xGetSystemCall == nullptr ||
            pVfs->xSetSystemCall == nullptr)
            return;
        const auto pfnOpen = reinterpret_cast<OpenFunction>(pVfs->xGetSystemCall(pVfs, "open"));
        if (pfnOpen == nullptr)
            return;
        g_pfnOpen.store(pfnOpen, std::memory_order_release);
        if (pVfs->xSetSystemCall(pVfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(GuardedOpen)) == SQLITE_OK)
            g_pszVfs = pVfs->zName;
    });
}

// What a refused path named, as CheckFile says it.
const TCHAR* NotAFile(mode_t nMode) noexcept
{
    using std::filesystem::file_type;
    if (S_ISDIR(nMode))
        return NotAFile(file_type::directory);
    if (S_ISFIFO(nMode))
        return NotAFile(file_type::fifo);
    if (S_ISCHR(nMode))
        return NotAFile(file_type::character);
    if (S_ISBLK(nMode))
        return NotAFile(file_type::block);
    if (S_ISSOCK(nMode))
        return NotAFile(file_type::socket);
    return NotAFile(file_type::unknown);
}
#else
// Windows has no named pipes or devices at a path SQLite would open, and
// lets no file take the place of one that is open.
struct OpenGuard {
    const FileIdentity* pExpected = nullptr;
    FileIdentity identity;
    bool bOpened = false;
    bool bRefused = false;
};
void GuardOpens() noexcept {}
const char* const g_pszVfs = nullptr;
#endif

// Sets the guard of this thread's opens for one OpenState.
class GuardScope {
public:
    explicit GuardScope(OpenGuard& guard) noexcept
    {
#if !defined(_WIN32)
        if (g_pszVfs != nullptr)
            t_pGuard = &guard;
#else
        (void)guard;
#endif
    }
    ~GuardScope()
    {
#if !defined(_WIN32)
        t_pGuard = nullptr;
#endif
    }
    GuardScope(const GuardScope&) = delete;
    GuardScope& operator=(const GuardScope&) = delete;
};

FileIdentity IdentifyFile(const std::string& strPath) noexcept
{
    FileIdentity identity;
#if !defined(_WIN32)
    struct stat info;
    if (stat(strPath.c_str(), &info) == 0) {
        identity.nDevice = static_cast<std::uint64_t>(info.st_dev);
        identity.nInode = static_cast<std::uint64_t>(info.st_ino);
    }
#else
    (void)strPath;   // no inode numbers to compare
#endif
    return identity;
}

std::shared_ptr<SqliteState> OpenState(const std::string& strPath, int nFlags, const CString& strDescription,
                                       const Tuning& tuning, const FileIdentity* pExpected)
{
    const CString strCannot = _T("Cannot open ") + strDescription;
    // For a clear message; what is opened is checked again as it is opened.
    CheckFile(strPath, nFlags, strCannot);
    if (g_sqliteOpenHooks.pfnChecked != nullptr)
        g_sqliteOpenHooks.pfnChecked(strPath);
    OpenGuard guard;
    guard.pExpected = pExpected;
    sqlite3* pDb = nullptr;
    int rc = SQLITE_OK;
    {
        const GuardScope scope(guard);
        rc = sqlite3_open_v2(strPath.c_str(), &pDb, nFlags, g_pszVfs);
    }
    if (g_sqliteOpenHooks.pfnOpened != nullptr)
        g_sqliteOpenHooks.pfnOpened(strPath);
#if !defined(_WIN32)
    if (guard.bRefused) {
        sqlite3_close(pDb);
        if (S_ISREG(guard.nMode))
            throw FileReplaced{};
        AfxThrowDBException(strCannot + _T(": ") + NotAFile(guard.nMode), CString(), SQLITE_CANTOPEN);
    }
#endif
    if (rc != SQLITE_OK) {
        CString strWhy = CString::FromUtf8(pDb != nullptr ? sqlite3_errmsg(pDb) : sqlite3_errstr(rc));
        const long nNative = pDb != nullptr ? sqlite3_extended_errcode(pDb) : rc;
        if (pDb != nullptr && sqlite3_system_errno(pDb) == EACCES)
            strWhy = SystemError(EACCES);
        sqlite3_close(pDb);
        AfxThrowDBException(strCannot + _T(": ") + strWhy, CString(), nNative);
    }
    // The file of the descriptor SQLite opened; by the path only where its
    // file layer took a descriptor it already had for that file (one left
    // open by a closed connection while another held a lock) or lets its
    // open be replaced nowhere.
    const FileIdentity identity = guard.bOpened ? guard.identity : IdentifyFile(strPath);
    if (pExpected != nullptr && !(identity == *pExpected)) {
        sqlite3_close(pDb);
        throw FileReplaced{};
    }
    std::shared_ptr<SqliteState> pState;
    try {
        pState = std::make_shared<SqliteState>(pDb, strDescription, identity);
    }
    catch (...) {
        sqlite3_close(pDb);
        throw;
    }

    // Not shared yet: the lock is taken for the rule that every call on the
    // handle holds it, at the cost of one uncontended lock per open.
    Lock<Mutex> lock(pState->Mutex());
    sqlite3_busy_timeout(pDb, kBusyTimeoutMs);
    // Through the pragma: the file control of the same name alone leaves the
    // pager reading by copies. SQLite lowers the size to its own limit where
    // that is less.
    std::string strTuning = "PRAGMA mmap_size=" + std::to_string(std::int64_t{tuning.nMemoryMapMiB} << 20);
    if (tuning.nPageCacheMiB != 0)
        strTuning += ";PRAGMA cache_size=-" + std::to_string(tuning.nPageCacheMiB * 1024);
    sqlite3_exec(pDb, strTuning.c_str(), nullptr, nullptr, nullptr);
    // SQLite reads a file lazily; reading the schema now makes a file that is
    // no database, or a damaged one, fail here rather than at the first query.
    const int rcSchema = sqlite3_exec(pDb, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    if ((rcSchema & 0xff) == SQLITE_CORRUPT)
        pState->Fail(strCannot + _T(": the database is damaged"));
    if (rcSchema != SQLITE_OK)
        pState->Fail(strCannot);
    return pState;
}

// A relative name is fixed against the working folder of the open, so that
// the handle's further connections, opened later, reach the same file
// whatever folder the process has moved to since; this also keeps a name
// that SQLite would read as something other than a file (":memory:",
// "file:..." URIs, names it might give meaning to later) a plain file name.
void AnchorFileName(std::string& strPath, const CString& strCannot)
{
    const bool bAbsolute = strPath[0] == '/'
#if defined(_WIN32)
                           || strPath[0] == '\\' || (strPath.size() > 1 && strPath[1] == ':')
#endif
        ;
    if (bAbsolute)
        return;
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::u8path(strPath), ec);
    if (ec)
        AfxThrowDBException(strCannot + _T(": the name is relative and the working folder cannot be read (") +
                                SystemError(ec.value()) + _T(")"),
                            CString(), SQLITE_CANTOPEN);
    strPath = absolute.u8string();
}

}  // namespace

std::unique_ptr<Connection> OpenSqlite(const ConnectString& connect, const OpenOptions& options)
{
    const CString* pstrPath = connect.Find(_T("Database"));
    if (pstrPath == nullptr || pstrPath->IsEmpty())
        AfxThrowDBException(_T("Cannot open an SQLite database: the connection string '") + connect.Masked() +
                            _T("' names no Database"));
    const CString strDescription = _T("SQLite database '") + *pstrPath + _T("'");
    const CString strCannot = _T("Cannot open ") + strDescription;

    for (const auto& item : connect.Items()) {
        if (item.first.CompareNoCase(_T("Engine")) != 0 && item.first.CompareNoCase(_T("Database")) != 0 &&
            item.first.CompareNoCase(_T("Create")) != 0 && item.first.CompareNoCase(_T("Connections")) != 0 &&
            item.first.CompareNoCase(_T("MemoryMap")) != 0 && item.first.CompareNoCase(_T("PageCache")) != 0)
            AfxThrowDBException(strCannot + _T(": unknown key '") + item.first +
                                _T("' in the connection string (the SQLite engine takes Database, Create, ")
                                _T("Connections, MemoryMap and PageCache)"));
    }
    Tuning tuning;
    const struct {
        LPCTSTR pszKey;
        std::size_t nLeast;
        std::size_t nMost;
        int& nValue;
    } kSizes[] = {{_T("MemoryMap"), 0, kMaxMemoryMapMiB, tuning.nMemoryMapMiB},
                  {_T("PageCache"), 1, kMaxPageCacheMiB, tuning.nPageCacheMiB}};
    for (const auto& size : kSizes) {
        const CString* pstrValue = connect.Find(size.pszKey);
        if (pstrValue == nullptr)
            continue;
        std::size_t nValue = 0;
        if (!ParseCount(*pstrValue, size.nLeast, size.nMost, nValue))
            AfxThrowDBException(strCannot + _T(": ") + size.pszKey + _T(" must be a whole number of MiB from ") +
                                CString::FromUtf8(std::to_string(size.nLeast)) + _T(" to ") +
                                CString::FromUtf8(std::to_string(size.nMost)) + _T(", not '") + *pstrValue + _T("'"));
        size.nValue = static_cast<int>(nValue);
    }
    std::size_t nMaxConnections = DefaultConnections();
    if (const CString* pstrConnections = connect.Find(_T("Connections"))) {
        if (!ParseCount(*pstrConnections, 1, kMaxConnections, nMaxConnections))
            AfxThrowDBException(strCannot + _T(": Connections must be a whole number from 1 to 256, not '") +
                                *pstrConnections + _T("'"));
    }
    bool bCreate = false;
    if (const CString* pstrCreate = connect.Find(_T("Create"))) {
        if (!ParseFlag(*pstrCreate, bCreate))
            AfxThrowDBException(strCannot + _T(": Create must be 1 or 0, not '") + *pstrCreate + _T("'"));
    }
    const bool bReadOnly = options.bReadOnly;
    if (bReadOnly && bCreate)
        AfxThrowDBException(strCannot + _T(": Create=1 cannot be combined with a read-only open"));

    int nFlags = SQLITE_OPEN_NOMUTEX;
    nFlags |= bReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    if (bCreate)
        nFlags |= SQLITE_OPEN_CREATE;

    // The path goes to SQLite as UTF-8; a name that would not come out as
    // the same text (a lone surrogate, a U+0000 that ends it early) would
    // name another file, so it names none.
    std::string strPath = pstrPath->ToUtf8();
    if (strPath.find('\0') != std::string::npos || !(CString::FromUtf8(strPath) == *pstrPath))
        AfxThrowDBException(strCannot + _T(": the file name holds U+0000 or a lone surrogate, which no file name can"));
    AnchorFileName(strPath, strCannot);

    GuardOpens();
    auto pState = OpenState(strPath, nFlags, strDescription, tuning);
    auto pPool =
        std::make_shared<SqlitePool>(std::move(pState), std::move(strPath), nFlags, nMaxConnections, tuning);
    return std::make_unique<SqliteConnection>(std::move(pPool));
}

}  // namespace QelDb
