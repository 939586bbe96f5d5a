// SPDX-License-Identifier: Apache-2.0
// RecordsetImpl.h - the state behind CMultiFilterRecordset and
// CDynamicRecordset: the query, the connection, the row's slots, the learnt
// read order and the kept filters, each in a home of its own. Internal to
// QelDbAccess.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "../MultiFilterRecordset.h"
#include "Engine.h"
#include "KeptFilters.h"
#include "RememberedConnection.h"
#include "RowSlots.h"
#include "SqlBuilder.h"

namespace QelDb {

// The query a record set runs: its shape, whose filters are the ones added
// since the record set was made or its filters were removed, and their
// values, one per filter, in order.
struct RecordsetQuery {
    QueryShape shape;
    std::vector<std::int64_t> anParams;
};

}  // namespace QelDb

// Final: a kept state (SpareSlot) is always exactly this.
struct CMultiFilterRecordset::State final {
    using Slot = QelDb::Slot;
    using Connection = QelDb::Connection;
    using Cursor = QelDb::Cursor;
    using HeldRow = QelDb::HeldRow;
    using RecordsetQuery = QelDb::RecordsetQuery;
    using KeptFilters = QelDb::KeptFilters;
    using RememberedConnection = QelDb::RememberedConnection;
    using ReadOrder = QelDb::ReadOrder;

    CQelDatabase* pDatabase = nullptr;
    RecordsetQuery query;
    KeptFilters keptFilters;

    // Declared before the cursor so that the cursor goes first.
    std::shared_ptr<Connection> pConnection;
    RememberedConnection knownConnection;
    std::unique_ptr<Cursor> pCursor;
    // The cursor's row as its engine holds it, when it does (Cursor::Held).
    const HeldRow* pHeld = nullptr;

    std::vector<Slot> aSlots;
    // Counts rows over the record set's whole life, so a slot stamped with an
    // earlier row, even of an earlier open, never passes as current.
    std::uint64_t nRow = 0;
    int nLastColumn = -1;   // where the next search by name starts
    ReadOrder readOrder;

    const CString& Table() const noexcept { return query.shape.strTable; }

    // The next row is current; the learnt order stays.
    void NextRow() noexcept
    {
        ++nRow;
        readOrder.NextRow();
    }

    // The filters go, kept to be found again by the filters added next.
    void RemoveFilters() noexcept
    {
        keptFilters.SetAside(query.shape.aFilters);
        query.anParams.clear();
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
        RemoveFilters();
        if (query.anParams.capacity() > KeptFilters::kKept)
            std::vector<std::int64_t>().swap(query.anParams);
        query.shape.astrColumns.clear();
    }
};

namespace QelDb {
using RecordsetState = CMultiFilterRecordset::State;
}  // namespace QelDb
