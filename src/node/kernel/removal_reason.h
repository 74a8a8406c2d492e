// Why a transaction left the mempool, what a connected block's removal
// reports about each of its transactions that was in the mempool, and what
// the mempool reports about a transaction it accepted.
#ifndef ZARNOCK_NODE_KERNEL_REMOVAL_REASON_H
#define ZARNOCK_NODE_KERNEL_REMOVAL_REASON_H

#include <consensus/amount/amount.h>
#include <consensus/primitives/transaction.h>

#include <cstdint>
#include <string>

enum class MemPoolRemovalReason {
    EXPIRY = 0,    //!< older than the expiry cut-off
    SIZELIMIT = 1, //!< evicted for the size limit, or trimmed to the cluster limits
    REORG = 2,     //!< no longer final or mature after a reorganisation
    BLOCK = 3,     //!< included in a connected block
    CONFLICT = 4,  //!< spends an outpoint that a connected block spends
    REPLACED = 5,  //!< replaced by a new transaction
};

/** "expiry", "sizelimit", "reorg", "block", "conflict" or "replaced"; any
 *  other value is a broken invariant and stops the program. */
std::string MemPoolRemovalReasonText(MemPoolRemovalReason reason);

/** One transaction of a connected block that was in the mempool. */
struct RemovedMempoolTransactionInfo
{
    CTransactionRef m_tx;
    CAmount m_fee;   //!< base fee of the entry
    int64_t m_vsize; //!< virtual size of the entry
    uint32_t m_entry_height;
};

/** One transaction accepted into the mempool, as the added-to-mempool event
 *  carries it. The four flags tell the fee estimators whether the
 *  transaction's confirmation time says anything about its fee rate. */
struct NewMempoolTransactionInfo
{
    CTransactionRef m_tx;
    CAmount m_fee;   //!< base fee, without fee deltas
    int64_t m_vsize; //!< virtual size
    uint32_t m_entry_height;
    bool m_limits_bypassed;    //!< accepted with the mempool limits bypassed
    bool m_from_package;       //!< submitted as part of a package
    bool m_chain_current;      //!< the chainstate was current for fee estimation
    bool m_no_mempool_parents; //!< no input spends a mempool transaction
};

#endif // ZARNOCK_NODE_KERNEL_REMOVAL_REASON_H
