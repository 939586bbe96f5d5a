// SPDX-License-Identifier: Apache-2.0
// BenchContenders.h - every way of reading the registry that the benchmarks
// compare, behind one small interface, so that each benchmark body is the same
// for all of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace QelBench {

// A record as the checks see it, whatever the contender delivers: text widened
// to UTF-16.
struct CheckRow {
    std::int32_t id = 0;
    std::u16string name;
    std::int32_t type = 0;
    std::u16string guid;
};

// One contender: it opens its connection when made, outside any timing, and
// then does the two jobs as often as it is asked.
class Contender {
public:
    virtual ~Contender() = default;

    // Every plug-in of one type into the contender's own vector, which keeps
    // its storage from call to call. Returns the number of records.
    virtual std::size_t List(std::int32_t type) = 0;
    // The same into a vector that lives only for this call: what a caller
    // without a vector to reuse pays, for the peak-memory and new-vector jobs.
    virtual std::size_t ListOnce(std::int32_t type) = 0;
    // The plug-in with this id into the contender's one record. Returns the id
    // the record then holds.
    virtual std::int32_t Lookup(std::int32_t id) = 0;

    // For the checks after a benchmark: record i of the last List, and the
    // record of the last Lookup.
    virtual CheckRow Listed(std::size_t i) const = 0;
    virtual CheckRow LookedUp() const = 0;
};

// Ours: PluginManager over a CQelDatabase opened read-only on this connection
// string (UTF-8), on whichever engine the string names.
std::unique_ptr<Contender> MakePluginManager(const std::string& strConnect);

// sqlite3 by hand: prepared, bound, stepped and finalised in every call, text
// read with sqlite3_column_text16 into std::u16string.
std::unique_ptr<Contender> MakeRawSqlite(const std::string& strPath);
// The same with both statements prepared once and only reset between calls.
std::unique_ptr<Contender> MakeRawSqlitePrepared(const std::string& strPath);
// The same prepared once, the text read as UTF-8 and widened by AssignUtf8.
std::unique_ptr<Contender> MakeRawSqliteUtf8Prepared(const std::string& strPath);
// SQLiteCpp as its documentation shows: a Statement per query, std::string
// (UTF-8) from getColumn.
std::unique_ptr<Contender> MakeSqliteCpp(const std::string& strPath);
// SQLiteCpp with both Statements made once and reset between calls, and, with
// bNoMutex, SQLite's own locking of each call off (OPEN_NOMUTEX).
std::unique_ptr<Contender> MakeSqliteCppKept(const std::string& strPath, bool bNoMutex);

// SOCI as its documentation shows, over one session: a prepared statement
// with into() and use() for the list, a one-line query for the lookup; text in
// UTF-8. strBackend is "sqlite3", "postgresql" or "mysql" (MariaDB),
// strConnect its connect string.
std::unique_ptr<Contender> MakeSoci(const std::string& strBackend, const std::string& strConnect);
// The same with both statements prepared once, into() and use() bound to the
// contender's own members, executed again for each call.
std::unique_ptr<Contender> MakeSociPrepared(const std::string& strBackend, const std::string& strConnect);

// libpq by hand: PQexecParams per call, text results decoded to std::u16string.
std::unique_ptr<Contender> MakeRawLibpq(const std::string& strConnInfo);
// The same with both statements prepared once (PQprepare, PQexecPrepared).
std::unique_ptr<Contender> MakeRawLibpqPrepared(const std::string& strConnInfo);
// A list streamed by libpq by hand with binary values, strHow being "copy"
// (a binary COPY of the query), "cursor" (a binary cursor FETCHed in batches)
// or "single_row" (the prepared statement in single-row mode): the ways the
// engine could read a list, side by side. Lookups as raw libpq's, in binary.
std::unique_ptr<Contender> MakeStreamingLibpq(const std::string& strConnInfo, const std::string& strHow);
// ODBC by hand on the driver the ODBC engine uses: both statements prepared
// once, the four columns bound, text as UTF-16. Not a floor of the report but
// the driver's own share of the ODBC engine's time.
std::unique_ptr<Contender> MakeRawOdbc(const std::string& strConnect);

// UTF-8 to UTF-16, as a hand-written reader of UTF-8 results would convert:
// replaces out's contents, reusing its storage. Ill-formed input becomes U+FFFD.
void AssignUtf8(std::u16string& out, const char* p, std::size_t n);
inline std::u16string FromUtf8(const std::string& s)
{
    std::u16string out;
    AssignUtf8(out, s.data(), s.size());
    return out;
}

}  // namespace QelBench
