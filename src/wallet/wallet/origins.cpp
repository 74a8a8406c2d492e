// Where the spent outputs of external inputs were confirmed: the expiry
// check needs the height of an output that is not the wallet's own.
#include <wallet/wallet/wallet.h>

#include <stdexcept>
#include <vector>

namespace wallet {

bool CWallet::RefreshInputOrigins(CWalletTx& wtx)
{
    AssertLockHeld(m_wallet_mutex);
    if (!m_chain || !m_chain->getOutputExpiryBlocks()) return false;
    if (wtx.isConfirmed() || wtx.IsCoinBase()) return false;
    std::vector<COutPoint> external;
    for (const CTxIn& txin : wtx.GetTx()->vin) {
        if (!mapWallet.contains(txin.prevout.hash)) external.push_back(txin.prevout);
    }
    if (external.empty()) return false;
    bool changed{false};
    for (const auto& [outpoint, block] : m_chain->findCoinConfirmationBlocks(external)) {
        const RecycleInputOrigin origin{block.height, block.hash};
        const auto [it, inserted] = wtx.EditExtras().m_recycle_input_origins.try_emplace(outpoint, origin);
        if (inserted || it->second != origin) {
            it->second = origin;
            changed = true;
        }
    }
    // The expiry checks of the balance read the origins; only unconfirmed
    // spenders have their expiry checked.
    if (changed) MarkBalanceResultsDirty();
    return changed;
}

void CWallet::RecordInputOrigins(const CTransaction& tx, const uint256& block_hash, int block_height)
{
    AssertLockHeld(m_wallet_mutex);
    if (!m_chain || !m_chain->getOutputExpiryBlocks()) return;
    // A wallet transaction's outputs are judged by its own depth.
    if (mapWallet.contains(tx.GetHash())) return;
    const RecycleInputOrigin origin{block_height, block_hash};
    std::set<Txid> changed;
    for (uint32_t n = 0; n < tx.vout.size(); ++n) {
        const COutPoint outpoint{tx.GetHash(), n};
        const auto [begin, end] = m_tx_spends.equal_range(outpoint);
        for (auto it = begin; it != end; ++it) {
            CWalletTx& spender = mapWallet.at(it->second);
            const auto [entry, inserted] =
                spender.EditExtras().m_recycle_input_origins.try_emplace(outpoint, origin);
            if (inserted || entry->second != origin) {
                entry->second = origin;
                changed.insert(it->second);
            }
        }
    }
    if (changed.empty()) return;
    // Read by the expiry checks of unconfirmed spenders only.
    MarkBalanceResultsDirty();
    WalletBatch batch{Database()};
    for (const Txid& txid : changed) {
        if (!batch.WriteTx(mapWallet.at(txid)))
            throw std::runtime_error("Failed to write wallet input origins");
    }
}

} // namespace wallet
