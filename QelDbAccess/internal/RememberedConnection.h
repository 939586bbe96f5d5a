// SPDX-License-Identifier: Apache-2.0
// RememberedConnection.h - the connection a record set state took from a
// handle, taken again without the handle's lock. Internal to QelDbAccess.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "DatabaseState.h"
#include "HandleCloses.h"

namespace QelDb {

// A lookup opens a record set per query: remembered here, the connection a
// state's last record set took is taken again while no handle has been
// closed since (see HandleCloses.h), and the handle's lock is not taken.
// Weak, so that a closed handle's connection goes when its last set does.
class RememberedConnection {
public:
    // database's live connection; CDBException when it is not open.
    std::shared_ptr<Connection> Get(const CQelDatabase& database)
    {
        // INVARIANT: the count is read BEFORE the remembered connection is
        // trusted, and a new pair is only ever taken as ConnectionOf reads
        // it, together under the handle's lock. DO NOT read the count after
        // taking a connection: a close and reopen in between would leave the
        // old connection remembered under the new count.
        if (m_pDatabase == &database && m_nCloses == g_nHandleCloses.load(std::memory_order_acquire)) {
            if (std::shared_ptr<Connection> pConnection = m_pConnection.lock())
                return pConnection;
        }
        HandleConnection taken = ConnectionOf(database);
        m_pDatabase = &database;
        m_nCloses = taken.nCloses;
        m_pConnection = taken.pConnection;
        return std::move(taken.pConnection);
    }

private:
    const CQelDatabase* m_pDatabase = nullptr;
    std::uint64_t m_nCloses = 0;
    std::weak_ptr<Connection> m_pConnection;
};

}  // namespace QelDb
