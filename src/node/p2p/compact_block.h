// Rebuilding a block from its compact form: the transactions the sender
// prefilled, those the mempool and the peer manager's list of recently seen
// transactions match by short id, and finally the ones requested from the
// sender by position.
//
// An object serves one block and is called from one thread at a time (the
// peer manager's message thread); only InitData takes the mempool lock.
#ifndef ZARNOCK_NODE_P2P_COMPACT_BLOCK_H
#define ZARNOCK_NODE_P2P_COMPACT_BLOCK_H

#include <common/net/blockencodings.h>
#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>
#include <consensus/primitives/transaction_identifier.h>
#include <node/net/transport.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class CTxMemPool;

/** The result of a reconstruction step. */
enum class ReadStatus {
    Ok = 0,      //!< the step succeeded
    Invalid = 1, //!< malformed input, or a call out of order
    Failed = 2,  //!< well-formed input, but the block was not rebuilt (short-id collisions, mutated result)
};

class PartiallyDownloadedBlock
{
public:
    /** One slot per block position; null while that transaction is missing. */
    std::vector<CTransactionRef> txn_available;
    size_t n_prefilled{0};
    /** Slots filled from the mempool or the extra list (extra included). */
    size_t n_from_pool{0};
    size_t n_from_extra{0};
    const CTxMemPool* m_mempool;
    /** Null before InitData and after FillBlock. */
    CBlockHeader header;
    /** The mutation test FillBlock runs; IsBlockMutated when empty. */
    std::function<bool(const CBlock&, bool)> m_mutation_check;

    explicit PartiallyDownloadedBlock(const CTxMemPool* mempool) : m_mempool{mempool} {}

    /**
     * Lays out the block from `cmpctblock` and fills what the mempool and
     * `extra_txn` (pairs of witness hash and transaction) match. Runs once
     * per object: Invalid for a null or empty compact block, one of more
     * than 100000 transactions, a null or out-of-range prefilled
     * transaction, or a second call; Failed for equal short ids or a hash
     * bucket of more than 12. Takes the mempool lock while it walks the
     * mempool.
     */
    ReadStatus InitData(const CBlockHeaderAndShortTxIDs& cmpctblock,
                        const std::vector<std::pair<Wtxid, CTransactionRef>>& extra_txn);

    /** Whether slot `index` holds a transaction; false while the header is
     *  null. `index` must be below the slot count (assertion). */
    bool HasTx(size_t index) const;

    /**
     * Moves the filled slots into `block`, taking the empty ones from
     * `vtx_missing` in order, and empties this object for good. Invalid
     * when the header is null or `vtx_missing` holds too few or too many
     * transactions; Failed when the result is mutated (witness checked when
     * `segwit_active`).
     */
    ReadStatus FillBlock(CBlock& block, const std::vector<CTransactionRef>& vtx_missing, bool segwit_active);
};

/** The message of type `msg_type` (normally "cmpctblock") whose payload is
 *  the byte form of `cmpctblock`. */
CSerializedNetMsg MakeCompactBlockMessage(std::string msg_type, const CBlockHeaderAndShortTxIDs& cmpctblock);

#endif // ZARNOCK_NODE_P2P_COMPACT_BLOCK_H
