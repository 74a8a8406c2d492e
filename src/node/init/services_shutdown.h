// The interrupt and stop of what the services-and-servers stage of start-up
// makes (AppInitServicesAndServers, AppInitNetworkComponents): the HTTP and
// RPC servers, the scheduler, the network components, the validation
// signals, the contexts and the PID file. Both work on a partly started
// node: every step checks that its component exists.
#ifndef ZARNOCK_NODE_INIT_SERVICES_SHUTDOWN_H
#define ZARNOCK_NODE_INIT_SERVICES_SHUTDOWN_H

namespace node {
struct NodeContext;
} // namespace node

/** Wakes whatever may wait: the tip waiters of the kernel notifications,
 *  the HTTP server, the JSON-RPC handlers, the RPC server and the
 *  connection manager. */
void InterruptServices(node::NodeContext& node);

/**
 * Logs "Shutdown in progress...", stops the JSON-RPC handlers, the RPC
 * server (which deletes the cookie file) and the HTTP server, stops and
 * joins the scheduler, destroys the connection, ban (which writes the ban
 * list) and address managers and the network groups, delivers the queued
 * validation callbacks, destroys
 * the validation signals, the scheduler and the signing and kernel
 * contexts, removes the PID file when this process wrote it and logs
 * "Shutdown done". A second, concurrent call returns at once.
 */
void ShutdownServices(node::NodeContext& node);

#endif // ZARNOCK_NODE_INIT_SERVICES_SHUTDOWN_H
