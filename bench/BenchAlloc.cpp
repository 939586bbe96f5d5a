// SPDX-License-Identifier: Apache-2.0
// BenchAlloc.cpp - the replaced global operator new and delete of the benchmark
// program. Sizes come from malloc_usable_size, so what is counted is what the
// heap really hands out, and a delete needs no size of its own.
#include "BenchAlloc.h"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <new>

#include <malloc.h>

namespace {

// What is counted: nothing, what passes through operator new, or every block
// of the heap (malloc and the rest, operator new's included).
enum Mode : int { kOff, kNew, kHeap };
std::atomic<int> g_nMode{kOff};
std::atomic<std::int64_t> g_nLive{0};
std::atomic<std::int64_t> g_nPeak{0};
std::atomic<std::int64_t> g_nAllocations{0};

void CountNew(void* p) noexcept
{
    const auto n = static_cast<std::int64_t>(malloc_usable_size(p));
    const std::int64_t nLive = g_nLive.fetch_add(n, std::memory_order_relaxed) + n;
    g_nAllocations.fetch_add(1, std::memory_order_relaxed);
    std::int64_t nPeak = g_nPeak.load(std::memory_order_relaxed);
    while (nLive > nPeak && !g_nPeak.compare_exchange_weak(nPeak, nLive, std::memory_order_relaxed))
        ;
}

void* Allocate(std::size_t n)
{
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr)
        throw std::bad_alloc();
    if (g_nMode.load(std::memory_order_relaxed) == kNew)
        CountNew(p);
    return p;
}

void* AllocateAligned(std::size_t n, std::align_val_t alignment)
{
    void* p = nullptr;
    const auto nAlign = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    if (posix_memalign(&p, nAlign, n == 0 ? 1 : n) != 0)
        throw std::bad_alloc();
    if (g_nMode.load(std::memory_order_relaxed) == kNew)
        CountNew(p);
    return p;
}

// Blocks allocated before counting began, and freed while it runs, make the
// live count dip below its start: the peak is measured above the start, so
// that dip only ever lowers the figure, never raises it.
void Deallocate(void* p) noexcept
{
    if (p == nullptr)
        return;
    if (g_nMode.load(std::memory_order_relaxed) == kNew)
        g_nLive.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

namespace QelBench {

HeapWatch::HeapWatch(Scope scope) noexcept
{
    g_nLive.store(0, std::memory_order_relaxed);
    g_nPeak.store(0, std::memory_order_relaxed);
    g_nAllocations.store(0, std::memory_order_relaxed);
    g_nMode.store(scope == Scope::WholeHeap ? kHeap : kNew, std::memory_order_seq_cst);
}

HeapWatch::~HeapWatch()
{
    Stop();
}

void HeapWatch::Stop() noexcept
{
    if (!m_bRunning)
        return;
    g_nMode.store(kOff, std::memory_order_seq_cst);
    m_nPeak = g_nPeak.load(std::memory_order_relaxed);
    m_nAllocations = g_nAllocations.load(std::memory_order_relaxed);
    m_bRunning = false;
}

}  // namespace QelBench

void* operator new(std::size_t n)
{
    return Allocate(n);
}
void* operator new[](std::size_t n)
{
    return Allocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(n);
    }
    catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(n);
    }
    catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t n, std::align_val_t alignment)
{
    return AllocateAligned(n, alignment);
}
void* operator new[](std::size_t n, std::align_val_t alignment)
{
    return AllocateAligned(n, alignment);
}
void operator delete(void* p) noexcept
{
    Deallocate(p);
}
void operator delete[](void* p) noexcept
{
    Deallocate(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    Deallocate(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    Deallocate(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    Deallocate(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    Deallocate(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    Deallocate(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    Deallocate(p);
}

namespace {

bool CountingHeap() noexcept
{
    return g_nMode.load(std::memory_order_relaxed) == kHeap;
}

void* Counted(void* p) noexcept
{
    if (p != nullptr && CountingHeap())
        CountNew(p);
    return p;
}

void Uncount(void* p) noexcept
{
    if (p != nullptr && CountingHeap())
        g_nLive.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

}  // namespace

// The heap itself, for HeapWatch::Scope::WholeHeap: glibc's own functions do
// the work, and the blocks are counted on the way.
extern "C" {
void* __libc_malloc(std::size_t n);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t n);
void* __libc_memalign(std::size_t alignment, std::size_t n);
void __libc_free(void* p);

void* malloc(std::size_t n) noexcept
{
    return Counted(__libc_malloc(n));
}

void* calloc(std::size_t n, std::size_t size) noexcept
{
    return Counted(__libc_calloc(n, size));
}

void* realloc(void* p, std::size_t n) noexcept
{
    if (!CountingHeap())
        return __libc_realloc(p, n);
    const auto nOld = p != nullptr ? static_cast<std::int64_t>(malloc_usable_size(p)) : 0;
    void* q = __libc_realloc(p, n);
    if (q == nullptr && n != 0)
        return nullptr;   // p is still there
    g_nLive.fetch_sub(nOld, std::memory_order_relaxed);
    return Counted(q);
}

void free(void* p) noexcept
{
    Uncount(p);
    __libc_free(p);
}

int posix_memalign(void** pp, std::size_t alignment, std::size_t n) noexcept
{
    void* p = __libc_memalign(alignment, n);
    if (p == nullptr)
        return ENOMEM;
    *pp = Counted(p);
    return 0;
}

void* aligned_alloc(std::size_t alignment, std::size_t n) noexcept
{
    return Counted(__libc_memalign(alignment, n));
}

void* memalign(std::size_t alignment, std::size_t n) noexcept
{
    return Counted(__libc_memalign(alignment, n));
}
}
