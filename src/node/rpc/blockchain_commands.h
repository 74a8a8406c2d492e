// The method factories of the blockchain command family, which its command
// table registers; each unit of the family defines some of them.
#ifndef ZARNOCK_NODE_RPC_BLOCKCHAIN_COMMANDS_H
#define ZARNOCK_NODE_RPC_BLOCKCHAIN_COMMANDS_H

#include <node/rpc/util.h>

#include <string>
#include <utility>
#include <vector>

//! The quoted block hash that the examples of the block commands show; an
//! invented value, not a block of any chain.
inline const std::string EXAMPLE_BLOCK_HASH_ARG{
    "\"000000003b1f7c6a2e95d04c8f6b27e1a9d3c5f08b4e6a7d2c1f9e0b8a7d6c5e\""};

//! The phrase that result help appends to every timestamp description.
inline const std::string UNIX_EPOCH_TIME{"UNIX epoch time"};

class CBlockIndex;
class ChainstateManager;
class uint256;

//! The entry of `hash` and the current chain's tip, read together under
//! cs_main; -5 "Block not found" when no entry has the hash.
std::pair<const CBlockIndex*, const CBlockIndex*> LookupBlockAndTip(ChainstateManager& chainman,
                                                                    const uint256& hash);

//! The documented members of the header object, in its order, with the
//! description of "chainwork" that the command gives.
std::vector<RPCResult> BlockHeaderResultDoc(const std::string& chainwork_doc);

RPCMethod getblockstats();
RPCMethod getblock();
RPCMethod getblockheader();
RPCMethod checkrecycleindex();
RPCMethod pruneblockchain();
RPCMethod verifychain();
RPCMethod gettxout();
RPCMethod gettxoutsetinfo();
RPCMethod dumptxoutset();
RPCMethod loadtxoutset();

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

// The scans.
RPCMethod scantxoutset();
RPCMethod scanblocks();
RPCMethod getdescriptoractivity();
RPCMethod getblockfilter();

#endif // ZARNOCK_NODE_RPC_BLOCKCHAIN_COMMANDS_H
