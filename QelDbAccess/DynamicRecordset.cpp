// SPDX-License-Identifier: Apache-2.0
// DynamicRecordset.cpp - columns bound at run time and read by name.
#include "DynamicRecordset.h"

#include <limits>

#include "internal/RecordsetImpl.h"
#include "internal/ValueRules.h"

namespace {

using Impl = QelDb::RecordsetState;

[[noreturn]] void FailColumn(const Impl& impl, LPCTSTR lpszColumn, LPCTSTR lpszWhy)
{
    AfxThrowDBException(_T("Cannot read column '") + CString(lpszColumn) + _T("' of table '") + impl.shape.strTable +
                        _T("': ") + lpszWhy);
}

// SameNameNoCase from unit i on, where the names first differ.
[[gnu::noinline]] bool SameNameFolded(const CString& strName, LPCTSTR lpszColumn, int i) noexcept
{
    LPCTSTR lpszName = strName.GetString();
    const int nLength = strName.GetLength();
    for (; i < nLength; ++i) {
        const TCHAR ch = lpszColumn[i];
        if (ch == 0)
            return false;
        if (ch != lpszName[i] && AfxFoldAscii(ch) != AfxFoldAscii(lpszName[i]))
            return false;
    }
    return lpszColumn[nLength] == 0;
}

// The caller's NUL-terminated name against a column's, ASCII letters without
// regard to case, never reading past the caller's terminator.
bool SameNameNoCase(const CString& strName, LPCTSTR lpszColumn) noexcept
{
    return SameNameFolded(strName, lpszColumn, 0);
}

using QelDb::SameUnits;

// Keeps the caller's spelling of a slot's name, which folding matched, for
// the rows after.
void LearnSpelling(Impl::Slot& slot, LPCTSTR lpszColumn) noexcept
{
    if (slot.bNameHasNul || SameUnits(slot.strName, lpszColumn) == slot.strName.GetLength())
        return;   // spelt as the engine spells it, or compared in full every time
    try {
        slot.strSpelling = lpszColumn;
    }
    catch (...) {
        // Not kept: the next row folds again.
    }
}

// Folds, and keeps the caller's spelling once it matched.
[[gnu::noinline]] bool SameNameLearnt(Impl::Slot& slot, LPCTSTR lpszColumn, int i) noexcept
{
    if (!SameNameFolded(slot.strName, lpszColumn, i))
        return false;
    LearnSpelling(slot, lpszColumn);
    return true;
}

// The same for a slot's name. The caller's spelling learnt before first,
// as a caller that spells a name otherwise does so on every row, then equal
// units, as callers mostly spell names as the engine does.
inline bool SameNameNoCase(Impl::Slot& slot, LPCTSTR lpszColumn) noexcept
{
    if (slot.bNameHasNul)
        return SameNameNoCase(slot.strName, lpszColumn);
    const int nSpelling = slot.strSpelling.GetLength();
    if (nSpelling != 0 && SameUnits(slot.strSpelling, lpszColumn) == nSpelling && lpszColumn[nSpelling] == 0)
        return true;
    const int nLength = slot.strName.GetLength();
    const int i = SameUnits(slot.strName, lpszColumn);
    if (i == nLength)
        return lpszColumn[i] == 0;
    return SameNameLearnt(slot, lpszColumn, i);
}

// The column's index in the current row, by a search that starts just after
// the last hit.
int FindColumn(Impl& impl, LPCTSTR lpszColumn)
{
    const int nCount = static_cast<int>(impl.aSlots.size());
    for (int k = 0, i = impl.nLastColumn + 1; k < nCount; ++k, ++i) {
        if (i >= nCount)
            i = 0;
        if (SameNameNoCase(impl.aSlots[static_cast<std::size_t>(i)].strName, lpszColumn)) {
            impl.nLastColumn = i;
            return i;
        }
    }
    FailColumn(impl, lpszColumn, _T("the record set has no such column"));
}

// Why no column can be read now; raises.
[[noreturn]] void FailNoRow(CDynamicRecordset& recordset, Impl& impl, LPCTSTR lpszColumn)
{
    if (lpszColumn == nullptr)
        AfxThrowDBException(_T("Cannot read a column of table '") + impl.shape.strTable + _T("': no column name was given"));
    if (!recordset.IsOpen())
        FailColumn(impl, lpszColumn, _T("the record set is not open"));
    FailColumn(impl, lpszColumn, _T("the record set is past its last row"));
}

// The slot for the k-th read of the current row, found by name and learnt
// for the rows after; raises when there is no such column or no row.
[[gnu::noinline]] Impl::Slot& FindSlot(CDynamicRecordset& recordset, Impl& impl, LPCTSTR lpszColumn, std::size_t k)
{
    // The cursor is held exactly while the record set stands on a row.
    if (!impl.pCursor || lpszColumn == nullptr)
        FailNoRow(recordset, impl, lpszColumn);
    const int nColumn = FindColumn(impl, lpszColumn);
    Impl::Slot& slot = impl.aSlots[static_cast<std::size_t>(nColumn)];
    LearnSpelling(slot, lpszColumn);
    // Learnt in order only, so that every learnt entry is of this open.
    if (k < impl.nLearntReads)
        impl.anReadOrder[k] = nColumn;
    else if (k == impl.nLearntReads && k < Impl::kLearntReads)
        impl.anReadOrder[impl.nLearntReads++] = nColumn;
    return slot;
}

// The slot of a column of the current row: the column learnt for this read
// of the row when its name matches, otherwise FindSlot's.
inline Impl::Slot& CurrentSlot(CDynamicRecordset& recordset, Impl& impl, LPCTSTR lpszColumn)
{
    const std::size_t k = impl.nReadInRow++;
    if (k < impl.nLearntReads && impl.pCursor && lpszColumn != nullptr) {
        Impl::Slot& slot = impl.aSlots[static_cast<std::size_t>(impl.anReadOrder[k])];
        if (SameNameNoCase(slot, lpszColumn))
            return slot;
    }
    return FindSlot(recordset, impl, lpszColumn, k);
}

// The engine's column of a slot.
inline int ColumnOf(const Impl& impl, const Impl::Slot& slot) noexcept
{
    return static_cast<int>(&slot - impl.aSlots.data());
}

// What GetColDataInt hands out for a slot read in this row, in any way.
[[gnu::noinline]] int& IntOfSlot(Impl& impl, Impl::Slot& slot, LPCTSTR lpszColumn)
{
    // The engine reads a column once a row, so a column already read as text
    // is parsed from that text.
    QelDb::IntRead eRead = slot.eInt;
    std::int64_t nValue = slot.nInt64;
    if (slot.bReadAsText) {
        if (slot.bTextNull)
            eRead = QelDb::IntRead::Null;
        else
            eRead = QelDb::IntegerFromText(slot.strValue.View(), nValue);
    }
    switch (eRead) {
    case QelDb::IntRead::Null:
        slot.nValue = 0;
        break;
    case QelDb::IntRead::Ok:
        if (!QelDb::FitsInt32(nValue))
            FailColumn(impl, lpszColumn, _T("the value does not fit a 32-bit integer"));
        slot.nValue = static_cast<int>(nValue);
        break;
    case QelDb::IntRead::NotInteger:
        FailColumn(impl, lpszColumn, _T("the value is not an integer"));
    }
    return slot.nValue;
}

// What GetColDataString hands out for a slot read in this row already.
[[gnu::noinline]] CString& TextOfSlot(Impl& impl, Impl::Slot& slot, LPCTSTR lpszColumn)
{
    if (slot.bReadAsText)
        return slot.strValue;

    // Read as an integer already in this row: give that integer as text.
    switch (slot.eInt) {
    case QelDb::IntRead::Null:
        slot.strValue.Empty();
        break;
    case QelDb::IntRead::Ok:
        QelDb::FormatDecimal(slot.nInt64, slot.strValue);
        break;
    case QelDb::IntRead::NotInteger:
        FailColumn(impl, lpszColumn,
                   _T("it was read as an integer in this row and holds no integer to give as text"));
    }
    return slot.strValue;
}

// GetColDataInt in general: any engine, any value, any spelling, a column
// read before in the row.
[[gnu::noinline]] int& ReadInt(CDynamicRecordset& recordset, Impl& impl, LPCTSTR lpszColumn)
{
    Impl::Slot& slot = CurrentSlot(recordset, impl, lpszColumn);
    if (slot.nFetchedRow != impl.nRow) {
        slot.eInt = impl.pCursor->ReadInt64(ColumnOf(impl, slot), slot.nInt64);
        slot.bReadAsText = false;
        slot.nFetchedRow = impl.nRow;
        // The common value here, the rest out of line.
        if (slot.eInt == QelDb::IntRead::Ok && QelDb::FitsInt32(slot.nInt64)) {
            slot.nValue = static_cast<int>(slot.nInt64);
            return slot.nValue;
        }
    }
    return IntOfSlot(impl, slot, lpszColumn);
}

// GetColDataString in general.
[[gnu::noinline]] CString& ReadText(CDynamicRecordset& recordset, Impl& impl, LPCTSTR lpszColumn)
{
    Impl::Slot& slot = CurrentSlot(recordset, impl, lpszColumn);
    if (slot.nFetchedRow != impl.nRow) {
        // The engine reuses the slot's buffer unless a caller still shares it.
        slot.bTextNull = !impl.pCursor->ReadText(ColumnOf(impl, slot), slot.strValue);
        slot.bReadAsText = true;
        slot.nFetchedRow = impl.nRow;
        return slot.strValue;
    }
    return TextOfSlot(impl, slot, lpszColumn);
}

// The slot learnt for this read of the row, when the engine holds the row,
// the caller spells the name as the engine does and the column was not read
// in this row yet: the way callers read, decided without a call, so that a
// read of a held integer needs no stack frame. Null otherwise.
inline Impl::Slot* HeldSlot(Impl& impl, LPCTSTR lpszColumn, const QelDb::HeldValue*& pValue) noexcept
{
    const std::size_t k = impl.nReadInRow;
    if (k >= impl.nLearntReads || impl.pHeld == nullptr || impl.pHeld->pValues == nullptr || lpszColumn == nullptr)
        return nullptr;
    const int nColumn = impl.anReadOrder[k];
    Impl::Slot& slot = impl.aSlots[static_cast<std::size_t>(nColumn)];
    if (slot.bNameHasNul || slot.nFetchedRow == impl.nRow)
        return nullptr;
    const int nLength = slot.strName.GetLength();
    if (SameUnits(slot.strName, lpszColumn) != nLength || lpszColumn[nLength] != 0)
        return nullptr;
    pValue = impl.pHeld->pValues + nColumn;
    return &slot;
}

}  // namespace

CDynamicRecordset::CDynamicRecordset(LPCTSTR lpszTable, CQelDatabase* pDatabase)
    : CMultiFilterRecordset(lpszTable, pDatabase)
{
}

CDynamicRecordset::~CDynamicRecordset() = default;

BOOL CDynamicRecordset::AddAllColumnsToSet(LPCTSTR lpszColumns)
{
    BindColumns(lpszColumns);
    return TRUE;
}

int& CDynamicRecordset::GetColDataInt(LPCTSTR lpszColumn, LPCTSTR /*lpszReserved*/)
{
    Impl& impl = *m_pImpl;
    const QelDb::HeldValue* pValue = nullptr;
    Impl::Slot* pSlot = HeldSlot(impl, lpszColumn, pValue);
    if (pSlot != nullptr && pValue->nKind == QelDb::HeldValue::kInteger && QelDb::FitsInt32(pValue->nInteger)) {
        ++impl.nReadInRow;
        pSlot->nInt64 = pValue->nInteger;
        pSlot->eInt = QelDb::IntRead::Ok;
        pSlot->bReadAsText = false;
        pSlot->nFetchedRow = impl.nRow;
        pSlot->nValue = static_cast<int>(pValue->nInteger);
        return pSlot->nValue;
    }
    return ReadInt(*this, impl, lpszColumn);
}

CString& CDynamicRecordset::GetColDataString(LPCTSTR lpszColumn, LPCTSTR /*lpszReserved*/)
{
    Impl& impl = *m_pImpl;
    const QelDb::HeldValue* pValue = nullptr;
    Impl::Slot* pSlot = HeldSlot(impl, lpszColumn, pValue);
    if (pSlot != nullptr && pValue->nKind == QelDb::HeldValue::kUtf8Text) {
        ++impl.nReadInRow;
        pSlot->strValue.SetUtf8({impl.pHeld->pText + pValue->nOffset, pValue->nBytes});
        pSlot->bTextNull = false;
        pSlot->bReadAsText = true;
        pSlot->nFetchedRow = impl.nRow;
        return pSlot->strValue;
    }
    return ReadText(*this, impl, lpszColumn);
}
