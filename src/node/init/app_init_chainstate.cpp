// The chainstate stage of start-up: the cache split, the load of the block
// index and the chainstates (with one offered rebuild), the peer manager,
// the optional indexes, the wallets, the service bits and pruning, the
// disk-space checks, -blocknotify, the "initload" thread and the wait for
// the first tip.
#include <node/init/app_init_main.h>

#include <common/blockfilter/blockfilter.h>
#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/net/service_flags.h>
#include <common/options/args.h>
#include <consensus/chain/chain.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/storage_options.h>
#include <node/fees/estimator_files.h>
#include <node/fees/fee_estimator_manager.h>
#include <node/index/blockfilterindex.h>
#include <node/index/coinstatsindex.h>
#include <node/index/txindex.h>
#include <node/index/txospenderindex.h>
#include <node/init/chainstate_startup.h>
#include <node/init/import_thread.h>
#include <node/init/parameter_validation.h>
#include <node/init/periodic_tasks.h>
#include <node/init/process_context.h>
#include <node/init/reindex_marker.h>
#include <node/interfaces/chain.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/daemon_defaults.h>
#include <node/kernel/kernel_notifications.h>
#include <node/kernel/notify_commands.h>
#include <node/kernel/signals.h>
#include <node/kernel/ui_interface.h>
#include <node/kernel/validation_lock.h>
#include <node/kvstore/dbwrapper.h>
#include <node/kvstore/held_store.h>
#include <node/mempool/txmempool.h>
#include <node/p2p/peerman.h>
#include <node/validation/chainstate.h>
#include <node/validation/recycle_check.h>
#include <util/base/check.h>
#include <util/base/syserror.h>
#include <util/files/fs.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/strings/translation.h>
#include <util/threads/scheduler.h>
#include <util/threads/signalinterrupt.h>
#include <util/threads/sync.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr double MIB{1048576.0};
constexpr uint64_t GIB{1073741824};
//! How often the wait for the first tip looks at the shutdown signal, which
//! raises no condition of its own.
constexpr std::chrono::milliseconds FIRST_TIP_POLL{100};

double InMiB(size_t bytes) { return static_cast<double>(bytes) / MIB; }

void LogCacheConfiguration(const ArgsManager& args, const node::CachePlan& plan)
{
    LogAtInfo("Cache configuration:");
    LogAtInfo("* Using %.1f MiB for block index database", InMiB(plan.kernel.block_index_db_bytes));
    if (args.GetBoolOption("-txindex", node::DEFAULT_TXINDEX)) {
        LogAtInfo("* Using %.1f MiB for transaction index database", InMiB(plan.index.txindex_bytes));
    }
    if (args.GetBoolOption("-txospenderindex", node::DEFAULT_TXOSPENDERINDEX)) {
        LogAtInfo("* Using %.1f MiB for transaction output spender index database",
                  InMiB(plan.index.txospender_index_bytes));
    }
    for (const BlockFilterType filter_type : g_enabled_filter_types) {
        LogAtInfo("* Using %.1f MiB for %s block filter index database", InMiB(plan.index.filter_index_bytes),
                  BlockFilterTypeToName(filter_type));
    }
    LogAtInfo("* Using %.1f MiB for chain state database", InMiB(plan.kernel.coins_db_bytes));
}

/** -reindex, or the corruption marker on a recycling network. */
bool ReadReindexFlag(const ArgsManager& args)
{
    if (args.GetBoolOption("-reindex", false)) return true;
    if (node::ReindexPending(args)) {
        LogAtInfo("A rebuild of the block index was asked for and not yet begun; rebuilding");
        return true;
    }
    if (!GetChainParams().GetConsensus().recycling_enabled) return false;
    std::error_code ec;
    return fs::exists(HeldFolderPlace{args.GetNetworkDataDir()}.File(node::RECYCLE_CORRUPT_MARKER_FILE),
                      ec) &&
           !ec;
}

/** Whether only downloading the blocks again (-reindex) may cure a load
 *  failure: the node has pruned block files (rebuilding the chainstate from
 *  the blocks on disk cannot), or prunes (which refuses -reindex-chainstate).
 *  Also when the block index cannot serve a rebuild of the chainstate: it
 *  records a block its file does not hold, or no block at all while the
 *  folder holds some (only a rebuild of the index reads them), or this
 *  start moved block files aside (a rebuild of the chainstate would write
 *  a new first file at the name the text tells to rename one back to). */
bool OnlyReindexCures(const node::NodeContext& node, const ArgsManager& args)
{
    // Asked of the options: a load that failed early has no block manager.
    if (args.GetInt64Option("-prune", 0) != 0) return true;
    // A load fails for a rebuild to cure before the chain manager exists
    // only when the block index database cannot be opened: a chainstate
    // rebuild reads that index, so only -reindex helps.
    if (!node.chainman) return true;
    const node::BlockManager& blockman{node.chainman->m_blockman};
    MainLock lock{cs_main};
    return blockman.m_have_pruned || blockman.m_block_data_unreadable || blockman.m_blocks_unindexed ||
           !blockman.m_set_aside_at_load.empty();
}

/** Asks whether to rebuild after a load failure that a rebuild may cure;
 *  the daemon's console handler declines and prints how to recover, with
 *  -reindex alone when `reindex_only`. */
bool AcceptRebuild(const ArgsManager& args, const bilingual_str& error, bool reindex_only)
{
    if (args.IsTestOptionEnabled("reindex_after_failure_noninteractive_yes")) return true;
    bilingual_str message{error};
    message += BilingualFromText(".\n\n");
    message += BilingualFromLiteral(TranslatableLiteral{"Do you want to rebuild the databases now?"});
    const std::string noninteractive{
        error.untranslated + (reindex_only ? ".\nPlease restart with -reindex to recover."
                                           : ".\nPlease restart with -reindex or -reindex-chainstate to "
                                             "recover.")};
    return g_ui_signals.ThreadSafeQuestion(message, noninteractive,
                                           UserInterfaceSignals::STYLE_ERROR | UserInterfaceSignals::BUTTON_ABORT);
}

/** The load with its one offered rebuild. False when start-up is to end
 *  with an error (reported); `state.ended_early` when a shutdown came. */
bool LoadChainstateWithRetry(node::NodeContext& node, const ArgsManager& args, const kernel::CacheSizes& sizes,
                             bool& do_reindex, bool do_reindex_chainstate, AppInitState& state)
{
    Assert(!node.mempool);
    Assert(!node.chainman);
    const node::RecycleIndexCheck recycle_check{
        [&node] { return static_cast<int32_t>(Assert(node.chainman)->CheckRecycleIndexAutomatically()); }};
    auto [status, error]{
        node::InitAndLoadChainstate(node, do_reindex, do_reindex_chainstate, sizes, args, recycle_check)};
    if (status == node::ChainstateLoadStatus::FAILED && !do_reindex && !ShutdownRequested(node)) {
        if (!AcceptRebuild(args, error, OnlyReindexCures(node, args))) return false;
        do_reindex = true;
        if (!Assert(node.shutdown_signal)->Reset()) {
            LogAtError("Internal error: failed to reset shutdown signal.\n");
        }
        std::tie(status, error) =
            node::InitAndLoadChainstate(node, do_reindex, do_reindex_chainstate, sizes, args, recycle_check);
    }
    if (status != node::ChainstateLoadStatus::OK && status != node::ChainstateLoadStatus::INTERRUPTED) {
        return ReportInitError(error);
    }
    if (ShutdownRequested(node)) {
        LogAtInfo("Shutdown requested. Exiting.");
        state.ended_early = true;
    }
    return true;
}

/** The fee-estimation options, then the estimator manager over the mempool
 *  and the chainstate, flushed every hour and told of every mempool and
 *  block event. */
bool SetUpFeeEstimation(node::NodeContext& node, const ArgsManager& args)
{
    const CChainParams& params{GetChainParams()};
    if (args.GetBoolOption("-acceptstalefeeestimates", node::DEFAULT_ACCEPT_STALE_FEE_ESTIMATES) &&
        params.GetChainType() != ChainType::Regtest) {
        return ReportInitError(tinyformat::FormatBilingual(
            TranslatableFormat{"acceptstalefeeestimates is not supported on %s chain."},
            params.GetChainTypeName()));
    }
    MaybeMigrateLegacyFeeEstimates(args);
    CTxMemPool* const mempool{Assert(node.mempool.get())};
    Assert(!node.fee_estimator_man);
    node.fee_estimator_man = std::make_unique<FeeRateEstimatorManager>(
        BlockPolicyEstimatesFilePath(args),
        args.GetBoolOption("-acceptstalefeeestimates", node::DEFAULT_ACCEPT_STALE_FEE_ESTIMATES),
        MempoolEstimatorFilePath(args), mempool, node.chainman.get());
    FeeRateEstimatorManager* const manager{node.fee_estimator_man.get()};
    Assert(node.scheduler)->scheduleEvery([manager] { manager->FlushEstimates(); }, node::FEE_FLUSH_PERIOD);
    Assert(node.validation_signals)->RegisterValidationInterface(manager);
    return true;
}

void MakePeerManager(node::NodeContext& node, const PeerManager::Options& options)
{
    Assert(node.notifications);
    Assert(!node.peerman);
    node.peerman = PeerManager::make(*Assert(node.connman), *Assert(node.addrman), node.banman.get(),
                                     *Assert(node.chainman), *Assert(node.mempool), *Assert(node.warnings),
                                     options);
    Assert(node.validation_signals)->RegisterValidationInterface(node.peerman.get());
}

/** Advertises full blocks unless pruning; prunes at once when pruning and
 *  the block files are indexed. */
void ApplyServiceBitsAndPruning(ChainstateManager& chainman)
{
    if (!chainman.m_blockman.IsPruneMode()) {
        bool background_sync{false};
        {
            MainLock lock{cs_main};
            background_sync = chainman.HistoricalChainstate() != nullptr;
        }
        if (background_sync) {
            LogAtInfo("Running node in NODE_NETWORK_LIMITED mode until snapshot background sync completes");
        } else {
            LogAtInfo("Setting NODE_NETWORK in non-prune mode");
            g_local_services = NodeServices(g_local_services | NODE_NETWORK);
        }
        return;
    }
    if (!chainman.m_blockman.m_files_indexed.load()) return;
    MainLock lock{cs_main};
    for (const auto& chainstate : chainman.m_chainstates) {
        g_ui_signals.InitMessage(BilingualFromLiteral(TranslatableLiteral{"Pruning blockstore…"}).translated);
        chainstate->PruneAndFlush();
    }
}

/** The free space look of start-up: through the folder this node locked
 *  for `dir` (its volume, whatever has since become of its name). A look
 *  that cannot be made ends the start with a text naming the folder and the
 *  cause. */
std::optional<bool> StartHasFreeDiskSpace(const fs::path& dir, uint64_t additional_bytes = 0)
{
    const FreeSpaceLook look{LookAtFreeDiskSpace(dir, additional_bytes)};
    if (look != FreeSpaceLook::Unknown) return look == FreeSpaceLook::Enough;
    const std::string cause{SystemErrorText(errno)};
    ReportInitError(tinyformat::FormatBilingual(
        TranslatableFormat{"Error: Cannot tell the free disk space of the folder %s: %s"},
        "\"" + fs::PathToUtf8(HeldFolderPlace{dir}.CurrentPath()) + "\"", cause));
    return std::nullopt;
}

bool CheckDiskSpace(const ArgsManager& args, ChainstateManager& chainman, bool rebuild)
{
    for (const fs::path& dir : {args.GetNetworkDataDir(), args.GetBlocksDir()}) {
        const std::optional<bool> enough{StartHasFreeDiskSpace(dir)};
        if (!enough) return false;
        if (!*enough) {
            // Told here: the flushes on the way out meet the same shortage.
            chainman.m_blockman.NoteDiskSpaceTooLowTold();
            return ReportInitError(tinyformat::FormatBilingual(TranslatableFormat{"Error: Disk space is low for %s"},
                                                               "\"" + fs::PathToUtf8(dir) + "\""));
        }
    }
    int height{0};
    {
        MainLock lock{cs_main};
        height = chainman.CurrentChainstate().m_chain.Height();
    }
    if (rebuild || height > 1) return true;
    const uint64_t assumed_gb{GetChainParams().ExpectedBlockchainSize()};
    uint64_t needed{assumed_gb * GIB};
    if (chainman.m_blockman.IsPruneMode()) needed = std::min(needed, chainman.m_blockman.PruneTargetBytes());
    const std::optional<bool> enough{StartHasFreeDiskSpace(args.GetBlocksDir(), needed)};
    if (!enough) return false;
    if (!*enough) {
        ReportInitWarning(tinyformat::FormatBilingual(
            TranslatableFormat{"Disk space for %s may not accommodate the block files. Approximately %u GB of "
                               "data will be stored in this directory."},
            "\"" + fs::PathToUtf8(args.GetBlocksDir()) + "\"", assumed_gb));
    }
    return true;
}

/** Waits until a tip is known or a shutdown is requested; true for a tip. */
bool WaitForFirstTip(node::NodeContext& node)
{
    node::KernelNotifications& notifications{*Assert(node.notifications)};
    UniqueLock lock{notifications.m_tip_block_mutex};
    while (!notifications.ReadNotifiedTip() && !ShutdownRequested(node)) {
        notifications.m_tip_block_cv.wait_for(lock, FIRST_TIP_POLL);
    }
    return !ShutdownRequested(node);
}

} // namespace

bool AppInitIndexes(node::NodeContext& node, const node::IndexCacheBytes& cache, bool do_reindex)
{
    // Each index gets a chain interface of its own, lives on disk, and is
    // wiped by a rebuild of the block index.
    const ArgsManager& args{*Assert(node.args)};
    Assert(node.indexes.empty());
    const auto make_chain{[&node] { return interfaces::MakeChain(node); }};
    // A database that cannot be opened is refused with the index it belongs
    // to and the ways out.
    const auto open{[](const std::string& name, const fs::path& folder, const auto& create) {
        try {
            create();
            return true;
        } catch (const dbwrapper_directory_error& e) {
            // Not damaged: its folder cannot be made, which no rebuild mends.
            return ReportInitError(BilingualFromText(
                tinyformat::FormatToString("The %s cannot be started: %s", name, e.what())));
        } catch (const dbwrapper_error& e) {
            LogAtError("%s: %s", name, e.what());
            return ReportInitError(DamagedIndexError(name, folder, DamagedDatabaseDetail(e)));
        }
    }};
    if (args.GetBoolOption("-txindex", node::DEFAULT_TXINDEX)) {
        if (!open("txindex", TxIndexDirectory(), [&] {
                g_txindex = std::make_unique<TxIndex>(make_chain(), cache.txindex_bytes, /*f_memory=*/false,
                                                      do_reindex);
            })) {
            return false;
        }
        node.indexes.push_back(g_txindex.get());
    }
    if (args.GetBoolOption("-txospenderindex", node::DEFAULT_TXOSPENDERINDEX)) {
        if (!open("txospenderindex", TxoSpenderIndex::Folder(), [&] {
                g_output_spender_index = std::make_unique<TxoSpenderIndex>(
                    make_chain(), cache.txospender_index_bytes, /*f_memory=*/false, do_reindex);
            })) {
            return false;
        }
        node.indexes.push_back(g_output_spender_index.get());
    }
    for (const BlockFilterType filter_type : g_enabled_filter_types) {
        if (!open(BlockFilterTypeToName(filter_type) + " block filter index",
                  BlockFilterIndex::Folder(filter_type), [&] {
                      CreateBlockFilterIndex(make_chain, filter_type, cache.filter_index_bytes,
                                             /*f_memory=*/false, do_reindex);
                  })) {
            return false;
        }
        node.indexes.push_back(Assert(FindBlockFilterIndex(filter_type)));
    }
    if (args.GetBoolOption("-coinstatsindex", node::DEFAULT_COINSTATSINDEX)) {
        if (!open("coinstatsindex", CoinStatsIndex::Folder(), [&] {
                g_coin_statistics_index = std::make_unique<CoinStatsIndex>(make_chain(), /*n_cache_size=*/0,
                                                                           /*f_memory=*/false, do_reindex);
            })) {
            return false;
        }
        node.indexes.push_back(g_coin_statistics_index.get());
    }
    for (BaseIndex* index : node.indexes) {
        if (!index->Initialize()) return false;
    }
    return true;
}

bool AppInitChainstate(node::NodeContext& node, AppInitState& state,
                       interfaces::BlockAndHeaderTipInfo* /*tip_info*/)
{
    const ArgsManager& args{*Assert(node.args)};
    node::WarnIfDbCacheTooLarge(args, ReportInitWarning);
    const node::CachePlan cache_plan{node::ComputeCacheSizes(args, g_enabled_filter_types.size())};
    LogCacheConfiguration(args, cache_plan);

    bool do_reindex{ReadReindexFlag(args)};
    const bool do_reindex_chainstate{args.GetBoolOption("-reindex-chainstate", false)};
    if (!LoadChainstateWithRetry(node, args, cache_plan.kernel, do_reindex, do_reindex_chainstate, state)) {
        return false;
    }
    if (state.ended_early) return true;

    ChainstateManager& chainman{*Assert(node.chainman)};
    node.chainstate_ready = true;

    PeerManager::Options peer_options;
    ApplyPeerManagerArgs(args, peer_options);
    if (!peer_options.ignore_incoming_txs && !SetUpFeeEstimation(node, args)) return false;
    MakePeerManager(node, peer_options);

    if (!AppInitIndexes(node, cache_plan.index, do_reindex)) return false;
    // Every database the rebuild wipes is wiped now: the rebuilt block index
    // carries its reindexing flag and the index folders are new. Until here
    // a stopped start must begin the rebuild again, or the next start would
    // keep the old index folders beside the wiped block index.
    if (do_reindex) node::ClearReindexPending(args);
    for (const auto& client : node.chain_clients) {
        if (!client->loadStartupWallets()) return false;
    }

    ApplyServiceBitsAndPruning(chainman);
    if (!CheckDiskSpace(args, chainman, do_reindex || do_reindex_chainstate)) return false;

    if (const std::string command{args.GetStringOption("-blocknotify", "")}; !command.empty()) {
        node::ConnectBlockNotify(command);
    }
    node::StartInitLoadThread(node, node::ImportPaths(args), do_reindex, do_reindex_chainstate);

    if (!WaitForFirstTip(node)) {
        state.ended_early = true;
        return true;
    }
    int best_height{0};
    std::chrono::seconds tip_time{0};
    {
        MainLock lock{cs_main};
        const CBlockIndex* tip{Assert(chainman.ActiveTip())};
        LogAtInfo("block tree size = %u", chainman.m_blockman.m_block_index.size());
        best_height = tip->nHeight;
        tip_time = std::chrono::seconds{tip->nTime};
    }
    LogAtInfo("nBestHeight = %d", best_height);
    node.peerman->SetBestBlock(best_height, tip_time);
    return true;
}
