// SPDX-License-Identifier: Apache-2.0
// BenchReplicas.cpp - qel-bench-replicas: lookups from 1, 2, 4 and 8 threads
// on the primary alone, against the same lookups spread over the primary and
// its hot standby (every other thread's handle prefers the standby), so that
// the table shows what reading from a standby adds.
//
//   qel-bench-replicas
//
// Settings (environment): the primary as tests/support/pg-cluster prints it
// (QEL_PG_HOST, QEL_PG_PORT, QEL_PG_USER, QEL_PG_DB, and QEL_PG_DIR or
// QEL_PG_PASSWORD) and its standby's port (QEL_PG_STANDBY_PORT, as
// tests/support/pg-standby prints it); QEL_BENCH_ROWS (rows of the registry,
// 100000); QEL_BENCH_THREAD_SECONDS (each measurement's length, 2).
// tests/support/with-pg starts both.
//
// Each measurement runs its threads for the same wall-clock time and counts
// the lookups they completed; each lookup's answer is checked.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <Qel.Ky.Plugins/PluginManager.h>
#include <QelDbAccess/QelDatabase.h>

#include "TimedThreads.h"

namespace {

using Qel::Ky::Plugins::Plugin;
using Qel::Ky::Plugins::PluginManager;

constexpr int kThreadCounts[] = {1, 2, 4, 8};

std::string Env(const char* pszName)
{
    const char* psz = std::getenv(pszName);
    return psz != nullptr ? psz : "";
}

double EnvNumber(const char* pszName, double dDefault)
{
    const std::string strValue = Env(pszName);
    return strValue.empty() ? dDefault : std::atof(strValue.c_str());
}

// Lookups per second from nThreads threads, thread t on handles[t % size].
double Measure(const std::vector<std::unique_ptr<CQelDatabase>>& handles, int nThreads, int nRows, double dSeconds)
{
    const QelBench::TimedCalls timed = QelBench::RunTimed(nThreads, dSeconds, [&](int t) {
        return [manager = PluginManager(handles[static_cast<std::size_t>(t) % handles.size()].get()),
                random = std::mt19937(static_cast<unsigned>(t + 1)),
                ids = std::uniform_int_distribution<int>(1, nRows)]() mutable {
            const int id = ids(random);
            Plugin plugin;
            manager.GetPlugin(plugin, id);
            return plugin.GetId() == id;
        };
    });
    if (timed.nWrong != 0) {
        std::fprintf(stderr, "qel-bench-replicas: %lld wrong answers\n", timed.nWrong);
        std::exit(1);
    }
    return static_cast<double>(timed.nCalls) / timed.dSeconds;
}

int Run()
{
    const std::string strPort = Env("QEL_PG_PORT");
    const std::string strStandbyPort = Env("QEL_PG_STANDBY_PORT");
    if (strPort.empty() || strStandbyPort.empty()) {
        std::fprintf(stderr, "qel-bench-replicas: QEL_PG_PORT and QEL_PG_STANDBY_PORT must name a primary and its "
                             "standby (see tests/support/with-pg)\n");
        return 2;
    }
    std::string strPassword = Env("QEL_PG_PASSWORD");
    if (strPassword.empty() && !Env("QEL_PG_DIR").empty()) {
        std::ifstream in(std::filesystem::path(Env("QEL_PG_DIR")) / "password");
        std::getline(in, strPassword);
    }
    const std::string strHost = Env("QEL_PG_HOST").empty() ? "127.0.0.1" : Env("QEL_PG_HOST");
    const std::string strBase = "Engine=PostgreSQL;dbname=" + (Env("QEL_PG_DB").empty() ? "qelreg" : Env("QEL_PG_DB")) +
                                ";user=" + Env("QEL_PG_USER") + ";password={" + strPassword + "}" +
                                ";options={-c search_path=qel_bench_replicas}";
    const std::string strPrimary = strBase + ";host=" + strHost + ";port=" + strPort;
    const std::string strStandby = strBase + ";host=" + strHost + "," + strHost + ";port=" + strPort + "," +
                                   strStandbyPort + ";target_session_attrs=standby";
    const int nRows = static_cast<int>(EnvNumber("QEL_BENCH_ROWS", 100000));
    const double dSeconds = EnvNumber("QEL_BENCH_THREAD_SECONDS", 2);

    try {
        CQelDatabase writer;
        writer.OpenEx(CString::FromUtf8(strBase + ";host=" + strHost + ";port=" + strPort));
        writer.ExecuteSQL(CString::FromUtf8(
            "DROP SCHEMA IF EXISTS qel_bench_replicas CASCADE; CREATE SCHEMA qel_bench_replicas; "
            "CREATE TABLE qel_bench_replicas.PLUGINS (ID INTEGER PRIMARY KEY, NAME VARCHAR(200), TYPE INTEGER, "
            "GUID VARCHAR(64), ARCHIVELOCATIONID INTEGER, ARCHIVE_SERVERID INTEGER); "
            "INSERT INTO qel_bench_replicas.PLUGINS (ID, NAME, TYPE, GUID) SELECT g, 'plug-in ' || g, g % 16, "
            "'{' || g || '}' FROM generate_series(1, " +
            std::to_string(nRows) + ") AS g; ANALYZE qel_bench_replicas.PLUGINS"));

        std::vector<std::unique_ptr<CQelDatabase>> primaryOnly;
        primaryOnly.push_back(std::make_unique<CQelDatabase>());
        primaryOnly.back()->OpenEx(CString::FromUtf8(strPrimary));
        std::vector<std::unique_ptr<CQelDatabase>> spread;
        spread.push_back(std::make_unique<CQelDatabase>());
        spread.back()->OpenEx(CString::FromUtf8(strPrimary));
        spread.push_back(std::make_unique<CQelDatabase>());
        spread.back()->OpenEx(CString::FromUtf8(strStandby));
        // Until the standby has the registry.
        for (int i = 0;; ++i) {
            try {
                Plugin plugin;
                PluginManager(spread.back().get()).GetPlugin(plugin, nRows);
                if (plugin.GetId() == nRows)
                    break;
            }
            catch (const CDBException&) {
                if (i > 200)
                    throw;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }

        std::printf("| threads | primary alone, lookups/s | primary + standby, lookups/s | spread / alone |\n");
        std::printf("|--------:|-------------------------:|-----------------------------:|---------------:|\n");
        for (const int nThreads : kThreadCounts) {
            const double dAlone = Measure(primaryOnly, nThreads, nRows, dSeconds);
            const double dSpread = Measure(spread, nThreads, nRows, dSeconds);
            std::printf("| %7d | %24.0f | %28.0f | %14.2f |\n", nThreads, dAlone, dSpread, dSpread / dAlone);
        }
        writer.ExecuteSQL(_T("DROP SCHEMA qel_bench_replicas CASCADE"));
    }
    catch (const CDBException& e) {
        std::fprintf(stderr, "qel-bench-replicas: %s\n", e.m_strError.ToUtf8().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main() { return Run(); }
