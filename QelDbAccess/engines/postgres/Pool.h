// SPDX-License-Identifier: Apache-2.0
// Pool.h - the PostgreSQL sessions of one CQelDatabase, and the claims that
// statements and cursors take on them.
#pragma once

#include <array>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include <afx.h>

#include "Session.h"
#include "Settings.h"
#include "../../internal/ThreadSafety.h"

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
//
// Thread safety: any thread may claim and release at once; the lock guards
// only the count of sessions and of those being opened. Entries below that
// count are read without it (each is written once, under it, before the count
// that shows it moves on).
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

    // After a statement of the caller's on the first session, under its lock
    // so that the notes of two statements are not swapped.
    void NoteFirstTransaction([[maybe_unused]] Session& first, bool bOpen) noexcept QEL_REQUIRES(first.Mutex())
    {
        assert(&first == m_aEntries[0].pSession.get());
        m_bFirstInTransaction.store(bOpen, std::memory_order_release);
    }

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
    Mutex m_mutex;
    std::array<Entry, kMaxSessions> m_aEntries;                // the first one first
    std::size_t m_nSessions QEL_GUARDED_BY(m_mutex) = 0;       // entries in use
    std::size_t m_nOpening QEL_GUARDED_BY(m_mutex) = 0;        // sessions being connected
    std::atomic<bool> m_bFirstInTransaction{false};
};

// A claim on a session, given back however the scope ends. It keeps the pool,
// and so the session, alive for as long as it lives, given back or not.
//
// Thread safety: used by the thread of its cursor or statement, except Give,
// which another cursor's thread may call too (Session::Free on this claim's
// stream, under the session's lock): the claim count is given back exactly
// once whoever calls.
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
        // The exchange decides who gives the count back when two threads
        // call at once; relaxed, as the count's own release orders the
        // session's use before the next claim of it. The load spares the
        // exchange when the claim was given back already (a stream's end,
        // then the destructor).
        if (m_bHeld.load(std::memory_order_relaxed) && m_bHeld.exchange(false, std::memory_order_relaxed))
            Pool::Release(m_entry);
    }

private:
    const std::shared_ptr<Pool> m_pPool;   // keeps the entry and its session
    Pool::Entry& m_entry;
    Session& m_session;
    std::atomic<bool> m_bHeld{true};
};

}  // namespace Pg
}  // namespace QelDb
