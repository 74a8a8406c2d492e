// The node's shutdown signal.
#ifndef ZARNOCK_UTIL_THREADS_SIGNALINTERRUPT_H
#define ZARNOCK_UTIL_THREADS_SIGNALINTERRUPT_H

#include <util/threads/sync.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace util {

//! Raised once by whoever asks the node to stop; the main thread waits on
//! it, long loops poll it. Raise takes a mutex, so a POSIX signal handler
//! must not call it directly (a thread that waits for signals does).
class SignalInterrupt
{
public:
    //! Whether the signal is set (no lock).
    bool IsSet() const { return m_flag.load(); }
    //! Sets the signal and wakes one waiter; returns true.
    bool Raise();
    //! Blocks until the signal is set; returns true.
    bool Wait();
    //! Clears the signal; returns true on success.
    bool Reset();

private:
    std::atomic<bool> m_flag{false};
    Mutex m_mutex;
    std::condition_variable m_cond;
};

} // namespace util

#endif // ZARNOCK_UTIL_THREADS_SIGNALINTERRUPT_H
