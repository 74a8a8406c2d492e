// The start of the optional indexes' background sync once the chain is
// loaded, after checking that the blocks the lagging indexes still have to
// read are on disk.
#ifndef ZARNOCK_NODE_INIT_INDEX_SYNC_START_H
#define ZARNOCK_NODE_INIT_INDEX_SYNC_START_H

namespace node {
struct NodeContext;

/**
 * Finds, over the unsynced indexes of `node.indexes`, the lowest block that
 * an index needing undo data and the lowest block that an index needing
 * only block data still has to start from, checks that the data (and undo
 * data) from the tip down to those blocks is available, then starts every
 * index's sync thread in list order. A check that fails is reported through
 * ReportInitError and no thread is started; a thread that fails to start
 * ends the loop. Returns true when every index was started. Requires
 * `node.chainman`.
 */
bool StartIndexBackgroundSync(NodeContext& node);

} // namespace node

#endif // ZARNOCK_NODE_INIT_INDEX_SYNC_START_H
