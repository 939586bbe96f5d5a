// SPDX-License-Identifier: Apache-2.0
// PostgresSchema.h - what the engine kinds on the PostgreSQL server share:
// each database is a schema of its own on the server the environment names
// (test programs run side by side there), and PostgreSQL's SQL spellings.
#pragma once

#include <memory>
#include <string>

#include "EngineDatabase.h"

class PostgresSchemaStore : public EngineStore {
public:
    // searchPath: the items of a connection string that make every session
    // start in the schema.
    PostgresSchemaStore(std::string base, std::string schema, std::string searchPath);

    std::string Connect() const override { return m_base + ";" + m_searchPath; }
    void Remove(CQelDatabase& db) override;

private:
    std::string m_base;   // the server's connection string
    std::string m_schema;
    std::string m_searchPath;
};

class PostgresKind : public EngineKind {
public:
    std::string Missing() const override;
    bool Required() const override { return PostgresRequired(); }
    std::unique_ptr<EngineStore> Make(CQelDatabase& db) const override;

    std::string Type(ColumnType type) const override;
    std::string Text(tstring_view text) const override;
    std::string Blob(const std::string& bytes) const override;
    // The server folds the unquoted name to lower case.
    std::string NoSuchTable(const std::string& table) const override;
    std::string EmptyTable(const std::string& table) const override { return "TRUNCATE " + table; }

    int SessionId(CQelDatabase& db) const override;
    void EndSession(CQelDatabase& admin, int session) const override;
    bool HandingOverResult(CQelDatabase& admin, int session, CString& memo) const override;
    std::string InsertNumberedPlugins(int count, int type) const override;
    bool ControlServer(const char* command) const override;
    std::string ControlsMissing() const override;
    std::string WrongPasswordWords() const override { return "password authentication failed for user"; }

protected:
    // The items that make a session start in schema, as this kind's engine
    // takes them.
    virtual std::string SearchPath(const std::string& schema) const = 0;
};

// The server's process behind the session of db that runs its statements of
// ExecuteSQL (and its queries while that session is free); 0 if none shows.
int PostgresBackendPid(CQelDatabase& db);
