// SPDX-License-Identifier: Apache-2.0
// AllKinds.cpp - every engine kind of this build, in the order the suites
// run them. A new kind: its file in this folder and its line here.
#include "EngineDatabase.h"

#if QEL_WITH_ODBC
Engine SqliteOdbcEngine();
Engine PostgresOdbcEngine();
Engine MariaDbOdbcEngine();
Engine MariaDbAnsiOdbcEngine();
#endif
#if QEL_WITH_POSTGRESQL
Engine PostgresEngine();
Engine PostgresPooledEngine();
#endif

const std::vector<Engine>& AllEngines()
{
    static const std::vector<Engine> engines = {
        BuiltInEngine(),
#if QEL_WITH_ODBC
        SqliteOdbcEngine(),
        PostgresOdbcEngine(),
        MariaDbOdbcEngine(),
        MariaDbAnsiOdbcEngine(),
#endif
#if QEL_WITH_POSTGRESQL
        PostgresEngine(),
        PostgresPooledEngine(),
#endif
    };
    return engines;
}
