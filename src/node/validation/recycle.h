// UTXO recycling, a consensus rule of this network: every spendable
// output lives for the chain's lifetime L; the coins created at height c
// that are still unspent once block c + L is connected expire into the
// recycle pool, and each coinbase may claim up to one coin from the pool on
// top of subsidy and fees. Expiry happens when a block is connected, is
// reversed when it is disconnected, repeated when it is replayed, and is
// recorded in the block's undo data.
//
// Everything runs on the caller's thread and coins cache under cs_main.
#ifndef ZARNOCK_NODE_VALIDATION_RECYCLE_H
#define ZARNOCK_NODE_VALIDATION_RECYCLE_H

#include <consensus/amount/amount.h>
#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>
#include <consensus/rules/params.h>
#include <node/blockstorage/undo_data.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

class CBlockIndex;
class CCoinsView;
class CCoinsViewCache;

namespace node {
class BlockManager;
} // namespace node

/** Where the expiring outpoints of a block come from. */
enum class RecycleMode : int32_t {
    //! The coins view's recycle height index.
    INDEX = 1,
    //! The origin block, read again from the block files.
    BLOCK = 2,
};

/** The outcome of undoing a block (or a part of it). */
enum class DisconnectResult : int32_t {
    OK = 0,      //!< undone exactly
    UNCLEAN = 1, //!< undone, but the view did not hold exactly what the block made
    FAILED = 2,  //!< stopped part-way; the view must be discarded
};

namespace node::recycle {

/** The most a single coinbase may take from the pool: one coin. */
inline constexpr CAmount MAX_RECYCLE_REWARD{100000000};

enum class ExpiryResult : int32_t {
    OK = 0,
    PREMATURE_CLAIM = 1, //!< a claim below the lifetime, when nothing can have expired
    EXCESSIVE_CLAIM = 2, //!< a claim above the pool or above one coin
    SPEND_FAILED = 3,    //!< the view refused to spend an expiring coin
};

/** Recycling enabled and height above the lifetime. */
bool IsActiveAtHeight(int height, const Consensus::Params& params);

/** The outpoints created at `origin_height`: the spendable outputs of
 *  `origin_block` when given (block mode), else the view's height index. */
std::set<COutPoint> GetExpiryCandidates(CCoinsViewCache& view, int origin_height, const CBlock* origin_block);

/** Expires the coins of height `height` - L that are still unspent after the
 *  block's transactions were applied to `view`, fills `undo`, appends the
 *  expired outpoints to `expired` (when given) and moves the pool by the
 *  expired value minus the coinbase's claim over `block_reward`. The pool is
 *  untouched on a failed claim. Exceptions of the height index propagate. */
ExpiryResult ApplyExpiry(CCoinsViewCache& view, const CBlock& block, int height, CAmount block_reward,
                         RecycleUndo& undo, const Consensus::Params& params, const CBlock* origin_block,
                         std::vector<COutPoint>* expired);

/** Puts the pool and the expired coins back. UNCLEAN when an expired
 *  outpoint already held a coin again; FAILED on undo data that does not fit
 *  the height. */
DisconnectResult UndoExpiry(CCoinsViewCache& view, int height, const RecycleUndo* undo,
                            const Consensus::Params& params);

/** Repeats a block's expiry from its undo data (replay); false when the
 *  undo data or the claim is not consistent. */
bool ReapplyExpiry(CCoinsViewCache& view, const CBlock& block, int height, CAmount block_reward,
                   const RecycleUndo* undo, const Consensus::Params& params);

/** Whether undo data has the shape a block of `tx_count` transactions at
 *  `height` must have, its recycle part included. */
bool HasExpectedUndo(const CBlockUndo& undo, int height, size_t tx_count, const Consensus::Params& params);

/** The largest claim a new block at `height` on the parent's `view` may
 *  make: the pool plus the coins that would expire in it and that it does
 *  not spend, at most one coin. */
CAmount ComputeRecycleReward(CCoinsViewCache& view, const CBlock& new_block, int height,
                             const Consensus::Params& params, const CBlock* origin_block);

/** The view's recycle pool balance. */
CAmount GetPoolBalance(const CCoinsView& view);

/** For the block after `parent`: in block mode, reads the origin block (the
 *  ancestor at the origin height) into `origin_block` and verifies its
 *  merkle root; true when nothing needs reading. False when it is missing,
 *  unreadable or does not match its header. */
bool CanComputeRecycleForBlock(const BlockManager& blockman, const Consensus::Params& params,
                               RecycleMode mode, CBlock& origin_block, const CBlockIndex* parent);

} // namespace node::recycle

#endif // ZARNOCK_NODE_VALIDATION_RECYCLE_H
