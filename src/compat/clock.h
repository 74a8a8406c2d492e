// Clocks and sleep of the platform: the real-time and monotonic clocks with
// nanosecond resolution, and a sleep that resumes after signal interruptions.
#ifndef ZARNOCK_COMPAT_CLOCK_H
#define ZARNOCK_COMPAT_CLOCK_H

#include <cstdint>

namespace compat {

//! Nanoseconds since 1970-01-01T00:00:00 UTC from the real-time clock.
int64_t RealTimeNanoseconds() noexcept;

//! Nanoseconds of the monotonic clock (an arbitrary but fixed origin).
int64_t MonotonicNanoseconds() noexcept;

//! The real-time clock as a count of 100-nanosecond intervals since
//! 1601-01-01T00:00:00 UTC (the file-time form).
uint64_t FileTimeNow() noexcept;

//! Sleeps for the given seconds and nanoseconds (nanoseconds below 10^9).
//! An interruption by a signal sleeps again for the remaining time; any
//! other failure ends the sleep early. Non-positive durations return at once.
void SleepFor(int64_t seconds, int64_t nanoseconds) noexcept;

} // namespace compat

#endif // ZARNOCK_COMPAT_CLOCK_H
