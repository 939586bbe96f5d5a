// SPDX-License-Identifier: Apache-2.0
// SqlBuilder.cpp - identifier checks and the SELECT of the record sets.
#include "internal/SqlBuilder.h"

#include <cstring>

namespace QelDb {
namespace {

// Checks names before they go into SQL and builds the SELECT of a record set from its table,
// columns and filters. Names are pasted into the text as they are, so BuildSelect relies on its
// callers having passed them through RequirePlainIdentifier first. Filter values never enter the
// text: each filter leaves a ? marker, and the values are bound in filter order. Equal shapes
// therefore give equal text, which lets the comparisons at the end match a query with a statement
// whatever its values are.
constexpr int kMaxIdentifierLength = 128;
// How much of a rejected name a message repeats.
constexpr int kMaxEchoedLength = 64;

bool IsLetterOrUnderscore(TCHAR ch) noexcept
{
    // Plain ASCII ranges, whatever the locale: an accented letter is refused.
    return (ch >= _T('A') && ch <= _T('Z')) || (ch >= _T('a') && ch <= _T('z')) || ch == _T('_');
}

bool IsDigit(TCHAR ch) noexcept
{
    return ch >= _T('0') && ch <= _T('9');
}

LPCTSTR OperatorText(CompareOp eOperator)
{
    switch (eOperator) {
    case CompareOp::Equal: return _T(" = ?");
    case CompareOp::NotEqual: return _T(" <> ?");
    case CompareOp::Less: return _T(" < ?");
    case CompareOp::LessOrEqual: return _T(" <= ?");
    case CompareOp::Greater: return _T(" > ?");
    case CompareOp::GreaterOrEqual: return _T(" >= ?");
    }
    // Reached when an integer outside the enum was cast to it; the switch has no default.
    AfxThrowDBException(_T("Unknown comparison operator in a record set filter"));
}

}  // namespace

bool IsPlainIdentifier(LPCTSTR lpszName) noexcept
{
    if (lpszName == nullptr)
        return false;
    int nLength = 0;
    // Stops at 129 units at the latest, enough to know the name is too long without reading the
    // rest of it.
    while (lpszName[nLength] != 0 && nLength <= kMaxIdentifierLength)
        ++nLength;
    if (nLength == 0 || nLength > kMaxIdentifierLength || !IsLetterOrUnderscore(lpszName[0]))
        return false;
    for (int i = 1; i < nLength; ++i) {
        if (!IsLetterOrUnderscore(lpszName[i]) && !IsDigit(lpszName[i]))
            return false;
    }
    return true;
}

void RequirePlainIdentifier(LPCTSTR lpszName, LPCTSTR lpszWhat)
{
    if (IsPlainIdentifier(lpszName))
        return;
    if (lpszName == nullptr)
        AfxThrowDBException(CString(_T("No ")) + lpszWhat + _T(" given"));
    CString strName(lpszName);
    // A rejected name of 70 characters is shown as its first 64 and three dots, so a message stays
    // short whatever was passed.
    if (strName.GetLength() > kMaxEchoedLength)
        strName = strName.Left(kMaxEchoedLength) + _T("...");
    AfxThrowDBException(CString(_T("Invalid ")) + lpszWhat + _T(" '") + strName +
                        _T("': a name must be a plain SQL identifier (letters, digits and underscores, "
                           "not starting with a digit)"));
}

CString QuotedIdentifier(const CString& strName, TCHAR chQuote)
{
    CString strQuoted(chQuote);
    for (int i = 0; i < strName.GetLength(); ++i) {
        // A quote character inside the name is doubled, otherwise it would end the identifier
        // early: a"b becomes "a""b".
        if (strName[i] == chQuote)
            strQuoted += chQuote;
        strQuoted += strName[i];
    }
    strQuoted += chQuote;
    return strQuoted;
}

CString BuildSelect(const CString& strTable, const std::vector<CString>& astrColumns,
                    const std::vector<IntFilter>& aFilters)
{
    CString strSql(_T("SELECT "));
    if (astrColumns.empty()) {
        strSql += _T('*');
    }
    else {
        for (std::size_t i = 0; i < astrColumns.size(); ++i) {
            if (i != 0)
                strSql += _T(", ");
            strSql += astrColumns[i];
        }
    }
    strSql += _T(" FROM ");
    strSql += strTable;

    // Each filterAnd filter starts a group that the filterOr filters after it
    // join; groups of more than one are parenthesised so AND binds as meant.
    for (std::size_t i = 0; i < aFilters.size();) {
        // Filters a (And), b (Or), c (And), all Equal, give WHERE (a = ? OR b = ?) AND c = ?. The
        // first filter opens a group whatever its own type, as there is nothing before it to join.
        std::size_t end = i + 1;
        while (end < aFilters.size() && aFilters[end].eType == FilterJoin::Or)
            ++end;
        strSql += i == 0 ? _T(" WHERE ") : _T(" AND ");
        const bool bGroup = end - i > 1;
        // AND binds tighter than OR in SQL, so without the parentheses the example would read as a
        // OR (b AND c).
        if (bGroup)
            strSql += _T('(');
        for (std::size_t j = i; j < end; ++j) {
            if (j != i)
                strSql += _T(" OR ");
            strSql += aFilters[j].strColumn;
            strSql += OperatorText(aFilters[j].eOperator);
        }
        if (bGroup)
            strSql += _T(')');
        i = end;
    }
    return strSql;
}

namespace {

// Equal text; the record sets' names mostly share their text with the
// statements' shapes, which settles it at once.
bool SameText(const CString& a, const CString& b) noexcept
{
    // The same buffer means the same text; separate buffers are compared by content.
    return a.GetString() == b.GetString() || a == b;
}

}  // namespace

bool operator==(const QueryShape& a, const QueryShape& b) noexcept
{
    // Sizes come first, since the loops below index both shapes by the positions of a. Order
    // counts: the same filters added in another sequence are a different shape, because their
    // markers would bind in another order.
    if (a.aFilters.size() != b.aFilters.size() || a.astrColumns.size() != b.astrColumns.size() ||
        !SameText(a.strTable, b.strTable))
        return false;
    for (std::size_t i = 0; i < a.astrColumns.size(); ++i) {
        if (!SameText(a.astrColumns[i], b.astrColumns[i]))
            return false;
    }
    for (std::size_t i = 0; i < a.aFilters.size(); ++i) {
        const IntFilter& x = a.aFilters[i];
        const IntFilter& y = b.aFilters[i];
        if (x.eOperator != y.eOperator || x.eType != y.eType || !SameText(x.strColumn, y.strColumn))
            return false;
    }
    return true;
}

bool StatementKey::Matches(const CString& strText) const noexcept
{
    // Units compared at once: callers mostly form the same text anew.
    return !bHasShape && strSql.GetLength() == strText.GetLength() &&
           std::memcmp(strSql.GetString(), strText.GetString(),
                       static_cast<std::size_t>(strText.GetLength()) * sizeof(TCHAR)) == 0;
}

}  // namespace QelDb
