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
    if (m_interrupt) throw std::runtime_error{"Thread pool has been interrupted or is stopping"};
    if (!m_workers.empty()) throw std::runtime_error{"Thread pool already started"};
    m_workers.reserve(static_cast<size_t>(num_workers));
    for (int i = 0; i < num_workers; ++i) {
        std::string worker_name{tinyformat::FormatToString("%s.%02d", m_name, i)};
        m_workers.emplace_back([this, worker_name = std::move(worker_name)] {
            util::TraceThread(worker_name, [this] { WorkerLoop(); });
        });
    }
}

std::optional<ThreadPool::SubmitError> ThreadPool::CheckAccepting() const
{
    if (m_workers.empty()) return SubmitError::NoActiveWorkers;
    if (m_interrupt) return SubmitError::Interrupted;
    return std::nullopt;
}

util::Expected<std::vector<std::future<void>>, ThreadPool::SubmitError>
ThreadPool::Submit(std::vector<std::function<void()>> tasks)
{
    std::vector<std::future<void>> futures;
    futures.reserve(tasks.size());
    {
        LockGuard lock{m_mutex};
        if (const auto err{CheckAccepting()}) return util::Unexpected{*err};
        for (auto& fn : tasks) {
            std::packaged_task<void()> task{std::move(fn)};
            futures.emplace_back(task.get_future());
            m_work_queue.emplace_back(std::move(task));
        }
    }
    m_cv.notify_all();
    return futures;
}

void ThreadPool::Interrupt()
{
    {
        LockGuard lock{m_mutex};
        m_interrupt = true;
    }
    m_cv.notify_all();
}

void ThreadPool::WorkerLoop()
{
    UniqueLock lock{m_mutex};
    while (true) {
        m_cv.wait(lock, [this]() EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return m_interrupt || !m_work_queue.empty(); });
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
    {
        LockGuard lock{m_mutex};
        const std::thread::id id{std::this_thread::get_id()};
        for (const auto& worker : m_workers) assert(worker.get_id() != id);
        workers.swap(m_workers);
        m_interrupt = true;
    }
    m_cv.notify_all();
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
