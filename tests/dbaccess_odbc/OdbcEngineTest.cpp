// OdbcEngineTest.cpp - the ODBC engine on real drivers: the SQLite ODBC driver
// over a file of its own, and PostgreSQL when QEL_PG_ODBC names a server (see
// tests/support/pg-cluster).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <afx.h>
#include <QelDbAccess/DynamicRecordset.h>
#include <QelDbAccess/internal/Engine.h>
#include <QelDbAccess/QelDatabase.h>
#include <Qel.Ky.Plugins/PluginManager.h>

#include "TestSupport.h"

namespace {

using QelDb::IntRead;

CString Text(const std::string& utf8)
{
    return CString::FromUtf8(utf8);
}

enum class Backend { SqliteOdbc, Postgres };

std::string BackendName(const testing::TestParamInfo<Backend>& param)
{
    return param.param == Backend::Postgres ? "Postgres" : "SqliteOdbc";
}

// A database of its own on each backend: a fresh file for the SQLite driver, a
// fresh schema on the server (tests run in parallel against one database).
class OdbcTest : public testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        if (GetParam() == Backend::Postgres) {
            QEL_SKIP_WITHOUT_POSTGRES();
            m_connect = PostgresConnect();
        } else {
            m_path = TempPath("qel-odbc-", ".db").string();
            std::remove(m_path.c_str());
            m_connect = "Driver=SQLite3;Database=" + m_path;
        }
        m_database.OpenEx(Text(m_connect));
        if (GetParam() == Backend::Postgres) {
            m_schema = UniqueName("qel_test_");
            Exec("CREATE SCHEMA " + m_schema);
            Exec("SET search_path TO " + m_schema);
        }
    }

    void TearDown() override
    {
        if (!m_schema.empty() && m_database.IsOpen()) {
            try {
                Exec("DROP SCHEMA " + m_schema + " CASCADE");
            } catch (const CDBException& e) {
                ADD_FAILURE() << "cannot drop the test schema: " << e.what();
            }
        }
        m_database.Close();
        if (!m_path.empty())
            std::remove(m_path.c_str());
    }

    bool IsPostgres() const { return GetParam() == Backend::Postgres; }

    void Exec(const std::string& sql) { m_database.ExecuteSQL(Text(sql)); }

    // Runs SQL whose text may hold any character. The SQLite driver has only the
    // narrow API, and the driver manager narrows statement text to the process
    // locale's code set on the way (values it reads back are exact): such rows go
    // in through the built-in engine, on the same file.
    void ExecAnyText(const CString& sql)
    {
        if (IsPostgres()) {
            m_database.ExecuteSQL(sql);
            return;
        }
        CQelDatabase writer;
        writer.OpenEx(Text("Engine=SQLite;Database=" + m_path));
        writer.ExecuteSQL(sql);
    }

    std::unique_ptr<QelDb::Cursor> Query(const std::string& sql, const std::vector<std::int64_t>& params = {})
    {
        return m_database.GetConnection()->Query(Text(sql), params);
    }

    // The single text value of a one-row, one-column query.
    CString SingleText(const std::string& sql)
    {
        auto cursor = Query(sql);
        EXPECT_TRUE(cursor->Next());
        CString value;
        EXPECT_TRUE(cursor->ReadText(0, value));
        EXPECT_FALSE(cursor->Next());
        return value;
    }

    std::string m_connect;
    std::string m_path;
    std::string m_schema;
    CQelDatabase m_database;
};

INSTANTIATE_TEST_SUITE_P(Drivers, OdbcTest, testing::Values(Backend::SqliteOdbc, Backend::Postgres), BackendName);

// The table as the system's scripts create it: upper-case names, unquoted,
// which PostgreSQL folds to lower case and reports back so.
constexpr const char* kCreatePlugins =
    "CREATE TABLE PLUGINS (ID INTEGER, NAME VARCHAR(200), TYPE INTEGER, GUID VARCHAR(64), "
    "ARCHIVELOCATIONID INTEGER, ARCHIVE_SERVERID INTEGER)";

TEST_P(OdbcTest, RecordSetFindsUpperCaseTableAndColumnsWhateverTheDriverReports)
{
    Exec(kCreatePlugins);
    Exec("INSERT INTO PLUGINS (ID, NAME, TYPE, GUID) VALUES (1, 'Alpha', 3, '{A1}')");
    Exec("INSERT INTO PLUGINS (ID, NAME, TYPE, GUID) VALUES (2, 'Beta', 4, '{B2}')");
    Exec("INSERT INTO PLUGINS (ID, NAME, TYPE, GUID) VALUES (3, 'Gamma', 3, '{C3}')");

    CDynamicRecordset records(_T("PLUGINS"), &m_database);
    records.AddAllColumnsToSet(nullptr);
    records.AddFilterInt(_T("TYPE"), 3, CMultiFilterRecordset::opEqual, CMultiFilterRecordset::filterAnd);
    records.OpenForwardOnly(nullptr);
    std::vector<std::tuple<int, CString, CString>> rows;
    while (!records.IsEOF()) {
        rows.emplace_back(records.GetColDataInt(_T("ID")), records.GetColDataString(_T("NAME")),
                          records.GetColDataString(_T("GUID")));
        records.MoveNext();
    }
    records.Close();
    std::sort(rows.begin(), rows.end());
    const std::vector<std::tuple<int, CString, CString>> expected = {{1, _T("Alpha"), _T("{A1}")},
                                                                     {3, _T("Gamma"), _T("{C3}")}};
    EXPECT_EQ(rows, expected);
}

TEST_P(OdbcTest, PluginManagerReadsTheRegistryThroughTheDriver)
{
    using Qel::Ky::Plugins::Plugin;
    using Qel::Ky::Plugins::PluginManager;
    using Qel::Ky::Plugins::PluginType;
    Exec(kCreatePlugins);
    Exec("INSERT INTO PLUGINS (ID, NAME, TYPE, GUID) VALUES (7, 'Archiver', 2, '{0F0E}')");
    Exec("INSERT INTO PLUGINS (ID, NAME, TYPE, GUID) VALUES (8, 'Viewer', 5, '{0A0B}')");

    PluginManager manager(&m_database);
    std::vector<Plugin> list;
    manager.GetPlugins(list, static_cast<PluginType>(5));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].GetId(), 8);
    EXPECT_EQ(list[0].GetName(), CString(_T("Viewer")));

    Plugin plugin;
    manager.GetPlugin(plugin, 7);
    EXPECT_EQ(plugin.GetName(), CString(_T("Archiver")));
    EXPECT_EQ(static_cast<int>(plugin.GetType()), 2);
    EXPECT_EQ(plugin.GetGUID(), CString(_T("{0F0E}")));
}

// Text arrives as exactly the UTF-16 it was stored as, however long: values
// longer than the first buffer come in parts, and the parts' edges fall inside
// surrogate pairs.
TEST_P(OdbcTest, TextArrivesAsExactUtf16)
{
    tstring pairs;
    for (int i = 0; i < 700; ++i)
        pairs += i % 3 == 0 ? _T("\U0001F600") : (i % 3 == 1 ? _T("x") : _T("\u00e9"));
    tstring longAscii(100000, _T('a'));
    longAscii += _T("\U00010348end");
    const tstring cases[] = {
        _T(""),
        _T("plain"),
        _T("Gr\u00fc\u00dfe, \u65e5\u672c\u8a9e, \u0645\u0631\u062d\u0628\u0627"),
        _T("\U0001F600 \U0001D11E \U00010348"),
        tstring(255, _T('b')) + _T("\U0001F600"),   // the pair straddles the first part's end
        tstring(254, _T('b')) + _T("\U0001F600"),
        pairs,
        longAscii,
    };
    Exec("CREATE TABLE TEXTS (ID INTEGER, V " + std::string(IsPostgres() ? "TEXT" : "VARCHAR(200000)") + ")");
    int id = 0;
    for (const tstring& value : cases) {
        const CString text(value.data(), static_cast<int>(value.size()));
        ExecAnyText(Text("INSERT INTO TEXTS (ID, V) VALUES (" + std::to_string(++id) + ", '") + text + _T("')"));
    }

    auto cursor = Query("SELECT ID, V FROM TEXTS ORDER BY ID");
    for (const tstring& value : cases) {
        ASSERT_TRUE(cursor->Next());
        CString text;
        ASSERT_TRUE(cursor->ReadText(1, text));
        EXPECT_EQ(text.GetLength(), static_cast<int>(value.size()));
        EXPECT_TRUE(text.View() == value) << "case of " << value.size() << " units";
    }
    EXPECT_FALSE(cursor->Next());
}

// Short columns, which the engine binds, and the ones no caller read so far,
// which it fetches only when asked: every value is exact whatever columns a
// cursor reads and in whatever order, and each query's later cursors read what
// its first ones did not.
TEST_P(OdbcTest, ShortTextArrivesExactWhicheverColumnsAreReadInAnyOrder)
{
    const tstring cases[] = {
        _T(""),
        _T("plain"),
        _T("back\\slash \\x41 \\001 'quoted'"),
        _T("line\nfeed, return\r and both\r\n"),
        _T("  padded  "),
        tstring(40, _T('\u00e9')),
        [] {   // as many four-byte characters as the column holds
            tstring s;
            for (int i = 0; i < 40; ++i)
                s += _T("\U0001F600");
            return s;
        }(),
    };
    Exec("CREATE TABLE SHORT (ID INTEGER, V VARCHAR(40), N INTEGER, W VARCHAR(40))");
    int id = 0;
    for (const tstring& value : cases) {
        tstring quoted;
        for (TCHAR ch : value)
            quoted.append(ch == _T('\'') ? 2 : 1, ch);
        const CString text(quoted.data(), static_cast<int>(quoted.size()));
        const std::string n = std::to_string(++id);
        ExecAnyText(Text("INSERT INTO SHORT (ID, V, N, W) VALUES (" + n + ", '") + text + Text("', " + n + ", '") +
                    text + _T("')"));
    }

    struct Pass {
        const char* name;
        std::vector<int> columns;   // in the order read
    };
    const Pass passes[] = {
        {"every column", {0, 1, 2, 3}},
        {"the leading two", {0, 1}},
        {"the last first", {3, 1, 0}},
        {"every column again", {0, 1, 2, 3}},
        {"the last alone", {3}},
    };
    for (const Pass& pass : passes) {
        auto cursor = Query("SELECT ID, V, N, W FROM SHORT ORDER BY ID");
        for (int row = 1; row <= id; ++row) {
            ASSERT_TRUE(cursor->Next()) << pass.name;
            const tstring& value = cases[static_cast<std::size_t>(row - 1)];
            for (int column : pass.columns) {
                if (column == 0 || column == 2) {
                    std::int64_t n = 0;
                    ASSERT_EQ(cursor->ReadInt64(column, n), IntRead::Ok) << pass.name;
                    EXPECT_EQ(n, row) << pass.name;
                } else {
                    CString text;
                    ASSERT_TRUE(cursor->ReadText(column, text)) << pass.name;
                    EXPECT_TRUE(text.View() == value) << pass.name << ", row " << row << ", column " << column;
                }
            }
        }
        EXPECT_FALSE(cursor->Next()) << pass.name;
    }
}

// The driver's line-break conversion applies to short columns too, so that a
// connection asking for it gets what it asked for.
TEST_P(OdbcTest, LineBreakConversionOfTheDriverIsKept)
{
    if (!IsPostgres())
        GTEST_SKIP() << "a setting of PostgreSQL's driver";
    Exec("CREATE TABLE BREAKS (ID INTEGER, V VARCHAR(20))");
    Exec("INSERT INTO BREAKS (ID, V) VALUES (1, E'a\\nb')");
    CQelDatabase converting;
    converting.OpenEx(Text(m_connect + ";LFConversion=1"));
    converting.ExecuteSQL(Text("SET search_path TO " + m_schema));
    for (int pass = 0; pass < 3; ++pass) {   // bound from the second row on
        auto cursor = converting.GetConnection()->Query(Text("SELECT ID, V FROM BREAKS"), {});
        ASSERT_TRUE(cursor->Next());
        CString text;
        ASSERT_TRUE(cursor->ReadText(1, text));
        EXPECT_EQ(text, CString(_T("a\r\nb"))) << "pass " << pass;
        EXPECT_FALSE(cursor->Next());
    }
}

TEST_P(OdbcTest, NullReadsAsNullThroughBothReads)
{
    Exec("CREATE TABLE N (I INTEGER, T VARCHAR(10))");
    Exec("INSERT INTO N (I, T) VALUES (NULL, NULL)");
    auto cursor = Query("SELECT I, T FROM N");
    ASSERT_TRUE(cursor->Next());
    std::int64_t n = 99;
    EXPECT_EQ(cursor->ReadInt64(0, n), IntRead::Null);
    CString text = _T("stale");
    EXPECT_FALSE(cursor->ReadText(1, text));
    EXPECT_TRUE(text.IsEmpty());
}

struct IntCase {
    const char* name;
    const char* columnType;
    const char* literal;
    IntRead expected;
    std::int64_t value;
    bool sqliteOnly;   // only SQLite's loose typing lets the column hold it
};

const IntCase kIntCases[] = {
    {"integer", "INTEGER", "42", IntRead::Ok, 42, false},
    {"negative", "INTEGER", "-7", IntRead::Ok, -7, false},
    {"bigint", "BIGINT", "1099511627776", IntRead::Ok, 1099511627776, false},
    {"bigint_min", "BIGINT", "-9223372036854775808", IntRead::Ok, std::numeric_limits<std::int64_t>::min(), false},
    {"integral_double", "DOUBLE PRECISION", "42.0", IntRead::Ok, 42, false},
    {"fraction", "DOUBLE PRECISION", "2.5", IntRead::NotInteger, 0, false},
    // Whole numbers beyond 64 bits arrive clamped: out of any range, not "no integer".
    {"huge_double", "DOUBLE PRECISION", "1e30", IntRead::Ok, std::numeric_limits<std::int64_t>::max(), false},
    {"integral_decimal", "DECIMAL(20,2)", "12.00", IntRead::Ok, 12, false},
    {"decimal_fraction", "DECIMAL(20,2)", "12.50", IntRead::NotInteger, 0, false},
    {"digits_as_text", "VARCHAR(20)", "'12'", IntRead::Ok, 12, false},
    {"word_as_text", "VARCHAR(20)", "'7x'", IntRead::NotInteger, 0, false},
    {"padded_text", "VARCHAR(20)", "' 12'", IntRead::NotInteger, 0, false},
    {"fraction_as_text", "VARCHAR(20)", "'12.0'", IntRead::NotInteger, 0, false},
    {"overflowing_text", "VARCHAR(30)", "'9223372036854775808'", IntRead::Ok, std::numeric_limits<std::int64_t>::max(),
     false},
    {"underflowing_text", "VARCHAR(30)", "'-99999999999999999999'", IntRead::Ok, std::numeric_limits<std::int64_t>::min(),
     false},
    {"word_in_integer_column", "INTEGER", "'zz'", IntRead::NotInteger, 0, true},
};

TEST_P(OdbcTest, IntegerReadsAreStrict)
{
    for (const IntCase& c : kIntCases) {
        if (c.sqliteOnly && IsPostgres())
            continue;
        SCOPED_TRACE(c.name);
        const std::string table = std::string("INT_") + c.name;
        Exec("CREATE TABLE " + table + " (V " + c.columnType + ")");
        Exec("INSERT INTO " + table + " (V) VALUES (" + c.literal + ")");
        auto cursor = Query("SELECT V FROM " + table);
        ASSERT_TRUE(cursor->Next());
        std::int64_t n = 0;
        EXPECT_EQ(cursor->ReadInt64(0, n), c.expected);
        if (c.expected == IntRead::Ok) {
            EXPECT_EQ(n, c.value);
        }
    }
}

TEST_P(OdbcTest, RecordSetRefusesValuesOutsideThirtyTwoBitsNamingTheColumn)
{
    Exec("CREATE TABLE WIDE (ID BIGINT, NAME VARCHAR(10))");
    Exec("INSERT INTO WIDE (ID, NAME) VALUES (4294967296, 'x')");
    CDynamicRecordset records(_T("WIDE"), &m_database);
    records.AddAllColumnsToSet(nullptr);
    records.OpenForwardOnly(nullptr);
    ASSERT_FALSE(records.IsEOF());
    try {
        records.GetColDataInt(_T("ID"));
        FAIL() << "no exception";
    } catch (const CDBException& e) {
        EXPECT_TRUE(Contains(e.m_strError, "ID") || Contains(e.m_strError, "id")) << e.what();
    }
}

// Filter values go as bound parameters of either width, compared with integer
// columns of either width.
TEST_P(OdbcTest, ParametersOfEveryWidthMatchExactly)
{
    const std::int64_t values[] = {0,
                                   -1,
                                   std::numeric_limits<std::int32_t>::max(),
                                   std::numeric_limits<std::int32_t>::min(),
                                   std::int64_t(1) << 40,
                                   std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max()};
    Exec("CREATE TABLE P (N INTEGER, B BIGINT)");
    for (std::int64_t v : values) {
        const bool fits = v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
        Exec("INSERT INTO P (N, B) VALUES (" + (fits ? std::to_string(v) : std::string("NULL")) + ", " +
             (v == std::numeric_limits<std::int64_t>::min() ? "-9223372036854775807 - 1" : std::to_string(v)) + ")");
    }
    for (std::int64_t v : values) {
        SCOPED_TRACE(v);
        auto cursor = Query("SELECT B FROM P WHERE B = ?", {v});
        ASSERT_TRUE(cursor->Next());
        std::int64_t n = 0;
        EXPECT_EQ(cursor->ReadInt64(0, n), IntRead::Ok);
        EXPECT_EQ(n, v);
        EXPECT_FALSE(cursor->Next());

        // An INTEGER column against a value it cannot hold: no match on the SQLite
        // driver; the server takes the parameter for an INTEGER and says it is
        // out of range, which arrives as an exception, never as a wrong row.
        const bool fits = v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
        if (fits || !IsPostgres()) {
            EXPECT_EQ(Query("SELECT N FROM P WHERE N = ?", {v})->Next(), fits);
        } else {
            try {
                Query("SELECT N FROM P WHERE N = ?", {v})->Next();
                ADD_FAILURE() << "no exception";
            } catch (const CDBException& e) {
                EXPECT_EQ(e.m_strSqlState, CString(_T("22003"))) << e.what();
            }
        }
    }
}

TEST_P(OdbcTest, QueryErrorsCarryStateQueryAndSourceButNoPassword)
{
    try {
        Query("SELECT ID FROM NO_SUCH_TABLE WHERE ID = ?", {1})->Next();
        FAIL() << "no exception";
    } catch (const CDBException& e) {
        EXPECT_TRUE(Contains(e.m_strError, "SELECT ID FROM NO_SUCH_TABLE WHERE ID = ?")) << e.what();
        EXPECT_TRUE(Contains(e.m_strError, "ODBC data source")) << e.what();
        EXPECT_EQ(e.m_strSqlState.GetLength(), 5) << e.what();
        if (IsPostgres()) {
            EXPECT_EQ(e.m_strSqlState, CString(_T("42P01")));
            EXPECT_FALSE(Contains(e.m_strError, ItemOf(m_connect, "PWD"))) << e.what();
        }
    }
}

TEST_P(OdbcTest, ExecuteRaisesOnBadSqlAndTheConnectionKeepsWorking)
{
    EXPECT_THROW(Exec("CREATE TABLE"), CDBException);
    Exec("CREATE TABLE AFTER_ERROR (ID INTEGER)");
    Exec("INSERT INTO AFTER_ERROR (ID) VALUES (5)");
    EXPECT_EQ(SingleText("SELECT ID FROM AFTER_ERROR"), CString(_T("5")));
}

// Drivers quote what they were given back in their messages; a password that
// turns up in a diagnostic is cut out of it.
TEST_P(OdbcTest, PasswordIsCutOutOfDiagnostics)
{
    const std::string passwords[] = {"Zq7wordEcho", "se;cr}et"};
    for (const std::string& password : passwords) {
        SCOPED_TRACE(password);
        // The SQLite driver ignores a password; the server needs the right one.
        const std::string connect =
            IsPostgres() ? m_connect : WithItem(m_connect, "PWD", password);
        const std::string secret = IsPostgres() ? ItemOf(m_connect, "PWD") : password;
        CQelDatabase database;
        database.OpenEx(Text(connect));
        EXPECT_FALSE(Contains(database.GetConnect(), secret));
        try {
            database.ExecuteSQL(Text("SELECT * FROM \"" + secret + "\""));
            FAIL() << "no exception";
        } catch (const CDBException& e) {
            EXPECT_FALSE(Contains(e.m_strError, secret)) << e.what();
            EXPECT_TRUE(Contains(e.m_strError, "***")) << e.what();
        }
        if (IsPostgres())
            break;
    }
}

TEST_P(OdbcTest, CursorsOfOneConnectionWorkFromManyThreadsAtOnce)
{
    Exec("CREATE TABLE SHARED_ROWS (ID INTEGER, NAME VARCHAR(40))");
    for (int i = 1; i <= 40; ++i)
        Exec("INSERT INTO SHARED_ROWS (ID, NAME) VALUES (" + std::to_string(i) + ", 'name " + std::to_string(i) + "')");

    constexpr int kThreads = 8;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            try {
                for (int round = 0; round < 25; ++round) {
                    const int id = (t * 25 + round) % 40 + 1;
                    auto cursor = Query("SELECT ID, NAME FROM SHARED_ROWS WHERE ID >= ?", {id});
                    int expected = id, count = 0;
                    std::vector<std::pair<std::int64_t, CString>> rows;
                    while (cursor->Next()) {
                        std::int64_t n = 0;
                        CString name;
                        if (cursor->ReadInt64(0, n) != IntRead::Ok || !cursor->ReadText(1, name))
                            ++failures;
                        rows.emplace_back(n, name);
                    }
                    std::sort(rows.begin(), rows.end(),
                              [](const auto& a, const auto& b) { return a.first < b.first; });
                    for (const auto& row : rows) {
                        if (row.first != expected || row.second != Text("name " + std::to_string(expected)))
                            ++failures;
                        ++expected;
                        ++count;
                    }
                    if (count != 40 - id + 1)
                        ++failures;
                }
            } catch (const CDBException&) {
                ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_P(OdbcTest, OpenCursorOutlivesTheDatabaseHandlesClose)
{
    Exec("CREATE TABLE KEPT (ID INTEGER)");
    Exec("INSERT INTO KEPT (ID) VALUES (1)");
    Exec("INSERT INTO KEPT (ID) VALUES (2)");
    auto cursor = Query("SELECT ID FROM KEPT ORDER BY ID");
    const std::string schema = m_schema;
    if (IsPostgres())
        m_schema.clear();   // dropped below, on a connection of its own
    m_database.Close();
    std::vector<std::int64_t> ids;
    while (cursor->Next()) {
        std::int64_t n = 0;
        EXPECT_EQ(cursor->ReadInt64(0, n), IntRead::Ok);
        ids.push_back(n);
    }
    cursor.reset();
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2}));
    if (IsPostgres()) {
        CQelDatabase admin;
        admin.OpenEx(Text(m_connect));
        admin.ExecuteSQL(Text("DROP SCHEMA " + schema + " CASCADE"));
    }
}

TEST_P(OdbcTest, OurEngineKeyIsNotHandedToTheDriver)
{
    CQelDatabase database;
    EXPECT_TRUE(database.OpenEx(Text("Engine=ODBC;" + m_connect), CQelDatabase::openReadOnly));
    EXPECT_EQ(database.GetConnection()->Query(_T("SELECT 1"), {})->Next(), true);
}

// Failures to connect: each names the data source with its password masked,
// carries the driver's SQLSTATE, and leaves nothing behind.
TEST(OdbcConnectTest, UnknownDriverIsReported)
{
    CQelDatabase database;
    try {
        database.OpenEx(_T("Driver={No Such Qel Driver};Database=x;PWD=Tr0ub4dor"));
        FAIL() << "no exception";
    } catch (const CDBException& e) {
        EXPECT_FALSE(e.m_strSqlState.IsEmpty()) << e.what();
        EXPECT_TRUE(Contains(e.m_strError, "Cannot connect to ODBC data source '")) << e.what();
        EXPECT_TRUE(Contains(e.m_strError, "No Such Qel Driver")) << e.what();
        EXPECT_FALSE(Contains(e.m_strError, "Tr0ub4dor")) << e.what();
    }
    EXPECT_FALSE(database.IsOpen());
}

TEST(OdbcConnectTest, SqliteDriverReportsAFileThatCannotBeMade)
{
    CQelDatabase database;
    try {
        database.OpenEx(_T("Driver=SQLite3;Database=/nonexistent-qel-folder/sub/x.db"));
        FAIL() << "no exception";
    } catch (const CDBException& e) {
        EXPECT_TRUE(Contains(e.m_strError, "/nonexistent-qel-folder/sub/x.db")) << e.what();
        EXPECT_FALSE(e.m_strSqlState.IsEmpty()) << e.what();
    }
}

struct ConnectFailure {
    const char* name;
    bool wrongPassword;   // else: the right password, a port where no server listens
};

// Keeps the listed test names stable: the default printer dumps the bytes.
void PrintTo(const ConnectFailure& failure, std::ostream* os)
{
    *os << failure.name;
}

class PostgresConnectTest : public testing::TestWithParam<ConnectFailure> {
protected:
    void SetUp() override { QEL_SKIP_WITHOUT_POSTGRES(); }
};

TEST_P(PostgresConnectTest, FailureIsReportedWithoutThePassword)
{
    const std::string good = PostgresConnect();
    const std::string realPassword = ItemOf(good, "PWD");
    const std::string wrongPassword = "Wr0ng" + std::to_string(getpid());
    const std::string connect = GetParam().wrongPassword
                                    ? WithItem(good, "PWD", wrongPassword)
                                    : WithItem(good, "Port", std::to_string(UnusedPort()));
    // Several rounds: a failed connect leaves nothing open that would pile up.
    for (int round = 0; round < 3; ++round) {
        CQelDatabase database;
        try {
            database.OpenEx(Text(connect));
            FAIL() << "connected";
        } catch (const CDBException& e) {
            EXPECT_EQ(e.m_strSqlState, CString(_T("08001"))) << e.what();
            EXPECT_TRUE(Contains(e.m_strError, "Cannot connect to ODBC data source '")) << e.what();
            EXPECT_TRUE(Contains(e.m_strError, "PWD=***")) << e.what();
            EXPECT_FALSE(Contains(e.m_strError, realPassword)) << e.what();
            EXPECT_FALSE(Contains(e.m_strError, wrongPassword)) << e.what();
        }
    }
    // And the process keeps working.
    CQelDatabase database;
    database.OpenEx(Text(good));
    EXPECT_TRUE(database.GetConnection()->Query(_T("SELECT 1"), {})->Next());
}

INSTANTIATE_TEST_SUITE_P(Failures, PostgresConnectTest,
                         testing::Values(ConnectFailure{"WrongPassword", true}, ConnectFailure{"NoServer", false}),
                         [](const testing::TestParamInfo<ConnectFailure>& param) { return std::string(param.param.name); });

// A session the server ends under a live connection: every later use of the
// connection raises, nothing crashes, and new connections work.
TEST(PostgresFaultTest, TerminatedSessionRaisesAndTheProcessKeepsWorking)
{
    QEL_SKIP_WITHOUT_POSTGRES();
    const CString connect = Text(PostgresConnect());
    CQelDatabase victim;
    victim.OpenEx(connect);
    auto cursor = victim.GetConnection()->Query(_T("SELECT pg_backend_pid()"), {});
    ASSERT_TRUE(cursor->Next());
    std::int64_t pid = 0;
    ASSERT_EQ(cursor->ReadInt64(0, pid), IntRead::Ok);
    cursor.reset();

    {
        CQelDatabase admin;
        admin.OpenEx(connect);
        // The second argument makes the server wait until the session is gone.
        auto terminate = admin.GetConnection()->Query(_T("SELECT pg_terminate_backend(?, 10000)"), {pid});
        ASSERT_TRUE(terminate->Next());
        CString done;
        terminate->ReadText(0, done);
        ASSERT_TRUE(done == _T("1") || done == _T("t") || done == _T("true")) << done.ToUtf8();
    }

    for (int round = 0; round < 2; ++round) {
        try {
            victim.GetConnection()->Query(_T("SELECT 1"), {})->Next();
            ADD_FAILURE() << "the dead session answered";
        } catch (const CDBException& e) {
            EXPECT_FALSE(e.m_strSqlState.IsEmpty()) << e.what();
            EXPECT_TRUE(Contains(e.m_strError, "ODBC data source '")) << e.what();
            EXPECT_FALSE(Contains(e.m_strError, ItemOf(PostgresConnect(), "PWD"))) << e.what();
        }
    }
    EXPECT_THROW(victim.ExecuteSQL(_T("SELECT 1")), CDBException);
    victim.Close();

    CQelDatabase fresh;
    fresh.OpenEx(connect);
    EXPECT_TRUE(fresh.GetConnection()->Query(_T("SELECT 1"), {})->Next());
}

}  // namespace
