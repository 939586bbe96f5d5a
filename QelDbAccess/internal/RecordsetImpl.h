// SPDX-License-Identifier: Apache-2.0
// RecordsetImpl.h - the state behind CMultiFilterRecordset and
// CDynamicRecordset. Internal to QelDbAccess.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "Engine.h"
#include "../MultiFilterRecordset.h"
#include "SqlBuilder.h"

namespace QelDb {

// How many leading units of strName, which holds no NUL, lpszColumn has:
// a unit equal to one of such a name is no terminator, so each unit of the
// caller's is read only after the one before it matched. Four a step while
// they last, as names are short and read on every row.
inline int SameUnits(const CString& strName, LPCTSTR lpszColumn) noexcept
{
    LPCTSTR lpszName = strName.GetString();
    const int nLength = strName.GetLength();
    int i = 0;
    for (; i + 4 <= nLength; i += 4) {
        if (lpszColumn[i] != lpszName[i])
            return i;
        if (lpszColumn[i + 1] != lpszName[i + 1])
            return i + 1;
        if (lpszColumn[i + 2] != lpszName[i + 2])
            return i + 2;
        if (lpszColumn[i + 3] != lpszName[i + 3])
            return i + 3;
    }
    while (i < nLength && lpszColumn[i] == lpszName[i])
        ++i;
    return i;
}

struct RecordsetState {
    // One column of the current row. The slots live as long as the record set
    // and are refilled row by row, so reading a row allocates nothing beyond
    // what its strings need.
    struct Slot {
        std::uint64_t nFetchedRow = 0;   // the row the engine read this column for; 0: none
        bool bReadAsText = false;        // which read the engine made
        IntRead eInt = IntRead::Null;
        std::int64_t nInt64 = 0;
        bool bTextNull = false;
        int nValue = 0;                  // what GetColDataInt hands out
        CString strValue;                // what GetColDataString hands out
        CString strName;                 // the column's name, as the engine gave it at open
        bool bNameHasNul = false;        // so that comparing it must watch for the caller's terminator
        // The caller's spelling of the name when it differs from the engine's
        // in case only (lower-case names of a server, upper-case ones of the
        // caller): compared unit for unit, with no folding, on later rows.
        CString strSpelling;
    };

    QueryShape shape;
    CQelDatabase* pDatabase = nullptr;
    std::vector<std::int64_t> anParams;          // one per filter, in order

    // Declared before the cursor so that the cursor goes first.
    std::shared_ptr<Connection> pConnection;
    // The connection a record set this state served took from pKnownDatabase
    // while g_nHandleCloses stood at nKnownCloses: taken again without the
    // handle's lock while the count stands there (see HandleCloses.h).
    // Weak, so that a closed handle's connection goes when its last set does.
    const CQelDatabase* pKnownDatabase = nullptr;
    std::uint64_t nKnownCloses = 0;
    std::weak_ptr<Connection> pKnownConnection;
    std::unique_ptr<Cursor> pCursor;
    // The cursor's row as its engine holds it, when it does (Cursor::Held).
    const HeldRow* pHeld = nullptr;
    std::vector<Slot> aSlots;
    // Counts rows over the record set's whole life, so a slot stamped with an
    // earlier row, even of an earlier open, never passes as current.
    std::uint64_t nRow = 0;
    int nLastColumn = -1;                        // where the next search starts

    // Callers read the same columns in the same order row after row: the
    // column found for the k-th read of a row is learnt once per open and
    // only checked against the name for the k-th read of every later row.
    static constexpr std::size_t kLearntReads = 16;
    std::array<int, kLearntReads> anReadOrder{};
    std::size_t nLearntReads = 0;
    std::size_t nReadInRow = 0;                  // reads of the current row so far

    // The next row is current; the learnt order stays.
    void NextRow() noexcept
    {
        ++nRow;
        nReadInRow = 0;
    }

    // The filters added since the record set was made or its filters were
    // removed: the first nFilters of shape.aFilters, whose values are
    // anParams. Those after them are of the record set this state served
    // before, kept so that a filter added again in the same place is found
    // there, its name checked already; they go at the next open.
    std::size_t nFilters = 0;

    // The filter column names of record sets this state served before that
    // no kept filter holds: taken again by a filter on the same column
    // elsewhere, so that naming it again allocates nothing.
    std::vector<CString> astrSpareNames;

    // The kept filters from nFrom on go, their names to the spares where
    // there is room.
    void DropFilters(std::size_t nFrom) noexcept
    {
        for (std::size_t i = nFrom; i < shape.aFilters.size(); ++i) {
            try {
                astrSpareNames.push_back(std::move(shape.aFilters[i].strColumn));
            }
            catch (...) {
                // Not kept: naming it again allocates.
            }
        }
        shape.aFilters.erase(shape.aFilters.begin() + static_cast<std::ptrdiff_t>(nFrom), shape.aFilters.end());
    }

    // Releases the cursor and the connection; never throws.
    void Release() noexcept
    {
        pHeld = nullptr;
        pCursor.reset();
        pConnection.reset();
    }

    // Makes this state, whose record set is gone, ready to serve the next
    // one: what the query was and what its rows held goes, the storage and
    // the filters, to be found again, stay.
    void Recycle() noexcept
    {
        Release();
        pDatabase = nullptr;
        anParams.clear();
        nFilters = 0;
        shape.astrColumns.clear();
    }
};

}  // namespace QelDb
