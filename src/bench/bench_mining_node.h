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
#include <common/pow/pow.h>
#include <consensus/rules/merkle.h>
#include <node/mining/block_assembler.h>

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

/** Assembles a block on `context`'s tip paying `payout` (with the mempool's
 *  transactions when `use_mempool`), solves it and connects it; throws when
 *  the block is refused. */
inline std::shared_ptr<const CBlock> MineTemplateBlock(node::NodeContext& context, const CScript& payout,
                                                       bool use_mempool)
{
    BlockAssemblyOptions options;
    options.use_mempool = use_mempool;
    options.coinbase_output_script = payout;
    auto block_template{node::BlockAssembler{context.chainman->GetCurrentChainstate(), context.mempool.get(),
                                             node::FillUnsetAssemblyOptions(options, context.mining_args)}
                            .CreateNewBlock()};
    CBlock& block{block_template->block};
    block.hashMerkleRoot = ComputeBlockTxMerkleRoot(block);
    while (!CheckProofOfWork(block.GetHash(), block.nBits, context.chainman->GetConsensus()))
        ++block.nNonce;
    auto shared{std::make_shared<const CBlock>(block)};
    if (!context.chainman->ProcessNewBlock(shared, true, true, nullptr)) throw std::runtime_error("block");
    return shared;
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
