// SPDX-License-Identifier: Apache-2.0
// ServerScript.h - the throwaway servers' own scripts (tests/support/pg-cluster,
// tests/support/mariadb-cluster), run on the folder the environment names.
#pragma once

#include <string>

// Runs "SCRIPT COMMAND $dirVariable"; true when it succeeded, false also when
// the variable is not set.
bool RunServerScript(const char* script, const char* dirVariable, const char* command);
// Empty when dirVariable names a folder; otherwise what is missing.
std::string ServerScriptMissing(const char* dirVariable);
