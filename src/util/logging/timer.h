#ifndef ZARNOCK_UTIL_LOGGING_TIMER_H
#define ZARNOCK_UTIL_LOGGING_TIMER_H

// A scoped timer that logs when a piece of work starts, how long it has run
// at any point in between, and how long it took when the scope ends.

#include <compat/clock.h>
#include <util/logging/logging.h>
#include <util/format/tinyformat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace KzLog {

/** TimeType is the unit of the report: std::chrono::milliseconds or
 *  std::chrono::seconds. With category ALL the lines are info lines; with
 *  one category they are debug lines, written only while that category's
 *  debug output is enabled at the moment of each line. */
template<typename TimeType> class Timer
{
    static_assert(std::is_same_v<TimeType, std::chrono::milliseconds> ||
                      std::is_same_v<TimeType, std::chrono::seconds>,
                  "the timer reports milliseconds or seconds");

public:
    /** Logs "<title> started" and only then starts the clock, so the start
     *  line carries no time and its own cost is not counted. */
    Timer(std::string prefix, std::string title, LogFlags category, bool msg_on_completion)
        : m_prefix{std::move(prefix)}, m_title{std::move(title)}, m_category{category},
          m_message_on_completion{msg_on_completion}
    {
        Log(tinyformat::FormatToString("%s started", m_title));
        m_start = compat::MonotonicNanoseconds();
    }

    /** Logs the completion line, also when the scope is left by an exception,
     *  unless LogFailure has told the end already. */
    ~Timer()
    {
        if (m_failed) return;
        if (m_message_on_completion) {
            Log(tinyformat::FormatToString("%s completed", m_title));
        } else {
            Log("completed");
        }
    }

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    /** Logs "<prefix>: <message>" with the time elapsed so far. */
    void Log(const std::string& msg)
    {
        const int64_t now{compat::MonotonicNanoseconds()};
        const std::string text{LogMsg(msg, now)};
        if (m_category == ALL) {
            LogAtInfo("%s\n", text);
        } else {
            LogAtDebug(m_category, "%s\n", text);
        }
    }

    /** Logs "<title> failed: <cause>" with the time elapsed so far, in place
     *  of the completion line, which is then not written. */
    void LogFailure(const std::string& cause)
    {
        Log(tinyformat::FormatToString("%s failed: %s", m_title, cause));
        m_failed = true;
    }

private:
    std::string LogMsg(const std::string& msg, int64_t now) const
    {
        if (!m_start) return tinyformat::FormatToString("%s: %s", m_prefix, msg);
        const double elapsed_ns{static_cast<double>(now - *m_start)};
        if constexpr (std::is_same_v<TimeType, std::chrono::milliseconds>) {
            return tinyformat::FormatToString("%s: %s (%.2fms)", m_prefix, msg, elapsed_ns / 1000000.0);
        } else {
            return tinyformat::FormatToString("%s: %s (%.2fs)", m_prefix, msg, elapsed_ns / 1000000000.0);
        }
    }

    /** Monotonic clock in nanoseconds; empty until the start line is written. */
    std::optional<int64_t> m_start;
    bool m_failed{false};
    std::string m_prefix;
    std::string m_title;
    LogFlags m_category;
    bool m_message_on_completion;
};

} // namespace KzLog

#endif // ZARNOCK_UTIL_LOGGING_TIMER_H
