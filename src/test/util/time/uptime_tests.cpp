#include <gtest/gtest.h>

#include <util/time/uptime.h>

#include <chrono>

namespace {

TEST(UptimeTest, StartTimeWasTakenAtStartUp)
{
    // Built from the clock before the tests ran, not left at the clock's
    // origin.
    EXPECT_NE(ProcessStartTime, std::chrono::steady_clock::time_point{});
    EXPECT_LE(ProcessStartTime, std::chrono::steady_clock::now());
}

} // namespace
