// The daemon's init object: the process-level factory of zarnockd.
#ifndef ZARNOCK_NODE_INIT_DAEMON_INIT_H
#define ZARNOCK_NODE_INIT_DAEMON_INIT_H

#include <node/interfaces/init.h>

#include <memory>

namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {

/**
 * Makes the daemon's init object bound to `node`, runs InitContext on the
 * node (once per process: it creates the shutdown signal) and stores the
 * object's address in `node.init`. The object must be destroyed before the
 * node context. Its exeName is "zarnockd", it cannot listen for IPC and has
 * no IPC service; makeNode, makeChain and makeMining give new interfaces on
 * `node` (the mining one waits for the chainstate to load) and makeEcho a
 * new echo object; zmqSteps gives `zmq_steps` (null when none is given);
 * makeWalletLoader makes one with the installed maker over the context's
 * option registry (null without a maker).
 */
std::unique_ptr<Init> MakeNodeInit(node::NodeContext& node, int argc, char* argv[],
                                   std::unique_ptr<ZmqSteps> zmq_steps = nullptr);

} // namespace interfaces

#endif // ZARNOCK_NODE_INIT_DAEMON_INIT_H
