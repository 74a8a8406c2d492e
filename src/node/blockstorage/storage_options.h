// The storage settings read from the options: the block manager's
// (obfuscation, pruning budget, test-size files), the options every
// key-value database shares, and the cache plan of the databases and the
// coins cache.
#ifndef ZARNOCK_NODE_BLOCKSTORAGE_STORAGE_OPTIONS_H
#define ZARNOCK_NODE_BLOCKSTORAGE_STORAGE_OPTIONS_H

#include <node/blockstorage/blockmanager_opts.h>
#include <node/kvstore/dbwrapper.h>
#include <util/base/result.h>
#include <util/strings/translation.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

class ArgsManager;

namespace kernel {
/** The caches that chainstate loading and the block tree database use. */
struct CacheSizes
{
    size_t block_index_db_bytes{0};
    size_t coins_db_bytes{0};
    size_t coins_cache_bytes{0};
};
} // namespace kernel

namespace node {

/** The smallest prune target, 550 MiB. */
inline constexpr uint64_t MIN_PRUNE_TARGET_BYTES{550ULL << 20};
/** The smallest total database cache. */
inline constexpr size_t MIN_DB_CACHE_BYTES{4 << 20};

/** The caches of the optional indexes. */
struct IndexCacheBytes
{
    size_t txindex_bytes{0};
    //! Each block filter index gets this much.
    size_t filter_index_bytes{0};
    size_t txospender_index_bytes{0};
};

struct CachePlan
{
    IndexCacheBytes index;
    kernel::CacheSizes kernel;
};

/** Applies -blocksxor, -prune, -fastprune and the block tree database's
 *  shared options. The two -prune errors are returned; options changed
 *  before the error stay changed. */
util::Result<void> ApplyArgsManOptions(const ArgsManager& args, BlockManagerOpts& opts);

/** -forcecompactdb. */
void ReadDbOptionsFromArgs(const ArgsManager& args, DBOpenOptions& options);

/** 1 GiB with at least 4 GiB of memory, otherwise (or unknown) 450 MiB. */
size_t DefaultDbCacheBytes(std::optional<size_t> total_memory);
size_t DefaultDbCacheBytes();

/** -dbcache in MiB, at least MIN_DB_CACHE_BYTES, saturating; the default
 *  when unset. */
size_t DbCacheBytesFromArgs(const ArgsManager& args, std::optional<size_t> total_memory);
size_t DbCacheBytesFromArgs(const ArgsManager& args);

/** Splits the total cache between the indexes, the block tree database, the
 *  coins database and the coins cache. */
CachePlan ComputeCacheSizes(const ArgsManager& args, size_t n_indexes, std::optional<size_t> total_memory);
CachePlan ComputeCacheSizes(const ArgsManager& args, size_t n_indexes);

/** Hands `report` a warning when the cache would crowd out the system's
 *  memory; nothing when the memory is unknown. Start-up passes its
 *  warning path. */
void WarnIfDbCacheTooLarge(const ArgsManager& args, const std::function<void(const bilingual_str&)>& report,
                           std::optional<size_t> total_memory);
void WarnIfDbCacheTooLarge(const ArgsManager& args, const std::function<void(const bilingual_str&)>& report);

} // namespace node

#endif // ZARNOCK_NODE_BLOCKSTORAGE_STORAGE_OPTIONS_H
