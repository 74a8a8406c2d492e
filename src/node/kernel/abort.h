// The node's single fatal-error path: validation, block storage and the
// indexes all end here when going on would be unsafe.
#ifndef ZARNOCK_NODE_KERNEL_ABORT_H
#define ZARNOCK_NODE_KERNEL_ABORT_H

#include <util/strings/translation.h>

#include <atomic>
#include <functional>

namespace node {

class Warnings;

/** Asks the node to shut down; true when the request was delivered. */
using ShutdownRequest = std::function<bool()>;

/**
 * Records `message` as the fatal internal error warning (when `warnings` is
 * not null), reports "A fatal internal error occurred, see %s for details: %s"
 * (debug log file name, message) as an error to the user, sets `exit_status`
 * to 1 and, when `shutdown_request` is not empty, calls it, logging a failed
 * delivery.
 */
void AbortNode(const ShutdownRequest& shutdown_request, std::atomic<int>& exit_status,
               const bilingual_str& message, Warnings* warnings);

} // namespace node

#endif // ZARNOCK_NODE_KERNEL_ABORT_H
