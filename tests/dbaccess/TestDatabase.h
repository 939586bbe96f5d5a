// TestDatabase.h - throw-away SQLite files and small helpers for the tests of
// the database-access library.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include <afx.h>
#include <QelDbAccess/QelDatabase.h>

#include "EngineDatabase.h"
#include "TestSupport.h"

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

// A database file created with Create=1 and filled by running sql, held open
// read-write for the test.
class TestDatabase {
public:
    explicit TestDatabase(LPCTSTR sql);

    CQelDatabase& Db() { return m_db; }
    // "Engine=SQLite;Database=<the file>", for opening it once more.
    CString Connect() const { return _T("Engine=SQLite;Database=") + m_strFile; }
    const TempFolder& Folder() const { return m_folder; }

private:
    TempFolder m_folder;
    CString m_strFile;
    CQelDatabase m_db;
};

std::string Utf8(const CString& text);
