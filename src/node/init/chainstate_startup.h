// The start-up step that turns the options into a loaded chain: a fresh
// mempool, block manager and chainstate manager, the check that the data
// directory's recorded recycle mode fits the configured one, the recycle
// session marker, the load of the block index and the chainstates, and the
// verification of the newest blocks.
#ifndef ZARNOCK_NODE_INIT_CHAINSTATE_STARTUP_H
#define ZARNOCK_NODE_INIT_CHAINSTATE_STARTUP_H

#include <node/init/periodic_tasks.h>
#include <node/validation/chainstate_load.h>

class ArgsManager;

namespace node {

struct NodeContext;

//! Written at every start on a recycling network, removed by a clean
//! shutdown: found at start, the previous run did not end cleanly.
inline constexpr const char* RECYCLE_UNCLEAN_MARKER{"recycle-unclean"};

/**
 * Drops whatever an earlier call built, then builds and loads the chain.
 * Never shows anything: the result's status and message are the caller's
 * to report. On a recycling network whose previous run did not end
 * cleanly, `startup_recycle_check` runs once after the load (an empty one
 * counts as a check that could not run). Needs node.args,
 * node.notifications and node.shutdown_signal. Runs on the init thread.
 */
ChainstateLoadResult InitAndLoadChainstate(NodeContext& node, bool do_reindex, bool do_reindex_chainstate,
                                           const kernel::CacheSizes& cache_sizes, const ArgsManager& args,
                                           const RecycleIndexCheck& startup_recycle_check);

} // namespace node

#endif // ZARNOCK_NODE_INIT_CHAINSTATE_STARTUP_H
