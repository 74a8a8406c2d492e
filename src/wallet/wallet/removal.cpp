// Removing transactions from the wallet: records first, inside a database
// transaction; memory follows when that transaction commits.
#include <wallet/wallet/wallet.h>

#include <common/script/quoted_input.h>
#include <util/base/check.h>
#include <util/strings/translation.h>

#include <algorithm>

namespace wallet {

void CWallet::ForgetTxs(const std::vector<Txid>& txids)
{
    AssertLockHeld(m_wallet_mutex);
    for (const Txid& txid : txids) {
        const auto it = mapWallet.find(txid);
        if (it == mapWallet.end()) continue;
        const CWalletTx& wtx = it->second;
        if (wtx.m_order_entry) m_tx_by_order.erase(*wtx.m_order_entry);
        for (const CTxIn& txin : wtx.GetTx()->vin) {
            const auto [begin, end] = m_tx_spends.equal_range(txin.prevout);
            const auto spend =
                std::find_if(begin, end, [&](const auto& entry) { return entry.second == txid; });
            if (spend != end) m_tx_spends.erase(spend);
        }
        for (uint32_t n = 0; n < wtx.GetTx()->vout.size(); ++n)
            m_wallet_outputs.erase(COutPoint{txid, n});
        // Its outputs and the outputs it spent are sorted again.
        NoteBalanceChange(*wtx.GetTx());
        mapWallet.erase(it);
        m_abandoned_with_coinbase.erase(txid);
        m_abandoned_before_conflict.erase(txid);
        m_takeback_refused.erase(txid);
        NotifyTransactionChanged(txid, ChangeType::Deleted);
    }
    // Trust and spend checks of what remains read the caches; the output
    // table lost only the entries noted above.
    for (auto& [txid, wtx] : mapWallet)
        wtx.InvalidateCachedAmounts();
    MarkBalanceResultsDirty();
}

util::Result<void> CWallet::RemoveTxs(const std::vector<Txid>& txids)
{
    WalletDatabase& database = Database();
    bilingual_str error;
    const bool committed = RunWithinTxn(database, "remove transactions", [&](WalletBatch& batch) {
        AssertLockHeld(m_wallet_mutex);
        util::Result<void> result = RemoveTxs(batch, txids);
        if (!result) {
            error = util::ResultErrorMessage(result);
            return false;
        }
        return true;
    });
    if (!error.empty()) return util::Error{error};
    if (!committed) {
        return util::Error{
            BilingualFromText("Error starting/committing db txn for wallet transactions removal process")};
    }
    return {};
}

util::Result<void> CWallet::RemoveTxs(WalletBatch& batch, const std::vector<Txid>& txids)
{
    AssertLockHeld(m_wallet_mutex);
    if (!batch.HasActiveTxn()) {
        return util::Error{
            BilingualFromText("The transactions removal process can only be executed within a db txn")};
    }
    std::vector<Txid> removed;
    for (const Txid& txid : txids) {
        if (!mapWallet.contains(txid)) {
            // A txid the wallet does not hold is the caller's text, which may
            // be a private key's 64 hex digits.
            return util::Error{
                BilingualFromText(tinyformat::FormatToString("Transaction %s does not belong to this wallet",
                                                             QuoteInput(txid.HexText(), InputQuotes::Bare)))};
        }
        if (!batch.EraseTx(txid.ToUint256())) {
            return util::Error{BilingualFromText(
                tinyformat::FormatToString("Failure removing transaction: %s", txid.HexText()))};
        }
        // Its marks, if any, must not outlive it in the file.
        if ((m_abandoned_with_coinbase.contains(txid) && !batch.EraseCoinbaseAbandoned(txid)) ||
            (m_abandoned_before_conflict.contains(txid) && !batch.EraseAbandonedBeforeConflict(txid)) ||
            (m_takeback_refused.contains(txid) && !batch.EraseTakeBackRefused(txid))) {
            return util::Error{BilingualFromText(
                tinyformat::FormatToString("Failure removing transaction: %s", txid.HexText()))};
        }
        removed.push_back(txid);
    }
    // Memory changes only once the records are gone for good.
    batch.RegisterTxnListener(
        {.on_commit =
             [this, removed] {
                 // The batch commits under the lock its caller holds.
                 AssertLockHeld(m_wallet_mutex);
                 ForgetTxs(removed);
             },
         .on_abort = nullptr});
    return {};
}

} // namespace wallet
