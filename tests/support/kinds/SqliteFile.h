// SPDX-License-Identifier: Apache-2.0
// SqliteFile.h - what the engine kinds on SQLite files share: a new file in
// the test's temporary folder, removed with its journals at the end.
#pragma once

#include <string>

#include "EngineDatabase.h"

class SqliteFileStore : public EngineStore {
public:
    // connectPrefix is the connection string up to the file's path.
    explicit SqliteFileStore(const std::string& connectPrefix);

    std::string Connect() const override { return m_connect; }
    void Remove(CQelDatabase& db) override;

private:
    std::string m_path;
    std::string m_connect;
};
