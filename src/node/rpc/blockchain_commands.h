// The method factories of the blockchain command family, which its command
// table registers; each unit of the family defines some of them.
#ifndef ZARNOCK_NODE_RPC_BLOCKCHAIN_COMMANDS_H
#define ZARNOCK_NODE_RPC_BLOCKCHAIN_COMMANDS_H

#include <node/rpc/util.h>

RPCMethod getblockstats();
RPCMethod checkrecycleindex();
RPCMethod scantxoutset();
RPCMethod scanblocks();
RPCMethod getdescriptoractivity();
RPCMethod getblockfilter();

#endif // ZARNOCK_NODE_RPC_BLOCKCHAIN_COMMANDS_H
