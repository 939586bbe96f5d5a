// SPDX-License-Identifier: Apache-2.0
// Cursor.cpp - a query's rows on a PostgreSQL session: streamed from a
// server cursor a batch at a time, or taken whole as a prepared statement's
// result.
#include "Cursor.h"

#include "PgApi.h"

#include <string_view>

#include "../../internal/CursorFailure.h"
#include "../../internal/SpareSlot.h"
#include "../../internal/ValueRules.h"
#include "BinaryValue.h"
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

// A standby cancels a query whose locks or snapshot its replay needs
// (40001), or one that holds a buffer the replay waits for (40P01).
bool IsRecoveryConflict(const CString& strSqlState)
{
    return strSqlState == _T("40001") || strSqlState == _T("40P01");
}

// What a statement sent, read to its end: its first rows and its first
// failure (either may be null); every other result is dropped, and nothing is
// kept when reading raises (the server stayed silent).
struct Results {
    PGresult* pRows = nullptr;
    PGresult* pFailure = nullptr;
};

Results TakeResults(Session& session, const What& what) QEL_REQUIRES(session.Mutex())
{
    Results results;
    try {
        while (PGresult* pResult = session.NextResult(&what)) {
            const ExecStatusType eStatus = PQresultStatus(pResult);
            if (eStatus == PGRES_TUPLES_OK && results.pRows == nullptr)
                results.pRows = pResult;
            else if (eStatus != PGRES_COMMAND_OK && eStatus != PGRES_TUPLES_OK && results.pFailure == nullptr)
                results.pFailure = pResult;
            else
                PQclear(pResult);
        }
    }
    catch (...) {
        PQclear(results.pRows);
        PQclear(results.pFailure);
        throw;
    }
    return results;
}

// A query's rows. A query that gave many rows on this session before, or
// that runs here for the first time, streams: a cursor is declared over it on
// the server and fetched kRowsPerFetch rows at a time, the next batch asked
// for as soon as one arrives, so that a list of any length holds a batch at a
// time. The cursor's snapshot is taken once the query holds its table's
// locks, so a list that waited for a reload (the table emptied and filled in
// one transaction) reads the reload's rows, never the emptied table. One that
// gave a few rows runs as its prepared statement, spared the server's parse
// and plan, and is taken whole. Values come in the binary format when every
// column is an integer or text, else as text. Every result's columns are
// checked against the statement's description: a table altered in between
// raises rather than be read by the old types.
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

    // Closed before its end, a list waits for no more than the batch on its
    // way, at most query_timeout, and ends its transaction without waiting,
    // so that no lock of it outlives it; a server that stays silent has its
    // connection given up (the server ends the transaction). Inside the
    // caller's transaction, whose locks are the caller's, the batch and the
    // cursor's CLOSE are left to the session's next statement.
    ~PgCursor() override
    {
        if (m_pResult != nullptr)
            PQclear(m_pResult);
        if (m_bAllTaken)
            return;   // nothing of it is left on the session
        Session& session = *m_claim;
        Lock<SessionMutex> lock(session.Mutex());
        if (m_stream.bArriving) {
            if (m_stream.bOwnTransaction)
                FinishOwnTransaction(session);
            else
                session.Owe(m_stream.Closing());
            Stop(session);
        }
    }

    bool Next() override
    {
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
            PGresult* pBatch = TakeBatch(session);
            if (pBatch == nullptr) {
                End();
                return false;
            }
            if (PQntuples(pBatch) > 0) {
                m_pResult = pBatch;
                m_nRow = 0;
                m_nRows = PQntuples(pBatch);
                ++m_nDelivered;
                m_bOnRow = true;
                return true;
            }
            PQclear(pBatch);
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
    // Runs the query and takes its first result, or its cursor's first batch.
    template <typename Key>
    void Open(Session& session, const Key& key, const std::vector<std::int64_t>& anParams)
        QEL_REQUIRES(session.Mutex())
    {
        const What what(_T("Cannot run query"), session.Description(), &key);
        session.Ready(what);
        const bool bInTransaction = session.InTransaction();
        // A session that turns out broken once the statement is sent (a
        // server restarted since), a statement the server no longer takes as
        // prepared or whose columns changed (its table altered), or one not
        // found where it was prepared (behind a transaction pooler) gets
        // another try: no row has reached the caller yet, and a query changes
        // nothing. So does, once, one that a standby cancelled for a recovery
        // conflict (its replay needed what the query held), on another server
        // where the string allows one. Inside the caller's transaction none
        // is tried again: the failure ended that transaction.
        bool bNamesForgotten = false;
        bool bConflictTried = false;
        for (int nTry = 0;; ++nTry) {
            try {
                if (nTry > 0) {
                    session.Ready(what);   // what the failed try left owed first
                    m_bDone = false;       // a failed try ended its rows, not this one's
                    m_bCursor = false;
                }
                m_pPrepared = session.Prepare(key, static_cast<int>(anParams.size()));
                const long long nLast = m_pPrepared->nLastRows;
                const bool bFew = nLast >= 0 && nLast <= kFewRows && m_pPrepared->bDescribed;
                m_bBinary = m_pPrepared->nFormat == 1;
                if (bFew)
                    RunWhole(session, anParams, what);
                else
                    RunCursor(session, anParams, what);
                return;
            }
            catch (const CDBException& e) {
                if (m_stream.bArriving || nTry >= 3)
                    throw;   // unfinished: the caller's handler makes the session start afresh
                const bool bLost = session.Lost();
                const bool bConflict = IsRecoveryConflict(e.m_strSqlState);
                if (bConflict && (bConflictTried || bInTransaction))
                    throw;
                bConflictTried = bConflictTried || bConflict;
                if (bLost && !bInTransaction) {
                    session.Reconnect(what, bConflict);
                    continue;
                }
                if (bConflict) {
                    if (session.HasOtherServers())
                        session.Reconnect(what, true);
                    continue;
                }
                if (!bLost && session.IsNamedStatementLost(e)) {
                    session.SendTextFromNowOn();
                    continue;
                }
                if (!bLost && e.m_strSqlState == _T("0A000") && m_pPrepared) {
                    session.Forget(m_pPrepared);
                    continue;
                }
                // 42P01, 42703: no such table or column, as the names were
                // spelt when the session looked them up.
                if (!bLost && (e.m_strSqlState == _T("42P01") || e.m_strSqlState == _T("42703")) && m_pPrepared &&
                    !bNamesForgotten && session.ForgetNames(m_pPrepared)) {
                    bNamesForgotten = true;
                    continue;
                }
                throw;
            }
        }
    }

    // The prepared statement, its result taken whole with the end of the
    // statement: the session is free for others while the caller reads it.
    void RunWhole(Session& session, const std::vector<std::int64_t>& anParams, const What& what)
        QEL_REQUIRES(session.Mutex())
    {
        session.Send(*m_pPrepared, anParams, what);
        const Results results = TakeResults(session, what);
        PGresult* const pRows = results.pRows;
        PGresult* const pFailure = results.pFailure;
        if (pFailure != nullptr) {
            PQclear(pRows);
            Raise(session, pFailure, what);
        }
        if (pRows == nullptr)
            AfxThrowDBException(what.Text() + _T(": the server sent no rows"));
        if (!session.Describes(*m_pPrepared, pRows)) {
            PQclear(pRows);
            session.ColumnsChanged(what);
        }
        try {
            session.KeepUtf8(what, true);
        }
        catch (...) {
            PQclear(pRows);
            throw;
        }
        m_bDone = true;
        m_bAllTaken = true;
        m_pPrepared->nLastRows = PQntuples(pRows);
        Start(pRows);
    }

    // A cursor over the query, and its first batch.
    void RunCursor(Session& session, const std::vector<std::int64_t>& anParams, const What& what)
        QEL_REQUIRES(session.Mutex())
    {
        // Also a new try after a first one failed, which ended its rows.
        m_bDone = false;
        m_nDelivered = 0;
        m_bCursor = true;
        m_stream.nRead = 0;
        m_stream.aPending.clear();
        m_stream.strFailure.Empty();
        session.SendCursor(*m_pPrepared, anParams, m_stream, what);
        m_stream.bArriving = true;
        m_stream.pClaim = &m_claim;
        session.Attach(&m_stream);
        Start(TakeBatch(session, &what));
    }

    // Stands before the first row of pRows (none when null).
    void Start(PGresult* pRows) noexcept
    {
        m_pResult = pRows;
        m_nRows = pRows != nullptr ? PQntuples(pRows) : 0;
        m_nRow = -1;   // the first Next stands on row 0
        if (pRows != nullptr && m_nRows == 0) {
            PQclear(pRows);
            m_pResult = nullptr;
        }
        if (pRows == nullptr)
            m_bDone = true;
    }

    What ReadWhat() const { return What(_T("Cannot read query"), m_claim->Description(), &m_pPrepared->key.strSql); }

    // The cursor's next batch of rows, from what was taken into memory for
    // it or from the session; null once there are no more. The batch on its
    // way is read whole, then the next one asked for, or the cursor ended.
    PGresult* TakeBatch(Session& session, const What* pOpening = nullptr) QEL_REQUIRES(session.Mutex())
    {
        const What what = pOpening != nullptr ? *pOpening : ReadWhat();
        while (m_stream.nRead < m_stream.aPending.size()) {
            PGresult* pResult = m_stream.aPending[m_stream.nRead++];
            const ExecStatusType eStatus = PQresultStatus(pResult);
            if (eStatus == PGRES_COMMAND_OK) {
                PQclear(pResult);
                continue;
            }
            if (eStatus != PGRES_TUPLES_OK)
                Raise(session, pResult, what);
            if (!session.Describes(*m_pPrepared, pResult)) {
                PQclear(pResult);
                m_bDone = true;
                session.ColumnsChanged(what);
            }
            return pResult;
        }
        if (!m_stream.strFailure.IsEmpty()) {
            m_bDone = true;
            AfxThrowDBException(what.Text() + _T(": ") + m_stream.strFailure, m_stream.strFailureState);
        }
        if (!m_stream.bArriving)
            return nullptr;

        PGresult* pBatch = nullptr;
        try {
            const Results results = TakeResults(session, what);
            pBatch = results.pRows;
            PGresult* const pFailure = results.pFailure;
            if (pFailure != nullptr) {
                PQclear(pBatch);
                pBatch = nullptr;
                // Nothing is on its way: the failed transaction of its own ends.
                if (m_stream.bOwnTransaction)
                    session.SendAndForget("ROLLBACK", what);
                Stop(session);
                Raise(session, pFailure, what);
            }
            if (pBatch != nullptr && !session.Describes(*m_pPrepared, pBatch))
                session.ColumnsChanged(what);
            session.KeepUtf8(what, true);
            if (pBatch != nullptr && PQntuples(pBatch) == kRowsPerFetch) {
                session.SendText("FETCH " + std::to_string(kRowsPerFetch) + " FROM " + m_stream.strCursor, what);
            } else {
                session.SendAndForget(m_stream.Closing(), what);
                Stop(session);
            }
        }
        catch (...) {
            PQclear(pBatch);
            if (m_stream.bArriving) {
                // Failed between statements: the cursor is ended before the
                // session's next one, or the session starts afresh.
                if (session.Lost())
                    session.Abandon();
                else
                    session.SendAndForget(m_stream.Closing(), what);
                Stop(session);
            }
            m_bDone = true;
            throw;
        }
        return pBatch;
    }

    void FinishOwnTransaction(Session& session) noexcept QEL_REQUIRES(session.Mutex())
    {
        try {
            const What what = ReadWhat();
            while (PGresult* pResult = session.NextResult(&what))
                PQclear(pResult);
            if (!session.Lost()) {
                session.SendAndForget(m_stream.Closing(), what);
                return;
            }
        }
        catch (...) {
            // Silent past query_timeout (its statement is being cancelled).
        }
        session.GiveUp();
    }

    // No more rows arrive for this cursor, and its session may serve others.
    void Stop(Session& session) noexcept QEL_REQUIRES(session.Mutex())
    {
        m_stream.bArriving = false;
        session.Detach(&m_stream);
        GiveBack(m_stream);
    }

    // The end of the rows: how many there were tells the next run of the
    // statement how to fetch them.
    void End() noexcept
    {
        m_bDone = true;
        m_pPrepared->nLastRows = m_nDelivered;
    }

    // Raises a failed result, which ends the rows.
    [[noreturn]] void Raise(Session& session, PGresult* pResult, const What& what) QEL_REQUIRES(session.Mutex())
    {
        const CString strState = session.SqlState(pResult);
        const CString strFailure = session.ServerMessage(pResult);
        PQclear(pResult);
        m_bDone = true;
        AfxThrowDBException(what.Text() + _T(": ") + strFailure, strState);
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

    // A value of the current row of the result.
    Field FieldAt(int nColumn) const
    {
        if (!m_bOnRow)
            NoRow(nColumn);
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
    bool m_bCursor = false;          // the rows come from a server cursor
    bool m_bBinary = false;          // values in the binary format
    bool m_bOnRow = false;           // a row is current: m_nRow of m_pResult
    PGresult* m_pResult = nullptr;   // holds the current row
    int m_nRow = -1;
    int m_nRows = 0;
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
