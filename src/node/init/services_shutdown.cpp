/*
 * Stops a node's servers and network parts in two steps. InterruptServices only wakes waiting
 * threads and frees nothing; ShutdownServices then stops the servers and the scheduler before it
 * destroys the members of the context they work on.
 */
#include <node/init/services_shutdown.h>

#include <common/keys/key.h>
#include <node/http/httpserver.h>
#include <node/init/kernel_context.h>
#include <node/init/pidfile.h>
#include <node/interfaces/kernel_notifications.h>
#include <node/interfaces/node_context.h>
#include <node/net/addrman.h>
#include <node/net/banman.h>
#include <node/net/connman.h>
#include <node/net/netgroup.h>
#include <node/rpc/httprpc.h>
#include <node/rpc/server.h>
#include <node/validation/signals.h>
#include <util/base/check.h>
#include <util/logging/logging.h>
#include <util/threads/scheduler.h>
#include <util/threads/threadnames.h>

#include <mutex>

void InterruptServices(node::NodeContext& node)
{
    if (node.notifications) {
        // Holding the mutex keeps the wake-up from falling between a waiter's test of its
        // condition and its sleep, where it would be lost.
        std::lock_guard lock{node.notifications->m_tip_block_mutex};
        node.notifications->m_tip_block_cv.notify_all();
    }
    InterruptHTTPServer();
    InterruptHTTPRPC();
    InterruptRPC();
    if (node.connman) node.connman->Interrupt();
}

void ShutdownServices(node::NodeContext& node)
{
    static std::mutex shutdown_mutex;
    std::unique_lock lock{shutdown_mutex, std::try_to_lock};
    if (!lock) return;
    LogAtInfo("Shutdown in progress...");
    // Unlike the pointers below, which may be null, args must be set.
    const ArgsManager& args{*Assert(node.args)};
    util::RenameCurrentThread("shutoff");

    StopHTTPRPC();
    StopRPC();
    StopHTTPServer();

    // No scheduled task and no queued validation callback runs after this.
    if (node.scheduler) node.scheduler->stop();
    // Destroying the ban manager writes the ban list.
    node.connman.reset();
    node.banman.reset();
    node.addrman.reset();
    node.netgroupman.reset();
    if (node.validation_signals) {
        // Drained while the receivers are still registered; after their removal the queued
        // callbacks would reach nobody.
        node.validation_signals->DrainValidationInterfaceQueue();
        node.validation_signals->RemoveAllValidationInterfaces();
    }
    node.validation_signals.reset();
    node.scheduler.reset();
    node.signing_context.reset();
    node.kernel.reset();

    RemovePidFile(args);
    LogAtInfo("Shutdown done");
}
