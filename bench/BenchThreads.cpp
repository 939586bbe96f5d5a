// SPDX-License-Identifier: Apache-2.0
// BenchThreads.cpp - qel-bench-threads: lookups and lists from 1, 2, 4 and 8
// threads at once, through one CQelDatabase shared by every thread, through a
// handle of each thread's own, and through the raw client with a connection
// of each thread's own, so that the table shows what sharing one handle costs.
//
//   qel-bench-threads [--json FILE]
//
// Settings (environment): QEL_BENCH_ROWS (rows of the registry, 1000000),
// QEL_BENCH_THREAD_SECONDS (each measurement's length, 2), QEL_BENCH_THREAD_SETUPS
// (sqlite or pg to measure only those), QEL_BENCH_DIR (where
// the SQLite files go; a temporary folder otherwise), and a PostgreSQL server
// as for qel-bench (QEL_PG_HOST, QEL_PG_PORT, QEL_PG_USER, QEL_PG_DB,
// QEL_PG_DIR or QEL_PG_PASSWORD); without one PostgreSQL is left out.
//
// Each measurement runs its threads for the same wall-clock time and counts
// the calls they completed; the CPU time of the process over the same span
// divided by the calls gives the CPU per call.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <Qel.Ky.Plugins/PluginManager.h>
#include <QelDbAccess/QelDatabase.h>

#include "BenchContenders.h"
#include "BenchRegistry.h"
#include "TimedThreads.h"

namespace QelBench {
namespace {


constexpr int kThreadCounts[] = {1, 2, 4, 8};

int EnvInt(const char* pszName, int nDefault)
{
    const char* psz = std::getenv(pszName);
    return psz != nullptr && *psz != 0 ? std::atoi(psz) : nDefault;
}

std::string Env(const char* pszName)
{
    const char* psz = std::getenv(pszName);
    return psz != nullptr ? psz : "";
}

// One thread's way of doing the job: a lookup of this id, or a list of this
// type; returns the number of records, which the caller checks.
using Job = std::function<std::size_t(std::int32_t)>;
// Makes thread t's job; called on the measuring thread, before the clock starts.
using MakeJob = std::function<Job(int t)>;

struct Result {
    std::string strSetup;   // "sqlite.rollback", ...
    std::string strJob;     // "lookup" or "list"
    std::string strWay;     // "shared", "own_handle", "raw"
    int nThreads = 0;
    double dCallsPerSecond = 0;
    double dCpuMicrosPerCall = 0;
};

Result Measure(const std::string& strSetup, const std::string& strJob, const std::string& strWay, int nThreads,
               const MakeJob& make, bool bLookup, int nRows, double dSeconds)
{
    std::vector<Job> jobs;
    for (int t = 0; t < nThreads; ++t)
        jobs.push_back(make(t));
    const QelBench::TimedCalls timed = QelBench::RunTimed(nThreads, dSeconds, [&](int t) {
        return [&jobs, t, bLookup, random = std::mt19937(static_cast<unsigned>(t) * 7919U + 1U),
                ids = std::uniform_int_distribution<std::int32_t>(1, nRows),
                types = std::uniform_int_distribution<std::int32_t>(1, kTypeCount)]() mutable {
            const std::size_t nGot = bLookup ? jobs[t](ids(random)) : jobs[t](types(random));
            return nGot != 0;
        };
    });
    if (timed.nWrong != 0)
        throw std::runtime_error(strSetup + " " + strJob + " " + strWay + ": a call found nothing");
    Result r{strSetup, strJob, strWay, nThreads, 0, 0};
    const auto n = static_cast<double>(timed.nCalls);
    r.dCallsPerSecond = n / timed.dSeconds;
    r.dCpuMicrosPerCall = n > 0 ? timed.dCpuSeconds * 1e6 / n : 0;
    return r;
}

// PluginManager over a handle that this object opens or borrows.
class Ours {
public:
    explicit Ours(CQelDatabase& db) : m_manager(&db) {}
    std::size_t Lookup(std::int32_t id)
    {
        m_plugin.SetId(0);
        m_manager.GetPlugin(m_plugin, id);
        return m_plugin.GetId() == id ? 1 : 0;
    }
    std::size_t List(std::int32_t type)
    {
        m_manager.GetPlugins(m_list, static_cast<Qel::Ky::Plugins::PluginType>(type));
        return m_list.size();
    }

private:
    Qel::Ky::Plugins::PluginManager m_manager;
    Qel::Ky::Plugins::Plugin m_plugin;
    std::vector<Qel::Ky::Plugins::Plugin> m_list;
};

struct OwnHandle {
    CQelDatabase db;
    std::unique_ptr<Ours> pOurs;
};

// Every way of one setup: the shared handle, a handle per thread, and the raw
// client's connection per thread.
void MeasureSetup(const std::string& strSetup, const std::string& strConnect,
                  const std::function<std::unique_ptr<Contender>()>& makeRaw, int nRows, double dSeconds,
                  std::vector<Result>& results)
{
    for (const bool bLookup : {true, false}) {
        const std::string strJob = bLookup ? "lookup" : "list";
        for (const int nThreads : kThreadCounts) {
            // Keeps what the jobs use alive until the measurement is done.
            CQelDatabase shared;
            shared.OpenEx(CString::FromUtf8(strConnect), CQelDatabase::openReadOnly);
            std::vector<std::unique_ptr<Ours>> sharedOurs;
            std::vector<std::unique_ptr<OwnHandle>> own;
            std::vector<std::unique_ptr<Contender>> raw;
            auto call = [bLookup](auto& o) {
                return [&o, bLookup](std::int32_t n) { return bLookup ? o.Lookup(n) : o.List(n); };
            };
            const MakeJob makeShared = [&](int) {
                sharedOurs.push_back(std::make_unique<Ours>(shared));
                return Job(call(*sharedOurs.back()));
            };
            const MakeJob makeOwn = [&](int) {
                own.push_back(std::make_unique<OwnHandle>());
                own.back()->db.OpenEx(CString::FromUtf8(strConnect), CQelDatabase::openReadOnly);
                own.back()->pOurs = std::make_unique<Ours>(own.back()->db);
                return Job(call(*own.back()->pOurs));
            };
            const MakeJob makeRawJob = [&](int) {
                raw.push_back(makeRaw());
                Contender& c = *raw.back();
                return Job([&c, bLookup](std::int32_t n) -> std::size_t {
                    return bLookup ? (c.Lookup(n) == n ? 1 : 0) : c.List(n);
                });
            };
            // Interleaved, so that a change of the machine's load falls on every way alike.
            results.push_back(Measure(strSetup, strJob, "shared", nThreads, makeShared, bLookup, nRows, dSeconds));
            results.push_back(Measure(strSetup, strJob, "own_handle", nThreads, makeOwn, bLookup, nRows, dSeconds));
            results.push_back(Measure(strSetup, strJob, "raw", nThreads, makeRawJob, bLookup, nRows, dSeconds));
            std::cerr << "qel-bench-threads: " << strSetup << " " << strJob << " at " << nThreads << " threads\n";
        }
    }
}

void ToWal(const std::string& strFrom, const std::string& strTo)
{
    std::filesystem::copy_file(strFrom, strTo, std::filesystem::copy_options::overwrite_existing);
    sqlite3* pDb = nullptr;
    if (sqlite3_open(strTo.c_str(), &pDb) != SQLITE_OK ||
        sqlite3_exec(pDb, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot switch " + strTo + " to WAL: " + sqlite3_errmsg(pDb));
    sqlite3_close(pDb);
}

void Print(const std::vector<Result>& results)
{
    std::printf("| setup | job | threads | shared handle /s | own handles /s | raw /s | shared / own | shared / raw | "
                "CPU µs a call: shared, own, raw |\n|---|---|---:|---:|---:|---:|---:|---:|---|\n");
    for (std::size_t i = 0; i + 2 < results.size(); i += 3) {
        const Result& s = results[i];
        const Result& o = results[i + 1];
        const Result& r = results[i + 2];
        std::printf("| %s | %s | %d | %.0f | %.0f | %.0f | %.2f | %.2f | %.1f, %.1f, %.1f |\n", s.strSetup.c_str(),
                    s.strJob.c_str(), s.nThreads, s.dCallsPerSecond, o.dCallsPerSecond, r.dCallsPerSecond,
                    s.dCallsPerSecond / o.dCallsPerSecond, s.dCallsPerSecond / r.dCallsPerSecond,
                    s.dCpuMicrosPerCall, o.dCpuMicrosPerCall, r.dCpuMicrosPerCall);
    }
}

void WriteJson(const std::string& strPath, const std::vector<Result>& results)
{
    std::ofstream out(strPath);
    out << "[\n";
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Result& r = results[i];
        out << "  {\"setup\": \"" << r.strSetup << "\", \"job\": \"" << r.strJob << "\", \"way\": \"" << r.strWay
            << "\", \"threads\": " << r.nThreads << ", \"calls_per_second\": " << r.dCallsPerSecond
            << ", \"cpu_us_per_call\": " << r.dCpuMicrosPerCall << "}" << (i + 1 < results.size() ? "," : "") << "\n";
    }
    out << "]\n";
}

int Main(int argc, char** argv)
{
    std::string strJson;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--json" && i + 1 < argc)
            strJson = argv[++i];
    }
    const int nRows = EnvInt("QEL_BENCH_ROWS", 1000000);
    const double dSeconds = EnvInt("QEL_BENCH_THREAD_SECONDS", 2);
    std::filesystem::path dir = Env("QEL_BENCH_DIR");
    bool bTemporary = false;
    if (dir.empty()) {
        char szTemplate[] = "/tmp/qel-bench-threads.XXXXXX";
        if (mkdtemp(szTemplate) == nullptr)
            throw std::runtime_error("cannot make a temporary folder");
        dir = szTemplate;
        bTemporary = true;
    }
    const std::string strRollback = (dir / "threads-rollback.db").string();
    const std::string strWal = (dir / "threads-wal.db").string();
    std::cerr << "qel-bench-threads: registries of " << nRows << " rows in " << dir.string() << "\n";
    WriteSqliteRegistry(strRollback, MainRows(nRows));
    ToWal(strRollback, strWal);

    // QEL_BENCH_THREAD_SETUPS=sqlite or =pg measures only those.
    const std::string strSetups = Env("QEL_BENCH_THREAD_SETUPS");
    const bool bSqlite = strSetups.empty() || strSetups.find("sqlite") != std::string::npos;
    const bool bPostgres = strSetups.empty() || strSetups.find("pg") != std::string::npos;
    std::vector<Result> results;
    for (const auto& [strSetup, strPath] : {std::pair<std::string, std::string>{"sqlite.rollback", strRollback},
                                            std::pair<std::string, std::string>{"sqlite.wal", strWal}}) {
        const std::string strFile = strPath;
        if (!bSqlite)
            break;
        MeasureSetup(strSetup, "Engine=SQLite;Database=" + Braced(strFile),
                     [strFile] { return MakeRawSqliteUtf8Prepared(strFile); }, nRows, dSeconds, results);
    }

    const std::string strHost = Env("QEL_PG_HOST"), strPort = Env("QEL_PG_PORT"), strUser = Env("QEL_PG_USER");
    if (bPostgres && !strHost.empty() && !strPort.empty() && !strUser.empty()) {
        std::string strPassword = Env("QEL_PG_PASSWORD");
        if (strPassword.empty() && !Env("QEL_PG_DIR").empty()) {
            std::ifstream in(std::filesystem::path(Env("QEL_PG_DIR")) / "password");
            std::getline(in, strPassword);
        }
        const std::string strDb = "qel_bench_threads_" + std::to_string(::getpid());
        std::string strBase = "host=" + ConnValue(strHost) + " port=" + ConnValue(strPort) + " user=" + ConnValue(strUser) +
                              " sslmode=disable";
        if (!strPassword.empty())
            strBase += " password=" + ConnValue(strPassword);
        auto admin = [&](const std::string& strSql) {
            PGconn* pConn = PQconnectdb((strBase + " dbname=" + ConnValue(Env("QEL_PG_DB"))).c_str());
            PGresult* pResult = PQexec(pConn, strSql.c_str());
            const bool bOk = PQresultStatus(pResult) == PGRES_COMMAND_OK;
            PQclear(pResult);
            const std::string strWhy = PQerrorMessage(pConn);
            PQfinish(pConn);
            if (!bOk)
                throw std::runtime_error(strSql + ": " + strWhy);
        };
        admin("CREATE DATABASE " + strDb);
        try {
            const std::string strConnInfo = strBase + " dbname=" + strDb;
            WritePostgresRegistry(strConnInfo, MainRows(nRows));
            std::string strNative = "Engine=PostgreSQL;host=" + Braced(strHost) + ";port=" + Braced(strPort) +
                                    ";user=" + Braced(strUser) + ";sslmode=disable;dbname=" + strDb;
            if (!strPassword.empty())
                strNative += ";password=" + Braced(strPassword);
            MeasureSetup("pg", strNative, [strConnInfo] { return MakeRawLibpq(strConnInfo); }, nRows, dSeconds,
                         results);
        }
        catch (...) {
            admin("DROP DATABASE IF EXISTS " + strDb + " WITH (FORCE)");
            throw;
        }
        admin("DROP DATABASE IF EXISTS " + strDb + " WITH (FORCE)");
    }
    if (bTemporary)
        std::filesystem::remove_all(dir);
    Print(results);
    if (!strJson.empty())
        WriteJson(strJson, results);
    return 0;
}

}  // namespace
}  // namespace QelBench

int main(int argc, char** argv)
{
    try {
        return QelBench::Main(argc, argv);
    }
    catch (const CDBException& e) {
        std::cerr << "qel-bench-threads: " << e.m_strError.ToUtf8() << "\n";
    }
    catch (const std::exception& e) {
        std::cerr << "qel-bench-threads: " << e.what() << "\n";
    }
    return 1;
}
