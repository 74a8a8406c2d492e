// A work queue that spreads the script checks of one block over a fixed set
// of worker threads while the connecting thread keeps adding more. The
// connecting thread (the master) joins the work when it asks for the
// outcome and waits until every added check has finished; the outcome is
// the first failure any thread found, or nothing.
//
// Checks are taken from the end of the pending list in batches that shrink
// as the list empties, so that all threads run out of work at about the
// same time. Once a failure is known the remaining batches are skipped.
// Drive the queue through CheckQueueControl: it holds the queue's control
// lock, so that one block connection at a time uses it.
#ifndef ZARNOCK_NODE_VALIDATION_CHECKQUEUE_H
#define ZARNOCK_NODE_VALIDATION_CHECKQUEUE_H

#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>
#include <util/threads/thread.h>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

template<typename Queue> class CheckQueueControl;

/**
 * `T` is a movable check: calling it returns an empty std::optional<R> on
 * success or the failure. Checks must be safe to run concurrently on any
 * thread.
 */
template<typename T, typename R = std::remove_cvref_t<decltype(std::declval<T&>()().value())>>
class CCheckQueue
{
public:
    using Check = T;
    using Result = std::optional<R>;

    /** Starts `worker_count` workers named "scriptch.00", "scriptch.01", ...;
     *  each takes at most `batch_limit` checks at a time. */
    CCheckQueue(unsigned int batch_limit, int worker_count) : m_batch_limit{batch_limit}
    {
        LogAtInfo("Script verification uses %d additional threads", worker_count);
        m_workers.reserve(static_cast<size_t>(std::max(worker_count, 0)));
        for (int n = 0; n < worker_count; ++n) {
            m_workers.emplace_back([this, n] {
                util::TraceThread(tinyformat::FormatToString("scriptch.%02i", n), [this] { Loop(false); });
            });
        }
    }

    /** Stops and joins the workers; checks still pending are abandoned. */
    ~CCheckQueue()
    {
        {
            LockGuard lock{m_lock};
            m_stopping = true;
        }
        m_worker_wakeup.notify_all();
        for (std::thread& worker : m_workers)
            worker.join();
    }

    CCheckQueue(const CCheckQueue&) = delete;
    CCheckQueue& operator=(const CCheckQueue&) = delete;

    /** Adds checks; one wake-up for a single check, a broadcast for more. */
    void Enqueue(std::vector<T>&& checks)
    {
        if (checks.empty()) return;
        {
            LockGuard lock{m_lock};
            m_pending.insert(m_pending.end(), std::make_move_iterator(checks.begin()),
                             std::make_move_iterator(checks.end()));
            m_unfinished += static_cast<unsigned int>(checks.size());
        }
        if (checks.size() == 1) {
            m_worker_wakeup.notify_one();
        } else {
            m_worker_wakeup.notify_all();
        }
    }

    /** Works on the checks with the workers until all added ones are done;
     *  returns the first failure since the last completion. With no workers
     *  every check runs here. */
    Result Finish() { return Loop(true); }

    bool HasWorkers() const { return !m_workers.empty(); }

private:
    friend class CheckQueueControl<CCheckQueue>;

    Result CompleteChecks() { return Finish(); }

    Result Loop(bool master) LOCKS_EXCLUDED(m_lock)
    {
        std::condition_variable& wakeup{master ? m_master_wakeup : m_worker_wakeup};
        std::vector<T> batch;
        batch.reserve(m_batch_limit);
        unsigned int previous_size{0};
        Result local;
        while (true) {
            bool failure_known;
            {
                UniqueLock lock{m_lock};
                if (previous_size > 0) {
                    if (local && !m_first_failure) m_first_failure = std::move(local);
                    m_unfinished -= previous_size;
                    if (m_unfinished == 0 && !master) m_master_wakeup.notify_one();
                } else {
                    ++m_total_count;
                }
                while (m_pending.empty() && !m_stopping) {
                    if (master && m_unfinished == 0) {
                        --m_total_count;
                        Result outcome{std::move(m_first_failure)};
                        m_first_failure.reset();
                        return outcome;
                    }
                    ++m_idle_count;
                    wakeup.wait(lock);
                    --m_idle_count;
                }
                if (m_stopping) return std::nullopt;

                const unsigned int share{static_cast<unsigned int>(
                    m_pending.size() / static_cast<size_t>(m_total_count + m_idle_count + 1))};
                const unsigned int size{std::max(1u, std::min(m_batch_limit, share))};
                const auto start{m_pending.end() - size};
                batch.assign(std::make_move_iterator(start), std::make_move_iterator(m_pending.end()));
                m_pending.erase(start, m_pending.end());
                previous_size = size;
                failure_known = m_first_failure.has_value();
            }
            local.reset();
            if (!failure_known) {
                for (T& check : batch) {
                    local = check();
                    if (local) break;
                }
            }
            batch.clear();
        }
    }

    Mutex m_lock;
    std::condition_variable m_worker_wakeup;
    std::condition_variable m_master_wakeup;
    //! Used as a stack: the order of checks does not matter.
    std::vector<T> m_pending GUARDED_BY(m_lock);
    //! Threads (workers and the master) waiting for work.
    int m_idle_count GUARDED_BY(m_lock){0};
    //! Threads (workers and the master) inside the work loop.
    int m_total_count GUARDED_BY(m_lock){0};
    Result m_first_failure GUARDED_BY(m_lock);
    //! Added and not yet finished (pending plus in a thread's batch).
    unsigned int m_unfinished GUARDED_BY(m_lock){0};
    const unsigned int m_batch_limit;
    std::vector<std::thread> m_workers;
    bool m_stopping GUARDED_BY(m_lock){false};
    //! Held by CheckQueueControl for its whole life.
    Mutex m_control_mutex;
};

#endif // ZARNOCK_NODE_VALIDATION_CHECKQUEUE_H
