// SPDX-License-Identifier: Apache-2.0
// SpareSlotTest.cpp - the one kept object or block, taken and given back by
// many threads at once: never handed to two of them, and handed over whole
// (ThreadSanitizer checks the handing over in the tsan build).
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QelDbAccess/internal/SpareSlot.h>

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 20000;

// As large as a cursor, so that a block is not a trivial one.
struct Kept final {
    std::uint64_t nOwner = 0;
    std::uint64_t anPad[15] = {};
};

QelDb::SpareBlock<Kept> g_blocks;
QelDb::SpareSlot<Kept> g_objects;

// A block or object marked with its holder and checked after the others had
// a chance to take it: the first round a mark changed under its holder.
template <typename Take, typename GiveBack>
int FirstStolenRound(int nThread, Take take, GiveBack giveBack)
{
    for (int r = 0; r < kRounds; ++r) {
        // Two at once, given back in either order, so that both the kept one
        // and a new one are handed out and the slot is found full too.
        Kept* p = take();
        Kept* q = take();
        const std::uint64_t nMark = (static_cast<std::uint64_t>(nThread) << 32) | static_cast<std::uint64_t>(r);
        p->nOwner = nMark;
        q->nOwner = ~nMark;
        p->anPad[14] = nMark;
        if (r % 64 == 0)
            std::this_thread::yield();
        if (p == q || p->nOwner != nMark || q->nOwner != ~nMark || p->anPad[14] != nMark)
            return r;
        if (r % 2 == 0) {
            giveBack(p);
            giveBack(q);
        } else {
            giveBack(q);
            giveBack(p);
        }
    }
    return -1;
}

template <typename Take, typename GiveBack>
void RunThreads(Take take, GiveBack giveBack)
{
    std::atomic<bool> bGo{false};
    std::vector<int> anStolen(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!bGo.load())
                std::this_thread::yield();
            anStolen[static_cast<std::size_t>(t)] = FirstStolenRound(t, take, giveBack);
        });
    }
    bGo.store(true);
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(anStolen[static_cast<std::size_t>(t)], -1) << "thread " << t << " lost its block in that round";
}

TEST(SpareSlot, BlocksTakenAndGivenBackByManyThreadsAreNeverShared)
{
    RunThreads([] { return static_cast<Kept*>(g_blocks.Allocate(sizeof(Kept))); },
               [](Kept* p) { g_blocks.Deallocate(p); });
}

TEST(SpareSlot, ObjectsTakenAndKeptByManyThreadsAreNeverShared)
{
    RunThreads(
        [] {
            Kept* p = g_objects.Take();
            return p != nullptr ? p : new Kept;
        },
        [](Kept* p) {
            if (!g_objects.Keep(p))
                delete p;
        });
}

}  // namespace
