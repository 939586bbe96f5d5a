// SPDX-License-Identifier: Apache-2.0
// OdbcEngineTest.cpp - what the ODBC engine alone decides, on real drivers:
// its messages and their secrets, the keys it keeps from the driver, the
// drivers' own settings, and failures to connect. What every engine decides
// is pinned by the engine suite (tests/conformance).
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <afx.h>
#include <QelDbAccess/DynamicRecordset.h>
#include <QelDbAccess/internal/DatabaseState.h>
#include <QelDbAccess/QelDatabase.h>

#include "EngineDatabase.h"

namespace {

using QelDb::IntRead;

CString Text(const std::string& utf8)
{
    return CString::FromUtf8(utf8);
}

// A database of its own on an engine kind of the ODBC engine.
class OdbcTest : public OnEngine<Engine> {
protected:
    bool IsPostgres() const { return std::string(m_database.Kind()->Name()) == "PostgresOdbc"; }
    bool OnServer() const { return m_database.Caps().bServer; }
    std::string ServerPassword() const { return ItemOf(m_database.Kind()->ServerConnect(), "PWD"); }

    void Exec(const std::string& sql) { m_database.Exec(sql); }

    std::unique_ptr<QelDb::Cursor> Query(const std::string& sql, const std::vector<std::int64_t>& params = {})
    {
        return QelDb::ConnectionOf(m_database.Db()).pConnection->Query(Text(sql), params);
    }
};

INSTANTIATE_TEST_SUITE_P(Drivers, OdbcTest,
                         testing::Values(EngineNamed("SqliteOdbc"), EngineNamed("PostgresOdbc"),
                                         EngineNamed("MariaDbOdbc"), EngineNamed("MariaDbAnsiOdbc")),
                         EngineOnlyName);

// Settings of PostgreSQL's own driver.
class PostgresOdbcTest : public OdbcTest {};

INSTANTIATE_TEST_SUITE_P(Drivers, PostgresOdbcTest, testing::Values(EngineNamed("PostgresOdbc")), EngineOnlyName);

// The driver's line-break conversion applies to short columns too, so that a
// connection asking for it gets what it asked for.
TEST_P(PostgresOdbcTest, LineBreakConversionOfTheDriverIsKept)
{
    Exec("CREATE TABLE BREAKS (ID INTEGER, V VARCHAR(20))");
    Exec("INSERT INTO BREAKS (ID, V) VALUES (1, E'a\\nb')");
    CQelDatabase converting;
    converting.OpenEx(m_database.Connect("LFConversion=1"));
    for (int pass = 0; pass < 3; ++pass) {   // bound from the second row on
        auto cursor = QelDb::ConnectionOf(converting).pConnection->Query(Text("SELECT ID, V FROM BREAKS"), {});
        ASSERT_TRUE(cursor->Next());
        CString text;
        ASSERT_TRUE(cursor->ReadText(1, text));
        EXPECT_EQ(text, CString(_T("a\r\nb"))) << "pass " << pass;
        EXPECT_FALSE(cursor->Next());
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
        }
        if (OnServer()) {
            EXPECT_FALSE(Contains(e.m_strError, ServerPassword())) << e.what();
        }
    }
}

// Drivers quote what they were given back in their messages; a password that
// turns up in a diagnostic is cut out of it.
TEST_P(OdbcTest, PasswordIsCutOutOfDiagnostics)
{
    const std::string passwords[] = {"Zq7wordEcho", "se;cr}et"};
    for (const std::string& password : passwords) {
        SCOPED_TRACE(password);
        // The SQLite driver ignores a password; the server needs the right one.
        const std::string own = m_database.Connect().ToUtf8();
        const std::string connect = OnServer() ? own : WithItem(own, "PWD", password);
        const std::string secret = OnServer() ? ServerPassword() : password;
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
        if (OnServer())
            break;
    }
}

TEST_P(OdbcTest, OurEngineKeyIsNotHandedToTheDriver)
{
    CQelDatabase database;
    EXPECT_TRUE(database.OpenEx(Text("Engine=ODBC;" + m_database.Connect().ToUtf8()), CQelDatabase::openReadOnly));
    EXPECT_EQ(QelDb::ConnectionOf(database).pConnection->Query(_T("SELECT 1"), {})->Next(), true);
}

// MariaDB's own types and character sets, in both SQL modes.
class MariaDbOdbcTest : public OdbcTest {};

INSTANTIATE_TEST_SUITE_P(Drivers, MariaDbOdbcTest,
                         testing::Values(EngineNamed("MariaDbOdbc"), EngineNamed("MariaDbAnsiOdbc")), EngineOnlyName);

// Every integer type, signed and unsigned, DECIMAL and BIT, read as the
// record sets' 32-bit integers: a value that fits arrives, one that does
// not, or is no whole number, raises naming the column.
TEST_P(MariaDbOdbcTest, IntegerTypesFollowTheValueRules)
{
    struct {
        const char* type;
        const char* value;
        bool fits;
        int expected;
    } const cases[] = {
        {"TINYINT", "-128", true, -128},
        {"TINYINT UNSIGNED", "255", true, 255},
        {"SMALLINT", "-32768", true, -32768},
        {"SMALLINT UNSIGNED", "65535", true, 65535},
        {"MEDIUMINT", "-8388608", true, -8388608},
        {"MEDIUMINT UNSIGNED", "16777215", true, 16777215},
        {"INT", "-2147483648", true, -2147483647 - 1},
        {"INT UNSIGNED", "2147483647", true, 2147483647},
        {"INT UNSIGNED", "2147483648", false, 0},
        {"INT UNSIGNED", "4294967295", false, 0},
        {"BIGINT", "-2147483649", false, 0},
        {"BIGINT", "-9223372036854775808", false, 0},
        {"BIGINT UNSIGNED", "7", true, 7},
        {"BIGINT UNSIGNED", "18446744073709551615", false, 0},
        {"DECIMAL(30,0)", "-123456", true, -123456},
        {"DECIMAL(10,2)", "42.00", true, 42},
        {"DECIMAL(10,2)", "42.50", false, 0},
        {"DECIMAL(30,0)", "99999999999999999999", false, 0},
        {"BIT(1)", "b'1'", true, 1},
        {"BIT(8)", "b'00000101'", true, 5},
        {"BIT(64)", "b'1111111111111111111111111111111111111111111111111111111111111111'", false, 0},
    };
    int table = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.value);
        const std::string name = "N" + std::to_string(++table);
        Exec("CREATE TABLE " + name + " (ID INTEGER, AMOUNT " + c.type + ")");
        Exec("INSERT INTO " + name + " (ID, AMOUNT) VALUES (1, " + c.value + ")");
        CDynamicRecordset rs(Text(name), &m_database.Db());
        rs.AddAllColumnsToSet(nullptr);
        rs.OpenForwardOnly(nullptr);
        ASSERT_FALSE(rs.IsEOF());
        if (c.fits) {
            EXPECT_EQ(rs.GetColDataInt(_T("AMOUNT"), nullptr), c.expected);
        } else {
            const CDBException e = CatchDbException([&] { rs.GetColDataInt(_T("AMOUNT"), nullptr); });
            EXPECT_TRUE(Contains(e.m_strError, "AMOUNT")) << e.what();
        }
        EXPECT_EQ(rs.GetColDataInt(_T("ID"), nullptr), 1);
    }
}

// Text arrives as exact UTF-16 from utf8mb4, outside the Basic Multilingual
// Plane too; a utf8mb3 or latin1 column reads as the server converts it.
TEST_P(MariaDbOdbcTest, TextOfEveryCharacterSetArrivesAsTheServerConvertsIt)
{
    struct {
        const char* charset;
        const TCHAR* text;
    } const cases[] = {
        {"utf8mb4", _T("plain")},
        {"utf8mb4", _T("\U0001F600 \U0001D11E \U0010FFFD \u00e9\u4e2d")},
        {"utf8mb3", _T("\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac \u4e2d\u6587")},
        {"latin1", _T("Gr\u00fc\u00dfe \u20ac \u00e9t\u00e9")},
    };
    int table = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.charset);
        const std::string name = "T" + std::to_string(++table);
        Exec("CREATE TABLE " + name + " (ID INTEGER, SHORT_TEXT VARCHAR(40) CHARACTER SET " + c.charset +
             ", LONG_TEXT LONGTEXT CHARACTER SET " + c.charset + ")");
        const std::string value = m_database.Text(c.text);
        Exec("INSERT INTO " + name + " (ID, SHORT_TEXT, LONG_TEXT) VALUES (1, " + value + ", " + value + ")");
        for (int pass = 0; pass < 2; ++pass) {   // bound from the second row on
            CDynamicRecordset rs(Text(name), &m_database.Db());
            rs.AddAllColumnsToSet(nullptr);
            rs.OpenForwardOnly(nullptr);
            ASSERT_FALSE(rs.IsEOF());
            EXPECT_EQ(rs.GetColDataString(_T("SHORT_TEXT"), nullptr), CString(c.text)) << "pass " << pass;
            EXPECT_EQ(rs.GetColDataString(_T("LONG_TEXT"), nullptr), CString(c.text)) << "pass " << pass;
        }
    }
}

// Table names are case-sensitive on the server: the record sets find the
// table whatever case it was created in, and raise naming both where two
// tables answer to the name.
TEST_P(MariaDbOdbcTest, TablesThatDifferOnlyInCaseRaiseNamingBoth)
{
    Exec("CREATE TABLE plugins (ID INTEGER, NAME VARCHAR(20), TYPE INTEGER, GUID VARCHAR(20))");
    Exec("INSERT INTO plugins VALUES (1, 'lower', 4, '{1}')");
    EXPECT_EQ(Ids(m_database.Db(), {}), std::vector<int>{1});
    m_database.CreatePlugins();
    const CDBException e = CatchDbException([&] { Ids(m_database.Db(), {}); });
    EXPECT_TRUE(Contains(e.m_strError, "'PLUGINS'")) << e.what();
    EXPECT_TRUE(Contains(e.m_strError, "'plugins'")) << e.what();
    Exec("DROP TABLE plugins");
    m_database.InsertPlugins({{2, _T("upper"), 4, _T("{2}")}});
    EXPECT_EQ(Ids(m_database.Db(), {}), std::vector<int>{2});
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
    EXPECT_TRUE(QelDb::ConnectionOf(database).pConnection->Query(_T("SELECT 1"), {})->Next());
}

INSTANTIATE_TEST_SUITE_P(Failures, PostgresConnectTest,
                         testing::Values(ConnectFailure{"WrongPassword", true}, ConnectFailure{"NoServer", false}),
                         [](const testing::TestParamInfo<ConnectFailure>& param) { return std::string(param.param.name); });

// A session the server ends under a live connection: the statement that
// finds it ended raises, whether a query or the caller's SQL (never sent
// again), nothing crashes, and the next statement runs on a fresh connection,
// with a server process of its own.
TEST(PostgresFaultTest, TerminatedSessionRaisesOnceAndTheNextStatementConnectsAfresh)
{
    QEL_SKIP_WITHOUT_POSTGRES();
    const CString connect = Text(PostgresConnect());
    const auto backend = [](CQelDatabase& db) {
        auto cursor = QelDb::ConnectionOf(db).pConnection->Query(_T("SELECT pg_backend_pid()"), {});
        std::int64_t pid = 0;
        EXPECT_TRUE(cursor->Next());
        EXPECT_EQ(cursor->ReadInt64(0, pid), IntRead::Ok);
        return pid;
    };
    for (const bool bCallerSql : {false, true}) {
        SCOPED_TRACE(bCallerSql ? "found by the caller's SQL" : "found by a query");
        CQelDatabase victim;
        victim.OpenEx(connect);
        const std::int64_t pid = backend(victim);
        {
            CQelDatabase admin;
            admin.OpenEx(connect);
            // The second argument makes the server wait until the session is gone.
            auto terminate =
                QelDb::ConnectionOf(admin).pConnection->Query(_T("SELECT pg_terminate_backend(?, 10000)"), {pid});
            ASSERT_TRUE(terminate->Next());
            CString done;
            terminate->ReadText(0, done);
            ASSERT_TRUE(done == _T("1") || done == _T("t") || done == _T("true")) << done.ToUtf8();
        }
        try {
            if (bCallerSql)
                victim.ExecuteSQL(_T("SELECT 1"));
            else
                QelDb::ConnectionOf(victim).pConnection->Query(_T("SELECT 1"), {})->Next();
            ADD_FAILURE() << "the dead session answered";
        } catch (const CDBException& e) {
            EXPECT_FALSE(e.m_strSqlState.IsEmpty()) << e.what();
            EXPECT_TRUE(Contains(e.m_strError, "ODBC data source '")) << e.what();
            EXPECT_FALSE(Contains(e.m_strError, ItemOf(PostgresConnect(), "PWD"))) << e.what();
        }
        EXPECT_NE(backend(victim), pid);
        EXPECT_NO_THROW(victim.ExecuteSQL(_T("SELECT 1")));
        victim.Close();
    }

    CQelDatabase fresh;
    fresh.OpenEx(connect);
    EXPECT_TRUE(QelDb::ConnectionOf(fresh).pConnection->Query(_T("SELECT 1"), {})->Next());
}

}  // namespace
