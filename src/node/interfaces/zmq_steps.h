// The start-up and shutdown steps of the ZeroMQ notifications, which the
// node cannot name: the daemon's entry unit implements them over the zmq
// layer and hands them to start-up through the init object.
#ifndef ZARNOCK_NODE_INTERFACES_ZMQ_STEPS_H
#define ZARNOCK_NODE_INTERFACES_ZMQ_STEPS_H

#include <cstddef>
#include <functional>
#include <vector>

class CBlockIndex;
class CRPCTable;
class ValidationSignals;
namespace node {
class Warnings;
} // namespace node

namespace interfaces {

/** Fills the vector with the block of the index entry exactly as stored in
 *  the block files; false when it cannot be read. Safe on any thread while
 *  the chainstate manager exists. */
using BlockBytesReader = std::function<bool(std::vector<std::byte>&, const CBlockIndex&)>;

class ZmqSteps
{
public:
    virtual ~ZmqSteps() = default;
    /** Registers the notifications' RPC commands; called whether or not any
     *  notifier is configured, after the core tables. */
    virtual void registerRpcCommands(CRPCTable& table) = 0;
    /** Makes the configured notifiers and registers them with `signals`.
     *  Nothing configured is no error; a notifier that cannot start is
     *  logged and raised in `warnings`, and the node runs without any. */
    virtual void start(BlockBytesReader read_block_bytes, ValidationSignals& signals,
                       node::Warnings& warnings) = 0;
    /** Removes the notifiers from `signals` (when those still exist) and
     *  destroys them; nothing when none were made. */
    virtual void stop(ValidationSignals* signals) = 0;
};

} // namespace interfaces

#endif // ZARNOCK_NODE_INTERFACES_ZMQ_STEPS_H
