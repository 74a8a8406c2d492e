// A resettable flag with a wait that the flag cuts short.
#ifndef ZARNOCK_UTIL_THREADS_THREADINTERRUPT_H
#define ZARNOCK_UTIL_THREADS_THREADINTERRUPT_H

#include <util/threads/sync.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

//! Threads sleep in wait_for between attempts and stop once trigger() has
//! been called. The owner stops its thread with trigger(), joins it, and may
//! then clear() the object for a later start. Any number of threads may wait.
class CThreadInterrupt
{
public:
    using Clock = std::chrono::steady_clock;

    CThreadInterrupt();
    virtual ~CThreadInterrupt() = default;
    CThreadInterrupt(const CThreadInterrupt&) = delete;
    CThreadInterrupt& operator=(const CThreadInterrupt&) = delete;

    //! The flag, read without the mutex.
    virtual bool is_interrupted() const;
    virtual explicit operator bool() const;
    //! Sets the flag and wakes every waiter.
    virtual void trigger();
    //! Clears the flag so that the object can be used again.
    virtual void clear() noexcept;
    //! True when `rel_time` passed without the flag being set, false as soon
    //! as it is set (at once when it already is).
    virtual bool wait_for(Clock::duration rel_time);

private:
    std::condition_variable m_cond;
    Mutex m_mutex;
    std::atomic<bool> m_flag;
};

#endif // ZARNOCK_UTIL_THREADS_THREADINTERRUPT_H
