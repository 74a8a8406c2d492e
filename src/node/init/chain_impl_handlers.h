// The subscriptions the chain interface hands out: chain events turned from
// validation signals into the interface's notifications, and RPC commands
// registered in the process RPC table. Each lasts until its handler is
// disconnected or destroyed.
#ifndef ZARNOCK_NODE_INIT_CHAIN_IMPL_HANDLERS_H
#define ZARNOCK_NODE_INIT_CHAIN_IMPL_HANDLERS_H

#include <common/interfaces/handler.h>
#include <node/interfaces/chain.h>

#include <memory>

class CRPCCommand;
class ValidationSignals;

namespace node {

/** Registers a forwarder of `signals`' events to `notifications`. The
 *  forwarder (and through it the listener) may outlive the handler while
 *  the validation queue still holds it. */
std::unique_ptr<interfaces::Handler>
MakeNotificationsHandler(ValidationSignals& signals,
                         std::shared_ptr<interfaces::Chain::Notifications> notifications);

/** Appends a copy of `command` to the process RPC table whose handler
 *  forwards to `command` until disconnection; `command` must outlive the
 *  handler. */
std::unique_ptr<interfaces::Handler> MakeRpcHandler(const CRPCCommand& command);

} // namespace node

#endif // ZARNOCK_NODE_INIT_CHAIN_IMPL_HANDLERS_H
