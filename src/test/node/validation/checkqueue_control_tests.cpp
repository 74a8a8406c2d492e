#include <node/validation/checkqueue_control.h>

#include <test/fixtures/thread_count.h>
#include <util/threads/threadnames.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

//! Counts its runs and the threads it ran on; fails with its text when it
//! has one.
struct Probe
{
    std::atomic<int> runs{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
};

class TestCheck
{
public:
    TestCheck(Probe& probe, std::optional<std::string> failure = std::nullopt)
        : m_probe{&probe}, m_failure{std::move(failure)}
    {}
    std::optional<std::string> operator()()
    {
        ++m_probe->runs;
        {
            std::lock_guard lock{m_probe->mutex};
            m_probe->threads.insert(std::this_thread::get_id());
        }
        return m_failure;
    }

private:
    Probe* m_probe;
    std::optional<std::string> m_failure;
};

using TestQueue = CCheckQueue<TestCheck>;

std::vector<TestCheck> Checks(Probe& probe, int count)
{
    std::vector<TestCheck> checks;
    for (int i = 0; i < count; ++i)
        checks.emplace_back(probe);
    return checks;
}

//! The number of threads named with `prefix`, once it reaches `expected`
//! (threads name themselves as they start) or after two seconds.
size_t NamedThreads(const std::string& prefix, size_t expected)
{
    for (int i = 0; i < 200 && ThreadsNamedWith(prefix) != expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    return ThreadsNamedWith(prefix);
}

//! Whether a control for the queue can be created on another thread
//! within two seconds (the control lock is free).
bool ControlLockFree(TestQueue& queue)
{
    auto other{std::async(std::launch::async, [&] { CheckQueueControl control{queue}; })};
    return other.wait_for(std::chrono::seconds{2}) == std::future_status::ready;
}

TEST(CheckQueue, WithoutWorkersFinishRunsEverythingOnTheCaller)
{
    TestQueue queue{128, 0};
    EXPECT_FALSE(queue.HasWorkers());
    Probe probe;
    queue.Enqueue(Checks(probe, 300));
    std::vector<TestCheck> failing;
    failing.emplace_back(probe, "second");
    failing.emplace_back(probe, "first");
    queue.Enqueue(std::move(failing));
    // The batch is the last checks added, run in their order; it stops at
    // the first failure.
    EXPECT_EQ(queue.Finish(), "second");
    EXPECT_EQ(probe.threads, (std::set<std::thread::id>{std::this_thread::get_id()}));
    EXPECT_EQ(queue.Finish(), std::nullopt);
}

TEST(CheckQueue, AllChecksRunOnceAcrossWorkersAndMaster)
{
    TestQueue queue{128, 3};
    EXPECT_TRUE(queue.HasWorkers());
    for (int block = 0; block < 20; ++block) {
        Probe probe;
        CheckQueueControl control{queue};
        for (int tx = 0; tx < 50; ++tx)
            control.Enqueue(Checks(probe, tx % 7));
        control.Enqueue({}); // changes nothing
        EXPECT_EQ(control.Complete(), std::nullopt);
        int expected{0};
        for (int tx = 0; tx < 50; ++tx)
            expected += tx % 7;
        EXPECT_EQ(probe.runs, expected);
    }
}

TEST(CheckQueue, OneFailureSurvivesAndDoesNotLeakIntoTheNextBlock)
{
    TestQueue queue{4, 4};
    Probe probe;
    {
        CheckQueueControl control{queue};
        for (int i = 0; i < 200; ++i) {
            std::vector<TestCheck> checks{Checks(probe, 10)};
            checks.emplace_back(probe, "fail " + std::to_string(i));
            control.Enqueue(std::move(checks));
        }
        const auto failure{control.Complete()};
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->rfind("fail ", 0), 0u);
        // Batches after the first known failure are skipped.
        EXPECT_LE(probe.runs, 200 * 11);
    }
    Probe next;
    CheckQueueControl control{queue};
    control.Enqueue(Checks(next, 100));
    EXPECT_EQ(control.Complete(), std::nullopt);
    EXPECT_EQ(next.runs, 100);
}

TEST(CheckQueue, WorkersAreNamedAndJoined)
{
    {
        TestQueue queue{128, 15};
        for (int n = 0; n < 15; ++n) {
            const std::string name{util::ThreadDescription("scriptch.") + (n < 10 ? "0" : "") +
                                   std::to_string(n)};
            EXPECT_EQ(NamedThreads(name, 1), 1u) << name;
        }
        EXPECT_EQ(NamedThreads(util::ThreadDescription("scriptch."), 15), 15u);
    }
    // Destroyed while idle: every worker stopped and joined.
    EXPECT_EQ(ThreadsNamedWith(util::ThreadDescription("scriptch.")), 0u);
}

TEST(CheckQueueControlTest, EarlyEndCompletesQueuedChecksBeforeUnlocking)
{
    TestQueue queue{128, 2};
    Probe probe;
    try {
        CheckQueueControl control{queue};
        control.Enqueue(Checks(probe, 500));
        throw std::runtime_error("connection aborted");
    } catch (const std::runtime_error&) {
    }
    // The control's end finished every check before it released the queue.
    EXPECT_EQ(probe.runs, 500);
    EXPECT_TRUE(ControlLockFree(queue));
}

class HeldChecksTest : public testing::TestWithParam<int>
{
};

TEST_P(HeldChecksTest, CompleteAndAnEarlyEndRunEveryHeldCheck)
{
    // Added one per call, as one-input transactions add them: some stay
    // held below the hand-off size until the control completes or ends.
    const int count{GetParam()};
    TestQueue queue{128, 2};
    {
        Probe probe;
        CheckQueueControl control{queue};
        for (int i = 0; i < count; ++i)
            control.Enqueue(Checks(probe, 1));
        EXPECT_EQ(control.Complete(), std::nullopt);
        EXPECT_EQ(probe.runs, count);
    }
    {
        Probe probe;
        CheckQueueControl control{queue};
        for (int i = 0; i < count - 1; ++i)
            control.Enqueue(Checks(probe, 1));
        std::vector<TestCheck> last;
        last.emplace_back(probe, "last");
        control.Enqueue(std::move(last));
        EXPECT_EQ(control.Complete(), "last");
    }
    Probe probe;
    {
        CheckQueueControl control{queue};
        for (int i = 0; i < count; ++i)
            control.Enqueue(Checks(probe, 1));
    }
    EXPECT_EQ(probe.runs, count);
    EXPECT_TRUE(ControlLockFree(queue));
}

INSTANTIATE_TEST_SUITE_P(Counts, HeldChecksTest,
                         testing::Values(1, int{CHECKS_PER_HAND_OFF} - 1, int{CHECKS_PER_HAND_OFF},
                                         int{CHECKS_PER_HAND_OFF} + 1, 3 * int{CHECKS_PER_HAND_OFF} + 5));

TEST(CheckQueueControlTest, WorkersGetChecksBeforeCompleteOnceEnoughGathered)
{
    TestQueue queue{128, 2};
    Probe probe;
    CheckQueueControl control{queue};
    for (size_t i = 0; i < CHECKS_PER_HAND_OFF; ++i)
        control.Enqueue(Checks(probe, 1));
    // Handed over at the hand-off size: the workers run them all while this
    // thread has not yet asked for the outcome.
    for (int i = 0; i < 1000 && probe.runs != int{CHECKS_PER_HAND_OFF}; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    EXPECT_EQ(probe.runs, int{CHECKS_PER_HAND_OFF});
    EXPECT_EQ(control.Complete(), std::nullopt);
    std::lock_guard lock{probe.mutex};
    EXPECT_EQ(probe.threads.count(std::this_thread::get_id()), 0u);
}

TEST(CheckQueueControlTest, SecondControllerWaitsForFirst)
{
    TestQueue queue{128, 1};
    std::promise<void> about_to_lock;
    std::promise<void> locked;
    const std::future<void> got_past{locked.get_future()};
    std::thread second;
    {
        CheckQueueControl first{queue};
        second = std::thread{[&] {
            about_to_lock.set_value();
            CheckQueueControl control{queue};
            locked.set_value();
        }};
        about_to_lock.get_future().wait();
        // The second thread is at the control lock; while the first control
        // lives it does not get past it.
        EXPECT_EQ(got_past.wait_for(std::chrono::milliseconds{300}), std::future_status::timeout);
    }
    // The end of the first control lets it in.
    EXPECT_EQ(got_past.wait_for(std::chrono::seconds{10}), std::future_status::ready);
    second.join();
}

TEST(CheckQueueControlTest, ConcurrentBlocksGetTheirOwnOutcome)
{
    TestQueue queue{16, 3};
    std::atomic<int> wrong{0};
    std::vector<std::thread> connectors;
    for (int t = 0; t < 4; ++t) {
        connectors.emplace_back([&, t] {
            for (int block = 0; block < 25; ++block) {
                Probe probe;
                const bool fails{(block + t) % 3 == 0};
                CheckQueueControl control{queue};
                control.Enqueue(Checks(probe, 40));
                if (fails) {
                    std::vector<TestCheck> bad;
                    bad.emplace_back(probe, "t" + std::to_string(t));
                    control.Enqueue(std::move(bad));
                }
                control.Enqueue(Checks(probe, 40));
                const auto outcome{control.Complete()};
                if (fails ? outcome != "t" + std::to_string(t) : outcome.has_value()) ++wrong;
                if (!fails && probe.runs != 80) ++wrong;
            }
        });
    }
    for (auto& connector : connectors)
        connector.join();
    EXPECT_EQ(wrong, 0);
}

} // namespace
