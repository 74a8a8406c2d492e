/*
 * Builds a geometric ladder of fee rates once, then rounds each fee onto it, drawing between two
 * neighbouring steps while holding the lock on the random generator.
 */
#include <node/fees/fee_filter_quantizer.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <iterator>

namespace {

constexpr double MAX_FILTER_FEERATE{1e7};
constexpr double FEE_FILTER_SPACING{1.1};

} // namespace

FeeFilterQuantizer::FeeFilterQuantizer(const CFeeRate& min_incremental_fee, FastRandomContext& rng)
    : m_rand_context{rng}
{
    const CAmount min_fee_limit = std::max<CAmount>(1, min_incremental_fee.FeePerKvb() / 2);
    m_fee_steps.insert(0);
    for (double bucket_boundary = min_fee_limit; bucket_boundary <= MAX_FILTER_FEERATE;
         bucket_boundary *= FEE_FILTER_SPACING) {
        m_fee_steps.insert(bucket_boundary);
    }
}

CAmount FeeFilterQuantizer::Quantize(CAmount current_min_fee)
{
    // With a base rate of 1000 the ladder starts 0, 500, 550, 605: 560 finds 605, then usually
    // steps down to 550.
    auto it = m_fee_steps.lower_bound(static_cast<double>(current_min_fee));
    if (it == m_fee_steps.end()) return static_cast<CAmount>(*m_fee_steps.rbegin());
    if (it != m_fee_steps.begin()) {
        LockGuard lock{m_rand_context_mutex};
        if (m_rand_context.NextBits(32) % 3 != 0) --it;
    }
    return static_cast<CAmount>(*it);
}
