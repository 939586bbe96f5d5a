// SPDX-License-Identifier: Apache-2.0
// TestSupport.h - what the test programs share: names and files of their own,
// the PostgreSQL and MariaDB servers the environment names, connection-string items, and
// small helpers over CString and CDBException. It needs the platform layer
// only, so that the tests of a library's internals can link it too.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include <afx.h>

// A name nobody else uses at the same time: prefix, process id, a random
// number, counter. CTest runs test programs side by side, hence the process id;
// the result is a plain identifier when prefix is one.
std::string UniqueName(const char* prefix);
// The folder for the tests' files: QEL_TEST_TMPDIR when set (under wine, a
// Unix folder that the host's ODBC drivers can open too), else GoogleTest's.
std::filesystem::path TestFilesFolder();
// A path in TestFilesFolder() named UniqueName(prefix) + suffix; nothing is
// created there.
std::filesystem::path TempPath(const char* prefix, const char* suffix = "");

// A folder of its own for one test, removed with everything in it at the end.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    // A file name inside the folder, as connection strings take it.
    CString File(const char* pszName) const;
    bool IsEmpty() const;

private:
    std::filesystem::path m_path;
};

// The PostgreSQL connection string from QEL_PG_ODBC, or empty.
std::string PostgresConnect();
// QEL_REQUIRE_PG=1: a missing server is a failure rather than a skip.
bool PostgresRequired();

// The MariaDB connection string from QEL_MARIADB_ODBC, or empty.
std::string MariaDbConnect();
// QEL_REQUIRE_MARIADB=1: a missing MariaDB server is a failure rather than a skip.
bool MariaDbRequired();

// Skips the current test when no PostgreSQL server is configured, or fails it
// when QEL_REQUIRE_PG=1. For use in SetUp or at the top of a test body.
#define QEL_SKIP_WITHOUT_POSTGRES()                                                        \
    do {                                                                                   \
        if (PostgresConnect().empty()) {                                                   \
            if (PostgresRequired())                                                        \
                FAIL() << "QEL_REQUIRE_PG=1 but QEL_PG_ODBC is not set";                   \
            GTEST_SKIP() << "QEL_PG_ODBC is not set (see tests/support/with-pg)";          \
        }                                                                                  \
    } while (0)

// text single-quoted for a POSIX shell, any ' in it kept.
std::string ShellQuoted(const std::string& text);

// The value of key in an ODBC connection string (braces removed), or empty.
std::string ItemOf(const std::string& connect, const std::string& key);
// connect with key set to value, added when missing; every value braced.
std::string WithItem(const std::string& connect, const std::string& key, const std::string& value);

// A local TCP port where nothing listens: the kernel's pick, released again.
int UnusedPort();

// Whether text holds part, with both shown on failure.
::testing::AssertionResult Contains(const CString& text, const std::string& part);
void PrintTo(const CString& text, std::ostream* os);

// The CDBException fn raises; a test failure when it raises none.
template <class Fn>
CDBException CatchDbException(Fn&& fn)
{
    try {
        fn();
    }
    catch (const CDBException& e) {
        return e;
    }
    ADD_FAILURE() << "no CDBException was raised";
    return CDBException(CString());
}
