// SPDX-License-Identifier: Apache-2.0
// CommandLine.h - what the user asked qel-plugins to do, parsed from argv.
//
// Kept free of any database so that every good and bad command line can be
// checked without one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Output.h"

namespace QelPluginsTool {

enum class Command { Help, Version, List, Get, Types, Demo };

struct Options {
    Command command = Command::Help;
    std::string database;               // --db, as given (list, get, types)
    std::optional<std::int32_t> type;   // --type (list); every type without it
    std::int32_t id = 0;                // --id (get)
    Format format = Format::Table;      // --json, --csv, --tsv (list, get, types)
    bool header = true;                 // not --no-header
    bool server = false;                // --server: tell which server answered
    std::string demoPath;               // demo PATH
};

// Either the options or the reason the command line is not one we accept.
struct ParseResult {
    std::optional<Options> options;
    std::string error;
};

// args are the arguments after the program name. "--help" anywhere wins over
// everything else, so a user can always get the usage; "--version" comes next.
ParseResult ParseCommandLine(const std::vector<std::string>& args);

// Whether text is well-formed UTF-8, so that it names the same bytes after
// the trip through CString (UTF-16) that every path and connection string
// takes on its way to the database.
bool IsExactUtf8(std::string_view text);

// A whole signed 32-bit decimal number: optional '-', digits only, in range.
// "12x", "", "+1", " 1" and "99999999999" are not numbers.
std::optional<std::int32_t> ParseInt32(std::string_view text);

// How --db is to be opened.
struct DatabaseSource {
    bool isPath = false;          // a SQLite file opened read-only
    std::string connectString;    // what goes to CQelDatabase::OpenEx
};

// Whether text is a PostgreSQL connection URI, "postgresql://..." or
// "postgres://...", as libpq recognises one.
bool IsPostgresUri(std::string_view text);

// A URI goes to the PostgreSQL engine as its dbname, which libpq expands;
// text with '=' in it is a connection string, whatever files exist, so that
// a file named like one can never stand in for the database it names;
// anything else is the path of a SQLite file (which then fails cleanly as a
// missing file). A file whose name holds '=' is reached as
// Engine=SQLite;Database={NAME}.
DatabaseSource ResolveDatabase(const std::string& database);

// Why text is no well-formed connection string in CQelDatabase's syntax
// ("key=value" items separated by ';', a value in braces with "}}" for '}'),
// or empty when it is one.
std::string ConnectStringFault(std::string_view text);

// "Engine=SQLite;Database={PATH}" plus any extra options, with PATH in braces
// so that ';' in a path is safe ("}" doubles, as the braces require).
std::string SqliteConnectString(const std::string& path, std::string_view extra = {});

// The full usage text (for --help) and the short one (after a usage error).
// The manual page qel-plugins.1 says all of the full text, and more.
std::string UsageText();
std::string ShortUsageText();

// "qel-plugins VERSION", the project's version (for --version).
std::string VersionText();

}  // namespace QelPluginsTool
