// FaultSupport.h - connection strings taken apart and put together again, and
// the throwaway server's own controls, for the fault tests.
#pragma once

#include <string>

// The value of key in an ODBC connection string (braces removed), or empty.
std::string ItemOf(const std::string& connect, const std::string& key);
// connect with key set to value, added when missing; values braced.
std::string WithItem(const std::string& connect, const std::string& key, const std::string& value);
// Whether text shows the password of QEL_PG_ODBC, which no message may.
bool ShowsPostgresPassword(const std::string& text);

// Runs tests/support/pg-cluster COMMAND on the cluster in QEL_PG_DIR; true
// when it succeeded.
bool PgCluster(const char* command);
