#include <node/init/shutdown.h>

#include <common/chainparams/chainparams.h>
#include <common/keys/key.h>
#include <common/options/args.h>
#include <compat/files.h>
#include <consensus/chain/chain.h>
#include <node/blockstorage/blockmanager.h>
#include <node/fees/fee_estimator_manager.h>
#include <node/http/httpserver.h>
#include <node/index/blockfilterindex.h>
#include <node/index/coinstatsindex.h>
#include <node/index/txindex.h>
#include <node/index/txospenderindex.h>
#include <node/init/chainstate_startup.h>
#include <node/init/kernel_context.h>
#include <node/init/pidfile.h>
#include <node/interfaces/chain.h>
#include <node/interfaces/init.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/kernel_notifications.h>
#include <node/kernel/notify_commands.h>
#include <node/kernel/signals.h>
#include <node/kernel/validation_lock.h>
#include <node/kvstore/held_store.h>
#include <node/mempool/mempool_persist.h>
#include <node/mempool/txmempool.h>
#include <node/net/addrman.h>
#include <node/net/banman.h>
#include <node/net/connman.h>
#include <node/net/mapport.h>
#include <node/net/netgroup.h>
#include <node/net/torcontroller.h>
#include <node/p2p/peerman.h>
#include <node/rest/rest.h>
#include <node/rpc/httprpc.h>
#include <node/rpc/mining.h>
#include <node/rpc/server.h>
#include <node/validation/chainstate.h>
#include <node/validation/script_check.h>
#include <util/base/check.h>
#include <util/logging/logging.h>
#include <util/process/command_interrupt.h>
#include <util/threads/scheduler.h>
#include <util/threads/sync.h>
#include <util/threads/threadnames.h>

#include <mutex>
#include <system_error>

namespace node {
namespace {

Mutex& ShutdownMutex()
{
    static Mutex mutex;
    return mutex;
}

void StopRecycleCheckThread(NodeContext& node)
{
    {
        LockGuard lock{node.recycle_check_mutex};
        node.recycle_check_stop = true;
    }
    node.recycle_check_cv.notify_all();
    if (node.recycle_check_thread.joinable()) node.recycle_check_thread.join();
}

/** Whether every chainstate's coins database holds exactly its tip, so
 *  that the run can be certified as clean. Caller holds cs_main. */
bool ChainstatesAreClean(const ChainstateManager& chainman)
{
    AssertLockHeld(cs_main);
    for (const auto& chainstate : chainman.m_chainstates) {
        if (!chainstate->m_coins_views) return false;
        CCoinsViewDB& db{chainstate->CoinsDB()};
        if (!db.GetFlushHeads().empty()) return false;
        const CBlockIndex* tip{chainstate->m_chain.Tip()};
        if (tip == nullptr) continue;
        Assert(tip->phashBlock != nullptr);
        if (db.GetBestBlock() != *tip->phashBlock) return false;
    }
    return true;
}

/** Removes the session marker and makes the removal durable; a marker that
 *  cannot be removed stays, so the next start treats the run as unclean.
 *  The marker is the one in the data directory this process locked,
 *  wherever it lies now: another node's folder put under its name keeps
 *  its own marker. */
void RemoveUncleanMarker(const fs::path& datadir)
{
    const HeldFolderPlace place{datadir};
    std::error_code ec;
    if (!fs::remove(place.File(RECYCLE_UNCLEAN_MARKER), ec)) {
        if (ec) LogAtError("Cannot remove recycle session marker: %s\n", ec.message());
        return;
    }
    if (!compat::SyncDirectory(fs::PathToUtf8(place.Through()))) {
        LogAtError("Cannot commit removal of recycle session marker\n");
    }
}

void FlushChainstates(ChainstateManager& chainman, bool destroy_views)
{
    MainLock lock{cs_main};
    for (const auto& chainstate : chainman.m_chainstates) {
        if (!chainstate->CanFlushToDisk()) continue;
        chainstate->ForceFlushStateToDisk();
        if (destroy_views) chainstate->m_coins_views.reset();
    }
}

} // namespace

void InterruptNode(NodeContext& node)
{
    if (node.args) RunShutdownNotify(*node.args);
    if (node.notifications) {
        LockGuard lock{node.notifications->m_tip_block_mutex};
        node.notifications->m_tip_block_cv.notify_all();
    }
    InterruptHTTPServer();
    InterruptHTTPRPC();
    InterruptREST();
    InterruptRPC();
    // A signer program that an RPC worker waits for must not hold shutdown.
    ShutdownCommandInterrupt().Interrupt();
    if (node.tor_controller) node.tor_controller->Interrupt();
    InterruptPortMapping();
    if (node.connman) node.connman->Interrupt();
    for (BaseIndex* index : node.indexes)
        index->Interrupt();
}

void Shutdown(NodeContext& node)
{
    std::unique_lock shutdown_lock{ShutdownMutex(), std::try_to_lock};
    if (!shutdown_lock.owns_lock()) return;
    LogAtInfo("Shutdown in progress...");
    const ArgsManager& args{*Assert(node.args)};
    util::RenameCurrentThread("shutoff");
    if (node.mempool) node.mempool->BumpUpdateCounter();

    StopHTTPRPC();
    UnregisterRESTHandlers();
    StopRPC();
    StopHTTPServer();
    // The workers are joined: no call uses the template any more, and it
    // must go before the mining interface and the chainstate it points into.
    ReleaseBlockTemplateCache();
    for (const auto& client : node.chain_clients) {
        if (client) client->stopAllWallets();
    }
    StopPortMapping();
    if (node.peerman && node.validation_signals) {
        node.validation_signals->RemoveValidationInterface(node.peerman.get());
    }
    if (node.connman) {
        node.connman->JoinThreads();
        node.connman->StopNodes();
    }
    node.tor_controller.reset();

    // The threads that use the network components end before those go.
    StopRecycleCheckThread(node);
    if (node.init_load_thread.joinable()) node.init_load_thread.join();
    if (node.scheduler) node.scheduler->stop();
    node.peerman.reset();
    node.connman.reset();
    node.banman.reset();
    node.addrman.reset();
    node.netgroupman.reset();

    if (node.mempool && node.mempool->InitialLoadFinished() && MempoolPersistenceEnabled(args)) {
        DumpMempool(*node.mempool, MempoolFilePath(args), CreateUnnamedTemporaryFileBeside,
                    /*skip_file_commit=*/false);
    }
    if (node.chainman) FlushChainstates(*node.chainman, /*destroy_views=*/false);
    if (node.chainstate_ready && node.chainman && !node.chainman->m_recycle_corrupted.load()) {
        bool clean{false};
        {
            MainLock lock{cs_main};
            clean = ChainstatesAreClean(*node.chainman);
        }
        if (clean) RemoveUncleanMarker(args.GetNetworkDataDir());
    }
    if (node.validation_signals) node.validation_signals->DrainValidationInterfaceQueue();
    if (node.fee_estimator_man) {
        node.fee_estimator_man->Flush();
        if (node.validation_signals) {
            node.validation_signals->RemoveValidationInterface(node.fee_estimator_man.get());
        }
    }
    for (BaseIndex* index : node.indexes)
        index->Stop();
    g_txindex.reset();
    g_output_spender_index.reset();
    g_coin_statistics_index.reset();
    DestroyAllBlockFilterIndexes();
    node.indexes.clear();
    if (node.chainman) FlushChainstates(*node.chainman, /*destroy_views=*/true);
    // After the queued events were delivered (the last of them published)
    // and before the validation signals go.
    if (interfaces::ZmqSteps* zmq{node.init ? node.init->zmqSteps() : nullptr}) {
        zmq->stop(node.validation_signals.get());
    }
    node.chain_clients.clear();
    if (node.validation_signals) node.validation_signals->RemoveAllValidationInterfaces();

    node.fee_estimator_man.reset();
    node.mempool.reset();
    node.chainman.reset();
    node.blockman.reset();
    node.validation_cache.reset();
    node.validation_signals.reset();
    node.scheduler.reset();
    node.signing_context.reset();
    node.kernel.reset();
    RemovePidFile(args);

    // Commands still running after the bound are left to themselves; the
    // stop does not wait for them any longer.
    if (!BackgroundNotifyCommands().WaitUntilIdle(NOTIFY_COMMAND_WAIT_BOUND)) {
        LogAtWarning("Notification commands still running at shutdown: %u",
                     BackgroundNotifyCommands().Running());
    }
    LogAtInfo("Shutdown done");
}

} // namespace node
