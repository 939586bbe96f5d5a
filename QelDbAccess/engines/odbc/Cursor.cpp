// SPDX-License-Identifier: Apache-2.0
// Cursor.cpp - a query's rows on an ODBC session, over a prepared statement
// kept for the next query with the same text.
#include "Cursor.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>

#include "../../internal/CursorFailure.h"
#include "../../internal/ValueRules.h"
#include "Binding.h"
#include "OdbcApi.h"
#include "Query.h"
#include "Session.h"
#include "../../internal/ThreadSafety.h"

namespace QelDb {
namespace Odbc {
namespace {

// A query's cursor over a prepared statement of its session: one taken from
// the session's idle ones when the same text ran before, so that a query that
// comes again costs the server no new parse and plan, and the driver no round
// trips to prepare and describe.
//
// Thread safety: one thread at a time, as every cursor; each call on its
// statement handle is made under its session's lock, which other cursors and
// the connection take too.
class OdbcCursor final : public Cursor {
public:
    OdbcCursor(std::shared_ptr<Session> pSession, const CString& strSql, const std::vector<std::int64_t>& anParams)
        : m_pSession(std::move(pSession))
    {
        Lock<QelDb::Mutex> lock(m_pSession->Mutex());
        m_nDrops = m_pSession->Drops();
        try {
            m_pQuery = m_pSession->TakeIdle(strSql);
            if (m_pQuery) {
                try {
                    Run(anParams, false);
                    return;
                }
                catch (const CDBException&) {
                    // A statement prepared earlier may no longer fit its table
                    // (a server refuses a cached plan whose columns changed):
                    // once more, prepared afresh.
                    m_pQuery.reset();
                }
            }
            m_pQuery = Prepare(strSql);
            Run(anParams, true);
        }
        catch (...) {
            m_pQuery.reset();   // still under the lock
            throw;
        }
    }

    ~OdbcCursor() override
    {
        Lock<QelDb::Mutex> lock(m_pSession->Mutex());
        if (m_bBroken || !SQL_SUCCEEDED(SQLFreeStmt(m_pQuery->hStmt, SQL_CLOSE))) {
            m_pQuery.reset();
            return;
        }
        m_pSession->KeepIdle(std::move(m_pQuery), m_nDrops);
    }

    // Fetches the row with its bound columns only; the others are read when
    // asked for.
    bool Next() override
    {
        const bool bHadRow = m_bRow;
        m_bRow = false;
        if (m_bDone)
            return false;
        Lock<QelDb::Mutex> lock(m_pSession->Mutex());
        PreparedQuery& query = *m_pQuery;
        if (bHadRow && !query.bLearnt) {
            query.bLearnt = true;
            query.bRebind = true;
        }
        if (query.bRebind) {
            query.bRebind = false;
            Bind();
        }
        const SQLRETURN rc = SQLFetch(query.hStmt);
        if (rc == SQL_NO_DATA) {
            // Let the server drop the result now rather than when the cursor goes.
            m_bDone = true;
            SQLFreeStmt(query.hStmt, SQL_CLOSE);
            return false;
        }
        if (!SQL_SUCCEEDED(rc)) {
            m_bBroken = true;
            Fail(_T("Cannot fetch a row of ") + What(), rc);
        }
        m_nTaken = 0;
        m_bRow = true;
        return true;
    }

    int ColumnCount() const override { return static_cast<int>(m_pQuery->aColumns.size()); }

    const CString& ColumnName(int nColumn) const override { return ColumnAt(nColumn).strName; }

    IntRead ReadInt64(int nColumn, std::int64_t& nValue) override
    {
        const ResultColumn& column = CurrentValue(nColumn);
        if (column.bNull)
            return IntRead::Null;
        if (column.binding == Binding::Integer) {
            nValue = static_cast<std::int64_t>(column.nInteger);
            return IntRead::Ok;
        }
        if (column.kind == Kind::Bytes)
            return IntRead::NotInteger;   // nothing to decode
        tstring_view text(reinterpret_cast<const TCHAR*>(column.pText), column.nUnits);
        if (column.pUtf8 != nullptr) {
            m_strDecoded.SetUtf8(std::string_view(column.pUtf8, column.nBytes));
            text = m_strDecoded.View();
        }
        return IntegerFromColumnText(column.kind, text, nValue);
    }

    bool ReadText(int nColumn, CString& strValue) override
    {
        const ResultColumn& column = CurrentValue(nColumn);
        if (column.bNull) {
            strValue.Empty();
            return false;
        }
        if (column.binding == Binding::Integer) {
            FormatDecimal(static_cast<std::int64_t>(column.nInteger), strValue);
            return true;
        }
        if (column.pUtf8 != nullptr)
            strValue.SetUtf8(std::string_view(column.pUtf8, column.nBytes));
        else
            strValue.SetString(reinterpret_cast<LPCTSTR>(column.pText), static_cast<int>(column.nUnits));
        return true;
    }

private:
    CString What() const { return What(m_pQuery->strSql); }
    CString What(const CString& strSql) const
    {
        return _T("query '") + strSql + _T("' on ") + m_pSession->Description();
    }

    [[noreturn]] void Fail(const CString& strWhat, SQLRETURN nRet) const QEL_REQUIRES(m_pSession->Mutex())
    {
        Raise(strWhat, SQL_HANDLE_STMT, m_pQuery->hStmt, nRet);
    }

    // The session learns of every failure whether it lost the connection.
    [[noreturn]] void Raise(const CString& strWhat, SQLSMALLINT nHandleType, SQLHANDLE hHandle, SQLRETURN nRet) const
        QEL_REQUIRES(m_pSession->Mutex())
    {
        try {
            ThrowOdbc(strWhat, nHandleType, hHandle, nRet, m_pSession->GetSecrets());
        }
        catch (const CDBException& e) {
            m_pSession->NoteFailure(e);
            throw;
        }
    }

    std::unique_ptr<PreparedQuery> Prepare(const CString& strSql) QEL_REQUIRES(m_pSession->Mutex())
    {
        auto pQuery = std::make_unique<PreparedQuery>();
        pQuery->strSql = strSql;
        pQuery->pLink = m_pSession->CurrentLink();
        SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, m_pSession->Dbc(), &pQuery->hStmt);
        if (!SQL_SUCCEEDED(rc)) {
            pQuery->hStmt = SQL_NULL_HSTMT;
            Raise(_T("Cannot make a statement on ") + m_pSession->Description(), SQL_HANDLE_DBC, m_pSession->Dbc(),
                  rc);
        }
        rc = SQLPrepareW(pQuery->hStmt, WideArg(pQuery->strSql), SQL_NTS);
        if (!SQL_SUCCEEDED(rc))
            Raise(_T("Cannot prepare ") + What(strSql), SQL_HANDLE_STMT, pQuery->hStmt, rc);
        return pQuery;
    }

    // Binds the parameters, runs the statement and, when it was just
    // prepared, learns its result columns. A statement run again keeps its
    // columns: a server that changed them since refuses to run it, and it is
    // then prepared afresh.
    void Run(const std::vector<std::int64_t>& anParams, bool bPrepared) QEL_REQUIRES(m_pSession->Mutex())
    {
        PreparedQuery& query = *m_pQuery;
        const SQLHSTMT hStmt = query.hStmt;
        // Values that fit go as INTEGER: every driver compares those with an
        // integer column; only larger ones need BIGINT. Each parameter is bound
        // once, to storage the statement keeps, and again only when a value
        // needs the other width.
        query.aParams.resize(anParams.size());
        SQLRETURN rc = SQL_SUCCESS;
        for (std::size_t i = 0; i < anParams.size(); ++i) {
            Param& param = query.aParams[i];
            const std::int64_t n = anParams[i];
            const auto nNumber = static_cast<SQLUSMALLINT>(i + 1);
            const int nBits = FitsInt32(n) ? 32 : 64;
            if (nBits == 32)
                param.n32 = static_cast<SQLINTEGER>(n);
            else
                param.n64 = static_cast<SQLBIGINT>(n);
            if (param.nBoundBits == nBits)
                continue;
            param.nBoundBits = 0;
            if (nBits == 32)
                rc = SQLBindParameter(hStmt, nNumber, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &param.n32, 0,
                                      &param.nIndicator);
            else
                rc = SQLBindParameter(hStmt, nNumber, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &param.n64, 0,
                                      &param.nIndicator);
            if (!SQL_SUCCEEDED(rc))
                Fail(_T("Cannot bind parameter ") + Decimal(nNumber) + _T(" of ") + What(), rc);
            param.nBoundBits = nBits;
        }

        rc = SQLExecute(hStmt);
        if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA)
            Fail(_T("Cannot run ") + What(), rc);
        if (bPrepared)
            Describe();
    }

    // After the first run of a statement.
    void Describe() QEL_REQUIRES(m_pSession->Mutex())
    {
        PreparedQuery& query = *m_pQuery;
        SQLSMALLINT nColumns = 0;
        SQLRETURN rc = SQLNumResultCols(query.hStmt, &nColumns);
        if (!SQL_SUCCEEDED(rc))
            Fail(_T("Cannot describe the result of ") + What(), rc);
        const auto nCount = static_cast<std::size_t>(std::max<SQLSMALLINT>(nColumns, 0));
        bool bChanged = nCount != query.aColumns.size();
        query.aColumns.resize(nCount);
        SQLWCHAR szShort[128];
        std::vector<SQLWCHAR> aLong;
        for (std::size_t i = 0; i < nCount; ++i) {
            const auto nNumber = static_cast<SQLUSMALLINT>(i + 1);
            SQLWCHAR* pName = szShort;
            SQLSMALLINT nRoom = static_cast<SQLSMALLINT>(sizeof szShort / sizeof szShort[0]);
            SQLSMALLINT nNameLength = 0, nType = 0, nDigits = 0, nNullable = 0;
            SQLULEN nSize = 0;
            for (;;) {
                rc = SQLDescribeColW(query.hStmt, nNumber, pName, nRoom, &nNameLength, &nType, &nSize, &nDigits,
                                     &nNullable);
                if (!SQL_SUCCEEDED(rc))
                    Fail(_T("Cannot describe column ") + Decimal(nNumber) + _T(" of ") + What(), rc);
                if (nNameLength < nRoom)
                    break;
                aLong.resize(static_cast<std::size_t>(nNameLength) + 1);
                pName = aLong.data();
                nRoom = static_cast<SQLSMALLINT>(aLong.size());
            }
            const std::size_t nNameUnits = static_cast<std::size_t>(std::max<SQLSMALLINT>(nNameLength, 0));
            ResultColumn& column = query.aColumns[i];
            if (column.nType != nType || column.nSize != nSize ||
                column.strName.View() != tstring_view(reinterpret_cast<const TCHAR*>(pName), nNameUnits)) {
                column.strName = FromWide(pName, nNameUnits);
                column.nType = nType;
                column.nSize = nSize;
                column.bBits = IsBitField(query.hStmt, i, nType);
                column.bUnsigned64 = IsUnsigned64(query.hStmt, i, nType);
                column.kind = column.bBits ? Kind::Integer : KindOf(nType);
                column.bWanted = false;
                bChanged = true;
            }
        }
        if (bChanged) {
            query.bLearnt = false;
            query.bRebind = false;
            Bind();
        }
    }

    void Bind() QEL_REQUIRES(m_pSession->Mutex()) { BindColumns(*m_pQuery, *m_pSession); }

    const ResultColumn& ColumnAt(int nColumn) const
    {
        if (nColumn < 0 || static_cast<std::size_t>(nColumn) >= m_pQuery->aColumns.size())
            FailNoSuchColumn(m_pQuery->strSql, m_pSession->Description(), nColumn,
                             static_cast<int>(m_pQuery->aColumns.size()));
        return m_pQuery->aColumns[static_cast<std::size_t>(nColumn)];
    }

    // The column's value in the current row. Many drivers deliver columns
    // only in increasing order: every column before it that is not taken yet
    // is taken on the way, so that one asked for later is still there.
    const ResultColumn& CurrentValue(int nColumn)
    {
        ColumnAt(nColumn);   // in range
        ResultColumn& column = m_pQuery->aColumns[static_cast<std::size_t>(nColumn)];
        if (!m_bRow)
            FailNoCurrentRow(m_pQuery->strSql, m_pSession->Description(), nColumn);
        if (!column.bWanted) {
            column.bWanted = true;
            if (column.binding == Binding::None)
                m_pQuery->bRebind = true;
        }
        const auto nLast = static_cast<std::size_t>(nColumn);
        if (nLast < m_nTaken)
            return column;
        std::unique_lock<QelDb::Mutex> lock(m_pSession->Mutex(), std::defer_lock);
        for (; m_nTaken <= nLast; ++m_nTaken)
            Take(m_nTaken, lock);
        return column;
    }

    // The value of column i from its binding, or with SQLGetData under the
    // lock, which is taken the first time it is needed. That lock, held on
    // some paths only, is beyond the analysis: ReadColumn's need of it is
    // met by the owns_lock test just before the call.
    void Take(std::size_t i, std::unique_lock<QelDb::Mutex>& lock) QEL_NO_THREAD_SAFETY_ANALYSIS
    {
        ResultColumn& column = m_pQuery->aColumns[i];
        if (column.binding != Binding::None) {
            if (column.nIndicator == SQL_NULL_DATA) {
                column.bNull = true;
                column.nUnits = 0;
                return;
            }
            if (column.binding == Binding::Integer) {
                column.bNull = false;
                return;
            }
            if (column.binding == Binding::Utf8) {
                if (column.nIndicator >= 0 && static_cast<std::size_t>(column.nIndicator) <= column.bytes.size()) {
                    column.bNull = false;
                    column.pUtf8 = column.bytes.data();
                    column.nBytes = static_cast<std::size_t>(column.nIndicator);
                    return;
                }
                // Longer than the driver said it could be: read in full.
            } else if (column.nIndicator >= 0 &&
                static_cast<std::size_t>(column.nIndicator) / sizeof(SQLWCHAR) < column.bound.size()) {
                column.bNull = false;
                column.pText = column.bound.data();
                column.nUnits = static_cast<std::size_t>(column.nIndicator) / sizeof(SQLWCHAR);
                column.pUtf8 = nullptr;
                return;
            }
            // Longer than the driver said it could be: read in full.
        }
        if (!lock.owns_lock())
            lock.lock();
        ReadColumn(i);
    }

    // Long values come in parts: each call fills the room it is given and
    // says how much is left, until the last part fits.
    void ReadColumn(std::size_t i) QEL_REQUIRES(m_pSession->Mutex())
    {
        constexpr std::size_t kFirstRoom = 256;
        ResultColumn& column = m_pQuery->aColumns[i];
        if (column.bBits) {
            ReadBits(i);
            return;
        }
        std::vector<SQLWCHAR>& buffer = column.read;
        const auto nNumber = static_cast<SQLUSMALLINT>(i + 1);
        std::size_t nHave = 0;
        if (buffer.size() < kFirstRoom)
            buffer.resize(kFirstRoom);
        for (;;) {
            const std::size_t nRoom = buffer.size() - nHave - 1;   // units besides the terminator
            SQLLEN nIndicator = 0;
            const SQLRETURN rc = SQLGetData(m_pQuery->hStmt, nNumber, SQL_C_WCHAR, buffer.data() + nHave,
                                            static_cast<SQLLEN>((nRoom + 1) * sizeof(SQLWCHAR)), &nIndicator);
            if (rc == SQL_NO_DATA && nHave > 0)
                break;
            if (!SQL_SUCCEEDED(rc)) {
                // The row is lost: no later read may take a part of it.
                m_bBroken = true;
                m_bRow = false;
                Fail(_T("Cannot read column '") + column.strName + _T("' of ") + What(), rc);
            }
            if (nIndicator == SQL_NULL_DATA) {
                column.bNull = true;
                column.nUnits = 0;
                return;
            }
            if (nIndicator != SQL_NO_TOTAL && nIndicator >= 0 &&
                static_cast<std::size_t>(nIndicator) / sizeof(SQLWCHAR) <= nRoom) {
                nHave += static_cast<std::size_t>(nIndicator) / sizeof(SQLWCHAR);
                break;
            }
            nHave += nRoom;
            std::size_t nNeed = buffer.size() * 2;
            if (nIndicator != SQL_NO_TOTAL && nIndicator >= 0)
                nNeed = std::max(nNeed, nHave + static_cast<std::size_t>(nIndicator) / sizeof(SQLWCHAR) - nRoom + 1);
            buffer.resize(nNeed);
        }
        column.bNull = false;
        column.pText = buffer.data();
        column.nUnits = nHave;
        column.pUtf8 = nullptr;
    }

    // A bit field's bytes, most significant first, as the decimal text of
    // their unsigned value, which the value rules then read as any integer's
    // text (beyond 63 bits: out of range).
    void ReadBits(std::size_t i) QEL_REQUIRES(m_pSession->Mutex())
    {
        ResultColumn& column = m_pQuery->aColumns[i];
        unsigned char bytes[8] = {};
        SQLLEN nIndicator = 0;
        const SQLRETURN rc = SQLGetData(m_pQuery->hStmt, static_cast<SQLUSMALLINT>(i + 1), SQL_C_BINARY, bytes,
                                        sizeof bytes, &nIndicator);
        if (!SQL_SUCCEEDED(rc) || rc == SQL_SUCCESS_WITH_INFO) {
            // The row is lost: no later read may take a part of it.
            m_bBroken = true;
            m_bRow = false;
            if (SQL_SUCCEEDED(rc))
                AfxThrowDBException(_T("Cannot read column '") + column.strName + _T("' of ") + What() +
                                    _T(": a bit field of more than 64 bits"));
            Fail(_T("Cannot read column '") + column.strName + _T("' of ") + What(), rc);
        }
        column.bNull = nIndicator == SQL_NULL_DATA;
        column.nUnits = 0;
        if (column.bNull)
            return;
        std::uint64_t nValue = 0;
        for (SQLLEN n = 0; n < nIndicator && n < static_cast<SQLLEN>(sizeof bytes); ++n)
            nValue = nValue << 8 | bytes[n];
        TCHAR digits[24];
        std::size_t nDigits = 0;
        do {
            digits[nDigits++] = static_cast<TCHAR>(_T('0') + nValue % 10);
            nValue /= 10;
        } while (nValue != 0);
        column.read.resize(nDigits + 1);
        for (std::size_t n = 0; n < nDigits; ++n)
            column.read[n] = static_cast<SQLWCHAR>(digits[nDigits - 1 - n]);
        column.pText = column.read.data();
        column.nUnits = nDigits;
        column.pUtf8 = nullptr;
    }

    const std::shared_ptr<Session> m_pSession;
    std::unique_ptr<PreparedQuery> m_pQuery;   // never null once constructed
    CString m_strDecoded;   // UTF-8 text decoded to be read as an integer
    bool m_bRow = false;
    std::size_t m_nTaken = 0;   // the current row's columns before this one are taken
    bool m_bDone = false;
    bool m_bBroken = false;   // a failed call left the statement unfit to keep
    std::uint64_t m_nDrops = 0;   // the session's Drops() when the statement was taken
};

}  // namespace

std::unique_ptr<Cursor> OpenCursor(std::shared_ptr<Session> pSession, const CString& strSql,
                                   const std::vector<std::int64_t>& anParams)
{
    return std::make_unique<OdbcCursor>(std::move(pSession), strSql, anParams);
}

}  // namespace Odbc
}  // namespace QelDb
