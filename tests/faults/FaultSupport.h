// SPDX-License-Identifier: Apache-2.0
// FaultSupport.h - the password check and the throwaway server's own
// controls, for the fault tests.
#pragma once

#include <string>

// Whether text shows the password of QEL_PG_ODBC, which no message may.
bool ShowsPostgresPassword(const std::string& text);

// Runs tests/support/pg-cluster COMMAND on the cluster in QEL_PG_DIR; true
// when it succeeded.
bool PgCluster(const char* command);
