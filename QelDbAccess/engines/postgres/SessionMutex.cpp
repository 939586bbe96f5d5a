// SPDX-License-Identifier: Apache-2.0
// SessionMutex.cpp - the slow ways of the session lock: waiting for it, and
// waking a waiter. Out of line, so that the fast ways stay small.
#include "SessionMutex.h"

namespace QelDb {
namespace Pg {

void SessionMutex::Wait()
{
    std::unique_lock<std::mutex> lock(m_waitMutex);
    while (m_nState.exchange(kWaitedFor, std::memory_order_acquire) != kFree)
        m_waiters.wait(lock);
}

void SessionMutex::Wake()
{
    {
        // A waiter marks the state and waits under this mutex: passing
        // through it here, after the state was set free, means every waiter
        // that saw it taken is now waiting, and is woken below.
        std::lock_guard<std::mutex> lock(m_waitMutex);
    }
    // Notified after the waiters' mutex is given back, which is safe only
    // because the mutex and its condition variable outlive this call: the
    // thread giving the lock back holds a Claim on the session (or is the
    // pool opening it), which keeps the session, and so this lock, alive
    // until it returns. A waiter woken early finds the lock free or taken
    // again and simply waits once more.
    m_waiters.notify_one();
}

}  // namespace Pg
}  // namespace QelDb
