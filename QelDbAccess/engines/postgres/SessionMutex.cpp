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
        std::lock_guard<std::mutex> lock(m_waitMutex);
    }
    m_waiters.notify_one();
}

}  // namespace Pg
}  // namespace QelDb
