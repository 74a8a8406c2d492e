/*
 * Sets, awaits and clears one atomic flag.
 */
#include <util/threads/signalinterrupt.h>

namespace util {

bool SignalInterrupt::Raise()
{
    // Keeps the flag from changing between Wait's check and its sleep, which would lose the
    // wake-up.
    UniqueLock lock{m_mutex};
    m_flag.exchange(true);
    m_cond.notify_one();
    return true;
}

bool SignalInterrupt::Wait()
{
    UniqueLock lock{m_mutex};
    m_cond.wait(lock, [this] { return m_flag.load(); });
    return true;
}

bool SignalInterrupt::Reset()
{
    if (m_flag.load() && !Wait()) return false;
    m_flag.exchange(false);
    return true;
}

} // namespace util
