// A check that long work runs now and then on behalf of whoever started it:
// work that reads a PSBT of millions of records or derives a million key
// positions can so be ended part way (by a shutdown), without the code that
// does the work knowing who asked for it or why.
#ifndef ZARNOCK_UTIL_THREADS_PACED_CHECK_H
#define ZARNOCK_UTIL_THREADS_PACED_CHECK_H

#include <cstdint>
#include <functional>
#include <utility>

namespace util {

/**
 * While an object lives, every step counted on its thread with Count() adds
 * to a count that runs `check` once every `Interval` steps; the count starts
 * at the object. Whatever `check` throws leaves the work with it. Objects
 * nest: the innermost one counts, and the outer one's count resumes when it
 * ends. An empty `check` turns the checks off for its lifetime.
 *
 * Each `Tag` has a thread state of its own, so that checks of different
 * kinds (and intervals) on one thread leave each other alone.
 */
template <typename Tag, uint32_t Interval>
class PacedCheck
{
public:
    explicit PacedCheck(std::function<void()> check)
        : m_check{std::move(check)}, m_previous{t_check}, m_previous_count{t_count}
    {
        t_check = m_check ? &m_check : nullptr;
        t_count = 0;
    }
    ~PacedCheck()
    {
        t_check = m_previous;
        t_count = m_previous_count;
    }
    PacedCheck(const PacedCheck&) = delete;
    PacedCheck& operator=(const PacedCheck&) = delete;

    //! Counts one step, running the thread's check when the count reaches
    //! the interval: without a check, or between runs, a step costs a test
    //! and an increment.
    static void Count()
    {
        if (!t_check || ++t_count < Interval) return;
        t_count = 0;
        (*t_check)();
    }

    //! Whether the thread has a check to run.
    static bool Active() { return t_check != nullptr; }

    //! Runs the thread's check now (nothing without one).
    static void RunNow()
    {
        if (t_check) (*t_check)();
    }

private:
    static inline thread_local const std::function<void()>* t_check{nullptr};
    static inline thread_local uint32_t t_count{0};

    std::function<void()> m_check;
    const std::function<void()>* m_previous;
    uint32_t m_previous_count;
};

} // namespace util

#endif // ZARNOCK_UTIL_THREADS_PACED_CHECK_H
