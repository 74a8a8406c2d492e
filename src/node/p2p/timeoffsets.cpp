/*
 * Judges the local clock by the median of recent differences to peers' clocks. ProcessVersion
 * feeds Add with one sample per outbound handshake and then calls WarnIfOutOfSync, which sets or
 * clears the warning from the new median. The mutex guards the samples alone and is released
 * before the sorting and before the warnings are touched.
 */
#include <node/p2p/timeoffsets.h>

#include <node/kernel/warnings.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <vector>

namespace node {

void TimeOffsets::Add(std::chrono::seconds offset)
{
    LockGuard lock{m_mutex};
    // The oldest sample makes way, so the median follows recent peers and a corrected clock can
    // clear the warning.
    if (m_offsets.size() >= MAX_SIZE) m_offsets.pop_front();
    m_offsets.push_back(offset.count());
    LogAtDebug(KzLog::NET, "Added time offset %+ds, total samples %d\n", offset.count(), m_offsets.size());
}

std::chrono::seconds TimeOffsets::MedianOffset() const
{
    std::vector<int64_t> sorted;
    {
        LockGuard lock{m_mutex};
        // Too few samples count as no offset, which also clears an earlier warning.
        if (m_offsets.size() < MIN_SAMPLES) return std::chrono::seconds{0};
        sorted.assign(m_offsets.begin(), m_offsets.end());
    }
    std::ranges::sort(sorted);
    // With an even count this takes the upper middle value: -2, 0, 1, 5 gives index 2, so 1.
    return std::chrono::seconds{sorted[sorted.size() / 2]};
}

bool TimeOffsets::WarnIfOutOfSync() const
{
    const int64_t median{MedianOffset().count()};
    // The smallest value has no absolute value; it is far off in any case.
    if (median == std::numeric_limits<int64_t>::min() || std::abs(median) > WARN_THRESHOLD.count()) {
        const bilingual_str message{tinyformat::FormatBilingual(
            TranslatableFormat{
                "Your computer's date and time appear to be more than %d minutes out of sync with "
                "the network, this may lead to consensus failure. After you've confirmed your "
                "computer's clock, this message should no longer appear when you restart your "
                "node. Without a restart, it should stop showing automatically after you've "
                "connected to a sufficient number of new outbound peers, which may take some "
                "time. You can inspect the `timeoffset` field of the `getpeerinfo` and "
                "`getnetworkinfo` RPC methods to get more info."},
            std::chrono::duration_cast<std::chrono::minutes>(WARN_THRESHOLD).count())};
        LogAtWarning("%s\n", message.untranslated);
        m_warnings.SetWarning(Warning::ClockOutOfSync, message);
        return true;
    }
    m_warnings.ClearWarning(Warning::ClockOutOfSync);
    return false;
}

} // namespace node
