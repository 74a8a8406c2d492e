// The two steps of stopping a node, run by the main thread once the node is
// to stop or its start-up failed: InterruptNode wakes every component that
// may be waiting, Shutdown then stops, flushes and frees the components in
// an order in which nothing uses a component already gone. Both work on a
// partly started node: each step looks whether its component exists.
#ifndef ZARNOCK_NODE_INIT_SHUTDOWN_H
#define ZARNOCK_NODE_INIT_SHUTDOWN_H

namespace node {

struct NodeContext;

/** Runs the -shutdownnotify commands and waits for them (a bounded time),
 *  wakes the tip waiters, and interrupts the servers, the Tor controller,
 *  the port mapping and the connection manager. */
void InterruptNode(NodeContext& node);

/** Stops and frees every component the context owns, except the
 *  interfaces, the warnings, the kernel notifications and the wallet
 *  loader; removes the recycle session marker when the run ended cleanly
 *  and the PID file this process wrote. The ZeroMQ notifications (the init
 *  object's steps) stop after the queued validation events were delivered
 *  and the chainstate flushed, before the validation signals go. A second
 *  call while one runs returns at once. Needs node.args. */
void Shutdown(NodeContext& node);

} // namespace node

#endif // ZARNOCK_NODE_INIT_SHUTDOWN_H
