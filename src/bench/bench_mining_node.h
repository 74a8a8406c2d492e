// The parts a benchmark node context needs beside its chainstate for the
// mining interface: warnings, a shutdown request, kernel notifications that
// have announced the loaded chainstate and its tip, and the interface; and
// the teardown of such a node.
#ifndef ZARNOCK_BENCH_BENCH_MINING_NODE_H
#define ZARNOCK_BENCH_BENCH_MINING_NODE_H

#include <node/interfaces/mining.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/kernel_notifications.h>
#include <node/kernel/warnings.h>
#include <node/validation/chainstate.h>

#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/storage_options.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <node/validation/chainstate_load.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>

/** Loads the chainstate of `context`'s chainman over its mempool, with the
 *  genesis block as the tip. */
inline void LoadGenesisChainstate(node::NodeContext& context, size_t coins_cache_bytes)
{
    const auto [status, message]{node::LoadChainstate(
        *context.chainman,
        kernel::CacheSizes{.coins_db_bytes = 8 << 20, .coins_cache_bytes = coins_cache_bytes},
        node::ChainstateLoadOptions{.mempool = context.mempool.get()})};
    if (status != node::ChainstateLoadStatus::OK || !context.chainman->LoadGenesisBlock() ||
        !context.chainman->ActivateEveryChainstate()) {
        throw std::runtime_error("chainstate");
    }
}

/** Fills those members of `context`, whose chainman holds a tip. The mining
 *  interface waits for a tip its notifications announced. */
inline void AttachMiningInterface(node::NodeContext& context)
{
    context.warnings = std::make_unique<node::Warnings>();
    context.shutdown_request = [] { return true; };
    context.notifications = std::make_unique<node::KernelNotifications>(
        context.shutdown_request, context.exit_status, *context.warnings);
    context.notifications->setChainstateLoaded(true);
    context.notifications->blockTip(kernel::SynchronizationState::POST_INIT, *context.chainman->ActiveTip(),
                                    1.0);
    context.mining = interfaces::MakeMining(context, /*wait_loaded=*/false);
}

/** Drops the mining interface, flushes and drops the chainstate manager,
 *  the mempool and `blockman`, and removes `dir`. */
inline void TearDownBenchNode(node::NodeContext& context, std::unique_ptr<node::BlockManager>& blockman,
                              const std::filesystem::path& dir)
{
    context.mining.reset();
    {
        MainLock lock{cs_main};
        context.chainman->GetCurrentChainstate().ForceFlushStateToDisk();
    }
    context.chainman.reset();
    context.mempool.reset();
    blockman.reset();
    std::filesystem::remove_all(dir);
}

#endif // ZARNOCK_BENCH_BENCH_MINING_NODE_H
