// Lock helpers.
#ifndef ZARNOCK_UTIL_THREADS_SYNC_H
#define ZARNOCK_UTIL_THREADS_SYNC_H

#include <util/threads/threadsafety.h>

#include <cassert>
#include <memory>
#include <mutex>
#include <source_location>

//! Run-time lock-order check (test builds; ZARNOCK_DEBUG_LOCKORDER). Each
//! thread keeps the locks it holds with the place each was taken; taking a
//! lock while holding another records the pair. Taking two locks in the
//! opposite order of a pair seen before, on any thread, prints both pairs'
//! acquisition sites and aborts: the two orders together can deadlock even
//! when this run did not.
namespace util::lockorder {
#ifdef ZARNOCK_DEBUG_LOCKORDER
void EnterLock(const void* mutex, const std::source_location& site);
void LeaveLock(const void* mutex);
//! Forgets every pair with a destroyed mutex, whose address may be reused.
void DeleteLock(const void* mutex);
//! True when the calling thread holds `mutex` through one of the locks below.
bool HeldByThisThread(const void* mutex);
#else
inline void EnterLock(const void*, const std::source_location&) {}
inline void LeaveLock(const void*) {}
inline void DeleteLock(const void*) {}
#endif
} // namespace util::lockorder

//! A standard mutex carrying the capability attribute, so that members can
//! be GUARDED_BY it and functions can require it. It stays a `Base`, so the
//! standard condition variable waits on a lock of it.
template <typename Base>
class CAPABILITY("mutex") AnnotatedMutex : public Base
{
public:
    using BaseMutex = Base;
    AnnotatedMutex() = default;
    AnnotatedMutex(const AnnotatedMutex&) = delete;
    AnnotatedMutex& operator=(const AnnotatedMutex&) = delete;
    ~AnnotatedMutex() { util::lockorder::DeleteLock(this); }

    void lock() ACQUIRE() { Base::lock(); }
    void unlock() RELEASE() { Base::unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return Base::try_lock(); }

    //! Lets `EXCLUSIVE_LOCKS_REQUIRED(!m)` name the negative capability.
    const AnnotatedMutex& operator!() const { return *this; }
};

using Mutex = AnnotatedMutex<std::mutex>;
using RecursiveMutex = AnnotatedMutex<std::recursive_mutex>;

//! Holds a mutex for its scope; takes part in the lock-order check.
template <typename M>
class SCOPED_CAPABILITY LockGuard
{
public:
    explicit LockGuard(M& mutex, const std::source_location& site = std::source_location::current()) ACQUIRE(mutex)
        : m_mutex{mutex}
    {
        util::lockorder::EnterLock(&mutex, site);
        m_mutex.lock();
    }
    ~LockGuard() RELEASE()
    {
        m_mutex.unlock();
        util::lockorder::LeaveLock(&m_mutex);
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    M& m_mutex;
};
template <typename M>
LockGuard(M&) -> LockGuard<M>;

//! A std::unique_lock over the mutex's standard base, so that the standard
//! condition variable waits on it; taking and releasing go through the
//! lock-order check. A wait releases and re-takes the same mutex, so the
//! thread's held set stays as it was across the wait.
template <typename M>
class SCOPED_CAPABILITY UniqueLock : public std::unique_lock<typename M::BaseMutex>
{
    using Inner = std::unique_lock<typename M::BaseMutex>;

public:
    explicit UniqueLock(M& mutex, const std::source_location& site = std::source_location::current()) ACQUIRE(mutex)
        : Inner{mutex, std::defer_lock}, m_site{site}
    {
        lock();
    }
    ~UniqueLock() RELEASE()
    {
        if (Inner::owns_lock()) unlock();
    }
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() ACQUIRE()
    {
        util::lockorder::EnterLock(Inner::mutex(), m_site);
        Inner::lock();
    }
    void unlock() RELEASE()
    {
        Inner::unlock();
        util::lockorder::LeaveLock(Inner::mutex());
    }

private:
    std::source_location m_site;
};
template <typename M>
UniqueLock(M&) -> UniqueLock<M>;

//! Tries to take a mutex for its scope without waiting; owns_lock() tells
//! whether it did. A lock it took joins the thread's held set like any
//! other, so the functions it guards can check it is held. The analysis
//! does not follow a lock that may or may not be taken: a caller that owns
//! the lock and needs the analysis to know says so with AssertLockHeld.
template <typename M>
class TryLockGuard
{
public:
    explicit TryLockGuard(M& mutex, const std::source_location& site = std::source_location::current())
        NO_THREAD_SAFETY_ANALYSIS : m_mutex{mutex},
                                    m_owns{mutex.try_lock()}
    {
        if (m_owns) util::lockorder::EnterLock(&mutex, site);
    }
    ~TryLockGuard() NO_THREAD_SAFETY_ANALYSIS
    {
        if (!m_owns) return;
        m_mutex.unlock();
        util::lockorder::LeaveLock(&m_mutex);
    }
    TryLockGuard(const TryLockGuard&) = delete;
    TryLockGuard& operator=(const TryLockGuard&) = delete;

    bool owns_lock() const { return m_owns; }

private:
    M& m_mutex;
    const bool m_owns;
};

//! Tells the analysis (and, in test builds, checks) that the caller holds
//! `mutex` where the compiler cannot follow it (a lock taken by a caller
//! through a pointer, a callback run under the lock).
template <typename M>
inline void AssertLockHeld(M& mutex) ASSERT_EXCLUSIVE_LOCK(mutex)
{
#ifdef ZARNOCK_DEBUG_LOCKORDER
    assert(util::lockorder::HeldByThisThread(&mutex));
#else
    (void)mutex;
#endif
}

//! Releases the caller's lock for the duration of a scope, so that a loop
//! that holds its own lock can run a callback without it; the lock is taken
//! again when the scope ends. The caller must not touch state guarded by the
//! lock inside the scope. Over an annotated mutex the release and the
//! re-take go through the lock-order check, so locks the callback takes are
//! not ordered after this one.
template <typename Mutex>
class TempUnlock
{
public:
    //! `mutex` must be the one `lock` holds (assertion); a lock that does
    //! not own it throws std::system_error.
    TempUnlock(std::unique_lock<Mutex>& lock, Mutex& mutex) : TempUnlock{lock, mutex, false, {}} {}
    TempUnlock(std::unique_lock<Mutex>& lock, AnnotatedMutex<Mutex>& mutex,
               const std::source_location& site = std::source_location::current())
        : TempUnlock{lock, mutex, true, site}
    {
    }
    ~TempUnlock()
    {
        m_lock.swap(m_saved);
        if (m_tracked) util::lockorder::EnterLock(m_lock.mutex(), m_site);
        m_lock.lock();
    }
    TempUnlock(const TempUnlock&) = delete;
    TempUnlock& operator=(const TempUnlock&) = delete;

private:
    TempUnlock(std::unique_lock<Mutex>& lock, Mutex& mutex, bool tracked, const std::source_location& site)
        : m_lock{lock}, m_tracked{tracked}, m_site{site}
    {
        assert(std::addressof(mutex) == lock.mutex());
        lock.unlock();
        if (m_tracked) util::lockorder::LeaveLock(&mutex);
        m_saved.swap(lock);
    }

    std::unique_lock<Mutex>& m_lock;
    std::unique_lock<Mutex> m_saved;
    const bool m_tracked;
    const std::source_location m_site;
};
template <typename Base>
TempUnlock(std::unique_lock<Base>&, AnnotatedMutex<Base>&) -> TempUnlock<Base>;

#endif // ZARNOCK_UTIL_THREADS_SYNC_H
