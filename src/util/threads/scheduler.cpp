/*
 * Keeps tasks in a multimap ordered by due time and runs them on the threads inside ServiceLoop.
 * Adding a task, shifting the queue or asking for a stop changes state under m_mutex, then signals
 * m_new_task so that a waiting thread looks again. SerialTaskRunner holds its own callback list
 * and queues hand-overs in the scheduler, which run at most one callback apiece while m_running
 * bars a second.
 */
#include <util/threads/scheduler.h>

#include <util/threads/sync.h>

#include <cassert>
#include <utility>

using namespace std::chrono_literals;

CScheduler::CScheduler() = default;

CScheduler::~CScheduler()
{
    assert(nThreadsServicingQueue == 0);
    if (m_stop_when_empty) assert(taskQueue.empty());
}

void CScheduler::ServiceLoop()
{
    UniqueLock lock{m_mutex};
    ++nThreadsServicingQueue;
    try {
        while (!ShouldStop()) {
            while (!ShouldStop() && taskQueue.empty()) m_new_task.wait(lock);
            // Wait for the first entry's time; any wake-up reads the first
            // entry anew, so an earlier task or a forwarded queue counts.
            while (!ShouldStop() && !taskQueue.empty()) {
                // Copied, since another thread may erase the entry while the wait has the mutex
                // released.
                const Clock::time_point due{taskQueue.begin()->first};
                if (m_new_task.wait_until(lock, due) == std::cv_status::timeout) break;
            }
            if (ShouldStop() || taskQueue.empty()) continue;
            Function f{std::move(taskQueue.begin()->second)};
            taskQueue.erase(taskQueue.begin());
            {
                TempUnlock unlock{lock, m_mutex};
                f();
            }
        }
    } catch (...) {
        // TempUnlock has re-taken the mutex during unwinding, so the count still changes under it.
        --nThreadsServicingQueue;
        throw;
    }
    --nThreadsServicingQueue;
    // Passes the stop along: taking the last task can meet the drained condition without a signal,
    // so a leaving thread wakes another.
    m_new_task.notify_one();
}

void CScheduler::scheduleAt(Function f, Clock::time_point t)
{
    {
        LockGuard lock{m_mutex};
        taskQueue.emplace(t, std::move(f));
    }
    m_new_task.notify_one();
}

namespace {

void Repeat(CScheduler& s, CScheduler::Function f, std::chrono::milliseconds delta)
{
    f();
    // Queued only after f returns, so its runs never overlap: with a delta of 10 s, a run from 10
    // s to 13 s is followed by one at 23 s.
    s.scheduleAfter([&s, f = std::move(f), delta] { Repeat(s, f, delta); }, delta);
}

} // namespace

void CScheduler::scheduleEvery(Function f, std::chrono::milliseconds delta)
{
    scheduleAfter([this, f = std::move(f), delta] { Repeat(*this, f, delta); }, delta);
}

void CScheduler::ForwardMockTime(std::chrono::seconds delta_seconds)
{
    assert(delta_seconds > 0s && delta_seconds <= 1h);
    {
        LockGuard lock{m_mutex};
        std::multimap<Clock::time_point, Function> forwarded;
        // An equal shift keeps the ascending order, so the end is the right hint and ties stay in
        // order. Shifted by 60 s, a task due in 90 s is due in 30 s; one due in 45 s is already
        // overdue.
        for (auto& [time, task] : taskQueue) forwarded.emplace_hint(forwarded.end(), time - delta_seconds, task);
        taskQueue = std::move(forwarded);
    }
    m_new_task.notify_one();
}

void CScheduler::stop()
{
    {
        LockGuard lock{m_mutex};
        m_stop_requested = true;
    }
    m_new_task.notify_all();
    // Joined without m_mutex, which the loop needs to finish. A task on that thread must not call
    // this, as a thread cannot join itself.
    if (m_service_thread.joinable()) m_service_thread.join();
}

void CScheduler::StopWhenDrained()
{
    {
        LockGuard lock{m_mutex};
        m_stop_when_empty = true;
    }
    m_new_task.notify_all();
    if (m_service_thread.joinable()) m_service_thread.join();
}

size_t CScheduler::QueueInfo(Clock::time_point& first, Clock::time_point& last) const
{
    LockGuard lock{m_mutex};
    if (!taskQueue.empty()) {
        first = taskQueue.begin()->first;
        last = taskQueue.rbegin()->first;
    }
    return taskQueue.size();
}

bool CScheduler::AreThreadsServicingQueue() const
{
    LockGuard lock{m_mutex};
    return nThreadsServicingQueue != 0;
}

SerialTaskRunner::SerialTaskRunner(CScheduler& scheduler) : m_scheduler{scheduler} {}

void SerialTaskRunner::Post(std::function<void()> func)
{
    {
        LockGuard lock{m_mutex};
        m_pending.emplace_back(std::move(func));
    }
    MaybeScheduleProcessQueue();
}

void SerialTaskRunner::MaybeScheduleProcessQueue()
{
    {
        LockGuard lock{m_mutex};
        if (m_running || m_pending.empty()) return;
    }
    m_scheduler.scheduleAt([this] { ProcessQueue(); }, CScheduler::Clock::now());
}

void SerialTaskRunner::ProcessQueue()
{
    std::function<void()> callback;
    {
        LockGuard lock{m_mutex};
        // Surplus hand-overs end here. Posting A and B may queue two: the first runs A and queues
        // a third, the second runs B, the third finds nothing.
        if (m_running || m_pending.empty()) return;
        m_running = true;
        callback = std::move(m_pending.front());
        m_pending.pop_front();
    }
    // Runs whether the callback returns or throws; a failure in here ends
    // the process, as the destructor cannot throw.
    struct FinishCallback {
        SerialTaskRunner& runner;
        ~FinishCallback()
        {
            {
                LockGuard lock{runner.m_mutex};
                runner.m_running = false;
            }
            runner.MaybeScheduleProcessQueue();
        }
    } finish{*this};
    callback();
}

void SerialTaskRunner::RunPending()
{
    assert(!m_scheduler.AreThreadsServicingQueue());
    bool more{true};
    while (more) {
        ProcessQueue();
        LockGuard lock{m_mutex};
        // Looks again after each callback, since it may have posted more.
        more = !m_pending.empty();
    }
}

size_t SerialTaskRunner::PendingCount()
{
    LockGuard lock{m_mutex};
    return m_pending.size();
}
