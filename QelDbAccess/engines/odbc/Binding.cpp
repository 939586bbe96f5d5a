// SPDX-License-Identifier: Apache-2.0
// Binding.cpp - the form each column of an ODBC result is fetched in.
#include "Binding.h"

#include <algorithm>
#include <cstddef>

namespace QelDb {
namespace Odbc {
namespace {

// Columns whose values are at most this many characters long are bound.
constexpr SQLULEN kMaxBoundSize = 4000;

// Types whose values are the text as stored, which the driver converts
// only from one encoding to the other.
bool IsCharacterType(SQLSMALLINT nType) noexcept
{
    return nType == SQL_CHAR || nType == SQL_VARCHAR || nType == SQL_WCHAR || nType == SQL_WVARCHAR;
}

// Whether the server's own type of column i holds plain text: the driver
// reports other types (booleans, for one) as characters too, and renders
// those itself.
bool IsStoredText(SQLHSTMT hStmt, std::size_t i)
{
    SQLWCHAR szName[32] = {};
    SQLSMALLINT nBytes = 0;
    if (!SQL_SUCCEEDED(SQLColAttributeW(hStmt, static_cast<SQLUSMALLINT>(i + 1), SQL_DESC_TYPE_NAME, szName,
                                        sizeof szName, &nBytes, nullptr)))
        return false;
    const CString strName(reinterpret_cast<LPCTSTR>(szName));
    return strName == _T("varchar") || strName == _T("bpchar") || strName == _T("text");
}

bool IsIntegerType(SQLSMALLINT nType) noexcept
{
    return nType == SQL_INTEGER || nType == SQL_SMALLINT || nType == SQL_TINYINT || nType == SQL_BIGINT;
}

// Room for a bound column's longest text, in units; 0 for a column that
// is read with SQLGetData instead.
std::size_t BoundUnits(const ResultColumn& column) noexcept
{
    if (column.bBits)
        return 0;
    switch (column.nType) {
    case SQL_LONGVARCHAR:
    case SQL_WLONGVARCHAR:
    case SQL_LONGVARBINARY:
        return 0;
    default:
        break;
    }
    if (column.nSize == 0 || column.nSize > kMaxBoundSize)
        return 0;
    // A character may take two UTF-16 units; numbers, dates and bytes as
    // hexadecimal digits need room for signs, points, exponents and two
    // digits a byte.
    return std::max<std::size_t>(2 * static_cast<std::size_t>(column.nSize), 64);
}

}  // namespace

Kind KindOf(SQLSMALLINT nType) noexcept
{
    switch (nType) {
    case SQL_DECIMAL:
    case SQL_NUMERIC:
    case SQL_FLOAT:
    case SQL_REAL:
    case SQL_DOUBLE:
        return Kind::Number;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
        return Kind::Bytes;
    default:
        return Kind::Text;
    }
}

bool IsBitField(SQLHSTMT hStmt, std::size_t i, SQLSMALLINT nType)
{
    if (nType != SQL_BIT && nType != SQL_BINARY && nType != SQL_VARBINARY)
        return false;
    SQLWCHAR szName[16] = {};
    SQLSMALLINT nBytes = 0;
    return SQL_SUCCEEDED(SQLColAttributeW(hStmt, static_cast<SQLUSMALLINT>(i + 1), SQL_DESC_TYPE_NAME, szName,
                                          sizeof szName, &nBytes, nullptr)) &&
           CString(reinterpret_cast<LPCTSTR>(szName)).CompareNoCase(_T("bit")) == 0;
}

bool IsUnsigned64(SQLHSTMT hStmt, std::size_t i, SQLSMALLINT nType)
{
    SQLLEN nUnsigned = SQL_FALSE;
    return nType == SQL_BIGINT &&
           SQL_SUCCEEDED(SQLColAttributeW(hStmt, static_cast<SQLUSMALLINT>(i + 1), SQL_DESC_UNSIGNED, nullptr, 0,
                                          nullptr, &nUnsigned)) &&
           nUnsigned == SQL_TRUE;
}

void BindColumns(PreparedQuery& query, Session& session)
{
    const DriverTraits& driver = session.Driver();
    SQLFreeStmt(query.hStmt, SQL_UNBIND);
    std::size_t nBindable = query.aColumns.size();
    if (query.bLearnt) {
        nBindable = 0;
        for (std::size_t i = 0; i < query.aColumns.size(); ++i) {
            if (query.aColumns[i].bWanted)
                nBindable = i + 1;
        }
    }
    bool bBinding = driver.bGetDataOnBound;
    for (std::size_t i = 0; i < query.aColumns.size(); ++i) {
        ResultColumn& column = query.aColumns[i];
        column.binding = Binding::None;
        if (i == nBindable)
            bBinding = false;
        if (bBinding && driver.bTypedColumns && IsIntegerType(column.nType) && !column.bUnsigned64) {
            // No text to convert, and no encoding for the driver to look up.
            const SQLRETURN rc = SQLBindCol(query.hStmt, static_cast<SQLUSMALLINT>(i + 1), SQL_C_SBIGINT,
                                            &column.nInteger, 0, &column.nIndicator);
            column.binding = SQL_SUCCEEDED(rc) ? Binding::Integer : Binding::None;
            bBinding = column.binding != Binding::None;
            continue;
        }
        const std::size_t nUnits = bBinding ? BoundUnits(column) : 0;
        if (nUnits == 0) {
            bBinding = false;
            continue;
        }
        if (driver.bUtf8Text && IsCharacterType(column.nType) && IsStoredText(query.hStmt, i)) {
            // A character takes at most four bytes, as two UTF-16 units do.
            column.bytes.resize(nUnits * 2);
            const SQLRETURN rc =
                SQLBindCol(query.hStmt, static_cast<SQLUSMALLINT>(i + 1), SQL_C_BINARY, column.bytes.data(),
                           static_cast<SQLLEN>(column.bytes.size()), &column.nIndicator);
            column.binding = SQL_SUCCEEDED(rc) ? Binding::Utf8 : Binding::None;
            bBinding = column.binding != Binding::None;
            continue;
        }
        column.bound.resize(nUnits + 1);   // and the terminator
        const SQLRETURN rc =
            SQLBindCol(query.hStmt, static_cast<SQLUSMALLINT>(i + 1), SQL_C_WCHAR, column.bound.data(),
                       static_cast<SQLLEN>(column.bound.size() * sizeof(SQLWCHAR)), &column.nIndicator);
        column.binding = SQL_SUCCEEDED(rc) ? Binding::Wide : Binding::None;
        bBinding = column.binding != Binding::None;
    }
}

}  // namespace Odbc
}  // namespace QelDb
