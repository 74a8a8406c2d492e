// The one record that holds every component of a running node. Start-up
// fills it member by member, the interfaces and RPC handlers reach the
// components through it, and shutdown empties it again in its own order.
// The record has no logic beyond construction and destruction.
#ifndef ZARNOCK_NODE_INTERFACES_NODE_CONTEXT_H
#define ZARNOCK_NODE_INTERFACES_NODE_CONTEXT_H

#include <node/mining/block_assembly_options.h>
#include <util/threads/sync.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

class AddrMan;
class ArgsManager;
class BanMan;
class BaseIndex;
class CConnman;
class CScheduler;
class CTxMemPool;
class ChainstateManager;
class FeeRateEstimatorManager;
class NetGroupManager;
class PeerManager;
class SigningContextScope;
class TorController;
class ValidationCache;
class ValidationSignals;
namespace interfaces {
class Chain;
class ChainClient;
class Init;
class Mining;
class WalletLoader;
} // namespace interfaces
namespace kernel {
class Context;
} // namespace kernel
namespace util {
class SignalInterrupt;
} // namespace util

namespace node {

class BlockManager;
class KernelNotifications;
class Warnings;

/**
 * Owning pointers are empty until the start-up step that creates them; plain
 * pointers refer to objects that live elsewhere. Members are destroyed in
 * reverse declaration order. Both threads must have been joined by the
 * shutdown sequence before the context is destroyed.
 */
struct NodeContext {
    std::unique_ptr<kernel::Context> kernel;
    std::unique_ptr<SigningContextScope> signing_context;
    interfaces::Init* init{nullptr};
    /** Asks for shutdown; false when the request could not be sent. */
    std::function<bool()> shutdown_request;
    util::SignalInterrupt* shutdown_signal{nullptr};
    std::unique_ptr<AddrMan> addrman;
    std::unique_ptr<CConnman> connman;
    std::unique_ptr<CTxMemPool> mempool;
    std::unique_ptr<NetGroupManager> netgroupman;
    //! Empty when the node relays no transactions (-blocksonly).
    std::unique_ptr<FeeRateEstimatorManager> fee_estimator_man;
    std::unique_ptr<PeerManager> peerman;
    std::unique_ptr<TorController> tor_controller;
    //! The block storage and the script caches the chainstate manager works
    //! on; made and dropped together with it, and outliving it.
    std::unique_ptr<BlockManager> blockman;
    std::unique_ptr<ValidationCache> validation_cache;
    std::unique_ptr<ChainstateManager> chainman;
    std::thread recycle_check_thread;
    Mutex recycle_check_mutex;
    std::condition_variable recycle_check_cv;
    /** Tells the recycle check thread to end. */
    bool recycle_check_stop GUARDED_BY(recycle_check_mutex){false};
    /** Set once the chainstate loaded and no shutdown was requested; only
     *  then does shutdown remove the unclean-recycle marker. */
    bool chainstate_ready{false};
    std::unique_ptr<BanMan> banman;
    ArgsManager* args{nullptr};
    /** The enabled optional indexes; owned elsewhere. */
    std::vector<BaseIndex*> indexes;
    /** The node's chain interface. */
    std::unique_ptr<interfaces::Chain> chain;
    /** The clients of the chain interface (the wallet loader), destroyed
     *  first to last, before `chain`. */
    std::vector<std::unique_ptr<interfaces::ChainClient>> chain_clients;
    /** The node's mining interface. */
    std::unique_ptr<interfaces::Mining> mining;
    /** The node's block-assembly options; template requests take their
     *  unset fields from here. */
    BlockAssemblyOptions mining_args;
    interfaces::WalletLoader* wallet_loader{nullptr};
    /** Held shared by a wallet load from its snapshot check until the
     *  wallet is among the loaded ones, and exclusively by a snapshot's
     *  activation across its check of the loaded wallets: either the load
     *  sees the snapshot, or the activation sees the wallet. */
    std::shared_mutex snapshot_gate;
    std::unique_ptr<CScheduler> scheduler;
    /** Long-running RPC scans call this between steps. */
    std::function<void()> rpc_interruption_point = [] {};
    std::unique_ptr<KernelNotifications> notifications;
    std::unique_ptr<ValidationSignals> validation_signals;
    /** The process exit code; the fatal-error path may store it from any thread. */
    std::atomic<int32_t> exit_status{0};
    std::unique_ptr<Warnings> warnings;
    /** The block import, reindex and mempool load thread. */
    std::thread init_load_thread;

    NodeContext();
    NodeContext(const NodeContext&) = delete;
    NodeContext& operator=(const NodeContext&) = delete;
    ~NodeContext();
};

} // namespace node

#endif // ZARNOCK_NODE_INTERFACES_NODE_CONTEXT_H
