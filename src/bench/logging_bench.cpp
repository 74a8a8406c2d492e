#include <util/logging/logging.h>
#include <util/logging/ratelimit.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <string>

namespace {

// What a typical debug statement converts to text in its arguments.
std::string BlockHashText(int n)
{
    std::string text(64, '0');
    for (int i{0}; i < 8; ++i)
        text[i] = "0123456789abcdef"[(n >> (4 * i)) & 0xf];
    return text;
}

/** The process-wide logger writing to a fresh file only, for the length of
 *  one benchmark. */
class FileLogging
{
public:
    FileLogging() : m_path{std::filesystem::temp_directory_path() / "zarnock_logging_bench.log"}
    {
        KzLog::Logger& logger{GetGlobalLogger()};
        logger.ResetToBuffering();
        std::filesystem::remove(m_path);
        logger.m_to_console = false;
        logger.m_to_file = true;
        logger.m_file_path = m_path;
        if (!logger.StartLogging()) throw std::runtime_error{"cannot open the benchmark log file"};
    }
    ~FileLogging()
    {
        KzLog::Logger& logger{GetGlobalLogger()};
        logger.SetRateLimiter(nullptr);
        logger.DisableCategory(KzLog::ALL);
        logger.ResetToBuffering();
        logger.m_to_file = false;
        std::filesystem::remove(m_path);
    }

private:
    std::filesystem::path m_path;
};

// A debug statement of a disabled category: the guard alone, no argument is
// evaluated.
void LogDebugDisabled(benchmark::State& state)
{
    GetGlobalLogger().DisableCategory(KzLog::NET);
    int peer{0};
    for (auto _ : state) {
        LogAtDebug(KzLog::NET, "Requesting block %s from peer=%d", BlockHashText(peer), peer);
        ++peer;
        benchmark::DoNotOptimize(peer);
    }
}
BENCHMARK(LogDebugDisabled);

// A debug statement of an enabled category, formatted and written to the
// unbuffered debug log file (one system write per line).
void LogDebugToFile(benchmark::State& state)
{
    FileLogging logging;
    GetGlobalLogger().EnableCategory(KzLog::NET);
    int peer{0};
    for (auto _ : state) {
        LogAtDebug(KzLog::NET, "Requesting block %s from peer=%d", BlockHashText(peer), peer);
        ++peer;
    }
}
BENCHMARK(LogDebugToFile)->Iterations(200000);

// An unconditional statement charged to a rate limiter whose budget is never
// exhausted, written to the file.
void LogInfoToFileRateLimited(benchmark::State& state)
{
    FileLogging logging;
    GetGlobalLogger().SetRateLimiter(
        KzLog::LogRateLimiter::Create([](std::function<void()>, std::chrono::milliseconds) {},
                                      std::numeric_limits<uint64_t>::max(), std::chrono::seconds{3600}));
    int height{0};
    for (auto _ : state) {
        LogAtInfo("UpdateTip: new best=%s height=%d", BlockHashText(height), height);
        ++height;
    }
}
BENCHMARK(LogInfoToFileRateLimited)->Iterations(200000);

// Building one line with every prefix switched on, without writing it.
void LogFormatLine(benchmark::State& state)
{
    KzLog::Logger logger;
    logger.m_time_micros = true;
    logger.m_thread_names = true;
    logger.m_source_locations = true;
    util::log::Entry entry{util::log::MakeEntry(KZ_LOG_CALL_SITE, KzLog::NET, KzLog::Level::Debug, false,
                                                "Requesting block " + BlockHashText(7) + " from peer=7")};
    entry.thread_name = "msghand";
    for (auto _ : state) {
        benchmark::DoNotOptimize(logger.FormatLine(entry));
    }
}
BENCHMARK(LogFormatLine);

} // namespace
