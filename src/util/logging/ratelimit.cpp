#include <util/logging/ratelimit.h>

#include <crypto/hash/siphash.h>

#include <span>
#include <string_view>
#include <utility>

namespace KzLog {

bool LogRateLimiter::SourceStats::Take(uint64_t n)
{
    if (available_bytes < n) {
        dropped_bytes += n;
        available_bytes = 0;
        return false;
    }
    available_bytes -= n;
    return true;
}

size_t LogRateLimiter::CallSiteHash::operator()(const LogCallSite& site) const
{
    const std::string_view file{site.location.file_name()};
    return SipHasher{0, 0}
        .AppendWord(site.location.line())
        .Append(std::span{reinterpret_cast<const unsigned char*>(file.data()), file.size()})
        .Digest();
}

bool LogRateLimiter::CallSiteEqual::operator()(const LogCallSite& a, const LogCallSite& b) const
{
    return a.location.line() == b.location.line() &&
           std::string_view{a.location.file_name()} == std::string_view{b.location.file_name()};
}

LogRateLimiter::LogRateLimiter(uint64_t max_bytes, std::chrono::seconds window)
    : m_max_bytes{max_bytes}, m_window{window}
{}

std::shared_ptr<LogRateLimiter> LogRateLimiter::Create(SchedulerFunction&& scheduler, uint64_t max_bytes,
                                                       std::chrono::seconds window)
{
    const std::shared_ptr<LogRateLimiter> limiter{new LogRateLimiter(max_bytes, window)};
    const std::weak_ptr<LogRateLimiter> weak{limiter};
    auto reset_task{[weak] {
        if (const auto strong{weak.lock()}) strong->Reset();
    }};
    const SchedulerFunction schedule{std::move(scheduler)};
    schedule(std::move(reset_task), std::chrono::duration_cast<std::chrono::milliseconds>(window));
    return limiter;
}

LogRateLimiter::Status LogRateLimiter::Charge(const LogCallSite& call_site, std::string_view line)
{
    LockGuard lock{m_mutex};
    auto [it, inserted]{m_sources.try_emplace(call_site, SourceStats{m_max_bytes, 0})};
    SourceStats& stats{it->second};
    const uint64_t n{line.size()};

    if (stats.dropped_bytes > 0) {
        stats.Take(n);
        return Status::StillSuppressed;
    }
    if (stats.available_bytes < n) {
        stats.dropped_bytes = n;
        stats.available_bytes = 0;
        m_any_suppressed = true;
        return Status::NewlySuppressed;
    }
    stats.available_bytes -= n;
    return Status::Allowed;
}

void LogRateLimiter::Reset()
{
    decltype(m_sources) sources;
    {
        LockGuard lock{m_mutex};
        sources.swap(m_sources);
        m_any_suppressed = false;
    }
    // Logging takes the logger's lock, which ranks before m_mutex, so the
    // restart lines are written only now.
    for (const auto& [site, stats] : sources) {
        if (stats.dropped_bytes == 0) continue;
        LogAtLevel(ALL, Level::Warning, /*rate_limit=*/false,
                   "Restarting logging from %s:%d (%s): %d bytes were dropped during the last %ss.",
                   site.location.file_name(), site.location.line(), site.function, stats.dropped_bytes,
                   m_window.count());
    }
}

} // namespace KzLog
