// SPDX-License-Identifier: Apache-2.0
// The tool's command line: what it accepts, what it turns away, and how --db
// becomes a connection string.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <sstream>

#include "CommandLine.h"
#include "Commands.h"

using namespace QelPluginsTool;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using Args = std::vector<std::string>;

std::string Joined(const Args& args)
{
    std::string text;
    for (const std::string& arg : args)
        text += "[" + arg + "] ";
    return text;
}

struct GoodLine {
    Args args;
    Options expected;
};

Options Expect(Command command, std::string database, std::int32_t type, std::int32_t id, bool json,
               std::string demoPath = {})
{
    Options options;
    options.command = command;
    options.database = std::move(database);
    options.type = type;
    options.id = id;
    options.json = json;
    options.demoPath = std::move(demoPath);
    return options;
}

TEST(CommandLine, AcceptsEveryFormOfTheCommands)
{
    const GoodLine cases[] = {
        {{"--db", "reg.db", "list", "--type", "1"}, Expect(Command::List, "reg.db", 1, 0, false)},
        {{"list", "--type", "-1", "--db", "reg.db"}, Expect(Command::List, "reg.db", -1, 0, false)},
        {{"--db", "reg.db", "list", "--json", "--type", "-2147483648"},
         Expect(Command::List, "reg.db", INT32_MIN, 0, true)},
        {{"--db=reg.db", "get", "--id=2147483647", "--json"}, Expect(Command::Get, "reg.db", 0, INT32_MAX, true)},
        {{"--db", "Engine=SQLite;Database={a;b.db}", "get", "--id", "007"},
         Expect(Command::Get, "Engine=SQLite;Database={a;b.db}", 0, 7, false)},
        // "=" inside the value of --db=... belongs to the value.
        {{"--db=DSN=plugins;UID=me", "get", "--id", "0"}, Expect(Command::Get, "DSN=plugins;UID=me", 0, 0, false)},
        {{"demo", "/tmp/registry.db"}, Expect(Command::Demo, "", 0, 0, false, "/tmp/registry.db")},
        {{"demo", "--", "-odd.db"}, Expect(Command::Demo, "", 0, 0, false, "-odd.db")},
        {{"demo", "-"}, Expect(Command::Demo, "", 0, 0, false, "-")},
        {{"--help"}, Expect(Command::Help, "", 0, 0, false)},
        {{"-h"}, Expect(Command::Help, "", 0, 0, false)},
        // --help wins even over a line that is otherwise wrong, and over --version.
        {{"list", "--bogus", "--type", "12x", "--help"}, Expect(Command::Help, "", 0, 0, false)},
        {{"--version", "--help"}, Expect(Command::Help, "", 0, 0, false)},
        {{"--version"}, Expect(Command::Version, "", 0, 0, false)},
        {{"--db", "reg.db", "list", "--type", "x", "--version"}, Expect(Command::Version, "", 0, 0, false)},
        {{"demo", "--", "--version"}, Expect(Command::Demo, "", 0, 0, false, "--version")},
    };
    for (const GoodLine& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        const ParseResult result = ParseCommandLine(c.args);
        ASSERT_TRUE(result.options) << result.error;
        const Options& o = *result.options;
        EXPECT_EQ(o.command, c.expected.command);
        EXPECT_EQ(o.database, c.expected.database);
        EXPECT_EQ(o.type, c.expected.type);
        EXPECT_EQ(o.id, c.expected.id);
        EXPECT_EQ(o.json, c.expected.json);
        EXPECT_EQ(o.demoPath, c.expected.demoPath);
    }
}

TEST(CommandLine, TurnsAwayBadLinesWithUsageAndExitCode2)
{
    const Args cases[] = {
        {},
        {"--db", "reg.db"},
        {"frobnicate"},
        {"--db", "reg.db", "list"},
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
    };
    for (const Args& args : cases) {
        SCOPED_TRACE(Joined(args));
        const ParseResult result = ParseCommandLine(args);
        EXPECT_FALSE(result.options);
        EXPECT_FALSE(result.error.empty());

        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(QelPluginsTool::Run(args, out, err), ExitUsage);
        EXPECT_EQ(out.str(), "");
        EXPECT_THAT(err.str(), StartsWith("qel-plugins: " + result.error + "\n"));
        EXPECT_THAT(err.str(), HasSubstr("usage: qel-plugins"));
    }
}

// A connection string in the wrong place is repeated only masked.
TEST(CommandLine, UsageErrorsNeverRepeatAPassword)
{
    const Args cases[] = {
        {"DSN=plugins;UID=qel;PWD=hunter2", "list", "--type", "1"},
        {"list", "--type", "1", "DSN=plugins;UID=qel;PWD=hunter2"},
        {"get", "--id", "1", "Driver={PostgreSQL Unicode};Server=db;Password={hun;ter2}"},
        {"--db", "reg.db", "get", "--id", "DSN=x;pwd=hunter2"},
        {"--db", "reg.db", "list", "--type=Server=db;PWD=hunter2"},
        {"list", "--type", "1", "DSN=x;UID=qel;PWD={hunter2"},
        {"list", "--type", "1", "Driver={PostgreSQL};pqopt={password=hunter2}"},
    };
    for (const Args& args : cases) {
        SCOPED_TRACE(Joined(args));
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(QelPluginsTool::Run(args, out, err), ExitUsage);
        EXPECT_THAT(err.str(), HasSubstr("***"));
        EXPECT_THAT(err.str(), ::testing::Not(HasSubstr("hunter2")));
        EXPECT_THAT(err.str(), ::testing::Not(HasSubstr("ter2")));
    }
}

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
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(ParseInt32(c.text), c.value);
    }
}

TEST(ResolveDatabase, DecidesBetweenPathAndConnectionString)
{
    const struct {
        const char* database;
        bool exists;
        bool isPath;
        const char* connectString;
    } cases[] = {
        {"reg.db", false, true, "Engine=SQLite;Database={reg.db}"},
        {"reg.db", true, true, "Engine=SQLite;Database={reg.db}"},
        // An existing file is a path even when its name looks like a string.
        {"a=b.db", true, true, "Engine=SQLite;Database={a=b.db}"},
        {"DSN=plugins;UID=me;PWD=secret", false, false, "DSN=plugins;UID=me;PWD=secret"},
        {"Engine=SQLite;Database=x.db", false, false, "Engine=SQLite;Database=x.db"},
        // ';' is safe inside the braces, and '}' doubles as the braces require.
        {"/tmp/we;ird}.db", false, true, "Engine=SQLite;Database={/tmp/we;ird}}.db}"},
        {"/tmp/{x}}", false, true, "Engine=SQLite;Database={/tmp/{x}}}}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.database) + (c.exists ? " (exists)" : ""));
        const DatabaseSource source = ResolveDatabase(c.database, c.exists);
        EXPECT_EQ(source.isPath, c.isPath);
        EXPECT_EQ(source.connectString, c.connectString);
    }
    EXPECT_EQ(SqliteConnectString("new.db", "Create=1"), "Engine=SQLite;Database={new.db};Create=1");
}

}  // namespace
