// The log call of the shared code, in its smallest form: a line is formatted
// with the formatter and written to standard error, or handed to a
// process-wide hook when one is installed. Categories, levels, the debug log
// file and rate limiting belong to the full logger, which takes this unit's
// place without changing the call below.
#ifndef ZARNOCK_LOGGING_H
#define ZARNOCK_LOGGING_H

#include <tinyformat.h>

#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

//! The place of a log call: the calling function's short name and the
//! compiler's record of the call.
struct LogCallSite {
    std::string_view function;
    std::source_location location;
};

namespace KzLog {
//! Category bits; ALL marks a line of no particular category.
enum LogFlags : uint64_t {
    NONE = 0,
    RAND = uint64_t{1} << 13,
    ALL = ~uint64_t{0},
};
enum class Level : int32_t {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
};
} // namespace KzLog

namespace util::log {
//! One log record, complete when it leaves the log call.
struct Entry {
    KzLog::LogFlags category{KzLog::ALL};
    KzLog::Level level{KzLog::Level::Info};
    bool rate_limit{false};
    int64_t timestamp{0}; //!< real time, nanoseconds since the epoch
    int64_t mocktime{0};  //!< mock time in seconds, 0 when not mocked
    std::string thread_name;
    LogCallSite call_site;
    std::string message;
};
} // namespace util::log

//! Stamps the entry (time, mock time, thread name) and writes it.
void SubmitLogEntry(util::log::Entry&& entry);

//! True when lines of `category` at debug level are wanted.
bool ShouldLogDebug(uint64_t category);

//! Receives every entry instead of standard error while installed; an empty
//! hook restores standard error. `debug_categories` is the mask that
//! ShouldLogDebug tests against.
using LogHook = std::function<void(const util::log::Entry&)>;
void SetLogHook(LogHook hook, uint64_t debug_categories = 0);

//! The one log call. A format that does not fit its arguments is logged as a
//! description of the error instead of being thrown.
template <typename... Args>
void FormatAndLog(const LogCallSite& site, KzLog::LogFlags category, KzLog::Level level, bool rate_limit,
                  const char* fmt, const Args&... args)
{
    util::log::Entry entry;
    try {
        entry.message = tinyformat::FormatToString(fmt, args...);
    } catch (const tinyformat::format_error& e) {
        entry.message = std::string{"Error \""} + e.what() + "\" while formatting log message: " + fmt;
    }
    entry.category = category;
    entry.level = level;
    entry.rate_limit = rate_limit;
    entry.call_site = site;
    SubmitLogEntry(std::move(entry));
}

#endif // ZARNOCK_LOGGING_H
