// SPDX-License-Identifier: Apache-2.0
// NameSpelling.h - how the system's names (plain identifiers, written in
// upper case) go into the SQL of a database that folds unquoted names, when
// a table may have been created with them quoted: one rule for every engine,
// given which spellings the database stores.
#pragma once

#include <vector>

#include <afx.h>

#include "SqlBuilder.h"

namespace QelDb {

// "NAME", as SQL quotes an identifier (any '"' doubled).
CString QuotedName(const CString& strName);

// A name as it goes into SQL: quoted when the database stores it exactly as
// given and not as folded (so that the exact spelling is found first); as
// given otherwise, which the database folds (when it stores neither, its own
// error names what is missing). Both stored, as two names that differ only
// by case, raises naming both: neither may stand for the other. strFolded is
// the name as the database folds it; lpszWhat says what it names ("table",
// "column") for the message.
CString SpelledName(const CString& strName, const CString& strFolded, bool bExactStored, bool bFoldedStored,
                    LPCTSTR lpszWhat);

// A table as the database stores it: which of the two spellings of its name
// exist, and the columns of the one the SQL will name.
struct StoredTable {
    bool bExact = false;                 // the name as given
    bool bFolded = false;                // the name as the database folds it
    std::vector<CString> astrColumns;    // of the table chosen, as stored
};

// The shape with every name spelt by SpelledName; fold gives a name as the
// database folds it. A shape of every column (none listed) whose table holds
// two columns that differ only by case raises naming both: a caller reading
// one by name could be given the other.
QueryShape SpelledShape(const QueryShape& shape, const StoredTable& table, CString (*fold)(const CString&));

}  // namespace QelDb
