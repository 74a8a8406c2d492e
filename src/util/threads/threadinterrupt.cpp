/*
 * Pairs an atomic flag, readable without a lock, with a condition variable that lets trigger() end
 * a timed wait early.
 */
#include <util/threads/threadinterrupt.h>

CThreadInterrupt::CThreadInterrupt() : m_flag{false} {}

bool CThreadInterrupt::is_interrupted() const { return m_flag.load(std::memory_order_acquire); }

CThreadInterrupt::operator bool() const { return is_interrupted(); }

void CThreadInterrupt::trigger()
{
    {
        // Without the mutex, the flag could be set between a waiter's check and its sleep, and the
        // wake-up would be lost.
        UniqueLock lock{m_mutex};
        m_flag.store(true, std::memory_order_release);
    }
    m_cond.notify_all();
}

void CThreadInterrupt::clear() noexcept { m_flag.store(false, std::memory_order_release); }

bool CThreadInterrupt::wait_for(Clock::duration rel_time)
{
    UniqueLock lock{m_mutex};
    const Clock::time_point now{Clock::now()};
    // A huge duration waits "forever" instead of overflowing the deadline.
    const Clock::time_point deadline{rel_time > Clock::time_point::max() - now ? Clock::time_point::max()
                                                                                : now + rel_time};
    while (!m_flag.load(std::memory_order_acquire)) {
        if (m_cond.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    // Read again after a timeout, so a trigger that arrives right at the deadline still gives
    // false.
    return !m_flag.load(std::memory_order_acquire);
}
