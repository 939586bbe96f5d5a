// SPDX-License-Identifier: Apache-2.0
// DemoRegistry.cpp - the demonstration registry's table and rows.
#include "DemoRegistry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <QelDbAccess/QelDatabase.h>

#include "CommandLine.h"

namespace QelPluginsTool {

namespace {

// Fixed text, no values from outside: the table as the system defines it,
// the two indexes its queries use, and plug-ins of four types (1 import,
// 2 export, 3 viewer, 4 archive connector). Only the archive connectors have
// an archive location and server; the others leave those columns NULL.
const TCHAR kDemoScript[] =
    _T("BEGIN;")
    _T("CREATE TABLE \"PLUGINS\" (")
    _T("\"ID\" INTEGER, \"NAME\" TEXT, \"TYPE\" INTEGER, \"GUID\" TEXT,")
    _T(" \"ARCHIVELOCATIONID\" INTEGER, \"ARCHIVE_SERVERID\" INTEGER);")
    _T("CREATE INDEX \"IX_PLUGINS_TYPE\" ON \"PLUGINS\" (\"TYPE\");")
    _T("CREATE INDEX \"IX_PLUGINS_ID\" ON \"PLUGINS\" (\"ID\");")
    _T("INSERT INTO \"PLUGINS\" (\"ID\", \"NAME\", \"TYPE\", \"GUID\", \"ARCHIVELOCATIONID\", \"ARCHIVE_SERVERID\") VALUES")
    _T("  (101, 'CSV Import', 1, '{BC9F32BA-F0AF-4A3A-BF1B-0983E561DB33}', NULL, NULL),")
    _T("  (102, 'XML Import', 1, '{8347E547-F108-4D01-90B0-F0A465B4770E}', NULL, NULL),")
    _T("  (103, 'Scanner Import (TWAIN)', 1, '{07D385F1-31A0-4FE4-B6EF-B6A3E6EF8160}', NULL, NULL),")
    _T("  (104, 'Mail Import (IMAP)', 1, '{86DC9CB7-D561-42D0-B03B-AD5CE41E27B8}', NULL, NULL),")
    _T("  (201, 'PDF Export', 2, '{0522676D-249E-45F1-B555-4161A36FE474}', NULL, NULL),")
    _T("  (202, 'Spreadsheet Export', 2, '{B08FF6B7-8BF8-4263-B8B0-2C3DE726D84F}', NULL, NULL),")
    _T("  (203, '\u00C9tiquettes Export', 2, '{F78A299B-0EE6-482C-91E6-4478C63BC155}', NULL, NULL),")
    _T("  (301, 'Image Viewer', 3, '{62E86E36-62B0-42AD-86E0-C3A74A0334B8}', NULL, NULL),")
    _T("  (302, 'Text Viewer', 3, '{7CE198F6-142F-4E68-B719-335FD5F61616}', NULL, NULL),")
    _T("  (303, 'Media Player', 3, '{C5626D42-E57A-459D-9054-BEF340D27E22}', NULL, NULL),")
    _T("  (401, 'Network Share Archive', 4, '{8E0EAE97-3631-4979-AB54-4CD0C0D2D70B}', 1, 1),")
    _T("  (402, 'Tape Library Archive', 4, '{37BE6462-3918-48D0-96DA-CB49B7419E78}', 2, 1);")
    _T("COMMIT;");

// Fills the empty SQLite file at path with the table, indexes and rows, in
// one transaction.
void FillDemoRegistry(const std::string& path)
{
    CQelDatabase db;
    db.OpenEx(CString::FromUtf8(SqliteConnectString(path)));
    db.ExecuteSQL(kDemoScript);
    db.Close();
}

std::string ErrorText(int error)
{
    return std::strerror(error);
}

// Paths stay UTF-8 between the functions here and become the platform's own
// only at the system call: on Windows UTF-16, so that any name, and paths in
// the \\?\ form, reach the file system as given.
std::filesystem::path NativePath(const std::string& utf8)
{
    return std::filesystem::u8path(utf8);
}

// The name of the n-th build file in folder, joined with the platform's
// separator: a \\?\ path takes no '/'.
std::string BuildFileName(const std::string& folder, const std::string& leaf)
{
    return (NativePath(folder) / NativePath(leaf)).u8string();
}

#if defined(_WIN32)

void RemoveBuildFile(const std::string& tempPath)
{
    DeleteFileW(NativePath(tempPath).c_str());
    DeleteFileW(NativePath(tempPath + "-journal").c_str());
}

int ErrnoOf(DWORD code)
{
    switch (code) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    default:
        return EIO;
    }
}

// A new empty file beside path, made exclusively; empty on failure.
std::string MakeBuildFile(const std::string& folder, int& error)
{
    for (unsigned n = GetCurrentProcessId(), tries = 0; tries < 100; ++n, ++tries) {
        const std::string candidate = BuildFileName(folder, ".qel-demo-" + std::to_string(n));
        const HANDLE hFile = CreateFileW(NativePath(candidate).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL, nullptr);
        if (hFile != INVALID_HANDLE_VALUE) {
            CloseHandle(hFile);
            return candidate;
        }
        error = ErrnoOf(GetLastError());
        if (error != EEXIST)
            break;
    }
    return {};
}

// Puts the finished file in place; never replaces one.
int PlaceWithoutReplacing(const std::string& tempPath, const std::string& path)
{
    if (MoveFileExW(NativePath(tempPath).c_str(), NativePath(path).c_str(), MOVEFILE_WRITE_THROUGH))
        return 0;
    const int error = ErrnoOf(GetLastError());
    return error == EEXIST ? EEXIST : EACCES;
}

// Whatever stands at path, a link included, which the attributes of the
// name itself tell without following it.
bool LinkExists(const std::string& path)
{
    return GetFileAttributesW(NativePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

#else

void RemoveBuildFile(const std::string& tempPath)
{
    std::remove(tempPath.c_str());
    std::remove((tempPath + "-journal").c_str());
}

std::string MakeBuildFile(const std::string& folder, int& error)
{
    std::string candidate = BuildFileName(folder, ".qel-demo-XXXXXX");
    const int fd = mkstemp(candidate.data());
    if (fd < 0) {
        error = errno;
        return {};
    }
    // mkstemp makes the file for its owner alone; a registry gets the mode
    // any new file would.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
    return candidate;
}

int PlaceWithoutReplacing(const std::string& tempPath, const std::string& path)
{
    if (link(tempPath.c_str(), path.c_str()) == 0)
        return 0;
    int error = errno;
    if (error == EPERM || error == EOPNOTSUPP || error == EMLINK) {
        // File systems without hard links may still rename without replacing.
        if (renameat2(AT_FDCWD, tempPath.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        if (errno == EEXIST)
            error = EEXIST;
    }
    return error;
}

bool LinkExists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

#endif

}  // namespace

DemoResult CreateDemoRegistry(const std::string& path, std::string& strWhy)
{
    // Checked once early, to spare building a registry for nothing; the
    // placing at the end is what decides.
    if (LinkExists(path))
        return DemoResult::Exists;

    std::string folder = NativePath(path).parent_path().u8string();
    if (folder.empty())
        folder = ".";
    int error = 0;
    const std::string tempPath = MakeBuildFile(folder, error);
    if (tempPath.empty()) {
        strWhy = "cannot create a file in '" + folder + "': " + ErrorText(error);
        return DemoResult::Failed;
    }

    try {
        FillDemoRegistry(tempPath);
    } catch (const std::exception& e) {
        RemoveBuildFile(tempPath);
        strWhy = e.what();
        return DemoResult::Failed;
    }

    error = PlaceWithoutReplacing(tempPath, path);
    RemoveBuildFile(tempPath);
    if (error == EEXIST)
        return DemoResult::Exists;
    if (error != 0) {
        strWhy = ErrorText(error);
        return DemoResult::Failed;
    }
    return DemoResult::Created;
}

}  // namespace QelPluginsTool
