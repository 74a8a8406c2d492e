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

/** Both ids of every transaction of one block in one sorted array, built
 *  with one allocation on the first lookup: a new block's path only keeps
 *  the block, and most blocks are never asked for a transaction. Not safe
 *  for concurrent use: its owner's lock guards it. */
class BlockTxIndex
{
public:
    //! Finds nothing.
    BlockTxIndex() = default;
    //! Over `block` (not null), which the index keeps alive.
    explicit BlockTxIndex(std::shared_ptr<const CBlock> block) : m_block{std::move(block)} {}

    /** The block's transaction with this id (its txid or its wtxid, as
     *  `id` says); when two share it, the first in block order. Null when
     *  none has it. */
    CTransactionRef Find(const GenTxid& id);

private:
    void Build();

    std::shared_ptr<const CBlock> m_block;
    //! Each id with its transaction's position, sorted by id, then
    //! position; empty until the first lookup.
    std::vector<std::pair<GenTxid, uint32_t>> m_ids;
};

#endif // ZARNOCK_NODE_P2P_BLOCK_TX_INDEX_H
