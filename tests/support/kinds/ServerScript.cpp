// SPDX-License-Identifier: Apache-2.0
// ServerScript.cpp - the servers' scripts, through the shell.
#include "kinds/ServerScript.h"

#include <cstdlib>

#include "TestSupport.h"

bool RunServerScript(const char* script, const char* dirVariable, const char* command)
{
    const char* dir = std::getenv(dirVariable);
    if (dir == nullptr || *dir == 0)
        return false;
    // Script and folder are quoted, so spaces in them survive; command goes in bare and the shell
    // splits it, so "stop" yields 'SCRIPT' stop 'DIR'. Only standard output is discarded, so the
    // script's error messages still reach the test log.
    const std::string line = ShellQuoted(script) + " " + command + " " + ShellQuoted(dir) + " >/dev/null";
    return std::system(line.c_str()) == 0;
}

std::string ServerScriptMissing(const char* dirVariable)
{
    const char* dir = std::getenv(dirVariable);
    if (dir != nullptr && *dir != 0)
        return std::string();
    return std::string(dirVariable) + ", the server's folder, is not set";
}
