// The clock offsets of outbound peers. The node never adjusts its clock from
// them; it only watches: each outbound peer's clock, as its "version" message
// gives it, minus the local clock is one sample, and when the median of the
// recent samples is more than ten minutes off the user is warned that the
// computer's clock seems wrong. The warning goes away when the median comes
// back within ten minutes.
#ifndef ZARNOCK_NODE_P2P_TIMEOFFSETS_H
#define ZARNOCK_NODE_P2P_TIMEOFFSETS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <util/threads/sync.h>

namespace node {
class Warnings;

class TimeOffsets
{
public:
    //! The most samples kept; a new sample then drops the oldest.
    static constexpr size_t MAX_SIZE{50};
    //! With fewer samples the median is taken as 0.
    static constexpr size_t MIN_SAMPLES{5};
    //! A median further off than this raises the warning.
    static constexpr std::chrono::seconds WARN_THRESHOLD{std::chrono::minutes{10}};

    explicit TimeOffsets(Warnings& warnings) : m_warnings{warnings} {}

    //! Adds one sample (peer time minus local time).
    void Add(std::chrono::seconds offset);
    //! The median of the samples (the upper middle one for an even count);
    //! 0 with fewer than MIN_SAMPLES.
    std::chrono::seconds MedianOffset() const;
    //! Raises the clock warning when the median is too far off, else clears
    //! it; true when it raised it.
    bool WarnIfOutOfSync() const;

private:
    mutable Mutex m_mutex;
    std::deque<int64_t> m_offsets GUARDED_BY(m_mutex);
    Warnings& m_warnings;
};

} // namespace node

#endif // ZARNOCK_NODE_P2P_TIMEOFFSETS_H
