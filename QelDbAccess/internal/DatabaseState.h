// SPDX-License-Identifier: Apache-2.0
// DatabaseState.h - what a CQelDatabase holds, and how the record sets take
// its connection. Internal to QelDbAccess.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "../QelDatabase.h"
#include "../QelDbAccessExport.h"
#include "Engine.h"
#include "ThreadSafety.h"

// Thread safety: a handle may be used from any thread; its connection and
// connection string are read and written with mutex held (checked by
// -Wthread-safety), and the connection, once taken, is used without it.
struct CQelDatabase::State {
    mutable QelDb::Mutex mutex;
    std::shared_ptr<QelDb::Connection> pConnection QEL_GUARDED_BY(mutex);
    CString strConnect QEL_GUARDED_BY(mutex);   // masked

    static const State& Of(const CQelDatabase& database) noexcept { return *database.m_pState; }
};

namespace QelDb {

// A handle's live connection and the close count as it stood at that moment.
struct HandleConnection {
    std::shared_ptr<Connection> pConnection;
    std::uint64_t nCloses = 0;
};

// The live connection of database, or CDBException when it is not open; the
// two read together under the handle's lock, so that the count can never be
// one read after a close that took this connection away. Exported for the
// engine tests, which query a connection directly.
QEL_DBACCESS_API HandleConnection ConnectionOf(const CQelDatabase& database);

}  // namespace QelDb
