// A regtest chainstate for benchmarks that call commands through a node
// context: the block manager and the chainstate manager over a fresh
// directory, loaded and at the genesis block.
#ifndef ZARNOCK_BENCH_BENCH_CHAINSTATE_H
#define ZARNOCK_BENCH_BENCH_CHAINSTATE_H

#include <bench/bench_blockman.h>
#include <bench/bench_dir.h>
#include <common/chainparams/chainparams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/storage_options.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/notifications.h>
#include <node/validation/chainstate.h>
#include <node/validation/chainstate_load.h>
#include <node/validation/script_check.h>
#include <util/threads/signalinterrupt.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

// Builds a working regtest node state in a directory of its own and removes it again on
// destruction. The constructor opens the block manager, puts the chainstate manager on top of it
// inside the node context, then loads and activates the chain. A benchmark hands `context` to the
// commands it calls, and must not use it after this object is gone.
class BenchGenesisChainstate
{
public:
    explicit BenchGenesisChainstate(const std::string& dir_prefix) : dir{UniqueBenchDir(dir_prefix)}
    {
        blockman = std::make_unique<node::BlockManager>(
            interrupt, BenchBlockManagerOptions(*params, dir, notifications));
        context.chainman = std::make_unique<ChainstateManager>(
            *blockman, validation_cache, ChainstateManager::Options{.check_block_index = 0, .datadir = dir});
        const auto [status, message]{node::LoadChainstate(
            *context.chainman, kernel::CacheSizes{.coins_db_bytes = 1 << 20, .coins_cache_bytes = 1 << 20},
            node::ChainstateLoadOptions{})};
        // The order matters and the tests stop at the first failure: genesis is loaded only into a
        // loaded chainstate, and activation comes last.
        if (status != node::ChainstateLoadStatus::OK || !context.chainman->LoadGenesisBlock() ||
            !context.chainman->ActivateEveryChainstate()) {
            throw std::runtime_error("chainstate");
        }
    }
    ~BenchGenesisChainstate()
    {
        // The chainstate manager refers to the block manager, so it goes first. Both go before the
        // directory that holds their files.
        context.chainman.reset();
        blockman.reset();
        std::filesystem::remove_all(dir);
    }
    BenchGenesisChainstate(const BenchGenesisChainstate&) = delete;
    BenchGenesisChainstate& operator=(const BenchGenesisChainstate&) = delete;

    std::filesystem::path dir;
    std::unique_ptr<const CChainParams> params{CChainParams::MakeRegTest({})};
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    ValidationCache validation_cache{1 << 20, 1 << 20};
    std::unique_ptr<node::BlockManager> blockman;
    // Declared last, so destroyed first: if the constructor throws, the chainstate manager still
    // goes before the block manager and the other members it refers to.
    node::NodeContext context;
};

#endif // ZARNOCK_BENCH_BENCH_CHAINSTATE_H
