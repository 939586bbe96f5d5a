// MultiFilterRecordset.cpp - the forward-only record set with integer filters.
#include "MultiFilterRecordset.h"

#include "QelDatabase.h"
#include "internal/RecordsetImpl.h"

namespace {

bool IsBlank(TCHAR ch) noexcept
{
    return ch == _T(' ') || ch == _T('\t');
}

}  // namespace

CMultiFilterRecordset::CMultiFilterRecordset(LPCTSTR lpszTable, CQelDatabase* pDatabase)
{
    QelDb::RequirePlainIdentifier(lpszTable, _T("table name"));
    m_pImpl = std::make_unique<Impl>();
    m_pImpl->shape.strTable = lpszTable;
    m_pImpl->pDatabase = pDatabase;
}

CMultiFilterRecordset::~CMultiFilterRecordset()
{
    if (m_pImpl)
        m_pImpl->Release();
}

BOOL CMultiFilterRecordset::AddFilterInt(LPCTSTR lpszColumn, int nValue, ParamCompOperator eOperator,
                                         FilterType eType)
{
    QelDb::RequirePlainIdentifier(lpszColumn, _T("filter column name"));
    if (eOperator < opEqual || eOperator > opGreaterOrEqual)
        AfxThrowDBException(_T("Cannot filter table '") + m_pImpl->shape.strTable + _T("' on column '") +
                            CString(lpszColumn) + _T("': unknown comparison operator"));
    if (eType != filterAnd && eType != filterOr)
        AfxThrowDBException(_T("Cannot filter table '") + m_pImpl->shape.strTable + _T("' on column '") +
                            CString(lpszColumn) + _T("': unknown filter type"));
    m_pImpl->shape.aFilters.push_back({CString(lpszColumn), eOperator, eType});
    try {
        m_pImpl->anParams.push_back(nValue);
    }
    catch (...) {
        m_pImpl->shape.aFilters.pop_back();
        throw;
    }
    return TRUE;
}

void CMultiFilterRecordset::RemoveAllFilters()
{
    m_pImpl->shape.aFilters.clear();
    m_pImpl->anParams.clear();
}

void CMultiFilterRecordset::BindColumns(LPCTSTR lpszCommaSeparated)
{
    std::vector<CString> astrColumns;
    if (lpszCommaSeparated != nullptr && *lpszCommaSeparated != 0) {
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
    }
    m_pImpl->shape.astrColumns = std::move(astrColumns);
}

BOOL CMultiFilterRecordset::OpenForwardOnly(LPCTSTR /*lpszReserved*/)
{
    Close();
    Impl& impl = *m_pImpl;
    if (impl.pDatabase == nullptr)
        AfxThrowDBException(_T("Cannot open a record set on table '") + impl.shape.strTable + _T("': no database was given"));
    std::shared_ptr<QelDb::Connection> pConnection;
    try {
        pConnection = impl.pDatabase->GetConnection();
    }
    catch (const CDBException&) {
        AfxThrowDBException(_T("Cannot open a record set on table '") + impl.shape.strTable +
                            _T("': the database is not open"));
    }
    std::unique_ptr<QelDb::Cursor> pCursor =
        pConnection->Select(impl.shape, impl.anParams);
    const bool bRow = pCursor->Next();
    // Sized after the first step: that is when the engine knows its columns for sure.
    impl.aSlots.resize(static_cast<std::size_t>(pCursor->ColumnCount()));
    impl.nLastColumn = -1;
    impl.nLearntReads = 0;
    if (bRow) {
        // Kept beside the values, so that finding a column by name calls no
        // engine at all.
        for (std::size_t i = 0; i < impl.aSlots.size(); ++i)
            impl.aSlots[i].strName = pCursor->ColumnName(static_cast<int>(i));
        impl.NextRow();
        impl.pConnection = std::move(pConnection);
        impl.pCursor = std::move(pCursor);
    }
    // With no row the cursor is released at once; the set stays open at end of data.
    SetCursorState(TRUE, !bRow, !bRow);
    return TRUE;
}

void CMultiFilterRecordset::Move(long nRows, WORD wFetchType)
{
    Impl& impl = *m_pImpl;
    if (!IsOpen())
        AfxThrowDBException(_T("Cannot move in the record set on table '") + impl.shape.strTable +
                            _T("': it is not open"));
    const bool bForward = (wFetchType == SQL_FETCH_NEXT && nRows == 1) ||
                          (wFetchType == SQL_FETCH_RELATIVE && nRows >= 1);
    if (!bForward)
        AfxThrowDBException(_T("Cannot move in the record set on table '") + impl.shape.strTable +
                            _T("': it only moves forward, by one row or more"));
    if (IsEOF())
        AfxThrowDBException(_T("Cannot move in the record set on table '") + impl.shape.strTable +
                            _T("': it is already past the last row"));
    try {
        for (long i = 0; i < nRows; ++i) {
            if (!impl.pCursor->Next()) {
                impl.Release();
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
