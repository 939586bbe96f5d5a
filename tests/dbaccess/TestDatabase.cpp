// TestDatabase.cpp - the tests' temporary folders and database files.
#include "TestDatabase.h"

#include <system_error>

// Gives a test an empty folder and, inside it, a SQLite file filled by the caller's SQL.
TempFolder::TempFolder() : m_path(TempPath("qel-dbaccess-"))
{
    std::filesystem::remove_all(m_path);
    std::filesystem::create_directories(m_path);
}

TempFolder::~TempFolder()
{
    // The overload with an error code does not throw on failure; an exception leaving a destructor
    // would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

CString TempFolder::File(const char* pszName) const
{
    return CString::FromUtf8((m_path / pszName).string());
}

bool TempFolder::IsEmpty() const
{
    return std::filesystem::is_empty(m_path);
}

// m_folder is declared first, so it exists before File() is called and is removed only after m_db
// is destroyed.
TestDatabase::TestDatabase(LPCTSTR sql) : m_strFile(m_folder.File("test.db"))
{
    m_db.OpenEx(_T("Engine=SQLite;Database={") + m_strFile + _T("};Create=1"));
    m_db.ExecuteSQL(sql);
}

std::string Utf8(const CString& text)
{
    return text.ToUtf8();
}
