#include <node/mempool/txmempool.h>

#include <consensus/chain/chain.h>
#include <util/base/check.h>
#include <util/base/memusage.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>
#include <util/time/time.h>

#include <algorithm>
#include <cmath>

namespace {

//! Per-record estimates of the containers around the entries.
constexpr uint64_t ENTRY_NODE_USAGE{224};
constexpr uint64_t SPEND_RECORD_USAGE{64};
constexpr uint64_t FEE_DELTA_USAGE{96};
constexpr int32_t MAX_CHECK_ONE_IN{1000000};

int CompareByTxid(const TxGraph::Ref& a, const TxGraph::Ref& b)
{
    return CompareTxids(static_cast<const CTxMemPoolEntry&>(a).GetTx().GetHash(),
                        static_cast<const CTxMemPoolEntry&>(b).GetTx().GetHash());
}

//! The first eight bytes of the txid, big-endian: CompareTxids decides on
//! them whenever they differ, so they order ties in the graph like
//! CompareByTxid without reading the transactions.
uint64_t TxidOrderKey(const TxGraph::Ref& ref)
{
    return ReadBE64(static_cast<const CTxMemPoolEntry&>(ref).GetTx().GetHash().data());
}

} // namespace

CTxMemPool::CTxMemPool(kernel::MemPoolOptions opts, bilingual_str& error)
    : m_rolling_fee_time{GetTimeSeconds()}
{
    // The memory limit must hold at least 40 bytes per virtual byte of one
    // full cluster; 0 is allowed (nothing is kept beyond what fits).
    const int64_t min_bytes{opts.cluster_limits.max_cluster_vsize * 40};
    if (opts.size_limit_bytes < 0 || (opts.size_limit_bytes != 0 && opts.size_limit_bytes < min_bytes)) {
        // A whole number of MB: the ceiling as a double would print as
        // 4e+09 for a large -limitclustersize.
        const auto min_mb{static_cast<int64_t>(std::ceil(static_cast<double>(min_bytes) / 1000000.0))};
        error = tinyformat::FormatBilingual(TranslatableFormat{"-maxmempool must be at least %d MB"}, min_mb);
    }
    opts.consistency_check_ratio = std::clamp(opts.consistency_check_ratio, 0, MAX_CHECK_ONE_IN);
    m_opts = opts;
    m_txgraph = CreateTxGraph(m_opts.cluster_limits.max_cluster_count,
                              static_cast<uint64_t>(m_opts.cluster_limits.max_cluster_vsize) * 4,
                              ACCEPTABLE_LINEARIZATION_WORK, CompareByTxid, TxidOrderKey);
}

// Members go in reverse order: the entries (whose handles unlink from the
// graph) before the builder and the graph.
CTxMemPool::~CTxMemPool() = default;

uint64_t CTxMemPool::EstimatedMemoryUsage() const
{
    LockGuard lock{m_mutex};
    return ENTRY_NODE_USAGE * mapTx.size() + SPEND_RECORD_USAGE * mapNextTx.size() +
           FEE_DELTA_USAGE * m_fee_deltas.size() + memusage::DynamicUsage(m_wtxid_list) +
           m_txgraph->MainMemoryUsage() + cachedInnerUsage;
}

CTxMemPool::txiter CTxMemPool::IterOf(const TxGraph::Ref* ref) const
{
    return mapTx.iterator_to(static_cast<const CTxMemPoolEntry&>(*ref));
}

std::vector<const TxGraph::Ref*> CTxMemPool::Refs(const EntrySet& entries) const
{
    std::vector<const TxGraph::Ref*> refs;
    refs.reserve(entries.size());
    for (const txiter& it : entries)
        refs.push_back(&*it);
    return refs;
}

bool TestLockPointValidity(const CChain& chain, const LockPoints& lock_points)
{
    return lock_points.maxInputBlock == nullptr || chain.Contains(lock_points.maxInputBlock);
}

bool InputsSignalReplaceable(const CTransaction& tx)
{
    return std::any_of(tx.vin.begin(), tx.vin.end(),
                       [](const CTxIn& in) { return in.nSequence <= 0xFFFFFFFD; });
}
