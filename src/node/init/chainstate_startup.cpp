#include <node/init/chainstate_startup.h>

#include <node/init/reindex_marker.h>

#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/net/service_flags.h>
#include <common/options/args.h>
#include <compat/files.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/blockmanager_opts.h>
#include <node/blockstorage/blocksdir_key.h>
#include <node/blockstorage/storage_options.h>
#include <node/index/base.h>
#include <node/init/blocks_folder_owner.h>
#include <node/init/recycle_mode_probe.h>
#include <node/init/reindex_marker.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/kernel_notifications.h>
#include <node/kernel/signals.h>
#include <node/kernel/ui_interface.h>
#include <node/kvstore/dbwrapper.h>
#include <node/kvstore/held_store.h>
#include <node/mempool/mempool_args.h>
#include <node/mempool/txmempool.h>
#include <node/mining/block_assembly_options.h>
#include <node/net/connman.h>
#include <node/validation/chainstate.h>
#include <node/validation/chainstatemanager_args.h>
#include <node/validation/recycle_check.h>
#include <node/validation/script_check.h>
#include <util/base/check.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/threads/signalinterrupt.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

namespace node {
namespace {

constexpr double MIB{1048576.0};

ChainstateLoadResult Untranslated(ChainstateLoadStatus status, std::string text)
{
    return {status, BilingualFromText(std::move(text))};
}

const char* ModeText(int mode) { return mode == 2 ? "block" : "index"; }
int ModeNumber(RecycleMode mode) { return mode == RecycleMode::BLOCK ? 2 : 1; }

bool PathExists(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

const char* const UNDETERMINED_MODE{
    "Cannot determine the existing recycle mode. Specify -recyclemode=index or -recyclemode=block with "
    "-reindex, or synchronize a fresh data directory."};

/** A rebuild in another mode than the old chainstate's only warns. */
void WarnAboutModeChange(const fs::path& datadir, RecycleMode configured)
{
    for (const char* name : {"chainstate", "chainstate_snapshot"}) {
        const fs::path dir{datadir / name};
        try {
            const RecordedRecycleMode recorded{ProbeRecordedRecycleMode(dir)};
            if (recorded.mode && *recorded.mode != 0 && *recorded.mode != ModeNumber(configured)) {
                LogAtWarning("Rebuilding in %s mode; previous chainstate was %s mode (%s)",
                             ModeText(ModeNumber(configured)), ModeText(*recorded.mode), fs::PathToUtf8(dir));
            }
        } catch (const dbwrapper_error& e) {
            LogAtWarning("Cannot read previous recycle mode; continuing full reindex: %s", e.what());
        }
    }
}

/** Compares the recorded modes with the configured one, adopting a recorded
 *  mode when none was configured; a result ends start-up. */
std::optional<ChainstateLoadResult> CheckRecordedMode(const fs::path& datadir, bool explicit_mode,
                                                      bool reindex, ChainstateManager::Options& opts)
{
    bool found{false};
    int wanted{ModeNumber(opts.recycle_mode)};
    for (const char* name : {"chainstate", "chainstate_snapshot"}) {
        RecordedRecycleMode recorded;
        try {
            recorded = ProbeRecordedRecycleMode(datadir / name);
        } catch (const dbwrapper_error&) {
            if (!reindex) throw;
            return Untranslated(ChainstateLoadStatus::INCOMPATIBLE_DATA, UNDETERMINED_MODE);
        }
        if (!recorded.present) continue;
        if (!recorded.mode || *recorded.mode == 0) {
            if (reindex) return Untranslated(ChainstateLoadStatus::INCOMPATIBLE_DATA, UNDETERMINED_MODE);
            return Untranslated(ChainstateLoadStatus::INCOMPATIBLE_DATA,
                                "Unsupported chainstate format. Use -reindex to rebuild from complete block "
                                "history, or synchronize a fresh data directory.");
        }
        const int mode{*recorded.mode};
        if (!explicit_mode && !found) {
            opts.recycle_mode = mode == 2 ? RecycleMode::BLOCK : RecycleMode::INDEX;
            LogAtInfo("Keeping recorded recycle mode %s from existing chainstate", ModeText(mode));
        } else if (mode != wanted) {
            return Untranslated(ChainstateLoadStatus::INCOMPATIBLE_DATA,
                                tinyformat::FormatToString("This chainstate uses recycle mode %s. Start with "
                                                           "-recyclemode=%s, or use -reindex to rebuild in "
                                                           "another mode.",
                                                           ModeText(mode), ModeText(mode)));
        }
        found = true;
        wanted = mode;
    }
    if (!found && HasBlockHistory(BlockTreeDirectory(datadir), datadir / "blocks")) {
        if (reindex) return Untranslated(ChainstateLoadStatus::INCOMPATIBLE_DATA, UNDETERMINED_MODE);
        return Untranslated(ChainstateLoadStatus::INCOMPATIBLE_DATA,
                            "Cannot verify the format of existing block history without chainstate metadata. "
                            "Use -reindex, or synchronize a fresh data directory.");
    }
    return std::nullopt;
}

/** Records that a session runs: the empty marker, durable with its
 *  directory entry before the chain is touched, in the data directory this
 *  process locked wherever it lies now. */
std::optional<ChainstateLoadResult> RecordRecycleSession(const fs::path& datadir)
{
    const HeldFolderPlace place{datadir};
    std::FILE* file{fs::OpenFile(place.File(RECYCLE_UNCLEAN_MARKER), "wb")};
    if (file == nullptr)
        return Untranslated(ChainstateLoadStatus::INCOMPATIBLE_DATA, "Cannot record recycle session");
    const bool committed{FileCommit(file)};
    const bool closed{std::fclose(file) == 0};
    if (!committed || !closed || !compat::SyncDirectory(fs::PathToUtf8(place.Through()))) {
        return Untranslated(ChainstateLoadStatus::INCOMPATIBLE_DATA, "Cannot persist recycle session");
    }
    return std::nullopt;
}

/** Steps on the recycle mode and the markers (recycling networks only). */
std::optional<ChainstateLoadResult> PrepareRecycleSession(const ArgsManager& args, const fs::path& datadir,
                                                          ChainstateManager::Options& opts)
{
    const bool explicit_mode{!args.GetUserSetting("-recyclemode").is_null()};
    const bool reindex{args.GetBoolOption("-reindex", false)};
    if (explicit_mode && reindex) {
        WarnAboutModeChange(datadir, opts.recycle_mode);
    } else if (auto result{CheckRecordedMode(datadir, explicit_mode, reindex, opts)}) {
        return result;
    }
    opts.recycle_unclean_start =
        opts.recycle_unclean_start || PathExists(HeldFolderPlace{datadir}.File(RECYCLE_UNCLEAN_MARKER));
    return RecordRecycleSession(datadir);
}

/** Builds the block manager and the chainstate manager (steps that may
 *  throw; the caller maps the exceptions). */
std::optional<ChainstateLoadResult> CreateChainstateManager(NodeContext& node, const ArgsManager& args,
                                                            ChainstateManager::Options chainman_opts,
                                                            const BlockManager::Options& blockman_opts)
{
    const fs::path datadir{args.GetNetworkDataDir()};
    const fs::path tree_dir{BlockTreeDirectory(datadir)};
    const bool recycling{blockman_opts.chainparams.GetConsensus().recycling_enabled};
    if (chainman_opts.automatic_recycle_recovery && PathExists(tree_dir / "CURRENT") &&
        BlockTreeRecordsPruning(tree_dir)) {
        return Untranslated(ChainstateLoadStatus::INCOMPATIBLE_DATA,
                            "Automatic recycle recovery needs all historical blocks, but this directory has "
                            "pruned data. Synchronize a fresh data directory.");
    }
    if (recycling) {
        if (auto result{PrepareRecycleSession(args, datadir, chainman_opts)}) return result;
    }
    node.validation_cache = std::make_unique<ValidationCache>(chainman_opts.script_execution_cache_bytes,
                                                              chainman_opts.signature_cache_bytes);
    node.blockman = std::make_unique<BlockManager>(*Assert(node.shutdown_signal), blockman_opts);
    node.chainman =
        std::make_unique<ChainstateManager>(*node.blockman, *node.validation_cache, std::move(chainman_opts));
    return std::nullopt;
}

/** Moves every index onto the snapshot chainstate, now validated: each is
 *  stopped, set up again (which picks the validated current chainstate) and
 *  catches up from its own best block, the snapshot base, to the tip. While
 *  the snapshot was unvalidated the indexes followed the background
 *  chainstate alone and ignored the snapshot chain's blocks. */
void RestartIndexesOnSnapshotChain(NodeContext& node)
{
    const util::SignalInterrupt& shutdown{Assert(node.chainman)->GetInterrupt()};
    for (BaseIndex* index : node.indexes) {
        // A shutdown interrupts the indexes; a restart would clear that.
        if (shutdown.IsSet()) return;
        index->Interrupt();
        index->Stop();
        const bool restarted{index->Initialize() && index->StartBackgroundSync()};
        if (!restarted) LogAtWarning("[snapshot] Failed to restart index %s on snapshot chain", index->GetName());
        // A shutdown that interrupted the index before Initialize cleared
        // the interrupt must still stop the new sync thread.
        if (shutdown.IsSet()) index->Interrupt();
    }
}

/** Run once the background validation of a loaded snapshot completed, on
 *  the thread whose block connection completed it, without cs_main. */
void OnSnapshotCompleted(NodeContext& node)
{
    if (node.chainman && !node.chainman->m_blockman.IsPruneMode()) {
        LogAtInfo("[snapshot] re-enabling NODE_NETWORK services");
        if (node.connman) node.connman->AddLocalServices(NODE_NETWORK);
    }
    LogAtInfo("[snapshot] restarting indexes");
    // The background chainstate's last blocks reach the indexes first, so
    // that each resumes from the snapshot base.
    Assert(node.validation_signals)->SyncWithValidationInterfaceQueue();
    RestartIndexesOnSnapshotChain(node);
    // The wallets the chain went on past can be given those blocks now.
    for (const auto& client : node.chain_clients)
        client->snapshotValidated();
    // Each client's catch-up is queued now: from here on the clients answer
    // for it themselves.
    if (node.chainman) {
        MainLock lock{cs_main};
        node.chainman->m_completion_untold = false;
    }
}

ChainstateLoadResult LoadAndVerify(NodeContext& node, const kernel::CacheSizes& cache_sizes,
                                   const ChainstateLoadOptions& options,
                                   const RecycleIndexCheck& startup_recycle_check)
{
    ChainstateManager& chainman{*node.chainman};
    auto capture{[](auto&& stage) -> ChainstateLoadResult {
        try {
            return stage();
        } catch (const std::exception& e) {
            LogAtError("%s\n", e.what());
            return {ChainstateLoadStatus::FAILED,
                    BilingualFromLiteral(TranslatableLiteral{"Error loading databases"})};
        }
    }};
    g_ui_signals.InitMessage(BilingualFromLiteral(TranslatableLiteral{"Loading block index…"}).translated);
    ChainstateLoadResult result{capture([&] { return LoadChainstate(chainman, cache_sizes, options); })};
    if (std::get<0>(result) != ChainstateLoadStatus::OK) return result;

    if (chainman.m_options.recycle_unclean_start) {
        switch (startup_recycle_check ? startup_recycle_check() : 1) {
        case 0:
            break;
        case 2:
            return {ChainstateLoadStatus::INTERRUPTED, {}};
        case 1:
            return Untranslated(ChainstateLoadStatus::FAILED_FATAL,
                                "Startup recycle index check could not run. Restart to retry.");
        default:
            return Untranslated(ChainstateLoadStatus::INCOMPATIBLE_DATA,
                                "Recycle index check failed after an unclean shutdown. Restart to rebuild "
                                "automatically from blocks, or synchronize a fresh data directory.");
        }
    }
    g_ui_signals.InitMessage(BilingualFromLiteral(TranslatableLiteral{"Verifying blocks…"}).translated);
    bool have_pruned;
    {
        MainLock lock{cs_main};
        have_pruned = chainman.m_blockman.m_have_pruned;
    }
    if (have_pruned && options.verify_depth > MIN_BLOCKS_TO_KEEP) {
        LogAtWarning("pruned datadir may not have more than %d blocks; only checking available blocks\n",
                     MIN_BLOCKS_TO_KEEP);
    }
    result = capture([&] { return CheckLoadedChainstate(chainman, options); });
    if (std::get<0>(result) == ChainstateLoadStatus::OK) {
        LogAtInfo("Block index and chainstate loaded");
        node.notifications->setChainstateLoaded(true);
    }
    return result;
}

/** The failure of a block index database that could not be opened: the
 *  folder and the cause are named. Only -reindex is offered after it (see
 *  OnlyReindexCures): a rebuild of the chainstate reads the block index. */
bilingual_str BlockIndexOpenFailure(const fs::path& folder, const fs::path& blocks_dir,
                                    const dbwrapper_error& e)
{
    bilingual_str text{BilingualFromLiteral(TranslatableLiteral{"Error opening block database"})};
    text += BilingualFromText(tinyformat::FormatToString(
        " '%s' (%s); the chainstate cannot be rebuilt without the block index, only both together",
        fs::PathToUtf8(folder), e.what()));
    // A rebuild of the index reads the block files from the first one on:
    // without it (pruned) none is read, and the whole chain is downloaded.
    std::error_code error;
    if (!fs::exists(blocks_dir / "blk00000.dat", error)) {
        text += BilingualFromText(tinyformat::FormatToString(
            ". The blocks folder '%s' no longer holds the first block file (blk00000.dat), as on a pruned "
            "node: a rebuild with -reindex reads none of the kept block files and downloads the whole "
            "chain again",
            fs::PathToUtf8(blocks_dir)));
    }
    return text;
}

} // namespace

ChainstateLoadResult InitAndLoadChainstate(NodeContext& node, bool do_reindex, bool do_reindex_chainstate,
                                           const kernel::CacheSizes& cache_sizes, const ArgsManager& args,
                                           const RecycleIndexCheck& startup_recycle_check)
{
    Assert(node.notifications)->setChainstateLoaded(false);
    node.mempool.reset();
    node.chainman.reset();
    node.blockman.reset();
    node.validation_cache.reset();

    const CChainParams& chainparams{GetChainParams()};
    kernel::MemPoolOptions mempool_opts{
        .consistency_check_ratio = chainparams.ConsistencyChecksByDefault() ? 1 : 0,
        .signals = node.validation_signals.get(),
    };
    Assert(static_cast<bool>(ApplyArgsManOptions(args, chainparams, mempool_opts)));
    Assert(!node.mempool);
    bilingual_str mempool_error;
    node.mempool = std::make_unique<CTxMemPool>(mempool_opts, mempool_error);
    if (!mempool_error.empty()) return {ChainstateLoadStatus::FAILED_FATAL, mempool_error};

    // The parameter checks already refused a bad value, so this reading holds.
    util::Result<BlockAssemblyOptions> mining_args{BlockAssemblyOptionsFromArgs(args)};
    node.mining_args = *Assert(mining_args);

    LogAtInfo("* Using %.1f MiB for in-memory UTXO set (plus up to %.1f MiB of unused mempool space)",
              static_cast<double>(cache_sizes.coins_cache_bytes) / MIB,
              static_cast<double>(mempool_opts.size_limit_bytes) / MIB);

    const fs::path datadir{args.GetNetworkDataDir()};
    ChainstateManager::Options chainman_opts{.datadir = datadir, .signals = node.validation_signals.get()};
    Assert(static_cast<bool>(ApplyArgsManOptions(args, datadir, chainman_opts)));
    const bool recycling{chainparams.GetConsensus().recycling_enabled};
    if (recycling && PathExists(HeldFolderPlace{datadir}.File(RECYCLE_CORRUPT_MARKER_FILE))) {
        chainman_opts.automatic_recycle_recovery = true;
        LogAtWarning("Recycle corruption detected: rebuilding block index and chainstate from blocks before "
                     "resuming\n");
    }

    BlockManager::Options blockman_opts{
        .chainparams = chainparams,
        .xor_blocks = true,
        .prune_target_bytes = 0,
        .fastprune = false,
        .blocks_path = args.GetBlocksDir(),
        .notifications = *node.notifications,
        .tree_db_params = DBParams{.path = BlockTreeDirectory(datadir),
                                   .cache_size = cache_sizes.block_index_db_bytes,
                                   .memory_only = false,
                                   .wipe_existing = do_reindex,
                                   .locked_folder = datadir},
        // Kept in the blocks folder's record: an older copy of this data
        // folder's index is told by it before it writes over newer blocks.
        .index_written =
            [&args](const std::vector<std::pair<int, uint64_t>>& files) {
                std::vector<IndexedEnd> indexed;
                for (const auto& [file, bytes] : files)
                    indexed.push_back(IndexedEnd{file, bytes});
                RecordIndexedEnd(args, indexed);
            },
        // Read before anything is written: the start records the folder's
        // owner anew once its index is loaded.
        .blocks_indexed_before = BlocksFolderRecordsIndexedBlocks(args),
    };
    Assert(static_cast<bool>(ApplyArgsManOptions(args, blockman_opts)));
    Assert(!node.chainman);
    // A marker this start writes goes again when the block index turns out
    // to be another running node's: that node would take it for its own.
    const bool marker_was_there{ReindexPending(args)};
    // The blocks folder's key is judged before the rebuild is recorded: a
    // -reindex refused for it (block files another node's key wrote, say)
    // has changed nothing, and must not be taken up by the next plain start,
    // which would then remove a pruned node's block files.
    if (do_reindex && !marker_was_there) {
        try {
            (void)InitBlocksdirXorKey(blockman_opts);
        } catch (const std::exception& e) {
            return Untranslated(
                ChainstateLoadStatus::FAILED_FATAL,
                tinyformat::FormatToString("Failed to initialize ChainstateManager: %s", e.what()));
        }
    }
    if (do_reindex) {
        // What the index recorded of the block files is kept in the marker
        // before the wipe: a node stopped after the wipe, before the
        // rebuilt index holds it, would read every file in the folder as
        // its own (another node's moved in among them). A marker of an
        // earlier start holds it already; the index may be wiped by now.
        std::string unreadable;
        std::optional<kernel::WipedIndexRecord> wiped{
            marker_was_there ? ReadReindexPendingRecord(args, unreadable) : std::nullopt};
        if (!unreadable.empty()) {
            // Without it the rebuild would read every file in the blocks
            // folder as the node's, another node's moved in since too.
            return Untranslated(
                ChainstateLoadStatus::FAILED_FATAL,
                tinyformat::FormatToString(
                    "The rebuild of the block index an earlier start began is recorded in '%s', which cannot "
                    "be "
                    "read (%s); without that record the rebuild cannot tell this node's block and undo files "
                    "from another node's. Move any block or undo files that are not this node's out of '%s', "
                    "then remove '%s' and start with -reindex.",
                    fs::PathToUtf8(datadir / REINDEX_PENDING_MARKER), unreadable,
                    fs::PathToUtf8(args.BlocksDirPath()), fs::PathToUtf8(datadir / REINDEX_PENDING_MARKER)));
        }
        if (!wiped) {
            wiped = BlockManager::StoredRecord(
                BlockManager::RecordedFilesBeforeWipe(blockman_opts.tree_db_params));
        }
        if (!MarkReindexPending(args, wiped)) {
            return Untranslated(ChainstateLoadStatus::FAILED_FATAL,
                                "Cannot record the rebuild of the block index; see the debug log");
        }
        blockman_opts.wiped_index_record = std::move(wiped);
    }

    try {
        if (auto result{CreateChainstateManager(node, args, std::move(chainman_opts), blockman_opts)}) {
            return *result;
        }
    } catch (const dbwrapper_directory_error& e) {
        return DatabaseDirectoryFailure(
            BilingualFromLiteral(TranslatableLiteral{"Error opening block database"}), e);
    } catch (const dbwrapper_held_error& e) {
        // No rebuild helps: the index is in use, and stays as it is.
        if (do_reindex && !marker_was_there) ClearReindexPending(args);
        return Untranslated(
            ChainstateLoadStatus::FAILED_FATAL,
            tinyformat::FormatToString(
                "Cannot open the block index '%s': another node runs on this data directory (its lock files "
                "were removed or replaced while it runs); stop that node, or start this one on another data "
                "directory.",
                fs::PathToUtf8(BlockTreeDirectory(datadir))));
    } catch (const dbwrapper_error& e) {
        LogAtError("%s", e.what());
        return {ChainstateLoadStatus::FAILED,
                BlockIndexOpenFailure(BlockTreeDirectory(datadir), blockman_opts.blocks_path, e)};
    } catch (const std::exception& e) {
        return Untranslated(
            ChainstateLoadStatus::FAILED_FATAL,
            tinyformat::FormatToString("Failed to initialize ChainstateManager: %s", e.what()));
    }
    ChainstateManager& chainman{*node.chainman};
    if (chainman.GetInterrupt().IsSet()) return {ChainstateLoadStatus::INTERRUPTED, {}};
    chainman.m_target_reached_callback = [&node] { OnSnapshotCompleted(node); };

    const ChainstateLoadOptions options{
        .mempool = Assert(node.mempool.get()),
        .coins_db_memory_only = false,
        .rebuild_coins_db = do_reindex || do_reindex_chainstate,
        .prune_mode = chainman.m_blockman.IsPruneMode(),
        .require_full_check = args.IsOptionSet("-checkblocks") || args.IsOptionSet("-checklevel"),
        .verify_depth = args.GetInt64Option("-checkblocks", 6),
        .verify_level = args.GetInt64Option("-checklevel", 3),
        .coins_read_error_hook =
            [] {
                g_ui_signals.ThreadSafeMessageBox(
                    BilingualFromLiteral(TranslatableLiteral{"Error reading from database, shutting down."}),
                    UserInterfaceSignals::STYLE_ERROR);
            },
    };
    // The rebuilt block index now carries its reindexing flag and the coins
    // database is new; the marker stays until the index folders are wiped
    // too (the caller clears it then).
    ChainstateLoadResult result{LoadAndVerify(node, cache_sizes, options, startup_recycle_check)};
    // Only now is the blocks folder this node's: its index loaded there (or
    // its rebuild from there begun). A start refused or failed before this
    // leaves the folders' records as they were.
    if (std::get<0>(result) == ChainstateLoadStatus::OK) {
        RecordBlocksFolderOwner(args, /*rebuilding=*/!chainman.m_blockman.m_files_indexed);
    }
    return result;
}

} // namespace node
