// TestDatabase.cpp - the tests' temporary folders and database files.
#include "TestDatabase.h"

#include <atomic>
#include <system_error>

#include <unistd.h>

namespace {

// CTest runs test programs side by side, so the name carries the process id.
std::filesystem::path NewFolderPath()
{
    static std::atomic<int> counter{0};
    return std::filesystem::path(::testing::TempDir()) /
           ("qel-dbaccess-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
}

}  // namespace

TempFolder::TempFolder() : m_path(NewFolderPath())
{
    std::filesystem::remove_all(m_path);
    std::filesystem::create_directories(m_path);
}

TempFolder::~TempFolder()
{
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

TestDatabase::TestDatabase(LPCTSTR sql) : m_strFile(m_folder.File("test.db"))
{
    m_db.OpenEx(_T("Engine=SQLite;Database={") + m_strFile + _T("};Create=1"));
    m_db.ExecuteSQL(sql);
}

::testing::AssertionResult Contains(const CString& text, const char* pszPart)
{
    if (text.ToUtf8().find(pszPart) != std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << text.ToUtf8() << "\" does not contain \"" << pszPart << "\"";
}

std::string Utf8(const CString& text)
{
    return text.ToUtf8();
}

void PrintTo(const CString& text, std::ostream* os)
{
    *os << '"' << text.ToUtf8() << "\" (" << text.GetLength() << " units)";
}
