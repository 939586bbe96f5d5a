// SPDX-License-Identifier: Apache-2.0
// SqlBuilder.h - the one place where SQL text is formed from names.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <afx.h>

namespace QelDb {

// A plain SQL identifier: ASCII letters, digits and underscores, not starting
// with a digit, at most 128 units. Only such names are ever put into SQL.
bool IsPlainIdentifier(LPCTSTR lpszName) noexcept;
// Raises CDBException naming what (e.g. "table name") unless lpszName is one.
void RequirePlainIdentifier(LPCTSTR lpszName, LPCTSTR lpszWhat);

// name as a quoted identifier of an engine whose quote character is chQuote,
// so that the database takes it as written; a quote character inside the
// name is doubled.
CString QuotedIdentifier(const CString& strName, TCHAR chQuote);

// How a filter compares its column with its value, and how it joins the
// filters before it: the record sets' public values, converted where they
// are checked (MultiFilterRecordset.cpp), so that the engines need nothing of
// the public classes.
enum class CompareOp : int {
    Equal = 0,
    NotEqual = 1,
    Less = 2,
    LessOrEqual = 3,
    Greater = 4,
    GreaterOrEqual = 5,
};
enum class FilterJoin : int {
    And = 0,   // applies on its own, ANDed with the rest
    Or = 1,    // ORed with the filter just before
};

struct IntFilter {
    CString strColumn;
    CompareOp eOperator;
    FilterJoin eType;
};

// "SELECT <columns or *> FROM <table> [WHERE a = ? AND (b < ? OR c > ?)]":
// names unquoted so that engines fold them as their SQL does; values only as
// '?' placeholders, bound in filter order. Names must already be checked.
CString BuildSelect(const CString& strTable, const std::vector<CString>& astrColumns,
                    const std::vector<IntFilter>& aFilters);

// What a record set's query selects, without the values of its filters.
// Engines may keep their prepared statements by shape, so that a query of a
// shape seen before forms and compares no SQL text.
struct QueryShape {
    CString strTable;
    std::vector<CString> astrColumns;   // empty: every column
    std::vector<IntFilter> aFilters;

    CString Sql() const { return BuildSelect(strTable, astrColumns, aFilters); }
};
// Names compare exactly, as the SQL text would.
bool operator==(const QueryShape& a, const QueryShape& b) noexcept;

// What an engine keeps a prepared statement by: the text it was given, or
// the record set's shape it was formed from, with that text beside it for
// messages. A shape seen before is found without forming or comparing text.
struct StatementKey {
    CString strSql;
    bool bHasShape = false;
    QueryShape shape;

    StatementKey() = default;
    explicit StatementKey(const CString& strText) : strSql(strText) {}
    explicit StatementKey(const QueryShape& from) : strSql(from.Sql()), bHasShape(true), shape(from) {}

    // Text matches text of the same units only, a shape an equal shape only.
    bool Matches(const CString& strText) const noexcept;
    bool Matches(const QueryShape& other) const noexcept { return bHasShape && shape == other; }
};

}  // namespace QelDb
