#include <node/validation/chainstate_load.h>

#include <common/chainparams/chainparams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/storage_options.h>
#include <node/coins/coinstats.h>
#include <node/kernel/validation_lock.h>
#include <node/kvstore/dbwrapper.h>
#include <node/validation/chainstate.h>
#include <node/validation/snapshot_dir.h>
#include <node/validation/verify_db.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/threads/signalinterrupt.h>
#include <util/time/time.h>

#include <system_error>

namespace node {
namespace {
//! A loaded tip may lie at most this far in the future.
constexpr int64_t MAX_FUTURE_BLOCK_TIME{2 * 60 * 60};

ChainstateLoadResult Fail(ChainstateLoadStatus status, const char* text)
{
    return {status, BilingualFromLiteral(TranslatableLiteral{text})};
}
ChainstateLoadResult FailUntranslated(ChainstateLoadStatus status, const char* text)
{
    return {status, BilingualFromText(text)};
}

/** The refusal of a coins database whose best block the block index lacks,
 *  at a start that moved block or undo files aside as ones the index does
 *  not record: names them and the way back (they may be the node's own, of
 *  an index a stopped rebuild wiped), never a folder gone. */
ChainstateLoadResult TipNotInBlockIndexAfterSetAside(Chainstate& chainstate, const BlockManager& blockman)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    std::string moved;
    for (const auto& [path, aside] : blockman.m_set_aside_at_load) {
        moved += tinyformat::FormatToString("%s'%s' to '%s'", moved.empty() ? "" : ", ", path, aside);
    }
    return {
        ChainstateLoadStatus::FAILED,
        BilingualFromText(tinyformat::FormatToString(
            "Error initializing block database: this node's block index lacks block %s, the best block of "
            "the coins database, and this start moved aside the block and undo files that the index does not "
            "record: %s. "
            "If they are this node's own (the index was wiped by a rebuild that did not finish, say), "
            "rename each back to its name and start with -reindex to rebuild the block index from them. "
            "If they are another node's, leave them aside and start with -reindex: it rebuilds the block "
            "index from the block files left there, and the blocks it then lacks are downloaded again from "
            "peers",
            chainstate.CoinsTip().GetBestBlock().HexText(), moved))};
}

/** The refusal of a coins database whose best block the block index lacks:
 *  the blocks folder was removed or replaced under the chainstate. Names the
 *  folder, what is missing and the ways out. */
ChainstateLoadResult TipNotInBlockIndex(Chainstate& chainstate, const BlockManager& blockman)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    const std::string folder{fs::PathToUtf8(blockman.GetOptions().blocks_path)};
    // The files this start moved aside are no folder gone: the way back is
    // theirs, whatever the folder holds now.
    if (!blockman.m_set_aside_at_load.empty()) return TipNotInBlockIndexAfterSetAside(chainstate, blockman);
    // Neither an index nor a first block file: the folder itself was gone at
    // this start, and a -reindex would begin a chain of nothing there.
    if (blockman.m_block_index.empty() && !blockman.BlockFileExists(FlatFilePos{0, 0})) {
        return {ChainstateLoadStatus::FAILED,
                BilingualFromText(tinyformat::FormatToString(
                    "Error initializing block database: the blocks folder '%s' is missing (moved away or "
                    "removed while the node was stopped): an empty folder is at its name now, with no block "
                    "index and no block files. Move that empty folder aside, put the node's blocks folder "
                    "back at '%s' and start the node again. Only if the blocks are lost, start with "
                    "-reindex: it starts the chain from nothing, and every block is downloaded again from "
                    "peers",
                    folder, folder))};
    }
    const std::string missing{
        blockman.m_block_index.empty()
            ? tinyformat::FormatToString("the blocks folder '%s' holds no block index (it was removed, or "
                                         "another folder is there now)",
                                         folder)
            : tinyformat::FormatToString("the block index of the blocks folder '%s' lacks block %s, the "
                                         "best block of the coins database (the folder was removed or "
                                         "replaced)",
                                         folder, chainstate.CoinsTip().GetBestBlock().HexText())};
    return {ChainstateLoadStatus::FAILED,
            BilingualFromText(tinyformat::FormatToString(
                "Error initializing block database: %s. Start with -reindex to rebuild the block index and "
                "the coins from the block files there, or restore the folder",
                missing))};
}

/** Opens and prepares the coins of one chainstate; nothing on success. */
std::optional<ChainstateLoadResult> InitializeChainstate(ChainstateManager& chainman, Chainstate& chainstate,
                                                         const ChainstateLoadOptions& options,
                                                         double fraction)
{
    AssertLockHeld(cs_main);
    LogAtInfo("Initializing chainstate %s", chainstate.DebugText());
    try {
        chainstate.OpenCoinsDatabase(
            static_cast<size_t>(static_cast<double>(chainman.m_total_coinsdb_cache) * fraction),
            options.coins_db_memory_only, options.rebuild_coins_db);
    } catch (const dbwrapper_directory_error& e) {
        return DatabaseDirectoryFailure(
            BilingualFromLiteral(TranslatableLiteral{"Error opening coins database"}), e);
    } catch (const dbwrapper_error& e) {
        LogAtError("%s\n", e.what());
        return Fail(ChainstateLoadStatus::FAILED, "Error opening coins database");
    }
    if (options.coins_read_error_hook) {
        Assert(chainstate.m_coins_views);
        chainstate.CoinsErrorCatcher().AddReadErrorCallback(options.coins_read_error_hook);
    }
    CCoinsViewDB& db{chainstate.CoinsDB()};
    if (db.RecycleModeMismatch()) {
        return Fail(
            ChainstateLoadStatus::INCOMPATIBLE_DATA,
            "Unsupported chainstate database format found. Synchronize a fresh data directory. This version "
            "does not migrate existing chainstate or undo files.");
    }
    if (chainman.GetConsensus().recycling_enabled && chainman.m_options.recycle_mode == RecycleMode::INDEX &&
        !db.IsRecycleIndexReady()) {
        const util::SignalInterrupt& interrupt{chainman.GetInterrupt()};
        if (!db.RebuildRecycleIndex([&interrupt] { return interrupt.IsSet(); })) {
            return Fail(ChainstateLoadStatus::FAILED, "Interrupted while rebuilding recycle index");
        }
    }
    if (!chainstate.ReplayBlocks()) {
        return Fail(
            ChainstateLoadStatus::FAILED,
            "Unable to replay blocks. You will need to rebuild the database using -reindex-chainstate.");
    }
    chainstate.SetUpCoinsCache(
        static_cast<size_t>(static_cast<double>(chainman.m_total_coinstip_cache) * fraction));
    Assert(chainstate.CanFlushToDisk());
    if (!options.rebuild_coins_db && !chainstate.CoinsTip().GetBestBlock().IsNull()) {
        if (!chainstate.LoadChainTip()) return TipNotInBlockIndex(chainstate, chainman.m_blockman);
        Assert(chainstate.m_chain.Tip() != nullptr);
    }
    return std::nullopt;
}
} // namespace

namespace {
/** The refusal of a coins database whose best block lies below pruned blocks
 *  of the best chain known, on that chain: it can never reach the tip again,
 *  as pruned blocks are not fetched again while the node starts. An earlier build
 *  wrote the prune marks before the coins, so a crash between the two left
 *  this state. Nothing when no block above the coins was pruned. */
std::optional<ChainstateLoadResult> PrunedAboveCoinsFailure(ChainstateManager& chainman,
                                                            const Chainstate& chainstate)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    const BlockManager& blockman{chainman.m_blockman};
    const CBlockIndex* best{chainman.m_best_header};
    if (!blockman.m_have_pruned || !best || (best->nStatus & BLOCK_FAILED_VALID)) return std::nullopt;
    const CBlockIndex* tip{chainstate.m_chain.Tip()};
    // The coins' own chain: a background chainstate ends at its target.
    if (const CBlockIndex* target{chainstate.TargetBlock()}) best = target;
    if (tip && best->nChainWork <= tip->nChainWork) return std::nullopt;
    const CBlockIndex* fork{tip ? FindLastCommonAncestor(tip, best) : nullptr};
    // Coins of another branch than the best chain's: the node's chain is
    // whole, and a best chain it cannot reach without pruned blocks is set
    // aside, with a warning, when the chain is activated (an invalidated
    // chain reconsidered after a prune left both branches without those
    // heights).
    if (tip && fork != tip) return std::nullopt;
    const CBlockIndex* lowest_pruned{nullptr};
    for (const CBlockIndex* block{best}; block && block != fork; block = block->pprev) {
        if (blockman.IsBlockDataPruned(*block)) lowest_pruned = block;
    }
    if (!lowest_pruned) return std::nullopt;
    if (!tip) {
        return ChainstateLoadResult{
            ChainstateLoadStatus::FAILED,
            tinyformat::FormatBilingual(
                TranslatableFormat{
                    "The coins database holds no block yet, but blocks from %d on that it needs "
                    "to reach the chain tip were pruned: they must be downloaded again and the "
                    "database rebuilt"},
                lowest_pruned->nHeight)};
    }
    return ChainstateLoadResult{
        ChainstateLoadStatus::FAILED,
        tinyformat::FormatBilingual(
            TranslatableFormat{
                "The coins database is at block %d (%s), but blocks from %d on that it needs to "
                "reach the chain tip were pruned: they must be downloaded again and the database "
                "rebuilt"},
            tip->nHeight, tip->GetBlockHash().HexText(), lowest_pruned->nHeight)};
}
} // namespace

ChainstateLoadResult DatabaseDirectoryFailure(const bilingual_str& failure,
                                              const dbwrapper_directory_error& error)
{
    bilingual_str message{failure};
    message += BilingualFromText(tinyformat::FormatToString(": %s", error.what()));
    return {ChainstateLoadStatus::FAILED_FATAL, message};
}

ChainstateLoadResult CompleteChainstateInitialization(ChainstateManager& chainman,
                                                      const ChainstateLoadOptions& options)
{
    const util::SignalInterrupt& interrupt{chainman.GetInterrupt()};
    if (interrupt.IsSet()) return {ChainstateLoadStatus::INTERRUPTED, {}};
    if (!chainman.LoadBlockIndexState()) {
        if (interrupt.IsSet()) return {ChainstateLoadStatus::INTERRUPTED, {}};
        const std::string& cause{chainman.m_blockman.m_load_failure};
        if (!cause.empty()) {
            // The text gives the way out; on a node that has pruned, the
            // rebuild otherwise offered would remove the block files left,
            // and from a pruned node's files (they do not start at the first
            // one) it rebuilds no index.
            const BlockManager& blockman{chainman.m_blockman};
            const bool no_rebuild{blockman.m_have_pruned || (blockman.m_blocks_unindexed &&
                                                             !blockman.BlockFileExists(FlatFilePos{0, 0}))};
            return {no_rebuild ? ChainstateLoadStatus::FAILED_FATAL : ChainstateLoadStatus::FAILED,
                    BilingualFromText(tinyformat::FormatToString("Error loading block database: %s", cause))};
        }
        return Fail(ChainstateLoadStatus::FAILED, "Error loading block database");
    }
    BlockManager& blockman{chainman.m_blockman};
    if (!blockman.m_block_index.empty() &&
        !blockman.LookupBlockIndex(chainman.GetConsensus().hashGenesisBlock)) {
        return Fail(ChainstateLoadStatus::INCOMPATIBLE_DATA,
                    "Incorrect or no genesis block found. Wrong datadir for network?");
    }
    if (chainman.m_options.automatic_recycle_recovery && blockman.m_have_pruned) {
        return FailUntranslated(
            ChainstateLoadStatus::INCOMPATIBLE_DATA,
            "Automatic recycle recovery needs all historical blocks, but this directory has "
            "pruned data. Synchronize a fresh data directory.");
    }
    if (!chainman.m_options.automatic_recycle_recovery && blockman.m_have_pruned && !options.prune_mode) {
        return Fail(ChainstateLoadStatus::FAILED,
                    "You need to rebuild the database using -reindex to go back to unpruned mode.  This will "
                    "redownload the entire blockchain");
    }
    Assert(chainman.m_total_coinstip_cache > 0);
    Assert(chainman.m_total_coinsdb_cache > 0);
    const double fraction{chainman.HistoricalChainstate() ? 0.2 : 1.0};
    for (const auto& chainstate : chainman.m_chainstates) {
        if (auto failure{InitializeChainstate(chainman, *chainstate, options, fraction)}) return *failure;
    }
    // The genesis block is stored only once the coins databases exist (with
    // their recycle mode recorded): a first start cut short never leaves
    // block data without the chainstate that tells its format.
    if (blockman.m_files_indexed && !chainman.LoadGenesisBlock()) {
        // The fatal error before this names the file and why it was not
        // written; this names the folder.
        return {ChainstateLoadStatus::FAILED,
                BilingualFromText(tinyformat::FormatToString(
                    "Error initializing block database: the genesis block cannot be stored in the blocks "
                    "folder '%s'",
                    fs::PathToUtf8(blockman.GetOptions().blocks_path)))};
    }
    for (const auto& chainstate : chainman.m_chainstates)
        chainstate->RebuildBlockIndexCandidates();
    if (!options.rebuild_coins_db) {
        for (const auto& chainstate : chainman.m_chainstates) {
            if (auto failure{PrunedAboveCoinsFailure(chainman, *chainstate)}) return *failure;
        }
    }
    for (const auto& chainstate : chainman.m_chainstates) {
        if (chainstate->NeedsWitnessReindex()) {
            return {ChainstateLoadStatus::FAILED,
                    tinyformat::FormatBilingual(
                        TranslatableFormat{"Witness data for blocks after height %d requires validation. "
                                           "Please restart with -reindex."},
                        chainman.GetConsensus().segwit_height)};
        }
    }
    chainman.MaybeRebalanceCaches();
    return {ChainstateLoadStatus::OK, {}};
}

namespace {
/** The refusal to go on with a background chainstate whose tip is not on the
 *  chain of its target, the snapshot base: a snapshot loaded while the
 *  node's own tip was a block of another chain leaves that state. The node
 *  follows the base's chain while the history's chainstate sits on the other
 *  one, so rebuilding the chainstate from the blocks (which drops the
 *  snapshot) is the way out. Nothing when the tip is on that chain. */
std::optional<ChainstateLoadResult> BackgroundTipOffTargetFailure(ChainstateManager& chainman,
                                                                  const Chainstate& background)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    const CBlockIndex* tip{background.m_chain.Tip()};
    const CBlockIndex* target{background.TargetBlock()};
    if (!tip || !target || target->GetAncestor(tip->nHeight) == tip) return std::nullopt;
    // Pruning refuses -reindex-chainstate; only -reindex rebuilds there.
    const bool pruned{chainman.m_blockman.IsPruneMode()};
    return ChainstateLoadResult{
        ChainstateLoadStatus::FAILED_FATAL,
        tinyformat::FormatBilingual(
            TranslatableFormat{
                "The chainstate that validates the history below the UTXO snapshot has its tip "
                "(height %d, %s) on another chain than the snapshot base block (height %d, %s): "
                "the snapshot was loaded while the node's tip was not on the base's chain. "
                "Restart with %s to rebuild the chainstate from the blocks, which drops the "
                "snapshot."},
            tip->nHeight, tip->GetBlockHash().HexText(), target->nHeight, target->GetBlockHash().HexText(),
            pruned ? "-reindex" : "-reindex-chainstate")};
}
} // namespace

ChainstateLoadResult LoadChainstate(ChainstateManager& chainman, const kernel::CacheSizes& cache_sizes,
                                    const ChainstateLoadOptions& options)
{
    const ChainstateManager::Options& opts{chainman.m_options};
    Assert(opts.assumed_valid_block);
    if (!opts.assumed_valid_block->IsNull()) {
        LogAtInfo("Assuming ancestors of block %s have valid signatures.",
                  opts.assumed_valid_block->HexText());
    } else {
        LogAtInfo("Validating signatures for all blocks.");
    }
    Assert(opts.minimum_chain_work);
    LogAtInfo("Setting nMinimumChainWork=%s", opts.minimum_chain_work->ToHex());
    const uint256& default_work{chainman.GetConsensus().nMinimumChainWork};
    if (*opts.minimum_chain_work < UintToArith256(default_work)) {
        LogAtWarning("nMinimumChainWork set below default value of %s", default_work.HexText());
    }
    const uint64_t prune_target{chainman.m_blockman.PruneTargetBytes()};
    if (prune_target == MANUAL_PRUNE_TARGET) {
        LogAtInfo(
            "Block pruning enabled. Use RPC call pruneblockchain(height) to manually prune block and undo "
            "files.");
    } else if (prune_target != 0) {
        LogAtInfo("Prune configured to target %u MiB on disk for block and undo files.", prune_target >> 20);
    }

    MainLock lock{cs_main};
    chainman.m_total_coinstip_cache = cache_sizes.coins_cache_bytes;
    chainman.m_total_coinsdb_cache = cache_sizes.coins_db_bytes;
    // A cleanup after a validated snapshot that a stop ended part way is
    // completed before any chainstate folder is opened.
    if (auto finished{node::FinishInterruptedSnapshotCleanup(opts.datadir)}; !finished) {
        return {ChainstateLoadStatus::FAILED_FATAL, util::ResultErrorMessage(finished)};
    }
    Chainstate& validation{chainman.InitFirstChainstate(options.mempool)};
    Chainstate* snapshot{chainman.LoadAssumeutxoChainstate()};
    if (snapshot && options.rebuild_coins_db) {
        validation.AssignTargetBlock(nullptr);
        LogAtInfo("[snapshot] deleting snapshot chainstate due to reindexing");
        if (!chainman.DeleteChainstate(*snapshot)) {
            return FailUntranslated(ChainstateLoadStatus::FAILED_FATAL,
                                    "Couldn't remove snapshot chainstate.");
        }
        snapshot = nullptr;
    }
    auto result{CompleteChainstateInitialization(chainman, options)};
    if (std::get<0>(result) != ChainstateLoadStatus::OK) return result;
    if (snapshot) {
        if (auto off_target{BackgroundTipOffTargetFailure(chainman, validation)}) return *off_target;
        const SnapshotCompletionResult outcome{chainman.MaybeValidateSnapshot(validation, *snapshot)};
        if (outcome == SnapshotCompletionResult::COMPLETED) {
            LogAtInfo("[snapshot] cleaning up unneeded background chainstate, then reinitializing");
            if (!chainman.ValidatedSnapshotCleanup(validation, *snapshot)) {
                return FailUntranslated(ChainstateLoadStatus::FAILED_FATAL,
                                        "Background chainstate cleanup failed unexpectedly.");
            }
            Assert(chainman.m_chainstates.empty());
            chainman.InitFirstChainstate(options.mempool);
            chainman.GetCurrentChainstate().ClearCandidates();
            result = CompleteChainstateInitialization(chainman, options);
            if (std::get<0>(result) != ChainstateLoadStatus::OK) return result;
        } else if (outcome != SnapshotCompletionResult::NOT_APPLICABLE) {
            return Fail(
                ChainstateLoadStatus::FAILED_FATAL,
                "UTXO snapshot failed to validate. Restart to resume normal initial block download, or try "
                "loading a different snapshot.");
        }
    }
    return {ChainstateLoadStatus::OK, {}};
}

ChainstateLoadResult CheckLoadedChainstate(ChainstateManager& chainman, const ChainstateLoadOptions& options)
{
    MainLock lock{cs_main};
    if (options.rebuild_coins_db) return {ChainstateLoadStatus::OK, {}};
    // A missing undo file is named, with the way out, before the check of
    // the last blocks would only find their undo data unreadable. (A rebuild
    // of the chainstate writes the undo data again: it is not asked then.)
    if (const std::string missing{chainman.m_blockman.MissingUndoFileText()}; !missing.empty()) {
        return {chainman.m_blockman.m_have_pruned ? ChainstateLoadStatus::FAILED_FATAL
                                                  : ChainstateLoadStatus::FAILED,
                BilingualFromText(tinyformat::FormatToString("Error loading block database: %s", missing))};
    }
    for (const auto& chainstate : chainman.m_chainstates) {
        Assert(chainstate->m_coins_views);
        if (chainstate->CoinsTip().GetBestBlock().IsNull()) continue;
        const CBlockIndex* tip{chainstate->m_chain.Tip()};
        if (tip && static_cast<int64_t>(tip->nTime) > GetTimeSeconds() + MAX_FUTURE_BLOCK_TIME) {
            return Fail(
                ChainstateLoadStatus::FAILED,
                "The block database contains a block which appears to be from the future. This may be due "
                "to your computer's date and time being set incorrectly. Only rebuild the block database if "
                "you are sure that your computer's date and time are correct");
        }
        CVerifyDB verifier{chainman.GetNotifications()};
        const VerifyDBResult result{verifier.VerifyDB(
            *chainstate, chainman.GetConsensus(), chainstate->CoinsDB(),
            static_cast<int>(options.verify_level), static_cast<int>(options.verify_depth))};
        switch (result) {
        case VerifyDBResult::CORRUPTED: {
            ChainstateLoadResult failed{
                Fail(ChainstateLoadStatus::FAILED, "Corrupted block database detected")};
            if (const std::string & where{verifier.UnreadableRecord()}; !where.empty()) {
                // A rebuild of the chain state reads the same block again:
                // only -reindex, which rebuilds the index from what the block
                // files hold, mends a block they lack.
                const bool block{verifier.UnreadableIsBlock()};
                chainman.m_blockman.m_block_data_unreadable = block;
                const std::string rebuild{
                    !block ? ""
                    : chainman.m_blockman.IsPruneMode()
                        ? "; -reindex-chainstate reads these block files again, so only -reindex mends "
                          "this here: it rebuilds the block index from them and, on this pruned node, "
                          "downloads the whole chain again"
                        : "; -reindex-chainstate reads these block files again, so only -reindex mends "
                          "this here: it rebuilds the block index from them and downloads the blocks they "
                          "lack again"};
                std::get<1>(failed) += BilingualFromText(tinyformat::FormatToString(
                    ": %s (the block files there may be an older copy than this node's block index, or "
                    "damaged; if this node's newer block files are in another folder, start on that one with "
                    "-blocksdir instead%s)",
                    where, rebuild));
            }
            return failed;
        }
        case VerifyDBResult::INTERRUPTED:
            return Fail(ChainstateLoadStatus::INTERRUPTED, "Block verification was interrupted");
        case VerifyDBResult::SKIPPED_LEVEL3:
            if (options.require_full_check) {
                return Fail(ChainstateLoadStatus::CACHE_TOO_SMALL,
                            "Insufficient dbcache for block verification");
            }
            break;
        case VerifyDBResult::OK:
        case VerifyDBResult::SKIPPED_MISSING_DATA:
            break;
        }
    }
    return {ChainstateLoadStatus::OK, {}};
}

} // namespace node
