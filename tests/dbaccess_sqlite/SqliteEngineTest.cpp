// SPDX-License-Identifier: Apache-2.0
// SqliteEngineTest.cpp - what only the built-in SQLite engine decides, over
// real files: which file a name reaches, what a file that is none or breaks
// while read gives, the text encodings it stores, and SQLite's own codes.
#include <filesystem>
#include <fstream>
#include <string_view>

#include <QelDbAccess/DynamicRecordset.h>

#include "EngineDatabase.h"

namespace {

// A registry of one row on the built-in engine, held open read-write.
class SqliteOneRow : public ::testing::Test {
protected:
    EngineDatabase m_file{BuiltInEngine(), {{1, _T("alpha"), 10, _T("{A}")}}};
    CQelDatabase& Db() { return m_file.Db(); }
};

// The one row of the files a test makes under names of its own.
const std::vector<PluginRow> kOneRow = {{1, _T("alpha"), 10, _T("{A}")}};

TEST(SqliteEngine, MissingFileCarriesSqliteCode)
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
TEST(SqliteEngine, SpecialNamesArePlainFiles)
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
TEST(SqliteEngine, ARelativeNameKeepsTheFileOfTheFolderOfTheOpen)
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
TEST(SqliteEngine, FileNamesThatAreNoTextAreRefused)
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

TEST(SqliteEngine, FileThatIsNoDatabaseFailsAtOpen)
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

TEST_F(SqliteOneRow, FailingSqlSaysWhyWithSqliteCode)
{
    const CDBException e = CatchDbException([&] { Db().ExecuteSQL(_T("INSERT INTO NOWHERE VALUES (1)")); });
    EXPECT_TRUE(Contains(e.m_strError, "no such table: NOWHERE"));
    EXPECT_TRUE(Contains(e.m_strError, ItemOf(m_file.Connect().ToUtf8(), "Database")));
    EXPECT_EQ(e.m_nNativeError, 1);   // SQLITE_ERROR
}

// The engine reads rows ahead in runs: a read that fails partway through a
// list still comes after every row before it, and as an error, never as the
// end of the rows.
TEST(SqliteEngine, ReadFailurePartwayThroughAListComesAfterTheRowsBeforeIt)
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

// A query that needs a further connection gets one only to the file the
// handle opened; once another file has taken its place at the path, the
// query raises rather than read that one. The open query reads on. (Windows
// lets no file take the place of one that is open, so the case cannot arise
// there.)
#ifndef _WIN32
TEST(SqliteEngine, FurtherConnectionsReadOnlyTheFileTheHandleOpened)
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
TEST(SqliteEngine, TextArrivesAsStoredInEveryEncoding)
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

}  // namespace
