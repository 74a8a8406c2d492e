// Writing a chainstate's state to disk in a fixed order, with block-file
// pruning, disk-space checks and the occasional background compaction.
//
// Order on disk: block and undo file data, the block index, the coins, the
// prune marks in the index, and only then the deletion, so that neither the
// coins database nor a replay after a crash ever needs a block that is gone
// or that the index says is gone.
#include <node/validation/chainstate.h>

#include <consensus/serialize/streams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/kernel/fatal_error.h>
#include <node/kernel/signals.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <util/base/check.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/logging/timer.h>
#include <util/random/random.h>
#include <util/strings/translation.h>
#include <util/threads/signalinterrupt.h>

#include <climits>
#include <exception>
#include <stdexcept>
#include <string>

namespace {
//! A prune lock at height h lets pruning reach at most h - 11.
constexpr int PRUNE_LOCK_BUFFER{10};
//! Disk bytes a dirty coin may take when written (log and table, doubled).
constexpr uint64_t DISK_BYTES_PER_DIRTY_COIN{48 * 2 * 2};
constexpr std::chrono::seconds DATABASE_WRITE_INTERVAL_MIN{50 * 60};
constexpr std::chrono::seconds DATABASE_WRITE_INTERVAL_RANGE{20 * 60};
//! One full flush in this many starts a background compaction.
constexpr uint64_t COMPACTION_ODDS{320};

using BenchTimer = KzLog::Timer<std::chrono::milliseconds>;

/** Logs which prune lock keeps a manual prune below its asked height: the
 *  lowest one, of the least advanced holder (an index, or a wallet with
 *  blocks still to scan), and the first block it keeps: its lock's height.
 *  (The limit pruning gets is the buffer below that height, but at least
 *  height 1, so it says nothing of where the holder's blocks begin.) */
template<typename Locks> void LogPruneHolder(const Locks& locks, int manual_prune_height)
{
    const std::string* holder{nullptr};
    int holder_height{INT_MAX};
    int holder_reached{-1};
    for (const auto& [name, lock] : locks) {
        if (lock.height_first < holder_height) {
            holder = &name;
            holder_height = lock.height_first;
            holder_reached = lock.height_reached;
        }
    }
    if (holder == nullptr) return;
    // An index that has read past the place it last wrote keeps its blocks
    // until that place is written (one that cannot write it, a failing
    // disk, keeps them from then on, and the log says why it failed).
    if (holder_reached > holder_height) {
        LogAtInfo("Pruning up to height %d was asked; %s keeps the blocks from height %d on until it has "
                  "written its place past them (it has read them up to height %d)",
                  manual_prune_height, *holder, holder_height, holder_reached);
        return;
    }
    LogAtInfo(
        "Pruning up to height %d was asked; %s keeps the blocks from height %d on until it has read them",
        manual_prune_height, *holder, holder_height);
}

} // namespace

const char* FlushStateModeName(FlushStateMode mode)
{
    switch (mode) {
    case FlushStateMode::NONE:
        return "NONE";
    case FlushStateMode::IF_NEEDED:
        return "IF_NEEDED";
    case FlushStateMode::PERIODIC:
        return "PERIODIC";
    case FlushStateMode::FORCE_FLUSH:
        return "FORCE_FLUSH";
    case FlushStateMode::FORCE_SYNC:
        return "FORCE_SYNC";
    }
    return "?";
}

bool Chainstate::PruneForFlush(int manual_prune_height, std::set<int>& files_to_prune)
{
    AssertLockHeld(cs_main);
    int limit{m_chain.Height()};
    const std::string* limiting_lock{nullptr};
    bool limiting_lock_lags{false};
    for (const auto& [name, lock] : m_blockman.m_named_prune_locks) {
        if (lock.height_first == INT_MAX) continue;
        const int lock_height{lock.height_first - PRUNE_LOCK_BUFFER - 1};
        // A holder that has read past the place it last wrote (an index)
        // writes its place once the coins are written: the flush is made
        // for it even when nothing is pruned now, or pruning would wait for
        // a flush of another cause.
        const bool lags{lock.height_reached > lock.height_first};
        // A holder that reads from the first blocks on (an index that holds
        // none yet) keeps every file: the first ones hold the blocks it
        // reads first.
        if (lock_height < 1) {
            LogAtDebug(KzLog::PRUNE, "%s keeps every block file (it reads from height %d on)\n", name,
                       lock.height_first);
            if (manual_prune_height > 0) LogPruneHolder(m_blockman.m_named_prune_locks, manual_prune_height);
            if (manual_prune_height == 0) m_blockman.m_prune_check_due = false;
            return lags;
        }
        limit = std::max(1, std::min(limit, lock_height));
        if (limit == lock_height) {
            limiting_lock = &name;
            limiting_lock_lags = lags;
        }
    }
    if (limiting_lock) LogAtDebug(KzLog::PRUNE, "%s limited pruning to height %d\n", *limiting_lock, limit);
    if (manual_prune_height > limit && limit < m_chain.Height()) {
        LogPruneHolder(m_blockman.m_named_prune_locks, manual_prune_height);
    }

    if (manual_prune_height > 0) {
        BenchTimer timer{"FlushStateToDisk", "find files to prune (manual)", KzLog::BENCH, true};
        m_blockman.FindFilesToPruneManual(files_to_prune, std::min(limit, manual_prune_height), *this);
    } else {
        BenchTimer timer{"FlushStateToDisk", "find files to prune", KzLog::BENCH, true};
        m_blockman.FindFilesToPrune(files_to_prune, limit, *this, m_chainman);
        m_blockman.m_prune_check_due = false;
    }
    return !files_to_prune.empty() || limiting_lock_lags;
}

void Chainstate::MarkAndUnlinkPrunedFiles(const std::set<int>& files_to_prune)
{
    AssertLockHeld(cs_main);
    // The coins must stand at or above every block in the files: a restart
    // connects from the coins' best block on, and would otherwise need
    // blocks the index says are gone. Files left here are chosen again by
    // a later prune.
    const int highest{m_blockman.HighestHeightIn(files_to_prune)};
    if (!m_last_flushed_block || m_last_flushed_block->nHeight < highest) {
        LogAtDebug(KzLog::PRUNE,
                   "Prune: the coins are at height %d, below block %d of the chosen files: kept",
                   m_last_flushed_block ? m_last_flushed_block->nHeight : -1, highest);
        return;
    }
    m_blockman.MarkFilesPruned(files_to_prune);
    {
        BenchTimer timer{"FlushStateToDisk", "write prune marks to block index", KzLog::BENCH, true};
        m_blockman.WriteBlockIndexDB();
    }
    BenchTimer timer{"FlushStateToDisk", "unlink pruned files", KzLog::BENCH, true};
    m_blockman.UnlinkPrunedFiles(files_to_prune);
}

bool Chainstate::FlushStateToDisk(BlockValidationState& state, FlushStateMode mode, int manual_prune_height)
{
    MainLock lock{cs_main};
    Assert(CanFlushToDisk());
    kernel::Notifications& notifications{m_chainman.GetNotifications()};
    std::set<int> files_to_prune;
    bool full_flush_completed{false};
    try {
        const size_t max_mempool{m_mempool ? static_cast<size_t>(m_mempool->Options().size_limit_bytes) : 0};
        const CoinsCacheSizeState cache_state{GetCoinsCacheSizeState(m_coins_tip_cache_bytes, max_mempool)};

        bool flush_for_prune{false};
        if (m_blockman.IsPruneMode() && (m_blockman.m_prune_check_due || manual_prune_height > 0) &&
            m_blockman.m_files_indexed) {
            flush_for_prune = PruneForFlush(manual_prune_height, files_to_prune);
        }

        const NodeClock::time_point now{NodeClock::now()};
        const bool cache_large{mode == FlushStateMode::PERIODIC && cache_state >= CoinsCacheSizeState::LARGE};
        const bool cache_critical{mode == FlushStateMode::IF_NEEDED &&
                                  cache_state >= CoinsCacheSizeState::CRITICAL};
        const bool periodic_write{mode == FlushStateMode::PERIODIC && now >= m_next_write};
        const bool should_write{mode == FlushStateMode::FORCE_FLUSH || mode == FlushStateMode::FORCE_SYNC ||
                                cache_large || cache_critical || periodic_write || flush_for_prune};
        const bool empty_cache{mode == FlushStateMode::FORCE_FLUSH || cache_large || cache_critical};

        if (should_write) {
            LogAtDebug(
                KzLog::COINDB,
                "Writing chainstate to disk: flush mode=%s, prune=%d, large=%d, critical=%d, periodic=%d",
                FlushStateModeName(mode), flush_for_prune, cache_large, cache_critical, periodic_write);

            // Measured on the folders the node locked, wherever they have
            // been moved: a look that cannot be made stops no flush.
            if (!RunningNodeHasFreeDiskSpace(m_blockman.GetOptions().blocks_path, 0)) {
                return m_blockman.DiskSpaceTooLowError(state, m_blockman.GetOptions().blocks_path);
            }
            {
                BenchTimer timer{"FlushStateToDisk", "write block and undo data to disk", KzLog::BENCH, true};
                // A block or undo file that did not reach the disk must not
                // be named by the index or the coins written below; the
                // block manager has already reported the failure.
                if (!m_blockman.SyncTipBlockFile(m_chain.Height())) {
                    LogAtWarning("%s: Failed to flush block file.\n", "FlushStateToDisk");
                    return FatalError(
                        notifications, state,
                        BilingualFromLiteral(TranslatableLiteral{"Failed to flush block file."}));
                }
            }
            {
                BenchTimer timer{"FlushStateToDisk", "write block index to disk", KzLog::BENCH, true};
                m_blockman.WriteBlockIndexDB();
            }
            CCoinsViewCache& coins{CoinsTip()};
            if (!coins.GetBestBlock().IsNull()) {
                const uint64_t needed{DISK_BYTES_PER_DIRTY_COIN * coins.DirtyCount()};
                if (!RunningNodeHasFreeDiskSpace(m_chainman.m_options.datadir, needed)) {
                    return m_blockman.DiskSpaceTooLowError(state, m_chainman.m_options.datadir);
                }
                if (empty_cache) {
                    coins.Flush(/*reallocate=*/true);
                } else {
                    coins.WriteBack();
                }
                m_last_flushed_block = m_blockman.LookupBlockIndex(coins.GetBestBlock());
                full_flush_completed = true;
            }
            // Without a coins write (no best block yet) nothing is marked or
            // deleted. The coins written reach the disk first: after a power
            // loss that took them back, the blocks they would need to reach
            // the tip again would be gone.
            if (flush_for_prune && full_flush_completed) {
                CoinsDB().SyncToDisk();
                MarkAndUnlinkPrunedFiles(files_to_prune);
            }
        }
        if (should_write || m_next_write == NodeClock::time_point::max()) {
            FastRandomContext rng;
            m_next_write = now + DATABASE_WRITE_INTERVAL_MIN +
                           NodeClock::duration{static_cast<int64_t>(rng.UniformBelow(static_cast<uint64_t>(
                               NodeClock::duration{DATABASE_WRITE_INTERVAL_RANGE}.count())))};
        }
    } catch (const std::runtime_error& e) {
        return FatalError(
            notifications, state,
            tinyformat::FormatBilingual(TranslatableFormat{"System error while flushing: %s"}, e.what()));
    }
    if (full_flush_completed) {
        // Listeners that keep state of their own (the indexes) commit up to
        // the block the coins database now holds.
        if (ValidationSignals* const signals{m_chainman.m_options.signals}) {
            signals->ChainStateFlushed(CurrentRole(), CChain::MakeBlockLocator(m_last_flushed_block));
        }
        if (!m_chainman.GetInterrupt().IsSet() && !m_chainman.IsInitialBlockDownloadCached()) {
            FastRandomContext rng;
            if (rng.UniformBelow(COMPACTION_ODDS) == 0) {
                try {
                    (void)CoinsDB().CompactFullAsync();
                } catch (const std::exception& e) {
                    LogAtWarning("Failed to start chainstate compaction (%s)", e.what());
                }
            }
        }
    }
    return true;
}

void Chainstate::ForceFlushStateToDisk(bool wipe_cache)
{
    BlockValidationState state;
    if (!FlushStateToDisk(state, wipe_cache ? FlushStateMode::FORCE_FLUSH : FlushStateMode::FORCE_SYNC)) {
        LogAtWarning("Failed to force flush state (%s)", state.Describe());
    }
}

void Chainstate::PruneAndFlush()
{
    BlockValidationState state;
    m_blockman.m_prune_check_due = true;
    if (!FlushStateToDisk(state, FlushStateMode::NONE)) {
        LogAtWarning("Failed to flush state (%s)", state.Describe());
    }
}

void PruneBlockFilesManual(Chainstate& active_chainstate, int manual_prune_height)
{
    BlockValidationState state;
    if (!active_chainstate.FlushStateToDisk(state, FlushStateMode::NONE, manual_prune_height)) {
        LogAtWarning("Failed to flush state after manual prune (%s)", state.Describe());
    }
}

void FlushSnapshotToDisk(CCoinsViewCache& coins_cache, bool snapshot_loaded)
{
    BenchTimer timer{
        "FlushSnapshotToDisk",
        tinyformat::FormatToString("%s (%.2f MB)",
                                   snapshot_loaded ? "saving snapshot chainstate" : "flushing coins cache",
                                   static_cast<double>(coins_cache.MemoryUsage() / 1000000)),
        KzLog::ALL, /*msg_on_completion=*/false};
    coins_cache.Flush(/*reallocate=*/true);
}
