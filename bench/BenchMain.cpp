// SPDX-License-Identifier: Apache-2.0
// BenchMain.cpp - the benchmark program: builds the registries once, then runs
// the same jobs for every contender in one process, so that every ratio the
// report prints compares measurements of the same run.
//
// Settings (environment):
//   QEL_BENCH_ROWS   rows of the main registry (default 1000000); the CI smoke
//                    test runs on a tiny one
//   QEL_BENCH_DIR    where the registry files go, kept for the next run with
//                    the same rows (default: a fresh folder under the system's
//                    temporary folder, removed at exit)
//   QEL_PG_ODBC, QEL_PG_HOST, QEL_PG_PORT, QEL_PG_USER, QEL_PG_DB, and the
//   password in QEL_PG_PASSWORD or $QEL_PG_DIR/password
//                    a PostgreSQL server (tests/support/pg-cluster prints them);
//                    without them the PostgreSQL contenders are left out
//   QEL_REQUIRE_PG=1 makes a missing or unusable server an error instead
//   QEL_MARIADB_ODBC, QEL_MARIADB_HOST, QEL_MARIADB_PORT, QEL_MARIADB_USER and
//   $QEL_MARIADB_DIR/password
//                    a MariaDB server (tests/support/mariadb-cluster prints
//                    them); without them the MariaDB contenders are left out,
//                    and SOCI's without the password
//   QEL_REQUIRE_MARIADB=1 as QEL_REQUIRE_PG=1, for MariaDB
//   QEL_BENCH_LOOKUPS
//                    lookups per run of a lookup benchmark, instead of as many
//                    as Google Benchmark's timing asks for (bench/instructions
//                    counts a fixed number under callgrind)
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define QEL_BENCH_HAVE_CALLGRIND 1
#endif

#include "BenchAlloc.h"
#include "BenchContenders.h"
#include "BenchRegistry.h"

namespace QelBench {
namespace {

// The type whose rows the main list job reads: one of kTypeCount, each
// holding a kTypeCount-th of the registry.
constexpr std::int32_t kListType = 5;
// The scaling jobs: lists of exactly this many rows, and lookups in a table
// of this many rows besides the main one.
const std::vector<int> kListSizes = {1000, 10000, 100000, 1000000};
constexpr int kSmallTableRows = 10000;
// Lookup keys cycle through this many ids spread over the table.
constexpr std::size_t kLookupKeys = 4096;

std::string Env(const char* pszName)
{
    const char* psz = std::getenv(pszName);
    return psz != nullptr ? psz : "";
}

int EnvInt(const char* pszName, int nDefault, int nMin, int nMax)
{
    const std::string str = Env(pszName);
    if (str.empty())
        return nDefault;
    char* pEnd = nullptr;
    const long n = std::strtol(str.c_str(), &pEnd, 10);
    if (*pEnd != 0 || n < nMin || n > nMax)
        throw std::runtime_error(std::string(pszName) + " must be a whole number from " + std::to_string(nMin) +
                                 " to " + std::to_string(nMax));
    return static_cast<int>(n);
}

// ---------------------------------------------------------------------------
// Contenders, made on first use and kept for the whole run, so that opening a
// connection is never part of a measurement.
// ---------------------------------------------------------------------------
class ContenderSlot {
public:
    explicit ContenderSlot(std::function<std::unique_ptr<Contender>()> make) : m_make(std::move(make)) {}
    Contender& Get()
    {
        if (!m_pContender)
            m_pContender = m_make();
        return *m_pContender;
    }
    void Reset() { m_pContender.reset(); }

private:
    std::function<std::unique_ptr<Contender>()> m_make;
    std::unique_ptr<Contender> m_pContender;
};

std::vector<std::unique_ptr<ContenderSlot>>& Slots()
{
    static std::vector<std::unique_ptr<ContenderSlot>> s_slots;
    return s_slots;
}

ContenderSlot* NewSlot(std::function<std::unique_ptr<Contender>()> make)
{
    Slots().push_back(std::make_unique<ContenderSlot>(std::move(make)));
    return Slots().back().get();
}

struct ContenderSpec {
    std::string strName;
    bool bFloor;   // the job's floor, which the report divides by
    ContenderSlot* pSlot;
};

// ---------------------------------------------------------------------------
// Checks: a benchmark whose contender read wrong data reports an error
// instead of a time.
// ---------------------------------------------------------------------------
bool RowIsRight(const CheckRow& row, std::int32_t expectedType)
{
    return row.id > 0 && row.type == expectedType && row.name == FromUtf8(PluginName(row.id)) &&
           row.guid == FromUtf8(PluginGuid(row.id));
}

// Set when any benchmark failed, so that the program's exit code tells.
bool g_bFailed = false;

void Fail(benchmark::State& state, const char* pszWhy)
{
    g_bFailed = true;
    state.SkipWithError(pszWhy);
}

// Under callgrind, marks where the named benchmark's run begins: a dump
// labelled with its name, so that bench/instructions can tell whose loop the
// dump before FinishKeepRunning that follows holds. Nothing outside callgrind.
void MarkRun(const std::string& strName)
{
#if defined(QEL_BENCH_HAVE_CALLGRIND)
    if (RUNNING_ON_VALGRIND) {
        const std::string strMark = "qel-bench run " + strName;
        CALLGRIND_DUMP_STATS_AT(strMark.c_str());
    }
#else
    (void)strName;
#endif
}

void Label(benchmark::State& state, bool bFloor)
{
    if (bFloor)
        state.SetLabel("floor");
}

// How a list run hands its rows over: into the one vector each contender
// keeps, emptied and refilled each call (storage the contender may reuse), or
// into a new vector each call, destroyed at its end.
enum class ListInto { SameVector, NewVector };

void RunList(benchmark::State& state, const std::string& strName, ContenderSlot* pSlot, bool bFloor, std::int32_t type,
             std::size_t nExpected, ListInto into)
{
    MarkRun(strName);
    try {
        Contender& contender = pSlot->Get();
        const auto list = [&contender, type, into] {
            return into == ListInto::NewVector ? contender.ListOnce(type) : contender.List(type);
        };
        std::size_t nRows = 0;
        for (auto _ : state) {
            nRows = list();
            benchmark::ClobberMemory();
        }
        if (into == ListInto::NewVector)
            contender.List(type);   // the rows that are checked below
        if (nRows != nExpected || !RowIsRight(contender.Listed(0), type) ||
            !RowIsRight(contender.Listed(nRows / 2), type) || !RowIsRight(contender.Listed(nRows - 1), type)) {
            Fail(state, "the contender listed wrong rows");
            return;
        }
        // Once more, untimed, to count what one call allocates.
        HeapWatch watch;
        list();
        watch.Stop();
        state.counters["rows"] = static_cast<double>(nRows);
        state.counters["allocs"] = static_cast<double>(watch.Allocations());
        state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(nRows));
        Label(state, bFloor);
    }
    catch (const std::exception& e) {
        Fail(state, e.what());
    }
}

void RunLookup(benchmark::State& state, const std::string& strName, ContenderSlot* pSlot, bool bFloor, const std::vector<std::int32_t>& anIds)
{
    MarkRun(strName);
    try {
        Contender& contender = pSlot->Get();
        std::size_t k = 0;
        bool bRight = true;
        for (auto _ : state) {
            const std::int32_t id = anIds[k++ % anIds.size()];
            bRight &= contender.Lookup(id) == id;
        }
        const CheckRow row = contender.LookedUp();
        if (!bRight || !RowIsRight(row, 1 + (row.id - 1) % kTypeCount)) {
            Fail(state, "the contender looked up wrong rows");
            return;
        }
        HeapWatch watch;
        contender.Lookup(anIds[0]);
        watch.Stop();
        state.counters["allocs"] = static_cast<double>(watch.Allocations());
        Label(state, bFloor);
    }
    catch (const std::exception& e) {
        Fail(state, e.what());
    }
}

void RunPeakMemory(benchmark::State& state, const std::string& strName, ContenderSlot* pSlot, bool bFloor,
                   std::int32_t type, std::size_t nExpected, HeapWatch::Scope scope)
{
    MarkRun(strName);
    try {
        Contender& contender = pSlot->Get();
        std::int64_t nPeak = 0, nAllocations = 0;
        std::size_t nRows = 0;
        for (auto _ : state) {
            HeapWatch watch(scope);
            nRows = contender.ListOnce(type);
            watch.Stop();
            nPeak = watch.PeakBytes();
            nAllocations = watch.Allocations();
        }
        if (nRows != nExpected) {
            Fail(state, "the contender listed a wrong number of rows");
            return;
        }
        state.counters["rows"] = static_cast<double>(nRows);
        state.counters["peak_bytes"] = static_cast<double>(nPeak);
        state.counters["allocs"] = static_cast<double>(nAllocations);
        Label(state, bFloor);
    }
    catch (const std::exception& e) {
        Fail(state, e.what());
    }
}

void AddList(const std::string& strJob, const std::vector<ContenderSpec>& aContenders, std::int32_t type,
             std::size_t nExpected, ListInto into = ListInto::SameVector)
{
    for (const ContenderSpec& c : aContenders) {
        const std::string strName = strJob + "/" + c.strName;
        benchmark::RegisterBenchmark(strName.c_str(), RunList, strName, c.pSlot, c.bFloor, type, nExpected, into)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

void AddLookup(const std::string& strJob, const std::vector<ContenderSpec>& aContenders, int nTableRows)
{
    // Ids spread evenly over the table, visited in a scrambled order.
    std::vector<std::int32_t> anIds;
    const std::size_t nKeys = std::min<std::size_t>(kLookupKeys, static_cast<std::size_t>(nTableRows));
    for (std::size_t k = 0; k < nKeys; ++k)
        anIds.push_back(static_cast<std::int32_t>(1 + (k * static_cast<std::size_t>(nTableRows)) / nKeys));
    std::uint64_t seed = 0x2545F4914F6CDD1Dull;
    for (std::size_t k = anIds.size(); k > 1; --k) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        std::swap(anIds[k - 1], anIds[(seed >> 33) % k]);
    }
    const int nLookups = EnvInt("QEL_BENCH_LOOKUPS", 0, 1, 100000000);
    for (const ContenderSpec& c : aContenders) {
        const std::string strName = strJob + "/" + c.strName;
        benchmark::internal::Benchmark* pBenchmark =
            benchmark::RegisterBenchmark(strName.c_str(), RunLookup, strName, c.pSlot, c.bFloor, anIds);
        pBenchmark->UseRealTime()->Unit(benchmark::kMicrosecond);
        if (nLookups > 0)
            pBenchmark->Iterations(nLookups);
    }
}

void AddPeakMemory(const std::string& strJob, const std::vector<ContenderSpec>& aContenders, std::int32_t type,
                   std::size_t nExpected, HeapWatch::Scope scope = HeapWatch::Scope::OperatorNew)
{
    for (const ContenderSpec& c : aContenders) {
        const std::string strName = strJob + "/" + c.strName;
        benchmark::RegisterBenchmark(strName.c_str(), RunPeakMemory, strName, c.pSlot, c.bFloor, type, nExpected,
                                     scope)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    }
}

// ---------------------------------------------------------------------------
// The SQLite registries
// ---------------------------------------------------------------------------
struct SqliteContenders {
    ContenderSlot* pOurs;
    ContenderSlot* pRaw;
    ContenderSlot* pRawPrepared;
    ContenderSlot* pRawUtf8;
    ContenderSlot* pSqliteCpp;
    ContenderSlot* pSqliteCppKept;
    ContenderSlot* pSqliteCppKeptNoMutex;
    ContenderSlot* pSoci;
    ContenderSlot* pSociPrepared;
};

SqliteContenders MakeSqliteContenders(const std::string& strPath)
{
    SqliteContenders c{};
    c.pOurs = NewSlot([strPath] { return MakePluginManager("Engine=SQLite;Database=" + strPath); });
    c.pRaw = NewSlot([strPath] { return MakeRawSqlite(strPath); });
    c.pRawPrepared = NewSlot([strPath] { return MakeRawSqlitePrepared(strPath); });
    c.pRawUtf8 = NewSlot([strPath] { return MakeRawSqliteUtf8Prepared(strPath); });
    c.pSqliteCpp = NewSlot([strPath] { return MakeSqliteCpp(strPath); });
    c.pSqliteCppKept = NewSlot([strPath] { return MakeSqliteCppKept(strPath, false); });
    c.pSqliteCppKeptNoMutex = NewSlot([strPath] { return MakeSqliteCppKept(strPath, true); });
    c.pSoci = NewSlot([strPath] { return MakeSoci("sqlite3", "db=" + strPath + " readonly=1"); });
    c.pSociPrepared = NewSlot([strPath] { return MakeSociPrepared("sqlite3", "db=" + strPath + " readonly=1"); });
    return c;
}

// Writes a registry file unless a given QEL_BENCH_DIR already holds it from an
// earlier run with the same rows (a marker file beside it says which), which
// saves the minutes of writing while one profiles and measures again and again.
void WriteOnce(const std::string& strPath, const std::string& strTag,
               const std::function<std::vector<RegistryRow>()>& rows)
{
    const std::string strMarker = strPath + ".rows";
    {
        std::ifstream in(strMarker);
        std::string strHave;
        if (std::getline(in, strHave) && strHave == strTag && std::filesystem::exists(strPath))
            return;
    }
    std::filesystem::remove(strMarker);
    WriteSqliteRegistry(strPath, rows());
    std::ofstream(strMarker) << strTag << "\n";
}

void RegisterSqlite(const std::filesystem::path& dir, int nRows)
{
    // The main registry: both jobs for every contender.
    const std::string strMain = (dir / "registry.db").string();
    std::cerr << "qel-bench: registries of " << nRows << " rows in " << dir.string() << "\n";
    WriteOnce(strMain, "main " + std::to_string(nRows), [&] { return MainRows(nRows); });
    const SqliteContenders main = MakeSqliteContenders(strMain);
    const std::vector<ContenderSpec> all = {
        {"PluginManager", false, main.pOurs},
        {"raw_sqlite3", false, main.pRaw},
        {"raw_sqlite3_prepared", false, main.pRawPrepared},
        {"raw_sqlite3_utf8", false, main.pRawUtf8},
        {"SQLiteCpp", false, main.pSqliteCpp},
        {"SQLiteCpp_kept", false, main.pSqliteCppKept},
        {"SQLiteCpp_kept_nomutex", false, main.pSqliteCppKeptNoMutex},
        {"SOCI", false, main.pSoci},
        {"SOCI_prepared", false, main.pSociPrepared},
    };
    auto withFloor = [&all](const std::string& strFloor) {
        std::vector<ContenderSpec> a = all;
        for (ContenderSpec& c : a)
            c.bFloor = c.strName == strFloor;
        return a;
    };
    const auto nTypeRows = static_cast<std::size_t>(nRows / kTypeCount + (nRows % kTypeCount >= kListType ? 1 : 0));
    AddList("sqlite.list", withFloor("raw_sqlite3"), kListType, nTypeRows);
    AddList("sqlite.list_new", withFloor("raw_sqlite3"), kListType, nTypeRows, ListInto::NewVector);
    AddLookup("sqlite.lookup", withFloor("raw_sqlite3_prepared"), nRows);

    // Lookups in a small table, to set beside the main one's.
    if (nRows > kSmallTableRows) {
        const std::string strSmall = (dir / "registry-small.db").string();
        WriteOnce(strSmall, "main " + std::to_string(kSmallTableRows), [] { return MainRows(kSmallTableRows); });
        const SqliteContenders small = MakeSqliteContenders(strSmall);
        AddLookup("sqlite.lookup@" + std::to_string(kSmallTableRows),
                  {{"PluginManager", false, small.pOurs}, {"raw_sqlite3_prepared", true, small.pRawPrepared}},
                  kSmallTableRows);
    }

    // Lists of growing length, each type one block of rows.
    std::vector<int> anSizes;
    for (int n : kListSizes) {
        if (n <= nRows)
            anSizes.push_back(n);
    }
    if (anSizes.empty())
        anSizes.push_back(nRows);
    const std::string strBlocks = (dir / "registry-blocks.db").string();
    std::string strBlocksTag = "blocks";
    for (int n : anSizes)
        strBlocksTag += " " + std::to_string(n);
    WriteOnce(strBlocks, strBlocksTag, [&] { return BlockRows(anSizes); });
    const SqliteContenders blocks = MakeSqliteContenders(strBlocks);
    for (std::size_t k = 0; k < anSizes.size(); ++k) {
        AddList("sqlite.list@" + std::to_string(anSizes[k]),
                {{"PluginManager", false, blocks.pOurs}, {"raw_sqlite3", true, blocks.pRaw}},
                static_cast<std::int32_t>(100 + k), static_cast<std::size_t>(anSizes[k]));
    }
    // Peak memory of the longest list.
    const std::size_t kLast = anSizes.size() - 1;
    AddPeakMemory("sqlite.peak_memory@" + std::to_string(anSizes[kLast]),
                  {{"PluginManager", false, blocks.pOurs},
                   {"raw_sqlite3", true, blocks.pRaw},
                   {"SQLiteCpp", false, blocks.pSqliteCpp},
                   {"SOCI", false, blocks.pSoci}},
                  static_cast<std::int32_t>(100 + kLast), static_cast<std::size_t>(anSizes[kLast]));
}

// ---------------------------------------------------------------------------
// PostgreSQL: a database of the run's own in the given server
// ---------------------------------------------------------------------------

// The ODBC connection string with its Database value replaced.
std::string WithOdbcDatabase(const std::string& strConnect, const std::string& strDatabase)
{
    std::string out;
    std::size_t i = 0;
    bool bReplaced = false;
    while (i < strConnect.size()) {
        // One item: up to the next ';' outside braces ("}}" inside braces is a brace).
        std::size_t j = i;
        bool bBraced = false;
        for (; j < strConnect.size(); ++j) {
            const char ch = strConnect[j];
            if (bBraced) {
                if (ch == '}' && j + 1 < strConnect.size() && strConnect[j + 1] == '}')
                    ++j;
                else if (ch == '}')
                    bBraced = false;
            } else if (ch == '{') {
                bBraced = true;
            } else if (ch == ';') {
                break;
            }
        }
        std::string item = strConnect.substr(i, j - i);
        const std::size_t eq = item.find('=');
        std::string key = item.substr(0, eq == std::string::npos ? item.size() : eq);
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (key == "database" || key == "db") {
            item = "Database=" + strDatabase;
            bReplaced = true;
        }
        if (!item.empty())
            out += (out.empty() ? "" : ";") + item;
        i = j + 1;
    }
    if (!bReplaced)
        out += ";Database=" + strDatabase;
    return out;
}

class PostgresTarget {
public:
    // Empty when no server is configured.
    static std::unique_ptr<PostgresTarget> FromEnvironment()
    {
        const std::string strOdbc = Env("QEL_PG_ODBC");
        const std::string strHost = Env("QEL_PG_HOST");
        const std::string strPort = Env("QEL_PG_PORT");
        const std::string strUser = Env("QEL_PG_USER");
        const std::string strDb = Env("QEL_PG_DB");
        if (strOdbc.empty() || strHost.empty() || strPort.empty() || strUser.empty() || strDb.empty())
            return nullptr;
        std::string strPassword = Env("QEL_PG_PASSWORD");
        if (strPassword.empty() && !Env("QEL_PG_DIR").empty()) {
            std::ifstream in(std::filesystem::path(Env("QEL_PG_DIR")) / "password");
            std::getline(in, strPassword);
        }
        std::string strBase = "host=" + ConnValue(strHost) + " port=" + ConnValue(strPort) +
                              " user=" + ConnValue(strUser) + " sslmode=disable";
        std::string strNative = "Engine=PostgreSQL;host=" + Braced(strHost) + ";port=" + Braced(strPort) +
                                ";user=" + Braced(strUser) + ";sslmode=disable";
        if (!strPassword.empty()) {
            strBase += " password=" + ConnValue(strPassword);
            strNative += ";password=" + Braced(strPassword);
        }
        return std::unique_ptr<PostgresTarget>(
            new PostgresTarget(strOdbc, strBase, strNative, strDb, "qel_bench_" + std::to_string(::getpid())));
    }

    ~PostgresTarget()
    {
        // Every connection to the database is gone by now; FORCE ends any that a
        // failed contender left behind.
        try {
            Admin("DROP DATABASE IF EXISTS " + m_strDatabase + " WITH (FORCE)");
        }
        catch (const std::exception& e) {
            std::cerr << "qel-bench: " << e.what() << "\n";
        }
    }

    void Create()
    {
        Admin("DROP DATABASE IF EXISTS " + m_strDatabase + " WITH (FORCE)");
        Admin("CREATE DATABASE " + m_strDatabase);
    }

    std::string ConnInfo() const { return m_strBase + " dbname=" + m_strDatabase; }
    std::string Odbc() const { return WithOdbcDatabase(m_strOdbc, m_strDatabase); }
    // Another database of the run's own on the same server.
    std::unique_ptr<PostgresTarget> Sibling(const std::string& strSuffix) const
    {
        return std::unique_ptr<PostgresTarget>(
            new PostgresTarget(m_strOdbc, m_strBase, m_strNative, m_strAdminDb, m_strDatabase + strSuffix));
    }
    // For the PostgreSQL engine: libpq's keywords.
    std::string Native() const { return m_strNative + ";dbname=" + m_strDatabase; }

private:
    PostgresTarget(std::string strOdbc, std::string strBase, std::string strNative, std::string strAdminDb,
                   std::string strDatabase)
        : m_strOdbc(std::move(strOdbc)),
          m_strBase(std::move(strBase)),
          m_strNative(std::move(strNative)),
          m_strAdminDb(std::move(strAdminDb)),
          m_strDatabase(std::move(strDatabase))
    {
    }

    void Admin(const std::string& strSql) const
    {
        PGconn* pConn = PQconnectdb((m_strBase + " dbname=" + ConnValue(m_strAdminDb)).c_str());
        std::unique_ptr<PGconn, void (*)(PGconn*)> conn(pConn, PQfinish);
        if (PQstatus(pConn) != CONNECTION_OK)
            throw std::runtime_error(std::string("cannot connect to PostgreSQL: ") + PQerrorMessage(pConn));
        PQsetNoticeProcessor(pConn, [](void*, const char*) {}, nullptr);   // "does not exist, skipping"
        PGresult* pResult = PQexec(pConn, strSql.c_str());
        const bool bOk = PQresultStatus(pResult) == PGRES_COMMAND_OK;
        PQclear(pResult);
        if (!bOk)
            throw std::runtime_error("PostgreSQL: " + strSql + ": " + PQerrorMessage(pConn));
    }

    std::string m_strOdbc;
    std::string m_strBase;
    std::string m_strNative;
    std::string m_strAdminDb;
    std::string m_strDatabase;
};

// Every contender on one PostgreSQL database; raw libpq is the floor.
std::vector<ContenderSpec> PostgresContenders(const PostgresTarget& target)
{
    const std::string strOdbc = target.Odbc();
    const std::string strConnInfo = target.ConnInfo();
    const std::string strNative = target.Native();
    return {
        {"PluginManager", false, NewSlot([strNative] { return MakePluginManager(strNative); })},
        {"PluginManager_odbc", false, NewSlot([strOdbc] { return MakePluginManager(strOdbc); })},
        {"raw_libpq", true, NewSlot([strConnInfo] { return MakeRawLibpq(strConnInfo); })},
        {"raw_libpq_prepared", false, NewSlot([strConnInfo] { return MakeRawLibpqPrepared(strConnInfo); })},
        {"libpq_copy", false, NewSlot([strConnInfo] { return MakeStreamingLibpq(strConnInfo, "copy"); })},
        {"libpq_cursor", false, NewSlot([strConnInfo] { return MakeStreamingLibpq(strConnInfo, "cursor"); })},
        {"libpq_single_row", false, NewSlot([strConnInfo] { return MakeStreamingLibpq(strConnInfo, "single_row"); })},
        {"raw_odbc", false, NewSlot([strOdbc] { return MakeRawOdbc(strOdbc); })},
        {"SOCI", false, NewSlot([strConnInfo] { return MakeSoci("postgresql", strConnInfo); })},
        {"SOCI_prepared", false, NewSlot([strConnInfo] { return MakeSociPrepared("postgresql", strConnInfo); })},
    };
}

// The longest of the scaling lists that a registry of nRows holds, or the
// whole registry when it holds none of them: the peak-memory list of a server.
int LongestListSize(int nRows)
{
    int nLongest = 0;
    for (int n : kListSizes) {
        if (n <= nRows)
            nLongest = n;
    }
    return nLongest == 0 ? nRows : nLongest;
}

void RegisterPostgres(PostgresTarget& target, PostgresTarget& blocks, int nRows)
{
    std::cerr << "qel-bench: writing a registry of " << nRows << " rows to PostgreSQL\n";
    target.Create();
    WritePostgresRegistry(target.ConnInfo(), MainRows(nRows));
    const std::vector<ContenderSpec> all = PostgresContenders(target);
    const auto nTypeRows = static_cast<std::size_t>(nRows / kTypeCount + (nRows % kTypeCount >= kListType ? 1 : 0));
    AddList("pg.list", all, kListType, nTypeRows);
    AddList("pg.list_new", all, kListType, nTypeRows, ListInto::NewVector);
    AddLookup("pg.lookup", all, nRows);

    // Peak memory of the longest list that fits the registry's size, in a
    // database of its own holding that list as one type; the whole heap is
    // counted, so that what libpq holds of a result shows.
    const int nLongest = LongestListSize(nRows);
    blocks.Create();
    WritePostgresRegistry(blocks.ConnInfo(), BlockRows({nLongest}));
    AddPeakMemory("pg.peak_memory@" + std::to_string(nLongest), PostgresContenders(blocks), 100,
                  static_cast<std::size_t>(nLongest), HeapWatch::Scope::WholeHeap);
}

// ---------------------------------------------------------------------------
// MariaDB: a database of the run's own on the server QEL_MARIADB_ODBC names
// ---------------------------------------------------------------------------

class MariaDbTarget {
public:
    // Empty when no server is configured.
    static std::unique_ptr<MariaDbTarget> FromEnvironment()
    {
        const std::string strOdbc = Env("QEL_MARIADB_ODBC");
        if (strOdbc.empty())
            return nullptr;
        std::string strPassword;
        if (!Env("QEL_MARIADB_DIR").empty()) {
            std::ifstream in(std::filesystem::path(Env("QEL_MARIADB_DIR")) / "password");
            std::getline(in, strPassword);
        }
        return std::unique_ptr<MariaDbTarget>(
            new MariaDbTarget(strOdbc, strPassword, "qel_bench_" + std::to_string(::getpid())));
    }

    ~MariaDbTarget()
    {
        try {
            ExecuteOdbc(m_strOdbc, {"DROP DATABASE IF EXISTS " + m_strDatabase});
        }
        catch (const std::exception& e) {
            std::cerr << "qel-bench: " << e.what() << "\n";
        }
    }

    void Create() { ExecuteOdbc(m_strOdbc, {"DROP DATABASE IF EXISTS " + m_strDatabase,
                                            "CREATE DATABASE " + m_strDatabase + " CHARACTER SET utf8mb4"}); }

    std::string Odbc() const { return WithOdbcDatabase(m_strOdbc, m_strDatabase); }
    std::unique_ptr<MariaDbTarget> Sibling(const std::string& strSuffix) const
    {
        return std::unique_ptr<MariaDbTarget>(new MariaDbTarget(m_strOdbc, m_strPassword, m_strDatabase + strSuffix));
    }
    // For SOCI's MySQL back end, in its own keywords; empty without the
    // password (QEL_MARIADB_DIR).
    std::string Soci() const
    {
        if (m_strPassword.empty())
            return std::string();
        return "db=" + m_strDatabase + " user=" + Env("QEL_MARIADB_USER") + " password='" + m_strPassword +
               "' host=" + Env("QEL_MARIADB_HOST") + " port=" + Env("QEL_MARIADB_PORT") + " charset=utf8mb4";
    }

private:
    MariaDbTarget(std::string strOdbc, std::string strPassword, std::string strDatabase)
        : m_strOdbc(std::move(strOdbc)), m_strPassword(std::move(strPassword)), m_strDatabase(std::move(strDatabase))
    {
    }

    std::string m_strOdbc;
    std::string m_strPassword;
    std::string m_strDatabase;
};

// Every contender on one MariaDB database: ours through the ODBC engine, the
// same driver by hand (the floor), and SOCI's MySQL back end.
std::vector<ContenderSpec> MariaDbContenders(const MariaDbTarget& target)
{
    const std::string strOdbc = target.Odbc();
    const std::string strSoci = target.Soci();
    std::vector<ContenderSpec> all = {
        {"PluginManager_odbc", false, NewSlot([strOdbc] { return MakePluginManager(strOdbc); })},
        {"raw_odbc", true, NewSlot([strOdbc] { return MakeRawOdbc(strOdbc); })},
    };
    if (!strSoci.empty())
        all.push_back({"SOCI", false, NewSlot([strSoci] { return MakeSoci("mysql", strSoci); })});
    return all;
}

void RegisterMariaDb(MariaDbTarget& target, MariaDbTarget& blocks, int nRows)
{
    std::cerr << "qel-bench: writing a registry of " << nRows << " rows to MariaDB\n";
    target.Create();
    WriteOdbcRegistry(target.Odbc(), MainRows(nRows));
    const std::vector<ContenderSpec> all = MariaDbContenders(target);
    const auto nTypeRows = static_cast<std::size_t>(nRows / kTypeCount + (nRows % kTypeCount >= kListType ? 1 : 0));
    AddList("mariadb.list", all, kListType, nTypeRows);
    AddLookup("mariadb.lookup", all, nRows);

    // Peak memory of the longest list that fits, as for PostgreSQL: the
    // driver holds a whole result, which the whole heap shows.
    const int nLongest = LongestListSize(nRows);
    blocks.Create();
    WriteOdbcRegistry(blocks.Odbc(), BlockRows({nLongest}));
    AddPeakMemory("mariadb.peak_memory@" + std::to_string(nLongest), MariaDbContenders(blocks), 100,
                  static_cast<std::size_t>(nLongest), HeapWatch::Scope::WholeHeap);
}

int Main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;

    const int nRows = EnvInt("QEL_BENCH_ROWS", 1000000, kTypeCount, 100000000);
    const bool bRequirePg = Env("QEL_REQUIRE_PG") == "1";

    std::filesystem::path dir;
    bool bOwnDir = false;
    if (!Env("QEL_BENCH_DIR").empty()) {
        dir = Env("QEL_BENCH_DIR");
        std::filesystem::create_directories(dir);
    } else {
        dir = std::filesystem::temp_directory_path() / ("qel-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        bOwnDir = true;
    }
    struct DirRemover {
        std::filesystem::path dir;
        bool bOwn;
        ~DirRemover()
        {
            std::error_code ignored;
            if (bOwn)
                std::filesystem::remove_all(dir, ignored);
        }
    } remover{dir, bOwnDir};

    RegisterSqlite(dir, nRows);

    std::unique_ptr<PostgresTarget> pPostgres = PostgresTarget::FromEnvironment();
    std::unique_ptr<PostgresTarget> pPostgresBlocks = pPostgres ? pPostgres->Sibling("_blocks") : nullptr;
    if (!pPostgres) {
        if (bRequirePg) {
            std::cerr << "qel-bench: QEL_REQUIRE_PG=1 but QEL_PG_ODBC, QEL_PG_HOST, QEL_PG_PORT, QEL_PG_USER or "
                         "QEL_PG_DB is not set\n";
            return 1;
        }
        std::cerr << "qel-bench: no PostgreSQL server given (QEL_PG_ODBC ...): its contenders are left out\n";
    } else {
        try {
            RegisterPostgres(*pPostgres, *pPostgresBlocks, nRows);
        }
        catch (const std::exception& e) {
            std::cerr << "qel-bench: PostgreSQL: " << e.what() << "\n";
            if (bRequirePg)
                return 1;
            pPostgres.reset();
            pPostgresBlocks.reset();
        }
    }

    std::unique_ptr<MariaDbTarget> pMariaDb = MariaDbTarget::FromEnvironment();
    std::unique_ptr<MariaDbTarget> pMariaDbBlocks = pMariaDb ? pMariaDb->Sibling("_blocks") : nullptr;
    const bool bRequireMariaDb = Env("QEL_REQUIRE_MARIADB") == "1";
    if (!pMariaDb) {
        if (bRequireMariaDb) {
            std::cerr << "qel-bench: QEL_REQUIRE_MARIADB=1 but QEL_MARIADB_ODBC is not set\n";
            return 1;
        }
        std::cerr << "qel-bench: no MariaDB server given (QEL_MARIADB_ODBC ...): its contenders are left out\n";
    } else {
        try {
            RegisterMariaDb(*pMariaDb, *pMariaDbBlocks, nRows);
        }
        catch (const std::exception& e) {
            std::cerr << "qel-bench: MariaDB: " << e.what() << "\n";
            if (bRequireMariaDb)
                return 1;
            pMariaDb.reset();
            pMariaDbBlocks.reset();
        }
    }

    std::cerr << "qel-bench: running\n";
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Connections close before their database and files go.
    for (auto& pSlot : Slots())
        pSlot->Reset();
    pPostgres.reset();
    pPostgresBlocks.reset();
    pMariaDb.reset();
    pMariaDbBlocks.reset();
    return g_bFailed ? 1 : 0;
}

}  // namespace
}  // namespace QelBench

int main(int argc, char** argv)
{
    try {
        return QelBench::Main(argc, argv);
    }
    catch (const std::exception& e) {
        std::cerr << "qel-bench: " << e.what() << "\n";
        return 1;
    }
}
