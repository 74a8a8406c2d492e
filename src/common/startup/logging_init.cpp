#include <common/startup/logging_init.h>

#include <common/options/args.h>
#include <common/options/config.h>
#include <common/script/quoted_input.h>
#include <compat/files.h>
#include <util/base/syserror.h>
#include <util/files/fs.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/logging/ratelimit.h>
#include <util/threads/scheduler.h>
#include <util/time/time.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

namespace init {

namespace {
// -printtoconsole defaults to the negation of -daemon.
constexpr bool DEFAULT_DAEMON_MODE{false};
} // namespace

void RegisterLoggingOptions(ArgsManager& args)
{
    const KzLog::Logger& logger{GetGlobalLogger()};
    const std::string categories{logger.LogCategoriesText()};

    args.AddArg(
        "-debuglogfile=<file>",
        tinyformat::FormatToString(
            "Specify location of debug log file (default: %s). Relative paths will be prefixed by a "
            "net-specific datadir location. Pass -nodebuglogfile to disable writing the log to a file.",
            DEFAULT_DEBUGLOGFILE),
        ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    args.AddArg("-debug=<category>",
                "Output debug and trace logging (default: -nodebug, supplying <category> is optional). If "
                "<category> is not supplied or if <category> is 1 or \"all\", output all debug logging. If "
                "<category> is 0 or \"none\", any other categories are ignored. Other valid values for "
                "<category> are: " +
                    categories +
                    ". This option can be specified multiple times to output multiple categories.",
                ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TEST);
    args.AddArg(
        "-debugexclude=<category>",
        "Exclude debug and trace logging for a category. Can be used in conjunction with -debug=1 to "
        "output debug and trace logging for all categories except the specified category. This option "
        "can be specified multiple times to exclude multiple categories. This takes priority over "
        "\"-debug\"",
        ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TEST);
    args.AddArg(
        "-logips",
        tinyformat::FormatToString("Include IP addresses in log output (default: %u)", DEFAULT_LOGIPS),
        ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TEST);
    args.AddArg(
        "-loglevel=<level>|<category>:<level>",
        tinyformat::FormatToString(
            "Set the global or per-category severity level for logging categories enabled with the "
            "-debug configuration option or the logging RPC. Possible values are %s (default=%s). The "
            "following levels are always logged: error, warning, info. If <category>:<level> is "
            "supplied, the setting will override the global one and may be specified multiple times to "
            "set multiple category-specific levels. <category> can be: %s.",
            KzLog::Logger::LogLevelsText(), KzLog::LogLevelName(KzLog::Level::Debug), categories),
        ArgsManager::DEBUG_HELP | ArgsManager::NO_NEGATION | ArgsManager::VALUE_REQUIRED,
        OptionsCategory::DEBUG_TEST);
    args.AddArg("-logtimestamps",
                tinyformat::FormatToString("Prepend debug output with timestamp (default: %u)",
                                           DEFAULT_LOGTIMESTAMPS),
                ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TEST);
    args.AddArg(
        "-logthreadnames",
        tinyformat::FormatToString("Prepend debug output with name of the originating thread (default: %u)",
                                   DEFAULT_LOGTHREADNAMES),
        ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TEST);
    args.AddArg(
        "-logsourcelocations",
        tinyformat::FormatToString("Prepend debug output with name of the originating source location "
                                   "(source file, line number and function name) (default: %u)",
                                   DEFAULT_LOGSOURCELOCATIONS),
        ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TEST);
    args.AddArg("-logtimemicros",
                tinyformat::FormatToString("Add microsecond precision to debug timestamps (default: %u)",
                                           DEFAULT_LOGTIMEMICROS),
                ArgsManager::DEBUG_HELP | ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TEST);
    args.AddArg("-loglevelalways",
                tinyformat::FormatToString("Always prepend a category and level (default: %u)",
                                           DEFAULT_LOGLEVELALWAYS),
                ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TEST);
    args.AddArg("-logratelimit",
                tinyformat::FormatToString("Apply rate limiting to unconditional logging to mitigate "
                                           "disk-filling attacks (default: %u)",
                                           DEFAULT_LOGRATELIMIT),
                ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TEST);
    args.AddArg(
        "-printtoconsole",
        "Send trace/debug info to console (default: 1 when no -daemon. To disable logging to file, set "
        "-nodebuglogfile)",
        ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TEST);
    args.AddArg("-shrinkdebugfile", "Shrink debug log file on client startup (default: 1 when no -debug)",
                ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TEST);
}

fs::path DebugLogFilePath(const ArgsManager& args)
{
    return ResolveConfigPath(args, args.GetPathOption("-debuglogfile", DEFAULT_DEBUGLOGFILE),
                             /*net_specific=*/true);
}

void ApplyLoggingOptions(const ArgsManager& args)
{
    KzLog::Logger& logger{GetGlobalLogger()};
    logger.m_to_file = !args.IsOptionNegated("-debuglogfile");
    // Computed also with file output off; a negated option gives the empty
    // path, which stays empty.
    logger.m_file_path = DebugLogFilePath(args);
    logger.m_to_console =
        args.GetBoolOption("-printtoconsole", !args.GetBoolOption("-daemon", DEFAULT_DAEMON_MODE));
    logger.m_timestamps = args.GetBoolOption("-logtimestamps", DEFAULT_LOGTIMESTAMPS);
    logger.m_time_micros = args.GetBoolOption("-logtimemicros", DEFAULT_LOGTIMEMICROS);
    logger.m_thread_names = args.GetBoolOption("-logthreadnames", DEFAULT_LOGTHREADNAMES);
    logger.m_source_locations = args.GetBoolOption("-logsourcelocations", DEFAULT_LOGSOURCELOCATIONS);
    logger.m_always_category_level = args.GetBoolOption("-loglevelalways", DEFAULT_LOGLEVELALWAYS);
    g_log_ips = args.GetBoolOption("-logips", DEFAULT_LOGIPS);
}

namespace {
//! A refused -debug, -debugexclude or -loglevel value as its error shows it.
std::string ShownLoggingValue(const std::string& value) { return QuoteWord(value, InputQuotes::Bare); }
} // namespace

util::Result<void> SetLoggingCategories(const ArgsManager& args)
{
    return SetLoggingCategories(args.GetStringOptionList("-debug"), args.GetStringOptionList("-debugexclude"),
                                ShownLoggingValue);
}

util::Result<void> ApplyLoggingLevels(const ArgsManager& args)
{
    return ApplyLoggingLevels(args.GetStringOptionList("-loglevel"), ShownLoggingValue);
}

namespace {
/** Writes the one line about the configuration file, or reports a -conf
 *  file that does not exist. */
void LogConfigFile(const ArgsManager& args, const InitReporter& reporter)
{
    const fs::path config_path{args.GetConfigFilePath()};
    const std::string text{fs::PathToUtf8(config_path)};
    std::error_code ec;
    if (args.IsOptionNegated("-conf")) {
        LogAtInfo("Config file: <disabled>");
    } else if (fs::is_directory(config_path, ec)) {
        LogAtWarning("Config file: %s (is directory, not file)", text);
    } else if (fs::exists(config_path, ec)) {
        LogAtInfo("Config file: %s", text);
    } else if (args.IsOptionSet("-conf")) {
        reporter.warning(tinyformat::FormatBilingual(
            TranslatableFormat{"The specified config file %s does not exist"}, text));
    } else {
        LogAtInfo("Config file: %s (not found, skipping)", text);
    }
}
} // namespace

bool StartLogging(const ArgsManager& args, const InitReporter& reporter)
{
    KzLog::Logger& logger{GetGlobalLogger()};
    // Before anything is written to the file. The default is read only now,
    // after the categories have been applied.
    if (logger.m_to_file && args.GetBoolOption("-shrinkdebugfile", logger.DefaultShrinkDebugFile())) {
        logger.ShrinkDebugFile();
    }
    if (!logger.StartLogging()) {
        // The path, then the system's reason the failed open left in errno;
        // the message has no translation.
        const int error{errno};
        if (logger.LogFileNotRegular()) {
            reporter.error(BilingualFromText(
                tinyformat::FormatToString("Debug log file %s is %s, not a regular file; give a file with "
                                           "-debuglogfile=<file>, or log to no file with -nodebuglogfile.",
                                           fs::PathToUtf8(logger.m_file_path),
                                           compat::NotRegularKindAt(fs::PathToUtf8(logger.m_file_path))
                                               .value_or("no longer a regular file"))));
            return false;
        }
        reporter.error(BilingualFromText(tinyformat::FormatToString("Could not open debug log file %s: %s",
                                                                    fs::PathToUtf8(logger.m_file_path),
                                                                    SystemErrorText(error))));
        return false;
    }

    // With timestamps every line already carries the time.
    if (!logger.m_timestamps) LogAtInfo("Startup time: %s", FormatUtcTimestamp(GetTimeSeconds()));
    std::string no_default;
    const fs::path default_datadir{DefaultDataDirectory(&no_default)};
    LogAtInfo("Default data directory %s",
              default_datadir.empty() ? "(none: " + no_default + ")" : fs::PathToUtf8(default_datadir));
    LogAtInfo("Using data directory %s", fs::PathToUtf8(args.GetNetworkDataDir()));
    LogConfigFile(args, reporter);
    args.LogArgs();
    return true;
}

void SetupLogRateLimiter(const ArgsManager& args, CScheduler& scheduler)
{
    if (!args.GetBoolOption("-logratelimit", DEFAULT_LOGRATELIMIT)) {
        LogAtInfo("Log rate limiting disabled");
        return;
    }
    // Create hands the reset task over at once, so the reference to the
    // scheduler is not kept.
    auto limiter{KzLog::LogRateLimiter::Create(
        [&scheduler](std::function<void()> reset, std::chrono::milliseconds interval) {
            scheduler.scheduleEvery(std::move(reset), interval);
        },
        LOG_RATE_LIMIT_BYTES, LOG_RATE_LIMIT_WINDOW)};
    GetGlobalLogger().SetRateLimiter(std::move(limiter));
}

} // namespace init
