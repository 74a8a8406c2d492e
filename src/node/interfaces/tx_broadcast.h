// Transaction lookup and the single road by which the node's own front ends
// (the wallets through the chain interface, the node interface, the RPC
// commands that send transactions) submit a transaction: it must be new to
// the UTXO set, may be test-accepted against a maximum fee, enters the
// mempool and is then handed on for relay.
#ifndef ZARNOCK_NODE_INTERFACES_TX_BROADCAST_H
#define ZARNOCK_NODE_INTERFACES_TX_BROADCAST_H

#include <common/texts/types.h>
#include <consensus/amount/amount.h>
#include <consensus/arith/uint256.h>
#include <consensus/primitives/transaction.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

class CBlockIndex;
class CTxMemPool;
class TxValidationState;

namespace node {

class BlockManager;
struct NodeContext;

/** How a submitted transaction is handled. */
enum class BroadcastMethod : uint8_t {
    //! Added to the mempool, recorded as unbroadcast, announced to all peers.
    MempoolAndRelay = 0,
    //! Added to the mempool only.
    MempoolOnly = 1,
    //! Only test-accepted, never added; relayed over short-lived private
    //! connections.
    PrivateBroadcast = 2,
};

/** The mempool transactions a submission may take the place of. A wallet's
 *  own payment must not evict one it has not heard of yet (a transaction
 *  spending its coin that reached the mempool by another road), nor a
 *  replacement anything beyond the payment it replaces. */
struct Evictable
{
    //! The replacement rules alone decide what is evicted.
    bool any{true};
    //! Otherwise the one transaction that may be evicted (none when empty);
    //! it may not be evicted with a spender of its own.
    std::optional<Txid> only;

    static Evictable Any() { return {}; }
    static Evictable Only(std::optional<Txid> txid) { return Evictable{false, txid}; }
};

/** The reason `tx` would evict more than `evictable` allows, or none: a
 *  mempool spender of one of its coins other than the allowed one, or a
 *  mempool spender of the allowed one's outputs. Caller holds cs_main, which
 *  keeps the answer until the acceptance under the same hold. */
std::optional<std::string> EvictionBeyond(const CTxMemPool& mempool, const CTransaction& tx,
                                          const Evictable& evictable);

/**
 * Finds `txid` in the mempool (when given and no block is), the transaction
 * index, or the block of `block_index`. Sets `hash_block` to the containing
 * block's hash when the answer comes from a block. Null when not found or
 * when the block cannot be read. Takes no lock itself.
 */
CTransactionRef LookupTransaction(const CBlockIndex* block_index, const CTxMemPool* mempool, const Txid& txid,
                                  const BlockManager& blockman, uint256& hash_block);

/**
 * Submits `tx`. Needs the context's chainstate manager, mempool and peer manager
 * (assertions). `max_tx_fee` of 0 or less means no limit. With
 * `wait_callback` the call returns only after the validation queue has
 * delivered what the submission posted, so that listeners such as the
 * wallet have seen the new mempool transaction. `err_string` is set only for
 * acceptance failures. Must not be called with cs_main held. A transaction
 * that would evict more than `evictable` allows is refused (MempoolRejected)
 * before its acceptance, under the same hold of cs_main.
 *
 * Then the transaction is relayed through the peer manager by
 * `broadcast_method`: announced to all peers (the mempool's witness variant
 * when the mempool already held the txid), not at all, or handed to private
 * broadcast, whose answer (PrivateBroadcastQueueFull when its queue is full)
 * becomes the result. A transaction already in the mempool is relayed again.
 */
TransactionError SubmitAndRelayTransaction(NodeContext& node, CTransactionRef tx, std::string& err_string,
                                           const CAmount& max_tx_fee, BroadcastMethod broadcast_method,
                                           bool wait_callback, const Evictable& evictable = Evictable::Any());

/** What RelayHeldTransactions did. */
struct HeldRelayResult
{
    //! Transactions announced, in the order given.
    size_t relayed{0};
    //! NoError, or why the run stopped before the rest.
    TransactionError error{TransactionError::NoError};
    //! With HeldMembers::RequireAll, the position of the first transaction
    //! the mempool does not hold; nothing was checked or announced then.
    std::optional<size_t> missing{};
};

/** Whether RelayHeldTransactions skips transactions the mempool does not
 *  hold, or stops before any check or announcement at the first of them. */
enum class HeldMembers { SkipMissing, RequireAll };

/**
 * Announces to all peers, in order, each of `txs` that the mempool holds,
 * with the effects SubmitAndRelayTransaction (MempoolAndRelay, no fee limit)
 * has for a transaction the mempool already holds: no acceptance, fee check
 * or unbroadcast entry, and the mempool's own witness variant is announced.
 * Transactions the mempool does not hold are skipped. The first one with an
 * output that is already an unspent coin ends the run with AlreadyInUtxoSet
 * (no error text); those before it are still announced. cs_main is taken
 * once for the checks of all of them and released before the announcements,
 * which reach the peer manager as one batch. With HeldMembers::RequireAll a
 * transaction the mempool does not hold ends the run before any UTXO check
 * or announcement, its position in `missing`: a caller that requires every
 * one to be held tests that in the same pass under the mempool lock. Needs
 * the context's chainstate manager, mempool and peer manager (assertions).
 * Must not be called with cs_main held.
 */
HeldRelayResult RelayHeldTransactions(NodeContext& node, std::span<const CTransactionRef> txs,
                                      HeldMembers rule = HeldMembers::SkipMissing);

/** Sets `err_string` to the state's text and returns the matching kind. */
TransactionError MempoolResultToError(const TxValidationState& state, std::string& err_string);

} // namespace node

#endif // ZARNOCK_NODE_INTERFACES_TX_BROADCAST_H
