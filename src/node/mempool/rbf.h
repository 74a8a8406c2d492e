// Replacement: whether a transaction signals that it may be replaced, and
// the rules a transaction conflicting with mempool transactions must meet to
// replace them. The rule functions return nothing when the rule holds and an
// error text otherwise; the caller turns the text into its own reject
// reason. They change nothing but the output sets they are given; the
// caller holds the mempool lock.
#ifndef ZARNOCK_NODE_MEMPOOL_RBF_H
#define ZARNOCK_NODE_MEMPOOL_RBF_H

#include <common/policy/feerate.h>
#include <consensus/amount/amount.h>
#include <consensus/primitives/transaction.h>
#include <node/mempool/txmempool.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

/** The most distinct clusters one replacement may conflict with. */
static constexpr uint32_t MAX_REPLACEMENT_CANDIDATES{100};

enum class RBFTransactionState {
    UNKNOWN = 0,     //!< not in the mempool: its ancestors cannot be judged
    REPLACEABLE = 1, //!< it or an in-mempool ancestor signals
    FINAL = 2,       //!< in the mempool, and nothing of its ancestry signals
};

enum class DiagramError {
    NOT_COMPUTABLE = 0, //!< the diagrams could not be computed
    FAILURE = 1,        //!< the replacement does not improve the diagram
};

RBFTransactionState IsRBFOptIn(const CTransaction& tx, const CTxMemPool& pool) EXCLUSIVE_LOCKS_REQUIRED(pool.m_mutex);
/** REPLACEABLE when the transaction signals, else UNKNOWN. */
RBFTransactionState IsRBFOptInNoMempool(const CTransaction& tx);

/** Refuses conflicts spread over more than MAX_REPLACEMENT_CANDIDATES
 *  clusters; otherwise adds every direct conflict and its descendants to
 *  `all_conflicts`. */
std::optional<std::string> CollectReplacedEntries(const CTransaction& tx, const CTxMemPool& pool,
                                                  const CTxMemPool::EntrySet& direct_conflicts,
                                                  CTxMemPool::EntrySet& all_conflicts)
    EXCLUSIVE_LOCKS_REQUIRED(pool.m_mutex);

/** The replacement pays at least the removed fees, and the difference pays
 *  the incremental relay fee for its own size; equality passes. */
std::optional<std::string> CheckReplacementFees(CAmount original_fees, CAmount replacement_fees,
                                                int32_t replacement_vsize, const CFeeRate& relay_fee,
                                                const Txid& txid);

/** The staged change (replacement added, conflicts removed) gives a feerate
 *  diagram strictly better than the one it replaces. */
std::optional<std::pair<DiagramError, std::string>> CheckDiagramImproves(CTxMemPool::ChangeSet& changeset);

/** No ancestor of the replacement is among the transactions it replaces. */
std::optional<std::string> CheckAncestorsNotConflicts(const CTxMemPool::EntrySet& ancestors,
                                                      const std::set<Txid>& direct_conflicts,
                                                      const Txid& txid);

#endif // ZARNOCK_NODE_MEMPOOL_RBF_H
