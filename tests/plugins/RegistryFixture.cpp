// RegistryFixture.cpp - the tests' registry builder.
#include "RegistryFixture.h"

#include <string>
#include <system_error>

#include <gtest/gtest.h>

Registry::Registry(LPCTSTR rowsSql, LPCTSTR createSql)
    : m_path(TempPath("qel-plugins-", ".db"))
{
    // A leftover file already holding the table would make createSql fail.
    std::filesystem::remove(m_path);
    CString connect = _T("Engine=SQLite;Database=") + CString::FromUtf8(m_path.string()) + _T(";Create=1");
    m_database.OpenEx(connect);
    m_database.ExecuteSQL(createSql);
    if (rowsSql != nullptr && *rowsSql != 0)
        m_database.ExecuteSQL(rowsSql);
}

Registry::~Registry()
{
    // Members are destroyed after this body, so the database is closed explicitly before its file
    // is removed.
    m_database.Close();
    // With an error_code, a failed removal doesn't throw out of the destructor, which would
    // terminate the program.
    std::error_code ignored;
    std::filesystem::remove(m_path, ignored);
}
