// SPDX-License-Identifier: Apache-2.0
// BenchRegistry.h - the plug-in registries the benchmarks read: generated
// rows, written once per run into temporary SQLite files and, when a server is
// given, into a PostgreSQL database of the run's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace QelBench {

constexpr int kTypeCount = 16;   // the main registry's types: 1..16, evenly spread

// One generated row, text in UTF-8.
struct RegistryRow {
    std::int32_t id = 0;
    std::string name;
    std::int32_t type = 0;
    std::string guid;
    std::int32_t archiveLocationId = 0;
    std::int32_t archiveServerId = 0;
};

// The name and GUID of the row with this id: the same in every run, so any
// contender's result can be checked against them.
std::string PluginName(std::int32_t id);
std::string PluginGuid(std::int32_t id);

// Rows 1..nRows, types 1..kTypeCount in turn, so that the rows of one type lie
// spread over the whole table as a registry filled over the years would.
std::vector<RegistryRow> MainRows(int nRows);

// Rows in blocks of one type each: type 100 + k holds anBlockRows[k] rows.
std::vector<RegistryRow> BlockRows(const std::vector<int>& anBlockRows);

// A value for a libpq connection string, quoted.
std::string ConnValue(const std::string& str);
// A value for one of our connection strings, braced.
std::string Braced(const std::string& str);

// Creates the PLUGINS table with its indexes on "TYPE" and "ID" in a new
// SQLite file and fills it. Throws std::runtime_error on failure.
void WriteSqliteRegistry(const std::string& strPath, const std::vector<RegistryRow>& aRows);

// Creates the PLUGINS table with its indexes in the PostgreSQL database that
// the libpq connection string names, and fills it.
void WritePostgresRegistry(const std::string& strConnInfo, const std::vector<RegistryRow>& aRows);

// The statements that make the table and, after the load, its indexes: the
// same for every engine.
const char* RegistryTableSql();
std::vector<std::string> RegistryIndexSql();

// Runs statements through ODBC on the data source the connection string
// names (BenchOdbc.cpp). Throws std::runtime_error with the driver's words.
void ExecuteOdbc(const std::string& strConnect, const std::vector<std::string>& astrSql);
// Creates the PLUGINS table with its indexes through ODBC (a MariaDB database)
// and fills it, many rows a statement.
void WriteOdbcRegistry(const std::string& strConnect, const std::vector<RegistryRow>& aRows);

}  // namespace QelBench
