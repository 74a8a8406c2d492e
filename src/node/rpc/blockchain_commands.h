// The method factories of the blockchain command family, which its command
// table registers; each unit of the family defines some of them.
#ifndef ZARNOCK_NODE_RPC_BLOCKCHAIN_COMMANDS_H
#define ZARNOCK_NODE_RPC_BLOCKCHAIN_COMMANDS_H

#include <node/rpc/util.h>

#include <string>

//! The quoted block hash that the examples of the block commands show; an
//! invented value, not a block of any chain.
inline const std::string EXAMPLE_BLOCK_HASH_ARG{
    "\"000000003b1f7c6a2e95d04c8f6b27e1a9d3c5f08b4e6a7d2c1f9e0b8a7d6c5e\""};

RPCMethod getblock();
RPCMethod getblockheader();
RPCMethod pruneblockchain();
RPCMethod verifychain();

#endif // ZARNOCK_NODE_RPC_BLOCKCHAIN_COMMANDS_H
