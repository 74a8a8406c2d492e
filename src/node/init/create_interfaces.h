// The start-up step that gives the node its own chain and mining interfaces.
#ifndef ZARNOCK_NODE_INIT_CREATE_INTERFACES_H
#define ZARNOCK_NODE_INIT_CREATE_INTERFACES_H

namespace node {
struct NodeContext;
} // namespace node

/** Replaces `node.chain` with a new chain interface and `node.mining` with a
 *  new mining interface that does not wait for the chainstate; the previous
 *  ones are destroyed. Returns true. Runs after the data directory is
 *  locked, on the init thread. */
bool CreateNodeInterfaces(node::NodeContext& node);

#endif // ZARNOCK_NODE_INIT_CREATE_INTERFACES_H
