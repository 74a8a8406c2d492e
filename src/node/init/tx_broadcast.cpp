#include <node/interfaces/tx_broadcast.h>

#include <consensus/chain/chain.h>
#include <consensus/primitives/block.h>
#include <consensus/rules/validation.h>
#include <node/blockstorage/blockmanager.h>
#include <node/coins/coinscache.h>
#include <node/index/txindex.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/signals.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <node/p2p/peerman.h>
#include <node/validation/chainstate.h>
#include <node/validation/mempool_accept.h>
#include <util/base/check.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace node {

CTransactionRef LookupTransaction(const CBlockIndex* block_index, const CTxMemPool* mempool, const Txid& txid,
                                  const BlockManager& blockman, uint256& hash_block)
{
    // Without a block: the mempool first, then the transaction index when
    // the node keeps one. With a block: that block alone.
    if (block_index == nullptr) {
        if (mempool != nullptr) {
            if (CTransactionRef tx{mempool->get(txid)}) return tx;
        }
        if (!g_txindex) return nullptr;
        std::optional<TxIndexResult> found{g_txindex->FindTx(txid)};
        if (!found) return nullptr;
        hash_block = found->block_hash;
        return found->tx;
    }
    CBlock block;
    if (!blockman.ReadBlock(block, *block_index)) return nullptr;
    for (const CTransactionRef& tx : block.vtx) {
        if (tx->GetHash() == txid) {
            hash_block = block_index->GetBlockHash();
            return tx;
        }
    }
    return nullptr;
}

TransactionError MempoolResultToError(const TxValidationState& state, std::string& err_string)
{
    err_string = state.Describe();
    if (state.IsInvalid()) {
        return state.GetResult() == TxValidationResult::TX_INPUTS_MISSING
                   ? TransactionError::InputsMissingOrSpent
                   : TransactionError::MempoolRejected;
    }
    return TransactionError::MempoolInternalError;
}

std::optional<std::string> EvictionBeyond(const CTxMemPool& mempool, const CTransaction& tx,
                                          const Evictable& evictable)
{
    AssertLockHeld(cs_main);
    if (evictable.any) return std::nullopt;
    LockGuard pool_lock{mempool.m_mutex};
    for (const CTxIn& in : tx.vin) {
        const CTransaction* spender{mempool.SpenderOfOutpoint(in.prevout)};
        if (spender == nullptr || spender->GetHash() == tx.GetHash() ||
            spender->GetHash() == evictable.only) {
            continue;
        }
        return "txn-mempool-conflict, mempool transaction " + spender->GetHash().HexText() + " spends coin " +
               in.prevout.hash.HexText() + ":" + std::to_string(in.prevout.n);
    }
    if (!evictable.only) return std::nullopt;
    const CTxMemPoolEntry* const replaced{mempool.GetEntry(*evictable.only)};
    if (replaced == nullptr) return std::nullopt;
    for (uint32_t n = 0; n < replaced->GetTx().vout.size(); ++n) {
        const CTransaction* spender{mempool.SpenderOfOutpoint(COutPoint{*evictable.only, n})};
        if (spender == nullptr) continue;
        return "replacement-adds-evictions, mempool transaction " + spender->GetHash().HexText() +
               " spends output " + evictable.only->HexText() + ":" + std::to_string(n) +
               " of the replaced one";
    }
    return std::nullopt;
}

namespace {

/** Whether an output of `tx` is already an unspent coin of the chain tip;
 *  the reads fill the tip cache. Caller holds cs_main. */
bool HasOutputInUtxoSet(ChainstateManager& chainman, const CTransaction& tx)
{
    CCoinsViewCache& view{chainman.CurrentChainstate().CoinsTip()};
    for (uint32_t n = 0; n < tx.vout.size(); ++n) {
        if (!view.GetCoinRef(COutPoint{tx.GetHash(), n}).IsSpent()) return true;
    }
    return false;
}

/** The position of the first of `txs` with an output that is already an
 *  unspent coin of the chain tip, or none. The outputs are read in the
 *  order HasOutputInUtxoSet reads them, transaction after transaction, and
 *  the reads stop at that output; they are handed to the tip cache in one
 *  list, whose searches of its map then overlap. Caller holds cs_main. */
std::optional<size_t> FirstHeldInUtxoSet(ChainstateManager& chainman, std::span<const CTransaction* const> txs)
{
    std::vector<COutPoint> outpoints;
    // The end of each transaction's outputs in the list.
    std::vector<size_t> ends;
    ends.reserve(txs.size());
    size_t total{0};
    for (const CTransaction* tx : txs)
        total += tx->vout.size();
    outpoints.reserve(total);
    for (const CTransaction* tx : txs) {
        for (uint32_t n = 0; n < tx->vout.size(); ++n)
            outpoints.emplace_back(tx->GetHash(), n);
        ends.push_back(outpoints.size());
    }
    const std::optional<size_t> unspent{chainman.CurrentChainstate().CoinsTip().FirstUnspentCoin(outpoints)};
    if (!unspent) return std::nullopt;
    return static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), *unspent) - ends.begin());
}

/** The acceptance steps of a transaction new to the mempool; Ok when it may
 *  go on to relay. Caller holds cs_main. */
TransactionError AcceptNewTransaction(NodeContext& node, const CTransactionRef& tx, std::string& err_string,
                                      const CAmount& max_tx_fee, BroadcastMethod broadcast_method)
{
    AssertLockHeld(cs_main);
    ChainstateManager& chainman{*node.chainman};
    if (broadcast_method == BroadcastMethod::PrivateBroadcast || max_tx_fee > 0) {
        const MempoolAcceptResult result{SubmitTransaction(chainman, tx, /*test_accept=*/true)};
        if (result.m_result_type != MempoolAcceptResult::ResultType::VALID) {
            return MempoolResultToError(result.m_state, err_string);
        }
        if (max_tx_fee > 0 && result.m_base_fee.value_or(0) > max_tx_fee)
            return TransactionError::MaxFeeExceeded;
    }
    if (broadcast_method == BroadcastMethod::PrivateBroadcast) return TransactionError::NoError;

    const MempoolAcceptResult result{SubmitTransaction(chainman, tx, /*test_accept=*/false)};
    if (result.m_result_type != MempoolAcceptResult::ResultType::VALID) {
        return MempoolResultToError(result.m_state, err_string);
    }
    if (broadcast_method == BroadcastMethod::MempoolAndRelay) {
        // Announced again until a peer asks for it.
        node.mempool->AddUnbroadcastTx(tx->GetHash());
    }
    return TransactionError::NoError;
}

} // namespace

TransactionError SubmitAndRelayTransaction(NodeContext& node, CTransactionRef tx, std::string& err_string,
                                           const CAmount& max_tx_fee, BroadcastMethod broadcast_method,
                                           bool wait_callback, const Evictable& evictable)
{
    Assert(node.chainman);
    Assert(node.mempool);
    Assert(node.peerman);
    const Txid txid{tx->GetHash()};
    // The mempool's own witness variant is relayed when it holds the txid.
    Wtxid wtxid{tx->GetWitnessHash()};
    {
        MainLock lock{cs_main};
        if (HasOutputInUtxoSet(*node.chainman, *tx)) return TransactionError::AlreadyInUtxoSet;
        if (const CTransactionRef pooled{node.mempool->get(txid)}) {
            // Known already: no acceptance or fee check again, and nothing new
            // for the listeners to see.
            wtxid = pooled->GetWitnessHash();
            wait_callback = false;
        } else {
            if (std::optional<std::string> beyond{EvictionBeyond(*node.mempool, *tx, evictable)}) {
                err_string = std::move(*beyond);
                return TransactionError::MempoolRejected;
            }
            const TransactionError error{
                AcceptNewTransaction(node, tx, err_string, max_tx_fee, broadcast_method)};
            if (error != TransactionError::NoError) return error;
            if (!node.validation_signals) wait_callback = false;
        }
    }
    if (wait_callback) node.validation_signals->SyncWithValidationInterfaceQueue();
    switch (broadcast_method) {
    case BroadcastMethod::MempoolAndRelay:
        node.peerman->InitiateTxBroadcastToAll(wtxid);
        return TransactionError::NoError;
    case BroadcastMethod::MempoolOnly:
        return TransactionError::NoError;
    case BroadcastMethod::PrivateBroadcast:
        return node.peerman->InitiateTxBroadcastPrivate(tx);
    }
    return TransactionError::NoError;
}

HeldRelayResult RelayHeldTransactions(NodeContext& node, std::span<const CTransactionRef> txs,
                                      HeldMembers rule)
{
    Assert(node.chainman);
    Assert(node.mempool);
    Assert(node.peerman);
    HeldRelayResult result;
    std::vector<Wtxid> announce;
    announce.reserve(txs.size());
    {
        MainLock lock{cs_main};
        // One pass under the mempool lock finds the held members and the
        // witness variants to announce. Acceptance, trimming and removal for
        // blocks run under cs_main, held here, so the UTXO checks below see
        // the same mempool.
        std::vector<const CTransaction*> held;
        held.reserve(txs.size());
        const CTxMemPool& mempool{*node.mempool};
        {
            LockGuard pool_lock{mempool.m_mutex};
            for (size_t i = 0; i < txs.size(); ++i) {
                const CTxMemPoolEntry* const entry{mempool.GetEntry(txs[i]->GetHash())};
                if (entry == nullptr) {
                    if (rule == HeldMembers::RequireAll) {
                        result.missing = i;
                        return result;
                    }
                    continue;
                }
                held.push_back(txs[i].get());
                announce.push_back(entry->GetTx().GetWitnessHash());
            }
        }
        if (const std::optional<size_t> first{FirstHeldInUtxoSet(*node.chainman, held)}) {
            result.error = TransactionError::AlreadyInUtxoSet;
            announce.resize(*first);
        }
    }
    // Handed over together: the peer manager runs its send limiter once for
    // all of them when that takes what a call per transaction would.
    node.peerman->InitiateTxBroadcastToAll(std::span<const Wtxid>{announce});
    result.relayed = announce.size();
    return result;
}

} // namespace node
