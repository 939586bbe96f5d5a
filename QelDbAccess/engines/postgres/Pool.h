// SPDX-License-Identifier: Apache-2.0
// Pool.h - the PostgreSQL sessions of one CQelDatabase, and the claims that
// statements and cursors take on them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include <afx.h>

#include "Session.h"
#include "Settings.h"

namespace QelDb {
namespace Pg {

// Sessions per CQelDatabase, the first one included.
constexpr std::size_t kMaxSessions = 8;

// The sessions of one CQelDatabase. Lock order: a session's mutex, then the
// pool's; never the other way round.
//
// Which session a statement takes is decided by claim counts, one per
// session, that change without the pool's lock: a statement mostly finds the
// first session free and claims it with one compare-and-swap, and gives it
// back with one decrement. The lock only guards adding a session. A count is
// no exclusion: a session's own mutex serialises every call on it, and a
// cursor that finds its session shared takes the other one's rows into
// memory first (Session::Free), so a race between two claims costs at most
// a session shared that could have been free.
class Pool {
public:
    // A session and its claims. Entries below m_nSessions are set once and
    // never change until the pool goes, so a claim may keep a pointer to one.
    struct Entry {
        std::shared_ptr<Session> pSession;
        std::atomic<int> nClaims{0};   // statements and cursors using it
    };

    Pool(std::shared_ptr<const Settings> pSettings, CString strDescription);

    const CString& Description() const noexcept { return m_strDescription; }

    // A session claimed for one statement or cursor, until Release: the first
    // one while the caller's transaction is open there or when it is free,
    // else one that is free, else a new one; when none can be had, the first.
    Entry& Claim(bool bFirst)
    {
        Entry& first = m_aEntries[0];
        if (bFirst || m_bFirstInTransaction.load(std::memory_order_acquire)) {
            first.nClaims.fetch_add(1, std::memory_order_acquire);
            return first;
        }
        if (TryClaim(first))
            return first;
        return ClaimOther();
    }

    static void Release(Entry& entry) noexcept { entry.nClaims.fetch_sub(1, std::memory_order_release); }

    // With the first session's lock held, after a statement of the caller's.
    void NoteFirstTransaction(bool bOpen) noexcept { m_bFirstInTransaction.store(bOpen, std::memory_order_release); }

private:
    static bool TryClaim(Entry& entry) noexcept
    {
        int nFree = 0;
        return entry.nClaims.compare_exchange_strong(nFree, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }

    Entry& ShareFirst() noexcept
    {
        m_aEntries[0].nClaims.fetch_add(1, std::memory_order_acquire);
        return m_aEntries[0];
    }

    // The first session is busy: a free one, or a new one.
    Entry& ClaimOther();

    const std::shared_ptr<const Settings> m_pSettings;
    const CString m_strDescription;
    std::mutex m_mutex;
    std::array<Entry, kMaxSessions> m_aEntries;   // the first one first
    std::size_t m_nSessions = 0;                  // entries in use; guarded by m_mutex
    std::size_t m_nOpening = 0;
    std::atomic<bool> m_bFirstInTransaction{false};
};

// A claim on a session, given back however the scope ends.
class Claim {
public:
    Claim(std::shared_ptr<Pool> pPool, bool bFirst)
        : m_pPool(std::move(pPool)), m_entry(m_pPool->Claim(bFirst)), m_session(*m_entry.pSession)
    {
    }
    ~Claim() { Give(); }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    Session& operator*() const noexcept { return m_session; }
    Session* operator->() const noexcept { return &m_session; }

    void Give() noexcept
    {
        if (m_bHeld) {
            m_bHeld = false;
            Pool::Release(m_entry);
        }
    }

private:
    const std::shared_ptr<Pool> m_pPool;   // keeps the entry and its session
    Pool::Entry& m_entry;
    Session& m_session;
    bool m_bHeld = true;
};

}  // namespace Pg
}  // namespace QelDb
