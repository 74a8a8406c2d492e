// The queue of timed tasks and the serial task runner on top of it.
#ifndef ZARNOCK_UTIL_THREADS_SCHEDULER_H
#define ZARNOCK_UTIL_THREADS_SCHEDULER_H

#include <util/threads/task_runner.h>
#include <util/threads/sync.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>

//! Tasks are added from any thread, also from inside a running task, and
//! run one after another, in time order and first-in-first-out among equal
//! times, by the threads inside ServiceLoop (the node runs one, "scheduler").
//! Times are those of std::chrono::steady_clock. The scheduler's mutex is
//! never held while a task runs.
//!
//! Typical use: start a thread with util::TraceThread("scheduler",
//! [&] { scheduler.ServiceLoop(); }), move it into m_service_thread, and call
//! stop() at shutdown. Tasks still queued then are destroyed unrun.
class CScheduler
{
public:
    using Function = std::function<void()>;
    using Clock = std::chrono::steady_clock;

    CScheduler();
    //! Requires that no thread services the queue (assertion).
    ~CScheduler();
    CScheduler(const CScheduler&) = delete;
    CScheduler& operator=(const CScheduler&) = delete;

    //! The thread that services the queue; stop() joins it.
    std::thread m_service_thread;

    //! Runs `f` at `t` (at once when `t` has passed).
    void scheduleAt(Function f, Clock::time_point t);

    //! Runs `f` after `delta`.
    template <typename Rep, typename Period>
    void scheduleAfter(Function f, std::chrono::duration<Rep, Period> delta)
    {
        scheduleAt(std::move(f), Clock::now() + delta);
    }

    //! Runs `f` `delta` after now, then `delta` after the end of each run.
    //! An exception from `f` ends the repetition.
    void scheduleEvery(Function f, std::chrono::milliseconds delta);

    //! Moves every queued task `delta_seconds` earlier, keeping their order.
    //! Requires 0s < delta_seconds <= 1h (assertion).
    void ForwardMockTime(std::chrono::seconds delta_seconds);

    //! Runs due tasks until stop() (or, after StopWhenDrained(), until the
    //! queue is empty). An exception from a task leaves this function.
    void ServiceLoop();

    //! Stops every servicing thread after its current task and joins
    //! m_service_thread. Final: the loop never runs again.
    void stop();

    //! Lets the servicing threads run what is queued and stop when the
    //! queue is empty; joins m_service_thread.
    void StopWhenDrained();

    //! The number of queued tasks; when not 0, the earliest and latest
    //! times are stored in `first` and `last`.
    size_t QueueInfo(Clock::time_point& first, Clock::time_point& last) const;

    bool AreThreadsServicingQueue() const;

private:
    bool ShouldStop() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return m_stop_requested || (m_stop_when_empty && taskQueue.empty()); }

    mutable Mutex m_mutex;
    std::condition_variable m_new_task;
    std::multimap<Clock::time_point, Function> taskQueue GUARDED_BY(m_mutex);
    int nThreadsServicingQueue GUARDED_BY(m_mutex){0};
    bool m_stop_requested GUARDED_BY(m_mutex){false};
    bool m_stop_when_empty GUARDED_BY(m_mutex){false};
};

//! Runs posted callbacks strictly one at a time and in posting order on the
//! scheduler's threads. A callback posted from inside a callback runs after
//! every callback already pending. Its mutex and the scheduler's are never
//! held together.
class SerialTaskRunner : public util::TaskRunnerInterface
{
public:
    explicit SerialTaskRunner(CScheduler& scheduler);
    //! Pending callbacks are destroyed unrun. The scheduler must be stopped
    //! first: a service thread may still be finishing a callback, and queued
    //! hand-overs refer to this runner.
    ~SerialTaskRunner() override = default;

    void Post(std::function<void()> func) override;
    //! Requires that no thread services the scheduler (assertion).
    void RunPending() override;
    size_t PendingCount() override;

private:
    void MaybeScheduleProcessQueue();
    void ProcessQueue();

    CScheduler& m_scheduler;
    Mutex m_mutex;
    std::list<std::function<void()>> m_pending GUARDED_BY(m_mutex);
    bool m_running GUARDED_BY(m_mutex){false};
};

#endif // ZARNOCK_UTIL_THREADS_SCHEDULER_H
