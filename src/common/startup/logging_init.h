// The logging options and their application while the daemon starts: the
// code that reads the option registry and configures the process-wide
// logger, so that the logger itself never depends on the registry.
#ifndef ZARNOCK_COMMON_STARTUP_LOGGING_INIT_H
#define ZARNOCK_COMMON_STARTUP_LOGGING_INIT_H

#include <util/base/result.h>
#include <util/files/fs.h>
#include <util/logging/options.h>
#include <util/strings/translation.h>

#include <chrono>
#include <cstdint>
#include <functional>

class ArgsManager;
class CScheduler;

namespace init {

// Defaults of the logging options; the help texts show the same values.
inline constexpr const char* DEFAULT_DEBUGLOGFILE{"debug.log"};
/** The file in the network data folder that records the debug log files
 *  the node made, by which it tells its own log from any other file. */
inline constexpr const char* DEBUG_LOG_RECORD_FILE{"debuglog.ids"};
inline constexpr bool DEFAULT_LOGIPS{false};
inline constexpr bool DEFAULT_LOGTIMESTAMPS{true};
inline constexpr bool DEFAULT_LOGTHREADNAMES{false};
inline constexpr bool DEFAULT_LOGSOURCELOCATIONS{false};
inline constexpr bool DEFAULT_LOGTIMEMICROS{false};
inline constexpr bool DEFAULT_LOGLEVELALWAYS{false};
inline constexpr bool DEFAULT_LOGRATELIMIT{true};

/** Bytes one call site may write to the debug log file per window. */
inline constexpr uint64_t LOG_RATE_LIMIT_BYTES{1024 * 1024};
/** The rate limiter's window, after which every call site starts afresh. */
inline constexpr std::chrono::seconds LOG_RATE_LIMIT_WINDOW{3600};

/** The debug log file's absolute path (-debuglogfile, default
 *  DEFAULT_DEBUGLOGFILE, a relative one under the network data directory);
 *  empty when the option is negated. */
fs::path DebugLogFilePath(const ArgsManager& args);

/** Registers the thirteen logging options with their help texts, flags and
 *  help sections. Once per registry, before anything is parsed; a second
 *  call stops the program (duplicate names). */
void RegisterLoggingOptions(ArgsManager& args);

/** Copies the output switches, the line prefixes, the file path and -logips
 *  into the process-wide logger and g_log_ips. Call before logging starts;
 *  it cannot fail. The file path is made absolute under the network data
 *  directory, so a network must be selected. */
void ApplyLoggingOptions(const ArgsManager& args);

/** Applies -debug, then -debugexclude (the value-based overload states the
 *  rules and the error). On success logs the privacy notice. */
util::Result<void> SetLoggingCategories(const ArgsManager& args);

/** Applies -loglevel (the value-based overload states the rules and the
 *  errors). */
util::Result<void> ApplyLoggingLevels(const ArgsManager& args);

/** Where the start-up code shows its messages to the user. The daemon passes
 *  its init-error and init-warning reporters; both must be set. */
struct InitReporter
{
    std::function<void(const bilingual_str&)> error;
    std::function<void(const bilingual_str&)> warning;
};

/** Makes the process-wide logger refuse, as a debug log file, any of the
 *  node's own files under `args` (those it names by option, its lock files,
 *  the files of its store folders), a file in the data folder of another
 *  node, running or stopped (judged where the name's links lead, the link
 *  then named), and a file with more than one name (hard links).
 *  StartLogging calls it; the judgement holds for every later reopen as
 *  well. */
void JudgeDebugLogFileBy(const ArgsManager& args);

/**
 * Ends the early buffering of the process-wide logger: shrinks the debug log
 * file (with file output on and -shrinkdebugfile, whose default is true only
 * while no debug category is enabled), opens it, replays the buffer and logs
 * the start-up lines (start-up time without timestamps, the default and the
 * used data directory, the configuration file, the arguments). False, after
 * reporting "Could not open debug log file %s", when the file cannot be
 * opened, or "Cannot use the debug log file", when the file found there is
 * not one to write a log into (a folder, one of the node's own files (see
 * JudgeDebugLogFileBy), a file another program holds with a lock, a file
 * that holds no log of this node's); a missing -conf file is reported as a warning only. Call once,
 * after ApplyLoggingOptions and SetLoggingCategories, while the logger is
 * still buffering; the configuration file path must be stored.
 */
bool StartLogging(const ArgsManager& args, const InitReporter& reporter);

/**
 * With -logratelimit (the default) installs in the process-wide logger a new
 * rate limiter of LOG_RATE_LIMIT_BYTES per LOG_RATE_LIMIT_WINDOW, whose reset
 * runs on `scheduler` once per window, replacing any earlier limiter;
 * otherwise logs "Log rate limiting disabled" and installs none. Call after
 * StartLogging; lines logged before are never rate-limited.
 */
void SetupLogRateLimiter(const ArgsManager& args, CScheduler& scheduler);

} // namespace init

#endif // ZARNOCK_COMMON_STARTUP_LOGGING_INIT_H
