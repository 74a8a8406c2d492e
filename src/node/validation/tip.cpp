// Moving and publishing a chainstate's tip: one block back, the new-tip log
// line, the tip at start-up from the coins database, and the latch out of
// initial block download.
#include <node/validation/chainstate.h>

#include <common/chainparams/chainparams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/kernel/notifications.h>
#include <node/kernel/signals.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <node/validation/disconnected_transactions.h>
#include <node/validation/versionbits.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/strings/translation.h>
#include <util/time/time.h>

#include <chrono>
#include <climits>
#include <memory>
#include <string>

namespace {
// Background validation logs a tip only at heights divisible by this: 4000 is logged, 4001 is not.
constexpr int BACKGROUND_LOG_INTERVAL{2000};

void UpdateTipLog(const ChainstateManager& chainman, const CCoinsViewCache& coins_tip, const CBlockIndex* tip,
                  const std::string& func_name, const std::string& prefix,
                  const std::string& warning_messages, bool background_validation) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    Assert(tip && tip->phashBlock);
    const double progress{background_validation ? chainman.GetBackgroundVerificationProgress(*tip)
                                                : chainman.GuessVerificationProgress(tip)};
    // The factor 1/(1 << 20) turns bytes into MiB, so a usage of 3145728 prints as 3.0MiB.
    LogAtLevel(KzLog::ALL, KzLog::Level::Info, /*rate_limit=*/false,
               "%s%s: new best=%s height=%d version=0x%08x log2_work=%f tx=%lu date='%s' progress=%f "
               "cache=%.1fMiB(%utxo)%s\n",
               prefix, func_name, tip->GetBlockHash().HexText(), tip->nHeight, tip->nVersion,
               Log2ChainWork(*tip), tip->m_chain_tx_count, FormatUtcTimestamp(tip->nTime), progress,
               static_cast<double>(coins_tip.MemoryUsage()) * (1.0 / (1 << 20)), coins_tip.CachedCoinCount(),
               warning_messages.empty() ? std::string{}
                                        : tinyformat::FormatToString(" warning='%s'", warning_messages));
}
} // namespace

void Chainstate::UpdateTip(const CBlockIndex* pindex_new)
{
    // A chainstate other than the current one gets only a sparse log line: it returns before the
    // mempool counter and the rule warnings, which follow the current tip alone.
    if (this != &m_chainman.GetCurrentChainstate()) {
        if (pindex_new->nHeight % BACKGROUND_LOG_INTERVAL == 0) {
            UpdateTipLog(m_chainman, CoinsTip(), pindex_new, "UpdateTip", "[background validation] ", "",
                         true);
        }
        return;
    }
    if (m_mempool) m_mempool->BumpUpdateCounter();
    // Blocks of a download are old news: their signals say nothing about
    // rules the network is adopting now.
    std::string warnings;
    if (!m_chainman.IsInitialBlockDownloadCached()) {
        for (const auto& [bit, active] :
             m_chainman.m_versionbitscache.UnknownBitActivations(pindex_new, m_chainman.GetParams())) {
            const bilingual_str warning{tinyformat::FormatBilingual(
                TranslatableFormat{"Unknown new rules activated (versionbit %i)"}, bit)};
            // Active rules raise a notification, while those not yet active only join the text of
            // the log line, separated by ", ".
            if (active) {
                m_chainman.GetNotifications().warningRaised(kernel::Warning::UNKNOWN_NEW_RULES_ACTIVATED,
                                                            warning);
            } else {
                if (!warnings.empty()) warnings += ", ";
                warnings += warning.untranslated;
            }
        }
    }
    UpdateTipLog(m_chainman, CoinsTip(), pindex_new, "UpdateTip", "", warnings, false);
}

// Steps the chain back by one block. The coins are undone first and m_chain follows only once that
// has succeeded, so a failed read or undo returns false with both still at the old tip.
bool Chainstate::DisconnectTip(BlockValidationState& state, DisconnectedBlockTransactions* disconnectpool)
{
    CBlockIndex* pindex_delete{m_chain.Tip()};
    Assert(pindex_delete);
    // The first block has no parent to become the new tip, so it can't be disconnected.
    Assert(pindex_delete->pprev);
    auto pblock{std::make_shared<CBlock>()};
    if (!m_blockman.ReadBlock(*pblock, *pindex_delete)) {
        LogAtError("DisconnectTip(): Failed to read block\n");
        return false;
    }
    const auto start{std::chrono::steady_clock::now()};
    {
        // The undo works in a scratch view on top of CoinsTip(). Returning before Flush() drops
        // the view, and a half-undone block never reaches the cache below.
        CCoinsViewCache view{&CoinsTip()};
        Assert(view.GetBestBlock() == pindex_delete->GetBlockHash());
        // Every result other than OK counts as failure here, even if the undo ran to its end.
        if (DisconnectBlock(*pblock, pindex_delete, view) != DisconnectResult::OK) {
            LogAtError("DisconnectTip(): DisconnectBlock %s failed\n",
                       pindex_delete->GetBlockHash().HexText());
            return false;
        }
        view.Flush(/*reallocate=*/false);
    }
    LogAtDebug(KzLog::BENCH, "- Disconnect block: %.2fms\n",
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());

    // No prune lock may start above the new tip. Disconnecting height 500 moves a lock at 500 down
    // to 499, while one at 499 or lower stays.
    const int max_height_first{pindex_delete->nHeight - 1};
    for (auto& [name, lock] : m_blockman.m_named_prune_locks) {
        if (lock.height_first <= max_height_first) continue;
        lock.height_first = max_height_first;
        LogAtDebug(KzLog::PRUNE, "%s prune lock moved back to %d\n", name, max_height_first);
    }
    // The coins have already been flushed into CoinsTip() here while m_chain still ends at the old
    // block, so a failure at this point is not the same as nothing having happened.
    if (!FlushStateToDisk(state, FlushStateMode::IF_NEEDED)) return false;

    // With a mempool the block's transactions wait in the pool for
    // re-admission; what the bound evicts leaves the mempool with its
    // descendants.
    if (m_mempool && disconnectpool) {
        // A caller that passes a disconnectpool must already hold the mempool's mutex if there is
        // a mempool.
        AssertLockHeld(m_mempool->m_mutex);
        for (const CTransactionRef& evicted : disconnectpool->AddBlockTransactions(pblock->vtx)) {
            m_mempool->RemoveWithDescendants(*evicted, MemPoolRemovalReason::REORG);
        }
    }

    m_chain.AssignTip(*pindex_delete->pprev);
    // This reads the tip assigned just above, and UpdateTip() then reads the cached flag to decide
    // on rule warnings, so the three calls must keep this order.
    m_chainman.UpdateIBDStatus();
    UpdateTip(pindex_delete->pprev);
    if (ValidationSignals* signals{m_chainman.m_options.signals}) signals->BlockDisconnected(pblock, pindex_delete);
    return true;
}

// Points m_chain at the block the coins database names as its best. Returns true at once if they
// already agree, and false if the block index doesn't know that block.
bool Chainstate::LoadChainTip()
{
    AssertLockHeld(cs_main);
    const CCoinsViewCache& coins_cache{CoinsTip()};
    Assert(!coins_cache.GetBestBlock().IsNull());
    const CBlockIndex* tip{m_chain.Tip()};
    if (tip && tip->GetBlockHash() == coins_cache.GetBestBlock()) return true;

    CBlockIndex* pindex{m_blockman.LookupBlockIndex(coins_cache.GetBestBlock())};
    if (!pindex) return false;
    m_chain.AssignTip(*pindex);
    m_chainman.UpdateIBDStatus();
    m_last_flushed_block = pindex;
    // The loop below rewrites nSequenceId on entries these sets could hold, so candidates may be
    // added only after the tip is loaded.
    for (const auto& cs : m_chainman.m_chainstates) {
        Assert(cs->setBlockIndexCandidates.empty());
    }
    for (CBlockIndex* walk{pindex}; walk; walk = walk->pprev)
        walk->nSequenceId = 0;

    tip = m_chain.Tip();
    const double progress{m_chainman.GuessVerificationProgress(tip)};
    LogAtInfo("Loaded best chain: hashBestChain=%s height=%d date=%s progress=%f",
              tip->GetBlockHash().HexText(), m_chain.Height(), FormatUtcTimestamp(tip->nTime), progress);
    // A chainstate that works towards a target block doesn't announce its tip.
    if (!m_target_blockhash) {
        const auto sync_state{m_blockman.m_files_indexed ? kernel::SynchronizationState::INIT_DOWNLOAD
                                                         : kernel::SynchronizationState::INIT_REINDEX};
        (void)m_chainman.GetNotifications().blockTip(sync_state, *tip, progress);
    }
    CheckForkWarningConditions();
    return true;
}

// A one-way latch: it can only turn the cached flag from true to false, once block files are
// indexed, no import runs, and the current tip has enough work and is recent. Call it after each
// tip change.
void ChainstateManager::UpdateIBDStatus()
{
    AssertLockHeld(cs_main);
    if (!m_cached_is_ibd.load(std::memory_order_relaxed)) return;
    if (m_blockman.m_importing || !m_blockman.m_files_indexed) return;
    const Chainstate& current{GetCurrentChainstate()};
    Assert(m_options.minimum_chain_work);
    const CBlockIndex* tip{current.m_chain.Tip()};
    if (!tip || tip->nChainWork < *m_options.minimum_chain_work) return;
    // With a limit of 86400 seconds and a clock at 1000000, a tip time of 913600 passes and 913599
    // does not. The signed cast keeps the comparison in signed arithmetic.
    if (static_cast<int64_t>(tip->nTime) < GetTimeSeconds() - m_options.tip_age_limit.count()) return;
    LogAtInfo("Leaving InitialBlockDownload (latching to false)");
    m_cached_is_ibd.store(false);
}
