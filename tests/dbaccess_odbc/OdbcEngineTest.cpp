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
    // The only server among the ODBC kinds is PostgreSQL.
    bool IsPostgres() const { return m_database.Caps().bServer; }

    void Exec(const std::string& sql) { m_database.Exec(sql); }

    std::unique_ptr<QelDb::Cursor> Query(const std::string& sql, const std::vector<std::int64_t>& params = {})
    {
        return QelDb::ConnectionOf(m_database.Db()).pConnection->Query(Text(sql), params);
    }
};

INSTANTIATE_TEST_SUITE_P(Drivers, OdbcTest, testing::Values(EngineNamed("SqliteOdbc"), EngineNamed("PostgresOdbc")),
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
            EXPECT_FALSE(Contains(e.m_strError, ItemOf(PostgresConnect(), "PWD"))) << e.what();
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
        const std::string connect = IsPostgres() ? own : WithItem(own, "PWD", password);
        const std::string secret = IsPostgres() ? ItemOf(PostgresConnect(), "PWD") : password;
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

TEST_P(OdbcTest, OurEngineKeyIsNotHandedToTheDriver)
{
    CQelDatabase database;
    EXPECT_TRUE(database.OpenEx(Text("Engine=ODBC;" + m_database.Connect().ToUtf8()), CQelDatabase::openReadOnly));
    EXPECT_EQ(QelDb::ConnectionOf(database).pConnection->Query(_T("SELECT 1"), {})->Next(), true);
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

// A session the server ends under a live connection: every later use of the
// connection raises, nothing crashes, and new connections work.
TEST(PostgresFaultTest, TerminatedSessionRaisesAndTheProcessKeepsWorking)
{
    QEL_SKIP_WITHOUT_POSTGRES();
    const CString connect = Text(PostgresConnect());
    CQelDatabase victim;
    victim.OpenEx(connect);
    auto cursor = QelDb::ConnectionOf(victim).pConnection->Query(_T("SELECT pg_backend_pid()"), {});
    ASSERT_TRUE(cursor->Next());
    std::int64_t pid = 0;
    ASSERT_EQ(cursor->ReadInt64(0, pid), IntRead::Ok);
    cursor.reset();

    {
        CQelDatabase admin;
        admin.OpenEx(connect);
        // The second argument makes the server wait until the session is gone.
        auto terminate = QelDb::ConnectionOf(admin).pConnection->Query(_T("SELECT pg_terminate_backend(?, 10000)"), {pid});
        ASSERT_TRUE(terminate->Next());
        CString done;
        terminate->ReadText(0, done);
        ASSERT_TRUE(done == _T("1") || done == _T("t") || done == _T("true")) << done.ToUtf8();
    }

    for (int round = 0; round < 2; ++round) {
        try {
            QelDb::ConnectionOf(victim).pConnection->Query(_T("SELECT 1"), {})->Next();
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
    EXPECT_TRUE(QelDb::ConnectionOf(fresh).pConnection->Query(_T("SELECT 1"), {})->Next());
}

}  // namespace
