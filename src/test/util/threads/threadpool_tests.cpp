/*
 * Tests the pool from start to stop: worker names, refused submissions, the order of tasks, which
 * worker takes the next one, and what happens to queued work at the end. Submit returns either
 * futures or an error, so the tests check for success before they use a future. Latches hold
 * workers inside tasks wherever the outcome would otherwise depend on timing. Start is accepted
 * only on a pool that is not running, while Interrupt refuses new work but keeps what is queued
 * until Stop has drained it.
 */
#include <gtest/gtest.h>

#include <compat/threadname.h>
#include <test/fixtures/log_capture.h>
#include <util/threads/threadnames.h>
#include <util/threads/threadpool.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using SubmitError = ThreadPool::SubmitError;

TEST(ThreadPoolTest, WorkersAreNamedAfterThePool)
{
    LogCapture capture; // keeps the start and exit lines off the console
    ThreadPool pool{"prevout"};
    pool.Start(3);
    EXPECT_EQ(pool.WorkersCount(), 3u);
    std::mutex mutex;
    std::set<std::string> names;
    std::set<std::string> os_names;
    std::latch all_busy{3};
    std::vector<std::function<void()>> tasks(3, [&] {
        // No task passes until three have arrived, and a blocked worker cannot take a second one,
        // so each of the three workers must add its own name.
        all_busy.arrive_and_wait(); // one task per worker
        std::lock_guard lock{mutex};
        names.insert(util::GetInternalThreadName());
        os_names.insert(compat::GetCurrentThreadDescription());
    });
    auto futures{pool.Submit(std::move(tasks))};
    ASSERT_TRUE(futures);
    for (auto& f : *futures) f.get();
    EXPECT_EQ(names, (std::set<std::string>{"prevout.00", "prevout.01", "prevout.02"}));
    EXPECT_EQ(os_names, (std::set<std::string>{"z-prevout.00", "z-prevout.01", "z-prevout.02"}));
    try {
        pool.Start(1);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Thread pool already started");
    }
    pool.Stop();
    EXPECT_EQ(pool.WorkersCount(), 0u);
}

TEST(ThreadPoolTest, RefusedSubmissions)
{
    LogCapture capture;
    ThreadPool pool{"http"};
    const auto never_started{pool.Submit([] {})};
    ASSERT_FALSE(never_started);
    EXPECT_EQ(never_started.error(), SubmitError::NoActiveWorkers);
    const auto batch{pool.Submit(std::vector<std::function<void()>>{})};
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error(), SubmitError::NoActiveWorkers);

    pool.Start(2);
    const auto empty_batch{pool.Submit(std::vector<std::function<void()>>{})};
    // An empty batch succeeds on a running pool and gives an empty list, yet it was refused above
    // when no worker existed.
    ASSERT_TRUE(empty_batch);
    EXPECT_TRUE(empty_batch->empty());

    pool.Interrupt();
    const auto interrupted{pool.Submit([] {})};
    ASSERT_FALSE(interrupted);
    EXPECT_EQ(interrupted.error(), SubmitError::Interrupted);
    EXPECT_EQ(pool.Submit(std::vector<std::function<void()>>(2, [] {})).error(), SubmitError::Interrupted);
    EXPECT_EQ(pool.WorkQueueSize(), 0u);
    try {
        // An interrupted pool cannot be started again until Stop has finished; the error differs
        // from that of a pool that is simply running.
        pool.Start(1);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Thread pool has been interrupted or is stopping");
    }
    pool.Stop();
    EXPECT_EQ(pool.Submit([] {}).error(), SubmitError::NoActiveWorkers);
}

TEST(ThreadPoolTest, SubmitErrorTexts)
{
    EXPECT_EQ(ThreadPool::SubmitErrorString(SubmitError::NoActiveWorkers), "No active workers");
    EXPECT_EQ(ThreadPool::SubmitErrorString(SubmitError::Interrupted), "Interrupted");
    EXPECT_EQ(ThreadPool::SubmitErrorString(static_cast<SubmitError>(7)), "Unknown error");
}

TEST(ThreadPoolTest, BatchFuturesFollowTaskOrder)
{
    LogCapture capture;
    ThreadPool pool{"prevout"};
    pool.Start(2);
    std::vector<int> results(4, 0);
    std::vector<std::function<void()>> tasks;
    for (int i = 0; i < 4; ++i) {
        // i is captured by value, as each task needs its own. The tasks write to different
        // elements, so they need no lock among themselves.
        tasks.emplace_back([&results, i] {
            if (i == 2) throw std::runtime_error{"task 2 failed"};
            results[i] = i + 10;
        });
    }
    auto futures{pool.Submit(std::move(tasks))};
    ASSERT_TRUE(futures);
    ASSERT_EQ(futures->size(), 4u);
    for (int i = 0; i < 4; ++i) {
        if (i == 2) {
            // The exception is kept in the future of the task that threw and comes out at get; the
            // other three tasks still complete.
            EXPECT_THROW((*futures)[i].get(), std::runtime_error);
        } else {
            (*futures)[i].get();
            EXPECT_EQ(results[i], i + 10);
        }
    }
}

TEST(ThreadPoolTest, FirstInFirstOutAndNestedSubmissions)
{
    LogCapture capture;
    ThreadPool pool{"one"};
    pool.Start(1);
    std::vector<int> order;
    std::vector<std::future<void>> futures;
    // With a single worker the tasks run one after another, so `order` needs no lock and shows the
    // queue's order directly.
    for (int i = 0; i < 20; ++i) futures.push_back(std::move(pool.Submit([&order, i] { order.push_back(i); }).value()));
    for (auto& f : futures) f.get();
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);

    std::promise<std::future<void>> inner;
    // The task hands the inner future out through a promise instead of waiting for it: the pool's
    // only worker would otherwise wait for a task that only it could run.
    pool.Submit([&] { inner.set_value(std::move(pool.Submit([] {}).value())); }).value().get();
    inner.get_future().get().get();
}

namespace {

/** Signals when destroyed. A task whose future is dropped at once is
 *  destroyed by its worker with the pool's mutex held, after the task ran
 *  and before the worker can sleep again: a submit that waits for the
 *  signal therefore finds that worker idle. */
class DoneSignal
{
public:
    DoneSignal(std::mutex& mutex, std::condition_variable& cv, int& done) : m_mutex{mutex}, m_cv{cv}, m_done{done} {}
    DoneSignal(const DoneSignal&) = delete;
    DoneSignal& operator=(const DoneSignal&) = delete;
    ~DoneSignal()
    {
        {
            std::lock_guard lock{m_mutex};
            ++m_done;
        }
        m_cv.notify_all();
    }

private:
    std::mutex& m_mutex;
    std::condition_variable& m_cv;
    int& m_done;
};

} // namespace

TEST(ThreadPoolTest, TheWorkerIdleLastTakesTheNextTask)
{
    LogCapture capture;
    constexpr int WORKERS{4};
    ThreadPool pool{"lifo"};
    pool.Start(WORKERS);
    std::mutex mutex;
    std::condition_variable cv;
    int done{0};
    // Waits for an exact count, so it relies on nothing more being submitted until the wait has
    // returned.
    const auto wait_done{[&](int count) {
        std::unique_lock lock{mutex};
        cv.wait(lock, [&] { return done == count; });
    }};

    // Every worker runs one of these at the same time, so all of them have
    // started and gone through the loop before the sequence below.
    std::latch all_busy{WORKERS};
    for (int i = 0; i < WORKERS; ++i) {
        auto signal{std::make_shared<DoneSignal>(mutex, cv, done)};
        ASSERT_TRUE(pool.Submit([&all_busy, signal = std::move(signal)] { all_busy.arrive_and_wait(); }));
    }
    wait_done(WORKERS);

    // One task at a time, each submitted once the previous one's worker is
    // idle again: that worker, the one idle last, runs every one of them.
    constexpr int TASKS{20};
    std::vector<std::string> names;
    for (int i = 0; i < TASKS; ++i) {
        // The signal must be moved into the task. A reference left in this scope would keep it
        // alive through the wait below, and the count would never be reached.
        auto signal{std::make_shared<DoneSignal>(mutex, cv, done)};
        ASSERT_TRUE(pool.Submit([&names, signal = std::move(signal)] { names.push_back(util::GetInternalThreadName()); }));
        // The first loop left the count at 4, so the wait after task 0 is for 4 + 0 + 1 = 5.
        wait_done(WORKERS + i + 1);
    }
    ASSERT_EQ(names.size(), static_cast<size_t>(TASKS));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 1u) << names.front();
    pool.Stop();
}

TEST(ThreadPoolTest, InterruptRunsQueuedWorkAndStopDrains)
{
    LogCapture capture;
    ThreadPool pool{"http"};
    pool.Start(1);
    std::latch release{1};
    std::atomic<int> runs{0};
    auto blocker{pool.Submit([&] {
        release.wait();
        ++runs;
    })};
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Submit([&] { ++runs; }));
    // The worker may not have taken the blocking task yet, in which case the queue holds six.
    EXPECT_GE(pool.WorkQueueSize(), 5u);
    pool.Interrupt();
    // Must come before Stop, which waits for the worker that this latch holds. The five queued
    // tasks are thus still waiting when the interrupt arrives, and the total of 6 proves that they
    // ran.
    release.count_down();
    pool.Stop();
    EXPECT_EQ(runs, 6);
    EXPECT_EQ(pool.WorkQueueSize(), 0u);
    EXPECT_EQ(pool.WorkersCount(), 0u);

    // A stopped pool starts afresh, with the same worker names.
    pool.Start(2);
    std::set<std::string> names;
    std::mutex mutex;
    std::latch both{2};
    auto futures{pool.Submit(std::vector<std::function<void()>>(2, [&] {
        both.arrive_and_wait();
        std::lock_guard lock{mutex};
        names.insert(util::GetInternalThreadName());
    }))};
    for (auto& f : futures.value()) f.get();
    EXPECT_EQ(names, (std::set<std::string>{"http.00", "http.01"}));
}

TEST(ThreadPoolTest, DestructorStops)
{
    LogCapture capture;
    std::atomic<int> runs{0};
    {
        ThreadPool pool{"tmp"};
        pool.Start(2);
        // The futures are dropped at once; the tasks run all the same, and the end of the scope
        // waits for all ten.
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.Submit([&] { ++runs; }));
    }
    EXPECT_EQ(runs, 10);
}

TEST(ThreadPoolDeathTest, StopFromOwnWorkerStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A worker that called Stop would have to join itself, so the pool checks the caller's thread
    // id and ends the process instead.
    EXPECT_DEATH(
        {
            ThreadPool pool{"self"};
            pool.Start(1);
            pool.Submit([&] { pool.Stop(); }).value().get();
        },
        "worker\\.get_id\\(\\) != id");
}

TEST(ThreadPoolDeathTest, NoWorkersStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ThreadPool pool{"none"};
    EXPECT_DEATH(pool.Start(0), "num_workers > 0");
}
