/*
 * Reads the real-time and monotonic clocks through one helper that folds seconds and nanoseconds
 * into a single count, and sleeps by repeating nanosleep.
 */
#include <compat/clock.h>

#include <cerrno>
#include <ctime>
#include <limits>

namespace compat {
namespace {

int64_t ReadClock(clockid_t id) noexcept
{
    timespec ts{};
    clock_gettime(id, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

} // namespace

int64_t RealTimeNanoseconds() noexcept { return ReadClock(CLOCK_REALTIME); }

int64_t MonotonicNanoseconds() noexcept { return ReadClock(CLOCK_MONOTONIC); }

uint64_t FileTimeNow() noexcept
{
    // Seconds from 1601-01-01 to 1970-01-01.
    constexpr uint64_t EPOCH_OFFSET_SECONDS{11'644'473'600};
    // A real-time reading of zero gives 116'444'736'000'000'000; the division drops any part below
    // 100 nanoseconds.
    return EPOCH_OFFSET_SECONDS * 10'000'000 + static_cast<uint64_t>(RealTimeNanoseconds() / 100);
}

void SleepFor(int64_t seconds, int64_t nanoseconds) noexcept
{
    if (seconds < 0 || (seconds == 0 && nanoseconds <= 0)) return;
    timespec req{};
    // Capped so that a time_t narrower than 64 bits cannot wrap a long sleep.
    req.tv_sec = seconds > std::numeric_limits<time_t>::max() ? std::numeric_limits<time_t>::max()
                                                               : static_cast<time_t>(seconds);
    req.tv_nsec = static_cast<long>(nanoseconds);
    timespec rem{};
    while (nanosleep(&req, &rem) != 0) {
        if (errno != EINTR) return;
        // Continuing from the unslept time keeps repeated signals from restarting the full
        // duration.
        req = rem;
    }
}

} // namespace compat
