// SPDX-License-Identifier: Apache-2.0
// The tool's command line: what it accepts, what it turns away, and how --db
// becomes a connection string.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <sstream>

#include "CommandLine.h"
#include "Commands.h"

#include <QelDbAccess/QelDatabase.h>

using namespace QelPluginsTool;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using Args = std::vector<std::string>;

// Puts each argument in brackets so that a failure trace shows empty arguments and blanks:
// {"--db", ""} becomes "[--db] [] ".
std::string Joined(const Args& args)
{
    std::string text;
    for (const std::string& arg : args)
        text += "[" + arg + "] ";
    return text;
}

// One command line with the whole result it must parse to, so a row also pins down the fields its
// line leaves alone.
struct GoodLine {
    Args args;
    Options expected;
};

// Builds the expected options in one expression so that each table row stays short. The defaults
// of demoPath and header stand for a line that names no demo file and keeps the header.
Options Expect(Command command, std::string database, std::optional<std::int32_t> type, std::int32_t id,
               Format format, std::string demoPath = {}, bool header = true)
{
    // The server flag is not set here and keeps the default of Options. The table test does not
    // compare it; ServerIsAskedForByItsFlag does.
    Options options;
    options.command = command;
    options.database = std::move(database);
    options.type = type;
    options.id = id;
    options.format = format;
    options.header = header;
    options.demoPath = std::move(demoPath);
    return options;
}

constexpr Format kTable = Format::Table;
constexpr Format kJson = Format::Json;
// Stands for a line without --type. It has to be an absent value and not a special number, because
// negative types down to INT32_MIN are accepted as real ones.
constexpr std::nullopt_t kEveryType = std::nullopt;

// Parses each line and compares the result field by field with its row. A field added to Options
// has to be added to Expect and to the comparisons below, or a wrong value in it goes unnoticed.
TEST(CommandLine, AcceptsEveryFormOfTheCommands)
{
    // The rows vary the order of command and options, both spellings "--id 7" and "--id=7", and
    // the limits of the 32-bit range. "007" is decimal 7, not octal. Rows for help and version
    // expect plain defaults: with "--db reg.db list --type x --version" the database is still "",
    // so nothing read earlier on the line may leak into the result.
    const GoodLine cases[] = {
        {{"--db", "reg.db", "list", "--type", "1"}, Expect(Command::List, "reg.db", 1, 0, kTable)},
        {{"list", "--type", "-1", "--db", "reg.db"}, Expect(Command::List, "reg.db", -1, 0, kTable)},
        {{"--db", "reg.db", "list", "--json", "--type", "-2147483648"},
         Expect(Command::List, "reg.db", INT32_MIN, 0, kJson)},
        {{"--db=reg.db", "get", "--id=2147483647", "--json"}, Expect(Command::Get, "reg.db", kEveryType, INT32_MAX, kJson)},
        {{"--db", "Engine=SQLite;Database={a;b.db}", "get", "--id", "007"},
         Expect(Command::Get, "Engine=SQLite;Database={a;b.db}", kEveryType, 7, kTable)},
        // "=" inside the value of --db=... belongs to the value.
        {{"--db=DSN=plugins;UID=me", "get", "--id", "0"}, Expect(Command::Get, "DSN=plugins;UID=me", kEveryType, 0, kTable)},
        {{"demo", "/tmp/registry.db"}, Expect(Command::Demo, "", kEveryType, 0, kTable, "/tmp/registry.db")},
        {{"demo", "--", "-odd.db"}, Expect(Command::Demo, "", kEveryType, 0, kTable, "-odd.db")},
        {{"demo", "-"}, Expect(Command::Demo, "", kEveryType, 0, kTable, "-")},
        {{"--help"}, Expect(Command::Help, "", kEveryType, 0, kTable)},
        {{"-h"}, Expect(Command::Help, "", kEveryType, 0, kTable)},
        // --help wins even over a line that is otherwise wrong, and over --version.
        {{"list", "--bogus", "--type", "12x", "--help"}, Expect(Command::Help, "", kEveryType, 0, kTable)},
        {{"--version", "--help"}, Expect(Command::Help, "", kEveryType, 0, kTable)},
        {{"--version"}, Expect(Command::Version, "", kEveryType, 0, kTable)},
        {{"--db", "reg.db", "list", "--type", "x", "--version"}, Expect(Command::Version, "", kEveryType, 0, kTable)},
        {{"--db", "reg.db", "list"}, Expect(Command::List, "reg.db", kEveryType, 0, kTable)},
        {{"--db", "reg.db", "types"}, Expect(Command::Types, "reg.db", kEveryType, 0, kTable)},
        {{"--db", "reg.db", "types", "--csv", "--no-header"},
         Expect(Command::Types, "reg.db", kEveryType, 0, Format::Csv, "", false)},
        {{"--db", "reg.db", "list", "--tsv", "--type", "3"}, Expect(Command::List, "reg.db", 3, 0, Format::Tsv)},
        {{"--no-header", "--db", "reg.db", "get", "--id", "4"},
         Expect(Command::Get, "reg.db", kEveryType, 4, kTable, "", false)},
        // A URI's query may hold '=' and braces: libpq parses it, not the tool.
        {{"--db", "postgresql://qel@db:5432/reg?sslmode=require&x={", "list"},
         Expect(Command::List, "postgresql://qel@db:5432/reg?sslmode=require&x={", kEveryType, 0, kTable)},
        // Empty items and blanks around keys are allowed, as the library allows them.
        {{"--db", " DSN = plugins ;; UID={a;b} ;", "list"},
         Expect(Command::List, " DSN = plugins ;; UID={a;b} ;", kEveryType, 0, kTable)},
        {{"demo", "--", "--version"}, Expect(Command::Demo, "", kEveryType, 0, kTable, "--version")},
    };
    for (const GoodLine& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        const ParseResult result = ParseCommandLine(c.args);
        // This has to be an ASSERT because the next line dereferences the optional. A failure
        // leaves the whole test, so the rows after it are not tried.
        ASSERT_TRUE(result.options) << result.error;
        const Options& o = *result.options;
        EXPECT_EQ(o.command, c.expected.command);
        EXPECT_EQ(o.database, c.expected.database);
        // Compares two optionals: an absent type equals only an absent type, so a parser that
        // reported 0 for a missing --type would fail here.
        EXPECT_EQ(o.type, c.expected.type);
        EXPECT_EQ(o.id, c.expected.id);
        EXPECT_EQ(o.format, c.expected.format);
        EXPECT_EQ(o.header, c.expected.header);
        EXPECT_EQ(o.demoPath, c.expected.demoPath);
    }
}

// Tries the flag after the command, before it and behind other options, once for each command that
// reads a database. The demo command refuses it, as the table of bad lines shows.
TEST(CommandLine, ServerIsAskedForByItsFlag)
{
    // Args is spelled out for each element because a range-for over a braced list must deduce one
    // element type, which bare nested braces would not give it.
    for (const Args& args : {Args{"--db", "reg.db", "list", "--server"}, Args{"--server", "--db", "reg.db", "types"},
                             Args{"--db", "reg.db", "get", "--id", "3", "--json", "--server"}}) {
        SCOPED_TRACE(Joined(args));
        const ParseResult result = ParseCommandLine(args);
        ASSERT_TRUE(result.options) << result.error;
        EXPECT_TRUE(result.options->server);
    }
    // Without the flag the option must be off; otherwise a parser that set it on every line would
    // pass the loop above.
    const ParseResult plain = ParseCommandLine({"--db", "reg.db", "list"});
    ASSERT_TRUE(plain.options);
    EXPECT_FALSE(plain.options->server);
}

// Checks each bad line twice: the parser must return no options but a message, and Run must turn
// that message into usage help and the exit code.
TEST(CommandLine, TurnsAwayBadLinesWithUsageAndExitCode2)
{
    // Many rows sit right beside an accepted one: 2147483648 is one above the largest type, and
    // "demo -a.db" lacks the "--" that lets a name start with a dash. Repeating an option is
    // refused even with the same value, and so are two formats together. In "{a}};b.db" the
    // doubled brace is a literal '}', so the value is never closed.
    const Args cases[] = {
        {},
        {"--db", "reg.db", "list", "--server", "--server"},
        {"--db", "reg.db", "list", "--server=yes"},
        {"demo", "/tmp/r.db", "--server"},
        {"--db", "reg.db"},
        {"frobnicate"},
        {"--db", "reg.db", "list", "--type"},
        {"--db", "reg.db", "list", "--type", "12x"},
        {"--db", "reg.db", "list", "--type", ""},
        {"--db", "reg.db", "list", "--type", "99999999999"},
        {"--db", "reg.db", "list", "--type", "2147483648"},
        {"--db", "reg.db", "list", "--type", "+1"},
        {"--db", "reg.db", "list", "--type", "0x10"},
        {"--db", "reg.db", "list", "--type", "1", "--type", "2"},
        {"--db", "reg.db", "list", "--type", "1", "--id", "2"},
        {"--db", "reg.db", "list", "--type", "1", "extra"},
        {"--db", "reg.db", "list", "--type", "1", "--json", "--json"},
        {"--db", "reg.db", "list", "--type", "1", "--json=yes"},
        {"--db", "reg.db", "list", "--type", "1", "-x"},
        {"--db", "reg.db", "list", "--type", "1", "--verbose"},
        {"list", "--type", "1"},
        {"--db", "", "list", "--type", "1"},
        {"--db=", "list", "--type", "1"},
        {"--db", "a.db", "--db", "b.db", "list", "--type", "1"},
        {"--db"},
        {"--db", "reg.db", "get"},
        {"--db", "reg.db", "get", "--id", "1.0"},
        {"--db", "reg.db", "get", "--id", "-2147483649"},
        {"--db", "reg.db", "get", "--id", "1", "--type", "1"},
        {"demo"},
        {"demo", ""},
        {"demo", "a.db", "b.db"},
        {"demo", "a.db", "--json"},
        {"--db", "reg.db", "demo", "a.db"},
        {"demo", "-a.db"},
        {"--db", "reg.db", "list", "--json", "--csv"},
        {"--db", "reg.db", "list", "--tsv", "--tsv"},
        {"--db", "reg.db", "list", "--csv=yes"},
        {"--db", "reg.db", "list", "--json", "--no-header"},
        {"--db", "reg.db", "list", "--no-header", "--no-header"},
        {"--db", "reg.db", "types", "--type", "1"},
        {"--db", "reg.db", "types", "--id", "1"},
        {"demo", "a.db", "--no-header"},
        // A malformed connection string is the user's mistake, found before any database is tried.
        {"--db", "DSN={plugins", "list"},
        {"--db", "DSN=plugins;UID", "list"},
        {"--db", "=plugins", "list"},
        {"--db", "DSN={plugins}x", "list"},
        {"--db", "Engine=SQLite;Database={a}};b.db", "get", "--id", "1"},
    };
    for (const Args& args : cases) {
        SCOPED_TRACE(Joined(args));
        const ParseResult result = ParseCommandLine(args);
        EXPECT_FALSE(result.options);
        EXPECT_FALSE(result.error.empty());

        // New streams for each row, so that text from an earlier line cannot satisfy the checks on
        // this one.
        std::ostringstream out;
        std::ostringstream err;
        // The namespace is needed although it is imported above: a TEST body is a member of a
        // class derived from testing::Test, whose own Run member would be found first.
        EXPECT_EQ(QelPluginsTool::Run(args, out, err), ExitUsage);
        // Standard output stays empty on a usage error, so a script that reads it never takes the
        // usage text for data.
        EXPECT_EQ(out.str(), "");
        // The message comes from the separate parse above, so Run must pass the parser's wording
        // on unchanged, on a line of its own ahead of the usage text.
        EXPECT_THAT(err.str(), StartsWith("qel-plugins: " + result.error + "\n"));
        EXPECT_THAT(err.str(), HasSubstr("usage: qel-plugins"));
    }
}

// A connection string in the wrong place is repeated only masked.
TEST(CommandLine, UsageErrorsNeverRepeatAPassword)
{
    // The secret arrives by three ways: as a stray argument, as the value of a numeric option, and
    // in a malformed --db string. The hard rows are those where the string cannot be split
    // cleanly, such as the unclosed "PWD={hunter2", and the one where the password is nested
    // inside the value of pqopt.
    const Args cases[] = {
        {"DSN=plugins;UID=qel;PWD=hunter2", "list", "--type", "1"},
        {"list", "--type", "1", "DSN=plugins;UID=qel;PWD=hunter2"},
        {"get", "--id", "1", "Driver={PostgreSQL Unicode};Server=db;Password={hun;ter2}"},
        {"--db", "reg.db", "get", "--id", "DSN=x;pwd=hunter2"},
        {"--db", "reg.db", "list", "--type=Server=db;PWD=hunter2"},
        {"list", "--type", "1", "DSN=x;UID=qel;PWD={hunter2"},
        {"list", "--type", "1", "Driver={PostgreSQL};pqopt={password=hunter2}"},
        {"--db", "DSN=x;UID=qel;PWD={hunter2", "list"},
        {"--db", "Server=db;PWD=hunter2;trailing", "list"},
        {"--db", "Server=db;PWD=hunter2;UID={qel}x", "list"},
    };
    for (const Args& args : cases) {
        SCOPED_TRACE(Joined(args));
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(QelPluginsTool::Run(args, out, err), ExitUsage);
        // Requires the mask itself, so a message that merely dropped the argument would fail: the
        // user still has to see which argument was meant.
        EXPECT_THAT(err.str(), HasSubstr("***"));
        EXPECT_THAT(err.str(), ::testing::Not(HasSubstr("hunter2")));
        // Covers the password "{hun;ter2}". Masking that stopped at the first ';' without regard
        // to the braces would leave "ter2}" in the message, which the check for "hunter2" misses.
        EXPECT_THAT(err.str(), ::testing::Not(HasSubstr("ter2")));
    }
}

// Help that was asked for is a result, not an error: it starts directly with "usage:", without the
// program's error prefix, and leaves standard error empty.
TEST(CommandLine, HelpGoesToStdoutWithExitCode0)
{
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(QelPluginsTool::Run({"--help"}, out, err), ExitDone);
    EXPECT_EQ(err.str(), "");
    EXPECT_THAT(out.str(), StartsWith("usage: qel-plugins"));
    EXPECT_THAT(out.str(), HasSubstr("exit codes:"));
}

TEST(ParseInt32, TakesWholeDecimal32BitNumbersOnly)
{
    // An absent value means the text is refused as a whole; "12x" must not yield 12. The overflow
    // rows also catch a parser that cuts to 32 bits: 99999999999 would come out as 1215752191,
    // which looks like a valid number.
    const struct {
        const char* text;
        std::optional<std::int32_t> value;
    } cases[] = {
        {"0", 0},
        {"-0", 0},
        {"42", 42},
        {"007", 7},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"12x", std::nullopt},
        {"x12", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"0x1F", std::nullopt},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        // The quotes make the empty text and the blanks in " 5" and "5 " visible in a failure
        // trace.
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(ParseInt32(c.text), c.value);
    }
}

TEST(ResolveDatabase, DecidesBetweenPathConnectionStringAndUri)
{
    // Only '}' is doubled inside the braces, not '{'. So "/tmp/{x}}" ends in five closing braces:
    // its own two become four, and the fifth closes the value.
    const struct {
        const char* database;
        bool isPath;
        const char* connectString;
    } cases[] = {
        {"reg.db", true, "Engine=SQLite;Database={reg.db}"},
        // Text with '=' is a connection string even where a file of that name
        // exists, so that such a file can never stand in for the database.
        {"a=b.db", false, "a=b.db"},
        {"DSN=plugins;UID=me;PWD=secret", false, "DSN=plugins;UID=me;PWD=secret"},
        {"Engine=SQLite;Database=x.db", false, "Engine=SQLite;Database=x.db"},
        // ';' is safe inside the braces, and '}' doubles as the braces require.
        {"/tmp/we;ird}.db", true, "Engine=SQLite;Database={/tmp/we;ird}}.db}"},
        {"/tmp/{x}}", true, "Engine=SQLite;Database={/tmp/{x}}}}}"},
        // Both schemes libpq knows, whole, as the PostgreSQL engine's dbname.
        {"postgresql://qel:pw@db/reg", false, "Engine=PostgreSQL;dbname={postgresql://qel:pw@db/reg}"},
        {"postgres://db/reg?sslmode=require&a=}", false,
         "Engine=PostgreSQL;dbname={postgres://db/reg?sslmode=require&a=}}}"},
        {"postgresql://", false, "Engine=PostgreSQL;dbname={postgresql://}"},
        // libpq takes the scheme in lower case only.
        {"POSTGRESQL://db", true, "Engine=SQLite;Database={POSTGRESQL://db}"},
        {"postgresql:/db", true, "Engine=SQLite;Database={postgresql:/db}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.database);
        const DatabaseSource source = ResolveDatabase(c.database);
        EXPECT_EQ(source.isPath, c.isPath);
        EXPECT_EQ(source.connectString, c.connectString);
    }
    // The extra settings go behind the closing brace after a ';', so they are read as items of
    // their own and not as part of the file name.
    EXPECT_EQ(SqliteConnectString("new.db", "Create=1"), "Engine=SQLite;Database={new.db};Create=1");
}

// The tool's verdict on a connection string is the library's: what it turns
// away as malformed the library would not parse, and the other way round.
TEST(ConnectStringFault, AgreesWithTheLibrarysParser)
{
    // No row states its verdict, because the library's own answer is the expected value. In
    // "DSN={x}}" the doubled brace is a literal one and leaves the value open, while "DSN={x}"
    // followed by blanks or by other text probes what may follow a closed value.
    const char* const cases[] = {
        "DSN=x", "DSN=x;", ";;DSN=x;;", " DSN = x ", "DSN={a;b}", "DSN={a}}b}", "DSN={a} ;UID=u", "DSN=",
        "DSN={}", "DSN=a=b", "DSN=x;UID", "x", "=x", " =x", "DSN={x", "DSN={x}}", "DSN={x}y", "DSN={x} y",
        "a;b=c", "DSN=x;;UID= {u} ", "k\t=\tv", "DSN=x\n;UID=y", "DSN={a\nb}", "{=x", "DSN=}", "DSN=x}",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        // The last Engine= wins: the library parses the string, then stops at the engine.
        const std::string tried = std::string(text) + ";Engine=NoSuchEngine";
        // Stays empty if OpenEx does not throw, and the ASSERT below then fails, so an unexpected
        // success is not taken for agreement.
        std::string message;
        try {
            CQelDatabase db;
            db.OpenEx(CString::FromUtf8(tried));
        } catch (const CDBException& e) {
            message = e.what();
        }
        const bool libraryRefuses = message.find("Malformed connection string") != std::string::npos;
        // The library's verdict is read from the wording of its message. A message with neither
        // text fails here instead of counting as an accepted string, so a change of wording shows
        // up as such.
        ASSERT_TRUE(libraryRefuses || message.find("NoSuchEngine") != std::string::npos) << message;
        // ConnectStringFault returns an empty text when it finds nothing wrong, hence the
        // negation.
        EXPECT_EQ(!ConnectStringFault(tried).empty(), libraryRefuses) << message;
        // The library only judged the string with the engine appended. This carries the verdict
        // over to the bare text: the suffix must not mend or spoil it. With "DSN={x" the open
        // brace swallows the suffix and the value stays unclosed; "DSN=x;" just gains an empty
        // item.
        EXPECT_EQ(ConnectStringFault(text).empty(), ConnectStringFault(tried).empty());
    }
}

}  // namespace
