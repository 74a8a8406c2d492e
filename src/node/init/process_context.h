// The small start-up steps around the big stages of the daemon: binding the
// node context to the process-wide options and shutdown signal, the
// platform set-up (process signals, descriptor limit, allocation failure),
// the logging set-up and the start of the HTTP and RPC servers.
#ifndef ZARNOCK_NODE_INIT_PROCESS_CONTEXT_H
#define ZARNOCK_NODE_INIT_PROCESS_CONTEXT_H

#include <util/threads/signalinterrupt.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

class ArgsManager;
namespace node {
struct NodeContext;
} // namespace node

//! The one shutdown signal of the process; empty until InitContext.
extern std::optional<util::SignalInterrupt> g_shutdown;

/** Creates g_shutdown (a second call is an internal assertion failure,
 *  "!g_shutdown"), points `node.args` at the process-wide options and
 *  `node.shutdown_signal` at g_shutdown, and installs a shutdown request
 *  that raises it. Once per process, before any other thread exists. */
void InitContext(node::NodeContext& node);

//! Whether the node's shutdown signal is raised; safe from any thread.
bool ShutdownRequested(node::NodeContext& node);

/**
 * The process-level set-up: starts the sockets layer ("Initializing
 * networking failed." on failure), raises the soft limit of open
 * descriptors, starts the thread that takes the process signals (interrupt
 * and termination raise g_shutdown, hang-up reopens the debug log) and
 * makes an allocation failure log "Out of memory. Terminating." and end
 * the process. The signals must have been blocked at the top of main
 * (compat::BlockProcessSignals) and g_shutdown must exist. Neither argument
 * is used. Once per process.
 */
bool AppInitPlatformSetup(ArgsManager& args, std::atomic<int32_t>& exit_status);

/** Ends the signal thread of AppInitPlatformSetup and joins it; nothing when
 *  it does not run. Call after the shutdown sequence, before main returns. */
void StopProcessSignalThread();

/** Applies the logging options to the process-wide logger and logs the
 *  version line. Call once the configuration is read. */
void InitLoggingAndReportVersion(const ArgsManager& args);

/**
 * Starts the servers in order: the HTTP server (false when it cannot bind;
 * its own messages went to the init-error path), the RPC server, whose
 * "stop" command raises the node's shutdown request and whose interruption
 * check becomes `node.rpc_interruption_point`, the JSON-RPC handlers (false
 * when authentication cannot be set up; a cookie file that could not be
 * written is named in `reason`, with the cause), then the HTTP worker threads.
 */
bool AppInitServers(node::NodeContext& node, std::string* reason = nullptr);

#endif // ZARNOCK_NODE_INIT_PROCESS_CONTEXT_H
