// SPDX-License-Identifier: Apache-2.0
// BenchPostgres.cpp - the PostgreSQL floor: libpq by hand, with text results
// turned into UTF-16 as a caller that wants CString-like text must; and the
// ways libpq can stream a list, by hand, to choose the engine's from.
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "BenchRecords.h"

namespace QelBench {

// Reads PLUGINS rows through libpq and turns their UTF-8 text into UTF-16 with AssignUtf8.
// RawLibpq waits for a whole result in text format, prepared or not, while StreamingLibpq takes
// binary values and fetches lists by COPY, by cursor or row by row. Both connect in the
// constructor and own the connection until destruction. A PGresult must be cleared by whoever
// holds it, and a connection's results must be read to the end before the next command is sent.
void AssignUtf8(std::u16string& out, const char* p, std::size_t n)
{
    // Every byte makes at most one UTF-16 unit.
    out.resize(n);
    char16_t* q = out.data();
    const auto* s = reinterpret_cast<const unsigned char*>(p);
    const auto* const end = s + n;
    while (s < end) {
        const unsigned char b = *s;
        if (b < 0x80) {
            *q++ = b;
            ++s;
            continue;
        }
        char32_t cp = 0;
        int nTrail = 0;
        // The high bits of the lead byte tell how many trail bytes follow, and its low bits start
        // the code point: C3 A9 gives 3, then 3 << 6 | 0x29 = U+00E9. A stray trail byte or a lead
        // of F8 and above gets -1.
        if ((b & 0xE0) == 0xC0)
            cp = b & 0x1Fu, nTrail = 1;
        else if ((b & 0xF0) == 0xE0)
            cp = b & 0x0Fu, nTrail = 2;
        else if ((b & 0xF8) == 0xF0)
            cp = b & 0x07u, nTrail = 3;
        else
            nTrail = -1;
        int i = 1;
        // Stops early at the end of input or at a byte that is not a trail byte, so i exceeds
        // nTrail only when the sequence is complete.
        for (; nTrail > 0 && i <= nTrail && s + i < end && (s[i] & 0xC0) == 0x80; ++i)
            cp = (cp << 6) | (s[i] & 0x3Fu);
        // A broken sequence becomes one U+FFFD, and reading resumes at the byte that broke it: for
        // E2 82 41, i is 2, so 41 is read next as 'A'.
        if (nTrail < 0 || i <= nTrail) {
            *q++ = 0xFFFD;
            s += nTrail < 0 ? 1 : i;
            continue;
        }
        // Beyond the 16-bit range a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600,
        // which gives D83D and DE00. Four bytes make two units, so the buffer still suffices.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            *q++ = static_cast<char16_t>(0xD800 + (cp >> 10));
            *q++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            *q++ = static_cast<char16_t>(cp);
        }
        s += nTrail + 1;
    }
    // Cuts the string from its upper bound to the units really written.
    out.resize(static_cast<std::size_t>(q - out.data()));
}

namespace {

// This pointer is compared by address, not by text, to choose the statement name, so callers must
// pass the constant itself.
const char* const kListSql = "SELECT ID, NAME, TYPE, GUID FROM PLUGINS WHERE TYPE = $1";
const char* const kLookupSql = "SELECT ID, NAME, TYPE, GUID FROM PLUGINS WHERE ID = $1";

// Parses a text-format value. A NULL has length 0, so nothing is parsed and the result is 0.
std::int32_t Int(const PGresult* pResult, int nRow, int nColumn)
{
    const char* p = PQgetvalue(pResult, nRow, nColumn);
    std::int32_t n = 0;
    std::from_chars(p, p + PQgetlength(pResult, nRow, nColumn), n);
    return n;
}

void Text(std::u16string& out, const PGresult* pResult, int nRow, int nColumn)
{
    AssignUtf8(out, PQgetvalue(pResult, nRow, nColumn), static_cast<std::size_t>(PQgetlength(pResult, nRow, nColumn)));
}

class RawLibpq final : public RecordContender<Record> {
public:
    RawLibpq(const std::string& strConnInfo, bool bPrepared)
        : m_pConn(PQconnectdb(strConnInfo.c_str())), m_bPrepared(bPrepared)
    {
        // PQconnectdb hands back a connection object even when it fails, so it still needs
        // PQfinish. The message lives in that object and is copied first.
        if (PQstatus(m_pConn) != CONNECTION_OK) {
            const std::string strWhy = PQerrorMessage(m_pConn);
            PQfinish(m_pConn);
            throw std::runtime_error("cannot connect to PostgreSQL: " + strWhy);
        }
        for (const char* pszSql : {kListSql, kLookupSql}) {
            if (!bPrepared)
                break;
            // No parameter types are given, so the server infers them from the compared column.
            PGresult* pResult = PQprepare(m_pConn, pszSql == kListSql ? "list" : "lookup", pszSql, 1, nullptr);
            const bool bOk = PQresultStatus(pResult) == PGRES_COMMAND_OK;
            PQclear(pResult);
            if (!bOk) {
                const std::string strWhy = PQerrorMessage(m_pConn);
                PQfinish(m_pConn);
                throw std::runtime_error("cannot prepare on PostgreSQL: " + strWhy);
            }
        }
    }
    ~RawLibpq() override { PQfinish(m_pConn); }

    std::int32_t Lookup(std::int32_t id) override
    {
        PGresult* pResult = Exec(kLookupSql, id);
        const int nRows = PQntuples(pResult);
        for (int i = 0; i < nRows; ++i) {
            m_record.id = Int(pResult, i, 0);
            Text(m_record.name, pResult, i, 1);
            m_record.type = Int(pResult, i, 2);
            Text(m_record.guid, pResult, i, 3);
        }
        PQclear(pResult);
        return m_record.id;
    }

private:
    // Runs one of the two queries and waits for all its rows. The caller owns the returned result
    // and must clear it; a failed one is cleared here before the throw.
    PGresult* Exec(const char* pszSql, std::int32_t nParam)
    {
        // Holds the digits that apszValues points to, so it must live until the query call
        // returns.
        const std::string strParam = std::to_string(nParam);
        const char* apszValues[1] = {strParam.c_str()};
        PGresult* pResult =
            m_bPrepared ? PQexecPrepared(m_pConn, pszSql == kListSql ? "list" : "lookup", 1, apszValues, nullptr,
                                         nullptr, 0)
                        : PQexecParams(m_pConn, pszSql, 1, nullptr, apszValues, nullptr, nullptr, 0);
        if (PQresultStatus(pResult) != PGRES_TUPLES_OK) {
            // The error text belongs to the connection, so it can still be read after the result
            // is cleared.
            PQclear(pResult);
            throw std::runtime_error(std::string("PostgreSQL query failed: ") + PQerrorMessage(m_pConn));
        }
        return pResult;
    }

    void ListInto(std::vector<Record>& list, std::int32_t type) override
    {
        PGresult* pResult = Exec(kListSql, type);
        const int nRows = PQntuples(pResult);
        for (int i = 0; i < nRows; ++i) {
            Record record;
            record.id = Int(pResult, i, 0);
            Text(record.name, pResult, i, 1);
            record.type = Int(pResult, i, 2);
            Text(record.guid, pResult, i, 3);
            list.push_back(std::move(record));
        }
        PQclear(pResult);
    }

    PGconn* m_pConn;
    const bool m_bPrepared;
};

// A list streamed by hand, each way libpq offers on a server of this age,
// with values in the binary format (integers as 4 bytes, text as UTF-8):
//  - Copy: COPY (SELECT ...) TO STDOUT (FORMAT binary), one buffer a row;
//  - Cursor: a binary cursor in a transaction, FETCHed kRowsPerFetch rows at
//    a time, the next FETCH sent before the rows of the last are read;
//  - SingleRow: the prepared statement in single-row mode, one result a row.
// Lookups are raw libpq's.
enum class Streaming { Copy, Cursor, SingleRow };

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters: 00 00 01 02 gives 258, and FF FF FF FF gives -1. The shifts are done unsigned, so a
// high top byte cannot overflow a signed int.
std::int32_t BigEndian32(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::int32_t>((std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) |
                                     (std::uint32_t{u[2]} << 8) | std::uint32_t{u[3]});
}

class StreamingLibpq final : public RecordContender<Record> {
public:
    // Also serves as the end test in ListByCursor: a batch smaller than this is the last.
    static constexpr int kRowsPerFetch = 1000;

    StreamingLibpq(const std::string& strConnInfo, Streaming eHow)
        : m_pConn(PQconnectdb(strConnInfo.c_str())), m_eHow(eHow)
    {
        if (PQstatus(m_pConn) != CONNECTION_OK) {
            const std::string strWhy = PQerrorMessage(m_pConn);
            PQfinish(m_pConn);
            throw std::runtime_error("cannot connect to PostgreSQL: " + strWhy);
        }
        // Only this mode runs a prepared list; the other two write the type into the SQL text.
        if (eHow == Streaming::SingleRow)
            Check(PQprepare(m_pConn, "list", kListSql, 1, nullptr), PGRES_COMMAND_OK);
    }
    ~StreamingLibpq() override { PQfinish(m_pConn); }

    std::int32_t Lookup(std::int32_t id) override
    {
        const std::string strParam = std::to_string(id);
        const char* apszValues[1] = {strParam.c_str()};
        // The final 1 asks for binary results, which FromResult depends on.
        PGresult* pResult = PQexecParams(m_pConn, kLookupSql, 1, nullptr, apszValues, nullptr, nullptr, 1);
        Check(pResult, PGRES_TUPLES_OK, false);
        for (int i = 0; i < PQntuples(pResult); ++i)
            m_record = FromResult(pResult, i);
        PQclear(pResult);
        return m_record.id;
    }

private:
    // Takes over pResult: a wrong status clears it and throws, and a right one clears it too
    // unless bClear is false, when the caller goes on to read and clear it.
    void Check(PGresult* pResult, ExecStatusType eWanted, bool bClear = true)
    {
        if (PQresultStatus(pResult) != eWanted) {
            PQclear(pResult);
            throw std::runtime_error(std::string("PostgreSQL: ") + PQerrorMessage(m_pConn));
        }
        if (bClear)
            PQclear(pResult);
    }

    // Needs binary results with the columns in the order ID, NAME, TYPE, GUID and with 4-byte
    // integers. The texts are copied, so the record outlives the result.
    static Record FromResult(const PGresult* pResult, int nRow)
    {
        Record record;
        record.id = BigEndian32(PQgetvalue(pResult, nRow, 0));
        AssignUtf8(record.name, PQgetvalue(pResult, nRow, 1), static_cast<std::size_t>(PQgetlength(pResult, nRow, 1)));
        record.type = BigEndian32(PQgetvalue(pResult, nRow, 2));
        AssignUtf8(record.guid, PQgetvalue(pResult, nRow, 3), static_cast<std::size_t>(PQgetlength(pResult, nRow, 3)));
        return record;
    }

    void ListInto(std::vector<Record>& list, std::int32_t type) override
    {
        switch (m_eHow) {
        case Streaming::Copy:
            return ListByCopy(list, type);
        case Streaming::Cursor:
            return ListByCursor(list, type);
        case Streaming::SingleRow:
            return ListBySingleRows(list, type);
        }
    }

    void ListByCopy(std::vector<Record>& list, std::int32_t type)
    {
        // COPY takes no parameters, so the type goes into the text; being an integer, it adds only
        // digits and perhaps a sign.
        const std::string strSql = "COPY (SELECT ID, NAME, TYPE, GUID FROM PLUGINS WHERE TYPE = " +
                                   std::to_string(type) + ") TO STDOUT (FORMAT binary)";
        Check(PQexec(m_pConn, strSql.c_str()), PGRES_COPY_OUT);
        char* pRow = nullptr;
        bool bHeader = true;
        // Each positive return hands over a new buffer, freed in the loop's step so that continue
        // frees it as well.
        for (int nBytes; (nBytes = PQgetCopyData(m_pConn, &pRow, 0)) > 0; PQfreemem(pRow)) {
            const char* p = pRow + (bHeader ? 19 : 0);   // the signature, flags and an empty extension
            bHeader = false;
            // A row starts with a 2-byte field count, 00 04 here, while the end marker is FF FF.
            // For an empty list the first buffer holds the header and then this marker.
            if (pRow + nBytes - p < 2 || p[0] == '\xff')
                continue;   // the end marker
            p += 2;
            Record record;
            std::int32_t anLength[4];
            const char* apField[4];
            // Each field is a 4-byte length followed by its data: an integer has length 4, so p
            // advances by 8. The pointers lead into pRow and hold only until it is freed.
            for (int i = 0; i < 4; ++i) {
                anLength[i] = BigEndian32(p);
                apField[i] = p + 4;
                p += 4 + (anLength[i] > 0 ? anLength[i] : 0);
            }
            record.id = BigEndian32(apField[0]);
            AssignUtf8(record.name, apField[1], static_cast<std::size_t>(anLength[1]));
            record.type = BigEndian32(apField[2]);
            AssignUtf8(record.guid, apField[3], static_cast<std::size_t>(anLength[3]));
            list.push_back(std::move(record));
        }
        // The connection accepts a new asynchronous command only after PQgetResult has returned
        // null.
        while (PGresult* pResult = PQgetResult(m_pConn))
            PQclear(pResult);
    }

    void ListByCursor(std::vector<Record>& list, std::int32_t type)
    {
        // Three statements travel in one message, which saves round trips. The cursor needs the
        // transaction to outlive its DECLARE, and BINARY makes FETCH return what FromResult reads.
        const std::string strSql = "BEGIN; DECLARE list BINARY CURSOR FOR SELECT ID, NAME, TYPE, GUID FROM PLUGINS "
                                   "WHERE TYPE = " + std::to_string(type) + "; FETCH " +
                                   std::to_string(kRowsPerFetch) + " FROM list";
        const std::string strFetch = "FETCH " + std::to_string(kRowsPerFetch) + " FROM list";
        PQsendQuery(m_pConn, strSql.c_str());
        for (;;) {
            PGresult* pRows = nullptr;
            // BEGIN and DECLARE report PGRES_COMMAND_OK and are just checked; the rows of FETCH
            // are kept in pRows.
            while (PGresult* pResult = PQgetResult(m_pConn)) {
                if (PQresultStatus(pResult) == PGRES_TUPLES_OK) {
                    PQclear(pRows);
                    pRows = pResult;
                } else {
                    Check(pResult, PGRES_COMMAND_OK);
                }
            }
            const int nRows = pRows != nullptr ? PQntuples(pRows) : 0;
            // A full batch may have more behind it: 2500 rows come as 1000, 1000 and 500, while
            // 2000 rows take a third, empty FETCH to find the end.
            const bool bMore = nRows == kRowsPerFetch;
            // Sent before the rows are converted, so the server works on the next batch meanwhile.
            // This is allowed because the loop above has read the previous command to its null
            // result.
            PQsendQuery(m_pConn, bMore ? strFetch.c_str() : "COMMIT");
            for (int i = 0; i < nRows; ++i)
                list.push_back(FromResult(pRows, i));
            PQclear(pRows);
            if (!bMore)
                break;
        }
        // Reads the result of COMMIT, which also closes the cursor, so the name "list" is free for
        // the next call.
        while (PGresult* pResult = PQgetResult(m_pConn))
            Check(pResult, PGRES_COMMAND_OK);
    }

    void ListBySingleRows(std::vector<Record>& list, std::int32_t type)
    {
        const std::string strParam = std::to_string(type);
        const char* apszValues[1] = {strParam.c_str()};
        PQsendQueryPrepared(m_pConn, "list", 1, apszValues, nullptr, nullptr, 1);
        // Has to come straight after the send and before the first PQgetResult; otherwise the mode
        // is not switched on.
        PQsetSingleRowMode(m_pConn);
        while (PGresult* pResult = PQgetResult(m_pConn)) {
            // After the last row a successful query sends one more result, PGRES_TUPLES_OK with no
            // rows, which is only cleared.
            if (PQresultStatus(pResult) == PGRES_SINGLE_TUPLE)
                list.push_back(FromResult(pResult, 0));
            PQclear(pResult);
        }
    }

    PGconn* m_pConn;
    Streaming m_eHow;
};

}  // namespace

std::unique_ptr<Contender> MakeRawLibpq(const std::string& strConnInfo)
{
    return std::make_unique<RawLibpq>(strConnInfo, false);
}

std::unique_ptr<Contender> MakeRawLibpqPrepared(const std::string& strConnInfo)
{
    return std::make_unique<RawLibpq>(strConnInfo, true);
}

// Text other than "copy" or "cursor" selects SingleRow.
std::unique_ptr<Contender> MakeStreamingLibpq(const std::string& strConnInfo, const std::string& strHow)
{
    const Streaming eHow = strHow == "copy" ? Streaming::Copy
                           : strHow == "cursor" ? Streaming::Cursor
                                                : Streaming::SingleRow;
    return std::make_unique<StreamingLibpq>(strConnInfo, eHow);
}

}  // namespace QelBench
