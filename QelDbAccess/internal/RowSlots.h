// SPDX-License-Identifier: Apache-2.0
// RowSlots.h - the current row's columns as a record set hands them out, and
// the order in which its caller reads them. Internal to QelDbAccess.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>

#include <afx.h>

#include "ColumnName.h"
#include "IntRead.h"

namespace QelDb {

// One column of the current row. The slots live as long as the record set
// and are refilled row by row, so reading a row allocates nothing beyond what
// its strings need.
struct Slot {
    ColumnName name;                 // as the engine gave it at open
    // The row whose integer reading (eInt, nInt64) and whose text reading
    // (strValue, bTextNull) the slot holds; 0: none. Each comes from the
    // engine's own reading of the value, never one from the other, so that
    // a value reads the same whichever read came first.
    std::uint64_t nIntRow = 0;
    std::uint64_t nTextRow = 0;
    IntRead eInt = IntRead::Null;
    std::int64_t nInt64 = 0;
    bool bTextNull = false;
    int nValue = 0;                  // what GetColDataInt hands out
    // What GetColDataString hands out. INVARIANT: every read of this column
    // writes its text into this very string, whatever the caller put in it;
    // DO NOT assign it a new string object (the caller's reference must
    // stay valid, and callers exchange storage with it).
    CString strValue;

    bool WasReadIn(std::uint64_t nRow) const noexcept { return nIntRow == nRow || nTextRow == nRow; }
    bool HasIntIn(std::uint64_t nRow) const noexcept { return nIntRow == nRow; }
    bool HasTextIn(std::uint64_t nRow) const noexcept { return nTextRow == nRow; }

    // The one place a slot is marked read: the engine's reading of it for
    // row nRow is in eInt and nInt64 (bAsText false) or in strValue and
    // bTextNull (bAsText true).
    void MarkRead(std::uint64_t nRow, bool bAsText) noexcept
    {
        (bAsText ? nTextRow : nIntRow) = nRow;
    }
};

// Callers read the same columns in the same order row after row: the column
// found for the k-th read of a row is learnt once per open and only checked
// against the name for the k-th read of every later row.
class ReadOrder {
public:
    static constexpr std::size_t kLearntReads = 16;

    // The next row is current; the learnt order stays.
    void NextRow() noexcept { m_nReadInRow = 0; }
    // The columns changed: nothing learnt holds.
    void Forget() noexcept { m_nLearnt = 0; }

    // Which read of the current row comes next, counting it.
    std::size_t TakeRead() noexcept { return m_nReadInRow++; }
    std::size_t NextRead() const noexcept { return m_nReadInRow; }

    // The column learnt for the k-th read, or -1.
    int Learnt(std::size_t k) const noexcept { return k < m_nLearnt ? m_anColumns[k] : -1; }

    // The column found for the k-th read of this row.
    void Learn(std::size_t k, int nColumn) noexcept
    {
        // INVARIANT: entries are learnt in order only, from the first read of
        // a row on, so that every learnt entry is of this open; Forget at an
        // open whose columns changed. DO NOT learn an entry past m_nLearnt.
        assert(nColumn >= 0);
        if (k < m_nLearnt)
            m_anColumns[k] = nColumn;
        else if (k == m_nLearnt && k < kLearntReads)
            m_anColumns[m_nLearnt++] = nColumn;
    }

private:
    std::array<int, kLearntReads> m_anColumns{};
    std::size_t m_nLearnt = 0;
    std::size_t m_nReadInRow = 0;
};

}  // namespace QelDb
