// The blockchain command family: its registration into the RPC table, the
// difficulty of a compact target, and the helpers that its commands, the
// other command families and REST share: the lookup of a block from a
// command parameter, the reads of stored block and undo data with fixed
// error texts, and the JSON forms of headers and blocks.
#ifndef ZARNOCK_NODE_RPC_BLOCKCHAIN_H
#define ZARNOCK_NODE_RPC_BLOCKCHAIN_H

#include <consensus/primitives/block.h>
#include <node/blockstorage/undo_data.h>

#include <cstddef>
#include <vector>

class CBlockIndex;
class CRPCTable;
class ChainstateManager;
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
                              bool check_for_undo);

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

#endif // ZARNOCK_NODE_RPC_BLOCKCHAIN_H
