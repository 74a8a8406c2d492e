// The method factories of the mining command family, which its command
// table registers; each unit of the family defines some of them.
#ifndef ZARNOCK_NODE_RPC_MINING_COMMANDS_H
#define ZARNOCK_NODE_RPC_MINING_COMMANDS_H

#include <node/rpc/util.h>

RPCMethod getnetworkhashps();
RPCMethod getmininginfo();
RPCMethod prioritisetransaction();
RPCMethod getprioritisedtransactions();
RPCMethod getblocktemplate();
RPCMethod submitblock();
RPCMethod submitheader();
RPCMethod generatetoaddress();
RPCMethod generatetodescriptor();
RPCMethod generateblock();
RPCMethod generate();

#endif // ZARNOCK_NODE_RPC_MINING_COMMANDS_H
