// SPDX-License-Identifier: Apache-2.0
// BenchAlloc.h - counts the heap bytes that pass through operator new, for the
// peak-memory benchmarks. The program replaces the global operator new and
// delete; they count only while a HeapWatch is alive, so the timed benchmarks
// pay one predictable branch per allocation and nothing else.
//
// What it sees: every allocation made through operator new anywhere in the
// process (the libraries included). What it does not see: the engines' own
// malloc (SQLite's page cache, libpq's result buffers), which every contender on
// the same engine pays alike; unless asked for the whole heap, when the
// program's replacements of malloc, calloc, realloc and free count as well,
// so that holding a whole result in libpq's memory shows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace QelBench {

// Measures, between construction and Stop(), the largest number of bytes live
// above what was live at the start, and the number of allocations. One at a time.
class HeapWatch {
public:
    enum class Scope { OperatorNew, WholeHeap };

    explicit HeapWatch(Scope scope = Scope::OperatorNew) noexcept;
    ~HeapWatch();
    HeapWatch(const HeapWatch&) = delete;
    HeapWatch& operator=(const HeapWatch&) = delete;

    void Stop() noexcept;
    std::int64_t PeakBytes() const noexcept { return m_nPeak; }
    std::int64_t Allocations() const noexcept { return m_nAllocations; }

private:
    bool m_bRunning = true;
    std::int64_t m_nPeak = 0;
    std::int64_t m_nAllocations = 0;
};

}  // namespace QelBench
