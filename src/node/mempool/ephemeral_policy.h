// Ephemeral dust: a transaction may create outputs below the dust threshold
// only when it pays no fee at all (before and after prioritisation), and
// every transaction spending an unconfirmed parent that holds dust must
// spend all of that parent's dust itself.
//
// The checks only fill the state they are given; acceptance decides. The
// caller holds the mempool lock.
#ifndef ZARNOCK_NODE_MEMPOOL_EPHEMERAL_POLICY_H
#define ZARNOCK_NODE_MEMPOOL_EPHEMERAL_POLICY_H

#include <common/policy/feerate.h>
#include <common/policy/packages.h>
#include <consensus/rules/validation.h>
#include <node/mempool/txmempool.h>

/** False, with "dust" (not standard), when the transaction has a dust output
 *  at `dust_relay_rate` and either fee is not 0. */
bool EphemeralDustPreCheck(const CTransaction& tx, const CFeeRate& dust_relay_rate, CAmount base_fee,
                           CAmount modified_fee, TxValidationState& state);

/** False, with "missing-ephemeral-spends" (mempool rule) in `child_state` and
 *  the offender's wtxid in `child_wtxid`, when a package transaction leaves
 *  dust of an unconfirmed parent (in the package or the mempool) unspent. A
 *  package holding a null reference fails too, without a wtxid: it cannot be
 *  examined, and a check that cannot look must not let it through. */
bool EphemeralSpendsCheck(const Package& package, const CFeeRate& dust_relay_rate, const CTxMemPool& pool,
                          TxValidationState& child_state, Wtxid& child_wtxid);

#endif // ZARNOCK_NODE_MEMPOOL_EPHEMERAL_POLICY_H
