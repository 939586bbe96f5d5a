// SPDX-License-Identifier: Apache-2.0
// Engine.h - the small interface every database engine implements. Internal to
// QelDbAccess: no engine's own header ever appears in a public header.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <afx.h>

#include "IntRead.h"
#include "SqlBuilder.h"

namespace QelDb {

class ConnectString;

// A value of the current row as an engine that holds its rows in memory
// keeps it. The kinds that every engine reads alike are marked, so that a
// caller may take those without a call per value; any other is the engine's
// own, read with ReadInt64 or ReadText.
struct HeldValue {
    enum Kind : std::uint8_t {
        kNull = 0,          // SQL NULL
        kInteger = 1,       // nInteger
        kUtf8Text = 2,      // nBytes bytes of UTF-8 at HeldRow::pText + nOffset
        kEngineOwn = 0x80,  // this bit set: a kind the engine defines, whose
                            // members mean what the engine says
    };
    std::int64_t nInteger = 0;
    std::uint32_t nOffset = 0;
    std::uint32_t nBytes = 0;
    std::uint8_t nKind = kNull;
};

// The current row's values side by side, column by column; pValues is null
// while the cursor stands on no row.
struct HeldRow {
    const HeldValue* pValues = nullptr;
    const char* pText = nullptr;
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

    // The current row as the engine holds it, at an address that stays for
    // the cursor's life, its contents changed by Next; null when the engine
    // holds no rows so.
    virtual const HeldRow* Held() const noexcept { return nullptr; }

    // Values of the current row, by zero-based column, in any order the
    // caller asks for. A column may be read both ways and again in one row:
    // each read gives the engine's reading of the value as delivered, by the
    // value rules, whatever was read before it.
    virtual IntRead ReadInt64(int nColumn, std::int64_t& nValue) = 0;
    // false for SQL NULL, with strValue emptied.
    virtual bool ReadText(int nColumn, CString& strValue) = 0;
};

// Which server answered a query, as an engine that knows tells it.
struct ServerReport {
    CString strHost;
    int nPort = 0;
    bool bInRecovery = false;
    bool bReplayLagKnown = false;
    double dReplayLagSeconds = 0;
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

    // The server that answered this thread's last statement on this
    // connection; false when the engine does not tell or none ran yet.
    virtual bool LastServer(ServerReport& /*report*/) { return false; }
};

// What an open asks of an engine besides the connection string.
struct OpenOptions {
    bool bReadOnly = false;   // no writes through this connection
};

// The engines.
std::unique_ptr<Connection> OpenSqlite(const ConnectString& connect, const OpenOptions& options);
std::unique_ptr<Connection> OpenOdbc(const ConnectString& connect, const OpenOptions& options);
std::unique_ptr<Connection> OpenPostgres(const ConnectString& connect, const OpenOptions& options);

}  // namespace QelDb
