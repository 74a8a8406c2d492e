/*
 * Gives tests a known state of the process-wide logger, fresh directories and whole-file reads. A
 * LogCapture resets that shared logger both when built and when destroyed, so captures that
 * overlap in time would disturb each other.
 */
#include <test/util/log_capture.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>

void ResetGlobalLoggerSettings(KzLog::Logger& logger)
{
    logger.ResetToBuffering();
    logger.SetRateLimiter(nullptr);
    logger.DisableCategory(KzLog::ALL);
    logger.SetLogLevel("debug");
    // Thresholds cannot be removed; equal to the global level they decide
    // exactly as if absent.
    logger.SetCategoryLogLevel("all", "debug");
    for (const auto& [name, flag] : KzLog::LOG_CATEGORIES_BY_NAME)
        logger.SetCategoryLogLevel(name, "debug");
    logger.m_to_console = false;
    logger.m_to_file = false;
    logger.m_timestamps = true;
    logger.m_time_micros = false;
    logger.m_thread_names = false;
    logger.m_source_locations = false;
    logger.m_always_category_level = false;
    logger.m_file_path.clear();
}

LogCapture::LogCapture()
{
    KzLog::Logger& logger{GetGlobalLogger()};
    ResetGlobalLoggerSettings(logger);
    // Must follow the reset, which turns timestamps on.
    logger.m_timestamps = false;
    // The lambda holds `this`, so it must not be called once this object is gone.
    logger.PushBackCallback([this](const std::string& line) {
        std::lock_guard lock{m_mutex};
        m_lines.push_back(line);
    });
    logger.StartLogging();
}

LogCapture::~LogCapture() { ResetGlobalLoggerSettings(GetGlobalLogger()); }

std::vector<std::string> LogCapture::Lines() const
{
    std::lock_guard lock{m_mutex};
    // The copy is made before the lock is released.
    return m_lines;
}

void LogCapture::Clear()
{
    std::lock_guard lock{m_mutex};
    m_lines.clear();
}

TempLogDir::TempLogDir()
{
    // Keeps names distinct when two directories are made within one clock tick: the suffixes run
    // _0, _1, and so on.
    static std::atomic<unsigned> counter{0};
    m_path =
        std::filesystem::temp_directory_path() /
        ("zarnock_log_test_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
         "_" + std::to_string(counter++));
    std::filesystem::remove_all(m_path);
    std::filesystem::create_directories(m_path);
}

TempLogDir::~TempLogDir()
{
    // With an error code, a failed removal is ignored instead of throwing out of the destructor,
    // which would terminate the process.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

std::string ReadFileText(const std::filesystem::path& path)
{
    std::ifstream file{path, std::ios::binary};
    return std::string{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}
