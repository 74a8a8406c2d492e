#include <node/init/import_thread.h>

#include <common/options/args.h>
#include <compat/files.h>
#include <node/fees/fee_estimator_manager.h>
#include <node/init/index_sync_start.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/kernel_notifications.h>
#include <node/kernel/validation_lock.h>
#include <node/kvstore/held_store.h>
#include <node/mempool/mempool_persist.h>
#include <node/mempool/txmempool.h>
#include <node/validation/block_import.h>
#include <node/validation/chainstate.h>
#include <node/validation/mempool_accept.h>
#include <node/validation/recycle_check.h>
#include <util/base/check.h>
#include <util/files/fs_helpers.h>
#include <util/files/own_file.h>
#include <util/logging/logging.h>
#include <util/strings/translation.h>
#include <util/threads/signalinterrupt.h>
#include <util/threads/sync.h>
#include <util/threads/thread.h>

#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace node {
namespace {

/** Removes the marker of a completed rebuild, in the data directory this
 *  process locked wherever it lies now. A marker that cannot be removed is
 *  logged and stays, so the next start rebuilds again. */
void RemoveCorruptionMarker(const fs::path& datadir)
{
    std::error_code ec;
    fs::remove(HeldFolderPlace{datadir}.File(RECYCLE_CORRUPT_MARKER_FILE), ec);
    if (ec) LogAtError("Cannot remove recycle corruption marker: %s\n", ec.message());
}

void LoadSavedMempool(ChainstateManager& chainman, const ArgsManager& args, Chainstate& chainstate,
                      CTxMemPool& pool, FeeRateEstimatorManager* fee_estimator_man)
{
    const fs::path name{MempoolFilePath(args)};
    // Read in the data folder this node locked, wherever it lies now: a
    // folder put under its name since then is not read from.
    const HeldFolderPlace place{name.parent_path()};
    const fs::path reached{place.File(name.filename())};
    const fs::path shown{place.CurrentPath() / name.filename()};
    const fs::path path{MempoolPersistenceEnabled(args) ? reached : fs::path{}};
    if (path.empty()) {
        // No file is read: a later savemempool takes only a free name (or
        // the file it wrote itself), never a file found there.
        PinUnreadMempoolFile(name, reached);
    } else {
        // The dumps of this run replace only the file read here (or the one
        // they write later), never one put under its name while the node runs.
        compat::PinSavedFileReachedBy(fs::PathToUtf8(name), fs::PathToUtf8(reached));
        // A dump that ended before its install left its temporary beside
        // the file: the node's own dumps (of either version) go, anything
        // else stays.
        RemoveTemporariesOfSaves(path, MAX_TEXT_FILE_READ_SIZE,
                                 BeginsWithForm({LittleEndianBytes(MEMPOOL_DUMP_VERSION_NO_XOR_KEY),
                                                 LittleEndianBytes(MEMPOOL_DUMP_VERSION)}));
    }
    std::string failure;
    bool found{false};
    const bool loaded{LoadMempool(pool, path, MempoolLoadAcceptor(chainstate, shown), chainman.GetInterrupt(),
                                  ImportMempoolOptions{.use_current_time = false,
                                                       .apply_fee_delta_priority = true,
                                                       .apply_unbroadcast_set = true,
                                                       .failure = &failure,
                                                       .shown_path = shown,
                                                       .saved_path = name,
                                                       .file_found = &found})};
    // A file that was there and could not be read whole: the log says how
    // much of it the mempool took (a first start has no file to name).
    if (!loaded && !failure.empty() && found) LogAtWarning("%s\n", failure);
    // Statistics of mined blocks compare them with a mempool that is not
    // there after a failed load; the mempool estimator drops them.
    if (fee_estimator_man && !loaded && !chainman.GetInterrupt().IsSet()) fee_estimator_man->MempoolLoadFailed();
    // A load that was cut short by shutdown is not a tried load: nothing is
    // dumped over the file then.
    pool.SetInitialLoadFinished(!chainman.GetInterrupt().IsSet());
}

} // namespace

void ImportThreadBody(ChainstateManager& chainman, const ArgsManager& args, NodeContext& node,
                      std::vector<fs::path> import_paths, bool do_reindex, bool do_reindex_chainstate)
{
    ImportBlocks(chainman, import_paths);
    const bool interrupted{chainman.GetInterrupt().IsSet()};
    if (!interrupted && chainman.m_blockman.m_files_indexed.load() && (do_reindex || do_reindex_chainstate)) {
        RemoveCorruptionMarker(args.GetNetworkDataDir());
    }
    if (node.notifications) {
        LockGuard lock{node.notifications->m_tip_block_mutex};
        node.notifications->m_tip_block_cv.notify_all();
    }
    {
        MainLock lock{cs_main};
        chainman.UpdateIBDStatus();
    }
    if (args.GetBoolOption("-stopafterblockimport", false)) {
        LogAtInfo("Stopping after block import");
        Assert(node.shutdown_request);
        if (!node.shutdown_request())
            LogAtError("Failed to send shutdown signal after finishing block import\n");
        return;
    }
    if (!StartIndexBackgroundSync(node)) {
        // The refusal that stopped the start is already shown: the node
        // stops with a failure and no second, internal-error message.
        LogAtError("Failed to start indexes, shutting down…");
        node.exit_status.store(1);
        Assert(node.shutdown_request);
        if (!node.shutdown_request()) LogAtError("Failed to send shutdown signal\n");
        return;
    }
    Chainstate& chainstate{chainman.GetCurrentChainstate()};
    if (chainstate.m_mempool) {
        LoadSavedMempool(chainman, args, chainstate, *chainstate.m_mempool, node.fee_estimator_man.get());
    }
}

std::vector<fs::path> ImportPaths(const ArgsManager& args)
{
    std::vector<fs::path> paths;
    for (const std::string& path : args.GetStringOptionList("-loadblock")) {
        paths.emplace_back(path);
    }
    return paths;
}

void StartInitLoadThread(NodeContext& node, std::vector<fs::path> import_paths, bool do_reindex,
                         bool do_reindex_chainstate)
{
    ChainstateManager& chainman{*Assert(node.chainman)};
    const ArgsManager& args{*Assert(node.args)};
    node.init_load_thread = std::thread{util::TraceThread, "initload",
                                        [&chainman, &args, &node, paths = std::move(import_paths), do_reindex,
                                         do_reindex_chainstate]() mutable {
                                            ImportThreadBody(chainman, args, node, std::move(paths),
                                                             do_reindex, do_reindex_chainstate);
                                        }};
}

} // namespace node
