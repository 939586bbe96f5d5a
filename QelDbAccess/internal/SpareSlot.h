// SPDX-License-Identifier: Apache-2.0
// SpareSlot.h - one object, or one object's memory, kept for the next user.
// Internal to QelDbAccess.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <new>
#include <type_traits>

namespace QelDb {

// Every query makes a cursor and a record set state, and a lookup would
// otherwise pay an allocation and a free for each. The last one destroyed is
// kept here for the next: one slot for the whole process, taken and filled by
// atomic exchange (a thread-local slot costs a call into the loader on every
// access from a shared library). What is kept at exit is freed then.
//
// SpareSlot<T> keeps a whole T, SpareBlock<T> the memory of one T for T's own
// operator new and delete. Both take final classes only, so that nothing
// larger than T can ever be handed the kept block.
template <typename T>
class SpareSlot {
    static_assert(std::is_final_v<T>, "DO NOT keep a class that is not final: a derived object would be kept as a T");

public:
    constexpr SpareSlot() noexcept = default;
    ~SpareSlot() { delete m_p.exchange(nullptr); }
    SpareSlot(const SpareSlot&) = delete;
    SpareSlot& operator=(const SpareSlot&) = delete;

    // What is kept, now the caller's; null when nothing is.
    T* Take() noexcept
    {
        if (m_p.load(std::memory_order_relaxed) == nullptr)
            return nullptr;
        return m_p.exchange(nullptr, std::memory_order_acquire);
    }

    // Keeps p when nothing is kept yet; false otherwise, and p stays the
    // caller's to free.
    bool Keep(T* p) noexcept
    {
        T* pNone = nullptr;
        return m_p.compare_exchange_strong(pNone, p, std::memory_order_release, std::memory_order_relaxed);
    }

private:
    std::atomic<T*> m_p{nullptr};
};

// The memory of the last T freed, for the next T. Every block it hands out is
// sizeof(T) bytes, whatever is asked: declare it for the class whose operator
// new calls it, and for that class only.
template <typename T>
class SpareBlock {
public:
    constexpr SpareBlock() noexcept = default;
    ~SpareBlock() { ::operator delete(m_p.exchange(nullptr)); }
    SpareBlock(const SpareBlock&) = delete;
    SpareBlock& operator=(const SpareBlock&) = delete;

    void* Allocate(std::size_t nBytes)
    {
        // INVARIANT: every block is exactly sizeof(T). A kept block is handed
        // out without looking at nBytes, so a class derived from T, or a
        // second class sharing this slot, would overflow it.
        static_assert(std::is_final_v<T>, "DO NOT keep blocks for a class that is not final");
        assert(nBytes == sizeof(T));
        (void)nBytes;
        if (m_p.load(std::memory_order_relaxed) != nullptr) {
            if (void* p = m_p.exchange(nullptr, std::memory_order_acquire))
                return p;
        }
        return ::operator new(sizeof(T));
    }

    void Deallocate(void* p) noexcept
    {
        void* pNone = nullptr;
        if (!m_p.compare_exchange_strong(pNone, p, std::memory_order_release, std::memory_order_relaxed))
            ::operator delete(p);
    }

private:
    std::atomic<void*> m_p{nullptr};
};

}  // namespace QelDb
