// The parts a benchmark node context needs beside its chainstate for the
// mining interface: warnings, a shutdown request, kernel notifications that
// have announced the loaded chainstate and its tip, and the interface.
#ifndef ZARNOCK_BENCH_BENCH_MINING_NODE_H
#define ZARNOCK_BENCH_BENCH_MINING_NODE_H

#include <node/interfaces/mining.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/kernel_notifications.h>
#include <node/kernel/warnings.h>
#include <node/validation/chainstate.h>

#include <memory>

/** Fills those members of `context`, whose chainman holds a tip. The mining
 *  interface waits for a tip its notifications announced. */
inline void AttachMiningInterface(node::NodeContext& context)
{
    context.warnings = std::make_unique<node::Warnings>();
    context.shutdown_request = [] { return true; };
    context.notifications = std::make_unique<node::KernelNotifications>(
        context.shutdown_request, context.exit_status, *context.warnings);
    context.notifications->setChainstateLoaded(true);
    context.notifications->blockTip(kernel::SynchronizationState::POST_INIT, *context.chainman->ActiveTip(),
                                    1.0);
    context.mining = interfaces::MakeMining(context, /*wait_loaded=*/false);
}

#endif // ZARNOCK_BENCH_BENCH_MINING_NODE_H
