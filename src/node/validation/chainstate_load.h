// Loading the node's chainstates at start-up: the block index, every
// chainstate's coins database and cache, its tip, and the check of the
// newest blocks against the coins.
#ifndef ZARNOCK_NODE_VALIDATION_CHAINSTATE_LOAD_H
#define ZARNOCK_NODE_VALIDATION_CHAINSTATE_LOAD_H

#include <node/kernel/validation_lock.h>
#include <util/strings/translation.h>

#include <cstdint>
#include <functional>
#include <tuple>

class ChainstateManager;
class CTxMemPool;
class dbwrapper_directory_error;

namespace kernel {
struct CacheSizes;
} // namespace kernel

namespace node {

enum class ChainstateLoadStatus : int32_t {
    OK = 0,
    FAILED = 1,
    FAILED_FATAL = 2,
    INCOMPATIBLE_DATA = 3,
    CACHE_TOO_SMALL = 4,
    INTERRUPTED = 5,
};

using ChainstateLoadResult = std::tuple<ChainstateLoadStatus, bilingual_str>;

/** The result for a database whose directory the system would not create:
 *  FAILED_FATAL, since no rebuild makes the folder, with `failure` (what
 *  could not be opened) followed by the error's text, which names the
 *  folder, the system's reason and the way out. */
ChainstateLoadResult DatabaseDirectoryFailure(const bilingual_str& failure,
                                              const dbwrapper_directory_error& error);

struct ChainstateLoadOptions
{
    CTxMemPool* mempool{nullptr};
    bool coins_db_memory_only{false};
    //! Wipe the coins database and rebuild it from blocks.
    bool rebuild_coins_db{false};
    bool prune_mode{false};
    //! The start-up verification must not skip checks.
    bool require_full_check{true};
    int64_t verify_depth{6};
    int64_t verify_level{3};
    //! Runs when a coins database read fails; may be empty.
    std::function<void()> coins_read_error_hook{};
};

ChainstateLoadResult LoadChainstate(ChainstateManager& chainman, const kernel::CacheSizes& cache_sizes,
                                    const ChainstateLoadOptions& options);
ChainstateLoadResult CompleteChainstateInitialization(ChainstateManager& chainman,
                                                      const ChainstateLoadOptions& options) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
ChainstateLoadResult CheckLoadedChainstate(ChainstateManager& chainman, const ChainstateLoadOptions& options);

} // namespace node

#endif // ZARNOCK_NODE_VALIDATION_CHAINSTATE_LOAD_H
