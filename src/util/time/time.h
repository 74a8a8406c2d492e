// The node's clocks, mock time and the UTC text forms of times.
//
// Every component reads "now" through NodeClock::now (wall time) or
// MockableSteadyClock::now (intervals), so that one mock value moves the
// whole node. The mock values are single atomic words, read without locks.
#ifndef ZARNOCK_UTIL_TIME_TIME_H
#define ZARNOCK_UTIL_TIME_TIME_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>
#include <sys/time.h>

//! Wall clock: nanoseconds since 1970-01-01T00:00:00 UTC, or the mock time.
struct NodeClock {
    using rep = int64_t;
    using period = std::nano;
    using duration = std::chrono::duration<rep, period>;
    using time_point = std::chrono::time_point<NodeClock, duration>;
    static constexpr bool is_steady{false};

    //! The mock time when one is set, else the real-time clock; always after
    //! the epoch (assertion).
    static time_point now() noexcept;
};

using NodeSeconds = std::chrono::time_point<NodeClock, std::chrono::seconds>;

//! NodeClock::now in whole seconds.
int64_t GetTimeSeconds();

//! The latest mock time the clock takes: its nanoseconds still fit in 64 bits.
inline constexpr std::chrono::seconds MAX_MOCK_TIME{9'223'372'036};
//! Freezes NodeClock at `mock_time_in` seconds; 0 returns to real time.
//! Requires 0 <= mock_time_in <= MAX_MOCK_TIME (fatal check).
void SetMockTime(std::chrono::seconds mock_time_in);

//! The mock wall time, 0 when not mocked.
std::chrono::seconds CurrentMockTime();

//! Monotonic clock for intervals: nanoseconds of the system's monotonic
//! clock, or the mock steady time.
struct MockableSteadyClock {
    using rep = int64_t;
    using period = std::nano;
    using duration = std::chrono::duration<rep, period>;
    using time_point = std::chrono::time_point<MockableSteadyClock, duration>;
    static constexpr bool is_steady{true};

    //! The mock value counts milliseconds.
    using mock_time_point = std::chrono::time_point<MockableSteadyClock, std::chrono::duration<long long, std::milli>>;

    static time_point now() noexcept;
    //! Requires a value not below 0 (fatal check); 0 turns mocking off.
    static void SetMockTime(mock_time_point::duration mock_time_in);
    static void ResetMockTime();
};

//! Sleeps the whole duration; signals do not cut it short. Non-positive
//! durations return at once.
void BlockingSleep(std::chrono::microseconds duration);

//! The timeout record of socket readiness waits; seconds and microseconds
//! both truncated towards zero.
timeval TimevalFromMilliseconds(int64_t milliseconds);

//! "YYYY-MM-DDThh:mm:ssZ" of seconds since the epoch (proleptic Gregorian).
std::string FormatUtcTimestamp(int64_t seconds);

//! "YYYY-MM-DD".
std::string FormatUtcDate(int64_t seconds);

//! "Www, DD Mmm YYYY hh:mm:ss GMT"; empty outside the years 0000 to 9999.
std::string FormatHttpDate(int64_t seconds);

//! The inverse of FormatUtcTimestamp for exactly its form. The date must be
//! valid; hours, minutes and seconds may exceed their usual ranges.
std::optional<int64_t> ParseUtcTimestamp(std::string_view str);

#endif // ZARNOCK_UTIL_TIME_TIME_H
