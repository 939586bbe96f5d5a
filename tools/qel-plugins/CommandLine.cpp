// SPDX-License-Identifier: Apache-2.0
// CommandLine.cpp - parsing of qel-plugins' arguments.
#include "CommandLine.h"

#include <charconv>
#include <system_error>

#include <QelDbAccess/QelDatabase.h>

namespace QelPluginsTool {

namespace {

struct Scan {
    std::optional<std::string> database;
    std::optional<std::int32_t> type;
    std::optional<std::int32_t> id;
    bool json = false;
    std::vector<std::string> positional;
};

ParseResult Fail(std::string message)
{
    ParseResult result;
    result.error = std::move(message);
    return result;
}

// Splits "--name=value" into name and value; plain "--name" has no value.
void SplitOption(const std::string& arg, std::string& name, std::optional<std::string>& value)
{
    const auto eq = arg.find('=');
    if (eq == std::string::npos) {
        name = arg;
        value.reset();
    } else {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
    }
}

// An argument as a message may repeat it: a user who left out --db or put a
// connection string in the wrong place must not see its password echoed.
std::string Shown(const std::string& arg)
{
    return "'" + CQelDatabase::MaskConnectString(CString::FromUtf8(arg)).ToUtf8() + "'";
}

constexpr char kNotUtf8[] =
    " is not valid UTF-8; qel-plugins takes paths and connection strings as UTF-8 text"
    " (reach such a file through a link whose name is UTF-8)";

}  // namespace

bool IsExactUtf8(std::string_view text)
{
    return CString::FromUtf8(text).ToUtf8() == text;
}

std::optional<std::int32_t> ParseInt32(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    // from_chars takes a leading '-' and nothing else before the digits, and
    // reports out-of-range values, so all that is left is to insist that it
    // consumed the whole text.
    std::int32_t value = 0;
    const char* const end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
    if (ec != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

ParseResult ParseCommandLine(const std::vector<std::string>& args)
{
    bool version = false;
    for (const std::string& arg : args) {
        if (arg == "--")
            break;
        if (arg == "--help" || arg == "-h") {
            ParseResult result;
            result.options = Options{};
            return result;
        }
        version = version || arg == "--version";
    }
    if (version) {
        ParseResult result;
        result.options = Options{};
        result.options->command = Command::Version;
        return result;
    }

    Scan scan;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            scan.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }

        std::string name;
        std::optional<std::string> value;
        SplitOption(arg, name, value);

        if (name == "--json") {
            if (value)
                return Fail("option --json takes no value");
            if (scan.json)
                return Fail("option --json given twice");
            scan.json = true;
            continue;
        }
        if (name != "--db" && name != "--type" && name != "--id")
            return Fail("unknown option '" + name + "'");   // the part before any "="

        if (!value) {
            if (i + 1 >= args.size())
                return Fail("option " + name + " needs a value");
            value = args[++i];
        }

        if (name == "--db") {
            if (scan.database)
                return Fail("option --db given twice");
            if (value->empty())
                return Fail("option --db needs a database path or connection string");
            if (!IsExactUtf8(*value))
                return Fail(std::string("option --db") + kNotUtf8);
            scan.database = *value;
            continue;
        }

        const auto number = ParseInt32(*value);
        if (!number)
            return Fail("option " + name + " needs a whole 32-bit decimal number, not " + Shown(*value));
        std::optional<std::int32_t>& slot = name == "--type" ? scan.type : scan.id;
        if (slot)
            return Fail("option " + name + " given twice");
        slot = *number;
    }

    if (scan.positional.empty())
        return Fail("no command given");

    const std::string command = scan.positional.front();
    const std::size_t extra = scan.positional.size() - 1;
    Options options;
    options.json = scan.json;

    if (command == "list" || command == "get") {
        const bool isList = command == "list";
        if (extra > 0)
            return Fail("unexpected argument " + Shown(scan.positional[1]) + " after " + command);
        if (!scan.database)
            return Fail(command + " needs --db");
        if (isList && !scan.type)
            return Fail("list needs --type");
        if (isList && scan.id)
            return Fail("list takes --type, not --id");
        if (!isList && !scan.id)
            return Fail("get needs --id");
        if (!isList && scan.type)
            return Fail("get takes --id, not --type");
        options.command = isList ? Command::List : Command::Get;
        options.database = *scan.database;
        options.type = scan.type.value_or(0);
        options.id = scan.id.value_or(0);
    } else if (command == "demo") {
        if (scan.database || scan.type || scan.id || scan.json)
            return Fail("demo takes only a PATH");
        if (extra != 1)
            return Fail(extra == 0 ? "demo needs a PATH" : "demo takes one PATH");
        if (scan.positional[1].empty())
            return Fail("demo needs a non-empty PATH");
        if (!IsExactUtf8(scan.positional[1]))
            return Fail(std::string("demo PATH") + kNotUtf8);
        options.command = Command::Demo;
        options.demoPath = scan.positional[1];
    } else {
        return Fail("unknown command " + Shown(command));
    }

    ParseResult result;
    result.options = std::move(options);
    return result;
}

DatabaseSource ResolveDatabase(const std::string& database, bool existsAsFile)
{
    DatabaseSource source;
    source.isPath = existsAsFile || database.find('=') == std::string::npos;
    source.connectString = source.isPath ? SqliteConnectString(database) : database;
    return source;
}

std::string SqliteConnectString(const std::string& path, std::string_view extra)
{
    std::string result = "Engine=SQLite;Database={";
    for (const char ch : path) {
        result += ch;
        if (ch == '}')
            result += '}';
    }
    result += '}';
    if (!extra.empty()) {
        result += ';';
        result += extra;
    }
    return result;
}

std::string ShortUsageText()
{
    return "usage: qel-plugins --db DB list --type N [--json]\n"
           "       qel-plugins --db DB get --id N [--json]\n"
           "       qel-plugins demo PATH\n"
           "       qel-plugins --help\n"
           "       qel-plugins --version\n";
}

std::string UsageText()
{
    return ShortUsageText() +
           "\n"
           "Reads the plug-ins registered in a system database's \"PLUGINS\" table.\n"
           "\n"
           "commands:\n"
           "  list --type N   every plug-in of type N, as a table (ID, NAME, TYPE, GUID)\n"
           "  get --id N      the plug-in with identifier N\n"
           "  demo PATH       create a demonstration SQLite registry at PATH; an\n"
           "                  existing file is never overwritten\n"
           "\n"
           "options:\n"
           "  --db DB         a SQLite file (opened read-only) or a connection string:\n"
           "                  Engine=SQLite;Database=PATH, or an ODBC string such as\n"
           "                  DSN=name;UID=user;PWD=secret. An existing file is always\n"
           "                  taken as a path; otherwise text with '=' is a connection\n"
           "                  string.\n"
           "  --json          print JSON (UTF-8) instead of a table: an array of\n"
           "                  objects for list, one object for get. JSON gives the\n"
           "                  exact text; the table shows control characters in\n"
           "                  names and GUIDs escaped (\\x1b, \\u2028, ...)\n"
           "  --help          print this help\n"
           "  --version       print the version of qel-plugins\n"
           "\n"
           "exit codes:\n"
           "  0  done\n"
           "  1  get found no plug-in with that identifier\n"
           "  2  usage error\n"
           "  3  database error (or demo could not create its file)\n"
           "  4  the output could not be written (a full disk, a device error)\n";
}

std::string VersionText()
{
    return "qel-plugins " QEL_PLUGINS_VERSION "\n";
}

}  // namespace QelPluginsTool
