// State changes that spread to a transaction's wallet descendants: block
// conflicts (and the abandonments they hide while they stand), mempool
// conflicts and the version-3 sibling rule.
#include <wallet/wallet/wallet.h>

#include <util/base/check.h>

#include <set>
#include <vector>

namespace wallet {

void CWallet::UpdateTxStateRecursively(WalletBatch* batch, const Txid& txid, const TryUpdateStateFn& update)
{
    AssertLockHeld(m_wallet_mutex);
    // Txids in byte order, so the walk is the same on every run.
    std::set<Txid> pending{txid};
    std::set<Txid> visited;
    while (!pending.empty()) {
        const Txid current = *pending.begin();
        pending.erase(pending.begin());
        visited.insert(current);
        const auto it = mapWallet.find(current);
        Assert(it != mapWallet.end());
        CWalletTx& wtx = it->second;
        const TxStateUpdate result = update(wtx);
        if (result == TxStateUpdate::Unchanged) continue;

        wtx.InvalidateCachedAmounts();
        // Before the notice below: a listener may ask for a balance.
        NoteBalanceChange(*wtx.GetTx());
        if (batch) batch->WriteTx(wtx);
        for (uint32_t n = 0; n < wtx.GetTx()->vout.size(); ++n) {
            const auto [begin, end] = m_tx_spends.equal_range(COutPoint{current, n});
            for (auto spend = begin; spend != end; ++spend) {
                if (!visited.contains(spend->second)) pending.insert(spend->second);
            }
        }
        if (result == TxStateUpdate::NotifyChanged) NotifyTransactionChanged(current, ChangeType::Updated);
        // The amounts of its inputs' transactions depend on how they are spent.
        InvalidateInputTxCaches(wtx.GetTx());
    }
}

void CWallet::UpdateTxStateRecursively(const Txid& txid, const TryUpdateStateFn& update)
{
    WalletBatch batch{Database()};
    UpdateTxStateRecursively(&batch, txid, update);
}

void CWallet::MarkConflicted(const uint256& block_hash, int conflicting_height, const Txid& txid)
{
    LockGuard lock{m_wallet_mutex};
    const int last_height = m_last_block_processed_height;
    if (last_height < 0 || conflicting_height < 0) return;
    // The depth of the conflicting block, counted negative as for a
    // conflicted transaction: -1 at the tip.
    const int conflict_depth = conflicting_height - last_height - 1;
    if (conflict_depth >= 0) return;
    WalletBatch batch{Database()};
    UpdateTxStateRecursively(&batch, txid, [&](CWalletTx& wtx) {
        AssertLockHeld(m_wallet_mutex);
        // A conflict by a deeper block is kept.
        if (conflict_depth >= TxConfirmationDepth(wtx)) return TxStateUpdate::Unchanged;
        // An abandonment lasts through the conflict, which hides it only
        // while the block stands. The mark reaches the file before the
        // state that hides the abandonment does.
        if (wtx.isAbandoned() && m_abandoned_before_conflict.insert(wtx.GetHash()).second) {
            batch.WriteAbandonedBeforeConflict(wtx.GetHash());
        }
        wtx.m_state = TxStateBlockConflicted{block_hash, conflicting_height};
        return TxStateUpdate::Changed;
    });
}

TxStateInactive CWallet::StateAfterConflict(const CWalletTx& wtx) const
{
    AssertLockHeld(m_wallet_mutex);
    return TxStateInactive{m_abandoned_before_conflict.contains(wtx.GetHash())};
}

void CWallet::ForgetAbandonedBeforeConflict(WalletBatch& batch, const Txid& txid)
{
    AssertLockHeld(m_wallet_mutex);
    if (m_abandoned_before_conflict.erase(txid) > 0) batch.EraseAbandonedBeforeConflict(txid);
}

void CWallet::LoadAbandonedBeforeConflict(const Txid& txid)
{
    AssertLockHeld(m_wallet_mutex);
    m_abandoned_before_conflict.insert(txid);
}

void CWallet::ReturnAbandonmentsAfterConflicts()
{
    AssertLockHeld(m_wallet_mutex);
    if (m_abandoned_before_conflict.empty()) return;
    WalletBatch batch{Database()};
    const std::vector<Txid> marked{m_abandoned_before_conflict.begin(), m_abandoned_before_conflict.end()};
    for (const Txid& txid : marked) {
        const auto it = mapWallet.find(txid);
        if (it != mapWallet.end()) {
            CWalletTx& wtx = it->second;
            // The conflicting block is in the active chain: the mark waits.
            if (wtx.isBlockConflicted()) continue;
            // Loading found the block outside the active chain and left the
            // transaction inactive: it is abandoned again, as it was before
            // the block came. Its descendants carry marks of their own.
            if (wtx.isInactive() && !wtx.isAbandoned()) {
                wtx.m_state = TxStateInactive{true};
                wtx.InvalidateCachedAmounts();
                NoteBalanceChange(*wtx.GetTx());
                batch.WriteTx(wtx);
                InvalidateInputTxCaches(wtx.GetTx());
            }
        }
        // Abandoned again, or beyond the abandonment (confirmed, say): the
        // mark has nothing left to keep.
        ForgetAbandonedBeforeConflict(batch, txid);
    }
}

void CWallet::RefreshTxMempoolState(CWalletTx& wtx, interfaces::Chain& chain)
{
    if (chain.hasMempoolTransaction(wtx.GetHash())) {
        if (wtx.InMempool()) return;
        wtx.m_state = TxStateInMempool{};
    } else if (wtx.InMempool()) {
        wtx.m_state = TxStateInactive{false};
    } else {
        return;
    }
    NoteBalanceChange(*wtx.GetTx());
}

void CWallet::UpdateTrucSiblingConflicts(const CWalletTx& parent, const Txid& child_txid, bool add)
{
    const Txid parent_txid = parent.GetHash();
    const size_t outputs = parent.GetTx()->vout.size();
    for (uint32_t n = 0; n < outputs; ++n) {
        // Collected first: the update may not touch the spends map, but the
        // walk must not depend on that.
        std::vector<Txid> siblings;
        const auto [begin, end] = m_tx_spends.equal_range(COutPoint{parent_txid, n});
        for (auto it = begin; it != end; ++it) {
            if (it->second != child_txid) siblings.push_back(it->second);
        }
        for (const Txid& sibling : siblings) {
            UpdateTxStateRecursively(nullptr, sibling, [&](CWalletTx& wtx) {
                const bool changed = add ? wtx.EditExtras().m_mempool_conflicts.insert(child_txid).second
                                         : wtx.EraseMempoolConflict(child_txid);
                return changed ? TxStateUpdate::Changed : TxStateUpdate::Unchanged;
            });
        }
    }
}

} // namespace wallet
