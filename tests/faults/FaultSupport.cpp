// SPDX-License-Identifier: Apache-2.0
// FaultSupport.cpp - the password check and the cluster script.
#include "FaultSupport.h"

#include <cstdlib>

#include "TestSupport.h"

namespace {

// Single-quoted for the shell.
std::string Quoted(const std::string& text)
{
    std::string out = "'";
    // A quote inside the text closes the string, adds an escaped quote and opens it again: it's
    // becomes 'it'\''s'.
    for (char ch : text)
        out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

}  // namespace

bool ShowsPostgresPassword(const std::string& text)
{
    const std::string password = ItemOf(PostgresConnect(), "PWD");
    // An empty string is found in any text, so without the first test a connection with no
    // password would count as shown everywhere.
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
