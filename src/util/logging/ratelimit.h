#ifndef ZARNOCK_UTIL_LOGGING_RATELIMIT_H
#define ZARNOCK_UTIL_LOGGING_RATELIMIT_H

// A byte budget per log call site and time window for lines written to the
// debug log file. A call site over its budget stays out of the file (never out
// of the console or the callbacks) until the window ends; meanwhile every
// line of the process is marked "[*] ".

#include <util/logging/logging.h>
#include <util/threads/sync.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace KzLog {

class LogRateLimiter
{
public:
    /** Receives the reset task and its period; expected to run the task once
     *  per period from then on. */
    using SchedulerFunction = std::function<void(std::function<void()>, std::chrono::milliseconds)>;

    enum class Status {
        Allowed = 0,
        NewlySuppressed = 1,
        StillSuppressed = 2,
    };

    struct SourceStats
    {
        /** Bytes the call site may still write to the file in this window. */
        uint64_t available_bytes;
        /** Bytes refused in this window; above 0 means suppressed. */
        uint64_t dropped_bytes{0};

        /** Takes n bytes from the budget; a line that does not fit whole is
         *  refused whole, counted as dropped, and empties the budget. */
        bool Take(uint64_t n);
    };

    /** Builds a limiter and hands its reset task, which holds only a weak
     *  reference, to the scheduler function with the window as period. An
     *  empty scheduler function throws std::bad_function_call. */
    static std::shared_ptr<LogRateLimiter> Create(SchedulerFunction&& scheduler, uint64_t max_bytes,
                                                  std::chrono::seconds window);

    /** Charges one finished line (without the "[*] " marker) to its call
     *  site. Called with the logger's lock held; takes the limiter's own
     *  mutex inside it. */
    Status Charge(const LogCallSite& call_site, std::string_view line);

    /** Whether some call site has been suppressed since the last reset. */
    bool SuppressionActive() const { return m_any_suppressed.load(); }

    /** Ends the window for every call site and logs, after releasing the
     *  mutex, one restart line per call site that dropped bytes. */
    void Reset();

    uint64_t MaxBytes() const { return m_max_bytes; }
    std::chrono::seconds Window() const { return m_window; }

private:
    LogRateLimiter(uint64_t max_bytes, std::chrono::seconds window);

    /** Call sites are the same when file name and line are; the function
     *  name plays no part. */
    struct CallSiteHash
    {
        size_t operator()(const LogCallSite& site) const;
    };
    struct CallSiteEqual
    {
        bool operator()(const LogCallSite& a, const LogCallSite& b) const;
    };

    Mutex m_mutex;
    std::unordered_map<LogCallSite, SourceStats, CallSiteHash, CallSiteEqual> m_sources GUARDED_BY(m_mutex);
    std::atomic<bool> m_any_suppressed{false};
    const uint64_t m_max_bytes;
    const std::chrono::seconds m_window;
};

} // namespace KzLog

#endif // ZARNOCK_UTIL_LOGGING_RATELIMIT_H
