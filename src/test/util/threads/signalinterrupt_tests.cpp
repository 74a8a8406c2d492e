/*
 * Checks that a raised signal stays set until Reset, that repeating a Raise succeeds, and that
 * Wait returns true without consuming the signal.
 */
#include <gtest/gtest.h>

#include <util/threads/signalinterrupt.h>

#include <thread>

TEST(SignalInterruptTest, RaiseAndReset)
{
    util::SignalInterrupt signal;
    EXPECT_FALSE(signal.IsSet());
    EXPECT_TRUE(signal.Reset());
    EXPECT_FALSE(signal.IsSet());
    EXPECT_TRUE(signal.Raise());
    EXPECT_TRUE(signal.IsSet());
    EXPECT_TRUE(signal.Raise());
    EXPECT_TRUE(signal.IsSet());
    EXPECT_TRUE(signal.Wait());
    EXPECT_TRUE(signal.Reset());
    EXPECT_FALSE(signal.IsSet());
}

TEST(SignalInterruptTest, WaitReturnsAfterRaiseFromAnotherThread)
{
    util::SignalInterrupt signal;
    bool woke{false};
    // Either thread may come first: a wait that begins after the raise finds the signal set.
    std::thread waiter{[&] { woke = signal.Wait(); }};
    std::thread raiser{[&] { signal.Raise(); }};
    raiser.join();
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_TRUE(signal.IsSet());
}
