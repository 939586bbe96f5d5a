// SPDX-License-Identifier: Apache-2.0
// ThreadsTest.cpp - several threads querying through one CQelDatabase, on
// every engine: each gets its own rows and its own errors; on a server, the
// handle's session ended under them is connected afresh.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QelDbAccess/DynamicRecordset.h>

#include "EngineDatabase.h"

namespace {

// Worker threads share one CQelDatabase, while each QueryOnce call opens its own recordset on it
// and recomputes from the ID what the row must hold. FillPlugins has to run first, because those
// expectations follow from its formulas. Workers record failures in a locked vector or in atomic
// counters, and the main thread asserts on them after joining. The session test adds a second
// handle, so that the first can end its session.
constexpr int kRows = 240;
// kRows must stay a multiple of kTypes: QueryOnce expects 240 / 8 = 30 rows for each type from 0
// to 7. Ids start at 1, so type 0 gets 8, 16 and so on up to 240.
constexpr int kTypes = 8;
constexpr int kThreads = 8;
constexpr int kQueriesPerThread = 60;

void FillPlugins(EngineDatabase& database)
{
    database.CreatePlugins();
    std::string sql = "BEGIN;";
    for (int i = 1; i <= kRows; ++i) {
        // TYPE and GUID follow from the id: row 9 gets type 1 and GUID {63}. QueryOnce repeats
        // these formulas, so both places must change together.
        sql += "INSERT INTO PLUGINS (ID, NAME, TYPE, GUID) VALUES (" + std::to_string(i) + ", 'plugin " +
               std::to_string(i) + "', " + std::to_string(i % kTypes) + ", '{" + std::to_string(i * 7) + "}');";
    }
    database.Exec(sql + "COMMIT;");
}

// Checks every row of one type; returns what went wrong, or an empty string.
std::string QueryOnce(CQelDatabase& db, int nType, bool bCloseExplicitly)
{
    CDynamicRecordset rs(_T("PLUGINS"), &db);
    rs.AddAllColumnsToSet(nullptr);
    rs.AddFilterInt(_T("TYPE"), nType, CMultiFilterRecordset::opEqual, CMultiFilterRecordset::filterAnd);
    rs.OpenForwardOnly(nullptr);
    int nSeen = 0;
    for (; !rs.IsEOF(); rs.Move(1, SQL_FETCH_NEXT)) {
        const int nId = rs.GetColDataInt(_T("ID"), nullptr);
        const CString name = rs.GetColDataString(_T("NAME"), nullptr);
        const int nRowType = rs.GetColDataInt(_T("TYPE"), nullptr);
        const CString guid = rs.GetColDataString(_T("GUID"), nullptr);
        // Everything is checked against the row's own ID, so a row mixed from two queries shows:
        // ID 9 beside GUID {70} fails, since 9 * 7 is 63.
        if (nRowType != nType || nId % kTypes != nType ||
            name != CString::FromUtf8("plugin " + std::to_string(nId)) ||
            guid != CString::FromUtf8("{" + std::to_string(nId * 7) + "}"))
            return "wrong row " + std::to_string(nId) + " for type " + std::to_string(nType);
        ++nSeen;
    }
    // Otherwise the recordset goes out of scope still open, so callers that alternate the flag
    // exercise both ways of ending a query.
    if (bCloseExplicitly)
        rs.Close();
    if (nSeen != kRows / kTypes)
        return std::to_string(nSeen) + " rows for type " + std::to_string(nType);
    return std::string();
}

class ThreadsTest : public OnEngine<Engine> {};

INSTANTIATE_TEST_SUITE_P(Engines, ThreadsTest, ::testing::ValuesIn(AllEngines()), EngineOnlyName);

TEST_P(ThreadsTest, ThreadsQueryingOneDatabaseGetTheirOwnRows)
{
    FillPlugins(m_database);
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    std::atomic<bool> bGo{false};

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The gate holds early threads back until all are created, so that their queries
            // overlap.
            while (!bGo.load())
                std::this_thread::yield();
            for (int q = 0; q < kQueriesPerThread; ++q) {
                std::string failure;
                try {
                    // At the same q the eight threads ask for eight different types, so rows that
                    // stray between queries are noticed.
                    failure = QueryOnce(m_database.Db(), (t + q) % kTypes, q % 2 == 0);
                }
                catch (const CDBException& e) {
                    failure = "CDBException: " + e.m_strError.ToUtf8();
                }
                if (!failure.empty()) {
                    std::lock_guard<std::mutex> lock(failuresMutex);
                    failures.push_back(failure);
                    return;
                }
            }
        });
    }
    bGo = true;
    for (std::thread& thread : threads)
        thread.join();
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(failures.empty()) << failures.front();
}

// Errors on one thread must carry their own reason, not another thread's.
TEST_P(ThreadsTest, FailingQueriesReportTheirOwnError)
{
    FillPlugins(m_database);
    const std::string reason = Engine()->NoSuchTable("MISSING_TABLE");
    std::atomic<int> nWrongMessages{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int q = 0; q < kQueriesPerThread; ++q) {
                // Even threads run good queries while odd ones fail, so errors arise amid
                // successes on the same handle.
                if (t % 2 == 0) {
                    if (!QueryOnce(m_database.Db(), q % kTypes, true).empty())
                        ++nWrongMessages;
                    continue;
                }
                CDynamicRecordset rs(_T("MISSING_TABLE"), &m_database.Db());
                rs.AddAllColumnsToSet(nullptr);
                try {
                    rs.OpenForwardOnly(nullptr);
                    ++nWrongMessages;
                }
                catch (const CDBException& e) {
                    if (e.m_strError.ToUtf8().find(reason) == std::string::npos)
                        ++nWrongMessages;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(nWrongMessages.load(), 0);
}

class SessionEndTest : public OnEngine<Engine> {};

bool Reconnects(const Capabilities& caps) { return caps.bServer && caps.bReconnects; }

INSTANTIATE_TEST_SUITE_P(Engines, SessionEndTest, ::testing::ValuesIn(EnginesWhere(Reconnects)), EngineOnlyName);

// The server ends a session of a handle that threads read: every answer is
// right or raises, and once the threads have met the end, every read is
// answered again, the session connected afresh by whichever thread comes next.
TEST_P(SessionEndTest, ASessionEndedUnderReadingThreadsIsConnectedAfresh)
{
    FillPlugins(m_database);
    CQelDatabase reader;
    reader.OpenEx(m_database.Connect());
    const int session = Engine()->SessionId(reader);
    // This must come before any thread starts: a failed ASSERT returns at once, and destroying a
    // joinable std::thread terminates the program.
    ASSERT_NE(session, 0);
    std::atomic<int> nWrong{0};
    std::atomic<int> nRaised{0};
    std::atomic<int> nRight{0};
    std::atomic<bool> bStop{false};
    const auto read = [&](int t) {
        for (int q = 0; !bStop.load(); ++q) {
            try {
                if (QueryOnce(reader, (t + q) % kTypes, q % 2 == 0).empty())
                    ++nRight;
                else
                    ++nWrong;
            }
            catch (const CDBException&) {
                // Raising is acceptable while the session is being ended; a wrong row or row count
                // is not.
                ++nRaised;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(read, t);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Engine()->EndSession(m_database.Db(), session);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bStop = true;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(nWrong.load(), 0) << nRight << " right, " << nRaised << " raised";
    // Without this, a run in which every read raised would pass.
    EXPECT_GT(nRight.load(), 0);

    // In this second round an exception counts as a failure too: all 4 * 10 = 40 queries on the
    // same handle must succeed.
    std::atomic<int> nFailedAfter{0};
    threads.clear();
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int q = 0; q < 10; ++q) {
                try {
                    if (!QueryOnce(reader, (t + q) % kTypes, true).empty())
                        ++nFailedAfter;
                }
                catch (const CDBException&) {
                    ++nFailedAfter;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(nFailedAfter.load(), 0);
}

}  // namespace
