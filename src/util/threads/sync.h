// Lock helpers.
#ifndef ZARNOCK_UTIL_THREADS_SYNC_H
#define ZARNOCK_UTIL_THREADS_SYNC_H

#include <cassert>
#include <memory>
#include <mutex>

//! Releases the caller's lock for the duration of a scope, so that a loop
//! that holds its own lock can run a callback without it; the lock is taken
//! again when the scope ends. The caller must not touch state guarded by the
//! lock inside the scope.
template <typename Mutex>
class TempUnlock
{
public:
    //! `mutex` must be the one `lock` holds (assertion); a lock that does
    //! not own it throws std::system_error.
    TempUnlock(std::unique_lock<Mutex>& lock, Mutex& mutex) : m_lock{lock}
    {
        assert(std::addressof(mutex) == lock.mutex());
        lock.unlock();
        m_saved.swap(lock);
    }
    ~TempUnlock()
    {
        m_lock.swap(m_saved);
        m_lock.lock();
    }
    TempUnlock(const TempUnlock&) = delete;
    TempUnlock& operator=(const TempUnlock&) = delete;

private:
    std::unique_lock<Mutex>& m_lock;
    std::unique_lock<Mutex> m_saved;
};

#endif // ZARNOCK_UTIL_THREADS_SYNC_H
