// SPDX-License-Identifier: Apache-2.0
// DatabaseTest.cpp - opening, closing and writing through CQelDatabase.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <QelDbAccess/DynamicRecordset.h>

#include "EngineDatabase.h"

namespace {

// A registry of one row on the built-in engine, held open read-write.
class OneRow : public ::testing::Test {
protected:
    EngineDatabase m_file{BuiltInEngine(), {{1, _T("alpha"), 10, _T("{A}")}}};
    CQelDatabase& Db() { return m_file.Db(); }
};

// Replaces "$DIR" with the folder's path.
CString InFolder(const TempFolder& folder, const char* pszTemplate)
{
    std::string text = pszTemplate;
    const std::string dir = folder.Path().string();
    for (std::size_t at = text.find("$DIR"); at != std::string::npos; at = text.find("$DIR", at + dir.size()))
        text.replace(at, 4, dir);
    return CString::FromUtf8(text);
}

struct OpenFailure {
    const char* pszName;
    const char* pszConnect;   // "$DIR" stands for a fresh empty folder
    DWORD dwOptions;
    const char* pszMessagePart;
};

void PrintTo(const OpenFailure& c, std::ostream* os)
{
    *os << c.pszName;
}

class OpenFails : public ::testing::TestWithParam<OpenFailure> {};

// Every refused open says why, leaves the handle closed and creates no file.
TEST_P(OpenFails, RaisesAndCreatesNothing)
{
    const OpenFailure& c = GetParam();
    TempFolder folder;
    CQelDatabase db;
    const CDBException e = CatchDbException([&] { db.OpenEx(InFolder(folder, c.pszConnect), c.dwOptions); });
    EXPECT_TRUE(Contains(e.m_strError, c.pszMessagePart));
    EXPECT_FALSE(db.IsOpen());
    EXPECT_TRUE(folder.IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFails,
    ::testing::Values(
        OpenFailure{"MissingFile", "Engine=SQLite;Database=$DIR/missing.db", 0,
                    "Cannot open SQLite database '"},
        OpenFailure{"MissingFileReadOnly", "Engine=SQLite;Database=$DIR/missing.db", CQelDatabase::openReadOnly,
                    "the file does not exist"},
        OpenFailure{"MissingFileCreateOff", "Engine=SQLite;Database=$DIR/missing.db;Create=0", 0,
                    "missing.db': the file does not exist"},
        OpenFailure{"UriNotInterpreted", "Engine=SQLite;Database=file:$DIR/uri.db?mode=rwc;Create=1", 0,
                    "unable to open database file"},
        OpenFailure{"UnknownEngine", "Engine=Oracle;Database=$DIR/x.db", 0, "unknown engine 'Oracle'"},
        OpenFailure{"UnknownSqliteKey", "Engine=SQLite;Database=$DIR/x.db;Create=1;Cache=shared", 0,
                    "unknown key 'Cache'"},
        OpenFailure{"NoDatabaseKey", "Engine=SQLite;Create=1", 0, "names no Database"},
        OpenFailure{"EmptyDatabase", "Engine=SQLite;Database=;Create=1", 0, "names no Database"},
        OpenFailure{"BadCreateFlag", "Engine=SQLite;Database=$DIR/x.db;Create=maybe", 0, "Create must be 1 or 0"},
        OpenFailure{"CreateReadOnly", "Engine=SQLite;Database=$DIR/x.db;Create=1", CQelDatabase::openReadOnly,
                    "read-only"},
        OpenFailure{"Malformed", "Engine=SQLite;Database={$DIR/x.db;Create=1", 0, "Malformed connection string"},
        OpenFailure{"Empty", "", 0, "empty"},
        OpenFailure{"OnlySeparators", " ; ;", 0, "empty"}),
    [](const ::testing::TestParamInfo<OpenFailure>& caseInfo) { return std::string(caseInfo.param.pszName); });

#if QEL_WITHOUT_POSTGRESQL
// A build without the PostgreSQL engine (the Windows build has none) says so
// at open, and the password stays out of the message.
TEST(CQelDatabase, PostgresEngineMissingFromTheBuildIsNamedAtOpen)
{
    CQelDatabase db;
    const CDBException e = CatchDbException(
        [&] { db.OpenEx(_T("Engine=PostgreSQL;Server=127.0.0.1;Database=qel;UID=qel;PWD=hunter2")); });
    EXPECT_TRUE(Contains(e.m_strError, "this build has no PostgreSQL engine"));
    EXPECT_FALSE(Contains(e.m_strError, "hunter2"));
}
#endif

TEST(CQelDatabase, NullConnectStringRaises)
{
    CQelDatabase db;
    EXPECT_THROW(db.OpenEx(nullptr), CDBException);
}

// Whatever makes an open fail, the password of the string stays out of the message.
TEST(CQelDatabase, FailureNeverShowsPassword)
{
    static const char* const kConnects[] = {
        "Engine=SQLite;Database=$DIR/x.db;Create=1;PWD=hunter2",
        "Engine=SQLite;Database=$DIR/x.db;Password={hun;ter2}",
        "Engine=SQLite;pwd=hunter2;Database={$DIR/x.db",
        "Engine=Nope;PWD=hunter2",
        "PWD={hunter2",
        "Database=x;junk;PWD=hunter2",
        "DSN=qel_no_such_data_source;UID=qel;PWD=hunter2",
        "Driver={Qel No Such Driver};Server=localhost;Password=hunter2",
        "Engine=ODBC;DSN=qel_no_such_data_source;PWD={hun;ter2}",
    };
    TempFolder folder;
    for (const char* pszConnect : kConnects) {
        SCOPED_TRACE(pszConnect);
        CQelDatabase db;
        const CDBException e = CatchDbException([&] { db.OpenEx(InFolder(folder, pszConnect)); });
        EXPECT_FALSE(e.m_strError.IsEmpty());
        EXPECT_FALSE(Contains(e.m_strError, "hunter2"));
        EXPECT_FALSE(Contains(e.m_strError, "ter2"));
        EXPECT_EQ(std::string(e.what()).find("ter2"), std::string::npos);
    }
}

TEST(CQelDatabase, KeysIgnoreCaseAndBracedPathKeepsSemicolon)
{
    TempFolder folder;
    CQelDatabase db;
    ASSERT_TRUE(db.OpenEx(_T("engine=sqlite;DATABASE={") + folder.File("a;b.db") + _T("};create=1")));
    EXPECT_TRUE(db.IsOpen());
    EXPECT_TRUE(std::filesystem::exists(folder.Path() / "a;b.db"));
}

TEST_F(OneRow, ReadOnlyOpenReadsButRefusesWrites)
{
    CQelDatabase db;
    ASSERT_TRUE(db.OpenEx(m_file.Connect(), CQelDatabase::openReadOnly));
    EXPECT_EQ(CountRows(db), 1);

    const CDBException e =
        CatchDbException([&] { db.ExecuteSQL(_T("INSERT INTO PLUGINS (ID, NAME, TYPE, GUID) VALUES (2, 'beta', 20, '{B}')")); });
    EXPECT_TRUE(Contains(e.m_strError, "readonly"));
    EXPECT_EQ(e.m_nNativeError & 0xff, 8);   // SQLITE_READONLY
    EXPECT_EQ(CountRows(Db()), 1);
}

TEST_F(OneRow, OpenTwiceRaisesAndKeepsFirstConnection)
{
    const CDBException e = CatchDbException([&] { Db().OpenEx(m_file.Connect()); });
    EXPECT_TRUE(Contains(e.m_strError, "already open"));
    EXPECT_EQ(CountRows(Db()), 1);
}

TEST_F(OneRow, ClosedDatabaseRefusesSqlAndClosesTwice)
{
    Db().Close();
    EXPECT_FALSE(Db().IsOpen());
    Db().Close();
    const CDBException e = CatchDbException([&] { Db().ExecuteSQL(_T("DELETE FROM PLUGINS")); });
    EXPECT_TRUE(Contains(e.m_strError, "not open"));

    ASSERT_TRUE(Db().OpenEx(m_file.Connect()));
    EXPECT_EQ(CountRows(Db()), 1);
}

// Several statements in one call (the SQLite3 ODBC driver refuses some such).
TEST_F(OneRow, ExecuteRunsSeveralStatements)
{
    Db().ExecuteSQL(_T("INSERT INTO PLUGINS (ID) VALUES (2); INSERT INTO PLUGINS (ID) VALUES (3);"));
    EXPECT_EQ(CountRows(Db()), 3);
}

TEST_F(OneRow, GetConnectGivesStringAsOpened)
{
    const CString connect =
        CString::FromUtf8("Engine=SQLite;Database=" + ItemOf(m_file.Connect().ToUtf8(), "Database"));
    CQelDatabase db;
    db.OpenEx(connect);
    EXPECT_EQ(db.GetConnect(), connect);
    db.Close();
    EXPECT_TRUE(db.GetConnect().IsEmpty());
}

// A record set made after its handle was closed and opened again reads the
// database now open, even while a set of the first opening, still being
// read, keeps that connection alive; and one made on the closed handle
// raises. Record sets take their handle's connection again without asking
// the handle while it has not been closed since.
TEST(CQelDatabase, SetsOfAReopenedHandleReadTheDatabaseNowOpen)
{
    EngineDatabase first{BuiltInEngine(), {{1, _T("first"), 10, _T("{1}")}}};
    EngineDatabase second{BuiltInEngine(), {{1, _T("second"), 10, _T("{2}")}}};
    const auto nameOn = [](CQelDatabase& db) {
        CDynamicRecordset rs(_T("PLUGINS"), &db);
        rs.AddAllColumnsToSet(nullptr);
        rs.AddFilterInt(_T("ID"), 1, CMultiFilterRecordset::opEqual, CMultiFilterRecordset::filterAnd);
        rs.OpenForwardOnly(nullptr);
        return rs.IsEOF() ? CString(_T("(no row)")) : rs.GetColDataString(_T("NAME"), nullptr);
    };
    CQelDatabase db;
    db.OpenEx(first.Connect());
    CDynamicRecordset held(_T("PLUGINS"), &db);
    held.AddAllColumnsToSet(nullptr);
    held.OpenForwardOnly(nullptr);
    EXPECT_EQ(nameOn(db), CString(_T("first")));
    db.Close();
    EXPECT_TRUE(Contains(CatchDbException([&] { nameOn(db); }).m_strError, "not open"));
    db.OpenEx(second.Connect());
    EXPECT_EQ(nameOn(db), CString(_T("second")));
    EXPECT_EQ(nameOn(db), CString(_T("second")));
    ASSERT_FALSE(held.IsEOF());
    EXPECT_EQ(held.GetColDataString(_T("NAME"), nullptr), CString(_T("first")));
}

// The NAME of row 1 as a fresh record set on db reads it.
CString NameOfRowOne(CQelDatabase& db)
{
    CDynamicRecordset rs(_T("PLUGINS"), &db);
    rs.AddAllColumnsToSet(nullptr);
    rs.AddFilterInt(_T("ID"), 1, CMultiFilterRecordset::opEqual, CMultiFilterRecordset::filterAnd);
    rs.OpenForwardOnly(nullptr);
    return rs.IsEOF() ? CString(_T("(no row)")) : rs.GetColDataString(_T("NAME"), nullptr);
}

// Record sets remember the connection of the handle at an address: a handle
// destroyed and made again at the same address on another database, while a
// set of the old one is still open, must not hand the new one's sets the old
// connection. Threads do it at once, each with a handle of its own, so that
// the close count moves under every one of them and the record sets' kept
// states pass from thread to thread.
TEST(CQelDatabase, AHandleMadeAgainAtTheSameAddressReadsItsOwnDatabase)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    EngineDatabase first{BuiltInEngine(), {{1, _T("first"), 10, _T("{1}")}}};
    EngineDatabase second{BuiltInEngine(), {{1, _T("second"), 10, _T("{2}")}}};
    const CString aConnect[2] = {first.Connect(), second.Connect()};
    const CString aName[2] = {_T("first"), _T("second")};
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::optional<CQelDatabase> db;   // every handle of this thread at one address
            std::unique_ptr<CDynamicRecordset> pHeld;   // a set of the handle before, still open
            int nHeld = 0;
            std::string failure;
            try {
                for (int r = 0; r < kRounds && failure.empty(); ++r) {
                    const int n = (t + r) % 2;
                    db.emplace();
                    db->OpenEx(aConnect[n]);
                    if (NameOfRowOne(*db) != aName[n])
                        failure = "round " + std::to_string(r) + " read the other database";
                    if (pHeld && pHeld->GetColDataString(_T("NAME"), nullptr) != aName[nHeld])
                        failure = "a set of the handle before read the new one's database";
                    pHeld.reset();
                    pHeld = std::make_unique<CDynamicRecordset>(_T("PLUGINS"), &*db);
                    pHeld->AddAllColumnsToSet(nullptr);
                    pHeld->OpenForwardOnly(nullptr);
                    nHeld = n;
                    // The last state given back now remembers this handle's
                    // connection, which the held set keeps alive.
                    NameOfRowOne(*db);
                    db.reset();   // the set outlives its handle
                }
            }
            catch (const CDBException& e) {
                failure = "CDBException: " + e.m_strError.ToUtf8();
            }
            if (!failure.empty()) {
                std::lock_guard<std::mutex> lock(failuresMutex);
                failures.push_back("thread " + std::to_string(t) + ": " + failure);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(failures.empty()) << failures.front();
}

// One handle closed and opened again on the other database, over and over,
// while threads read it: a read that began and ended while the handle stayed
// on one database reads that database, never the one before (which a set of
// the reader, still open, keeps alive). The opening's number is even while
// the handle is open, odd while it changes.
TEST(CQelDatabase, AHandleReopenedWhileThreadsReadItGivesTheDatabaseOpenNow)
{
    constexpr int kReaders = 3;
    constexpr int kReopenings = 250;
    EngineDatabase first{BuiltInEngine(), {{1, _T("first"), 10, _T("{1}")}}};
    EngineDatabase second{BuiltInEngine(), {{1, _T("second"), 10, _T("{2}")}}};
    const CString aConnect[2] = {first.Connect(), second.Connect()};
    const CString aName[2] = {_T("first"), _T("second")};
    CQelDatabase db;
    db.OpenEx(aConnect[0]);
    std::atomic<std::uint64_t> nOpening{0};
    std::atomic<bool> bDone{false};
    std::atomic<int> nSteadyReads{0};
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&] {
            std::unique_ptr<CDynamicRecordset> pHeld;
            while (!bDone.load()) {
                const std::uint64_t nBefore = nOpening.load();
                CString strName;
                try {
                    strName = NameOfRowOne(db);
                    auto pNext = std::make_unique<CDynamicRecordset>(_T("PLUGINS"), &db);
                    pNext->AddAllColumnsToSet(nullptr);
                    pNext->OpenForwardOnly(nullptr);
                    pHeld = std::move(pNext);
                }
                catch (const CDBException&) {
                    continue;   // closed at that moment
                }
                if (nBefore % 2 != 0 || nOpening.load() != nBefore)
                    continue;   // the handle changed meanwhile: either database may be read
                nSteadyReads.fetch_add(1);
                if (strName != aName[(nBefore / 2) % 2]) {
                    std::lock_guard<std::mutex> lock(failuresMutex);
                    failures.push_back("opening " + std::to_string(nBefore / 2) + " read " + strName.ToUtf8());
                }
            }
        });
    }
    for (int k = 1; k <= kReopenings; ++k) {
        nOpening.fetch_add(1);   // odd: changing
        db.Close();
        db.OpenEx(aConnect[k % 2]);
        nOpening.fetch_add(1);   // even: open on database k % 2
        std::this_thread::yield();
    }
    // Steady reads after the last opening, so that each reader reads one
    // with what it remembered of the openings before.
    const int nSteadyAtEnd = nSteadyReads.load();
    while (nSteadyReads.load() < nSteadyAtEnd + 3 * kReaders)
        std::this_thread::yield();
    bDone.store(true);
    for (auto& reader : readers)
        reader.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " reads of another database, the first: " << failures.front();
}

}  // namespace
