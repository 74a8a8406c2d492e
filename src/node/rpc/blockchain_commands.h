// The method factories of the blockchain command family, which its command
// table registers; each unit of the family defines some of them.
#ifndef ZARNOCK_NODE_RPC_BLOCKCHAIN_COMMANDS_H
#define ZARNOCK_NODE_RPC_BLOCKCHAIN_COMMANDS_H

#include <node/rpc/util.h>

#include <string>

class ChainstateManager;
class uint256;

//! The phrase that result help appends to every timestamp description.
inline const std::string UNIX_EPOCH_TIME{"UNIX epoch time"};

// The chain and chainstate summaries, deployments, tips and transaction
// statistics. getblockchaininfo() and getdeploymentinfo() are declared in
// node/rpc/blockchain.h, for REST.
RPCMethod getchainstates();
RPCMethod getchaintips();
RPCMethod getchaintxstats();

// Waiting for blocks.
RPCMethod waitfornewblock();
RPCMethod waitforblock();
RPCMethod waitforblockheight();

// Steering the chain and fetching a block from a peer.
RPCMethod invalidateblock();
RPCMethod reconsiderblock();
RPCMethod preciousblock();
RPCMethod getblockfrompeer();

/** Marks the block of `hash` and its descendants invalid on the current
 *  chainstate and moves to the best remaining valid chain. Throws -5 "Block
 *  not found" for an unknown hash and -20 with the validation state's text
 *  when invalidation or activation fails. Caller must not hold cs_main. */
void InvalidateBlockByHash(ChainstateManager& chainman, const uint256& hash);

/** Clears the failure marks of the block of `hash`, its ancestors and its
 *  descendants, then activates the best chain; errors as above. Caller must
 *  not hold cs_main. */
void ReconsiderBlockByHash(ChainstateManager& chainman, const uint256& hash);

#endif // ZARNOCK_NODE_RPC_BLOCKCHAIN_COMMANDS_H
