// SPDX-License-Identifier: Apache-2.0
// MultiFilterRecordset.cpp - the forward-only record set with integer filters.
#include "MultiFilterRecordset.h"

#include "QelDatabase.h"
#include "internal/RecordsetImpl.h"
#include "internal/SpareSlot.h"

namespace {

using Impl = QelDb::RecordsetState;

// The engines' filter values are the public ones, converted where those are checked.
static_assert(static_cast<int>(QelDb::CompareOp::Equal) == CMultiFilterRecordset::opEqual &&
              static_cast<int>(QelDb::CompareOp::NotEqual) == CMultiFilterRecordset::opNotEqual &&
              static_cast<int>(QelDb::CompareOp::Less) == CMultiFilterRecordset::opLess &&
              static_cast<int>(QelDb::CompareOp::LessOrEqual) == CMultiFilterRecordset::opLessOrEqual &&
              static_cast<int>(QelDb::CompareOp::Greater) == CMultiFilterRecordset::opGreater &&
              static_cast<int>(QelDb::CompareOp::GreaterOrEqual) == CMultiFilterRecordset::opGreaterOrEqual,
              "the comparison operators have the public values");
static_assert(static_cast<int>(QelDb::FilterJoin::And) == CMultiFilterRecordset::filterAnd &&
              static_cast<int>(QelDb::FilterJoin::Or) == CMultiFilterRecordset::filterOr,
              "the filter types have the public values");

bool IsBlank(TCHAR ch) noexcept
{
    return ch == _T(' ') || ch == _T('\t');
}

// The state of the last record set destroyed, kept for the next one: callers
// build a record set per query, and a query of the shape before then finds
// its filters, parameters, column slots and names in storage it already has.
// TakeSpareImpl hands it over (null when there is none); KeepSpareImpl keeps
// pImpl when none is kept yet.
QelDb::SpareSlot<Impl> g_spareImpl;

std::unique_ptr<Impl> TakeSpareImpl() noexcept
{
    return std::unique_ptr<Impl>(g_spareImpl.Take());
}

void KeepSpareImpl(std::unique_ptr<Impl>& pImpl) noexcept
{
    if (g_spareImpl.Keep(pImpl.get()))
        pImpl.release();
}

// lpszColumn as a checked filter column name: a spare name equal to it,
// which was checked when it was first given, if there is one.
CString CheckedFilterName(Impl& impl, LPCTSTR lpszColumn)
{
    CString strName = impl.keptFilters.TakeName(lpszColumn);
    if (!strName.IsEmpty())
        return strName;
    QelDb::RequirePlainIdentifier(lpszColumn, _T("filter column name"));
    return CString(lpszColumn);
}

// The failures and the end of Move, out of line, so that moving to a row
// the engine has at hand needs no stack frame of its own.
[[noreturn, gnu::noinline, gnu::cold]] void FailMove(const Impl& impl, LPCTSTR lpszWhy)
{
    AfxThrowDBException(_T("Cannot move in the record set on table '") + impl.Table() + _T("': ") + lpszWhy);
}

[[gnu::noinline]] void ReleaseAtEnd(Impl& impl) noexcept
{
    impl.Release();
}

[[noreturn]] void FailOpen(const Impl& impl, LPCTSTR lpszWhy)
{
    AfxThrowDBException(_T("Cannot open a record set on table '") + impl.Table() + _T("': ") + lpszWhy);
}

// The steps of OpenForwardOnly.

// The database's live connection.
std::shared_ptr<QelDb::Connection> TakeConnection(Impl& impl)
{
    if (impl.pDatabase == nullptr)
        FailOpen(impl, _T("no database was given"));
    try {
        return impl.knownConnection.Get(*impl.pDatabase);
    }
    catch (const CDBException&) {
        FailOpen(impl, _T("the database is not open"));
    }
}

// The slots sized for the cursor's columns and named as it names them;
// false when the columns are not those of the last open, whose reads were
// learnt. Kept beside the values, so that finding a column by name calls no
// engine at all.
bool TakeColumns(Impl& impl, const QelDb::Cursor& cursor, bool bRow)
{
    // Sized after the first step: that is when the engine knows its columns for sure.
    const auto nColumns = static_cast<std::size_t>(cursor.ColumnCount());
    bool bSameColumns = impl.aSlots.size() == nColumns;
    impl.aSlots.resize(nColumns);
    impl.nLastColumn = -1;
    if (!bRow)
        return bSameColumns;
    // Names whose text is the very text the slots hold already are the same
    // columns as at the last open.
    const CString* pNames = cursor.ColumnNames();
    QelDb::Slot* pSlot = impl.aSlots.data();
    for (std::size_t i = 0; i < nColumns; ++i, ++pSlot) {
        const CString& strName = pNames != nullptr ? pNames[i] : cursor.ColumnName(static_cast<int>(i));
        if (pSlot->name.Text().GetString() != strName.GetString()) {
            pSlot->name.Assign(strName);
            bSameColumns = false;
        }
    }
    return bSameColumns;
}

// The record set stands on the cursor's first row.
void StandOnFirstRow(Impl& impl, std::shared_ptr<QelDb::Connection>&& pConnection,
                     std::unique_ptr<QelDb::Cursor>&& pCursor) noexcept
{
    impl.NextRow();
    impl.pConnection = std::move(pConnection);
    impl.pCursor = std::move(pCursor);
    impl.pHeld = impl.pCursor->Held();
}

}  // namespace

CMultiFilterRecordset::CMultiFilterRecordset(LPCTSTR lpszTable, CQelDatabase* pDatabase)
{
    std::unique_ptr<Impl> pImpl = TakeSpareImpl();
    // The spare's table name was checked when it was given; an equal one
    // keeps the text it shares with the engine's statements.
    if (!pImpl || lpszTable == nullptr || !QelDb::SameSpelling(pImpl->Table(), lpszTable)) {
        QelDb::RequirePlainIdentifier(lpszTable, _T("table name"));
        if (!pImpl)
            pImpl = std::make_unique<Impl>();
        pImpl->query.shape.strTable = lpszTable;
    }
    pImpl->pDatabase = pDatabase;
    m_pImpl = std::move(pImpl);
}

CMultiFilterRecordset::~CMultiFilterRecordset()
{
    if (!m_pImpl)
        return;
    m_pImpl->Recycle();
    KeepSpareImpl(m_pImpl);
}

BOOL CMultiFilterRecordset::AddFilterInt(LPCTSTR lpszColumn, int nValue, ParamCompOperator eOperator,
                                         FilterType eType)
{
    Impl& impl = *m_pImpl;
    // Any int is a value of these enums; one unchecked matches no kept filter.
    const auto eOp = static_cast<QelDb::CompareOp>(eOperator);
    const auto eJoin = static_cast<QelDb::FilterJoin>(eType);
    std::vector<QelDb::IntFilter>& aFilters = impl.query.shape.aFilters;
    impl.query.anParams.push_back(nValue);
    try {
        // The filter the record set before had in this place: checked then.
        if (impl.keptFilters.TakeSame(aFilters, lpszColumn, eOp, eJoin))
            return TRUE;
        impl.keptFilters.GiveUpFrom(aFilters.size());
        CString strColumn = CheckedFilterName(impl, lpszColumn);
        if (eOperator < opEqual || eOperator > opGreaterOrEqual)
            AfxThrowDBException(_T("Cannot filter table '") + impl.Table() + _T("' on column '") + strColumn +
                                _T("': unknown comparison operator"));
        if (eType != filterAnd && eType != filterOr)
            AfxThrowDBException(_T("Cannot filter table '") + impl.Table() + _T("' on column '") + strColumn +
                                _T("': unknown filter type"));
        aFilters.push_back({std::move(strColumn), eOp, eJoin});
    }
    catch (...) {
        impl.query.anParams.pop_back();
        throw;
    }
    return TRUE;
}

void CMultiFilterRecordset::RemoveAllFilters()
{
    m_pImpl->RemoveFilters();
}

void CMultiFilterRecordset::BindColumns(LPCTSTR lpszCommaSeparated)
{
    if (lpszCommaSeparated == nullptr || *lpszCommaSeparated == 0) {
        m_pImpl->query.shape.astrColumns.clear();   // every column
        return;
    }
    std::vector<CString> astrColumns;
    const CString strList(lpszCommaSeparated);
    const int nLength = strList.GetLength();
    int nStart = 0;
    while (nStart <= nLength) {
        int nEnd = strList.Find(_T(','), nStart);
        if (nEnd < 0)
            nEnd = nLength;
        int nFirst = nStart;
        int nLast = nEnd;
        while (nFirst < nLast && IsBlank(strList[nFirst]))
            ++nFirst;
        while (nLast > nFirst && IsBlank(strList[nLast - 1]))
            --nLast;
        const CString strName = strList.Mid(nFirst, nLast - nFirst);
        QelDb::RequirePlainIdentifier(strName, _T("column name"));
        astrColumns.push_back(strName);
        nStart = nEnd + 1;
    }
    m_pImpl->query.shape.astrColumns = std::move(astrColumns);
}

BOOL CMultiFilterRecordset::OpenForwardOnly(LPCTSTR /*lpszReserved*/)
{
    Close();
    Impl& impl = *m_pImpl;
    std::shared_ptr<QelDb::Connection> pConnection = TakeConnection(impl);
    std::unique_ptr<QelDb::Cursor> pCursor = pConnection->Select(impl.query.shape, impl.query.anParams);
    const bool bRow = pCursor->Next();
    if (!TakeColumns(impl, *pCursor, bRow))
        impl.readOrder.Forget();
    // With no row the cursor is released at once; the set stays open at end of data.
    if (bRow)
        StandOnFirstRow(impl, std::move(pConnection), std::move(pCursor));
    SetCursorState(TRUE, !bRow, !bRow);
    return TRUE;
}

void CMultiFilterRecordset::Move(long nRows, WORD wFetchType)
{
    Impl& impl = *m_pImpl;
    if (!IsOpen())
        FailMove(impl, _T("it is not open"));
    const bool bForward = (wFetchType == SQL_FETCH_NEXT && nRows == 1) ||
                          (wFetchType == SQL_FETCH_RELATIVE && nRows >= 1);
    if (!bForward)
        FailMove(impl, _T("it only moves forward, by one row or more"));
    if (IsEOF())
        FailMove(impl, _T("it is already past the last row"));
    try {
        for (long i = 0; i < nRows; ++i) {
            if (!impl.pCursor->Next()) {
                ReleaseAtEnd(impl);
                SetCursorState(TRUE, FALSE, TRUE);
                return;
            }
            impl.NextRow();
        }
    }
    catch (...) {
        Close();
        throw;
    }
    SetCursorState(TRUE, FALSE, FALSE);
}

void CMultiFilterRecordset::Close()
{
    m_pImpl->Release();
    CRecordset::Close();
}
