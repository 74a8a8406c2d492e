// The "initload" thread: the long part of start-up that runs beside the
// init thread. It imports or reindexes block files and connects the best
// chain, clears the recycle corruption marker after a completed rebuild,
// then either stops the node (-stopafterblockimport) or loads the saved
// mempool.
#ifndef ZARNOCK_NODE_INIT_IMPORT_THREAD_H
#define ZARNOCK_NODE_INIT_IMPORT_THREAD_H

#include <util/files/fs.h>

#include <vector>

class ArgsManager;
class ChainstateManager;

namespace node {

struct NodeContext;

/** The thread body. Returns early when the manager's interrupt is raised;
 *  the mempool is then not marked as loaded. */
void ImportThreadBody(ChainstateManager& chainman, const ArgsManager& args, NodeContext& node,
                      std::vector<fs::path> import_paths, bool do_reindex, bool do_reindex_chainstate);

/** The block files that -loadblock names, in order, as given: a relative
 *  one is opened from the working directory. */
std::vector<fs::path> ImportPaths(const ArgsManager& args);

/** Starts ImportThreadBody on the "initload" thread in node.init_load_thread;
 *  needs node.chainman and node.args. */
void StartInitLoadThread(NodeContext& node, std::vector<fs::path> import_paths, bool do_reindex,
                         bool do_reindex_chainstate);

} // namespace node

#endif // ZARNOCK_NODE_INIT_IMPORT_THREAD_H
