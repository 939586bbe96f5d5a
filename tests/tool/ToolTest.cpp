// SPDX-License-Identifier: Apache-2.0
// The built qel-plugins binary, end to end, on registries made by its own
// demo command (and one made here for the awkward names).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include <cctype>
#include <chrono>
#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <QelDbAccess/QelDatabase.h>

#include "CommandLine.h"
#include "EngineDatabase.h"
#include "TestSupport.h"

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

namespace {

// The whole text matches an ECMAScript pattern: the same everywhere, where
// GoogleTest's own patterns are much simpler on Windows.
MATCHER_P(FullyMatches, pattern, std::string("matches /") + pattern + "/")
{
    return std::regex_match(arg, std::regex(pattern));
}

struct ToolRun {
    int code = -1;     // the exit code, or -1 when a signal ended the tool
    int signal = 0;
    std::string out;
    std::string err;
};

#ifdef _WIN32
// One argument as the C runtime splits a command line: in quotes, with the
// backslashes before a quote doubled.
std::wstring CommandLineQuoted(const std::string& utf8)
{
    const CString text = CString::FromUtf8(utf8);
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t ch : text.View()) {
        if (ch == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(ch == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += ch;
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

// A file the tool inherits as its standard output or error.
HANDLE InheritedFile(const std::filesystem::path& path)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}
#endif

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Just enough JSON to check the shape of the tool's output: objects, arrays,
// strings (escapes decoded to UTF-8), integers. Anything else fails parsing.
struct Json {
    enum Kind { Number, String, Array, Object } kind = Number;
    long long number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> members;
};

class JsonReader {
public:
    explicit JsonReader(std::string_view text) : m_text(text) {}

    bool ReadDocument(Json& value)
    {
        return ReadValue(value) && (SkipBlanks(), m_pos == m_text.size());
    }

private:
    void SkipBlanks()
    {
        while (m_pos < m_text.size() && std::string_view(" \t\r\n").find(m_text[m_pos]) != std::string_view::npos)
            ++m_pos;
    }
    bool Take(char ch)
    {
        SkipBlanks();
        if (m_pos < m_text.size() && m_text[m_pos] == ch) {
            ++m_pos;
            return true;
        }
        return false;
    }
    bool ReadValue(Json& value)
    {
        SkipBlanks();
        if (m_pos >= m_text.size())
            return false;
        const char ch = m_text[m_pos];
        if (ch == '"') {
            value.kind = Json::String;
            return ReadString(value.text);
        }
        if (ch == '[') {
            value.kind = Json::Array;
            ++m_pos;
            if (Take(']'))
                return true;
            do {
                value.items.emplace_back();
                if (!ReadValue(value.items.back()))
                    return false;
            } while (Take(','));
            return Take(']');
        }
        if (ch == '{') {
            value.kind = Json::Object;
            ++m_pos;
            if (Take('}'))
                return true;
            do {
                std::string key;
                SkipBlanks();
                if (!ReadString(key) || !Take(':') || value.members.count(key) != 0 ||
                    !ReadValue(value.members[key]))
                    return false;
            } while (Take(','));
            return Take('}');
        }
        value.kind = Json::Number;
        const std::size_t start = m_pos;
        if (m_text[m_pos] == '-')
            ++m_pos;
        while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9')
            ++m_pos;
        const std::string digits(m_text.substr(start, m_pos - start));
        if (digits.empty() || digits == "-")
            return false;
        value.number = std::stoll(digits);
        return true;
    }
    bool ReadString(std::string& out)
    {
        if (m_pos >= m_text.size() || m_text[m_pos] != '"')
            return false;
        ++m_pos;
        while (m_pos < m_text.size()) {
            const auto ch = static_cast<unsigned char>(m_text[m_pos++]);
            if (ch == '"')
                return true;
            if (ch < 0x20)
                return false;   // raw control characters are not JSON
            if (ch != '\\') {
                out += static_cast<char>(ch);
                continue;
            }
            if (m_pos >= m_text.size())
                return false;
            const char esc = m_text[m_pos++];
            if (esc == '"' || esc == '\\' || esc == '/') {
                out += esc;
            } else if (esc == 'u' && m_pos + 4 <= m_text.size()) {
                const unsigned long code = std::stoul(std::string(m_text.substr(m_pos, 4)), nullptr, 16);
                m_pos += 4;
                if (code >= 0x80)
                    return false;   // the tool writes non-ASCII as UTF-8
                out += static_cast<char>(code);
            } else {
                return false;
            }
        }
        return false;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

Json ParseJson(const std::string& text)
{
    Json value;
    EXPECT_TRUE(JsonReader(text).ReadDocument(value)) << "not JSON:\n" << text;
    return value;
}

// One plug-in object as the tool writes it: exactly the four keys.
void ExpectPluginObject(const Json& object)
{
    ASSERT_EQ(object.kind, Json::Object);
    ASSERT_EQ(object.members.size(), 4u);
    EXPECT_EQ(object.members.at("id").kind, Json::Number);
    EXPECT_EQ(object.members.at("name").kind, Json::String);
    EXPECT_EQ(object.members.at("type").kind, Json::Number);
    EXPECT_EQ(object.members.at("guid").kind, Json::String);
}

std::size_t Occurrences(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The line end the tool writes: the platform's own, as its C runtime writes
// text.
#ifdef _WIN32
const std::string kLineEnd = "\r\n";
#else
const std::string kLineEnd = "\n";
#endif

// The lines of text that ends each line with kLineEnd.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find(kLineEnd, pos);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + kLineEnd.size();
    }
    return lines;
}

class ToolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = TempPath("qel-plugins-tool-");
        ASSERT_TRUE(fs::create_directory(s_dir)) << s_dir;
        s_registry = (s_dir / "registry.db").string();
        const ToolRun demo = RunTool({"demo", s_registry});
        ASSERT_EQ(demo.code, 0) << demo.err;
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        fs::remove_all(s_dir, ec);
    }

    // before is shell text run first; stdoutTo, when given, replaces the
    // redirection of stdout to a file ("OUT" in it stands for that file).
    static ToolRun RunTool(const std::vector<std::string>& args, const std::string& before = {},
                           const std::string& stdoutTo = {}, const std::string& prefix = {})
    {
        static int s_runs = 0;
        const fs::path out = s_dir / ("out" + std::to_string(++s_runs));
        const fs::path err = s_dir / ("err" + std::to_string(s_runs));
        ToolRun run;
#ifdef _WIN32
        std::wstring command = CommandLineQuoted(QEL_PLUGINS_TOOL);
        for (const std::string& arg : args)
            command += L" " + CommandLineQuoted(arg);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = InheritedFile(out);
        startup.hStdError = InheritedFile(err);
        PROCESS_INFORMATION process{};
        if (startup.hStdOutput != INVALID_HANDLE_VALUE && startup.hStdError != INVALID_HANDLE_VALUE &&
            CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
            DWORD code = 0;
            WaitForSingleObject(process.hProcess, INFINITE);
            if (GetExitCodeProcess(process.hProcess, &code))
                run.code = static_cast<int>(code);
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
        }
        CloseHandle(startup.hStdOutput);
        CloseHandle(startup.hStdError);
        (void)before, (void)stdoutTo, (void)prefix;   // the tests that use them are POSIX's
#else
        std::string command = before + prefix + ShellQuoted(QEL_PLUGINS_TOOL);
        for (const std::string& arg : args)
            command += " " + ShellQuoted(arg);
        command += " " + (stdoutTo.empty() ? ">" + ShellQuoted(out.string()) : stdoutTo) + " 2>" +
                   ShellQuoted(err.string());

        const int status = std::system(command.c_str());
        run.code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.signal = status != -1 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
#endif
        run.out = ReadFile(out);
        run.err = ReadFile(err);
        return run;
    }

    // Build files of demo left in the folder.
    static std::vector<std::string> Leftovers()
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(s_dir)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(".qel-demo-", 0) == 0)
                names.push_back(name);
        }
        return names;
    }

    static fs::path s_dir;
    static std::string s_registry;
};

fs::path ToolTest::s_dir;
std::string ToolTest::s_registry;

TEST_F(ToolTest, ListPrintsATableOfTheType)
{
    const ToolRun run = RunTool({"--db", s_registry, "list", "--type", "1"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 5u) << run.out;   // header and four import plug-ins
    EXPECT_THAT(lines[0], FullyMatches(" *ID +NAME +TYPE +GUID"));
    // Aligned: every row's GUID starts where the header's does.
    const std::size_t guidColumn = lines[0].find("GUID");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].find('{'), guidColumn) << lines[i];
        EXPECT_EQ(lines[i].substr(guidColumn - 3, 3), "1  ") << lines[i];
    }
    EXPECT_THAT(run.out, HasSubstr("CSV Import"));
    EXPECT_THAT(run.out, Not(HasSubstr("PDF Export")));
}

TEST_F(ToolTest, ListJsonIsAnArrayOfPluginObjects)
{
    const ToolRun run = RunTool({"--db", s_registry, "list", "--type", "2", "--json"});
    ASSERT_EQ(run.code, 0) << run.err;
    const Json doc = ParseJson(run.out);
    ASSERT_EQ(doc.kind, Json::Array);
    ASSERT_EQ(doc.items.size(), 3u);
    std::vector<std::string> names;
    for (const Json& item : doc.items) {
        ExpectPluginObject(item);
        EXPECT_EQ(item.members.at("type").number, 2);
        EXPECT_THAT(item.members.at("guid").text, FullyMatches("\\{[-0-9A-F]{36}\\}"));
        names.push_back(item.members.at("name").text);
    }
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("PDF Export", "Spreadsheet Export",
                                                       "\xC3\x89tiquettes Export"));
}

TEST_F(ToolTest, ListOfATypeNobodyHasIsEmptyButSucceeds)
{
    const ToolRun table = RunTool({"--db", s_registry, "list", "--type", "99"});
    EXPECT_EQ(table.code, 0) << table.err;
    EXPECT_EQ(Lines(table.out).size(), 1u) << table.out;
    const ToolRun json = RunTool({"--db", s_registry, "list", "--type", "99", "--json"});
    EXPECT_EQ(json.code, 0) << json.err;
    EXPECT_EQ(ParseJson(json.out).items.size(), 0u);
}

TEST_F(ToolTest, GetFindsAPluginOrExitsWith1)
{
    const struct {
        const char* id;
        int code;
        const char* name;
    } cases[] = {
        {"101", 0, "CSV Import"},
        {"203", 0, "\xC3\x89tiquettes Export"},
        {"402", 0, "Tape Library Archive"},
        {"999", 1, nullptr},
        {"0", 1, nullptr},
        {"1", 1, nullptr},
        {"-101", 1, nullptr},
        {"2147483647", 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const ToolRun table = RunTool({"--db", s_registry, "get", "--id", c.id});
        const ToolRun json = RunTool({"--db", s_registry, "get", "--id", c.id, "--json"});
        ASSERT_EQ(table.code, c.code) << table.err;
        ASSERT_EQ(json.code, c.code) << json.err;
        if (c.code != 0) {
            EXPECT_EQ(table.out, "");
            EXPECT_EQ(json.out, "");
            EXPECT_THAT(table.err, HasSubstr(std::string("no plug-in with ID ") + c.id));
            continue;
        }
        EXPECT_EQ(Lines(table.out).size(), 2u) << table.out;
        EXPECT_THAT(table.out, HasSubstr(c.name));
        const Json object = ParseJson(json.out);
        ExpectPluginObject(object);
        EXPECT_EQ(std::to_string(object.members.at("id").number), c.id);
        EXPECT_EQ(object.members.at("name").text, c.name);
    }
}

TEST_F(ToolTest, DemoNeverOverwritesAFile)
{
    const fs::path precious = s_dir / "precious.txt";
    std::ofstream(precious, std::ios::binary) << "keep me\n";
    const std::string registryBefore = ReadFile(s_registry);

    for (const std::string& path : {precious.string(), s_registry}) {
        SCOPED_TRACE(path);
        const ToolRun run = RunTool({"demo", path});
        EXPECT_NE(run.code, 0);
        EXPECT_THAT(run.err, HasSubstr("already exists"));
    }
    EXPECT_EQ(ReadFile(precious), "keep me\n");
    EXPECT_EQ(ReadFile(s_registry), registryBefore);
}

#ifndef _WIN32
// Named pipes, links, devices, signals and the shell: POSIX only.

// demo puts its file in place with one step that never replaces anything, so
// whatever stands at the path stays as it was, and no build file is left.
TEST_F(ToolTest, DemoLeavesWhateverStandsAtThePathAlone)
{
    const fs::path folder = s_dir / "standing";
    fs::create_directory(folder);
    const fs::path fifo = folder / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path dangling = folder / "dangling";
    fs::create_symlink(folder / "nowhere.db", dangling);
    const fs::path dir = folder / "dir";
    fs::create_directory(dir);

    for (const fs::path& path : {fifo, dangling, dir}) {
        SCOPED_TRACE(path.string());
        const ToolRun run = RunTool({"demo", path.string()});
        EXPECT_EQ(run.code, 3);
        EXPECT_THAT(run.err, HasSubstr("already exists"));
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_FALSE(fs::exists(folder / "nowhere.db"));
    EXPECT_TRUE(fs::is_empty(dir));

    const ToolRun made = RunTool({"demo", (folder / "new.db").string()});
    EXPECT_EQ(made.code, 0) << made.err;
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_THAT(entry.path().filename().string(), Not(StartsWith(".qel-demo-")));
    EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
}

// Paths go to the database as UTF-8 text; bytes that are not UTF-8 would turn
// into U+FFFD on the way and name another file, so they are refused. The
// file that the altered name would reach is left alone.
TEST_F(ToolTest, PathsThatAreNotUtf8AreRefusedAndReachNoOtherFile)
{
    const std::string lookalike = (s_dir / "x\xEF\xBF\xBD.db").string();   // "x\uFFFD.db"
    ASSERT_EQ(RunTool({"demo", lookalike}).code, 0);
    const std::string before = ReadFile(lookalike);
    const std::string latin1 = (s_dir / "x\xFF.db").string();

    const std::vector<std::string> cases[] = {
        {"demo", latin1},
        {"--db", latin1, "list", "--type", "1"},
        {"--db", "Engine=SQLite;Database={" + latin1 + "}", "list", "--type", "1"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[1]);
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(run.err, HasSubstr("is not valid UTF-8"));
    }
    EXPECT_EQ(ReadFile(lookalike), before);
    EXPECT_FALSE(fs::exists(latin1));
}

// Anything but a readable database file is refused at once, with a message
// that says what it is; a named pipe or a device is never opened for reading.
TEST_F(ToolTest, DatabasesThatCannotBeReadSayWhy)
{
    const fs::path folder = s_dir / "unreadable";
    fs::create_directory(folder);
    const fs::path fifo = folder / "pipe.db";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(folder / "notes.db") << std::string(2000, 'x');
    const std::string registry = ReadFile(s_registry);
    std::string damaged = registry;
    damaged.replace(100, 200, std::string(200, '\xff'));   // the schema's page
    std::ofstream(folder / "damaged.db", std::ios::binary) << damaged;
    const fs::path locked = folder / "locked.db";
    std::ofstream(locked, std::ios::binary) << registry;
    fs::permissions(locked, fs::perms::none);
    // As root every file is readable: the tool then runs as nobody, who may
    // pass through the test's folders to the file but not read it.
    fs::permissions(s_dir, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    const std::string asUser = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";

    const struct {
        std::string path;
        const char* why;
        std::string prefix;
    } cases[] = {
        {(folder / "missing.db").string(), "the file does not exist", ""},
        {folder.string(), "it is a directory", ""},
        {fifo.string(), "it is a named pipe", ""},
        {"/dev/null", "it is a character device", ""},
        {(folder / "notes.db").string(), "file is not a database", ""},
        {(folder / "damaged.db").string(), "the database is damaged", ""},
        {locked.string(), "permission denied", asUser},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const ToolRun run = RunTool({"--db", c.path, "list", "--type", "1"}, "", "", c.prefix);
        EXPECT_EQ(run.code, 3);
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(run.err, StartsWith("qel-plugins: "));
        EXPECT_EQ(Occurrences(run.err, "'" + c.path + "'"), 1u) << "the database is named once";
        EXPECT_THAT(run.err, HasSubstr(c.why));
    }
}

// Output that cannot be written is an error on stderr and exit code 4, never
// a success with a truncated result. A reader that goes away ends the tool by
// SIGPIPE, as it ends cat or ls; where SIGPIPE is ignored, the broken pipe is
// reported like any other failure.
TEST_F(ToolTest, OutputThatCannotBeWrittenFailsTheRun)
{
    const std::string pipe = (s_dir / "reader-gone").string();
    // A pipe whose only reader has closed it before the tool writes.
    const std::string noReader = "rm -f " + ShellQuoted(pipe) + "; mkfifo " + ShellQuoted(pipe) + " && exec 4<>" +
                                 ShellQuoted(pipe) + " 5>" + ShellQuoted(pipe) + " 4<&- && ";
    const struct {
        const char* name;
        std::string before;
        std::string stdoutTo;
        const char* why;   // null: ended by SIGPIPE
    } sinks[] = {
        {"full disk", "", ">/dev/full", std::strerror(ENOSPC)},
        {"closed stdout", "", ">&-", std::strerror(EBADF)},
        {"reader gone, SIGPIPE ignored", noReader + "trap '' PIPE && ", ">&5", std::strerror(EPIPE)},
        {"reader gone", noReader, ">&5", nullptr},
    };
    int nDemo = 0;
    for (const auto& sink : sinks) {
        const std::vector<std::string> commands[] = {
            {"--help"},
            {"--db", s_registry, "list", "--type", "1"},
            {"--db", s_registry, "list", "--type", "1", "--json"},
            {"--db", s_registry, "get", "--id", "101"},
            {"demo", (s_dir / ("written" + std::to_string(++nDemo) + ".db")).string()},
        };
        for (const auto& args : commands) {
            SCOPED_TRACE(std::string(sink.name) + ": " + args.back());
            const ToolRun run = RunTool(args, sink.before, sink.stdoutTo);
            if (sink.why == nullptr) {
                // The shell in between may pass the signal on as 128 + SIGPIPE.
                EXPECT_TRUE(run.signal == SIGPIPE || run.code == 128 + SIGPIPE) << run.code << run.err;
                EXPECT_EQ(run.err, "");
                continue;
            }
            EXPECT_EQ(run.code, 4) << run.err;
            EXPECT_EQ(run.err, std::string("qel-plugins: cannot write the output: ") + sink.why + "\n");
        }
    }
}

#endif  // _WIN32

TEST_F(ToolTest, DemoIntoAMissingFolderFailsAndLeavesNothing)
{
    const fs::path path = s_dir / "no-such-folder" / "r.db";
    const ToolRun run = RunTool({"demo", path.string()});
    EXPECT_EQ(run.code, 3);
    EXPECT_THAT(run.err, HasSubstr(path.string()));
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(ToolTest, PathsWithSemicolonsBracesAndEqualsSignsWork)
{
    // Braces keep ';' out of the connection string's syntax. A name with '='
    // in it is reached through a SQLite connection string, since --db text
    // with '=' is always one.
    for (const char* name : {"we;ird}{.db", "a=b;c}.db"}) {
        SCOPED_TRACE(name);
        const std::string path = (s_dir / name).string();
        const ToolRun demo = RunTool({"demo", path});
        ASSERT_EQ(demo.code, 0) << demo.err;
        const std::string db = path.find('=') == std::string::npos
                                   ? path
                                   : QelPluginsTool::SqliteConnectString(path);
        const ToolRun list = RunTool({"--db", db, "list", "--type", "3", "--json"});
        ASSERT_EQ(list.code, 0) << list.err;
        EXPECT_EQ(ParseJson(list.out).items.size(), 3u);
    }
}

// The names in folder as the system lists them, in UTF-8. On Windows through
// FindFirstFileW, which takes the \\?\ form (the standard library's
// directory listing of this runtime does not).
std::vector<std::string> NamesIn(const fs::path& folder)
{
    std::vector<std::string> names;
#ifdef _WIN32
    WIN32_FIND_DATAW found;
    const HANDLE hFind = FindFirstFileW((folder.wstring() + L"\\*").c_str(), &found);
    if (hFind == INVALID_HANDLE_VALUE)
        return names;
    do
        names.push_back(CString(found.cFileName).ToUtf8());
    while (FindNextFileW(hFind, &found));
    FindClose(hFind);
#else
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().u8string());
#endif
    return names;
}

// Each command on one path: demo creates it under exactly the name given
// (the folder's own listing says so), list and get read it back.
void ExpectEveryCommandWorksOn(const std::string& path, const fs::path& folder, const std::string& name,
                               const std::function<ToolRun(const std::vector<std::string>&)>& runTool)
{
    const ToolRun demo = runTool({"demo", path});
    ASSERT_EQ(demo.code, 0) << demo.err;
    EXPECT_THAT(NamesIn(folder), ::testing::Contains(name));
    const ToolRun list = runTool({"--db", path, "list", "--type", "3", "--json"});
    ASSERT_EQ(list.code, 0) << list.err;
    EXPECT_EQ(ParseJson(list.out).items.size(), 3u);
    const ToolRun get = runTool({"--db", path, "get", "--id", "203", "--json"});
    ASSERT_EQ(get.code, 0) << get.err;
    EXPECT_EQ(ParseJson(get.out).members.at("name").text, "\xC3\x89tiquettes Export");
}

TEST_F(ToolTest, PathsInAnyScriptWorkInEveryCommand)
{
    const char* const names[] = {
        "\xC3\x9Cn\xC3\xAF" "code \xC3\xA9t\xC3\xA9.db",                          // Latin-1: Ünïcode été
        "\xD0\xA0\xD0\xB5\xD0\xB5\xD1\x81\xD1\x82\xD1\x80.db",                     // Cyrillic: Реестр
        "\xE7\x99\xBB\xE9\x8C\xB2\xE7\xB0\xBF.db",                                 // CJK: 登録簿
        "\xF0\x9F\x94\x8C \xF0\x90\x90\x80.db",                                    // beyond the BMP: U+1F50C U+10400
        " two  spaces and one .db",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const fs::path folder = s_dir / fs::u8path(std::string("in ") + name + " folder");
        ASSERT_TRUE(fs::create_directory(folder));
        ExpectEveryCommandWorksOn((folder / fs::u8path(name)).u8string(), folder, name,
                                  [](const std::vector<std::string>& args) { return RunTool(args); });
    }
}

#ifdef _WIN32
// The \\?\ form takes a full path with backslashes only, and no part of it
// is changed by the system; it is also the way past MAX_PATH.
TEST_F(ToolTest, ExtendedLengthPathsWorkInEveryCommand)
{
    wchar_t full[4096];
    const DWORD length = GetFullPathNameW(s_dir.wstring().c_str(), 4096, full, nullptr);
    ASSERT_TRUE(length > 0 && length < 4096);
    const std::wstring base = L"\\\\?\\" + std::wstring(full, length);

    std::wstring deep = base;
    for (int level = 0; level < 3; ++level) {
        deep += L"\\" + std::wstring(100, static_cast<wchar_t>(L'a' + level));
        ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << GetLastError();
    }
    const struct {
        std::wstring folder;
        std::string name;
    } cases[] = {
        {base, "short \xC3\x9C.db"},
        {deep, "long \xD0\x96.db"},
    };
    for (const auto& c : cases) {
        const std::string path = CString(c.folder.c_str()).ToUtf8() + "\\" + c.name;
        SCOPED_TRACE(path);
        if (c.folder == deep) {
            ASSERT_GT(CString::FromUtf8(path).GetLength(), MAX_PATH);
        }
        // The folder listed through the same form: past MAX_PATH nothing else reaches it.
        ExpectEveryCommandWorksOn(path, fs::path(c.folder), c.name,
                                  [](const std::vector<std::string>& args) { return RunTool(args); });
    }
}
#endif

// A file named like a connection string never stands in for the database
// that the string names: the string is opened, and its password not shown.
TEST_F(ToolTest, AFileNamedLikeAConnectionStringIsNeverRead)
{
    const std::string names[] = {
        (s_dir / "DSN=qel_no_such_dsn;UID=qel;PWD=forgedsecret").string(),
        (s_dir / "Engine=SQLite;Database=nowhere.db;PWD=forgedsecret").string(),
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ASSERT_EQ(RunTool({"demo", name}).code, 0);
        const ToolRun run = RunTool({"--db", name, "list"});
        EXPECT_EQ(run.code, 3) << run.out;
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(run.err, Not(HasSubstr("forgedsecret")));
        EXPECT_THAT(run.err, HasSubstr("PWD=***"));
    }
}

#if defined(QEL_WITH_POSTGRESQL) && !defined(_WIN32)
// Text as it may stand in a URI: every byte but the unreserved ones as %XX.
std::string PercentEncoded(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (std::isalnum(byte) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            out += ch;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

// One PostgreSQL registry reached each way the manual page shows: libpq's
// keywords, a URI, libpq's environment, and a password file.
TEST_F(ToolTest, ReadsPostgresByKeywordsUriEnvironmentAndPasswordFile)
{
    const Engine kind = EngineNamed("Postgres");
    ASSERT_NE(kind, nullptr);
    if (!kind->Missing().empty()) {
        if (PostgresRequired())
            FAIL() << "QEL_REQUIRE_PG=1 but " << kind->Missing();
        GTEST_SKIP() << kind->Missing() << " (see tests/support/with-pg)";
    }
    EngineDatabase database(kind, {{11, _T("Ex\u00E9cution \u65E5\u672C"), 7, _T("{A}")}, {12, _T("B"), 7, nullptr},
                                   {13, _T("Other type"), 8, _T("{C}")}});
    const std::string connect = database.Connect().ToUtf8();
    const std::string host = ItemOf(connect, "Server"), port = ItemOf(connect, "Port"),
                      name = ItemOf(connect, "Database"), user = ItemOf(connect, "UID"),
                      password = ItemOf(connect, "PWD"), options = ItemOf(connect, "options");
    ASSERT_FALSE(host.empty() || port.empty() || name.empty() || user.empty() || options.empty()) << connect;

    const fs::path passFile = s_dir / "pgpass";
    std::ofstream(passFile) << host << ':' << port << ':' << name << ':' << user << ':' << password << '\n';
    fs::permissions(passFile, fs::perms::owner_read | fs::perms::owner_write);
    const std::string uri = "postgresql://" + PercentEncoded(user) + "@" + host + ":" + port + "/" +
                            PercentEncoded(name) + "?options=" + PercentEncoded(options);
    const std::string environment = "PGHOST=" + ShellQuoted(host) + " PGPORT=" + ShellQuoted(port) +
                                    " PGUSER=" + ShellQuoted(user) + " PGDATABASE=" + ShellQuoted(name) +
                                    " PGOPTIONS=" + ShellQuoted(options) + " ";
    const std::string withPassFile = "PGPASSFILE=" + ShellQuoted(passFile.string()) + " ";
    const struct {
        const char* how;
        std::string db;
        std::string prefix;
    } ways[] = {
        {"keywords", connect, ""},
        {"URI with its password", "postgresql://" + PercentEncoded(user) + ":" + PercentEncoded(password) + "@" +
                                      host + ":" + port + "/" + PercentEncoded(name) + "?options=" +
                                      PercentEncoded(options), ""},
        {"URI, password file", uri, withPassFile},
        {"postgres:// URI, password file", "postgres" + uri.substr(uri.find(':')), withPassFile},
        {"environment, password file", "Engine=PostgreSQL", environment + withPassFile},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        const ToolRun list = RunTool({"--db", way.db, "list", "--type", "7", "--json"}, "", "", "env " + way.prefix);
        ASSERT_EQ(list.code, 0) << list.err;
        std::map<long long, std::string> names;
        for (const Json& item : ParseJson(list.out).items)
            names[item.members.at("id").number] = item.members.at("name").text;
        EXPECT_EQ(names, (std::map<long long, std::string>{{11, "Ex\xC3\xA9" "cution \xE6\x97\xA5\xE6\x9C\xAC"},
                                                          {12, "B"}}));
        const ToolRun types = RunTool({"--db", way.db, "types", "--csv", "--no-header"}, "", "", "env " + way.prefix);
        ASSERT_EQ(types.code, 0) << types.err;
        EXPECT_EQ(types.out, "7,2\r\n8,1\r\n");
        if (!password.empty())
            EXPECT_THAT(list.err + types.err, Not(HasSubstr(password)));
    }
    // The server asks for the password, so the password file was what let the
    // URI without one in.
    const ToolRun refused = RunTool({"--db", uri, "list"}, "", "", "env PGPASSFILE=/nonexistent ");
    EXPECT_EQ(refused.code, 3) << refused.out;
}

// --server names the server that answered: the primary, or the standby
// (QEL_PG_STANDBY_PORT, beside the with-pg server) that a string preferring
// standbys reads from; it says so on stderr and leaves the results alone.
TEST_F(ToolTest, ServerSaysWhichServerAnswered)
{
    const Engine kind = EngineNamed("Postgres");
    ASSERT_NE(kind, nullptr);
    const char* standbyPort = std::getenv("QEL_PG_STANDBY_PORT");
    if (!kind->Missing().empty() || standbyPort == nullptr || *standbyPort == 0) {
        if (PostgresRequired())
            FAIL() << "QEL_REQUIRE_PG=1 but " << kind->Missing() << " or QEL_PG_STANDBY_PORT is not set";
        GTEST_SKIP() << "no server and standby (see tests/support/with-pg)";
    }
    EngineDatabase database(kind, {{21, _T("On both"), 7, _T("{A}")}});
    const std::string connect = database.Connect().ToUtf8();
    const std::string port = ItemOf(connect, "Port");
    const std::string both = "Engine=PostgreSQL;host=127.0.0.1,127.0.0.1;port=" + port + "," + standbyPort +
                             ";dbname=" + ItemOf(connect, "Database") + ";user=" + ItemOf(connect, "UID") +
                             ";password={" + ItemOf(connect, "PWD") + "};options={" + ItemOf(connect, "options") + "}";

    const ToolRun primary = RunTool({"--db", both + ";target_session_attrs=read-write", "get", "--id", "21", "--server"});
    ASSERT_EQ(primary.code, 0) << primary.err;
    EXPECT_THAT(primary.out, HasSubstr("On both"));
    EXPECT_EQ(primary.err, "qel-plugins: answered by 127.0.0.1:" + port + " (primary)\n");

    // The standby shows the table once it replayed its creation.
    ToolRun standby;
    for (int i = 0; i < 50; ++i) {
        standby = RunTool({"--db", both + ";target_session_attrs=standby", "get", "--id", "21", "--server"});
        if (standby.code == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(standby.code, 0) << standby.err;
    EXPECT_THAT(standby.out, HasSubstr("On both"));
    EXPECT_THAT(standby.err, FullyMatches(std::string("qel-plugins: answered by 127\\.0\\.0\\.1:") + standbyPort +
                                          " \\(standby, replay lag [0-9]+\\.[0-9]{3} s\\)\n"));

    const ToolRun sqlite = RunTool({"--db", s_registry, "types", "--server"});
    ASSERT_EQ(sqlite.code, 0) << sqlite.err;
    EXPECT_EQ(sqlite.err, "qel-plugins: answered by: not known (only the PostgreSQL engine tells)\n");
}
#endif

TEST_F(ToolTest, ListsEveryPluginAndWhichTypesExist)
{
    const ToolRun all = RunTool({"--db", s_registry, "list", "--json"});
    ASSERT_EQ(all.code, 0) << all.err;
    std::map<long long, int> perType;
    for (const Json& item : ParseJson(all.out).items) {
        ExpectPluginObject(item);
        ++perType[item.members.at("type").number];
    }
    EXPECT_EQ(perType, (std::map<long long, int>{{1, 4}, {2, 3}, {3, 3}, {4, 2}}));

    const ToolRun types = RunTool({"--db", s_registry, "types"});
    ASSERT_EQ(types.code, 0) << types.err;
    EXPECT_EQ(Lines(types.out), (std::vector<std::string>{"TYPE  COUNT", "   1      4", "   2      3",
                                                         "   3      3", "   4      2"}));
    const ToolRun json = RunTool({"--db", s_registry, "types", "--json"});
    ASSERT_EQ(json.code, 0) << json.err;
    const Json doc = ParseJson(json.out);
    ASSERT_EQ(doc.items.size(), 4u);
    EXPECT_EQ(doc.items[3].members.at("type").number, 4);
    EXPECT_EQ(doc.items[3].members.at("count").number, 2);

    const ToolRun table = RunTool({"--db", s_registry, "list", "--no-header"});
    ASSERT_EQ(table.code, 0) << table.err;
    EXPECT_EQ(Lines(table.out).size(), 12u);
    EXPECT_THAT(table.out, Not(HasSubstr("GUID")));
}

// CSV as RFC 4180 has it, which a reader of CSV takes apart into the fields
// that were stored; TSV with one line a row.
TEST_F(ToolTest, CsvAndTsvCarryTheExactText)
{
    const std::string path = (s_dir / "csv.db").string();
    {
        CQelDatabase db;
        db.OpenEx(CString::FromUtf8(QelPluginsTool::SqliteConnectString(path, "Create=1")));
        CreateRegistry(db, {{1, _T("a,b \"q\"\nline \u00E9"), 5, _T("{G}")}, {2, _T("tab\there"), 5, nullptr}});
    }
    const ToolRun csv = RunTool({"--db", path, "list", "--type", "5", "--csv"});
    ASSERT_EQ(csv.code, 0) << csv.err;
    const std::string crlf = "\r\n";   // on every platform, as RFC 4180 says
#ifdef _WIN32
    const std::string inField = "\r\n";   // Windows' text mode writes every line feed so
#else
    const std::string inField = "\n";
#endif
    EXPECT_EQ(csv.out, "ID,NAME,TYPE,GUID" + crlf + "1,\"a,b \"\"q\"\"" + inField + "line \xC3\xA9\",5,{G}" + crlf +
                           "2,tab\there,5," + crlf);

    const ToolRun tsv = RunTool({"--db", path, "list", "--type", "5", "--tsv", "--no-header"});
    ASSERT_EQ(tsv.code, 0) << tsv.err;
    EXPECT_EQ(Lines(tsv.out), (std::vector<std::string>{"1\ta,b \"q\"\\nline \xC3\xA9\t5\t{G}",
                                                       "2\ttab\\there\t5\t"}));
}

// Rows are printed as they are read: those before a row that cannot be read
// are out already when the failure comes, and the exit code says the list
// is not whole.
TEST_F(ToolTest, RowsArePrintedAsTheyAreRead)
{
    const std::string path = (s_dir / "stream.db").string();
    {
        CQelDatabase db;
        db.OpenEx(CString::FromUtf8(QelPluginsTool::SqliteConnectString(path, "Create=1")));
        CreateRegistry(db, {});
        db.ExecuteSQL(_T("INSERT INTO PLUGINS (ID, NAME, TYPE, GUID) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL ")
                      _T("SELECT i + 1 FROM n WHERE i < 2500) SELECT i, 'Plug-in ' || i, 1, '{G}' FROM n"));
        db.ExecuteSQL(_T("INSERT INTO PLUGINS (ID, NAME, TYPE, GUID) VALUES ('7x', 'Broken', 1, '{B}')"));
    }
    for (const char* format : {"--csv", "--json", "--tsv", "--table"}) {
        SCOPED_TRACE(format);
        std::vector<std::string> args = {"--db", path, "list", "--type", "1"};
        if (std::string(format) != "--table")
            args.push_back(format);
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.code, 3);
        EXPECT_THAT(run.err, HasSubstr("ID"));
        EXPECT_THAT(run.out, HasSubstr("Plug-in 2500"));
        EXPECT_THAT(run.out, Not(HasSubstr("Broken")));
    }
}

TEST_F(ToolTest, AMissingDatabaseIsADatabaseErrorNamingThePath)
{
    const std::string path = (s_dir / "missing.db").string();
    const ToolRun run = RunTool({"--db", path, "list", "--type", "1"});
    EXPECT_EQ(run.code, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr(path));
    EXPECT_FALSE(fs::exists(path)) << "a read-only open created the file";
}

TEST_F(ToolTest, FailedConnectionsNeverShowThePassword)
{
    const char* const cases[] = {
        "Engine=NoSuchEngine;Database=x.db;PWD=secret",
        "Driver={No Such Driver};Server=localhost;UID=qel;PWD=secret",
        "DSN=qel_no_such_dsn;UID=qel;Password=secret",
        "Engine=PostgreSQL;Server=127.0.0.1;Port=1;Database=qel;UID=qel;PWD=secret",
    };
    for (const char* db : cases) {
        SCOPED_TRACE(db);
        const ToolRun run = RunTool({"--db", db, "get", "--id", "1"});
        EXPECT_EQ(run.code, 3);
        EXPECT_THAT(run.err, StartsWith("qel-plugins: "));
        EXPECT_EQ(Occurrences(run.err, CQelDatabase::MaskConnectString(CString::FromUtf8(db)).ToUtf8()), 1u)
            << "the database is named once, masked";
        EXPECT_THAT(run.out + run.err, Not(HasSubstr("secret")));
    }
    // A URI goes to the PostgreSQL engine, its password masked.
    const ToolRun uri = RunTool({"--db", "postgresql://qel:secret@127.0.0.1:1/qel", "list"});
    EXPECT_EQ(uri.code, 3);
    EXPECT_THAT(uri.err, HasSubstr("PostgreSQL"));
    EXPECT_EQ(Occurrences(uri.err, "postgresql://qel:***@127.0.0.1:1/qel"), 1u) << uri.err;
    EXPECT_THAT(uri.out + uri.err, Not(HasSubstr("secret")));
}

TEST_F(ToolTest, JsonCarriesAwkwardNamesIntact)
{
    // A registry with names that need escaping, made through the library as
    // any module of the system would write it.
    const std::string path = (s_dir / "awkward.db").string();
    {
        CQelDatabase db;
        db.OpenEx(CString::FromUtf8(QelPluginsTool::SqliteConnectString(path, "Create=1")));
        CreateRegistry(db, {{1, _T("say \"hi\" \\ \t\x01 \u00E9 \U0001F600"), 7, _T("")}, {2, nullptr, 7, nullptr}});
    }
    const ToolRun run = RunTool({"--db", path, "list", "--type", "7", "--json"});
    ASSERT_EQ(run.code, 0) << run.err;
    const Json doc = ParseJson(run.out);
    ASSERT_EQ(doc.items.size(), 2u);
    std::map<long long, std::string> names;
    for (const Json& item : doc.items) {
        ExpectPluginObject(item);
        EXPECT_EQ(item.members.at("guid").text, "");
        names[item.members.at("id").number] = item.members.at("name").text;
    }
    EXPECT_EQ(names[1], "say \"hi\" \\ \t\x01 \xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_EQ(names[2], "");   // NULL reads as empty

    // The table shows the same name escaped: one line a row, no control byte.
    const ToolRun table = RunTool({"--db", path, "list", "--type", "7"});
    ASSERT_EQ(table.code, 0) << table.err;
    EXPECT_EQ(Lines(table.out).size(), 3u) << table.out;
    EXPECT_THAT(table.out, HasSubstr("say \"hi\" \\ \\x09\\x01 \xC3\xA9 \xF0\x9F\x98\x80"));
    for (const std::string& line : Lines(table.out)) {
        for (const char ch : line)
            EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << line;
    }
}

TEST_F(ToolTest, BinaryReportsUsageAndHelp)
{
    const ToolRun bad = RunTool({"--db", s_registry, "list", "--type", "12x"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_THAT(bad.err, HasSubstr("usage: qel-plugins"));

    const ToolRun help = RunTool({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_THAT(help.out, StartsWith("usage: qel-plugins"));

    const ToolRun version = RunTool({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.out, "qel-plugins " QEL_PLUGINS_VERSION + kLineEnd);
}

// Text is written the platform's way, on both streams: every line, the last
// one too, ends with kLineEnd, and no other '\r' or '\n' is written.
TEST_F(ToolTest, EveryLineEndsThePlatformsWay)
{
    const std::vector<std::vector<std::string>> commands = {
        {"--db", s_registry, "list", "--type", "1"},
        {"--db", s_registry, "list", "--type", "1", "--json"},
        {"--db", s_registry, "get", "--id", "203"},
        {"--db", s_registry, "get", "--id", "203", "--json"},
        {"--db", s_registry, "get", "--id", "999"},
        {"--db", s_registry, "list", "--type", "12x"},
        {"--help"},
        {"--version"},
    };
    for (const std::vector<std::string>& args : commands) {
        const ToolRun run = RunTool(args);
        for (const std::string* text : {&run.out, &run.err}) {
            if (text->empty())
                continue;
            SCOPED_TRACE(args.back() + (text == &run.out ? " stdout" : " stderr"));
            ASSERT_GE(text->size(), kLineEnd.size());
            EXPECT_EQ(text->substr(text->size() - kLineEnd.size()), kLineEnd);
            std::string rest;
            for (const std::string& line : Lines(*text))
                rest += line;
            EXPECT_EQ(rest.find_first_of("\r\n"), std::string::npos) << ::testing::PrintToString(*text);
        }
    }
}

}  // namespace
