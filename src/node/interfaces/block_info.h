// The record of one block handed to chain-event subscribers and to the
// indexes: where the block sits in the tree and in the block files, and the
// block and undo data when the caller has them loaded.
#ifndef ZARNOCK_NODE_INTERFACES_BLOCK_INFO_H
#define ZARNOCK_NODE_INTERFACES_BLOCK_INFO_H

#include <consensus/arith/uint256.h>

#include <cstdint>

class CBlock;
class CBlockIndex;
class CBlockUndo;

namespace interfaces {

struct BlockInfo
{
    //! A zero hash when the record was made without a block-index entry.
    uint256 hash;
    //! The parent's hash; null for the genesis block or without an entry.
    const uint256* prev_hash{nullptr};
    int height{-1};
    int file_number{-1};
    uint64_t data_pos{0};
    //! The block and its undo data; null when not loaded. They live only as
    //! long as the call that hands the record out.
    const CBlock* data{nullptr};
    const CBlockUndo* undo_data{nullptr};
    //! The largest block time of the chain up to this block.
    uint32_t chain_time_max{0};
};

} // namespace interfaces

/** The record of `index` (may be null) with `data` as its block (may be
 *  null); the file fields are read under cs_main, which is taken here. */
interfaces::BlockInfo BlockInfoFromIndex(const CBlockIndex* index, const CBlock* data);

#endif // ZARNOCK_NODE_INTERFACES_BLOCK_INFO_H
