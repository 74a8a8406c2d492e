// The block manager of a benchmark's regtest node.
#ifndef ZARNOCK_BENCH_BENCH_BLOCKMAN_H
#define ZARNOCK_BENCH_BENCH_BLOCKMAN_H

#include <node/blockstorage/blockmanager.h>
#include <node/kvstore/dbwrapper.h>

#include <filesystem>

/** Options with the block files in `dir`/blocks and the block tree in
 *  `dir`/blocks/index with a 1 MiB cache; creates `dir`/blocks. */
inline node::BlockManager::Options BenchBlockManagerOptions(const CChainParams& params,
                                                            const std::filesystem::path& dir,
                                                            kernel::Notifications& notifications)
{
    std::filesystem::create_directories(dir / "blocks");
    return node::BlockManager::Options{.chainparams = params,
                                       .blocks_path = dir / "blocks",
                                       .notifications = notifications,
                                       .tree_db_params =
                                           DBParams{.path = dir / "blocks" / "index", .cache_size = 1 << 20}};
}

#endif // ZARNOCK_BENCH_BENCH_BLOCKMAN_H
