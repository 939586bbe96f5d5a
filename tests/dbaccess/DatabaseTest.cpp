// SPDX-License-Identifier: Apache-2.0
// DatabaseTest.cpp - opening, closing and writing through CQelDatabase.
#include <atomic>
#include <filesystem>
#include <fstream>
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

// The one row of the files a test makes under names of its own.
const std::vector<PluginRow> kOneRow = {{1, _T("alpha"), 10, _T("{A}")}};

// Replaces "$DIR" with the folder's path.
CString InFolder(const TempFolder& folder, const char* pszTemplate)
{
    std::string text = pszTemplate;
    const std::string dir = folder.Path().string();
    for (std::size_t at = text.find("$DIR"); at != std::string::npos; at = text.find("$DIR", at + dir.size()))
        text.replace(at, 4, dir);
    return CString::FromUtf8(text);
}

int CountRows(CQelDatabase& db)
{
    CDynamicRecordset rs(_T("PLUGINS"), &db);
    rs.AddAllColumnsToSet(nullptr);
    rs.OpenForwardOnly(nullptr);
    int nRows = 0;
    for (; !rs.IsEOF(); rs.Move(1, SQL_FETCH_NEXT))
        ++nRows;
    return nRows;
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

TEST(CQelDatabase, MissingFileCarriesSqliteCode)
{
    TempFolder folder;
    CQelDatabase db;
    const CDBException e =
        CatchDbException([&] { db.OpenEx(_T("Engine=SQLite;Database={") + folder.File("missing.db") + _T("}")); });
    EXPECT_EQ(e.m_nNativeError & 0xff, 14);   // SQLITE_CANTOPEN
    EXPECT_TRUE(Contains(e.m_strError, folder.Path().string().c_str()));
}

// Names SQLite would read as an in-memory database or a URI are plain file
// names here: the data lands in a file of exactly that name, and a second
// handle on the same name reads it back.
TEST(CQelDatabase, SpecialNamesArePlainFiles)
{
    static const char* const kNames[] = {":memory:", "file:reg.db", "file:reg.db?mode=memory&cache=shared",
                                         "file::memory:", ":memory:x"};
    TempFolder folder;
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(folder.Path());
    for (const char* pszName : kNames) {
        SCOPED_TRACE(pszName);
        const CString strConnect = _T("Engine=SQLite;Database={") + CString::FromUtf8(pszName) + _T("}");
#ifdef _WIN32
        // A Windows file name holds no '?' (nor, outside wine, ':'): such a
        // name is refused, and never taken for a database in memory.
        if (std::string_view(pszName).find('?') != std::string_view::npos) {
            CQelDatabase writer;
            EXPECT_THROW(writer.OpenEx(strConnect + _T(";Create=1")), CDBException);
            EXPECT_FALSE(std::filesystem::exists(folder.Path() / "file"));
            continue;
        }
#endif
        {
            CQelDatabase writer;
            writer.OpenEx(strConnect + _T(";Create=1"));
            CreateRegistry(writer, kOneRow);
        }
        EXPECT_TRUE(std::filesystem::is_regular_file(folder.Path() / pszName));
        CQelDatabase reader;
        reader.OpenEx(strConnect, CQelDatabase::openReadOnly);
        EXPECT_EQ(CountRows(reader), 1);
    }
    std::filesystem::current_path(cwd);
}

// A relative name is fixed against the working folder at the open: after
// the process changes folder, queries on the first connection and on a
// further one (the file in WAL mode, the first connection busy) read the file
// opened, where another folder holds a file of the same name.
TEST(CQelDatabase, ARelativeNameKeepsTheFileOfTheFolderOfTheOpen)
{
    TempFolder opened;
    TempFolder later;
    for (const TempFolder* pFolder : {&opened, &later}) {
        CQelDatabase writer;
        writer.OpenEx(_T("Engine=SQLite;Create=1;Database={") + pFolder->File("reg.db") + _T("}"));
        writer.ExecuteSQL(_T("PRAGMA journal_mode=WAL;"));
        CreateRegistry(writer, kOneRow);
        if (pFolder == &later)
            InsertPlugins(writer, {{2, _T("beta"), 10, _T("{B}")}});
    }
    struct BackToFolder {
        std::filesystem::path path = std::filesystem::current_path();
        ~BackToFolder() { std::filesystem::current_path(path); }
    } const back;
    std::filesystem::current_path(opened.Path());
    CQelDatabase db;
    db.OpenEx(_T("Engine=SQLite;Database=reg.db"), CQelDatabase::openReadOnly);
    std::filesystem::current_path(later.Path());
    EXPECT_EQ(CountRows(db), 1);
    CDynamicRecordset held(_T("PLUGINS"), &db);
    held.AddAllColumnsToSet(nullptr);
    held.OpenForwardOnly(nullptr);
    EXPECT_EQ(CountRows(db), 1);
    EXPECT_TRUE(Contains(db.GetConnect(), "reg.db"));
}

// A name that would not reach SQLite as the same text names no file at all.
TEST(CQelDatabase, FileNamesThatAreNoTextAreRefused)
{
    TempFolder folder;
    const CString strDir = folder.File("");
    const TCHAR lone[] = {static_cast<TCHAR>(0xD800), _T('.'), _T('d'), _T('b'), 0};
    CQelDatabase db;
    const CDBException e =
        CatchDbException([&] { db.OpenEx(_T("Engine=SQLite;Create=1;Database={") + strDir + lone + _T("}")); });
    EXPECT_TRUE(Contains(e.m_strError, "lone surrogate"));
    EXPECT_TRUE(folder.IsEmpty());   // not "\uFFFD.db" either
}

// A query that needs a further connection gets one only to the file the
// handle opened; once another file has taken its place at the path, the
// query raises rather than read that one. The open query reads on. (Windows
// lets no file take the place of one that is open, so the case cannot arise
// there.)
#ifndef _WIN32
TEST(CQelDatabase, FurtherConnectionsReadOnlyTheFileTheHandleOpened)
{
    TempFolder folder;
    const CString strPath = folder.File("reg.db");
    const CString strConnect = _T("Engine=SQLite;Database={") + strPath + _T("}");
    for (const char* pszFile : {"reg.db", "new.db"}) {
        CQelDatabase writer;
        writer.OpenEx(_T("Engine=SQLite;Create=1;Database={") + folder.File(pszFile) + _T("}"));
        writer.ExecuteSQL(_T("PRAGMA journal_mode=WAL;"));
        CreateRegistry(writer, kOneRow);
        InsertPlugins(writer, {{2, _T("beta"), 10, _T("{B}")}});
    }
    CQelDatabase db;
    db.OpenEx(strConnect, CQelDatabase::openReadOnly);
    CDynamicRecordset open(_T("PLUGINS"), &db);
    open.AddAllColumnsToSet(nullptr);
    open.OpenForwardOnly(nullptr);

    // Another file takes the place of the first one (as a restore would).
    std::filesystem::rename(folder.Path() / "new.db", folder.Path() / "reg.db");
    const CDBException e = CatchDbException([&] { CountRows(db); });
    EXPECT_TRUE(Contains(e.m_strError, "has been replaced since the database was opened"));
    EXPECT_TRUE(Contains(e.m_strError, "reg.db"));
    int nRows = 0;
    for (; !open.IsEOF(); open.Move(1, SQL_FETCH_NEXT))
        ++nRows;
    EXPECT_EQ(nRows, 2);
}

// Text comes back as the code units stored, in each text encoding SQLite
// keeps: UTF-16 as it is, lone surrogates included (SQLite's own way through
// UTF-8 would pair one with its neighbour); UTF-8 decoded, where a unit no
// well-formed UTF-8 can hold arrives as U+FFFD.
TEST(CQelDatabase, TextArrivesAsStoredInEveryEncoding)
{
    const std::vector<std::u16string> kUnits = {
        u"Plug", {0xD83D, 0xDE00}, {0xD800, u'A'}, {u'A', 0xDC00}, {0xD800, 0xD801},
        {u'x', 0xD800},  {0xDE00, 0xD83D}, {u'a', 0, u'b'}, u"\u00C9t\u00E9 \u65E5"};
    const auto hex = [](std::uint32_t byte) {
        static const char digits[] = "0123456789ABCDEF";
        return std::string{digits[byte >> 4], digits[byte & 15]};
    };
    const auto isLone = [](const std::u16string& text, std::size_t i) {
        const char16_t ch = text[i];
        if (ch >= 0xD800 && ch <= 0xDBFF)
            return !(i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF);
        if (ch >= 0xDC00 && ch <= 0xDFFF)
            return !(i > 0 && text[i - 1] >= 0xD800 && text[i - 1] <= 0xDBFF);
        return false;
    };
    for (const char* encoding : {"UTF-16le", "UTF-16be", "UTF-8"}) {
        SCOPED_TRACE(encoding);
        const std::string strEncoding = encoding;
        const bool bUtf8 = strEncoding == "UTF-8";
        TempFolder folder;
        CQelDatabase db;
        db.OpenEx(_T("Engine=SQLite;Create=1;Database={") + folder.File("text.db") + _T("}"));
        db.ExecuteSQL(CString::FromUtf8(std::string("PRAGMA encoding='") + encoding +
                                        "'; CREATE TABLE PLUGINS (ID INTEGER, NAME TEXT, T TEXT);"));
        std::vector<std::u16string> expected;
        for (std::size_t row = 0; row < kUnits.size(); ++row) {
            const std::u16string& text = kUnits[row];
            std::string bytes;
            std::u16string shown;
            for (std::size_t i = 0; i < text.size(); ++i) {
                const char16_t ch = text[i];
                shown += bUtf8 && isLone(text, i) ? u'\uFFFD' : ch;
                if (strEncoding == "UTF-16le")
                    bytes += hex(ch & 0xFF) + hex(ch >> 8);
                else if (strEncoding == "UTF-16be")
                    bytes += hex(ch >> 8) + hex(ch & 0xFF);
                else if (ch >= 0xD800 && ch <= 0xDBFF && !isLone(text, i)) {
                    const std::uint32_t cp = 0x10000 + ((ch - 0xD800u) << 10) + (text[i + 1] - 0xDC00u);
                    bytes += hex(0xF0 | (cp >> 18)) + hex(0x80 | ((cp >> 12) & 0x3F)) + hex(0x80 | ((cp >> 6) & 0x3F)) +
                             hex(0x80 | (cp & 0x3F));
                    shown += text[++i];
                } else if (ch < 0x80)
                    bytes += hex(ch);
                else if (ch < 0x800)
                    bytes += hex(0xC0 | (ch >> 6)) + hex(0x80 | (ch & 0x3F));
                else
                    bytes += hex(0xE0 | (ch >> 12)) + hex(0x80 | ((ch >> 6) & 0x3F)) + hex(0x80 | (ch & 0x3F));
            }
            expected.push_back(shown);
            db.ExecuteSQL(CString::FromUtf8("INSERT INTO PLUGINS VALUES (" + std::to_string(row) +
                                            ", CAST(X'" + bytes + "' AS TEXT), '42');"));
        }
        CDynamicRecordset rs(_T("PLUGINS"), &db);
        rs.AddAllColumnsToSet(nullptr);
        rs.OpenForwardOnly(nullptr);
        for (std::size_t row = 0; row < expected.size(); ++row, rs.Move(1, SQL_FETCH_NEXT)) {
            SCOPED_TRACE(row);
            ASSERT_FALSE(rs.IsEOF());
            const CString name = rs.GetColDataString(_T("NAME"), nullptr);
            EXPECT_EQ(std::u16string(name.View().begin(), name.View().end()), expected[row]);
            EXPECT_EQ(rs.GetColDataInt(_T("T"), nullptr), 42);
        }
    }
}
#endif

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

TEST(CQelDatabase, FileThatIsNoDatabaseFailsAtOpen)
{
    TempFolder folder;
    {
        std::ofstream out(folder.Path() / "notes.db");
        for (int i = 0; i < 200; ++i)
            out << "This file holds plain text and no database at all.\n";
    }
    CQelDatabase db;
    const CDBException e =
        CatchDbException([&] { db.OpenEx(_T("Engine=SQLite;Database=") + folder.File("notes.db")); });
    EXPECT_TRUE(Contains(e.m_strError, "file is not a database"));
    EXPECT_TRUE(Contains(e.m_strError, "notes.db"));
    EXPECT_EQ(e.m_nNativeError, 26);   // SQLITE_NOTADB
    EXPECT_FALSE(db.IsOpen());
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

TEST_F(OneRow, FailingSqlSaysWhyWithSqliteCode)
{
    const CDBException e = CatchDbException([&] { Db().ExecuteSQL(_T("INSERT INTO NOWHERE VALUES (1)")); });
    EXPECT_TRUE(Contains(e.m_strError, "no such table: NOWHERE"));
    EXPECT_TRUE(Contains(e.m_strError, ItemOf(m_file.Connect().ToUtf8(), "Database")));
    EXPECT_EQ(e.m_nNativeError, 1);   // SQLITE_ERROR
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

// The engine reads rows ahead in runs: a read that fails partway through a
// list still comes after every row before it, and as an error, never as the
// end of the rows.
TEST(CQelDatabase, ReadFailurePartwayThroughAListComesAfterTheRowsBeforeIt)
{
    constexpr int kRows = 2000;
    constexpr int kPageSize = 1024;
    TempFolder folder;
    const CString strConnect = _T("Engine=SQLite;Database={") + folder.File("broken.db") + _T("}");
    {
        CQelDatabase db;
        db.OpenEx(strConnect + _T(";Create=1"));
        db.ExecuteSQL(_T("PRAGMA page_size=1024; CREATE TABLE PLUGINS (ID INTEGER, NAME TEXT, TYPE INTEGER, GUID TEXT);")
                      _T("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)")
                      _T(" INSERT INTO PLUGINS SELECT i, printf('%0200d', i), 1, '{G}' FROM n;"));
    }
    // The last page holds the last rows of a scan in rowid order: garbage there.
    const std::filesystem::path path = folder.Path() / "broken.db";
    const auto nSize = static_cast<std::streamoff>(std::filesystem::file_size(path));
    ASSERT_GT(nSize, 100 * kPageSize);
    {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(nSize - kPageSize);
        const std::string garbage(kPageSize, '\xFF');
        file.write(garbage.data(), kPageSize);
        ASSERT_TRUE(file.good());
    }

    CQelDatabase db;
    db.OpenEx(strConnect, CQelDatabase::openReadOnly);
    CDynamicRecordset rs(_T("PLUGINS"), &db);
    rs.AddAllColumnsToSet(nullptr);
    rs.AddFilterInt(_T("TYPE"), 1, CMultiFilterRecordset::opEqual, CMultiFilterRecordset::filterAnd);
    int nRead = 0;
    const CDBException e = CatchDbException([&] {
        for (rs.OpenForwardOnly(nullptr); !rs.IsEOF(); rs.Move(1, SQL_FETCH_NEXT)) {
            ASSERT_EQ(rs.GetColDataInt(_T("ID"), nullptr), nRead + 1);
            ++nRead;
        }
    });
    EXPECT_TRUE(Contains(e.m_strError, "PLUGINS"));
    EXPECT_GT(nRead, kRows / 2);
    EXPECT_LT(nRead, kRows);
}

}  // namespace
