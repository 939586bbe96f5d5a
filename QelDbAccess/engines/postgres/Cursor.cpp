// SPDX-License-Identifier: Apache-2.0
// Cursor.cpp - a query's rows on a PostgreSQL session: streamed as a binary
// COPY, taken whole as a prepared statement's result, or row by row.
#include "Cursor.h"

#include "PgApi.h"

#include <string_view>

#include "../../internal/CursorFailure.h"
#include "../../internal/SpareSlot.h"
#include "../../internal/ValueRules.h"
#include "CopyRow.h"
#include "Pool.h"
#include "Session.h"

namespace QelDb {
namespace Pg {
namespace {

// A query whose last run on a session gave at most this many rows runs as a
// prepared statement and is taken whole; others stream (see PgCursor).
constexpr long long kFewRows = 64;

class PgCursor;
SpareBlock<PgCursor> g_spareCursor;

// A query's rows. A query that gave many rows on this session before, or
// that runs here for the first time, streams: it is sent as a COPY of its
// rows in the binary format, which libpq hands over one row at a time as one
// buffer each, so that a list of any length holds only the row being read and
// costs little more per row than the row itself. One that gave a few rows
// runs as its prepared statement, spared the server's parse and plan, and is
// taken whole. A query with columns that are neither integers nor text runs
// as its prepared statement with its results as text, row by row (libpq's
// single-row mode) until it is known to give a few.
class PgCursor final : public Cursor {
public:
    // A lookup opens and closes a cursor: the memory of the last one closed
    // serves the next.
    static void* operator new(std::size_t nBytes) { return g_spareCursor.Allocate(nBytes); }
    static void operator delete(void* p) noexcept { g_spareCursor.Deallocate(p); }

    // key: the query's text, or the shape of a record set's query.
    template <typename Key>
    PgCursor(const std::shared_ptr<Pool>& pPool, const Key& key, const std::vector<std::int64_t>& anParams)
        : m_claim(pPool, false)
    {
        Session& session = *m_claim;
        Lock<SessionMutex> lock(session.Mutex());
        try {
            Open(session, key, anParams);
        }
        catch (...) {
            if (m_stream.bArriving) {
                session.Abandon();
                Stop(session);
            }
            throw;
        }
    }

    ~PgCursor() override
    {
        // What libpq handed over is the cursor's own.
        if (m_pResult != nullptr)
            PQclear(m_pResult);
        if (m_pRow != nullptr)
            PQfreemem(m_pRow);
        if (m_bAllTaken)
            return;   // nothing of it is left on the session
        Session& session = *m_claim;
        Lock<SessionMutex> lock(session.Mutex());
        if (m_stream.bArriving) {
            // Closed before its end: the server is asked to stop sending.
            if (PGcancel* pCancel = PQgetCancel(session.Conn())) {
                char szError[256];
                PQcancel(pCancel, szError, sizeof szError);
                PQfreeCancel(pCancel);
            }
            try {
                Drain(session);
            }
            catch (const CDBException&) {
                // The session is connected afresh before its next statement.
            }
        }
    }

    bool Next() override
    {
        if (m_bCopy)
            return NextCopyRow();
        if (m_pResult != nullptr && ++m_nRow < m_nRows) {
            ++m_nDelivered;
            m_bOnRow = true;
            return true;
        }
        m_bOnRow = false;
        if (m_pResult != nullptr) {
            PQclear(m_pResult);
            m_pResult = nullptr;
        }
        if (m_bDone)
            return false;
        Session& session = *m_claim;
        Lock<SessionMutex> lock(session.Mutex());
        for (;;) {
            PGresult* pResult = TakeResult(session);
            if (pResult == nullptr) {
                End();
                return false;
            }
            if (!IsRows(pResult))
                Fail(session, pResult);
            if (PQntuples(pResult) > 0) {
                m_pResult = pResult;
                m_nRow = 0;
                m_nRows = PQntuples(pResult);
                ++m_nDelivered;
                m_bOnRow = true;
                return true;
            }
            PQclear(pResult);   // the end of a result in single-row mode
        }
    }

    int ColumnCount() const override { return static_cast<int>(m_pPrepared->aColumns.size()); }

    const CString& ColumnName(int nColumn) const override
    {
        ColumnAt(nColumn);   // in range
        return m_pPrepared->astrNames[static_cast<std::size_t>(nColumn)];
    }

    const CString* ColumnNames() const noexcept override { return m_pPrepared->astrNames.data(); }

    IntRead ReadInt64(int nColumn, std::int64_t& nValue) override
    {
        const Column& column = ColumnAt(nColumn);
        const Field field = FieldAt(nColumn);
        if (field.p == nullptr)
            return IntRead::Null;
        if (column.kind == Kind::Integer && m_bBinary) {
            nValue = BigEndian(field.p, field.n);
            return IntRead::Ok;
        }
        return IntegerFromColumnText(column.kind, std::string_view(field.p, static_cast<std::size_t>(field.n)), nValue);
    }

    bool ReadText(int nColumn, CString& strValue) override
    {
        const Column& column = ColumnAt(nColumn);
        const Field field = FieldAt(nColumn);
        if (field.p == nullptr) {
            strValue.Empty();
            return false;
        }
        if (column.kind == Kind::Integer && m_bBinary)
            FormatDecimal(BigEndian(field.p, field.n), strValue);
        else
            strValue.SetUtf8(std::string_view(field.p, static_cast<std::size_t>(field.n)));
        return true;
    }

private:
    // Runs the query and takes its first result, or the first row of its COPY.
    template <typename Key>
    void Open(Session& session, const Key& key, const std::vector<std::int64_t>& anParams)
        QEL_REQUIRES(session.Mutex())
    {
        const What what(_T("Cannot run query"), session.Description(), &key);
        session.Ready(what);
        const bool bInTransaction = session.InTransaction();
        // A session that turns out broken once the statement is sent (a
        // server restarted since), or a statement the server no longer takes
        // as prepared (its table changed), gets one more try: no row has
        // reached the caller yet, and a query changes nothing.
        for (int nTry = 0;; ++nTry) {
            try {
                m_pPrepared = session.Prepare(key, static_cast<int>(anParams.size()));
                const long long nLast = m_pPrepared->nLastRows;
                const bool bFew = nLast >= 0 && nLast <= kFewRows;
                m_bCopy = m_pPrepared->nFormat == 1 && !bFew;
                m_bBinary = m_pPrepared->nFormat == 1;
                if (m_bCopy) {
                    session.Validate(*m_pPrepared, what);
                    session.SendCopy(*m_pPrepared, anParams, what);
                } else {
                    session.Send(*m_pPrepared, anParams, !bFew, what);
                }
                if (m_bCopy)
                    m_aFields.assign(m_pPrepared->aColumns.size(), Field());
                m_stream.nRead = m_stream.nRowsRead = 0;
                m_stream.aPending.clear();
                m_stream.aRows.clear();
                m_stream.bArriving = true;
                m_stream.pClaim = &m_claim;
                session.Attach(&m_stream);
                PGresult* pFirst = TakeResult(session);
                if (pFirst == nullptr || IsRows(pFirst)) {
                    Start(session, pFirst);
                    return;
                }
                const CString strState = session.SqlState(pFirst);
                const CString strFailure = session.ServerMessage(pFirst);
                PQclear(pFirst);
                Drain(session);
                AfxThrowDBException(what.Text() + _T(": ") + strFailure, strState);
            }
            catch (const CDBException& e) {
                if (m_stream.bArriving)
                    throw;   // unfinished: the caller's handler makes the session start afresh
                const bool bLost = session.Lost();
                if (nTry == 0 && bLost && !bInTransaction) {
                    session.Reconnect(what);
                    continue;
                }
                if (nTry == 0 && !bLost && e.m_strSqlState == _T("0A000") && m_pPrepared) {
                    session.Forget(m_pPrepared);
                    continue;
                }
                throw;
            }
        }
    }

    bool IsRows(const PGresult* pResult) const noexcept
    {
        const ExecStatusType eStatus = PQresultStatus(pResult);
        return m_bCopy ? eStatus == PGRES_COPY_OUT : eStatus == PGRES_SINGLE_TUPLE || eStatus == PGRES_TUPLES_OK;
    }

    What ReadWhat() const { return What(_T("Cannot read query"), m_claim->Description(), &m_pPrepared->key.strSql); }

    // The next result of this cursor, from what was taken into memory for it
    // or from the session.
    PGresult* TakeResult(Session& session) QEL_REQUIRES(session.Mutex())
    {
        if (m_stream.nRead < m_stream.aPending.size())
            return m_stream.aPending[m_stream.nRead++];
        if (!m_stream.bArriving)
            return nullptr;
        PGresult* pResult = nullptr;
        try {
            const What what = ReadWhat();
            pResult = session.NextResult(&what);
        }
        catch (...) {
            Stop(session);
            throw;
        }
        if (pResult == nullptr)
            Stop(session);
        return pResult;
    }

    // The next row of this cursor's COPY and its length, or -1 when the rows
    // are done.
    int TakeCopyRow(Session& session, char** ppRow) QEL_REQUIRES(session.Mutex())
    {
        if (m_stream.nRowsRead < m_stream.aRows.size()) {
            const auto& row = m_stream.aRows[m_stream.nRowsRead++];
            *ppRow = row.first;
            return row.second;
        }
        if (!m_stream.bCopyRows)
            return -1;
        int nBytes = -1;
        try {
            const What what = ReadWhat();
            nBytes = session.NextCopyRow(ppRow, &what);
        }
        catch (...) {
            Stop(session);
            throw;
        }
        if (nBytes < 0)
            m_stream.bCopyRows = false;
        return nBytes;
    }

    // No more rows arrive for this cursor, and its session may serve others.
    void Stop(Session& session) noexcept QEL_REQUIRES(session.Mutex())
    {
        m_stream.bArriving = false;
        m_stream.bCopyRows = false;
        session.Detach(&m_stream);
        GiveBack(m_stream);
    }

    // Discards the rest of the rows and results.
    void Drain(Session& session) QEL_REQUIRES(session.Mutex())
    {
        char* pRow = nullptr;
        while (TakeCopyRow(session, &pRow) >= 0)
            PQfreemem(pRow);
        while (PGresult* pResult = TakeResult(session))
            PQclear(pResult);
    }

    // The first result is in. A result taken whole holds every row: the end
    // of the statement is read at once, and the session is free for others
    // while the caller reads the rows.
    void Start(Session& session, PGresult* pFirst) QEL_REQUIRES(session.Mutex())
    {
        if (m_bCopy) {
            PQclear(pFirst);
            m_stream.bCopyRows = true;
            m_bHeader = true;
            return;
        }
        if (pFirst != nullptr && PQresultStatus(pFirst) == PGRES_TUPLES_OK) {
            // A statement gives no result after its rows but a failure.
            while (PGresult* pResult = TakeResult(session)) {
                PQclear(pFirst);
                Fail(session, pResult);
            }
            m_bDone = true;
            m_bAllTaken = true;
            m_pPrepared->nLastRows = PQntuples(pFirst);
        }
        m_pResult = pFirst;
        m_nRows = pFirst != nullptr ? PQntuples(pFirst) : 0;
        m_nRow = -1;   // the first Next stands on row 0
        if (pFirst != nullptr && m_nRows == 0) {
            PQclear(pFirst);
            m_pResult = nullptr;
        }
        if (pFirst == nullptr)
            m_bDone = true;
    }

    // The end of the rows: how many there were tells the next run of the
    // statement how to fetch them.
    void End() noexcept
    {
        m_bDone = true;
        m_pPrepared->nLastRows = m_nDelivered;
    }

    // Raises a failed result, which ends the rows.
    [[noreturn]] void Fail(Session& session, PGresult* pResult) QEL_REQUIRES(session.Mutex())
    {
        const CString strState = session.SqlState(pResult);
        const CString strFailure = session.ServerMessage(pResult);
        PQclear(pResult);
        m_bDone = true;
        try {
            Drain(session);
        }
        catch (const CDBException&) {
            // The first failure is the one to tell.
        }
        AfxThrowDBException(ReadWhat().Text() + _T(": ") + strFailure, strState);
    }

    bool NextCopyRow()
    {
        if (m_pRow != nullptr) {
            PQfreemem(m_pRow);
            m_pRow = nullptr;
        }
        m_bOnRow = false;
        if (m_bDone)
            return false;
        Session& session = *m_claim;
        Lock<SessionMutex> lock(session.Mutex());
        for (;;) {
            char* pRow = nullptr;
            const int nBytes = TakeCopyRow(session, &pRow);
            if (nBytes < 0) {
                // How the COPY ended: its result, then the end of its results.
                while (PGresult* pResult = TakeResult(session)) {
                    if (PQresultStatus(pResult) != PGRES_COMMAND_OK)
                        Fail(session, pResult);
                    PQclear(pResult);
                }
                if (!m_stream.strFailure.IsEmpty()) {
                    m_bDone = true;
                    AfxThrowDBException(ReadWhat().Text() + _T(": ") + m_stream.strFailure, m_stream.strFailureState);
                }
                End();
                return false;
            }
            m_pRow = pRow;
            if (SplitCopyRow(nBytes)) {
                ++m_nDelivered;
                m_bOnRow = true;
                return true;
            }
            PQfreemem(m_pRow);
            m_pRow = nullptr;
        }
    }

    // False when the buffer holds no row.
    bool SplitCopyRow(int nBytes)
    {
        const CopyRow row = Pg::SplitCopyRow(m_pRow, nBytes, m_bHeader, m_aFields.data(), m_aFields.size());
        if (row == CopyRow::Malformed)
            Malformed();
        m_bHeader = false;
        return row == CopyRow::Row;
    }

    [[noreturn]] void Malformed() const
    {
        AfxThrowDBException(ReadWhat().Text() + _T(": the server sent a row that does not fit the query's columns"));
    }

    const Column& ColumnAt(int nColumn) const
    {
        const std::vector<Column>& aColumns = m_pPrepared->aColumns;
        if (nColumn < 0 || static_cast<std::size_t>(nColumn) >= aColumns.size())
            OutOfRange(nColumn);
        return aColumns[static_cast<std::size_t>(nColumn)];
    }

    [[noreturn, gnu::noinline, gnu::cold]] void OutOfRange(int nColumn) const
    {
        FailNoSuchColumn(m_pPrepared->key.strSql, m_claim->Description(), nColumn,
                         static_cast<int>(m_pPrepared->aColumns.size()));
    }

    // A value of the current row: of the COPY row as split, or of the result.
    Field FieldAt(int nColumn) const
    {
        if (!m_bOnRow)
            NoRow(nColumn);
        if (m_bCopy)
            return m_aFields[static_cast<std::size_t>(nColumn)];
        // Only an empty value may be NULL: asked only then.
        const int nLength = PQgetlength(m_pResult, m_nRow, nColumn);
        if (nLength == 0 && PQgetisnull(m_pResult, m_nRow, nColumn))
            return Field();
        return {PQgetvalue(m_pResult, m_nRow, nColumn), nLength};
    }

    [[noreturn, gnu::noinline, gnu::cold]] void NoRow(int nColumn) const
    {
        FailNoCurrentRow(m_pPrepared->key.strSql, m_claim->Description(), nColumn);
    }

    Claim m_claim;
    std::shared_ptr<Prepared> m_pPrepared;
    Stream m_stream;
    bool m_bCopy = false;            // the rows come from a COPY
    bool m_bBinary = false;          // values in the binary format
    bool m_bHeader = false;          // the COPY's header is still to come
    bool m_bOnRow = false;           // a row is current: of the COPY, or m_nRow of m_pResult
    PGresult* m_pResult = nullptr;   // holds the current row of a result
    int m_nRow = -1;
    int m_nRows = 0;
    char* m_pRow = nullptr;          // the current COPY row, libpq's
    std::vector<Field> m_aFields;    // of the current COPY row
    long long m_nDelivered = 0;
    bool m_bDone = false;
    bool m_bAllTaken = false;   // every result is the cursor's: it needs its session no more
};

}  // namespace

std::unique_ptr<Cursor> OpenCursor(const std::shared_ptr<Pool>& pPool, const CString& strSql,
                                   const std::vector<std::int64_t>& anParams)
{
    return std::make_unique<PgCursor>(pPool, strSql, anParams);
}

std::unique_ptr<Cursor> OpenCursor(const std::shared_ptr<Pool>& pPool, const QueryShape& shape,
                                   const std::vector<std::int64_t>& anParams)
{
    return std::make_unique<PgCursor>(pPool, shape, anParams);
}

}  // namespace Pg
}  // namespace QelDb
