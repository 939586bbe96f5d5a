// SPDX-License-Identifier: Apache-2.0
// CommandLine.cpp - parsing of qel-plugins' arguments.
#include "CommandLine.h"

#include <charconv>
#include <system_error>

#include <QelDbAccess/QelDatabase.h>

namespace QelPluginsTool {

namespace {

// Raw result of the option loop, before the command is known. The optionals tell "not given" from
// every given value, so duplicates can be refused and --id 0 stays distinct from no --id; which
// options fit which command is decided only after the loop.
struct Scan {
    std::optional<std::string> database;
    std::optional<std::int32_t> type;
    std::optional<std::int32_t> id;
    std::string format;   // the option that chose it: --json, --csv or --tsv
    bool noHeader = false;
    bool server = false;
    std::vector<std::string> positional;
};

// Sets only the error and leaves options as constructed, while the successful returns set only
// options; a caller can thus tell the two outcomes apart.
ParseResult Fail(std::string message)
{
    ParseResult result;
    result.error = std::move(message);
    return result;
}

// Splits "--name=value" into name and value; plain "--name" has no value.
void SplitOption(const std::string& arg, std::string& name, std::optional<std::string>& value)
{
    // Only the first '=' splits, so "--db=Engine=SQLite;Database=a" gives the name "--db" and the
    // value "Engine=SQLite;Database=a". "--db=" gives an empty value, which is not the same as no
    // value: the next argument is then not consumed.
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

// A value in braces, so that ';' in it is safe ("}" doubles, as the braces
// require).
std::string Braced(std::string_view value)
{
    // For example, "a;b}c" becomes "{a;b}}c}". ConnectStringFault reads the same doubling when it
    // looks for the closing brace, so the two must stay in step.
    std::string result = "{";
    for (const char ch : value) {
        result += ch;
        if (ch == '}')
            result += '}';
    }
    return result + '}';
}

// Appended to the name of the offending argument, hence the leading space. The messages built with
// it do not repeat the argument itself.
constexpr char kNotUtf8[] =
    " is not valid UTF-8; qel-plugins takes paths and connection strings as UTF-8 text"
    " (reach such a file through a link whose name is UTF-8)";

}  // namespace

// Holds when a round trip through CString gives back the same bytes. Text that the conversion
// would alter is refused, since the path or connection string used later would otherwise differ
// from the one typed.
bool IsExactUtf8(std::string_view text)
{
    return CString::FromUtf8(text).ToUtf8() == text;
}

// Accepts "-5", "007" (as 7) and "-2147483648"; returns nothing for "", "+5", " 5", "12x" and
// "2147483648".
std::optional<std::int32_t> ParseInt32(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    // from_chars takes a leading '-' and nothing else before the digits, and
    // reports out-of-range values, so all that is left is to insist that it
    // consumed the whole text.
    std::int32_t value = 0;
    // A string_view need not end in a NUL, so the end is passed explicitly.
    const char* const end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
    // Both tests are needed: "12x" converts without an error but leaves ptr at the 'x', while an
    // out-of-range number consumes all its digits and is caught only by ec.
    if (ec != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

// Works in three steps: look for help or version, gather options and positionals into a Scan, then
// check them against the command. The first fault found is the one reported. args must not hold
// the program's own name, because the first positional is taken as the command.
ParseResult ParseCommandLine(const std::vector<std::string>& args)
{
    bool version = false;
    // This pass comes first so that help and version win over errors elsewhere: "list --bogus
    // --help" yields help, not a complaint about --bogus. It compares whole arguments without
    // knowing which are option values, so "--db --help" is help too.
    for (const std::string& arg : args) {
        if (arg == "--")
            break;
        if (arg == "--help" || arg == "-h") {
            ParseResult result;
            // No command is set here, so a help request rests on the default that Options gives
            // its command.
            result.options = Options{};
            return result;
        }
        // Only noted, not returned at once, because a later --help still takes precedence:
        // "--version --help" gives help.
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
        // A lone "-" and an empty argument count as positionals, as does everything after "--",
        // which is how "demo -- -x.db" can name a path that starts with a dash. Options may stand
        // before or after the command.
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

        // These options are handled before the code that fetches a value, so they never swallow
        // the argument after them.
        if (name == "--json" || name == "--csv" || name == "--tsv" || name == "--no-header") {
            if (value)
                return Fail("option " + name + " takes no value");
            if (name == "--no-header") {
                if (scan.noHeader)
                    return Fail("option --no-header given twice");
                scan.noHeader = true;
                continue;
            }
            // Keeping the option's own text in format serves both messages: the same option again
            // is a duplicate, a different one is a conflict.
            if (scan.format == name)
                return Fail("option " + name + " given twice");
            if (!scan.format.empty())
                return Fail("options " + scan.format + " and " + name + " exclude each other");
            scan.format = name;
            continue;
        }
        if (name == "--server") {
            if (value)
                return Fail("option --server takes no value");
            if (scan.server)
                return Fail("option --server given twice");
            scan.server = true;
            continue;
        }
        // Past this point the name is one of the three options that need a value.
        if (name != "--db" && name != "--type" && name != "--id")
            return Fail("unknown option '" + name + "'");   // the part before any "="

        if (!value) {
            if (i + 1 >= args.size())
                return Fail("option " + name + " needs a value");
            // The next argument is taken whatever it looks like, so "--id -5" reads -5, and
            // "--type --json" fails as a bad number instead of setting the format. Advancing i
            // keeps the loop from seeing the value again as an argument.
            value = args[++i];
        }

        if (name == "--db") {
            if (scan.database)
                return Fail("option --db given twice");
            if (value->empty())
                return Fail("option --db needs a database path or connection string");
            if (!IsExactUtf8(*value))
                return Fail(std::string("option --db") + kNotUtf8);
            if (!IsPostgresUri(*value) && value->find('=') != std::string::npos) {
                const std::string fault = ConnectStringFault(*value);
                if (!fault.empty())
                    return Fail("malformed connection string " + Shown(*value) + ": " + fault);
            }
            scan.database = *value;
            continue;
        }

        const auto number = ParseInt32(*value);
        if (!number)
            return Fail("option " + name + " needs a whole 32-bit decimal number, not " + Shown(*value));
        // Only --type and --id reach this line, so one reference serves both. The number is
        // checked before the duplicate: "--id 1 --id x" reports the bad number.
        std::optional<std::int32_t>& slot = name == "--type" ? scan.type : scan.id;
        if (slot)
            return Fail("option " + name + " given twice");
        slot = *number;
    }

    if (scan.positional.empty())
        return Fail("no command given");

    const std::string command = scan.positional.front();
    // Cannot wrap around, as an empty positional list has already returned.
    const std::size_t extra = scan.positional.size() - 1;
    Options options;
    options.format = scan.format == "--json"  ? Format::Json
                     : scan.format == "--csv" ? Format::Csv
                     : scan.format == "--tsv" ? Format::Tsv
                                              : Format::Table;
    options.header = !scan.noHeader;
    options.server = scan.server;
    // Checked before the command is looked at, so "demo --json --no-header" gets this message and
    // not demo's own.
    if (scan.noHeader && options.format == Format::Json)
        return Fail("option --no-header is for the table, --csv and --tsv; JSON has no header");

    // Done ahead of the branches below, which is why the demo branch does not test server. An
    // unknown command given with --server gets this message as well.
    if (scan.server && command != "list" && command != "get" && command != "types")
        return Fail("option --server is for list, get and types");
    if (command == "list" || command == "get" || command == "types") {
        if (extra > 0)
            return Fail("unexpected argument " + Shown(scan.positional[1]) + " after " + command);
        if (!scan.database)
            return Fail(command + " needs --db");
        if (command == "list") {
            if (scan.id)
                return Fail("list takes --type, not --id");
            options.command = Command::List;
        } else if (command == "get") {
            if (!scan.id)
                return Fail("get needs --id");
            if (scan.type)
                return Fail("get takes --id, not --type");
            options.command = Command::Get;
        } else {
            if (scan.type || scan.id)
                return Fail("types takes neither --type nor --id");
            options.command = Command::Types;
        }
        options.database = *scan.database;
        options.type = scan.type;
        // The 0 is only a filler for list and types, which refuse --id; get has already made sure
        // that an identifier was given.
        options.id = scan.id.value_or(0);
    } else if (command == "demo") {
        // An explicit format option is seen through scan.format, since options.format alone could
        // not tell it from the default table.
        if (scan.database || scan.type || scan.id || !scan.format.empty() || scan.noHeader)
            return Fail("demo takes only a PATH");
        if (extra != 1)
            return Fail(extra == 0 ? "demo needs a PATH" : "demo takes one PATH");
        if (scan.positional[1].empty())
            return Fail("demo needs a non-empty PATH");
        // The demo path meets the same UTF-8 rule as --db, but it is not examined for '=' or a URI
        // scheme: it is always taken as a path.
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

bool IsPostgresUri(std::string_view text)
{
    // libpq's own test: the scheme as written, in lower case.
    return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

// Turns the --db text into a connection string. The order of the tests, URI first and then '=',
// must match the one in ParseCommandLine, or a string could be used in a form that was never
// checked.
DatabaseSource ResolveDatabase(const std::string& database)
{
    DatabaseSource source;
    if (IsPostgresUri(database)) {
        source.connectString = "Engine=PostgreSQL;dbname=" + Braced(database);
        return source;
    }
    // Any '=' makes the text a connection string, so a file whose name contains one has to be
    // given as "Engine=SQLite;Database=PATH".
    source.isPath = database.find('=') == std::string::npos;
    source.connectString = source.isPath ? SqliteConnectString(database) : database;
    return source;
}

// Walks the string item by item and returns the first fault, or an empty string if there is none.
// Only the form is checked, not whether keys are known or repeated. The messages quote nothing
// from the input, so a caller may print them without masking.
std::string ConnectStringFault(std::string_view text)
{
    const auto isBlank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = pos;
        while (end < text.size() && text[end] != '=' && text[end] != ';')
            ++end;
        std::size_t first = pos;
        while (first < end && isBlank(text[first]))
            ++first;
        // True when nothing but blanks stands before the '=', the ';' or the end of the text.
        const bool noKey = first == end;
        if (end == text.size() || text[end] == ';') {
            if (!noKey)
                return "an item has no '='";
            // At the end of the text this puts pos one past the size, which simply ends the loop.
            pos = end + 1;   // an empty item (";;" or a trailing ';') is allowed
            continue;
        }
        if (noKey)
            return "an item has no key before '='";
        std::size_t value = end + 1;
        while (value < text.size() && isBlank(text[value]))
            ++value;
        // A brace counts only as the first non-blank character of the value; in "a=b{c" it is
        // plain text and needs no closing.
        if (value < text.size() && text[value] == '{') {
            std::size_t i = value + 1;
            bool closed = false;
            while (i < text.size()) {
                if (text[i] == '}') {
                    // A doubled '}' is a literal one, so both are skipped. In "D={a}}b};X=1" the
                    // pair after 'a' is passed over, the '}' after 'b' closes the value, and the
                    // next item starts at 'X'.
                    if (i + 1 < text.size() && text[i + 1] == '}') {
                        i += 2;
                        continue;
                    }
                    closed = true;
                    ++i;
                    break;
                }
                ++i;
            }
            if (!closed)
                return "a '{' is not closed";
            while (i < text.size() && isBlank(text[i]))
                ++i;
            // After the closing brace only blanks may come before the ';' or the end, so "D={a}b"
            // is a fault.
            if (i < text.size() && text[i] != ';')
                return "text follows a closing '}'";
            pos = i + 1;
        } else {
            // An unbraced value runs to the next ';' and may be empty or hold further '=' signs:
            // "a=" and "a=b=c" both pass.
            pos = text.find(';', value);
            pos = pos == std::string_view::npos ? text.size() : pos + 1;
        }
    }
    return {};
}

// The path is braced, so "a;b.db" gives "Engine=SQLite;Database={a;b.db}". extra is appended as it
// stands after a ';', so it must already be well-formed key=value items.
std::string SqliteConnectString(const std::string& path, std::string_view extra)
{
    std::string result = "Engine=SQLite;Database=" + Braced(path);
    if (!extra.empty()) {
        result += ';';
        result += extra;
    }
    return result;
}

// Also the opening of UsageText, so a change to the synopsis is made once, here.
std::string ShortUsageText()
{
    return "usage: qel-plugins --db DB list [--type N] [--json | --csv | --tsv] [--no-header]\n"
           "       qel-plugins --db DB get --id N [--json | --csv | --tsv] [--no-header]\n"
           "       qel-plugins --db DB types [--json | --csv | --tsv] [--no-header]\n"
           "       qel-plugins demo PATH\n"
           "       qel-plugins --help\n"
           "       qel-plugins --version\n";
}

// The text is kept by hand and states rules that ParseCommandLine enforces, such as which options
// a command takes; a change there needs one here. Backslashes meant for the reader are doubled in
// the literals, so "\\x1b" prints as \x1b.
std::string UsageText()
{
    return ShortUsageText() +
           "\n"
           "Reads the plug-ins registered in a system database's \"PLUGINS\" table.\n"
           "\n"
           "commands:\n"
           "  list            every plug-in, or those of type N with --type N, as a\n"
           "                  table (ID, NAME, TYPE, GUID), each row printed as it is\n"
           "                  read; the column widths come from the first 1000 rows\n"
           "  get             the plug-in with identifier N (--id N)\n"
           "  types           every type that has plug-ins, and how many it has\n"
           "                  (TYPE, COUNT)\n"
           "  demo PATH       create a demonstration SQLite registry at PATH; an\n"
           "                  existing file is never overwritten\n"
           "\n"
           "options:\n"
           "  --db DB         a SQLite file (opened read-only), a connection string\n"
           "                  (any text with '='; see connection strings) or a\n"
           "                  PostgreSQL URI, postgresql://... or postgres://...\n"
           "                  Keep passwords out of it, where other users can see\n"
           "                  them: in ~/.pgpass or a service file for PostgreSQL, in\n"
           "                  the ODBC configuration for ODBC\n"
           "  --type N        list only the plug-ins of type N\n"
           "  --id N          the identifier get looks for\n"
           "  --json          print JSON (UTF-8) instead of a table: an array of\n"
           "                  objects for list and types, one object for get. JSON\n"
           "                  gives the exact text; the table shows control\n"
           "                  characters in names and GUIDs escaped (\\x1b, \\u2028, ...)\n"
           "  --csv           print CSV (RFC 4180, UTF-8, lines ended by CR LF) with\n"
           "                  the exact text\n"
           "  --tsv           print tab-separated values with the exact text, a\n"
           "                  backslash, tab, line feed or carriage return in a field\n"
           "                  written as \\\\, \\t, \\n or \\r\n"
           "  --no-header     leave out the header line of the table, CSV or TSV\n"
           "  --server        after the results, say on standard error which server\n"
           "                  answered: its host and port, primary or standby, and a\n"
           "                  standby's replay lag (PostgreSQL; other engines do not\n"
           "                  tell)\n"
           "  --help          print this help\n"
           "  --version       print the version of qel-plugins\n"
           "\n"
           "connection strings:\n"
           "  Engine=SQLite;Database=PATH\n"
           "                  the built-in SQLite engine, on the file PATH\n"
           "  Engine=PostgreSQL;host=HOST;dbname=NAME;user=USER\n"
           "                  the PostgreSQL engine; every other key is one of libpq's\n"
           "                  (port, sslmode, service, ...), and what the string\n"
           "                  leaves out comes from libpq's environment and files\n"
           "  postgresql://USER@HOST:PORT/NAME\n"
           "                  the same, as a libpq URI\n"
           "  Engine=ODBC;DSN=NAME\n"
           "                  the ODBC engine, on a data source of the ODBC\n"
           "                  configuration; a string without Engine= is ODBC's too:\n"
           "                  DSN=NAME;UID=USER, or a driver and its settings,\n"
           "                  Driver={PostgreSQL Unicode};Server=HOST;Database=NAME\n"
           "\n"
           "environment:\n"
           "  PGHOST, PGPORT, PGUSER, PGDATABASE\n"
           "                  libpq's defaults for what a PostgreSQL connection\n"
           "                  string leaves out\n"
           "  PGPASSFILE      the password file (default ~/.pgpass)\n"
           "  PGSERVICE, PGSERVICEFILE\n"
           "                  the service to connect to (service=), and the file of\n"
           "                  services (default ~/.pg_service.conf)\n"
           "  ODBCINI, ODBCSYSINI\n"
           "                  the ODBC data sources' file, and the folder of the\n"
           "                  system's ODBC files\n"
           "\n"
           "files:\n"
           "  ~/.pgpass       PostgreSQL passwords, one host:port:database:user:password\n"
           "                  a line; libpq ignores it unless only its owner may read it\n"
           "  ~/.pg_service.conf\n"
           "                  PostgreSQL services: sections of connection keywords\n"
           "  ~/.odbc.ini, /etc/odbc.ini\n"
           "                  ODBC data sources, the user's and the system's\n"
           "  /etc/odbcinst.ini\n"
           "                  ODBC drivers\n"
           "\n"
           "exit codes:\n"
           "  0  done\n"
           "  1  get found no plug-in with that identifier\n"
           "  2  usage error, a malformed connection string among them\n"
           "  3  database error (or demo could not create its file)\n"
           "  4  the output could not be written (a full disk, a device error)\n";
}

std::string VersionText()
{
    // QEL_PLUGINS_VERSION has to be a macro that expands to a string literal, because it is joined
    // to its neighbours at compile time.
    return "qel-plugins " QEL_PLUGINS_VERSION "\n";
}

}  // namespace QelPluginsTool
