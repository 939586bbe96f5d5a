// SPDX-License-Identifier: Apache-2.0
// SessionMutex.h - the lock of one PostgreSQL session.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "../../internal/ThreadSafety.h"

namespace QelDb {
namespace Pg {

// The lock of one session, which every statement and read of the session
// takes, and mostly finds free: taken and given back with one atomic
// operation each (a pthread mutex costs a call each way). Who finds it taken
// (another cursor's long read, say) waits on a condition variable, not
// spinning. The state says whether anyone may be waiting: whoever gives the
// lock back then wakes one, under the waiters' mutex, which a waiter holds
// from marking the state until it waits, so that no wake-up is lost.
//
// Thread safety: lock and unlock from any thread, as a std::mutex; the
// analysis knows it as a lock (take it with Lock<SessionMutex>). Not
// recursive.
class QEL_CAPABILITY("mutex") SessionMutex {
public:
    SessionMutex() = default;
    SessionMutex(const SessionMutex&) = delete;
    SessionMutex& operator=(const SessionMutex&) = delete;

    void lock() QEL_ACQUIRE()
    {
        int nState = kFree;
        if (!m_nState.compare_exchange_strong(nState, kTaken, std::memory_order_acquire, std::memory_order_relaxed))
            Wait();
    }

    void unlock() QEL_RELEASE()
    {
        if (m_nState.exchange(kFree, std::memory_order_release) == kWaitedFor)
            Wake();
    }

private:
    enum : int { kFree, kTaken, kWaitedFor };

    // Out of line (SessionMutex.cpp): the fast ways stay small.
    void Wait();
    void Wake();

    std::atomic<int> m_nState{kFree};
    std::mutex m_waitMutex;
    std::condition_variable m_waiters;
};

}  // namespace Pg
}  // namespace QelDb
