// A named group of worker threads that run submitted tasks from one queue.
#ifndef ZARNOCK_UTIL_THREADS_THREADPOOL_H
#define ZARNOCK_UTIL_THREADS_THREADPOOL_H

#include <util/base/expected.h>
#include <util/threads/sync.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

//! Workers take tasks first in, first out and run them concurrently; each
//! submitter gets a future per task, which also carries the task's
//! exception. Lifecycle: Start(n) -> Submit ... -> [Interrupt: queued work
//! still runs, new work is refused] -> Stop (drains and joins) -> Start again.
//! The mutex is never held while a task runs, so tasks may submit more work.
class ThreadPool
{
public:
    enum class SubmitError {
        NoActiveWorkers = 0,
        Interrupted = 1,
    };
    //! "No active workers", "Interrupted", or "Unknown error".
    static std::string SubmitErrorString(SubmitError err);

    explicit ThreadPool(std::string name);
    //! Stop(); an exception from it ends the process.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    //! Starts `num_workers` (> 0, assertion) threads named "<name>.00",
    //! "<name>.01", ... Throws std::runtime_error when the pool is running,
    //! interrupted or stopping.
    void Start(int num_workers);

    //! Queues one task.
    template <typename F>
        requires std::is_invocable_v<F>
    util::Expected<std::future<void>, SubmitError> Submit(F&& fn)
    {
        std::packaged_task<void()> task{std::forward<F>(fn)};
        std::future<void> future{task.get_future()};
        WorkerSlot* idle;
        {
            LockGuard lock{m_mutex};
            if (const auto err{CheckAccepting()}) return util::Unexpected{*err};
            m_work_queue.emplace_back(std::move(task));
            idle = TakeIdleWorker();
        }
        if (idle != nullptr) idle->cv.notify_one();
        return future;
    }

    //! Queues a batch, all or nothing; the futures follow the tasks' order.
    util::Expected<std::vector<std::future<void>>, SubmitError> Submit(std::vector<std::function<void()>> tasks);

    //! Refuses new work; the workers finish the queue and exit.
    void Interrupt();

    //! Interrupts, helps to run what is queued, joins every worker and makes
    //! the pool startable again. Must not run on one of its own workers
    //! (assertion).
    void Stop();

    size_t WorkQueueSize();
    size_t WorkersCount();

private:
    //! Where one worker sleeps while it is idle. Each worker waits on its
    //! own condition variable so that new work wakes the worker that went
    //! idle last: its stack and the memory it just used are still in the
    //! caches, where the one idle longest starts cold.
    struct WorkerSlot
    {
        std::condition_variable cv;
        //! Set, under the pool's mutex, by the thread that takes the slot
        //! off the idle stack; the worker waits until it is set.
        bool woken{false};
    };

    //! Why new work is refused, if it is.
    std::optional<SubmitError> CheckAccepting() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    //! Takes the most recently idle worker off the idle stack and marks it
    //! woken, or null when none is idle; the caller notifies it after
    //! unlocking (slots live as long as the pool).
    WorkerSlot* TakeIdleWorker() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    //! Takes every idle worker off the stack, marked woken.
    std::vector<WorkerSlot*> TakeIdleWorkers() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    static void Notify(const std::vector<WorkerSlot*>& slots);
    void WorkerLoop(WorkerSlot& slot);

    const std::string m_name;
    Mutex m_mutex;
    std::deque<std::packaged_task<void()>> m_work_queue GUARDED_BY(m_mutex);
    //! One slot per worker index ever started; kept until the pool goes, so
    //! that a notify after unlocking never reaches a destroyed slot.
    std::vector<std::unique_ptr<WorkerSlot>> m_slots GUARDED_BY(m_mutex);
    //! The idle workers, the most recently idle at the back.
    std::vector<WorkerSlot*> m_idle GUARDED_BY(m_mutex);
    bool m_interrupt GUARDED_BY(m_mutex){false};
    std::vector<std::thread> m_workers;
};

#endif // ZARNOCK_UTIL_THREADS_THREADPOOL_H
