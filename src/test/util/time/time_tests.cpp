/*
 * Exercises the time helpers: both mockable clocks, UTC and HTTP date text, timestamp parsing,
 * conversion to timeval, and sleeping. The mock times are shared by the whole process, so tests
 * that set one successfully sit in a fixture that restores real time, while refused values are
 * tried in death-test child processes. Formatting, parsing and conversion are checked against
 * tables, and real clock behaviour by bracketing it between readings taken from the compat layer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <compat/clock.h>
#include <util/time/time.h>

#include <chrono>
#include <optional>
#include <string>

using namespace std::chrono_literals;

namespace {

//! Restores real time when a test ends.
class MockTimeTest : public ::testing::Test
{
protected:
    // GoogleTest calls this even after a failed assertion, so a mock left set halfway through a
    // body can't reach the next test.
    void TearDown() override
    {
        // Zero switches the mock off instead of freezing the clock at the epoch; NodeClockMock
        // checks that.
        SetMockTime(0s);
        MockableSteadyClock::ResetMockTime();
    }
};

} // namespace

TEST_F(MockTimeTest, NodeClockMock)
{
    // Read before any mock is set, so that the real NodeClock reading at the end can be held
    // between two system readings.
    const int64_t real_before{compat::RealTimeNanoseconds()};
    SetMockTime(1s);
    EXPECT_EQ(NodeClock::now().time_since_epoch().count(), 1'000'000'000);
    EXPECT_EQ(GetTimeSeconds(), 1);
    EXPECT_EQ(CurrentMockTime(), 1s);
    SetMockTime(1'700'000'000s);
    EXPECT_EQ(GetTimeSeconds(), 1'700'000'000);
    // The largest whole second that fits: an int64_t ends at 9'223'372'036'854'775'807 ns, so one
    // more second would overflow.
    SetMockTime(9'223'372'036s);
    EXPECT_EQ(NodeClock::now().time_since_epoch().count(), 9'223'372'036'000'000'000);
    SetMockTime(0s);
    EXPECT_EQ(CurrentMockTime(), 0s);
    const int64_t now{NodeClock::now().time_since_epoch().count()};
    EXPECT_GE(now, real_before);
    EXPECT_LE(now, compat::RealTimeNanoseconds());
}

TEST_F(MockTimeTest, SteadyClockMock)
{
    // The steady mock counts from that clock's own epoch and reads back in nanoseconds, so 5ms
    // becomes 5'000'000.
    MockableSteadyClock::SetMockTime(5ms);
    EXPECT_EQ(MockableSteadyClock::now().time_since_epoch().count(), 5'000'000);
    MockableSteadyClock::SetMockTime(2s);
    EXPECT_EQ(MockableSteadyClock::now().time_since_epoch().count(), 2'000'000'000);
    MockableSteadyClock::ResetMockTime();
    const auto a{MockableSteadyClock::now()};
    const auto b{MockableSteadyClock::now()};
    // Two readings in a row may be equal, hence not a strict comparison.
    EXPECT_LE(a, b);
    EXPECT_GT(a.time_since_epoch().count(), 2'000'000'000 / 1000); // a monotonic reading, not the mock
}

TEST(TimeDeathTest, NegativeMockTimeStops)
{
    // The threadsafe style runs the test binary again for each death statement instead of going on
    // in a forked copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // MatchesRegex must match the child's whole error output, so any extra line printed before the
    // abort fails the test.
    EXPECT_EXIT(SetMockTime(-1s), ::testing::KilledBySignal(SIGABRT),
                ::testing::MatchesRegex("\\./util/time/time\\.cpp:[0-9]+ void SetMockTime\\(std::chrono::seconds\\): "
                                        "Assertion `mock_time_in >= 0s' failed\\.\n"));
    EXPECT_EXIT(MockableSteadyClock::SetMockTime(-1ms), ::testing::KilledBySignal(SIGABRT),
                ::testing::MatchesRegex("\\./util/time/time\\.cpp:[0-9]+ static void MockableSteadyClock::SetMockTime\\(std::"
                                        "chrono::time_point<MockableSteadyClock, std::chrono::duration<long long int, "
                                        "std::ratio<1, 1000> > >::duration\\): Assertion `mock_time_in >= 0s' "
                                        "failed\\.\n"));
    // A mock time whose nanoseconds would not fit is refused too.
    EXPECT_DEATH(SetMockTime(9'223'372'037s), "mock_time_in <= 9'223'372'036s");
}

TEST(TimeTest, FormatUtc)
{
    // Times before 1970 must round down to the earlier day: -86'401 is one second before
    // 1969-12-31 begins, so its date is 1969-12-30. The two rows for 2000 lie 86'400 seconds apart
    // and show the leap day.
    const struct {
        int64_t seconds;
        std::string_view timestamp, date;
    } cases[]{
        {0, "1970-01-01T00:00:00Z", "1970-01-01"},
        {1'234'567'890, "2009-02-13T23:31:30Z", "2009-02-13"},
        {-1, "1969-12-31T23:59:59Z", "1969-12-31"},
        {-86'401, "1969-12-30T23:59:59Z", "1969-12-30"},
        {951'782'400, "2000-02-29T00:00:00Z", "2000-02-29"},
        {951'868'800, "2000-03-01T00:00:00Z", "2000-03-01"},
        {253'402'300'799, "9999-12-31T23:59:59Z", "9999-12-31"},
        {-62'167'219'200, "0000-01-01T00:00:00Z", "0000-01-01"},
        {4'102'444'800, "2100-01-01T00:00:00Z", "2100-01-01"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatUtcTimestamp(c.seconds), c.timestamp) << c.seconds;
        EXPECT_EQ(FormatUtcDate(c.seconds), c.date) << c.seconds;
    }
}

TEST(TimeTest, FormatHttpDate)
{
    // Years 0000 to 9999 can be written; one second beyond either end gives an empty string.
    const struct {
        int64_t seconds;
        std::string_view text;
    } cases[]{
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {1'234'567'890, "Fri, 13 Feb 2009 23:31:30 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {1'714'521'600, "Wed, 01 May 2024 00:00:00 GMT"},
        {253'402'300'799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {253'402'300'800, ""},
        {-62'167'219'200, "Sat, 01 Jan 0000 00:00:00 GMT"},
        {-62'167'219'201, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatHttpDate(c.seconds), c.text) << c.seconds;
}

TEST(TimeTest, ParseUtcTimestamp)
{
    // The date must exist in the calendar, but the time fields need only be digits. 99:99:99 adds
    // 356'400 + 5'940 + 99 = 362'439 seconds to 946'684'800, and 24:00:00 lands on the next
    // midnight.
    const struct {
        std::string_view text;
        std::optional<int64_t> seconds;
    } cases[]{
        {"2009-02-13T23:31:30Z", 1'234'567'890},
        {"1970-01-01T00:00:00Z", 0},
        {"0000-01-01T00:00:00Z", -62'167'219'200},
        {"2000-01-01T99:99:99Z", 947'047'239},
        {"2024-04-30T24:00:00Z", 1'714'521'600},
        {"2000-02-29T00:00:00Z", 951'782'400},
        {"9999-12-31T23:59:59Z", 253'402'300'799},
        {"1900-02-29T00:00:00Z", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-00-10T00:00:00Z", std::nullopt},
        {"2024-04-31T00:00:00Z", std::nullopt},
        {"2024-04-00T00:00:00Z", std::nullopt},
        {"2024-04-30T00:00:00z", std::nullopt},
        {"+024-04-30T00:00:00Z", std::nullopt},
        {"2024-04-30T0-:00:00Z", std::nullopt},
        {"2024-04-30T 1:00:00Z", std::nullopt},
        {"2024-04-30 00:00:00Z", std::nullopt},
        {"2024-04-30T00:00:0Z", std::nullopt},
        {"2024-04-30T00:00:000Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseUtcTimestamp(c.text), c.seconds) << c.text;
    for (const int64_t t : {int64_t{0}, int64_t{1'234'567'890}, int64_t{-62'167'219'200}, int64_t{253'402'300'799}}) {
        EXPECT_EQ(ParseUtcTimestamp(FormatUtcTimestamp(t)), t);
    }
}

TEST(TimeTest, TimevalFromMilliseconds)
{
    // Both parts carry the sign: -1500 ms is -1 s and -500'000 us, not -2 s and +500'000 us.
    const struct {
        int64_t ms;
        long sec, usec;
    } cases[]{{1500, 1, 500'000}, {-1500, -1, -500'000}, {0, 0, 0}, {999, 0, 999'000}, {1000, 1, 0}};
    for (const auto& c : cases) {
        const timeval tv{TimevalFromMilliseconds(c.ms)};
        EXPECT_EQ(tv.tv_sec, c.sec) << c.ms;
        EXPECT_EQ(tv.tv_usec, c.usec) << c.ms;
    }
}

TEST(TimeTest, BlockingSleep)
{
    // Zero and negative durations must return at once; a full second leaves room for a busy
    // machine.
    const int64_t start{compat::MonotonicNanoseconds()};
    BlockingSleep(0us);
    BlockingSleep(-5s);
    EXPECT_LT(compat::MonotonicNanoseconds() - start, 1'000'000'000);
    // Only a lower bound is checked, because a sleep may overrun by an unknown amount.
    const int64_t before{compat::MonotonicNanoseconds()};
    BlockingSleep(20ms);
    EXPECT_GE(compat::MonotonicNanoseconds() - before, 20'000'000);
}
