// SPDX-License-Identifier: Apache-2.0
// TestSupport.cpp - the helpers the test programs share.
#ifdef _WIN32
#include <winsock2.h>   // before <windows.h>, which afx.h includes
#include <process.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "TestSupport.h"

#include <atomic>
#include <cstdlib>
#include <random>
#include <system_error>

namespace {

// Supplies test programs with unique temporary paths, connection strings from the environment,
// shell quoting, port numbers and CString output for GoogleTest. ItemOf and WithItem both take a
// connection string apart with Split; WithItem writes it back with each value put in braces by
// Braced, in the form Split reads. TempFolder owns a folder named by TempPath, which joins
// TestFilesFolder and UniqueName, and deletes it when destroyed.
struct Item {
    std::string key, value;
};

// Reads key=value items in order, keeping duplicates: A=1;B={x;y}}z};C= gives A "1", B "x;y}z" and
// C "". Inside braces a semicolon is plain text.
std::vector<Item> Split(const std::string& connect)
{
    std::vector<Item> items;
    std::size_t pos = 0;
    while (pos < connect.size()) {
        const std::size_t eq = connect.find('=', pos);
        // A rest without an equals sign is dropped.
        if (eq == std::string::npos)
            break;
        Item item{connect.substr(pos, eq - pos), {}};
        pos = eq + 1;
        if (pos < connect.size() && connect[pos] == '{') {
            for (++pos; pos < connect.size(); ++pos) {
                if (connect[pos] == '}') {
                    // A doubled brace stands for one in the value. The extra step moves to the
                    // second brace, and the loop's own step moves past it.
                    if (pos + 1 < connect.size() && connect[pos + 1] == '}') {
                        item.value += '}';
                        ++pos;
                        continue;
                    }
                    // The break skips the loop's step, so the closing brace is passed here.
                    ++pos;
                    break;
                }
                item.value += connect[pos];
            }
        }
        else {
            const std::size_t end = connect.find(';', pos);
            item.value = connect.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            pos = end == std::string::npos ? connect.size() : end;
        }
        if (pos < connect.size() && connect[pos] == ';')
            ++pos;
        items.push_back(item);
    }
    return items;
}

bool EqualsNoCase(const std::string& a, const std::string& b)
{
    // The cast keeps a char above 127 from reaching the fold as a negative number.
    const auto lower = [](char ch) { return AfxFoldAscii(static_cast<unsigned char>(ch)); };
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// Doubles each closing brace so that it does not end the value: a}b becomes {a}}b}.
std::string Braced(const std::string& value)
{
    std::string out = "{";
    for (char ch : value) {
        out += ch;
        if (ch == '}')
            out += '}';
    }
    return out + "}";
}

}  // namespace

std::string UniqueName(const char* prefix)
{
    // Process ids alone are not enough: under wine they are small numbers
    // that programs run one after another get again.
    static const unsigned s_nonce = std::random_device{}() & 0xFFFFFF;
    // Tells names within one process apart; atomic, so threads calling at once get different
    // numbers.
    static std::atomic<int> counter{0};
    return std::string(prefix) + std::to_string(::getpid()) + "_" + std::to_string(s_nonce) + "_" +
           std::to_string(++counter);
}

std::filesystem::path TestFilesFolder()
{
    const char* folder = std::getenv("QEL_TEST_TMPDIR");
    // An empty variable counts as unset.
    return folder != nullptr && *folder != '\0' ? std::filesystem::path(folder)
                                                 : std::filesystem::path(::testing::TempDir());
}

std::filesystem::path TempPath(const char* prefix, const char* suffix)
{
    // Spelled with '/', which every engine takes: under wine the host's ODBC
    // drivers read the path as a Unix one.
    return std::filesystem::path(TestFilesFolder().generic_string() + "/" + UniqueName(prefix) + suffix);
}

TempFolder::TempFolder() : m_path(TempPath("qel-folder-"))
{
    // Clears anything left under the same name, so the folder starts empty.
    std::filesystem::remove_all(m_path);
    std::filesystem::create_directories(m_path);
}

TempFolder::~TempFolder()
{
    // With an error_code, remove_all reports a failure instead of throwing; an exception leaving a
    // destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

CString TempFolder::File(const char* pszName) const
{
    // Only builds the path and creates nothing. An absolute pszName would replace the folder
    // instead of being joined to it.
    return CString::FromUtf8((m_path / pszName).string());
}

bool TempFolder::IsEmpty() const
{
    // Throws if the folder no longer exists.
    return std::filesystem::is_empty(m_path);
}

std::string PostgresConnect()
{
    const char* connect = std::getenv("QEL_PG_ODBC");
    // A std::string cannot be made from a null pointer, so an unset variable becomes "", the same
    // as an empty one.
    return connect != nullptr ? connect : "";
}

bool PostgresRequired()
{
    const char* require = std::getenv("QEL_REQUIRE_PG");
    // Only the exact text "1" counts; "true" or "yes" does not.
    return require != nullptr && std::string(require) == "1";
}

std::string MariaDbConnect()
{
    const char* connect = std::getenv("QEL_MARIADB_ODBC");
    return connect != nullptr ? connect : "";
}

bool MariaDbRequired()
{
    const char* require = std::getenv("QEL_REQUIRE_MARIADB");
    return require != nullptr && std::string(require) == "1";
}

// For a POSIX shell, where nothing can be escaped inside single quotes: each quote closes the
// text, adds an escaped quote and opens it again, so it's becomes 'it'\''s'. Empty text becomes
// '', still one argument.
std::string ShellQuoted(const std::string& text)
{
    std::string quoted = "'";
    for (const char ch : text)
        quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return quoted + "'";
}

// The last of several items with the same key wins. A missing key gives "", just like an empty
// value.
std::string ItemOf(const std::string& connect, const std::string& key)
{
    std::string value;
    for (const Item& item : Split(connect)) {
        if (EqualsNoCase(item.key, key))
            value = item.value;
    }
    return value;
}

// Replaces the value of every item with that key and keeps the item's spelling and place:
// Port=1;DB=x with port and 2 gives Port={2};DB={x}; and a key not found is added at the end.
std::string WithItem(const std::string& connect, const std::string& key, const std::string& value)
{
    std::string out;
    bool replaced = false;
    for (const Item& item : Split(connect)) {
        const bool same = EqualsNoCase(item.key, key);
        out += item.key + "=" + Braced(same ? value : item.value) + ";";
        replaced = replaced || same;
    }
    if (!replaced)
        out += key + "=" + Braced(value) + ";";
    return out;
}

#ifdef _WIN32
int UnusedPort()
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return 1;
    const SOCKET fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // The port stays 0 from the zeroed struct, which makes bind choose a free one; getsockname
    // then tells which.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    int port = 1;   // a privileged port nothing of ours listens on
    if (fd != INVALID_SOCKET && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd != INVALID_SOCKET)
        closesocket(fd);
    // Balances WSAStartup, and comes after closesocket, which still needs Winsock.
    WSACleanup();
    return port;
}
#else
int UnusedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return 1;   // a privileged port nothing of ours listens on
    }
    // Closing frees the port for the caller but also ends the hold on it, so another program could
    // take it before it is used.
    close(fd);
    return ntohs(addr.sin_port);
}
#endif

::testing::AssertionResult Contains(const CString& text, const std::string& part)
{
    // An empty part is found in any text.
    if (text.ToUtf8().find(part) != std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << text.ToUtf8() << "\" does not contain \"" << part << "\"";
}

void PrintTo(const CString& text, std::ostream* os)
{
    *os << '"' << text.ToUtf8() << "\" (" << text.GetLength() << " units)";
}
