// The one routine that ends the node after an unrecoverable failure: the
// error is kept as a node warning, shown to the user, the process exit
// status becomes failure and a shutdown is requested.
#ifndef ZARNOCK_NODE_INIT_ABORT_H
#define ZARNOCK_NODE_INIT_ABORT_H

#include <util/strings/translation.h>

#include <atomic>
#include <functional>

namespace node {

class Warnings;

/** Records `message` in `warnings` (may be null), reports it as an error
 *  naming the debug log, sets `exit_code` to 1 and calls `shutdown_request`
 *  when it is not empty (logging when it could not be delivered). */
void AbortNode(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_code,
               const bilingual_str& message, node::Warnings* warnings);

} // namespace node

#endif // ZARNOCK_NODE_INIT_ABORT_H
