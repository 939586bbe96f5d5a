// SPDX-License-Identifier: Apache-2.0
// NameSpelling.cpp - the spelling of names in a database that folds unquoted
// names, from what it stores.
#include "internal/NameSpelling.h"

#include <algorithm>

namespace QelDb {
namespace {

// Chooses how a table and its columns are written for a database that folds unquoted names, so
// that each reaches the stored object meant. SpelledShape takes the caller's query shape, the
// stored names and the database's fold function, and passes the table, selected and filter names
// through SpelledName. That function gives back the plain name, a quoted one, or an exception when
// two stored names fit equally well. The caller's shape is left as it was and a respelled copy is
// returned.
bool Holds(const std::vector<CString>& astrNames, const CString& strName)
{
    return std::find(astrNames.begin(), astrNames.end(), strName) != astrNames.end();
}

CString SpelledColumn(const CString& strColumn, const StoredTable& table, CString (*fold)(const CString&))
{
    const CString strFolded = fold(strColumn);
    // The folded form counts as stored only when it differs from the given one, so a single stored
    // column is not taken for two.
    return SpelledName(strColumn, strFolded, Holds(table.astrColumns, strColumn),
                       strFolded != strColumn && Holds(table.astrColumns, strFolded), _T("column"));
}

}  // namespace

CString QuotedName(const CString& strName)
{
    CString strQuoted(_T("\""));
    for (int i = 0; i < strName.GetLength(); ++i) {
        if (strName[i] == _T('"'))
            strQuoted += _T('"');
        strQuoted += strName[i];
    }
    return strQuoted + _T("\"");
}

CString SpelledName(const CString& strName, const CString& strFolded, bool bExactStored, bool bFoldedStored,
                    LPCTSTR lpszWhat)
{
    if (strFolded == strName)
        return strName;   // one spelling only
    if (bExactStored && bFoldedStored)
        AfxThrowDBException(CString(_T("The ")) + lpszWhat + _T(" name ") + strName + _T(" is ambiguous: both ") +
                            QuotedName(strName) + _T(" and ") + strFolded + _T(" exist, which differ only by case"));
    // With a lower-case fold, OrderId becomes "OrderId" in quotes if stored in that case. If only
    // orderid is stored it stays unquoted, and the database's own folding finds it.
    return bExactStored ? QuotedName(strName) : strName;
}

QueryShape SpelledShape(const QueryShape& shape, const StoredTable& table, CString (*fold)(const CString&))
{
    QueryShape spelled = shape;
    spelled.strTable = SpelledName(shape.strTable, fold(shape.strTable), table.bExact, table.bFolded, _T("table"));
    for (CString& strColumn : spelled.astrColumns)
        strColumn = SpelledColumn(strColumn, table, fold);
    for (IntFilter& filter : spelled.aFilters)
        filter.strColumn = SpelledColumn(filter.strColumn, table, fold);
    // Only a query for every column needs this check, as named columns were settled one by one
    // above. Stored columns Id and ID make it throw.
    if (shape.astrColumns.empty()) {
        for (std::size_t i = 0; i < table.astrColumns.size(); ++i) {
            for (std::size_t j = i + 1; j < table.astrColumns.size(); ++j) {
                if (table.astrColumns[i].CompareNoCase(table.astrColumns[j]) == 0)
                    AfxThrowDBException(_T("The columns ") + QuotedName(table.astrColumns[i]) + _T(" and ") +
                                        QuotedName(table.astrColumns[j]) + _T(" of table ") + shape.strTable +
                                        _T(" differ only by case: a column read by name could be either"));
            }
        }
    }
    return spelled;
}

}  // namespace QelDb
