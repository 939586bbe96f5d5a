// SPDX-License-Identifier: Apache-2.0
// SqliteOpenHooks.h - the moments of the SQLite engine's open at which a test
// changes what the path names, to show that nothing it does there changes
// which file the handle reads. Null, and so free, outside those tests.
#pragma once

#include <string>

namespace QelDb {

struct SqliteOpenHooks {
    // The path was checked; SQLite has not opened it yet.
    void (*pfnChecked)(const std::string& strPath) = nullptr;
    // SQLite has opened the path.
    void (*pfnOpened)(const std::string& strPath) = nullptr;
};

extern SqliteOpenHooks g_sqliteOpenHooks;

}  // namespace QelDb
