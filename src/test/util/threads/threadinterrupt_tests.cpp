/*
 * Checks that a trigger makes waits return false at once and stays in force until clear, while an
 * untouched wait returns true after its full time. Timing limits are loose: 5 s against a wait of
 * 10 s tells an early return from a full one even on a slow machine.
 */
#include <gtest/gtest.h>

#include <util/threads/threadinterrupt.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

std::chrono::steady_clock::duration Elapsed(std::chrono::steady_clock::time_point since)
{
    return std::chrono::steady_clock::now() - since;
}

} // namespace

TEST(ThreadInterruptTest, TriggeredWaitReturnsAtOnce)
{
    CThreadInterrupt interrupt;
    EXPECT_FALSE(interrupt.is_interrupted());
    EXPECT_FALSE(static_cast<bool>(interrupt));
    interrupt.trigger();
    EXPECT_TRUE(interrupt.is_interrupted());
    EXPECT_TRUE(static_cast<bool>(interrupt));
    const auto start{std::chrono::steady_clock::now()};
    EXPECT_FALSE(interrupt.wait_for(10s));
    EXPECT_LT(Elapsed(start), 5s);
}

TEST(ThreadInterruptTest, ClearedWaitRunsFullDuration)
{
    CThreadInterrupt interrupt;
    interrupt.trigger();
    interrupt.clear();
    EXPECT_FALSE(interrupt.is_interrupted());
    const auto start{std::chrono::steady_clock::now()};
    EXPECT_TRUE(interrupt.wait_for(30ms));
    EXPECT_GE(Elapsed(start), 30ms);
}

TEST(ThreadInterruptTest, NonPositiveDurations)
{
    CThreadInterrupt interrupt;
    EXPECT_TRUE(interrupt.wait_for(0s));
    // A negative duration counts as already over, so the result is that of a wait that ran out.
    EXPECT_TRUE(interrupt.wait_for(-1s));
    interrupt.trigger();
    EXPECT_FALSE(interrupt.wait_for(0s));
}

TEST(ThreadInterruptTest, TriggerWakesEveryWaiter)
{
    CThreadInterrupt interrupt;
    bool first{true};
    bool second{true};
    const auto start{std::chrono::steady_clock::now()};
    std::thread a{[&] { first = interrupt.wait_for(10s); }};
    // The current time plus the largest duration does not fit the clock's range; a deadline that
    // wrapped round would end this wait early with true.
    std::thread b{[&] { second = interrupt.wait_for(CThreadInterrupt::Clock::duration::max()); }};
    std::this_thread::sleep_for(20ms);
    interrupt.trigger();
    a.join();
    b.join();
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
    EXPECT_LT(Elapsed(start), 5s);
}
