// One unconfirmed transaction of the mempool. The entry is at the same time
// the transaction's handle in the transaction graph, which refers to it by
// address: an entry is built once, in place, and is never copied or moved.
#ifndef ZARNOCK_NODE_MEMPOOL_MEMPOOL_ENTRY_H
#define ZARNOCK_NODE_MEMPOOL_MEMPOOL_ENTRY_H

#include <consensus/amount/amount.h>
#include <consensus/primitives/transaction.h>
#include <node/kernel/lock_points.h>
#include <node/txgraph/txgraph.h>
#include <util/fees/feefrac.h>

#include <cstddef>
#include <cstdint>

/** The mempool's memory estimate of a shared transaction: the object with
 *  its reference counts, its input and output vectors (capacity), the
 *  scripts that do not fit their inline storage, and every witness stack
 *  and witness item (capacity), each heap block counted by MallocUsage. */
size_t TransactionMemoryUsage(const CTransaction& tx);
/** The heap blocks of that estimate alone, without the shared object. */
size_t TransactionHeapUsage(const CTransaction& tx);

class CTxMemPoolEntry : public TxGraph::Ref
{
public:
    /** Computes the weight and the memory estimate; the modified fee starts
     *  at `fee`; the graph handle is left unbound. */
    CTxMemPoolEntry(CTransactionRef tx, CAmount fee, int64_t time, uint32_t entry_height,
                    uint64_t entry_sequence, bool spends_coinbase, int64_t sigop_cost,
                    LockPoints lock_points);
    CTxMemPoolEntry(const CTxMemPoolEntry&) = delete;
    CTxMemPoolEntry& operator=(const CTxMemPoolEntry&) = delete;
    CTxMemPoolEntry(CTxMemPoolEntry&&) = delete;
    CTxMemPoolEntry& operator=(CTxMemPoolEntry&&) = delete;

    const CTransaction& GetTx() const { return *m_tx; }
    const CTransactionRef& GetSharedTx() const { return m_tx; }
    CAmount GetFee() const { return m_fee; }
    int32_t GetTxWeight() const { return m_weight; }
    /** max(weight, sigop cost x bytes per sigop), with the process-wide
     *  bytes-per-sigop setting. */
    int32_t GetAdjustedWeight() const;
    /** The adjusted weight in virtual bytes, rounded up. */
    int32_t GetTxSize() const;
    size_t GetMemoryUsage() const { return m_usage; }
    int64_t GetTime() const { return m_time; }
    uint64_t GetSequence() const { return m_entry_sequence; }
    uint32_t GetHeight() const { return m_height; }
    bool GetSpendsCoinbase() const { return m_spends_coinbase; }
    int64_t GetSigOpCost() const { return m_sigop_cost; }
    CAmount GetModifiedFee() const { return m_modified_fee; }
    const LockPoints& GetLockPoints() const { return m_lock_points; }
    size_t GetListIndex() const { return m_list_index; }

    /** The base fee over the adjusted weight: what the graph starts with. */
    FeePerUnit<WeightTag> GraphFeerate() const { return {m_fee, GetAdjustedWeight()}; }

    /** Adds `delta` to the modified fee, saturating at the CAmount limits.
     *  The mempool tells the graph. */
    void UpdateModifiedFee(CAmount delta);
    void UpdateLockPoints(const LockPoints& lock_points) { m_lock_points = lock_points; }
    void SetListIndex(size_t index) { m_list_index = index; }

private:
    const CTransactionRef m_tx;
    const CAmount m_fee;
    const int32_t m_weight;
    const uint64_t m_usage;
    const int64_t m_time;
    const uint64_t m_entry_sequence;
    const uint32_t m_height;
    const bool m_spends_coinbase;
    const int64_t m_sigop_cost;
    CAmount m_modified_fee;
    LockPoints m_lock_points;
    uint64_t m_list_index{0};
};

#endif // ZARNOCK_NODE_MEMPOOL_MEMPOOL_ENTRY_H
