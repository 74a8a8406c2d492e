#ifndef ZARNOCK_TEST_UTIL_LOG_CAPTURE_H
#define ZARNOCK_TEST_UTIL_LOG_CAPTURE_H

#include <logging.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

/** Returns a logger to its initial buffering state with the settings that
 *  LogCapture describes, timestamps on; the buffer is emptied. */
void ResetGlobalLoggerSettings(KzLog::Logger& logger);

/** Puts the process-wide logger into a known live state for one test and
 *  collects every line it writes: no console, no file, no rate limiter, no
 *  enabled category, every threshold debug and every line prefix off (so
 *  that lines are the bare category/level prefix and message). The destructor
 *  returns the logger to its initial buffering state. */
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const;
    void Clear();

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

/** A fresh, empty directory that is removed with everything in it. */
class TempLogDir
{
public:
    TempLogDir();
    ~TempLogDir();
    TempLogDir(const TempLogDir&) = delete;
    TempLogDir& operator=(const TempLogDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

/** The whole content of a file; empty when it cannot be read. */
std::string ReadFileText(const std::filesystem::path& path);

#endif // ZARNOCK_TEST_UTIL_LOG_CAPTURE_H
