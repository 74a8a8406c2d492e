// Headers entering the block tree: their checks, the batch entry point used
// by peers, and the reports of a new best header and of header presync.
#include <node/validation/chainstate.h>

#include <common/chainparams/chainparams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/kernel/notifications.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/block_checks.h>
#include <node/validation/contextual_checks.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/time/time.h>

#include <algorithm>
#include <chrono>

namespace {
// Decides whether a header may join the block index, and tells the notification interface how far
// header sync has come. A batch is taken header by header under cs_main, so each header can build
// on the one before it, and the first rejection ends the batch. Once the lock is released, the
// best header is compared with the one last reported, and a difference is sent out. Presync
// progress takes a separate, rate-limited path that adds nothing to the index and uses only the
// height and time the caller passes in.
constexpr std::chrono::milliseconds HEADERS_PRESYNC_INTERVAL{250};

// Having left initial download takes precedence: `files_indexed` only separates reindexing from
// downloading while `is_ibd` holds.
kernel::SynchronizationState SyncState(bool is_ibd, bool files_indexed)
{
    if (!is_ibd) return kernel::SynchronizationState::POST_INIT;
    return files_indexed ? kernel::SynchronizationState::INIT_DOWNLOAD
                         : kernel::SynchronizationState::INIT_REINDEX;
}

/** Percent of the headers up to `height`, counting the spacings between
 *  `time` and now as headers still to come. */
double HeadersProgress(int64_t height, int64_t time, int64_t spacing)
{
    // An estimate from the clock alone. With a spacing of 600 s, a header at height 900 whose time
    // is 60,000 s ago leaves 100 blocks to come, giving 100 * 900 / 1000 = 90%. A time ahead of
    // the clock is clamped to 0 blocks left. `spacing` is a divisor and must not be zero.
    const auto elapsed{NodeClock::now() - NodeClock::time_point{std::chrono::seconds{time}}};
    const int64_t blocks_left{std::max<int64_t>(
        0, elapsed.count() /
               std::chrono::duration_cast<NodeClock::duration>(std::chrono::seconds{spacing}).count())};
    return 100.0 * static_cast<double>(height) / static_cast<double>(height + blocks_left);
}
} // namespace

bool ChainstateManager::AcceptBlockHeader(const CBlockHeader& block, BlockValidationState& state,
                                          CBlockIndex** ppindex, bool min_pow_checked)
{
    const uint256 hash{block.GetHash()};
    const Consensus::Params& consensus{GetConsensus()};
    // The genesis block has no parent to find, so it skips the parent and context checks, but
    // still needs `min_pow_checked` below.
    if (hash != consensus.hashGenesisBlock) {
        // A known header is answered from the index without repeating the checks, and succeeds
        // even when `min_pow_checked` is false, since nothing is added. `ppindex` is set even if
        // the entry is marked failed.
        if (CBlockIndex * existing{m_blockman.LookupBlockIndex(hash)}) {
            if (ppindex) *ppindex = existing;
            if (existing->nStatus & BLOCK_FAILED_VALID) {
                LogAtDebug(KzLog::VALIDATION, "%s: block %s is marked invalid\n", "AcceptBlockHeader",
                           hash.HexText());
                return state.Invalid(
                    BlockValidationResult::BLOCK_KNOWN_INVALID, "duplicate-invalid",
                    tinyformat::FormatToString("block %s was previously marked invalid", hash.HexText()));
            }
            return true;
        }
        if (!CheckBlockHeader(block, state, consensus)) {
            LogAtDebug(KzLog::VALIDATION, "%s: Consensus::CheckBlockHeader: %s, %s\n", "AcceptBlockHeader",
                       hash.HexText(), state.Describe());
            return false;
        }
        CBlockIndex* prev{m_blockman.LookupBlockIndex(block.hashPrevBlock)};
        if (!prev) {
            LogAtDebug(KzLog::VALIDATION, "header %s has prev block not found: %s\n", hash.HexText(),
                       block.hashPrevBlock.HexText());
            return state.Invalid(BlockValidationResult::BLOCK_PREV_UNKNOWN, "prev-blk-not-found");
        }
        // Refusing children of a failed block here keeps new entries from extending a failed chain
        // without carrying its mark.
        if (prev->nStatus & BLOCK_FAILED_VALID) {
            LogAtDebug(KzLog::VALIDATION, "header %s has prev block invalid: %s\n", hash.HexText(),
                       block.hashPrevBlock.HexText());
            return state.Invalid(BlockValidationResult::BLOCK_PREV_FAILED, "bad-prevblk");
        }
        if (!ContextualCheckBlockHeader(block, state, consensus, prev)) {
            LogAtDebug(KzLog::VALIDATION, "%s: Consensus::ContextualCheckBlockHeader: %s, %s\n",
                       "AcceptBlockHeader", hash.HexText(), state.Describe());
            return false;
        }
    }
    // Tested last, so a header with a fault of its own is reported for that fault and not for too
    // little work.
    if (!min_pow_checked) {
        LogAtDebug(KzLog::VALIDATION,
                   "%s: not adding new block header %s, missing anti-dos proof-of-work validation\n",
                   "AcceptBlockHeader", hash.HexText());
        return state.Invalid(BlockValidationResult::BLOCK_LOW_WORK_CHAIN, "too-little-chainwork");
    }
    CBlockIndex* pindex{m_blockman.InsertBlockHeader(block, m_best_header)};
    if (ppindex) *ppindex = pindex;
    return true;
}

bool ChainstateManager::ProcessNewBlockHeaders(std::span<const CBlockHeader> headers, bool min_pow_checked,
                                               BlockValidationState& state, const CBlockIndex** ppindex)
{
    {
        MainLock lock{cs_main};
        // Headers must come parent first: a child ahead of its parent fails with
        // "prev-blk-not-found". On a failure the earlier headers stay in the index and `ppindex`
        // keeps the last accepted one.
        for (const CBlockHeader& header : headers) {
            CBlockIndex* pindex{nullptr};
            const bool accepted{AcceptBlockHeader(header, state, &pindex, min_pow_checked)};
            CheckBlockIndex();
            if (!accepted) return false;
            if (ppindex) *ppindex = pindex;
        }
    }
    // The notification call stands first in the condition so that it runs whatever the other
    // operands are; they only decide on the log line.
    if (NotifyHeaderTipChange(*this) && IsInitialBlockDownloadCached() && ppindex && *ppindex) {
        const CBlockIndex& last{**ppindex};
        LogAtInfo("Synchronizing blockheaders, height: %d (~%.2f%%)\n", last.nHeight,
                  HeadersProgress(last.nHeight, last.nTime, GetConsensus().target_spacing));
    }
    return true;
}

bool NotifyHeaderTipChange(ChainstateManager& chainman)
{
    const CBlockIndex* header;
    bool is_ibd;
    bool files_indexed;
    {
        MainLock lock{cs_main};
        header = chainman.m_best_header;
        if (header == chainman.m_last_notified_header) return false;
        is_ibd = chainman.IsInitialBlockDownloadCached();
        files_indexed = chainman.m_blockman.m_files_indexed;
        // Recorded under the same lock as the comparison, so two threads cannot both report the
        // same change.
        chainman.m_last_notified_header = header;
    }
    // Called with cs_main released by this function, from values copied above, so the receiver's
    // work does not prolong this lock.
    chainman.GetNotifications().headerTipChanged(SyncState(is_ibd, files_indexed), header->nHeight,
                                                 header->nTime,
                                                 /*presync=*/false);
    return true;
}

void ChainstateManager::ReportHeadersPresync(int64_t height, int64_t timestamp)
{
    bool files_indexed;
    {
        MainLock lock{cs_main};
        // Once the best header carries the minimum chain work, presync reports are no longer sent.
        if (m_best_header && m_best_header->nChainWork >= UintToArith256(GetConsensus().nMinimumChainWork))
            return;
        const auto now{MockableSteadyClock::now()};
        // Only a report that passes moves the mark: after one at 1000 ms, one at 1249 ms is
        // dropped and one at 1250 ms goes out. Dropped reports do not extend the wait.
        if (now < m_last_presync_update + HEADERS_PRESYNC_INTERVAL) return;
        m_last_presync_update = now;
        files_indexed = m_blockman.m_files_indexed;
    }
    const bool is_ibd{IsInitialBlockDownloadCached()};
    GetNotifications().headerTipChanged(SyncState(is_ibd, files_indexed), height, timestamp,
                                        /*presync=*/true);
    if (is_ibd) {
        LogAtInfo("Pre-synchronizing blockheaders, height: %d (~%.2f%%)\n", height,
                  HeadersProgress(height, timestamp, GetConsensus().target_spacing));
    }
}
