// The transactions of the last pre-announced block, found by txid or wtxid,
// for answering transaction requests that the mempool no longer can.
#ifndef ZARNOCK_NODE_P2P_BLOCK_TX_INDEX_H
#define ZARNOCK_NODE_P2P_BLOCK_TX_INDEX_H

#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>
#include <consensus/primitives/transaction_identifier.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

/** Both ids of every transaction of one block in one sorted array: built
 *  once per block with one allocation, so that building it and dropping
 *  the previous block's cost little on the path of a new block. */
class BlockTxIndex
{
public:
    //! Finds nothing.
    BlockTxIndex() = default;
    //! Over `block` (not null), which the index keeps alive.
    explicit BlockTxIndex(std::shared_ptr<const CBlock> block);

    /** The block's transaction with this id (its txid or its wtxid, as
     *  `id` says); when two share it, the first in block order. Null when
     *  none has it. */
    CTransactionRef Find(const GenTxid& id) const;

private:
    std::shared_ptr<const CBlock> m_block;
    //! Each id with its transaction's position, sorted by id, then position.
    std::vector<std::pair<GenTxid, uint32_t>> m_ids;
};

#endif // ZARNOCK_NODE_P2P_BLOCK_TX_INDEX_H
