// SPDX-License-Identifier: Apache-2.0
// MariaDbLowerCaseTest.cpp - a MariaDB server of the test's own that keeps
// table names in lower case (lower_case_table_names=1, as on Windows): the
// registry created with the system's names is found there too, in the
// server's own SQL mode and with ANSI_QUOTES. It starts a program of the host
// (tests/support/mariadb-cluster), which a Windows program under wine
// cannot: Linux only.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <afx.h>
#include <QelDbAccess/QelDatabase.h>

#include "EngineDatabase.h"
#include "TestSupport.h"

namespace {

// A server in a folder of its own for the test's life.
class OwnServer {
public:
    explicit OwnServer(const char* settings)
    {
        char dir[] = "/tmp/qel-mariadb-lc.XXXXXX";   // short: the server's socket lives in it
        if (mkdtemp(dir) == nullptr)
            return;
        m_dir = dir;
        chmod(dir, 0755);   // as root, the server's own account must reach it
        const std::string command =
            std::string(settings) + " " + ShellQuoted(QEL_MARIADB_CLUSTER) + " start " + ShellQuoted(m_dir) + " 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr)
            return;
        char line[1024];
        const std::string key = "export QEL_MARIADB_ODBC='";
        while (std::fgets(line, sizeof line, pipe) != nullptr) {
            const std::string text(line);
            if (text.compare(0, key.size(), key) == 0)
                m_connect = text.substr(key.size(), text.rfind('\'') - key.size());
        }
        if (pclose(pipe) != 0)
            m_connect.clear();
    }
    ~OwnServer()
    {
        if (!m_dir.empty())
            std::system((ShellQuoted(QEL_MARIADB_CLUSTER) + " stop " + ShellQuoted(m_dir) + " >/dev/null 2>&1").c_str());
    }
    OwnServer(const OwnServer&) = delete;
    OwnServer& operator=(const OwnServer&) = delete;

    // Empty when the server did not start.
    const std::string& Connect() const { return m_connect; }

private:
    std::string m_dir;
    std::string m_connect;
};

TEST(MariaDbLowerCaseTest, RegistryCreatedWithTheSystemsNamesIsFoundInBothSqlModes)
{
    QEL_SKIP_WITHOUT_SERVER(EngineNamed("MariaDbOdbc"));
    OwnServer server("QEL_MARIADB_LOWER_CASE=1");
    ASSERT_FALSE(server.Connect().empty()) << "a server of the test's own did not start";
    {
        CQelDatabase db;
        db.OpenEx(Wide(server.Connect()));
        db.ExecuteSQL(_T("CREATE TABLE PLUGINS (ID INTEGER, NAME VARCHAR(20), TYPE INTEGER, GUID VARCHAR(20), ")
                      _T("ARCHIVELOCATIONID INTEGER, ARCHIVE_SERVERID INTEGER)"));
        db.ExecuteSQL(_T("INSERT INTO PLUGINS (ID, NAME, TYPE, GUID) VALUES (1, 'one', 4, '{1}'), (2, 'two', 5, '{2}')"));
    }
    const std::string modes[] = {"", ";InitStmt={SET SESSION sql_mode = CONCAT(@@sql_mode, ',ANSI_QUOTES')}"};
    for (const std::string& mode : modes) {
        SCOPED_TRACE(mode);
        CQelDatabase db;
        db.OpenEx(Wide(server.Connect() + mode));
        EXPECT_EQ(Ids(db, {{_T("TYPE"), 5, CMultiFilterRecordset::opEqual, CMultiFilterRecordset::filterAnd}}),
                  std::vector<int>{2});
        EXPECT_EQ(Ids(db, {{_T("ID"), 1, CMultiFilterRecordset::opEqual, CMultiFilterRecordset::filterAnd}}),
                  std::vector<int>{1});
    }
}

}  // namespace
