// SPDX-License-Identifier: Apache-2.0
// ConsistencyTest.cpp - GetPlugins under a writer: while another connection
// rewrites every row of one type in transactions, readers sharing one handle
// never see a mix of two transactions, nor a short result; while it reloads
// the whole table (emptied and filled in one transaction), lists and lookups
// see the table before or after, never empty.
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <Qel.Ky.Plugins/PluginManager.h>

#include "EngineDatabase.h"

using Qel::Ky::Plugins::Plugin;
using Qel::Ky::Plugins::PluginManager;
using Qel::Ky::Plugins::PluginType;

namespace {

constexpr int kRewrittenType = 5;
constexpr int kOtherType = 6;
constexpr int kRows = 60;          // of the rewritten type
constexpr int kGenerations = 150;  // transactions of the writer
constexpr int kReaders = 4;
constexpr int kMaxReads = 1000000;   // per reader: a bound should the writer never finish

// "gen-<n>-<id>": the generation of every name a result holds, or a
// description of what is wrong with it.
struct Check {
    int generation = -1;
    std::string failure;
};

Check CheckResult(const std::vector<Plugin>& list)
{
    Check check;
    if (list.size() != static_cast<std::size_t>(kRows)) {
        check.failure = std::to_string(list.size()) + " rows instead of " + std::to_string(kRows);
        return check;
    }
    std::set<int> ids;
    for (const Plugin& plugin : list) {
        const std::string name = plugin.GetName().ToUtf8();
        int generation = -1;
        int id = -1;
        char tail = 0;
        if (std::sscanf(name.c_str(), "gen-%d-%d%c", &generation, &id, &tail) != 2 || id != plugin.GetId() ||
            static_cast<int>(plugin.GetType()) != kRewrittenType) {
            check.failure = "unexpected row " + std::to_string(plugin.GetId()) + " '" + name + "'";
            return check;
        }
        if (check.generation != -1 && generation != check.generation) {
            check.failure = "generations " + std::to_string(check.generation) + " and " +
                            std::to_string(generation) + " in one result";
            return check;
        }
        check.generation = generation;
        ids.insert(id);
    }
    if (ids.size() != static_cast<std::size_t>(kRows))
        check.failure = "rows repeated in one result";
    return check;
}

class ConsistencyTest : public OnEngine<Engine> {};

INSTANTIATE_TEST_SUITE_P(Engines, ConsistencyTest, ::testing::ValuesIn(AllEngines()), EngineOnlyName);

TEST_P(ConsistencyTest, ReadersSeeOneWholeGenerationWhileAWriterRewritesTheType)
{
    if (m_database.Caps().bSqliteFile) {
        // Readers and the writer side by side on one file.
        m_database.Exec("PRAGMA journal_mode=WAL");
    }
    m_database.CreatePlugins();
    std::string rows = "BEGIN;";
    for (int id = 1; id <= 2 * kRows; ++id) {
        const int type = id % 2 == 1 ? kRewrittenType : kOtherType;
        rows += "INSERT INTO PLUGINS (ID, NAME, TYPE, GUID) VALUES (" + std::to_string(id) + ", 'gen-0-" +
                std::to_string(id) + "', " + std::to_string(type) + ", '{" + std::to_string(id) + "}');";
    }
    m_database.Exec(rows + "COMMIT;");

    std::mutex mutex;
    std::vector<std::string> failures;
    std::set<int> seen;
    const auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        if (failures.size() < 20)
            failures.push_back(what);
    };

    std::atomic<int> readersReady{0};
    std::atomic<bool> writerDone{false};
    const CString writerConnect = m_database.Connect();
    const ::Engine kind = m_database.Kind();

    std::thread writer([&] {
        while (readersReady.load() < kReaders)
            std::this_thread::yield();
        try {
            CQelDatabase db;
            db.OpenEx(writerConnect);
            for (int n = 1; n <= kGenerations; ++n) {
                db.ExecuteSQL(Wide("BEGIN; UPDATE PLUGINS SET NAME = " +
                                   kind->Concat("'gen-" + std::to_string(n) + "-'", "ID") +
                                   " WHERE TYPE = " + std::to_string(kRewrittenType) + "; COMMIT;"));
            }
        }
        catch (const CDBException& e) {
            fail(std::string("writer: ") + e.what());
        }
        writerDone = true;
    });

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            PluginManager manager(&m_database.Db());
            std::vector<Plugin> list;
            std::set<int> mine;
            // One read before the writer starts, and one after it is done.
            bool bFinal = false;
            for (int i = 0; i < kMaxReads && !bFinal; ++i) {
                bFinal = writerDone.load();
                Check check;
                try {
                    manager.GetPlugins(list, static_cast<PluginType>(kRewrittenType));
                    check = CheckResult(list);
                }
                catch (const CDBException& e) {
                    check.failure = std::string("reader: ") + e.what();
                }
                if (i == 0)
                    ++readersReady;
                if (!check.failure.empty()) {
                    fail(check.failure);
                    break;
                }
                mine.insert(check.generation);
            }
            std::lock_guard<std::mutex> lock(mutex);
            seen.insert(mine.begin(), mine.end());
        });
    }
    for (std::thread& reader : readers)
        reader.join();
    writer.join();

    for (const std::string& failure : failures)
        ADD_FAILURE() << failure;
    // The readers saw the table before the first and after the last transaction.
    EXPECT_EQ(seen.count(0), 1u);
    EXPECT_EQ(seen.count(kGenerations), 1u);
    std::printf("%zu generations of %d seen by %d readers\n", seen.size(), kGenerations + 1, kReaders);
}

// The usual reload of a registry: the table emptied and filled again in one
// transaction, over and over, while readers list a type and look rows up,
// on a shared handle and on fresh ones (whose first query of each shape is
// their first on its session). Every list holds the whole type of one reload
// and every lookup finds its row: a query that waited for the reload's lock
// reads what the reload committed, never the emptied table.
TEST_P(ConsistencyTest, ListsAndLookupsDuringReloadsSeeAWholeTable)
{
    constexpr int kListed = 100;   // rows of the listed type: more than a lookup's few
    constexpr int kAll = 1500;     // rows of the table, so that a reload takes a while
    constexpr int kQueriesPerReader = 800;
    constexpr int kFreshEvery = 40;
    if (m_database.Caps().bSqliteFile)
        m_database.Exec("PRAGMA journal_mode=WAL");
    m_database.CreatePlugins();
    const auto reload = [&](int generation) {
        // The numbers' WITH inside the INSERT, where every engine takes it.
        return "BEGIN; " + m_database.Kind()->EmptyTable("PLUGINS") +
               "; INSERT INTO PLUGINS (ID, NAME, TYPE, GUID) WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL "
               "SELECT n + 1 FROM g WHERE n < " + std::to_string(kAll) + ") SELECT n, " +
               m_database.Kind()->Concat("'gen-" + std::to_string(generation) + "-'", "n") + ", CASE WHEN n <= " +
               std::to_string(kListed) + " THEN " + std::to_string(kRewrittenType) + " ELSE " +
               std::to_string(kOtherType) + " END, 'g' FROM g; COMMIT;";
    };
    m_database.Exec(reload(0));

    std::mutex mutex;
    std::vector<std::string> failures;
    std::atomic<bool> failed{false};
    const auto fail = [&](const std::string& what) {
        failed = true;
        std::lock_guard<std::mutex> lock(mutex);
        if (failures.size() < 20)
            failures.push_back(what);
    };
    const CString connect = m_database.Connect();
    std::atomic<int> readersDone{0};
    std::atomic<int> reloads{0};
    std::thread writer([&] {
        try {
            CQelDatabase db;
            db.OpenEx(connect);
            for (int n = 1; readersDone.load() < kReaders; ++n) {
                db.ExecuteSQL(Wide(reload(n)));
                ++reloads;
            }
        }
        catch (const CDBException& e) {
            fail(std::string("writer: ") + e.what());
        }
    });

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            std::unique_ptr<CQelDatabase> fresh;
            std::vector<Plugin> list;
            for (int i = 0; i < kQueriesPerReader && !failed.load(); ++i) {
                CQelDatabase* db = &m_database.Db();
                try {
                    if (i % kFreshEvery == 0) {
                        fresh = std::make_unique<CQelDatabase>();
                        fresh->OpenEx(connect);
                    }
                    if (i % 2 == 1)
                        db = fresh.get();
                    PluginManager manager(db);
                    if (i % 4 < 2) {
                        manager.GetPlugins(list, static_cast<PluginType>(kRewrittenType));
                        std::set<int> ids;
                        std::set<std::string> generations;
                        for (const Plugin& plugin : list) {
                            ids.insert(plugin.GetId());
                            const std::string name = plugin.GetName().ToUtf8();
                            generations.insert(name.substr(0, name.rfind('-')));
                        }
                        if (list.size() != static_cast<std::size_t>(kListed) || ids.size() != list.size() ||
                            generations.size() != 1)
                            fail("reader " + std::to_string(r) + ": a list of " + std::to_string(list.size()) +
                                 " rows from " + std::to_string(generations.size()) + " reloads");
                    } else {
                        const int id = (r * 37 + i * 11) % kAll + 1;
                        Plugin plugin;
                        manager.GetPlugin(plugin, id);
                        if (plugin.GetId() != id)
                            fail("reader " + std::to_string(r) + ": no row of ID " + std::to_string(id));
                    }
                }
                catch (const CDBException& e) {
                    fail("reader " + std::to_string(r) + ": " + e.what());
                }
            }
            ++readersDone;
        });
    }
    for (std::thread& reader : readers)
        reader.join();
    writer.join();
    for (const std::string& failure : failures)
        ADD_FAILURE() << failure;
    EXPECT_GT(reloads.load(), 0);
    std::printf("%d reloads under %d queries\n", reloads.load(), kReaders * kQueriesPerReader);
}

}  // namespace
