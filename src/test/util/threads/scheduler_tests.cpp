/*
 * Tests the scheduler's queue, its mock-time step and its stop rules, then the serial runner built
 * on top of it. Tasks run either on a servicing thread, which the tests follow through latches,
 * promises and a condition variable, or in a direct ServiceLoop or RunPending call. Delays of
 * minutes or hours keep a task from coming due by itself, so the test decides when it runs. What a
 * task captures by reference must outlive the thread that runs it, which fixes the order of many
 * declarations and stops.
 */
#include <gtest/gtest.h>

#include <util/threads/scheduler.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = CScheduler::Clock;

namespace {

//! A log of events that several threads append to.
class Events
{
public:
    void Add(std::string event)
    {
        std::lock_guard lock{m_mutex};
        m_events.push_back(std::move(event));
    }
    // Returns a copy made under the same lock as Add, so a test can compare it while the servicing
    // thread may still append.
    std::vector<std::string> Get() const
    {
        std::lock_guard lock{m_mutex};
        return m_events;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
};

//! A scheduler with one servicing thread, stopped at the end of the scope.
class RunningScheduler
{
public:
    RunningScheduler()
    {
        // The loop runs on the scheduler's own thread member, because stop joins that member; the
        // destructor therefore returns only when no task is running.
        scheduler.m_service_thread = std::thread{[this] { scheduler.ServiceLoop(); }};
    }
    ~RunningScheduler() { scheduler.stop(); }
    CScheduler scheduler;
};

} // namespace

TEST(SchedulerTest, TimeOrderAndFirstInFirstOutOnTies)
{
    Events events;
    std::latch done{3};
    // Declared after the log and the latch, so it is destroyed first and its thread has ended
    // before they go away.
    RunningScheduler running;
    CScheduler& s{running.scheduler};
    // An hour ahead: only the mock-time step below makes them due.
    const Clock::time_point t{Clock::now() + 1h};
    for (const char* name : {"A", "B", "C"}) {
        s.scheduleAt([&, name] { events.Add(name); done.count_down(); }, t);
    }
    // Once a task queued after them has run, the servicing thread waits for t.
    std::promise<void> ran;
    s.scheduleAt([&] { ran.set_value(); }, Clock::now());
    ran.get_future().wait();
    // A task due earlier, added during that wait, runs first.
    std::promise<void> early_ran;
    s.scheduleAt(
        [&] {
            events.Add("early");
            early_ran.set_value();
        },
        Clock::now() + 10ms);
    early_ran.get_future().wait();
    EXPECT_EQ(events.Get(), (std::vector<std::string>{"early"}));
    // t lies one hour after a moment already past, so a step of one hour makes all three tasks
    // due. Their times are equal, and the order of scheduling decides.
    s.ForwardMockTime(1h);
    done.wait();
    EXPECT_EQ(events.Get(), (std::vector<std::string>{"early", "A", "B", "C"}));
}

TEST(SchedulerTest, PastTaskRunsAtOnce)
{
    std::promise<Clock::time_point> ran;
    RunningScheduler running;
    const Clock::time_point start{Clock::now()};
    running.scheduler.scheduleAt([&] { ran.set_value(Clock::now()); }, start - 1h);
    EXPECT_LT(ran.get_future().get() - start, 5s);
}

TEST(SchedulerTest, ScheduleAfterAndQueueInfo)
{
    CScheduler s;
    Clock::time_point first{}, last{};
    EXPECT_EQ(s.QueueInfo(first, last), 0u);
    EXPECT_EQ(first, Clock::time_point{});
    const Clock::time_point before{Clock::now()};
    s.scheduleAfter([] {}, 10s);
    s.scheduleAfter([] {}, 2min);
    s.scheduleAfter([] {}, 500ms);
    EXPECT_EQ(s.QueueInfo(first, last), 3u);
    // The 500 ms task was added last yet must come first: the bounds of 500 ms and 10 s after
    // `before` shut out the 10 s and 2 min tasks.
    EXPECT_GE(first, before + 500ms);
    EXPECT_LT(first, before + 10s);
    EXPECT_GE(last, before + 2min);
    EXPECT_FALSE(s.AreThreadsServicingQueue());
}

TEST(SchedulerTest, EveryCountsFromTheEndOfEachRun)
{
    std::vector<Clock::time_point> ends;
    std::mutex mutex;
    std::condition_variable cv;
    RunningScheduler running;
    CScheduler& s{running.scheduler};
    const Clock::time_point call{Clock::now()};
    s.scheduleEvery(
        [&] {
            // If the period counted from the start of a run, this sleep would leave the next due
            // time about 50 ms short of end + 60 s, and the check in the loop would fail.
            std::this_thread::sleep_for(50ms); // a run that takes a while
            std::lock_guard lock{mutex};
            ends.push_back(Clock::now());
            cv.notify_all();
        },
        60000ms);
    Clock::time_point first{}, last{};
    ASSERT_EQ(s.QueueInfo(first, last), 1u);
    EXPECT_GE(first, call + 60s);
    EXPECT_LT(first, Clock::now() + 60s + 1s);

    for (size_t run = 1; run <= 2; ++run) {
        s.ForwardMockTime(60s);
        std::unique_lock lock{mutex};
        cv.wait(lock, [&] { return ends.size() >= run; });
        const Clock::time_point end{ends.back()};
        lock.unlock();
        // The next run is queued 60 s after the end of this one.
        for (int i = 0; i < 100 && s.QueueInfo(first, last) == 0; ++i) std::this_thread::sleep_for(5ms);
        // The queue is empty while the task runs, since its next run is added only after it ends.
        // The loop above polls for that up to 100 times, 5 ms apart.
        ASSERT_EQ(s.QueueInfo(first, last), 1u);
        EXPECT_GE(first, end + 60s);
        EXPECT_LT(first, end + 60s + 1s);
    }
}

TEST(SchedulerTest, ForwardMockTimeKeepsOrder)
{
    CScheduler s;
    const Clock::time_point before{Clock::now()};
    s.scheduleAfter([] {}, 10min);
    s.scheduleAfter([] {}, 2h);
    s.ForwardMockTime(3600s);
    Clock::time_point first{}, last{};
    ASSERT_EQ(s.QueueInfo(first, last), 2u);
    // The task moves to 10 min less 60 min, about 50 min before `before`. The limit is 10 min less
    // 50 min, so 40 min before it, which a smaller step would miss.
    EXPECT_LT(first, before + 10min - 3000s); // now due
    EXPECT_GE(last, before + 1h);
    EXPECT_LT(last, Clock::now() + 1h + 1s);

    // The forwarded queue runs in its order, the overdue task at once.
    Events events;
    CScheduler t;
    t.scheduleAfter([&] { events.Add("ten minutes"); }, 10min);
    t.scheduleAfter([&] { events.Add("two hours"); }, 2h);
    t.scheduleAfter([&] { events.Add("ninety minutes"); }, 90min);
    t.ForwardMockTime(1h);
    // After two steps of an hour the tasks stand at about -110, 0 and -30 minutes in the order
    // they were added. All are due, and the log must show them sorted by time.
    t.ForwardMockTime(1h);
    // Asked for before the loop starts, so that ServiceLoop on this thread returns once the queue
    // is empty instead of waiting for more work.
    t.StopWhenDrained();
    t.ServiceLoop();
    EXPECT_EQ(events.Get(), (std::vector<std::string>{"ten minutes", "ninety minutes", "two hours"}));
}

TEST(SchedulerDeathTest, ForwardMockTimeLimits)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CScheduler s;
    EXPECT_DEATH(s.ForwardMockTime(0s), "delta_seconds > 0s && delta_seconds <= 1h");
    EXPECT_DEATH(s.ForwardMockTime(3601s), "delta_seconds > 0s && delta_seconds <= 1h");
}

TEST(SchedulerTest, StopDropsQueuedTasksAndJoins)
{
    std::atomic<int> runs{0};
    CScheduler s;
    s.m_service_thread = std::thread{[&] { s.ServiceLoop(); }};
    for (int i = 0; i < 5; ++i) s.scheduleAfter([&] { ++runs; }, 1h);
    // Gives the thread up to 200 polls of 1 ms to enter its loop, so that the stop below meets a
    // loop that is being serviced.
    for (int i = 0; i < 200 && !s.AreThreadsServicingQueue(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(s.AreThreadsServicingQueue());
    s.stop();
    EXPECT_FALSE(s.m_service_thread.joinable());
    EXPECT_FALSE(s.AreThreadsServicingQueue());
    EXPECT_EQ(runs, 0);
    // The stop is final: servicing again returns at once.
    s.scheduleAt([&] { ++runs; }, Clock::now());
    s.ServiceLoop();
    EXPECT_EQ(runs, 0);
}

TEST(SchedulerTest, TasksMayScheduleTasks)
{
    std::latch done{1};
    RunningScheduler running;
    CScheduler& s{running.scheduler};
    s.scheduleAt([&] { s.scheduleAt([&] { done.count_down(); }, Clock::now()); }, Clock::now());
    done.wait();
}

TEST(SerialTaskRunnerTest, PostingOrderAndNestedPosts)
{
    Events events;
    std::latch done{4};
    // A may start as soon as it is posted; it waits until B and C are queued
    // so that its nested post lands behind them.
    std::latch queued{1};
    RunningScheduler running;
    SerialTaskRunner runner{running.scheduler};
    runner.Post([&] {
        queued.wait();
        events.Add("A");
        runner.Post([&] {
            events.Add("D");
            done.count_down();
        });
        done.count_down();
    });
    runner.Post([&] { events.Add("B"); done.count_down(); });
    runner.Post([&] { events.Add("C"); done.count_down(); });
    queued.count_down();
    done.wait();
    // The runner may still be finishing D on the service thread; it must
    // outlive every thread that serves its callbacks.
    running.scheduler.stop();
    EXPECT_EQ(events.Get(), (std::vector<std::string>{"A", "B", "C", "D"}));
}

TEST(SerialTaskRunnerTest, NeverTwoCallbacksAtOnce)
{
    constexpr int CALLBACKS{400};
    CScheduler s;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { s.ServiceLoop(); });
    SerialTaskRunner runner{s};
    std::atomic<int> in_flight{0};
    std::atomic<int> overlaps{0};
    std::vector<int> order;
    std::latch done{CALLBACKS};
    for (int i = 0; i < CALLBACKS; ++i) {
        runner.Post([&, i] {
            // A callback that enters before the previous one has left sees the counter at 2 and
            // records an overlap.
            if (++in_flight != 1) ++overlaps;
            order.push_back(i); // guarded by the runner's exclusion
            --in_flight;
            done.count_down();
        });
    }
    // A stop drops queued work, so all 400 callbacks must have run before it. The four threads are
    // not the scheduler's own member, so the test joins them itself.
    done.wait();
    s.stop();
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps, 0);
    ASSERT_EQ(order.size(), size_t{CALLBACKS});
    for (int i = 0; i < CALLBACKS; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialTaskRunnerTest, RunPendingOnCallingThread)
{
    CScheduler s;
    SerialTaskRunner runner{s};
    std::vector<std::thread::id> ran_on;
    for (int i = 0; i < 5; ++i) runner.Post([&] { ran_on.push_back(std::this_thread::get_id()); });
    EXPECT_EQ(runner.PendingCount(), 5u);
    runner.RunPending();
    EXPECT_EQ(runner.PendingCount(), 0u);
    ASSERT_EQ(ran_on.size(), 5u);
    for (const auto& id : ran_on) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(SerialTaskRunnerTest, ThrowingCallbackHandsOverToTheNext)
{
    CScheduler s;
    SerialTaskRunner runner{s};
    bool second_ran{false};
    runner.Post([] { throw std::runtime_error{"callback failed"}; });
    runner.Post([&] { second_ran = true; });

    std::string error;
    std::thread{[&] {
        try {
            s.ServiceLoop();
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    }}.join();
    EXPECT_EQ(error, "callback failed");
    // The exception left ServiceLoop after the first callback, and with no other thread in the
    // loop the second stays pending until RunPending below.
    EXPECT_FALSE(second_ran);
    EXPECT_FALSE(s.AreThreadsServicingQueue());
    // The next callback was scheduled before the exception left the loop.
    Clock::time_point first{}, last{};
    EXPECT_GE(s.QueueInfo(first, last), 1u);
    EXPECT_EQ(runner.PendingCount(), 1u);

    runner.RunPending();
    EXPECT_TRUE(second_ran);
}

TEST(SerialTaskRunnerDeathTest, RunPendingWhileServicedStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement first waits until the servicing thread is counted, because RunPending ends the
    // process only while some thread services the queue.
    EXPECT_DEATH(
        {
            RunningScheduler running;
            while (!running.scheduler.AreThreadsServicingQueue()) std::this_thread::sleep_for(1ms);
            SerialTaskRunner runner{running.scheduler};
            runner.RunPending();
        },
        "!m_scheduler\\.AreThreadsServicingQueue\\(\\)");
}
