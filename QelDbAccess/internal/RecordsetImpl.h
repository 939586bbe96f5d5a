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
    std::unique_ptr<Cursor> pCursor;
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

    // The filter column names of the record set this state served before:
    // taken again by a filter on the same column, so that naming it again
    // allocates nothing.
    std::vector<CString> astrSpareNames;

    // Releases the cursor and the connection; never throws.
    void Release() noexcept
    {
        pCursor.reset();
        pConnection.reset();
    }

    // Makes this state, whose record set is gone, ready to serve the next
    // one of its thread: what the query was and what its rows held goes,
    // the storage stays. false when it cannot be kept.
    bool Recycle() noexcept
    {
        Release();
        pDatabase = nullptr;
        anParams.clear();
        shape.astrColumns.clear();
        try {
            for (IntFilter& filter : shape.aFilters)
                astrSpareNames.push_back(std::move(filter.strColumn));
        }
        catch (...) {
            return false;
        }
        shape.aFilters.clear();
        return true;
    }
};

}  // namespace QelDb
