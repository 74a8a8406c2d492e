// The size limit of the mempool: eviction of the worst chunks in mining
// order, and the rolling minimum fee that each eviction raises and that
// decays once blocks arrive.
#include <node/mempool/txmempool.h>

#include <util/base/check.h>
#include <util/base/overflow.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>
#include <util/time/time.h>

#include <cmath>
#include <limits>

namespace {

constexpr int64_t ROLLING_FEE_HALFLIFE{60 * 60 * 12};
//! Decay steps closer together than this are skipped.
constexpr int64_t MIN_DECAY_INTERVAL{10};

//! A chunk feerate over weight as a rate over virtual bytes, rounded up.
CFeeRate ChunkRate(const FeePerUnit<WeightTag>& chunk)
{
    return CFeeRate{chunk.fee, static_cast<int32_t>((static_cast<int64_t>(chunk.size) + 3) / 4)};
}

//! The rolling fee rounded to a whole per-1000 amount, halves away from
//! zero. A fee raised from a saturated chunk sits at 2^63, which has no
//! rounded value in range: it stays the largest rate instead of wrapping.
CFeeRate RoundedRate(double per_kvb)
{
    constexpr double limit{9223372036854775808.0}; // 2^63
    if (per_kvb >= limit) return CFeeRate{std::numeric_limits<CAmount>::max()};
    return CFeeRate{std::llround(per_kvb)};
}

} // namespace

void CTxMemPool::TrimToSize(uint64_t limit, std::vector<COutPoint>* no_spends_remaining)
{
    LockGuard lock{m_mutex};
    unsigned removed_count{0};
    CFeeRate max_removed{0};
    while (!mapTx.empty() && EstimatedMemoryUsage() > limit) {
        const auto [refs, feerate]{m_txgraph->GetWorstChunk()};
        // A non-empty main level always has a last chunk; an empty one here
        // would loop forever without shrinking anything.
        Assert(!refs.empty());
        // Saturating: a chunk raised to the largest modified fee must not
        // wrap into a negative (or a tiny) rate.
        const CFeeRate removed{
            SaturatingAdd(ChunkRate(feerate).FeePerKvb(), m_opts.incremental_relay_fee_rate.FeePerKvb())};
        RaiseRollingFee(removed);
        if (removed > max_removed) max_removed = removed;
        removed_count += refs.size();

        std::vector<CTransactionRef> evicted;
        if (no_spends_remaining) {
            evicted.reserve(refs.size());
            for (const TxGraph::Ref* ref : refs)
                evicted.push_back(static_cast<const CTxMemPoolEntry&>(*ref).GetSharedTx());
        }
        EntrySet chunk;
        for (const TxGraph::Ref* ref : refs)
            chunk.insert(IterOf(ref));
        EraseSet(chunk, MemPoolRemovalReason::SIZELIMIT);

        if (no_spends_remaining) {
            for (const CTransactionRef& tx : evicted) {
                for (const CTxIn& in : tx->vin) {
                    if (!exists(in.prevout.hash)) no_spends_remaining->push_back(in.prevout);
                }
            }
        }
    }
    if (max_removed.GetFee() > 0) {
        LogAtDebug(KzLog::MEMPOOL, "Removed %u txn, rolling minimum fee bumped to %s\n", removed_count,
                   max_removed.FormatText(FeeRateText::PER_KVB));
    }
}

void CTxMemPool::RaiseRollingFee(const CFeeRate& rate)
{
    const double per_kvb{static_cast<double>(rate.FeePerKvb())};
    if (per_kvb > m_rolling_min_fee) {
        m_rolling_min_fee = per_kvb;
        m_block_since_bump = false;
    }
}

CFeeRate CTxMemPool::RollingMinimumFeeRate(uint64_t limit) const
{
    LockGuard lock{m_mutex};
    if (!m_block_since_bump || m_rolling_min_fee == 0) {
        return RoundedRate(m_rolling_min_fee);
    }
    const int64_t now{GetTimeSeconds()};
    if (now > m_rolling_fee_time + MIN_DECAY_INTERVAL) {
        const uint64_t usage{EstimatedMemoryUsage()};
        int64_t halflife{ROLLING_FEE_HALFLIFE};
        if (usage < limit / 4) {
            halflife /= 4;
        } else if (usage < limit / 2) {
            halflife /= 2;
        }
        m_rolling_min_fee /= std::pow(2.0, static_cast<double>(now - m_rolling_fee_time) / halflife);
        m_rolling_fee_time = now;
        if (m_rolling_min_fee < 0.5 * static_cast<double>(m_opts.incremental_relay_fee_rate.FeePerKvb())) {
            m_rolling_min_fee = 0;
            return CFeeRate{0};
        }
    }
    const CFeeRate rolling{RoundedRate(m_rolling_min_fee)};
    return rolling < m_opts.incremental_relay_fee_rate ? m_opts.incremental_relay_fee_rate : rolling;
}
