// Committing the transactions the wallet made, and offering unconfirmed
// ones to the node again.
#include <wallet/wallet/wallet.h>

#include <util/base/check.h>
#include <wallet/db/write_failure.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/grouped_writes.h>
#include <wallet/walletdb/walletdb.h>

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

namespace {

//! The words of the submission log line for each method.
const char* MethodText(node::BroadcastMethod method)
{
    switch (method) {
    case node::BroadcastMethod::MempoolAndRelay:
        return "to mempool and for broadcast to peers";
    case node::BroadcastMethod::MempoolOnly:
        return "to mempool without broadcast";
    case node::BroadcastMethod::PrivateBroadcast:
        return "for private broadcast without adding to the mempool";
    }
    return "";
}

//! Transactions that wait more than this long before the tip are offered again.
constexpr int64_t RESUBMIT_MIN_AGE = 300;

//! The mempool's reason for a transaction whose coins it does not have.
constexpr const char* MISSING_INPUTS_REASON{"bad-txns-inputs-missingorspent"};

//! The mempool's reason for a spend of a coinbase not yet old enough.
constexpr const char* PREMATURE_COINBASE_REASON{"bad-txns-premature-spend-of-coinbase"};
//! The node's refusal of a transaction whose lock time its next block does
//! not reach yet.
constexpr const char* NON_FINAL_REASON{"non-final"};

//! Whether the node's refusal `error` is one a later block clears: the node
//! counts maturity from its own tip, which may differ from the wallet's, and
//! a lock time past that tip (a replacement made on a longer branch, offered
//! while the node is still catching up on it) is final at a later block.
bool LaterBlockClears(const std::string& error)
{
    return error.find(PREMATURE_COINBASE_REASON) != std::string::npos ||
           error.find(NON_FINAL_REASON) != std::string::npos;
}

} // namespace

void CWallet::CommitTransaction(CTransactionRef tx, std::optional<Txid> replaces_txid,
                                std::optional<std::string> comment, std::optional<std::string> comment_to,
                                std::vector<std::string> messages, std::vector<std::string> payment_requests,
                                const CommitWritesFn& write_with, GroupedWalletWrites* stored_with)
{
    LockGuard lock{m_wallet_mutex};
    std::string text = tx->ToString();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    WalletLogPrintf("CommitTransaction:\n%s\n", text);

    const auto annotate = [&](CWalletTx& wtx, bool /*new_tx*/) {
        if (replaces_txid) wtx.EditExtras().m_replaces_txid = replaces_txid;
        if (comment) wtx.EditExtras().m_comment = comment;
        if (comment_to) wtx.EditExtras().m_to = comment_to;
        if (!messages.empty()) wtx.EditExtras().m_messages = messages;
        if (!payment_requests.empty()) wtx.EditExtras().m_payment_requests = payment_requests;
        return true;
    };
    // Stored before the node sees it: a crash after the submission cannot
    // lose a payment the network may already carry.
    CWalletTx* wtx =
        AddToWallet(tx, TxStateInactive{false}, annotate, /*rescanning_old_block=*/false, write_with);
    if (!wtx)
        throw std::runtime_error(std::string{"CommitTransaction"} +
                                 ": Wallet db error, transaction commit failed" +
                                 WriteFailureNote(Database()));

    // The records joined the caller's transaction: they are stored only
    // once it commits, which must come before the node sees the payment. A
    // failed commit has taken the transaction back out of memory.
    if (stored_with && !stored_with->Commit())
        throw std::runtime_error(std::string{"CommitTransaction"} +
                                 ": Wallet db error, transaction commit failed" +
                                 WriteFailureNote(Database()));

    for (const CTxIn& txin : tx->vin) {
        CWalletTx& parent = mapWallet.at(txin.prevout.hash);
        parent.InvalidateCachedAmounts();
        MarkBalanceResultsDirty();
        NotifyTransactionChanged(parent.GetHash(), ChangeType::Updated);
    }

    if (!m_broadcast_transactions) return;
    // The payment the user makes now is the latest for its coins: it goes
    // to the node even when it spends the change of a payment the user
    // replaced, and a refusal gives the caller the node's own reason. It
    // takes the place of no other transaction than the one it replaces,
    // and of that one only while nothing spends it: the mempool may hold a
    // spender of its coins that the wallet has not heard of yet (a
    // transaction sent by another road), whose sender was told it went out.
    std::string error;
    if (HandToNode(*wtx, error, node::BroadcastMethod::MempoolAndRelay,
                   node::Evictable::Only(replaces_txid))) {
        return;
    }
    WalletLogPrintf("CommitTransaction(): Transaction cannot be broadcast immediately, %s\n", error);
    // The chain or the mempool holds what keeps this payment out for good
    // (another transaction spending one of its coins, or a parent that can
    // never be valid again): the payment cannot be made, and a caller told
    // it was would never see it paid. It is given up (which frees its other
    // coins and keeps it from being offered again) and the caller hears of
    // the refusal. A refusal that may pass later leaves it pending.
    std::optional<std::string> conflict;
    if (replaces_txid && !LaterBlockClears(error) && chain().hasMempoolTransaction(*replaces_txid)) {
        // A replacement the mempool refused while it keeps the transaction
        // replaced (the replacement rules chose that one) replaces nothing:
        // a block would confirm the other one. Given up, it frees its added
        // coins and, abandoned, no longer counts as that one's replacement,
        // which the user may bump again.
        conflict = "coins that transaction " + replaces_txid->HexText() +
                   ", which it replaces, spends in the mempool";
    } else if (const std::optional<Txid> rival{OwnHeldSpenderOf(*wtx, replaces_txid)}) {
        conflict = "a coin that transaction " + rival->HexText() + " of this wallet spends";
    } else {
        conflict = NodeHeldConflictOf(*wtx->GetTx(), replaces_txid);
    }
    if (!conflict) return;
    const bool abandoned{AbandonTransaction(*wtx)};
    throw std::runtime_error("Transaction rejected: it spends " + *conflict + " (" + error + "); " +
                             (abandoned ? "it was abandoned" : "it stays in the wallet unconfirmed"));
}

std::optional<Txid> CWallet::OwnHeldSpenderOf(const CWalletTx& wtx,
                                              const std::optional<Txid>& replaces_txid) const
{
    AssertLockHeld(m_wallet_mutex);
    for (const CTxIn& txin : wtx.GetTx()->vin) {
        const auto [begin, end] = m_tx_spends.equal_range(txin.prevout);
        for (auto spend = begin; spend != end; ++spend) {
            if (spend->second == wtx.GetHash() || spend->second == replaces_txid) continue;
            const CWalletTx* other{GetWalletTx(spend->second)};
            if (other && (other->InMempool() || other->isConfirmed())) return other->GetHash();
        }
    }
    return std::nullopt;
}

bool CWallet::SubmitWalletTx(CWalletTx& wtx, std::string& error, node::BroadcastMethod method)
{
    AssertLockHeld(m_wallet_mutex);
    // A payment the user replaced is never offered, nor relayed again once
    // the mempool has it: the wallet's payment for its coins is the later one.
    if (IsReplacedByUser(wtx)) return false;
    return HandToNode(wtx, error, method);
}

bool CWallet::HandToNode(CWalletTx& wtx, std::string& error, node::BroadcastMethod method,
                         const node::Evictable& evictable)
{
    AssertLockHeld(m_wallet_mutex);
    if (!m_broadcast_transactions) return false;
    if (wtx.isAbandoned() || wtx.IsCoinBase()) return false;
    if (TxConfirmationDepth(wtx) != 0) return false;
    WalletLogPrintf("Submitting wtx %s %s\n", wtx.GetHash().HexText(), MethodText(method));
    const bool ok = chain().submitTransaction(wtx.GetTx(), m_max_tx_fee, method, error, evictable);
    // A private submission does not reach the node's mempool: the state
    // follows the mempool's own notice instead.
    if (ok && method != node::BroadcastMethod::PrivateBroadcast && !wtx.InMempool()) {
        wtx.m_state = TxStateInMempool{};
        NoteBalanceChange(*wtx.GetTx());
    }
    return ok;
}

unsigned int CWallet::ResubmitWalletTransactions(node::BroadcastMethod method, bool force)
{
    if (!m_broadcast_transactions) return 0;
    LockGuard lock{m_wallet_mutex};
    std::set<CWalletTx*, WalletTxOrderComparator> due;
    const int64_t last_tip = m_last_tip_time;
    for (auto& [txid, wtx] : mapWallet) {
        // Of the wallet's transactions spending one coin, the latest is
        // offered: an earlier one (a payment the wallet took back from
        // abandonment, a replaced one) offered first would take the coin
        // from a later payment that the mempool lost with a restart, a block
        // may give back, or a coinbase's return may take back. What spends
        // such a payment waits with it. One the mempool holds all the same
        // (a peer relayed it, a disconnected block gave it back) is not
        // relayed again, and the later one is offered over it.
        if (!IsToOffer(wtx)) continue;
        if (!force && int64_t{wtx.m_time_received} >= last_tip - (RESUBMIT_MIN_AGE - 1)) continue;
        due.insert(&wtx);
    }
    unsigned int submitted{0};
    unsigned int missing_inputs{0};
    for (CWalletTx* wtx : due) {
        std::string error;
        if (SubmitWalletTx(*wtx, error, method)) {
            ++submitted;
            continue;
        }
        if (error.find(MISSING_INPUTS_REASON) != std::string::npos) ++missing_inputs;
        // A replacement of a payment the user replaced that waits for a
        // later block is offered, with relay, at the blocks after, whatever
        // offered it now (a load, the offers after catching up, the periodic
        // schedule): the next offer of these may come only after a peer's
        // copy of the replaced payment reached the mempool and a block.
        if (ReplacesUserPayment(*wtx) && (SpendsImmatureCoinbase(*wtx) || LaterBlockClears(error))) {
            OfferAtLaterBlocks(wtx->GetHash());
        }
    }
    if (submitted > 0) {
        WalletLogPrintf("%s: resubmit %u unconfirmed transactions\n", "ResubmitWalletTransactions",
                        submitted);
    }
    return missing_inputs;
}

bool CWallet::IsToOffer(const CWalletTx& wtx) const
{
    AssertLockHeld(m_wallet_mutex);
    if (wtx.isConfirmed() || wtx.isBlockConflicted() || wtx.isAbandoned()) return false;
    if (IsReplacedByUser(wtx)) return false;
    for (const Txid& conflict : wtx.Extras().m_mempool_conflicts) {
        const CWalletTx* other{GetWalletTx(conflict)};
        if (!other || !IsReplacedByUser(*other)) return false;
    }
    return true;
}

bool CWallet::SpendsImmatureCoinbase(const CWalletTx& wtx) const
{
    AssertLockHeld(m_wallet_mutex);
    for (const CTxIn& txin : wtx.GetTx()->vin) {
        const CWalletTx* parent{GetWalletTx(txin.prevout.hash)};
        if (parent && IsImmatureCoinbaseTx(*parent)) return true;
    }
    return false;
}

void CWallet::OfferTakenBack()
{
    AssertLockHeld(m_wallet_mutex);
    std::vector<Txid> later;
    for (const Txid& txid : m_taken_back_to_offer) {
        const auto it{mapWallet.find(txid)};
        // One already in the mempool (a load put it there without relay) is
        // relayed: the network may hold only the payment it replaced.
        if (it == mapWallet.end() || !IsToOffer(it->second)) continue;
        // A returned coinbase the payment spends is not yet old enough:
        // the block that makes it so offers the payment.
        if (SpendsImmatureCoinbase(it->second)) {
            later.push_back(txid);
            continue;
        }
        std::string error;
        if (SubmitWalletTx(it->second, error, node::BroadcastMethod::MempoolAndRelay)) continue;
        WalletLogPrintf("%s: %s not accepted, %s\n", "OfferTakenBack", txid.HexText(), error);
        if (LaterBlockClears(error)) later.push_back(txid);
    }
    m_taken_back_to_offer = std::move(later);
}

void CWallet::OfferAtLaterBlocks(const Txid& txid)
{
    AssertLockHeld(m_wallet_mutex);
    if (std::ranges::find(m_taken_back_to_offer, txid) != m_taken_back_to_offer.end()) return;
    m_taken_back_to_offer.push_back(txid);
}

bool CWallet::IsResubmitDue() const
{
    if (!m_broadcast_transactions) return false;
    Assert(m_chain);
    if (!m_chain->canBroadcastTransactions()) return false;
    return NodeClock::now() >= m_next_resubmit_time;
}

void CWallet::RunPostLoadTasks()
{
    {
        LockGuard lock{m_wallet_mutex};
        WalletBatch batch{Database()};
        for (auto& [txid, wtx] : mapWallet) {
            if (RefreshInputOrigins(wtx) && !batch.WriteTx(wtx)) {
                throw std::runtime_error("Failed to write wallet input origins");
            }
        }
    }
    {
        // A stored lock of a coin spent meanwhile is not brought back.
        LockGuard lock{m_wallet_mutex};
        if (!ReleaseLocksOfSpentCoins()) WalletLogPrintf("Unable to erase the stored lock of a spent coin\n");
    }
    ResubmitWalletTransactions(node::BroadcastMethod::MempoolOnly, /*force=*/true);
    LockGuard lock{m_wallet_mutex};
    chain().replayMempoolToNotifications(*this);
}

void CWallet::ResubmitOnceCaughtUp()
{
    if (!m_resubmit_after_catch_up || !m_broadcast_transactions) return;
    Assert(m_chain);
    // Out of initial block download is not enough: a node restarted after a
    // kill fetches the blocks of the headers it has for a while after that.
    if (!m_chain->canBroadcastTransactions() || m_chain->inInitialBlockDownload() ||
        !m_chain->tipReachedBestHeader()) {
        return;
    }
    const std::optional<int> tip_height{m_chain->getTipHeight()};
    if (!tip_height) return;
    const uint256 tip{m_chain->getBlockHash(*tip_height)};
    {
        LockGuard lock{m_wallet_mutex};
        if (m_last_block_processed != tip || m_catch_up_offer_tip == tip) return;
        m_catch_up_offer_tip = tip;
    }
    // A payment whose coins are still missing (a parent in a block the node
    // had not yet, or one that waits itself) is offered again at a later
    // tip, until a pass finds every coin or the periodic schedule runs.
    const unsigned int missing{
        ResubmitWalletTransactions(node::BroadcastMethod::MempoolAndRelay, /*force=*/true)};
    if (missing == 0) {
        m_resubmit_after_catch_up = false;
        return;
    }
    WalletLogPrintf("%s: %u transactions miss inputs; offered again at a later tip\n", "ResubmitOnceCaughtUp",
                    missing);
}

void ResubmitDueWallets(WalletContext& context)
{
    for (const std::shared_ptr<CWallet>& wallet : CopyLoadedWallets(context)) {
        wallet->ResubmitOnceCaughtUp();
        if (!wallet->IsResubmitDue()) continue;
        wallet->ResubmitWalletTransactions(node::BroadcastMethod::MempoolAndRelay, /*force=*/false);
        wallet->m_next_resubmit_time = NextResubmitTime();
        // The periodic schedule has taken over from the offers after the
        // start.
        wallet->m_resubmit_after_catch_up = false;
    }
}

} // namespace wallet
