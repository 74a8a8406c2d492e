// The anchor side of the parallel benchmarks: a piece of work split over a
// number of plain threads, with no queue between them.
#ifndef ZARNOCK_BENCH_PLAIN_THREADS_H
#define ZARNOCK_BENCH_PLAIN_THREADS_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

/** A fixed set of threads started once, before any timing (as the node
 *  starts its script-check workers at start-up): each Run wakes them for one
 *  piece of work and returns when all are done. */
class PlainThreads
{
public:
    /** `threads` in all, at least one: the caller of Run is thread 0, the
     *  others are started here and wait. */
    explicit PlainThreads(size_t threads)
    {
        for (size_t t = 1; t < threads; ++t)
            m_helpers.emplace_back([this, t] { Loop(t); });
    }
    ~PlainThreads()
    {
        {
            std::lock_guard lock{m_mutex};
            m_stop = true;
        }
        m_start.notify_all();
        for (std::thread& helper : m_helpers)
            helper.join();
    }
    PlainThreads(const PlainThreads&) = delete;
    PlainThreads& operator=(const PlainThreads&) = delete;

    /** Runs work(t) for every thread t: t = 0 on the calling thread, the
     *  others on the waiting threads; returns when all are done. */
    void Run(const std::function<void(size_t)>& work)
    {
        {
            std::lock_guard lock{m_mutex};
            m_work = &work;
            m_pending = m_helpers.size();
            ++m_round;
        }
        m_start.notify_all();
        work(0);
        std::unique_lock lock{m_mutex};
        m_done.wait(lock, [&] { return m_pending == 0; });
        m_work = nullptr;
    }

private:
    void Loop(size_t t)
    {
        uint64_t seen{0};
        std::unique_lock lock{m_mutex};
        while (true) {
            m_start.wait(lock, [&] { return m_stop || m_round != seen; });
            if (m_stop) return;
            seen = m_round;
            const std::function<void(size_t)>* work{m_work};
            lock.unlock();
            (*work)(t);
            lock.lock();
            if (--m_pending == 0) m_done.notify_one();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_start;
    std::condition_variable m_done;
    const std::function<void(size_t)>* m_work{nullptr};
    uint64_t m_round{0};
    size_t m_pending{0};
    bool m_stop{false};
    std::vector<std::thread> m_helpers;
};

#endif // ZARNOCK_BENCH_PLAIN_THREADS_H
