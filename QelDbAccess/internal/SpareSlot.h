// SPDX-License-Identifier: Apache-2.0
// SpareSlot.h - one object, or one object's memory, kept for the next user.
// Internal to QelDbAccess.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>
#include <type_traits>

namespace QelDb {

// Every query makes a cursor and a record set state, and a lookup would
// otherwise pay an allocation and a free for each. The last one destroyed is
// kept here for the next: one slot for the whole process, taken and filled by
// atomic exchange (a thread-local slot costs a call into the loader on every
// access from a shared library). What is kept at exit is freed then.
// SpareSlot<void> keeps raw memory from operator new.
template <typename T>
class SpareSlot {
public:
    constexpr SpareSlot() noexcept = default;
    ~SpareSlot() { Free(m_p.exchange(nullptr)); }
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

    // For the operator new and delete of a final class, whose blocks are all
    // of one size: the kept block or a new one, and the block kept or freed.
    void* Allocate(std::size_t nBytes)
    {
        static_assert(std::is_void_v<T>, "raw memory is kept by SpareSlot<void>");
        if (void* p = Take())
            return p;
        return ::operator new(nBytes);
    }
    void Deallocate(void* p) noexcept
    {
        static_assert(std::is_void_v<T>, "raw memory is kept by SpareSlot<void>");
        if (!Keep(p))
            ::operator delete(p);
    }

private:
    static void Free(T* p) noexcept
    {
        if constexpr (std::is_void_v<T>)
            ::operator delete(p);
        else
            delete p;
    }

    std::atomic<T*> m_p{nullptr};
};

}  // namespace QelDb
