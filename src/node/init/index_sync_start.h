// The start of the optional indexes' background sync once the chain is
// loaded, after checking that the blocks the lagging indexes still have to
// read are on disk.
#ifndef ZARNOCK_NODE_INIT_INDEX_SYNC_START_H
#define ZARNOCK_NODE_INIT_INDEX_SYNC_START_H

namespace node {
struct NodeContext;

/**
 * Checks, for each unsynced index of `node.indexes` in list order, that the
 * blocks it reads to reach the active tip are stored: the blocks it removes
 * from its best block down to the last block it shares with the active chain
 * (with their block data or undo data when its removal reads them), then the
 * active blocks above that fork point up to the tip (with undo data when it
 * appends with it). The fork point itself is not read: the index holds it.
 * Then starts every index's sync thread in list order. A check that fails is
 * reported through ReportInitError (naming the index's best block, the fork
 * point, the missing block and the ways out) and no thread is started; a
 * thread that fails to start ends the loop. Returns true when every index
 * was started. Requires `node.chainman`.
 */
bool StartIndexBackgroundSync(NodeContext& node);

} // namespace node

#endif // ZARNOCK_NODE_INIT_INDEX_SYNC_START_H
