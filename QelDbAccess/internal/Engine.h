// Engine.h - the small interface every database engine implements. Internal to
// QelDbAccess: no engine's own header ever appears in a public header.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <afx.h>

#include "SqlBuilder.h"

namespace QelDb {

class ConnectString;

// How an integer read went.
enum class IntRead {
    Ok,
    Null,         // SQL NULL
    NotInteger,   // text that is no decimal integer, a fraction, a blob
};

// A forward-only cursor over the rows of one query. A cursor is used by one
// thread at a time, but several cursors of one connection may be used from
// different threads at once: the engine serialises what it must.
class Cursor {
public:
    virtual ~Cursor() = default;

    // Advances to the next row: true when a row is current, false at end of
    // data. Raises CDBException on an engine error.
    virtual bool Next() = 0;

    // Result columns, known as soon as the cursor exists.
    virtual int ColumnCount() const = 0;
    virtual const CString& ColumnName(int nColumn) const = 0;
    // The ColumnCount() names side by side, when the engine keeps them so,
    // for a caller that looks at every one; null otherwise.
    virtual const CString* ColumnNames() const noexcept { return nullptr; }

    // Values of the current row, by zero-based column. Engines may read each
    // column at most once per row, in any order the caller asks for.
    virtual IntRead ReadInt64(int nColumn, std::int64_t& nValue) = 0;
    // false for SQL NULL, with strValue emptied.
    virtual bool ReadText(int nColumn, CString& strValue) = 0;
};

// One open connection. Safe for use from several threads at once.
class Connection {
public:
    virtual ~Connection() = default;

    // Prepares and runs a query whose '?' placeholders take anParams in order.
    // The query text comes from BuildSelect and holds no values.
    virtual std::unique_ptr<Cursor> Query(const CString& strSql, const std::vector<std::int64_t>& anParams) = 0;

    // The record sets' query of this shape, with anParams for its filters in
    // order. Engines that keep their statements by shape override it, so that
    // a shape seen before costs no SQL text; by default the text is formed
    // and run with Query.
    virtual std::unique_ptr<Cursor> Select(const QueryShape& shape, const std::vector<std::int64_t>& anParams)
    {
        return Query(shape.Sql(), anParams);
    }

    // Runs statements that return no rows.
    virtual void Execute(const CString& strSql) = 0;

    // What this connection is, for messages: "SQLite database '/srv/reg.db'".
    // Never holds a password.
    virtual CString Describe() const = 0;
};

// The engines. dwOptions are CQelDatabase's option bits.
std::unique_ptr<Connection> OpenSqlite(const ConnectString& connect, DWORD dwOptions);
std::unique_ptr<Connection> OpenOdbc(const ConnectString& connect, DWORD dwOptions);
std::unique_ptr<Connection> OpenPostgres(const ConnectString& connect, DWORD dwOptions);

}  // namespace QelDb
