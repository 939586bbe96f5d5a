// SPDX-License-Identifier: Apache-2.0
// TimedThreads.h - calls from several threads for a fixed wall-clock time,
// counted and checked: the measuring loop of qel-bench-threads and
// qel-bench-replicas.
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace QelBench {

// The process's user and system CPU time so far.
inline double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct TimedCalls {
    long long nCalls = 0;
    long long nWrong = 0;
    double dSeconds = 0;      // wall clock, from letting the threads go to the last one's end
    double dCpuSeconds = 0;   // the process's CPU time over the same span
};

// Threads t = 0 .. nThreads - 1, each with its own call made by makeCall(t)
// on that thread before the clock starts, are let go at once and call it
// until dSeconds have passed; a call returns whether its answer was right.
template <typename MakeCall>
TimedCalls RunTimed(int nThreads, double dSeconds, const MakeCall& makeCall)
{
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> bGo{false};
    std::atomic<bool> bStop{false};
    std::atomic<long long> nCalls{0};
    std::atomic<long long> nWrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; ++t) {
        threads.emplace_back([&, t] {
            auto call = makeCall(t);
            long long nMine = 0;
            long long nMineWrong = 0;
            while (!bGo.load())
                std::this_thread::yield();
            while (!bStop.load(std::memory_order_relaxed)) {
                if (!call())
                    ++nMineWrong;
                ++nMine;
            }
            nCalls += nMine;
            nWrong += nMineWrong;
        });
    }
    const double dCpuBefore = CpuSeconds();
    const Clock::time_point start = Clock::now();
    bGo = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(dSeconds));
    bStop = true;
    for (std::thread& thread : threads)
        thread.join();
    TimedCalls timed;
    timed.nCalls = nCalls.load();
    timed.nWrong = nWrong.load();
    timed.dSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    timed.dCpuSeconds = CpuSeconds() - dCpuBefore;
    return timed;
}

}  // namespace QelBench
