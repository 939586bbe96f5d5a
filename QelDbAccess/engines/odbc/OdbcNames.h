// SPDX-License-Identifier: Apache-2.0
// OdbcNames.h - the spelling a database keeps of a table's name, asked of the
// driver's catalog: where table names are case-sensitive (MariaDB on Linux),
// a registry created as "plugins" is found under the system's PLUGINS too.
#pragma once

#include <vector>

#include <afx.h>

#include "../../internal/ConnectString.h"
#include "../../internal/NameSpelling.h"
#include "OdbcApi.h"

namespace QelDb {
namespace Odbc {

// A name as PostgreSQL folds it when unquoted.
CString FoldedName(const CString& strName);
// Whether every name of the shape is already as it folds, so that quoting
// could change nothing.
bool AllFoldedAlready(const QueryShape& shape);
// Which spellings of a table PostgreSQL finds through the session's search
// path, quoted as given and folded, with the columns of the one the SQL will
// name, asked of the server's catalog through the session.
StoredTable StoredPostgresTable(SQLHDBC hDbc, const CString& strTable, const Secrets& secrets,
                                const CString& strWhere);

// The tables and views of the connection's current catalog whose names equal
// strName without regard to ASCII case, spelt as the database keeps them;
// none when the connection has no current catalog. strWhere describes the
// connection for messages.
std::vector<CString> TablesNamedLike(SQLHDBC hDbc, const CString& strName, const Secrets& secrets,
                                     const CString& strWhere);

}  // namespace Odbc
}  // namespace QelDb
