// Abandoning wallet transactions, and the conflicts between the wallet's
// own spenders of one output.
#include <wallet/wallet/wallet.h>

#include <util/base/check.h>

namespace wallet {

bool CWallet::AbandonTransaction(const CWalletTx& wtx)
{
    // Only a transaction that nothing in the chain or the mempool holds.
    if (TxConfirmationDepth(wtx) != 0 || wtx.InMempool()) return false;
    UpdateTxStateRecursively(wtx.GetHash(), [](CWalletTx& wtx) {
        Assert(!wtx.isConfirmed());
        Assert(!wtx.InMempool());
        // A descendant conflicted by a block stays so: the block decides.
        if (wtx.isBlockConflicted() || wtx.isAbandoned()) return TxStateUpdate::Unchanged;
        wtx.m_state = TxStateInactive{true};
        return TxStateUpdate::NotifyChanged;
    });
    return true;
}

bool CWallet::AbandonTransactionByTxid(const Txid& txid)
{
    LockGuard lock{m_wallet_mutex};
    const auto it = mapWallet.find(txid);
    Assert(it != mapWallet.end());
    return AbandonTransaction(it->second);
}

bool CWallet::CanAbandonTransaction(const Txid& txid) const
{
    LockGuard lock{m_wallet_mutex};
    const CWalletTx* wtx = GetWalletTx(txid);
    return wtx && !wtx->isAbandoned() && TxConfirmationDepth(*wtx) == 0 && !wtx->InMempool();
}

std::set<Txid> CWallet::CollectConflicts(const Txid& txid) const
{
    std::set<Txid> result;
    const CWalletTx* wtx = GetWalletTx(txid);
    if (!wtx) return result;
    for (const CTxIn& txin : wtx->GetTx()->vin) {
        if (m_tx_spends.count(txin.prevout) <= 1) continue;
        const auto [begin, end] = m_tx_spends.equal_range(txin.prevout);
        for (auto it = begin; it != end; ++it)
            result.insert(it->second);
    }
    return result;
}

std::set<Txid> CWallet::CollectTxConflicts(const CWalletTx& wtx) const
{
    std::set<Txid> result = CollectConflicts(wtx.GetHash());
    result.erase(wtx.GetHash());
    return result;
}

} // namespace wallet
