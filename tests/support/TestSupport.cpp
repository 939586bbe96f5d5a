// TestSupport.cpp - the helpers the test programs share.
#include "TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace {

struct Item {
    std::string key, value;
};

std::vector<Item> Split(const std::string& connect)
{
    std::vector<Item> items;
    std::size_t pos = 0;
    while (pos < connect.size()) {
        const std::size_t eq = connect.find('=', pos);
        if (eq == std::string::npos)
            break;
        Item item{connect.substr(pos, eq - pos), {}};
        pos = eq + 1;
        if (pos < connect.size() && connect[pos] == '{') {
            for (++pos; pos < connect.size(); ++pos) {
                if (connect[pos] == '}') {
                    if (pos + 1 < connect.size() && connect[pos + 1] == '}') {
                        item.value += '}';
                        ++pos;
                        continue;
                    }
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
    static std::atomic<int> counter{0};
    return std::string(prefix) + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

std::filesystem::path TempPath(const char* prefix, const char* suffix)
{
    return std::filesystem::path(::testing::TempDir()) / (UniqueName(prefix) + suffix);
}

std::string PostgresConnect()
{
    const char* connect = std::getenv("QEL_PG_ODBC");
    return connect != nullptr ? connect : "";
}

bool PostgresRequired()
{
    const char* require = std::getenv("QEL_REQUIRE_PG");
    return require != nullptr && std::string(require) == "1";
}

std::string ItemOf(const std::string& connect, const std::string& key)
{
    std::string value;
    for (const Item& item : Split(connect)) {
        if (strcasecmp(item.key.c_str(), key.c_str()) == 0)
            value = item.value;
    }
    return value;
}

std::string WithItem(const std::string& connect, const std::string& key, const std::string& value)
{
    std::string out;
    bool replaced = false;
    for (const Item& item : Split(connect)) {
        const bool same = strcasecmp(item.key.c_str(), key.c_str()) == 0;
        out += item.key + "=" + Braced(same ? value : item.value) + ";";
        replaced = replaced || same;
    }
    if (!replaced)
        out += key + "=" + Braced(value) + ";";
    return out;
}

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
    close(fd);
    return ntohs(addr.sin_port);
}

::testing::AssertionResult Contains(const CString& text, const std::string& part)
{
    if (text.ToUtf8().find(part) != std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << text.ToUtf8() << "\" does not contain \"" << part << "\"";
}

void PrintTo(const CString& text, std::ostream* os)
{
    *os << '"' << text.ToUtf8() << "\" (" << text.GetLength() << " units)";
}
