#include <gtest/gtest.h>

#include <node/validation/checkqueue_control.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

//! A queue whose checks run when they are completed: each returns its
//! failure text or nothing.
class TestQueue
{
public:
    std::mutex m_control_mutex;

    void Add(std::function<std::optional<std::string>()> check) { m_checks.push_back(std::move(check)); }

    std::optional<std::string> CompleteChecks()
    {
        ++m_complete_calls;
        std::optional<std::string> first_failure;
        for (auto& check : m_checks) {
            auto failure{check()};
            ++m_checks_run;
            if (failure && !first_failure) first_failure = std::move(failure);
        }
        m_checks.clear();
        return first_failure;
    }

    bool ControlLockHeld()
    {
        // Tried from another thread, as try_lock of a mutex the calling
        // thread holds is undefined.
        return std::async(std::launch::async, [this] {
                   if (!m_control_mutex.try_lock()) return true;
                   m_control_mutex.unlock();
                   return false;
               }).get();
    }

    std::vector<std::function<std::optional<std::string>()>> m_checks;
    int m_complete_calls{0};
    int m_checks_run{0};
};

TEST(CheckQueueControlTest, CollectedOutcomeIsNotCompletedAgain)
{
    TestQueue queue;
    {
        CheckQueueControl control{queue};
        EXPECT_TRUE(queue.ControlLockHeld());
        queue.Add([] { return std::nullopt; });
        queue.Add([] { return std::optional<std::string>{"script-verify-flag-failed"}; });
        queue.Add([] { return std::optional<std::string>{"second failure"}; });
        EXPECT_EQ(control.Complete(), "script-verify-flag-failed");
        EXPECT_EQ(queue.m_checks_run, 3);
    }
    EXPECT_EQ(queue.m_complete_calls, 1);
    EXPECT_FALSE(queue.ControlLockHeld());
}

TEST(CheckQueueControlTest, PassingChecksGiveNoFailure)
{
    TestQueue queue;
    CheckQueueControl control{queue};
    queue.Add([] { return std::nullopt; });
    EXPECT_EQ(control.Complete(), std::nullopt);
}

TEST(CheckQueueControlTest, EarlyEndCompletesQueuedChecksBeforeUnlocking)
{
    TestQueue queue;
    bool lock_held_while_checking{false};
    try {
        CheckQueueControl control{queue};
        for (int i{0}; i < 5; ++i) queue.Add([] { return std::nullopt; });
        queue.Add([&] {
            lock_held_while_checking = queue.ControlLockHeld();
            return std::nullopt;
        });
        throw std::runtime_error("connection aborted");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(queue.m_complete_calls, 1);
    EXPECT_EQ(queue.m_checks_run, 6);
    EXPECT_TRUE(lock_held_while_checking);
    EXPECT_FALSE(queue.ControlLockHeld());
}

TEST(CheckQueueControlTest, SecondControllerWaitsForFirst)
{
    TestQueue queue;
    std::atomic<bool> second_started{false};
    std::thread second;
    {
        CheckQueueControl first{queue};
        second = std::thread{[&] {
            CheckQueueControl control{queue};
            second_started = true;
        }};
        // Give the second thread time to block on the control lock; it must
        // not get past it while the first control lives.
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
        EXPECT_FALSE(second_started);
    }
    second.join();
    EXPECT_TRUE(second_started);
}

} // namespace
