/*
 * Compares the clock helpers with the standard system clock and with each other, covering wall
 * time, file time, monotonic time and sleeping.
 */
#include <gtest/gtest.h>

#include <compat/clock.h>

#include <chrono>

TEST(ClockTest, RealTimeMatchesSystemClock)
{
    // Readings on both sides bracket the helper's value, so no tolerance is needed unless the
    // system clock is set back in between.
    const int64_t before{std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count()};
    const int64_t now{compat::RealTimeNanoseconds()};
    const int64_t after{std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count()};
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    // 1601 to 1970 is 11644473600 seconds.
    const uint64_t file_time{compat::FileTimeNow()};
    // File time counts 100 ns ticks, so 1e7 ticks make a second.
    EXPECT_NEAR(static_cast<double>(file_time - 116'444'736'000'000'000ULL) / 1e7,
                static_cast<double>(now) / 1e9, 5.0);
}

TEST(ClockTest, MonotonicAndSleep)
{
    const int64_t start{compat::MonotonicNanoseconds()};
    // The arguments are seconds and nanoseconds: this asks for 20 ms.
    compat::SleepFor(0, 20'000'000);
    const int64_t slept{compat::MonotonicNanoseconds() - start};
    EXPECT_GE(slept, 20'000'000);
    const int64_t again{compat::MonotonicNanoseconds()};
    // Zero and negative durations must return promptly instead of blocking.
    compat::SleepFor(0, 0);
    compat::SleepFor(-1, 500);
    EXPECT_LT(compat::MonotonicNanoseconds() - again, 1'000'000'000);
}
