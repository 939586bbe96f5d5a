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
    AfxThrowDBException(_T("Cannot read column '") + CString(lpszColumn) + _T("' of table '") + impl.Table() +
                        _T("': ") + lpszWhy);
}

using Slot = QelDb::Slot;

// The column's index in the current row, by a search that starts just after
// the last hit.
int FindColumn(Impl& impl, LPCTSTR lpszColumn)
{
    const int nCount = static_cast<int>(impl.aSlots.size());
    for (int k = 0, i = impl.nLastColumn + 1; k < nCount; ++k, ++i) {
        if (i >= nCount)
            i = 0;
        if (impl.aSlots[static_cast<std::size_t>(i)].name.MatchAndLearn(lpszColumn)) {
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
        AfxThrowDBException(_T("Cannot read a column of table '") + impl.Table() + _T("': no column name was given"));
    if (!recordset.IsOpen())
        FailColumn(impl, lpszColumn, _T("the record set is not open"));
    FailColumn(impl, lpszColumn, _T("the record set is past its last row"));
}

// The slot for the k-th read of the current row, found by name and learnt
// for the rows after; raises when there is no such column or no row.
[[gnu::noinline]] Slot& FindSlot(CDynamicRecordset& recordset, Impl& impl, LPCTSTR lpszColumn, std::size_t k)
{
    // The cursor is held exactly while the record set stands on a row.
    if (!impl.pCursor || lpszColumn == nullptr)
        FailNoRow(recordset, impl, lpszColumn);
    const int nColumn = FindColumn(impl, lpszColumn);
    impl.readOrder.Learn(k, nColumn);
    return impl.aSlots[static_cast<std::size_t>(nColumn)];
}

// The slot of a column of the current row: the column learnt for this read
// of the row when its name matches, otherwise FindSlot's.
inline Slot& CurrentSlot(CDynamicRecordset& recordset, Impl& impl, LPCTSTR lpszColumn)
{
    const std::size_t k = impl.readOrder.TakeRead();
    const int nColumn = impl.readOrder.Learnt(k);
    if (nColumn >= 0 && impl.pCursor && lpszColumn != nullptr) {
        Slot& slot = impl.aSlots[static_cast<std::size_t>(nColumn)];
        if (slot.name.MatchAndLearn(lpszColumn))
            return slot;
    }
    return FindSlot(recordset, impl, lpszColumn, k);
}

// The engine's column of a slot.
inline int ColumnOf(const Impl& impl, const Slot& slot) noexcept
{
    return static_cast<int>(&slot - impl.aSlots.data());
}

// What GetColDataInt hands out for a slot read in this row, in any way: the
// engine's integer reading of the value, taken now if only its text was.
[[gnu::noinline]] int& IntOfSlot(Impl& impl, Slot& slot, LPCTSTR lpszColumn)
{
    if (!slot.HasIntIn(impl.nRow)) {
        slot.eInt = impl.pCursor->ReadInt64(ColumnOf(impl, slot), slot.nInt64);
        slot.MarkRead(impl.nRow, false);
    }
    switch (slot.eInt) {
    case QelDb::IntRead::Null:
        slot.nValue = 0;
        break;
    case QelDb::IntRead::Ok:
        if (!QelDb::FitsInt32(slot.nInt64))
            FailColumn(impl, lpszColumn, _T("the value does not fit a 32-bit integer"));
        slot.nValue = static_cast<int>(slot.nInt64);
        break;
    case QelDb::IntRead::NotInteger:
        FailColumn(impl, lpszColumn, _T("the value is not an integer"));
    }
    return slot.nValue;
}

// What GetColDataString hands out for a slot read in this row already: the
// engine's text of the value, taken now if only its integer reading was.
[[gnu::noinline]] CString& TextOfSlot(Impl& impl, Slot& slot)
{
    if (!slot.HasTextIn(impl.nRow)) {
        slot.bTextNull = !impl.pCursor->ReadText(ColumnOf(impl, slot), slot.strValue);
        slot.MarkRead(impl.nRow, true);
    }
    return slot.strValue;
}

// GetColDataInt in general: any engine, any value, any spelling, a column
// read before in the row.
[[gnu::noinline]] int& ReadInt(CDynamicRecordset& recordset, Impl& impl, LPCTSTR lpszColumn)
{
    Slot& slot = CurrentSlot(recordset, impl, lpszColumn);
    if (!slot.HasIntIn(impl.nRow)) {
        slot.eInt = impl.pCursor->ReadInt64(ColumnOf(impl, slot), slot.nInt64);
        slot.MarkRead(impl.nRow, false);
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
    Slot& slot = CurrentSlot(recordset, impl, lpszColumn);
    if (!slot.HasTextIn(impl.nRow)) {
        // The engine reuses the slot's buffer unless a caller still shares it.
        slot.bTextNull = !impl.pCursor->ReadText(ColumnOf(impl, slot), slot.strValue);
        slot.MarkRead(impl.nRow, true);
        return slot.strValue;
    }
    return TextOfSlot(impl, slot);
}

// The slot learnt for this read of the row, when the engine holds the row,
// the caller spells the name as the engine does and the column was not read
// in this row yet: the way callers read, decided without a call, so that a
// read of a held integer needs no stack frame. Null otherwise.
inline Slot* HeldSlot(Impl& impl, LPCTSTR lpszColumn, const QelDb::HeldValue*& pValue) noexcept
{
    const int nColumn = impl.readOrder.Learnt(impl.readOrder.NextRead());
    if (nColumn < 0 || impl.pHeld == nullptr || impl.pHeld->pValues == nullptr || lpszColumn == nullptr)
        return nullptr;
    Slot& slot = impl.aSlots[static_cast<std::size_t>(nColumn)];
    if (slot.WasReadIn(impl.nRow) || !slot.name.IsExactly(lpszColumn))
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
    Slot* pSlot = HeldSlot(impl, lpszColumn, pValue);
    if (pSlot != nullptr && pValue->nKind == QelDb::HeldValue::kInteger && QelDb::FitsInt32(pValue->nInteger)) {
        impl.readOrder.TakeRead();
        pSlot->nInt64 = pValue->nInteger;
        pSlot->eInt = QelDb::IntRead::Ok;
        pSlot->MarkRead(impl.nRow, false);
        pSlot->nValue = static_cast<int>(pValue->nInteger);
        return pSlot->nValue;
    }
    return ReadInt(*this, impl, lpszColumn);
}

CString& CDynamicRecordset::GetColDataString(LPCTSTR lpszColumn, LPCTSTR /*lpszReserved*/)
{
    Impl& impl = *m_pImpl;
    const QelDb::HeldValue* pValue = nullptr;
    Slot* pSlot = HeldSlot(impl, lpszColumn, pValue);
    if (pSlot != nullptr && pValue->nKind == QelDb::HeldValue::kUtf8Text) {
        impl.readOrder.TakeRead();
        pSlot->strValue.SetUtf8({impl.pHeld->pText + pValue->nOffset, pValue->nBytes});
        pSlot->bTextNull = false;
        pSlot->MarkRead(impl.nRow, true);
        return pSlot->strValue;
    }
    return ReadText(*this, impl, lpszColumn);
}
