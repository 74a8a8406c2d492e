// Malleated variants of wallet transactions (same spends and outputs under
// other input scripts, so other txids) and replacement marks.
#include <wallet/wallet/wallet.h>

#include <util/base/check.h>

#include <algorithm>
#include <source_location>
#include <utility>
#include <vector>

namespace wallet {

// Variants share every spend, so looking up the spenders of the first input alone finds all
// candidates. The result is in order position and includes wtx itself, so callers that treat it
// apart must skip it. It is empty, without even wtx, for a coinbase or when every input has
// witness data.
std::set<CWalletTx*, WalletTxOrderComparator> CWallet::GetMalleatedVariants(const CWalletTx& wtx)
{
    AssertLockHeld(m_wallet_mutex);
    std::set<CWalletTx*, WalletTxOrderComparator> result;
    const CTransaction& tx = *wtx.GetTx();
    if (tx.IsCoinBase()) return result;
    // Witness data does not change the txid: when every input has some, the
    // txid cannot be malleated.
    if (std::all_of(tx.vin.begin(), tx.vin.end(),
                    [](const CTxIn& in) { return !in.scriptWitness.stack.empty(); })) {
        return result;
    }
    bool found_self{false};
    const auto [begin, end] = m_tx_spends.equal_range(tx.vin.front().prevout);
    for (auto it = begin; it != end; ++it) {
        const auto spender = mapWallet.find(it->second);
        if (spender == mapWallet.end()) continue;
        CWalletTx& candidate = spender->second;
        // Identity is by address, so wtx must be the very object held in mapWallet. A copy of it
        // would never match here and would fail the check after the loop.
        const bool self = &candidate == &wtx;
        found_self = found_self || self;
        if (self || candidate.MatchesIgnoringSignatures(wtx)) result.insert(&candidate);
    }
    CHECK_NONFATAL(found_self);
    return result;
}

// Makes wtx the source and overwrites the annotations and smart time of its other variants, in
// memory and through the batch. A set of fewer than two holds nothing to copy to.
void CWallet::SyncVariantMetadata(WalletBatch& batch, const CWalletTx& wtx)
{
    const auto variants = GetMalleatedVariants(wtx);
    if (variants.size() < 2) return;
    for (CWalletTx* variant : variants) {
        if (variant == &wtx) continue;
        // Read before the variant's members are made: they are the only copy
        // when the variant is the transaction read from.
        const WalletTxExtras& from = wtx.Extras();
        // Copying is also needed when only the variant has annotations, since the empty values
        // from wtx must then clear them. When neither side has any, the variant is not given an
        // empty set.
        if (from.m_from || from.m_message || from.m_comment || from.m_to || from.m_replaces_txid ||
            from.m_replaced_by_txid || !from.m_messages.empty() || !from.m_payment_requests.empty() ||
            variant->HasExtras()) {
            WalletTxExtras& to = variant->EditExtras();
            to.m_from = from.m_from;
            to.m_message = from.m_message;
            to.m_comment = from.m_comment;
            to.m_to = from.m_to;
            to.m_replaces_txid = from.m_replaces_txid;
            to.m_replaced_by_txid = from.m_replaced_by_txid;
            to.m_messages = from.m_messages;
            to.m_payment_requests = from.m_payment_requests;
        }
        variant->m_time_smart = wtx.m_time_smart;
        batch.WriteTx(*variant);
    }
}

// Marks and then refreshes under one lock. The refresh runs even when a write failed, because the
// mark is already set in memory by then; false tells the caller that at least one record was not
// written.
bool CWallet::MarkReplaced(const Txid& replaced_txid, const Txid& replacement_txid)
{
    LockGuard lock{m_wallet_mutex};
    WalletBatch batch{Database()};
    const bool success{WriteReplacedMarks(batch, replaced_txid, replacement_txid)};
    RefreshReplaced(replaced_txid);
    return success;
}

// The replaced transaction must be in the wallet and carry no mark yet. A failed write does not
// stop the rest: with three variants of which the second fails, the third is still marked and
// written, and the result is false.
bool CWallet::WriteReplacedMarks(WalletBatch& batch, const Txid& replaced_txid, const Txid& replacement_txid)
{
    AssertLockHeld(m_wallet_mutex);
    const auto mi = mapWallet.find(replaced_txid);
    Assert(mi != mapWallet.end());
    CWalletTx& wtx = mi->second;
    // The text names the member as the transaction's annotations know it.
    CheckNonFatal(!wtx.Extras().m_replaced_by_txid, std::source_location::current(),
                  "!wtx.m_replaced_by_txid");
    wtx.EditExtras().m_replaced_by_txid = replacement_txid;

    bool success{true};
    if (!batch.WriteTx(wtx)) {
        WalletLogPrintf("%s: Updating batch tx %s failed\n", "MarkReplaced", wtx.GetHash().HexText());
        success = false;
    }
    // This set is empty for a fully witnessed transaction, which is why wtx is marked and written
    // on its own before the loop.
    for (CWalletTx* variant : GetMalleatedVariants(wtx)) {
        if (variant == &wtx) continue;
        variant->EditExtras().m_replaced_by_txid = replacement_txid;
        if (!batch.WriteTx(*variant)) {
            WalletLogPrintf("%s: Updating variant tx %s failed\n", "MarkReplaced",
                            variant->GetHash().HexText());
            success = false;
        }
    }
    return success;
}

// The transaction must be in the wallet, or the lookup throws. Its state is refreshed before
// listeners are notified, so that they find the new state when they look.
void CWallet::RefreshReplaced(const Txid& replaced_txid)
{
    AssertLockHeld(m_wallet_mutex);
    // The replacement may have evicted it already; do not wait to be told.
    RefreshTxMempoolState(mapWallet.at(replaced_txid), chain());
    NotifyTransactionChanged(replaced_txid, ChangeType::Updated);
}

// Changes memory only; UnmarkReplaced writes the records afterwards.
void CWallet::ClearReplacedMarks(const Txid& replaced_txid)
{
    AssertLockHeld(m_wallet_mutex);
    CWalletTx& wtx = mapWallet.at(replaced_txid);
    for (CWalletTx* variant : GetMalleatedVariants(wtx)) {
        if (variant->HasExtras()) variant->EditExtras().m_replaced_by_txid.reset();
    }
    if (wtx.HasExtras()) wtx.EditExtras().m_replaced_by_txid.reset();
}

// Returns the pairs whose mark was really removed, in the order given. Each holds the arguments
// RestoreReplacedMarks takes to put that mark back in memory. A pair listed twice is returned
// once, as its mark is gone the second time.
std::vector<std::pair<Txid, Txid>> CWallet::UnmarkReplaced(WalletBatch& batch,
                                                           const std::vector<std::pair<Txid, Txid>>& given_up)
{
    AssertLockHeld(m_wallet_mutex);
    std::vector<std::pair<Txid, Txid>> unmarked;
    for (const auto& [replaced, replacement] : given_up) {
        const auto it = mapWallet.find(replaced);
        // Only the mark this replacement set: a later one stands.
        if (it == mapWallet.end() || it->second.Extras().m_replaced_by_txid != replacement) continue;
        ClearReplacedMarks(replaced);
        batch.WriteTx(it->second);
        for (CWalletTx* variant : GetMalleatedVariants(it->second)) {
            if (variant != &it->second) batch.WriteTx(*variant);
        }
        unmarked.emplace_back(replaced, replacement);
    }
    return unmarked;
}

// The reverse of ClearReplacedMarks, also in memory only. Unlike WriteReplacedMarks it does not
// demand that the mark be unset.
void CWallet::RestoreReplacedMarks(const Txid& replaced_txid, const Txid& replacement_txid)
{
    AssertLockHeld(m_wallet_mutex);
    CWalletTx& wtx = mapWallet.at(replaced_txid);
    wtx.EditExtras().m_replaced_by_txid = replacement_txid;
    for (CWalletTx* variant : GetMalleatedVariants(wtx))
        variant->EditExtras().m_replaced_by_txid = replacement_txid;
}

} // namespace wallet
