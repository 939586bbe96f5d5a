// FaultSupport.cpp - connection-string items and the cluster script.
#include "FaultSupport.h"

#include <strings.h>

#include <cstdlib>
#include <vector>

#include "EngineDatabase.h"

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

// Single-quoted for the shell.
std::string Quoted(const std::string& text)
{
    std::string out = "'";
    for (char ch : text)
        out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

}  // namespace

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

bool ShowsPostgresPassword(const std::string& text)
{
    const std::string password = ItemOf(PostgresConnect(), "PWD");
    return !password.empty() && text.find(password) != std::string::npos;
}

bool PgCluster(const char* command)
{
    const char* dir = std::getenv("QEL_PG_DIR");
    if (dir == nullptr || *dir == 0)
        return false;
    const std::string line =
        Quoted(QEL_PG_CLUSTER) + " " + command + " " + Quoted(dir) + " >/dev/null";
    return std::system(line.c_str()) == 0;
}
