// SPDX-License-Identifier: Apache-2.0
// MultiFilterRecordset.cpp - the forward-only record set with integer filters.
#include "MultiFilterRecordset.h"

#include "QelDatabase.h"
#include "internal/HandleCloses.h"
#include "internal/RecordsetImpl.h"
#include "internal/SpareSlot.h"

namespace {

using Impl = QelDb::RecordsetState;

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

// strName's text is lpszName's, unit for unit. strName, a checked name,
// holds no U+0000, so lpszName is read no further than its terminator.
bool SameName(const CString& strName, LPCTSTR lpszName) noexcept
{
    const int nLength = strName.GetLength();
    return QelDb::SameUnits(strName, lpszName) == nLength && lpszName[nLength] == 0;
}

// lpszColumn as a checked filter column name: a spare name equal to it,
// which was checked when it was first given, if there is one.
CString TakeName(Impl& impl, LPCTSTR lpszColumn)
{
    std::vector<CString>& astrSpare = impl.astrSpareNames;
    if (lpszColumn != nullptr) {
        for (std::size_t i = 0; i < astrSpare.size(); ++i) {
            if (SameName(astrSpare[i], lpszColumn)) {
                CString strName = std::move(astrSpare[i]);
                astrSpare.erase(astrSpare.begin() + static_cast<std::ptrdiff_t>(i));
                return strName;
            }
        }
    }
    QelDb::RequirePlainIdentifier(lpszColumn, _T("filter column name"));
    return CString(lpszColumn);
}

// The failures and the end of Move, out of line, so that moving to a row
// the engine has at hand needs no stack frame of its own.
[[noreturn, gnu::noinline, gnu::cold]] void FailMove(const Impl& impl, LPCTSTR lpszWhy)
{
    AfxThrowDBException(_T("Cannot move in the record set on table '") + impl.shape.strTable + _T("': ") + lpszWhy);
}

[[gnu::noinline]] void ReleaseAtEnd(Impl& impl) noexcept
{
    impl.Release();
}

// The connection the database gave a record set this state served before,
// when no handle has been closed since; null otherwise.
std::shared_ptr<QelDb::Connection> KnownConnection(const Impl& impl) noexcept
{
    if (impl.pKnownDatabase != impl.pDatabase ||
        impl.nKnownCloses != QelDb::g_nHandleCloses.load(std::memory_order_acquire))
        return nullptr;
    return impl.pKnownConnection.lock();
}

}  // namespace

CMultiFilterRecordset::CMultiFilterRecordset(LPCTSTR lpszTable, CQelDatabase* pDatabase)
{
    std::unique_ptr<Impl> pImpl = TakeSpareImpl();
    // The spare's table name was checked when it was given; an equal one
    // keeps the text it shares with the engine's statements.
    if (!pImpl || lpszTable == nullptr || !SameName(pImpl->shape.strTable, lpszTable)) {
        QelDb::RequirePlainIdentifier(lpszTable, _T("table name"));
        if (!pImpl)
            pImpl = std::make_unique<Impl>();
        pImpl->shape.strTable = lpszTable;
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
    std::vector<QelDb::IntFilter>& aFilters = impl.shape.aFilters;
    const std::size_t k = impl.nFilters;
    // The filter the record set before had in this place: checked then.
    if (k < aFilters.size() && aFilters[k].eOperator == eOperator && aFilters[k].eType == eType &&
        lpszColumn != nullptr && SameName(aFilters[k].strColumn, lpszColumn)) {
        impl.anParams.push_back(nValue);
        impl.nFilters = k + 1;
        return TRUE;
    }
    CString strColumn = TakeName(impl, lpszColumn);
    if (eOperator < opEqual || eOperator > opGreaterOrEqual)
        AfxThrowDBException(_T("Cannot filter table '") + impl.shape.strTable + _T("' on column '") +
                            CString(lpszColumn) + _T("': unknown comparison operator"));
    if (eType != filterAnd && eType != filterOr)
        AfxThrowDBException(_T("Cannot filter table '") + impl.shape.strTable + _T("' on column '") +
                            CString(lpszColumn) + _T("': unknown filter type"));
    impl.anParams.push_back(nValue);
    impl.DropFilters(k);
    try {
        aFilters.push_back({std::move(strColumn), eOperator, eType});
    }
    catch (...) {
        impl.anParams.pop_back();
        throw;
    }
    impl.nFilters = k + 1;
    return TRUE;
}

void CMultiFilterRecordset::RemoveAllFilters()
{
    // Kept to be found again by the filters added next.
    m_pImpl->nFilters = 0;
    m_pImpl->anParams.clear();
}

void CMultiFilterRecordset::BindColumns(LPCTSTR lpszCommaSeparated)
{
    if (lpszCommaSeparated == nullptr || *lpszCommaSeparated == 0) {
        m_pImpl->shape.astrColumns.clear();   // every column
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
    m_pImpl->shape.astrColumns = std::move(astrColumns);
}

BOOL CMultiFilterRecordset::OpenForwardOnly(LPCTSTR /*lpszReserved*/)
{
    Close();
    Impl& impl = *m_pImpl;
    if (impl.pDatabase == nullptr)
        AfxThrowDBException(_T("Cannot open a record set on table '") + impl.shape.strTable + _T("': no database was given"));
    std::shared_ptr<QelDb::Connection> pConnection = KnownConnection(impl);
    if (!pConnection) {
        const std::uint64_t nCloses = QelDb::g_nHandleCloses.load(std::memory_order_acquire);
        try {
            pConnection = impl.pDatabase->GetConnection();
        }
        catch (const CDBException&) {
            AfxThrowDBException(_T("Cannot open a record set on table '") + impl.shape.strTable +
                                _T("': the database is not open"));
        }
        impl.pKnownDatabase = impl.pDatabase;
        impl.nKnownCloses = nCloses;
        impl.pKnownConnection = pConnection;
    }
    if (impl.shape.aFilters.size() != impl.nFilters)
        impl.DropFilters(impl.nFilters);   // kept from the record set before, not added again
    std::unique_ptr<QelDb::Cursor> pCursor = pConnection->Select(impl.shape, impl.anParams);
    const bool bRow = pCursor->Next();
    // Sized after the first step: that is when the engine knows its columns for sure.
    const auto nColumns = static_cast<std::size_t>(pCursor->ColumnCount());
    bool bSameColumns = impl.aSlots.size() == nColumns;
    impl.aSlots.resize(nColumns);
    impl.nLastColumn = -1;
    if (bRow) {
        // Kept beside the values, so that finding a column by name calls no
        // engine at all. Names whose text is the very text the slots hold
        // already are the same columns as at the last open, whose reads
        // were learnt.
        const CString* pNames = pCursor->ColumnNames();
        Impl::Slot* pSlot = impl.aSlots.data();
        for (std::size_t i = 0; i < nColumns; ++i, ++pSlot) {
            const CString& strName = pNames != nullptr ? pNames[i] : pCursor->ColumnName(static_cast<int>(i));
            if (pSlot->strName.GetString() != strName.GetString()) {
                pSlot->strName = strName;
                pSlot->bNameHasNul = strName.View().find(_T('\0')) != tstring_view::npos;
                pSlot->strSpelling.Empty();
                bSameColumns = false;
            }
        }
        impl.NextRow();
        impl.pConnection = std::move(pConnection);
        impl.pCursor = std::move(pCursor);
        impl.pHeld = impl.pCursor->Held();
    }
    if (!bSameColumns)
        impl.nLearntReads = 0;
    // With no row the cursor is released at once; the set stays open at end of data.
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
