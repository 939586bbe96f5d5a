// SPDX-License-Identifier: Apache-2.0
// SessionMutexTest.cpp - the PostgreSQL session lock under contention: one
// holder at a time, and every waiter woken in the end (a lost wake-up hangs
// the test). ThreadSanitizer checks, in the tsan build, that what one holder
// wrote is seen whole by the next.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QelDbAccess/engines/postgres/SessionMutex.h>
#include <QelDbAccess/internal/ThreadSafety.h>

namespace {

TEST(SessionMutex, ManyThreadsContendingHoldItOneAtATime)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    QelDb::Pg::SessionMutex mutex;
    long long nCount = 0;              // written only under the lock, on purpose not atomic
    std::atomic<int> nInside{0};
    std::atomic<int> nOverlaps{0};
    std::atomic<bool> bGo{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!bGo.load())
                std::this_thread::yield();
            for (int r = 0; r < kRounds; ++r) {
                QelDb::Lock<QelDb::Pg::SessionMutex> lock(mutex);
                if (nInside.fetch_add(1) != 0)
                    nOverlaps.fetch_add(1);
                ++nCount;
                // Now and then a long hold, so that the others wait on the
                // condition variable rather than finding it free.
                if ((r + t) % 128 == 0)
                    std::this_thread::yield();
                nInside.fetch_sub(1);
            }
        });
    }
    bGo.store(true);
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(nOverlaps.load(), 0);
    EXPECT_EQ(nCount, static_cast<long long>(kThreads) * kRounds);
}

}  // namespace
