// Abandoning wallet transactions, and the conflicts between the wallet's
// own spenders of one output.
#include <wallet/wallet/wallet.h>

#include <util/base/check.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace wallet {

namespace {

/** The mark of `txid` came or went: an earlier spender of its coins may be
 *  held back by it (IsHeldBack) or free again, which the
 *  spends of those coins and the balances computed from them follow. */
void NoteHoldChanged(CWallet& wallet, const Txid& txid) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    if (const CWalletTx* wtx = wallet.GetWalletTx(txid)) wallet.InvalidateInputTxCaches(wtx->GetTx());
    wallet.MarkBalanceResultsDirty();
}

/** Marks `txid` as abandoned by the wallet itself, in memory and in the
 *  file. The mark goes to the file before the abandonment that it explains
 *  does: a record cut off between the two leaves a mark on a transaction
 *  that is not abandoned, which is never taken for one, rather than a
 *  lasting abandonment without it. */
void NoteAbandonedWithCoinbase(CWallet& wallet, WalletBatch& batch, const Txid& txid)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    if (!wallet.m_abandoned_with_coinbase.insert(txid).second) return;
    batch.WriteCoinbaseAbandoned(txid);
    NoteHoldChanged(wallet, txid);
}

void ForgetAbandonedWithCoinbase(CWallet& wallet, WalletBatch& batch, const Txid& txid)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    if (wallet.m_abandoned_with_coinbase.erase(txid) == 0) return;
    batch.EraseCoinbaseAbandoned(txid);
    NoteHoldChanged(wallet, txid);
}

/** Whether the wallet abandoned `txid` itself: with a coinbase that may
 *  still return, or for good once its take-back was refused. */
bool AbandonedByWallet(const CWallet& wallet, const Txid& txid)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    return wallet.m_abandoned_with_coinbase.contains(txid) || wallet.m_takeback_refused.contains(txid);
}

/** Whether the user abandoned `wtx`: abandoned, now or when a block came to
 *  conflict it, and not by the wallet. */
bool AbandonedByUser(const CWallet& wallet, const CWalletTx& wtx)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    const bool abandoned{wtx.isAbandoned() || (wtx.isBlockConflicted() &&
                                               wallet.m_abandoned_before_conflict.contains(wtx.GetHash()))};
    return abandoned && !AbandonedByWallet(wallet, wtx.GetHash());
}

} // namespace

bool CWallet::AbandonTransaction(const CWalletTx& wtx)
{
    // Only a transaction that nothing in the chain or the mempool holds.
    if (TxConfirmationDepth(wtx) != 0 || wtx.InMempool()) return false;
    WalletBatch batch{Database()};
    // The abandonments and the marks they replace commit together: a file
    // never holds the user's abandonment beside a mark that would undo it.
    // Memory follows the file: the marks go once the commit succeeded, and
    // a failed commit puts the states back.
    const bool in_txn{batch.TxnBegin()};
    std::vector<Txid> unmarked;
    std::vector<std::pair<CWalletTx*, TxState>> before;
    // The replacements the user gives up here, with what they replaced.
    std::vector<std::pair<Txid, Txid>> given_up;
    UpdateTxStateRecursively(&batch, wtx.GetHash(), [&](CWalletTx& wtx) {
        AssertLockHeld(m_wallet_mutex);
        Assert(!wtx.isConfirmed());
        Assert(!wtx.InMempool());
        // A descendant conflicted by a block stays so: the block decides.
        if (wtx.isBlockConflicted()) return TxStateUpdate::Unchanged;
        const bool marked{AbandonedByWallet(*this, wtx.GetHash())};
        // What the user abandoned already is left as it is, with what
        // spends from it.
        if (wtx.isAbandoned() && !marked) return TxStateUpdate::Unchanged;
        // The user's abandonment now, whatever the wallet once decided, and
        // below it too: it lasts until the user's transaction is seen
        // again, and no coinbase's return takes it back.
        if (marked) {
            batch.EraseCoinbaseAbandoned(wtx.GetHash());
            batch.EraseTakeBackRefused(wtx.GetHash());
            unmarked.push_back(wtx.GetHash());
        }
        if (const std::optional<Txid>& replaced{wtx.Extras().m_replaces_txid}) {
            given_up.emplace_back(*replaced, wtx.GetHash());
        }
        if (wtx.isAbandoned()) return TxStateUpdate::Changed;
        before.emplace_back(&wtx, wtx.m_state);
        wtx.m_state = TxStateInactive{true};
        return TxStateUpdate::NotifyChanged;
    });
    // A transaction whose replacement the user gave up is replaced no more:
    // it may be bumped again. Its marks go in the same commit.
    const std::vector<std::pair<Txid, Txid>> unreplaced{UnmarkReplaced(batch, given_up)};
    if (in_txn && !batch.TxnCommit()) {
        for (const auto& [replaced, replacement] : unreplaced)
            RestoreReplacedMarks(replaced, replacement);
        for (auto& [changed, state] : before) {
            changed->m_state = state;
            changed->InvalidateCachedAmounts();
            NoteBalanceChange(*changed->GetTx());
            InvalidateInputTxCaches(changed->GetTx());
            NotifyTransactionChanged(changed->GetHash(), ChangeType::Updated);
        }
        throw std::runtime_error("AbandonTransaction: Wallet db error, the abandonment was not written");
    }
    for (const Txid& txid : unmarked) {
        m_abandoned_with_coinbase.erase(txid);
        m_takeback_refused.erase(txid);
    }
    // An earlier payment that one of them held back has its coins again.
    for (const Txid& txid : unmarked)
        NoteHoldChanged(*this, txid);
    for (const auto& [replaced, replacement] : unreplaced)
        NotifyTransactionChanged(replaced, ChangeType::Updated);
    return true;
}

bool CWallet::AbandonOrphanedCoinbase(const CWalletTx& coinbase)
{
    AssertLockHeld(m_wallet_mutex);
    if (TxConfirmationDepth(coinbase) != 0 || coinbase.InMempool()) return false;
    WalletBatch batch{Database()};
    UpdateTxStateRecursively(&batch, coinbase.GetHash(), [this, &batch](CWalletTx& wtx) {
        AssertLockHeld(m_wallet_mutex);
        if (wtx.isConfirmed() || wtx.InMempool() || wtx.isBlockConflicted() || wtx.isAbandoned()) {
            return TxStateUpdate::Unchanged;
        }
        NoteAbandonedWithCoinbase(*this, batch, wtx.GetHash());
        // A refusal left on a transaction that went ahead since (the
        // mempool took it) is past: this abandonment is a new one.
        ForgetTakeBackRefused(batch, wtx.GetHash());
        wtx.m_state = TxStateInactive{true};
        return TxStateUpdate::NotifyChanged;
    });
    return true;
}

void CWallet::AbandonWithCoinbase(WalletBatch& batch, CWalletTx& coinbase)
{
    AssertLockHeld(m_wallet_mutex);
    std::vector<CWalletTx*> stack{&coinbase};
    while (!stack.empty()) {
        CWalletTx* current = stack.back();
        stack.pop_back();
        // The coinbase is always the wallet's decision (a disconnected block
        // may have marked it abandoned already); below it, only what the
        // user did not abandon and no block conflicts is.
        if (current == &coinbase || (!current->isAbandoned() && !current->isBlockConflicted())) {
            NoteAbandonedWithCoinbase(*this, batch, current->GetHash());
            ForgetTakeBackRefused(batch, current->GetHash());
        }
        current->m_state = TxStateInactive{true};
        NoteBalanceChange(*current->GetTx());
        current->InvalidateCachedAmounts();
        batch.WriteTx(*current);
        // One a block conflicted after it was abandoned is abandoned again.
        ForgetAbandonedBeforeConflict(batch, current->GetHash());
        InvalidateInputTxCaches(current->GetTx());
        for (uint32_t n = 0; n < current->GetTx()->vout.size(); ++n) {
            const auto [begin, end] = m_tx_spends.equal_range(COutPoint{current->GetHash(), n});
            for (auto spend = begin; spend != end; ++spend) {
                const auto child = mapWallet.find(spend->second);
                if (child != mapWallet.end()) stack.push_back(&child->second);
            }
        }
    }
}

namespace {

/** Whether `other`, a wallet spender of an input of `wtx` that the wallet
 *  heard of after it, counts as that input's spender over `wtx`: made or
 *  received while `wtx` was abandoned, or replacing it, it is the user's
 *  choice over `wtx`, and only one of the two may ever go ahead. It counts
 *  in every state (confirmed, in the mempool, waiting, abandoned by the
 *  wallet, for now or for good, conflicted by a block, which may leave)
 *  but one: the user abandoned it, which gives the coin back to `wtx`. */
bool LaterSpenderCounts(const CWallet& wallet, const CWalletTx& wtx, const CWalletTx& other)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    return other.m_order_pos > wtx.m_order_pos && !AbandonedByUser(wallet, other);
}

/** Whether `other`, another wallet spender of an input of `wtx`, keeps
 *  `wtx` abandoned when its coinbase returns: only a later one that counts
 *  (see LaterSpenderCounts). An earlier one never does, whatever became of
 *  it: `wtx` replaced it, or was made over it, so `wtx` is the user's
 *  choice. The wallet keeps no record of a replacement made by hand, and
 *  the order the wallet saw the two in tells the same for one that
 *  `bumpfee` made. An earlier one the mempool or a block holds meanwhile
 *  (another wallet broadcast it) is for the mempool or the block to weigh
 *  against `wtx`, as for any replacement. */
bool KeepsAbandoned(const CWallet& wallet, const CWalletTx& wtx, const CWalletTx& other)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    return LaterSpenderCounts(wallet, wtx, other);
}

/** What the return of a coinbase does to a transaction the wallet abandoned
 *  with it. */
enum class TakeBack {
    //! It can be spent again: no reason below holds.
    Allowed,
    /** A parent of the wallet's is abandoned (by the user, or with a
     *  coinbase still out of the chain) or conflicted by a block: it stays
     *  abandoned, and is looked at again when that parent comes back. */
    Waits,
    /** Another wallet spender of one of its inputs keeps it abandoned (see
     *  KeepsAbandoned), wherever that spender is: out of the mempool after a
     *  restart, it is still a payment the user was told was made. The
     *  answer is final: whatever becomes of that spender later, the
     *  abandonment stands (m_takeback_refused). */
    Refused,
};

TakeBack TakeBackOf(const CWallet& wallet, const CWalletTx& wtx)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    // A rival spender counts over every input before a parent does: a
    // refusal must not wait on a parent and then, the rival gone meanwhile,
    // become a take-back on one path and not on another.
    bool waits{false};
    for (const CTxIn& txin : wtx.GetTx()->vin) {
        const CWalletTx* parent = wallet.GetWalletTx(txin.prevout.hash);
        if (parent && (parent->isAbandoned() || parent->isBlockConflicted())) waits = true;
        const auto [begin, end] = wallet.m_tx_spends.equal_range(txin.prevout);
        for (auto spend = begin; spend != end; ++spend) {
            if (spend->second == wtx.GetHash()) continue;
            const CWalletTx* other = wallet.GetWalletTx(spend->second);
            if (other && KeepsAbandoned(wallet, wtx, *other)) return TakeBack::Refused;
        }
    }
    return waits ? TakeBack::Waits : TakeBack::Allowed;
}

/** A refused take-back: the marks of `txid` and of what spends from it
 *  become refusals, in `batch`, which no later return takes back. What
 *  spends from it can only come back through it, so its abandonment takes
 *  them along. They stay the wallet's abandonment: a later one of them
 *  still counts as a spender of its coins over an earlier payment. */
void KeepAbandonedForGood(CWallet& wallet, WalletBatch& batch, const Txid& txid)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    std::vector<Txid> pending{txid};
    while (!pending.empty()) {
        const Txid current = pending.back();
        pending.pop_back();
        if (!wallet.m_abandoned_with_coinbase.contains(current)) continue;
        // The refusal reaches the file before the mark it replaces goes: a
        // write cut off between the two leaves both (the refusal holds, see
        // RestoreWithCoinbase), never the transaction as the user's
        // abandonment.
        if (wallet.m_takeback_refused.insert(current).second) batch.WriteTakeBackRefused(current);
        ForgetAbandonedWithCoinbase(wallet, batch, current);
        const CWalletTx* wtx = wallet.GetWalletTx(current);
        if (!wtx) continue;
        for (uint32_t n = 0; n < wtx->GetTx()->vout.size(); ++n) {
            const auto [begin, end] = wallet.m_tx_spends.equal_range(COutPoint{current, n});
            for (auto spend = begin; spend != end; ++spend)
                pending.push_back(spend->second);
        }
    }
}

} // namespace

void CWallet::RestoreWithCoinbase(WalletBatch& batch, const CWalletTx& coinbase)
{
    AssertLockHeld(m_wallet_mutex);
    if (m_abandoned_with_coinbase.empty()) return;
    ForgetAbandonedWithCoinbase(*this, batch, coinbase.GetHash());
    const auto push_spenders = [this](const CWalletTx& wtx, std::vector<Txid>& pending) {
        AssertLockHeld(m_wallet_mutex);
        for (uint32_t n = 0; n < wtx.GetTx()->vout.size(); ++n) {
            const auto [begin, end] = m_tx_spends.equal_range(COutPoint{wtx.GetHash(), n});
            for (auto spend = begin; spend != end; ++spend)
                pending.push_back(spend->second);
        }
    };
    std::vector<Txid> pending;
    push_spenders(coinbase, pending);
    // Each transaction is restored once, and only a restored one adds its
    // spenders: the walk ends. A spender with two parents restored here is
    // looked at again after the second.
    while (!pending.empty()) {
        const Txid txid = pending.back();
        pending.pop_back();
        // One the user abandoned, or that was not abandoned with it, is left
        // as it is, and so is what spends from it.
        if (!m_abandoned_with_coinbase.contains(txid)) continue;
        // A mark left beside a refusal by a write cut off: the refusal is
        // final.
        if (m_takeback_refused.contains(txid)) {
            ForgetAbandonedWithCoinbase(*this, batch, txid);
            continue;
        }
        const auto it = mapWallet.find(txid);
        if (it == mapWallet.end()) continue;
        CWalletTx& wtx = it->second;
        // Its state moved on since (confirmed, say): the mark has nothing
        // left to take back. One a block conflicted since is decided now
        // like the others: the conflict hides its abandonment only until
        // the block leaves.
        if (!wtx.isAbandoned() && !wtx.isBlockConflicted()) {
            ForgetAbandonedWithCoinbase(*this, batch, txid);
            continue;
        }
        const TakeBack verdict{TakeBackOf(*this, wtx)};
        if (verdict == TakeBack::Waits) continue;
        if (verdict == TakeBack::Refused) {
            KeepAbandonedForGood(*this, batch, txid);
            continue;
        }
        ForgetAbandonedWithCoinbase(*this, batch, txid);
        if (wtx.isBlockConflicted()) {
            // What conflicts it in that block is none of the wallet's (it
            // spends an input the wallet does not own): the block decides
            // while it stands, and once it leaves the payment waits to go
            // ahead instead of being abandoned again.
            ForgetAbandonedBeforeConflict(batch, txid);
        } else {
            wtx.m_state = TxStateInactive{false};
            NoteBalanceChange(*wtx.GetTx());
            wtx.InvalidateCachedAmounts();
            batch.WriteTx(wtx);
            InvalidateInputTxCaches(wtx.GetTx());
            // A replacement is offered at once: the payment it replaced may
            // reach the mempool meanwhile (a peer's copy, a disconnected
            // block). Any other payment taken back waits for the next
            // resubmission or load.
            if (ReplacesUserPayment(wtx)) OfferAtLaterBlocks(txid);
        }
        push_spenders(wtx, pending);
    }
}

void CWallet::LoadAbandonedWithCoinbase(const Txid& txid)
{
    AssertLockHeld(m_wallet_mutex);
    m_abandoned_with_coinbase.insert(txid);
}

void CWallet::ForgetTakeBackRefused(WalletBatch& batch, const Txid& txid)
{
    AssertLockHeld(m_wallet_mutex);
    if (m_takeback_refused.erase(txid) > 0) batch.EraseTakeBackRefused(txid);
}

void CWallet::LoadTakeBackRefused(const Txid& txid)
{
    AssertLockHeld(m_wallet_mutex);
    m_takeback_refused.insert(txid);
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

bool CWallet::ReplacedThroughParents(const CWalletTx& wtx, bool through_mempool) const
{
    AssertLockHeld(m_wallet_mutex);
    const auto follows = [through_mempool](const CWalletTx& tx) {
        return !tx.isConfirmed() && !tx.isAbandoned() && !tx.isBlockConflicted() &&
               (through_mempool || !tx.InMempool());
    };
    if (!follows(wtx)) return false;
    // A walk up through the unconfirmed wallet parents: each is looked at once.
    std::vector<const CWalletTx*> pending{&wtx};
    std::set<Txid> seen{wtx.GetHash()};
    while (!pending.empty()) {
        const CWalletTx& current = *pending.back();
        pending.pop_back();
        for (const CTxIn& txin : current.GetTx()->vin) {
            const auto [begin, end] = m_tx_spends.equal_range(txin.prevout);
            for (auto spend = begin; spend != end; ++spend) {
                const CWalletTx* other = GetWalletTx(spend->second);
                if (!other || other == &current) continue;
                // The user's later choice for this coin, whatever became of
                // it: in the mempool or conflicted by it, waiting, abandoned
                // by the wallet for now or for good, conflicted by a block.
                // Each may still go ahead or come back, and the payment it
                // replaced must not be made meanwhile.
                if (LaterSpenderCounts(*this, current, *other)) return true;
            }
            // What spends a replaced payment can only go ahead through it.
            const CWalletTx* parent = GetWalletTx(txin.prevout.hash);
            if (parent && follows(*parent) && seen.insert(parent->GetHash()).second)
                pending.push_back(parent);
        }
    }
    return false;
}

bool CWallet::IsHeldBack(const CWalletTx& wtx) const
{
    AssertLockHeld(m_wallet_mutex);
    return ReplacedThroughParents(wtx, /*through_mempool=*/false);
}

bool CWallet::IsReplacedByUser(const CWalletTx& wtx) const
{
    AssertLockHeld(m_wallet_mutex);
    return ReplacedThroughParents(wtx, /*through_mempool=*/true);
}

std::vector<std::pair<const CWalletTx*, COutPoint>> CWallet::OtherSpendersOf(const CWalletTx& wtx) const
{
    AssertLockHeld(m_wallet_mutex);
    std::vector<std::pair<const CWalletTx*, COutPoint>> spenders;
    for (const CTxIn& txin : wtx.GetTx()->vin) {
        const auto [begin, end] = m_tx_spends.equal_range(txin.prevout);
        for (auto spend = begin; spend != end; ++spend) {
            if (spend->second == wtx.GetHash()) continue;
            if (const CWalletTx* other = GetWalletTx(spend->second))
                spenders.emplace_back(other, txin.prevout);
        }
    }
    return spenders;
}

std::optional<std::pair<Txid, COutPoint>> CWallet::LaterStandingSpenderOf(const CWalletTx& wtx) const
{
    AssertLockHeld(m_wallet_mutex);
    for (const auto& [other, prevout] : OtherSpendersOf(wtx)) {
        if (other->m_order_pos <= wtx.m_order_pos) continue;
        if (other->isAbandoned() || other->isBlockConflicted() || IsHeldBack(*other)) continue;
        return std::pair{other->GetHash(), prevout};
    }
    return std::nullopt;
}

bool CWallet::ReplacesUserPayment(const CWalletTx& wtx) const
{
    AssertLockHeld(m_wallet_mutex);
    for (const auto& spender : OtherSpendersOf(wtx)) {
        if (IsReplacedByUser(*spender.first)) return true;
    }
    return false;
}

} // namespace wallet
