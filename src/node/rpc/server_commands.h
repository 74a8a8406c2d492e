// The method factories of the RPC server's own commands, which the command
// table registers in the category "control" when it is built.
#ifndef ZARNOCK_NODE_RPC_SERVER_COMMANDS_H
#define ZARNOCK_NODE_RPC_SERVER_COMMANDS_H

#include <node/rpc/util.h>

#include <functional>

RPCMethod getopenrpcinfo();
RPCMethod rpc_discover();
RPCMethod getrpcinfo();
RPCMethod help();
RPCMethod stop();
RPCMethod uptime();

/** What "stop" calls to ask the node to shut down: true when the request was
 *  delivered. Start-up sets it before the server runs; without it "stop"
 *  fails (code -1) and requests nothing. */
using RPCShutdownRequest = std::function<bool()>;
void SetRPCShutdownRequest(RPCShutdownRequest request);

#endif // ZARNOCK_NODE_RPC_SERVER_COMMANDS_H
