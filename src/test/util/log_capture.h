// Collects the log entries written while an instance is alive.
#ifndef ZARNOCK_TEST_UTIL_LOG_CAPTURE_H
#define ZARNOCK_TEST_UTIL_LOG_CAPTURE_H

#include <logging.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class LogCapture
{
public:
    //! Captures every entry; debug lines of `debug_categories` are wanted.
    explicit LogCapture(uint64_t debug_categories = 0);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<util::log::Entry> Entries() const;
    std::vector<std::string> Messages() const;

private:
    mutable std::mutex m_mutex;
    std::vector<util::log::Entry> m_entries;
};

#endif // ZARNOCK_TEST_UTIL_LOG_CAPTURE_H
