// The holding pool for the transactions of blocks disconnected during a
// reorganisation or an invalidation, kept until the new chain is in place
// and the mempool update takes them back. Bounded in memory: beyond its
// limit it evicts the transactions of the most recently disconnected block
// first and hands them back, so the caller can drop them from the mempool.
#ifndef ZARNOCK_NODE_VALIDATION_DISCONNECTED_TRANSACTIONS_H
#define ZARNOCK_NODE_VALIDATION_DISCONNECTED_TRANSACTIONS_H

#include <consensus/primitives/transaction.h>
#include <util/random/hasher.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

/** The limit every user of the pool passes. */
inline constexpr size_t MAX_DISCONNECTED_TX_POOL_BYTES{20'000'000};

/**
 * Blocks are added tip first and each block's transactions last to first,
 * so the front of the list is the last transaction of the most recently
 * confirmed block and the back is the coinbase of the earliest one: walked
 * from the back, the list gives the transactions in confirmation order.
 *
 * No locking of its own: used under cs_main and the mempool lock. It must be
 * empty when destroyed (every disconnecting path hands it to the mempool
 * update); otherwise the program stops.
 */
class DisconnectedBlockTransactions
{
public:
    explicit DisconnectedBlockTransactions(size_t memory_limit) : m_memory_limit{memory_limit} {}
    ~DisconnectedBlockTransactions();
    DisconnectedBlockTransactions(const DisconnectedBlockTransactions&) = delete;
    DisconnectedBlockTransactions& operator=(const DisconnectedBlockTransactions&) = delete;

    /** Adds a disconnected block's transactions (no txid may already be
     *  held) and trims to the limit; returns the evicted transactions, front
     *  first. */
    [[nodiscard]] std::vector<CTransactionRef> AddBlockTransactions(const std::vector<CTransactionRef>& vtx);

    /** Drops the held transactions that a connected block contains. */
    void removeForBlock(const std::vector<CTransactionRef>& vtx);

    /** The whole list, front first; the pool is left empty. */
    [[nodiscard]] std::list<CTransactionRef> TakeAll();

    void Clear();

    size_t size() const { return queuedTx.size(); }

    /** Held transactions plus the list nodes, the map entries and the
     *  map's bucket array. */
    size_t DynamicMemoryUsage() const;

private:
    std::vector<CTransactionRef> TrimToLimit();

    const size_t m_memory_limit;
    uint64_t cachedInnerUsage{0};
    std::list<CTransactionRef> queuedTx;
    std::unordered_map<Txid, std::list<CTransactionRef>::iterator, SaltedSipHasherState> iters_by_txid;
};

#endif // ZARNOCK_NODE_VALIDATION_DISCONNECTED_TRANSACTIONS_H
