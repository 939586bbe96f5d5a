// SPDX-License-Identifier: Apache-2.0
// SqliteConnectionsTest.cpp - the further connections that let threads
// sharing one SQLite handle read side by side: their bound, and the promises
// they must keep under threads (a caller's transaction, the handle's own
// writes, one commit per list).
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QelDbAccess/DynamicRecordset.h>

#include "EngineDatabase.h"

namespace {

constexpr int kRows = 200;

std::string Wide8(const CString& s)
{
    return s.ToUtf8();
}

// A registry file of kRows rows of type 1, named "gen-0-<id>", in the journal
// mode given.
class SqliteFile {
public:
    explicit SqliteFile(const char* pszJournalMode)
    {
        CQelDatabase db;
        db.OpenEx(_T("Engine=SQLite;Create=1;Database={") + m_strPath + _T("}"));
        db.ExecuteSQL(CString::FromUtf8(std::string("PRAGMA journal_mode=") + pszJournalMode + ";"));
        CreateRegistry(db, {});
        std::string sql = "BEGIN;";
        for (int id = 1; id <= kRows; ++id)
            sql += "INSERT INTO PLUGINS (ID, NAME, TYPE, GUID) VALUES (" + std::to_string(id) + ", 'gen-0-" +
                   std::to_string(id) + "', 1, '{" + std::to_string(id) + "}');";
        db.ExecuteSQL(CString::FromUtf8(sql + "COMMIT;"));
    }

    CString Connect(const char* pszMore = "") const
    {
        return _T("Engine=SQLite;Database={") + m_strPath + _T("}") + CString::FromUtf8(pszMore);
    }
    std::filesystem::path Path() const { return std::filesystem::u8path(Wide8(m_strPath)); }

private:
    TempFolder m_folder;
    CString m_strPath = m_folder.File("reg.db");
};

std::unique_ptr<CDynamicRecordset> OpenType(CQelDatabase& db, int nType)
{
    auto pSet = std::make_unique<CDynamicRecordset>(_T("PLUGINS"), &db);
    pSet->AddAllColumnsToSet(nullptr);
    pSet->AddFilterInt(_T("TYPE"), nType, CMultiFilterRecordset::opEqual, CMultiFilterRecordset::filterAnd);
    pSet->OpenForwardOnly(nullptr);
    return pSet;
}

int CountType(CQelDatabase& db, int nType)
{
    auto pSet = OpenType(db, nType);
    int n = 0;
    for (; !pSet->IsEOF(); pSet->Move(1, SQL_FETCH_NEXT))
        ++n;
    return n;
}

#ifndef _WIN32
// How many descriptors of this process have the file open: one a connection.
int OpenDescriptors(const std::filesystem::path& file)
{
    int n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code ecLink;
        if (std::filesystem::read_symlink(entry.path(), ecLink) == file)
            ++n;
    }
    return n;
}

// Sets held open at once each need a connection of their own; the handle
// opens no more than Connections says, and the sets past it share.
TEST(SqliteConnections, AHandleOpensNoMoreConnectionsThanItMay)
{
    SqliteFile file("DELETE");
    const struct {
        const char* pszKey;
        int nMost;
    } kCases[] = {{";Connections=1", 1}, {";Connections=3", 3}, {"", 6}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pszKey);
        CQelDatabase db;
        db.OpenEx(file.Connect(c.pszKey), CQelDatabase::openReadOnly);
        std::vector<std::unique_ptr<CDynamicRecordset>> held;
        for (int i = 0; i < 6; ++i)
            held.push_back(OpenType(db, 1));
        const int nOpen = OpenDescriptors(file.Path());
        if (c.pszKey[0] != 0)
            EXPECT_EQ(nOpen, c.nMost);
        else
            EXPECT_GE(nOpen, 4);   // at least four by default
        for (auto& pSet : held) {
            int n = 0;
            for (; !pSet->IsEOF(); pSet->Move(1, SQL_FETCH_NEXT))
                ++n;
            EXPECT_EQ(n, kRows);
        }
    }
}

// Whether the file is mapped into the process's memory.
bool IsMapped(const std::filesystem::path& file)
{
    const std::string strFile = std::filesystem::canonical(file).string();
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.size() >= strFile.size() && line.compare(line.size() - strFile.size(), std::string::npos, strFile) == 0)
            return true;
    }
    return false;
}

// A list reads the file through memory mapping unless MemoryMap=0 says not.
TEST(SqliteConnections, ListsReadTheFileThroughMemoryMapping)
{
    SqliteFile file("DELETE");
    for (const bool bMapped : {true, false}) {
        SCOPED_TRACE(bMapped ? "default" : "MemoryMap=0");
        CQelDatabase db;
        db.OpenEx(file.Connect(bMapped ? "" : ";MemoryMap=0"), CQelDatabase::openReadOnly);
        auto pSet = OpenType(db, 1);
        EXPECT_EQ(IsMapped(file.Path()), bMapped);
    }
}
#endif

// The engine's sizes take whole numbers in their range only, and the handle
// stays closed otherwise; every value in range opens and reads.
TEST(SqliteConnections, SizesOutsideTheirRangeAreRefused)
{
    SqliteFile file("DELETE");
    const struct {
        const char* pszKey;
        const char* pszMessage;
        std::vector<const char*> refused;
        std::vector<const char*> taken;
    } kCases[] = {
        {"Connections", "Connections must be a whole number from 1 to 256",
         {"0", "257", "-1", "4x", "", "99999", "1e3"}, {"1", "2", "256"}},
        {"MemoryMap", "MemoryMap must be a whole number of MiB from 0 to ",
         {"-1", "x", "", "1.5", "9999999999"}, {"0", "1", "64"}},
        {"PageCache", "PageCache must be a whole number of MiB from 1 to 4096", {"0", "4097", "-2", ""}, {"1", "64"}},
    };
    for (const auto& c : kCases) {
        for (const char* pszValue : c.refused) {
            SCOPED_TRACE(std::string(c.pszKey) + "=" + pszValue);
            CQelDatabase db;
            const std::string strItem = std::string(";") + c.pszKey + "=" + pszValue;
            const CDBException e = CatchDbException([&] { db.OpenEx(file.Connect(strItem.c_str())); });
            EXPECT_TRUE(Contains(e.m_strError, c.pszMessage));
            EXPECT_FALSE(db.IsOpen());
        }
        for (const char* pszValue : c.taken) {
            SCOPED_TRACE(std::string(c.pszKey) + "=" + pszValue);
            CQelDatabase db;
            const std::string strItem = std::string(";") + c.pszKey + "=" + pszValue;
            db.OpenEx(file.Connect(strItem.c_str()), CQelDatabase::openReadOnly);
            auto pHeld = OpenType(db, 1);
            EXPECT_EQ(CountType(db, 1), kRows);
        }
    }
}

// A caller's transaction is seen by the caller's own queries, also while
// another set holds the first connection (a further one would not see it);
// once committed, every connection sees it.
TEST(SqliteConnections, QueriesInACallersTransactionSeeItsWrites)
{
    for (const char* pszMode : {"WAL", "DELETE"}) {
        SCOPED_TRACE(pszMode);
        SqliteFile file(pszMode);
        CQelDatabase db;
        db.OpenEx(file.Connect());
        auto pHeld = OpenType(db, 1);
        db.ExecuteSQL(_T("BEGIN; INSERT INTO PLUGINS (ID, NAME, TYPE, GUID) VALUES (9001, 'new', 2, '{N}');"));
        EXPECT_EQ(CountType(db, 2), 1);
        db.ExecuteSQL(_T("COMMIT;"));
        pHeld.reset();
        auto pHeldAgain = OpenType(db, 1);
        EXPECT_EQ(CountType(db, 2), 1);
    }
}

// With a rollback journal, a write waits until no other connection reads; so
// a read-write handle keeps its reads on the connection that writes, and a
// write while the handle's own sets are open goes through at once rather
// than wait for them until the busy timeout fails it.
TEST(SqliteConnections, AWriteWhileTheHandlesOwnSetsAreOpenGoesThrough)
{
    SqliteFile file("DELETE");
    CQelDatabase db;
    db.OpenEx(file.Connect());
    auto pFirst = OpenType(db, 1);
    auto pSecond = OpenType(db, 1);
    db.ExecuteSQL(_T("INSERT INTO PLUGINS (ID, NAME, TYPE, GUID) VALUES (9001, 'new', 2, '{N}');"));
    EXPECT_EQ(CountType(db, 2), 1);
}

struct ThreadCase {
    const char* pszName;
    const char* pszJournalMode;
    bool bWriterOnTheSameHandle;   // or on a handle of its own
    const char* pszConnections;    // more than the readers, or fewer
};

void PrintTo(const ThreadCase& c, std::ostream* os)
{
    *os << c.pszName;
}

class SqliteThreads : public ::testing::TestWithParam<ThreadCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, SqliteThreads,
                         ::testing::Values(ThreadCase{"wal_same_handle", "WAL", true, ";Connections=8"},
                                           ThreadCase{"wal_same_handle_past_the_limit", "WAL", true, ";Connections=2"},
                                           ThreadCase{"wal_other_handle", "WAL", false, ";Connections=8"},
                                           ThreadCase{"rollback_other_handle", "DELETE", false, ";Connections=8"}),
                         [](const auto& test) { return std::string(test.param.pszName); });

// Readers on one handle while a writer rewrites every name in one commit
// each (and, on the same handle, closes the idle further connections with
// every statement): each list is one whole commit, no reader goes back to an
// older one, and a list started after a commit returned sees it. A writer on
// a handle of its own is not starved by the readers. Past the handle's limit
// of connections, readers share further connections, never the writing one:
// still one whole commit a list, though maybe the one the other query of that
// connection reads. (With a rollback journal a handle that writes reads on its
// one writing connection, where a list would see the handle's own write
// mid-way; that case is not promised.)
TEST_P(SqliteThreads, ReadersSeeWholeCommitsAndTheLatestOne)
{
    constexpr int kReaders = 4;
    constexpr int kCommits = 30;
    const ThreadCase& c = GetParam();
    SqliteFile file(c.pszJournalMode);
    CQelDatabase db;
    db.OpenEx(file.Connect(c.pszConnections), c.bWriterOnTheSameHandle ? 0 : CQelDatabase::openReadOnly);
    const bool bShared = std::string(c.pszConnections) == ";Connections=2";

    std::atomic<int> nCommitted{0};
    std::atomic<bool> bDone{false};
    std::mutex mutex;
    std::vector<std::string> failures;
    auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        if (failures.size() < 10)
            failures.push_back(what);
    };

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            int nLast = 0;
            try {
                while (!bDone.load()) {
                    const int nAtLeast = nCommitted.load();
                    auto pSet = OpenType(db, 1);
                    int nGeneration = -1;
                    int nSeen = 0;
                    for (; !pSet->IsEOF(); pSet->Move(1, SQL_FETCH_NEXT), ++nSeen) {
                        const std::string name = Wide8(pSet->GetColDataString(_T("NAME"), nullptr));
                        const int nRowGeneration = std::stoi(name.substr(4));
                        if (nGeneration < 0)
                            nGeneration = nRowGeneration;
                        else if (nRowGeneration != nGeneration)
                            return fail("a list mixed commits " + std::to_string(nGeneration) + " and " +
                                        std::to_string(nRowGeneration));
                    }
                    if (nSeen != kRows)
                        return fail(std::to_string(nSeen) + " rows in a list");
                    if ((nGeneration < nAtLeast && !bShared) || nGeneration < nLast - (bShared ? kCommits : 0))
                        return fail("a list read commit " + std::to_string(nGeneration) + " after commit " +
                                    std::to_string(std::max(nAtLeast, nLast)));
                    nLast = nGeneration;
                }
            }
            catch (const CDBException& e) {
                fail("reader: " + Wide8(e.m_strError));
            }
        });
    }
    try {
        CQelDatabase other;
        if (!c.bWriterOnTheSameHandle)
            other.OpenEx(file.Connect());
        CQelDatabase& writer = c.bWriterOnTheSameHandle ? db : other;
        for (int n = 1; n <= kCommits; ++n) {
            writer.ExecuteSQL(CString::FromUtf8("BEGIN; UPDATE PLUGINS SET NAME = 'gen-" + std::to_string(n) +
                                                "-' || ID; COMMIT;"));
            nCommitted = n;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    catch (const CDBException& e) {
        fail("writer: " + Wide8(e.m_strError));
    }
    bDone = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_TRUE(failures.empty()) << failures.front();
}

}  // namespace
