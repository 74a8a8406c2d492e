// The blockchain command family: its registration into the RPC table, the
// difficulty of a compact target, and the helpers that its commands, the
// other command families and REST share: the lookup of a block from a
// command parameter, the reads of stored block and undo data with fixed
// error texts, the JSON forms of headers and blocks, and the chain summary
// and deployment commands, which REST serves as well.
#ifndef ZARNOCK_NODE_RPC_BLOCKCHAIN_H
#define ZARNOCK_NODE_RPC_BLOCKCHAIN_H

#include <consensus/primitives/block.h>
#include <node/blockstorage/undo_data.h>
#include <node/kernel/validation_lock.h>

#include <common/textforms/core_io.h>
#include <consensus/arith/uint256.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CBlockIndex;
class CRPCTable;
class CTransaction;
class ChainstateManager;
class RPCMethod;
class UniValue;
namespace node {
class BlockManager;
} // namespace node

/** Appends the blockchain commands to `table` in their table order; only
 *  while the RPC server is not running. The entries live until exit. */
void AppendBlockchainRPCCommands(CRPCTable& table);

/** The difficulty of the entry's nBits: the target of the compact form
 *  0x1d00ffff divided by the entry's target. All 24 mantissa bits count,
 *  the sign bit among them. */
double ComputeDifficulty(const CBlockIndex& blockindex);

// --- Block lookup and stored block data ---
//
// Every failure is thrown as an RPC error object, so that all commands use
// the same codes and words for the same situation. Block and undo files are
// read with cs_main released; data pruned between the availability check
// and the read therefore shows as "Block not found on disk" or "Can't read
// undo data from disk".

/** The entry that `param` names: a JSON number is a height on the active
 *  chain (-8 when negative or above the tip), anything else a block hash
 *  parsed as "hash_or_height" that may name any entry of the block tree
 *  (-5 "Block not found" when unknown). Never null. Takes cs_main. */
const CBlockIndex* ParseHashOrHeight(const UniValue& param, ChainstateManager& chainman);

/** Returns when the entry's block bytes (or, with `check_for_undo`, its undo
 *  record) are stored; else throws -1 with the pruned-data, "Undo data not
 *  available" or "not fully downloaded" text. Caller holds cs_main. */
void EnsureBlockDataAvailable(const node::BlockManager& blockman, const CBlockIndex& blockindex,
                              bool check_for_undo) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/** The stored block, checked against the entry's hash; -1 "Block not found
 *  on disk" when it cannot be read. Takes cs_main for the check only. */
CBlock ReadBlockOrThrow(const node::BlockManager& blockman, const CBlockIndex& blockindex);

/** The undo record of the entry (empty for the genesis block, which has
 *  none); -1 "Can't read undo data from disk" when it cannot be read. Takes
 *  cs_main for the check only. */
CBlockUndo ReadBlockUndoOrThrow(const node::BlockManager& blockman, const CBlockIndex& blockindex);

/** The block's bytes exactly as stored, not decoded or hashed; -1 "Block not
 *  found on disk" when they cannot be read. Takes cs_main for the check and
 *  the file position only. */
std::vector<std::byte> ReadRawBlockOrThrow(const node::BlockManager& blockman, const CBlockIndex& blockindex);

// --- Headers and blocks as JSON ---

/** The header object of `blockindex` relative to the chain that ends at
 *  `tip`: hash, confirmations (-1 off that chain), height, version and its
 *  hex, merkle root, time, median time, nonce, bits, target, difficulty,
 *  chain work, transaction count and the neighbours' hashes where they
 *  exist. Takes no lock: the entries' header fields never change. */
UniValue DescribeBlockHeader(const CBlockIndex& tip, const CBlockIndex& blockindex, const uint256& pow_limit);

/** Adds to `size` the length of the compact-size encoding of `n`. */
void CountCompactSize(uint64_t& size, uint64_t n);

/** Adds to `size` the serialized length of `tx`, with its witness part when
 *  `with_witness` is set and the transaction has one. Builds no bytes. */
void CountTransactionBytes(uint64_t& size, const CTransaction& tx, bool with_witness);

/** "version", "locktime", "sequence" and "coinbase" of the coinbase's only
 *  input, and "witness" when its witness stack is not empty. */
UniValue coinbaseTxToJSON(const CTransaction& coinbase_tx);

/** The block object: the header object of DescribeBlockHeader, the sizes and
 *  weight, the coinbase metadata and "tx" at `verbosity`. At the detailed
 *  verbosities the undo record is read when it is stored, so that fees and
 *  prevouts appear; a record that is flagged but unreadable throws -32603.
 *  Takes cs_main itself where it needs it. `interruption_point`, when set,
 *  runs before each transaction and each of its inputs and outputs at the
 *  detailed verbosities; what it throws ends the call. */
UniValue blockToJSON(node::BlockManager& blockman, const CBlock& block, const CBlockIndex& tip,
                     const CBlockIndex& blockindex, TxVerbosity verbosity, const uint256& pow_limit,
                     const std::function<void()>& interruption_point = {});
/** Appends to `out` the compact JSON text of blockToJSON's object, byte for
 *  byte, building the tree of one transaction at a time instead of the
 *  whole block's; throws as blockToJSON does, with `out` then holding part
 *  of the text. */
void WriteBlockJSON(node::BlockManager& blockman, const CBlock& block, const CBlockIndex& tip,
                    const CBlockIndex& blockindex, TxVerbosity verbosity, const uint256& pow_limit,
                    std::string& out);
/** The chain summary command; REST calls its handler with no parameters
 *  for "/rest/chaininfo". */
RPCMethod getblockchaininfo();

/** The deployment information command; REST calls its handler for
 *  "/rest/deploymentinfo", with the block hash text or no parameter. */
RPCMethod getdeploymentinfo();

#endif // ZARNOCK_NODE_RPC_BLOCKCHAIN_H
