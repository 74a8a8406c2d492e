// How full a coins tip is against its budget, the split of the manager's
// cache totals between its chainstates, and removal of a dropped
// chainstate's coins database.
#include <node/validation/chainstate.h>

#include <node/kvstore/dbwrapper.h>
#include <node/mempool/txmempool.h>
#include <node/validation/snapshot_dir.h>
#include <util/base/check.h>
#include <util/logging/logging.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace {
//! Within this much of the budget (or its last tenth) a cache counts as large.
constexpr int64_t MAX_BLOCK_COINSDB_USAGE_BYTES{10 << 20};

double ToMiB(size_t bytes) { return static_cast<double>(bytes) * (1.0 / (1 << 20)); }

size_t Share(uint64_t total, double fraction)
{
    return static_cast<size_t>(static_cast<double>(total) * fraction);
}
} // namespace

// Measures against the tip budget last stored for this chainstate plus the mempool's configured
// limit, which counts as zero without a mempool.
CoinsCacheSizeState Chainstate::GetCoinsCacheSizeState()
{
    const size_t max_mempool{m_mempool ? static_cast<size_t>(m_mempool->Options().size_limit_bytes) : 0};
    return GetCoinsCacheSizeState(m_coins_tip_cache_bytes, max_mempool);
}

CoinsCacheSizeState Chainstate::GetCoinsCacheSizeState(size_t max_coins_cache_size_bytes,
                                                       size_t max_mempool_size_bytes)
{
    Assert(m_coins_views);
    Assert(m_coins_views->m_cacheview);
    const int64_t mempool_usage{m_mempool ? static_cast<int64_t>(m_mempool->EstimatedMemoryUsage()) : 0};
    const int64_t cache{static_cast<int64_t>(CoinsTip().MemoryUsage())};
    // Mempool room not in use is lent to the coins cache: a 450 MiB budget with a 300 MiB mempool
    // limit and 100 MiB in use gives 650 MiB. The subtraction is signed and floored at zero, so a
    // mempool above its limit does not cut into the coins budget.
    const int64_t total{static_cast<int64_t>(max_coins_cache_size_bytes) +
                        std::max<int64_t>(static_cast<int64_t>(max_mempool_size_bytes) - mempool_usage, 0)};
    if (cache > total) {
        LogAtInfo("Cache size (%s) exceeds total space (%s)\n", cache, total);
        return CoinsCacheSizeState::CRITICAL;
    }
    // The higher threshold wins. At 650 MiB that is 640 (ten below the total) rather than 585; at
    // 50 MiB it is 45 (nine tenths) rather than 40. The two meet at 100 MiB.
    if (cache > std::max(total * 9 / 10, total - MAX_BLOCK_COINSDB_USAGE_BYTES))
        return CoinsCacheSizeState::LARGE;
    return CoinsCacheSizeState::OK;
}

bool Chainstate::ResizeCoinsCaches(size_t coinstip_size, size_t coinsdb_size)
{
    // Unchanged sizes return before the database is reopened or anything is flushed, so repeated
    // rebalancing costs nothing.
    if (coinstip_size == m_coins_tip_cache_bytes && coinsdb_size == m_coins_db_cache_bytes) return true;
    // Kept because the next line overwrites the field, and the flush mode below depends on whether
    // the tip budget grew.
    const size_t old_coinstip_size{m_coins_tip_cache_bytes};
    m_coins_tip_cache_bytes = coinstip_size;
    m_coins_db_cache_bytes = coinsdb_size;
    Assert(m_coins_views);
    CoinsDB().ReopenWithCacheSize(coinsdb_size);
    LogAtInfo("[%s] resized coinsdb cache to %.1f MiB", DebugText(), ToMiB(coinsdb_size));
    LogAtInfo("[%s] resized coinstip cache to %.1f MiB", DebugText(), ToMiB(coinstip_size));
    BlockValidationState state;
    // A grown tip budget, say 20 to 400 MiB, flushes only if needed. A smaller one forces the
    // flush, and so does an equal one when just the database size changed.
    return FlushStateToDisk(state, coinstip_size > old_coinstip_size ? FlushStateMode::IF_NEEDED
                                                                     : FlushStateMode::FORCE_FLUSH);
}

// Without a historical chainstate the current one gets both totals. With two, the current one gets
// 95% during initial block download and the historical one 95% afterwards.
void ChainstateManager::MaybeRebalanceCaches()
{
    Chainstate& current{GetCurrentChainstate()};
    Chainstate* historical{HistoricalChainstate()};
    if (!historical) {
        if (current.m_from_snapshot_blockhash)
            LogAtInfo("[snapshot] allocating all cache to the snapshot chainstate");
        current.ResizeCoinsCaches(static_cast<size_t>(m_total_coinstip_cache),
                                  static_cast<size_t>(m_total_coinsdb_cache));
        return;
    }
    // The chainstate that gets the small share shrinks first, so the two
    // never hold more than the totals together.
    Chainstate& small{IsInitialBlockDownloadCached() ? *historical : current};
    Chainstate& large{IsInitialBlockDownloadCached() ? current : *historical};
    small.ResizeCoinsCaches(Share(m_total_coinstip_cache, 0.05), Share(m_total_coinsdb_cache, 0.05));
    large.ResizeCoinsCaches(Share(m_total_coinstip_cache, 0.95), Share(m_total_coinsdb_cache, 0.95));
}

bool DeleteCoinsDBFromDisk(const fs::path& db_path, bool is_snapshot)
{
    // Through the held data folder: after a move of its name the path may
    // lead to another node's chainstate.
    const node::ChainstateFolderPlace folder{db_path};
    const std::string shown{fs::PathToUtf8(folder.Shown())};
    if (is_snapshot) {
        const fs::path base_file{folder.Through() / node::SNAPSHOT_BASE_BLOCKHASH_FILE};
        std::error_code ec;
        // A false return covers both a failed removal and a file that was not there; only the
        // error code tells them apart. Either way the deletion goes on after a warning.
        if (!fs::remove(base_file, ec)) {
            if (ec) {
                LogAtWarning("[snapshot] failed to remove file %s: %s\n",
                             fs::PathToUtf8(folder.Shown() / node::SNAPSHOT_BASE_BLOCKHASH_FILE),
                             ec.message());
            } else {
                LogAtWarning("[snapshot] snapshot chainstate dir being removed lacks %s file",
                             node::SNAPSHOT_BASE_BLOCKHASH_FILE);
            }
        }
    }
    LogAtInfo("Removing leveldb dir at %s\n", shown);
    if (!DestroyDBDirectory(fs::PathToUtf8(db_path))) {
        LogAtError("leveldb DestroyDB call failed on %s", shown);
        return false;
    }
    std::error_code ec;
    // Success of the destroy call is not enough: a directory that still exists makes the result
    // false.
    return !fs::exists(folder.Through(), ec);
}
