/*
 * Runs submitted tasks on named worker threads that share one queue under m_mutex. A worker
 * without work puts its slot on the idle stack and sleeps on that slot's own condition variable;
 * Submit, Interrupt and Stop take slots off the stack under the mutex and notify them after
 * releasing it. Stop drains the queue, joins the workers and leaves the pool ready for another
 * Start.
 */
#include <util/threads/threadpool.h>

#include <util/threads/sync.h>
#include <util/format/tinyformat.h>
#include <util/threads/thread.h>

#include <cassert>
#include <stdexcept>

std::string ThreadPool::SubmitErrorString(SubmitError err)
{
    switch (err) {
    case SubmitError::NoActiveWorkers: return "No active workers";
    case SubmitError::Interrupted: return "Interrupted";
    }
    return "Unknown error";
}

ThreadPool::ThreadPool(std::string name) : m_name{std::move(name)} {}

ThreadPool::~ThreadPool() { Stop(); }

void ThreadPool::Start(int num_workers)
{
    assert(num_workers > 0);
    LockGuard lock{m_mutex};
    // Still set while Stop is joining, when m_workers is already empty, so a new start cannot mix
    // with the old workers.
    if (m_interrupt) throw std::runtime_error{"Thread pool has been interrupted or is stopping"};
    if (!m_workers.empty()) throw std::runtime_error{"Thread pool already started"};
    m_workers.reserve(static_cast<size_t>(num_workers));
    // Slots are reused by later starts; a start with 2 workers after one with 4 uses the first
    // two.
    while (m_slots.size() < static_cast<size_t>(num_workers))
        m_slots.push_back(std::make_unique<WorkerSlot>());
    for (int i = 0; i < num_workers; ++i) {
        std::string worker_name{tinyformat::FormatToString("%s.%02d", m_name, i)};
        WorkerSlot* slot{m_slots[static_cast<size_t>(i)].get()};
        m_workers.emplace_back([this, slot, worker_name = std::move(worker_name)] {
            util::TraceThread(worker_name, [this, slot] { WorkerLoop(*slot); });
        });
    }
}

ThreadPool::WorkerSlot* ThreadPool::TakeIdleWorker()
{
    if (m_idle.empty()) return nullptr;
    WorkerSlot* slot{m_idle.back()};
    m_idle.pop_back();
    // Set under the mutex and tested by the wait in WorkerLoop, so a notify sent before the worker
    // sleeps is not lost and a spurious wake-up sleeps on.
    slot->woken = true;
    return slot;
}

std::vector<ThreadPool::WorkerSlot*> ThreadPool::TakeIdleWorkers()
{
    std::vector<WorkerSlot*> slots;
    slots.swap(m_idle);
    for (WorkerSlot* slot : slots)
        slot->woken = true;
    return slots;
}

void ThreadPool::Notify(const std::vector<WorkerSlot*>& slots)
{
    for (WorkerSlot* slot : slots)
        slot->cv.notify_one();
}

std::optional<ThreadPool::SubmitError> ThreadPool::CheckAccepting() const
{
    // Tested first, so a pool being stopped reports no workers even though m_interrupt is set too.
    if (m_workers.empty()) return SubmitError::NoActiveWorkers;
    if (m_interrupt) return SubmitError::Interrupted;
    return std::nullopt;
}

util::Expected<std::vector<std::future<void>>, ThreadPool::SubmitError>
ThreadPool::Submit(std::vector<std::function<void()>> tasks)
{
    std::vector<std::future<void>> futures;
    futures.reserve(tasks.size());
    std::vector<WorkerSlot*> idle;
    {
        LockGuard lock{m_mutex};
        // Checked before anything is queued, so a refused batch leaves no task behind.
        if (const auto err{CheckAccepting()}) return util::Unexpected{*err};
        for (auto& fn : tasks) {
            // An exception from the function is stored in its future instead of escaping into the
            // worker.
            std::packaged_task<void()> task{std::move(fn)};
            futures.emplace_back(task.get_future());
            m_work_queue.emplace_back(std::move(task));
        }
        idle = TakeIdleWorkers();
    }
    Notify(idle);
    return futures;
}

void ThreadPool::Interrupt()
{
    std::vector<WorkerSlot*> idle;
    {
        LockGuard lock{m_mutex};
        m_interrupt = true;
        idle = TakeIdleWorkers();
    }
    Notify(idle);
}

void ThreadPool::WorkerLoop(WorkerSlot& slot)
{
    UniqueLock lock{m_mutex};
    while (true) {
        while (!m_interrupt && m_work_queue.empty()) {
            // Idle until new work or the interrupt takes this slot off the
            // stack; a wake-up that finds the work taken idles again.
            slot.woken = false;
            m_idle.push_back(&slot);
            slot.cv.wait(lock, [&slot] { return slot.woken; });
        }
        // Reached with an empty queue only after an interrupt, so tasks accepted earlier still run
        // before the workers leave.
        if (m_work_queue.empty()) return;
        std::packaged_task<void()> task{std::move(m_work_queue.front())};
        m_work_queue.pop_front();
        {
            TempUnlock unlock{lock, m_mutex};
            task();
        }
    }
}

void ThreadPool::Stop()
{
    std::vector<std::thread> workers;
    std::vector<WorkerSlot*> idle;
    {
        LockGuard lock{m_mutex};
        const std::thread::id id{std::this_thread::get_id()};
        // A worker calling this would end up joining itself.
        for (const auto& worker : m_workers) assert(worker.get_id() != id);
        workers.swap(m_workers);
        m_interrupt = true;
        idle = TakeIdleWorkers();
    }
    Notify(idle);
    // The calling thread helps to empty the queue, running each task without the mutex.
    while (true) {
        std::packaged_task<void()> task;
        {
            LockGuard lock{m_mutex};
            if (m_work_queue.empty()) break;
            task = std::move(m_work_queue.front());
            m_work_queue.pop_front();
        }
        task();
    }
    for (auto& worker : workers) worker.join();
    LockGuard lock{m_mutex};
    // Cleared only after the joins: a worker that found it false with an empty queue would go
    // idle, and its join would never return.
    m_interrupt = false;
}

size_t ThreadPool::WorkQueueSize()
{
    LockGuard lock{m_mutex};
    return m_work_queue.size();
}

size_t ThreadPool::WorkersCount()
{
    LockGuard lock{m_mutex};
    return m_workers.size();
}
