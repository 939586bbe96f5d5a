// SPDX-License-Identifier: Apache-2.0
// ThreadSafety.h - which lock guards what, said so that Clang checks it
// (-Wthread-safety): a member marked QEL_GUARDED_BY(m) is touched only with m
// held, a function marked QEL_REQUIRES(m) is called only with m held. Other
// compilers see nothing. Internal to QelDbAccess.
//
// std::mutex and std::lock_guard of the standard library in use carry no such
// marks, so the locks that are checked are Mutex and its Lock below, and the
// engines' own locks.
#pragma once

#include <mutex>

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define QEL_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef QEL_THREAD_ANNOTATION
#define QEL_THREAD_ANNOTATION(x)
#endif

#define QEL_CAPABILITY(x) QEL_THREAD_ANNOTATION(capability(x))
#define QEL_SCOPED_CAPABILITY QEL_THREAD_ANNOTATION(scoped_lockable)
#define QEL_GUARDED_BY(x) QEL_THREAD_ANNOTATION(guarded_by(x))
#define QEL_PT_GUARDED_BY(x) QEL_THREAD_ANNOTATION(pt_guarded_by(x))
#define QEL_REQUIRES(...) QEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QEL_EXCLUDES(...) QEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QEL_ACQUIRE(...) QEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QEL_RELEASE(...) QEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QEL_RETURN_CAPABILITY(x) QEL_THREAD_ANNOTATION(lock_returned(x))
#define QEL_ASSERT_CAPABILITY(x) QEL_THREAD_ANNOTATION(assert_capability(x))
// For the few functions whose locking the analysis cannot follow; each says why.
#define QEL_NO_THREAD_SAFETY_ANALYSIS QEL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace QelDb {

// A std::mutex that the analysis knows as a lock.
class QEL_CAPABILITY("mutex") Mutex {
public:
    void lock() QEL_ACQUIRE() { m_mutex.lock(); }
    void unlock() QEL_RELEASE() { m_mutex.unlock(); }

private:
    std::mutex m_mutex;
};

// Holds a lock (Mutex, or an engine's own) for its scope; Unlock and Lock
// give it back and take it again inside the scope.
template <typename M>
class QEL_SCOPED_CAPABILITY Lock {
public:
    explicit Lock(M& mutex) QEL_ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~Lock() QEL_RELEASE()
    {
        if (m_bHeld)
            m_mutex.unlock();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void Unlock() QEL_RELEASE()
    {
        m_mutex.unlock();
        m_bHeld = false;
    }
    void Relock() QEL_ACQUIRE()
    {
        m_mutex.lock();
        m_bHeld = true;
    }

private:
    M& m_mutex;
    bool m_bHeld = true;
};

}  // namespace QelDb
