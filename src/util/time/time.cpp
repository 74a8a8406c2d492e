/*
 * Supplies wall and steady time, taken from the system clocks or from mock values, and converts
 * between seconds since the epoch and UTC text. Two independent atomics hold the mock values, zero
 * meaning real time, and both now functions check theirs on each call. Formatting splits the
 * seconds into a day number and a time of day, then turns the day into a date; parsing validates
 * the text and runs the calendar arithmetic the other way. Floor division keeps times before 1970
 * on the right day.
 */
#include <util/time/time.h>

#include <compat/clock.h>
#include <util/format/tinyformat.h>
#include <util/base/check.h>
#include <util/strings/strencodings.h>

#include <array>
#include <atomic>
#include <cassert>

using namespace std::chrono_literals;

namespace {

// Relaxed order is enough for this value and the next: each is read on its own and publishes no
// other data.
std::atomic<int64_t> g_mock_seconds{0};
std::atomic<int64_t> g_mock_steady_milliseconds{0};

//! A civil date and time of day.
struct CivilTime {
    int64_t year;
    unsigned month;
    unsigned day;
    int hours;
    int minutes;
    int seconds;
};

constexpr int64_t SECONDS_PER_DAY{86'400};

// Built-in division truncates towards zero, which would put second -1 on day 0; FloorDiv(-1,
// 86400) gives -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

//! Days since 1970-01-01 of a proleptic Gregorian date (eras of 400 years).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last.
    y -= m <= 2;
    const int64_t era{FloorDiv(y, 400)};
    const int64_t yoe{y - era * 400};
    // Days before a month, counted from March: April is month 1 and gives (153 * 1 + 2) / 5 = 31.
    const int64_t doy{(153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1};
    const int64_t doe{yoe * 365 + yoe / 4 - yoe / 100 + doy};
    // 719468 is the number of days from 0000-03-01 to 1970-01-01, so the epoch itself comes out as
    // 0.
    return era * 146'097 + doe - 719'468;
}

CivilTime CivilFromSeconds(int64_t seconds)
{
    const int64_t days{FloorDiv(seconds, SECONDS_PER_DAY)};
    const int64_t of_day{seconds - days * SECONDS_PER_DAY};
    const int64_t z{days + 719'468};
    const int64_t era{FloorDiv(z, 146'097)};
    const int64_t doe{z - era * 146'097};
    // The corrections take out leap days before the division by 365. Day 1460, the leap day that
    // ends the era's fourth year, gives 1459 / 365 = 3, where plain division would give 4.
    const int64_t yoe{(doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365};
    const int64_t doy{doe - (365 * yoe + yoe / 4 - yoe / 100)};
    const int64_t mp{(5 * doy + 2) / 153};
    const auto day{static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1)};
    const auto month{static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9)};
    // Undoes the count from March: January and February fall in the next civil year.
    const int64_t year{yoe + era * 400 + (month <= 2)};
    return {year,
            month,
            day,
            static_cast<int>(of_day / 3600),
            static_cast<int>(of_day % 3600 / 60),
            static_cast<int>(of_day % 60)};
}

bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(int64_t year, unsigned month)
{
    constexpr std::array<unsigned, 12> DAYS{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, since it indexes the table.
    return month == 2 && IsLeapYear(year) ? 29 : DAYS[month - 1];
}

} // namespace

NodeClock::time_point NodeClock::now() noexcept
{
    // Loaded once, so that the test and the multiplication see the same value even if another
    // thread changes the mock time in between.
    const int64_t mock{g_mock_seconds.load(std::memory_order_relaxed)};
    const time_point ret{duration{mock != 0 ? mock * 1'000'000'000 : compat::RealTimeNanoseconds()}};
    assert(ret > time_point{0s});
    return ret;
}

int64_t GetTimeSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(NodeClock::now().time_since_epoch()).count();
}

void SetMockTime(std::chrono::seconds mock_time_in)
{
    Assert(mock_time_in >= 0s);
    // The check's text names the bound itself, MAX_MOCK_TIME.
    static_assert(MAX_MOCK_TIME == 9'223'372'036s);
    Assert(mock_time_in <= 9'223'372'036s);
    g_mock_seconds.store(mock_time_in.count(), std::memory_order_relaxed);
}

std::chrono::seconds CurrentMockTime() { return std::chrono::seconds{g_mock_seconds.load(std::memory_order_relaxed)}; }

MockableSteadyClock::time_point MockableSteadyClock::now() noexcept
{
    const int64_t mock{g_mock_steady_milliseconds.load(std::memory_order_relaxed)};
    return time_point{duration{mock != 0 ? mock * 1'000'000 : compat::MonotonicNanoseconds()}};
}

void MockableSteadyClock::SetMockTime(mock_time_point::duration mock_time_in)
{
    Assert(mock_time_in >= 0s);
    // Beyond this the time in nanoseconds would not fit.
    Assert(mock_time_in.count() <= 9'223'372'036'854LL);
    g_mock_steady_milliseconds.store(mock_time_in.count(), std::memory_order_relaxed);
}

void MockableSteadyClock::ResetMockTime() { g_mock_steady_milliseconds.store(0, std::memory_order_relaxed); }

void BlockingSleep(std::chrono::microseconds duration)
{
    if (duration <= 0us) return;
    // Splits into whole seconds and nanoseconds: 1500000 microseconds become 1 and 500000000.
    compat::SleepFor(duration.count() / 1'000'000, duration.count() % 1'000'000 * 1'000);
}

timeval TimevalFromMilliseconds(int64_t milliseconds)
{
    timeval tv{};
    tv.tv_sec = milliseconds / 1000;
    // The remainder keeps the sign of the input: -1500 gives -1 second and -500000 microseconds.
    tv.tv_usec = milliseconds % 1000 * 1000;
    return tv;
}

std::string FormatUtcTimestamp(int64_t seconds)
{
    const CivilTime t{CivilFromSeconds(seconds)};
    return tinyformat::FormatToString("%04i-%02u-%02uT%02i:%02i:%02iZ", static_cast<long long>(t.year), t.month, t.day,
                                      t.hours, t.minutes, t.seconds);
}

std::string FormatUtcDate(int64_t seconds)
{
    const CivilTime t{CivilFromSeconds(seconds)};
    return tinyformat::FormatToString("%04i-%02u-%02u", static_cast<long long>(t.year), t.month, t.day);
}

std::string FormatHttpDate(int64_t seconds)
{
    // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
    if (seconds < -62'167'219'200LL || seconds > 253'402'300'799LL) return {};
    // The table starts at Thursday because day 0, 1970-01-01, was one.
    constexpr std::array<const char*, 7> WEEKDAYS{"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    constexpr std::array<const char*, 12> MONTHS{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const int64_t days{FloorDiv(seconds, SECONDS_PER_DAY)};
    // This remainder is never negative, so it can index the table: day -1 gives -1 + 7 = 6,
    // Wednesday.
    const int64_t weekday{days - FloorDiv(days, 7) * 7};
    const CivilTime t{CivilFromSeconds(seconds)};
    return tinyformat::FormatToString("%03s, %02u %03s %04i %02i:%02i:%02i GMT", WEEKDAYS[weekday], t.day,
                                      MONTHS[t.month - 1], static_cast<int>(t.year), t.hours, t.minutes, t.seconds);
}

std::optional<int64_t> ParseUtcTimestamp(std::string_view str)
{
    // The length is tested first, so the indexing after it stays in bounds.
    if (str.size() != 20 || str[4] != '-' || str[7] != '-' || str[10] != 'T' || str[13] != ':' || str[16] != ':' ||
        str[19] != 'Z') {
        return std::nullopt;
    }
    const auto year{ParseIntegerExact<uint16_t>(str.substr(0, 4))};
    const auto month{ParseIntegerExact<uint8_t>(str.substr(5, 2))};
    const auto day{ParseIntegerExact<uint8_t>(str.substr(8, 2))};
    const auto hours{ParseIntegerExact<uint8_t>(str.substr(11, 2))};
    const auto minutes{ParseIntegerExact<uint8_t>(str.substr(14, 2))};
    const auto seconds{ParseIntegerExact<uint8_t>(str.substr(17, 2))};
    if (!year || !month || !day || !hours || !minutes || !seconds) return std::nullopt;
    // The month's range is tested before DaysInMonth uses it as an index.
    if (*month < 1 || *month > 12 || *day < 1 || *day > DaysInMonth(*year, *month)) return std::nullopt;
    // An hour of 24 rolls over: 1970-01-01T24:00:00Z gives 86400.
    return DaysFromCivil(*year, *month, *day) * SECONDS_PER_DAY + int64_t{*hours} * 3600 + int64_t{*minutes} * 60 +
           *seconds;
}
