// SPDX-License-Identifier: Apache-2.0
// SqliteFile.cpp - SQLite files of their own for the tests.
#include "SqliteFile.h"

#include <cstdio>

SqliteFileStore::SqliteFileStore(const std::string& connectPrefix)
    : m_path(TempPath("qel-engine-", ".db").string()), m_connect(connectPrefix + "Database={" + m_path + "}")
{
    std::remove(m_path.c_str());
}

void SqliteFileStore::Remove(CQelDatabase& db)
{
    db.Close();
    std::remove(m_path.c_str());
    for (const char* suffix : {"-wal", "-shm", "-journal"})
        std::remove((m_path + suffix).c_str());
}
