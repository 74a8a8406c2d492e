// Topology-restricted transactions: a transaction of version 3 may, while
// unconfirmed, have at most one unconfirmed ancestor and one unconfirmed
// descendant, is limited in size (more so with an unconfirmed parent), and
// version-3 and other transactions may not spend each other's unconfirmed
// outputs.
//
// The checks only report; acceptance decides. The caller holds the mempool
// lock.
#ifndef ZARNOCK_NODE_MEMPOOL_TRUC_POLICY_H
#define ZARNOCK_NODE_MEMPOOL_TRUC_POLICY_H

#include <common/policy/packages.h>
#include <node/mempool/txmempool.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

/** The transaction version that opts in. */
static constexpr uint32_t TRUC_VERSION{3};
/** Ancestor and descendant limits, the transaction itself included. */
static constexpr unsigned int TRUC_ANCESTOR_LIMIT{2};
static constexpr unsigned int TRUC_DESCENDANT_LIMIT{2};
/** Largest virtual size of a version-3 transaction. */
static constexpr int64_t TRUC_MAX_VSIZE{10000};
/** Largest virtual size of a version-3 transaction with an unconfirmed parent. */
static constexpr int64_t TRUC_CHILD_MAX_VSIZE{1000};

/** Indices, in package order, of the earlier package transactions that `ptx`
 *  spends directly; the scan stops at `ptx` itself. */
std::vector<size_t> InPackageParents(const Package& package, const CTransactionRef& ptx);

/** The rules for one transaction against the mempool. `mempool_parents` are
 *  the distinct mempool transactions `tx` spends; `direct_conflicts` the
 *  txids of mempool transactions it conflicts with. On failure: the message
 *  and, when evicting that sibling instead would satisfy the rules, the
 *  sibling (else null). */
std::optional<std::pair<std::string, CTransactionRef>>
TrucSingleCheck(const CTxMemPool& pool, const CTransactionRef& ptx,
                const std::vector<CTxMemPool::EntryRef>& mempool_parents,
                const std::set<Txid>& direct_conflicts, int64_t vsize) EXCLUSIVE_LOCKS_REQUIRED(pool.m_mutex);

/** The rules for one transaction of a package, counting its in-package
 *  parents and siblings as unconfirmed too. The message on failure. */
std::optional<std::string> TrucPackageCheck(const CTxMemPool& pool, const CTransactionRef& ptx, int64_t vsize,
                                            const Package& package,
                                            const std::vector<CTxMemPool::EntryRef>& mempool_parents)
    EXCLUSIVE_LOCKS_REQUIRED(pool.m_mutex);

#endif // ZARNOCK_NODE_MEMPOOL_TRUC_POLICY_H
