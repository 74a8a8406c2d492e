// The method factories of the RPC server's own commands, which the command
// table registers in the category "control" when it is built.
#ifndef ZARNOCK_NODE_RPC_SERVER_COMMANDS_H
#define ZARNOCK_NODE_RPC_SERVER_COMMANDS_H

#include <node/rpc/util.h>

RPCMethod getopenrpcinfo();
RPCMethod rpc_discover();
RPCMethod getrpcinfo();
RPCMethod help();
RPCMethod stop();
RPCMethod uptime();

#endif // ZARNOCK_NODE_RPC_SERVER_COMMANDS_H
