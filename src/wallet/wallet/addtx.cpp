// The one door by which transactions enter the wallet at run time, and the
// loading of stored transactions.
#include <wallet/wallet/wallet.h>

#include <common/startup/system.h>
#include <util/strings/string.h>
#include <util/time/time.h>
#include <wallet/wallet/grouped_writes.h>

#include <algorithm>
#include <ios>
#include <system_error>
#include <thread>
#include <vector>

namespace wallet {

namespace {

//! A word the shell reads literally: single-quoted, each ' closed, quoted in
//! double quotes and reopened.
std::string ShellSingleQuote(const std::string& word)
{
    std::string quoted{"'"};
    for (const char c : word) {
        if (c == '\'') {
            quoted += "'\"'\"'";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

//! The status word of the AddToWallet log line.
const char* StatusWord(bool new_tx, bool updated)
{
    if (updated) return new_tx ? "new, update" : "update";
    return new_tx ? "new" : "no-change";
}

//! In position order, entries of one position in their first order.
void SortByPosition(std::vector<std::pair<int64_t, CWalletTx*>>& entries)
{
    if (entries.size() < 2) return;
    const auto [low, high] = std::minmax_element(entries.begin(), entries.end(),
                                                 [](const auto& a, const auto& b) { return a.first < b.first; });
    const int64_t first = low->first;
    // The true width of the range, also when it is wider than int64_t holds.
    const uint64_t width = static_cast<uint64_t>(high->first) - static_cast<uint64_t>(first);
    if (width >= 2 * uint64_t{entries.size()}) {
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        return;
    }
    // A wallet's positions are mostly 0 to n - 1: a counting sort puts them
    // in place in two passes, keeping the order of equal ones.
    const auto slot = [first](int64_t pos) {
        return static_cast<size_t>(static_cast<uint64_t>(pos) - static_cast<uint64_t>(first));
    };
    std::vector<size_t> starts(static_cast<size_t>(width) + 2, 0);
    for (const auto& entry : entries)
        ++starts[slot(entry.first) + 1];
    for (size_t i = 1; i < starts.size(); ++i)
        starts[i] += starts[i - 1];
    std::vector<std::pair<int64_t, CWalletTx*>> sorted(entries.size());
    for (const auto& entry : entries)
        sorted[starts[slot(entry.first)]++] = entry;
    entries = std::move(sorted);
}

} // namespace

void CWallet::MarkSpentDestinationUsed(WalletBatch& batch, const Txid& txid, unsigned int n, bool used,
                                       std::set<CTxDestination>& changed)
{
    const CWalletTx* wtx = GetWalletTx(txid);
    if (!wtx || n >= wtx->GetTx()->vout.size()) return;
    CTxDestination dest;
    if (!DestinationFromScript(wtx->GetTx()->vout[n].scriptPubKey, dest)) return;
    if (!IsMineDestination(dest)) return;
    const auto it = m_address_book.find(dest);
    if (it == m_address_book.end()) {
        if (!used) return;
        changed.insert(dest);
        SetAddressPreviouslySpent(batch, dest, true);
        return;
    }
    if (it->second.previously_spent == used) return;
    if (used) changed.insert(dest);
    SetAddressPreviouslySpent(batch, dest, used);
}

CWalletTx* CWallet::AddToWallet(CTransactionRef tx, const TxState& state, const UpdateWalletTxFn& update_wtx,
                                bool rescanning_old_block, const CommitWritesFn& write_with)
{
    LockGuard lock{m_wallet_mutex};
    // Also on the early returns of a failed write: memory keeps the change.
    const BalanceChangeScope balance_change{*this, *tx};
    WalletBatch batch{Database()};
    // The records of one addition (the transaction, its variants, the order
    // counter, used addresses) go to the file in one transaction: one synced
    // write rather than one per record. A failed write returns before the
    // commit, and the batch rolls the rest back when it goes.
    const bool in_txn{batch.TxnBegin()};
    const Txid txid = tx->GetHash();

    if (IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)) {
        std::set<CTxDestination> changed;
        for (const CTxIn& txin : tx->vin)
            MarkSpentDestinationUsed(batch, txin.prevout.hash, txin.prevout.n, true, changed);
        InvalidateCachesForDestinations(changed);
    }

    auto [it, inserted] = mapWallet.try_emplace(txid, tx, state);
    CWalletTx& wtx = it->second;
    bool updated{false};
    if (inserted) {
        if (update_wtx) updated = update_wtx(wtx, true);
        if (m_memory_checkpoint) m_memory_checkpoint->NoteNewTransaction(txid);
        wtx.m_time_received = static_cast<uint32_t>(GetTimeSeconds());
        wtx.m_order_pos = m_next_order_pos++;
        batch.WriteOrderPosNext(m_next_order_pos);
        wtx.m_order_entry = m_tx_by_order.emplace(wtx.m_order_pos, &wtx);
        wtx.m_time_smart = ComputeTimeSmart(wtx, rescanning_old_block);
        AddTxSpends(wtx);
        SyncVariantMetadata(batch, wtx);
        LowerBirthTime(wtx.GetEffectiveTime());
        if (!batch.WriteTxWithVariants(wtx)) return nullptr;
    } else {
        if (update_wtx) updated = update_wtx(wtx, false);
        try {
            if (wtx.Update(tx, state, batch, updated)) updated = true;
        } catch (const std::ios_base::failure& e) {
            WalletLogPrintf("Error: Unable to write tx update, %s", e.what());
            return nullptr;
        }
    }

    // In a block, in the mempool or made anew, a transaction is past the
    // abandonment that a block conflict kept for it.
    if (!wtx.isBlockConflicted()) ForgetAbandonedBeforeConflict(batch, txid);
    // So is one whose take-back was refused: abandoned no more, it is past
    // that refusal.
    if (!wtx.isBlockConflicted() && !wtx.isAbandoned()) ForgetTakeBackRefused(batch, txid);

    // A coinbase out of the chain cannot be spent: it and everything
    // spending it is abandoned, until a block brings it back.
    if (wtx.IsCoinBase() && wtx.isInactive()) {
        AbandonWithCoinbase(batch, wtx);
    } else if (wtx.IsCoinBase() && wtx.isConfirmed()) {
        RestoreWithCoinbase(batch, wtx);
    }

    const bool origins_changed = RefreshInputOrigins(wtx);
    if (origins_changed && !batch.WriteTx(wtx)) return nullptr;
    if (write_with) write_with(batch);
    if (in_txn && !batch.TxnCommit()) return nullptr;

    WalletLogPrintf("AddToWallet %s %s %s\n", txid.HexText(),
                    StatusWord(inserted, origins_changed || updated), TxStateText(state));

    wtx.InvalidateCachedAmounts();
    RefreshTxOutputs(wtx);
    NoteBalanceChange(*tx);
    NotifyTransactionChanged(txid, inserted ? ChangeType::New : ChangeType::Updated);
    StartWalletNotify(wtx);
    return &wtx;
}

void CWallet::StartWalletNotify(const CWalletTx& wtx) const
{
    if (m_wallet_notify_command.empty()) return;
    std::string command = m_wallet_notify_command;
    ReplaceAllInPlace(command, "%s", wtx.GetHash().HexText());
    if (const auto* conf = wtx.state<TxStateConfirmed>()) {
        ReplaceAllInPlace(command, "%b", conf->confirmed_block_hash.HexText());
        ReplaceAllInPlace(command, "%h", tinyformat::FormatToString("%d", conf->confirmed_block_height));
    } else {
        ReplaceAllInPlace(command, "%b", "unconfirmed");
        ReplaceAllInPlace(command, "%h", "-1");
    }
    // Last, and quoted: a wallet name is chosen by whoever creates the
    // wallet and must not be able to run anything.
    ReplaceAllInPlace(command, "%w", ShellSingleQuote(m_name));
    const auto start = [this, command] {
        try {
            std::thread{[command] { runCommand(command); }}.detach();
        } catch (const std::system_error& e) {
            // No thread to be had: the notice is lost, the transaction is not.
            WalletLogPrintf("Unable to start the -walletnotify command: %s\n", e.what());
        }
    };
    // Inside grouped writes the record is not in the file yet: the command
    // hears of the transaction once it is, and not at all if it never is.
    if (m_memory_checkpoint) {
        m_memory_checkpoint->RunAfterCommit(start);
    } else {
        start();
    }
}

void CWallet::LoadHashers::Fill(const CWallet& wallet, const CWalletTx& wtx, LoadSlotHashes& hashes) const
{
    const CTransaction& tx = *wtx.GetTx();
    hashes.txid = static_cast<uint64_t>(txs(tx.GetHash()));
    hashes.spends.clear();
    if (!wtx.IsCoinBase()) {
        for (const CTxIn& txin : tx.vin)
            hashes.spends.push_back(static_cast<uint64_t>(spends(txin.prevout)));
    }
    hashes.owned_outputs.clear();
    hashes.outputs.clear();
    for (uint32_t n = 0; n < tx.vout.size(); ++n) {
        if (!wallet.IsMine(tx.vout[n].scriptPubKey)) continue;
        hashes.owned_outputs.push_back(n);
        hashes.outputs.push_back(static_cast<uint64_t>(outputs(COutPoint{tx.GetHash(), n})));
    }
}

CWallet::LoadHashers CWallet::LoadHashersOf() const
{
    AssertLockHeld(m_wallet_mutex);
    return LoadHashers{.txs = mapWallet.hash_function(),
                       .spends = m_tx_spends.hash_function(),
                       .outputs = m_wallet_outputs.hash_function()};
}

bool CWallet::LoadWalletTx(CWalletTx&& loaded)
{
    AssertLockHeld(m_wallet_mutex);
    LoadSlotHashes hashes;
    LoadHashersOf().Fill(*this, loaded, hashes);
    return LoadWalletTx(std::move(loaded), hashes);
}

bool CWallet::LoadWalletTx(CWalletTx&& loaded, const LoadSlotHashes& hashes)
{
    AssertLockHeld(m_wallet_mutex);
    const Txid txid = loaded.GetHash();
    auto [it, inserted] = mapWallet.TryEmplaceHashed(hashes.txid, txid, std::move(loaded));
    if (!inserted) return false;
    CWalletTx& wtx = it->second;
    if (m_chain) {
        AwaitedBlockState stored{wtx.m_state, wtx.GetTx()};
        const BlockStateRefresh refresh =
            wtx.RefreshBlockState(*m_chain, m_deferred_load ? &m_deferred_load->block_answers : nullptr);
        if (refresh == BlockStateRefresh::NotReached) {
            // The load's coinbase pass must not abandon it: its block may come.
            if (wtx.IsCoinBase()) m_coinbases_awaiting_block.insert(txid);
            // Its block may also come before the wallet hears of blocks.
            m_states_awaiting_block.insert_or_assign(txid, std::move(stored));
        }
    }
    if (m_deferred_load) {
        m_deferred_load->order_entries.emplace_back(wtx.m_order_pos, &wtx);
        if (wtx.isBlockConflicted()) m_deferred_load->any_block_conflicted = true;
    } else {
        wtx.m_order_entry = m_tx_by_order.emplace(wtx.m_order_pos, &wtx);
    }
    AddTxSpends(wtx, hashes.spends);
    if (!m_deferred_load || m_deferred_load->any_block_conflicted) MarkConflictedByParents(wtx);
    LowerBirthTime(wtx.GetEffectiveTime());
    AddLoadedTxOutputs(wtx, hashes.owned_outputs, hashes.outputs);
    MarkBalancesDirty();
    return true;
}

void CWallet::PrefetchLoadSlots(const LoadSlotHashes& hashes) const
{
    AssertLockHeld(m_wallet_mutex);
    mapWallet.PrefetchSlot(hashes.txid);
    for (const uint64_t hash : hashes.spends)
        m_tx_spends.PrefetchSlot(hash);
    for (const uint64_t hash : hashes.outputs)
        m_wallet_outputs.PrefetchSlot(hash);
}

void CWallet::PrefetchSpendFilterWords(const CWalletTx& wtx) const
{
    AssertLockHeld(m_wallet_mutex);
    if (wtx.IsCoinBase()) return;
    for (const CTxIn& txin : wtx.GetTx()->vin)
        m_spends_filter.Prefetch(txin.prevout);
}

void CWallet::MarkConflictedByParents(const CWalletTx& wtx)
{
    AssertLockHeld(m_wallet_mutex);
    for (const CTxIn& txin : wtx.GetTx()->vin) {
        const CWalletTx* parent = GetWalletTx(txin.prevout.hash);
        if (!parent) continue;
        if (const auto* conflict = parent->state<TxStateBlockConflicted>()) {
            MarkConflicted(conflict->conflicting_block_hash, conflict->conflicting_block_height, wtx.GetHash());
        }
    }
}

void CWallet::DeferOrderEntries(size_t expected)
{
    AssertLockHeld(m_wallet_mutex);
    if (m_deferred_load) return;
    // Transactions in the map before the load count as well.
    const bool any_block_conflicted =
        std::any_of(mapWallet.begin(), mapWallet.end(), [](const auto& entry) { return entry.second.isBlockConflicted(); });
    m_deferred_load = DeferredLoad{.order_entries = {}, .any_block_conflicted = any_block_conflicted, .block_answers = {}};
    m_deferred_load->order_entries.reserve(expected);
}

void CWallet::FileDeferredOrderEntries()
{
    AssertLockHeld(m_wallet_mutex);
    if (!m_deferred_load) return;
    std::vector<std::pair<int64_t, CWalletTx*>> entries = std::move(m_deferred_load->order_entries);
    m_deferred_load.reset();
    SortByPosition(entries);
    // In position order each entry goes in at the end of the map, which a
    // hint there does without walking the tree; an entry at or below a
    // position the map held before still lands after its equals. The
    // transactions come in another order than they lie in memory: each
    // handle's place is fetched a few entries ahead.
    static constexpr size_t FETCH_AHEAD{8};
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i + FETCH_AHEAD < entries.size()) __builtin_prefetch(&entries[i + FETCH_AHEAD].second->m_order_entry, 1);
        const auto& [pos, wtx] = entries[i];
        wtx->m_order_entry = m_tx_by_order.emplace_hint(m_tx_by_order.end(), pos, wtx);
    }
}

DBErrors CWallet::RenumberOrderPositions()
{
    LockGuard lock{m_wallet_mutex};
    WalletBatch batch{Database()};
    std::vector<CWalletTx*> by_time;
    by_time.reserve(mapWallet.size());
    for (auto& [txid, wtx] : mapWallet)
        by_time.push_back(&wtx);
    std::stable_sort(by_time.begin(), by_time.end(), [](const CWalletTx* a, const CWalletTx* b) {
        return a->m_time_received < b->m_time_received;
    });

    m_next_order_pos = 0;
    std::vector<int64_t> handed_out;
    // The order map is keyed by position: every entry is filed again under
    // the position its transaction has now, whatever way this ends.
    const auto refile = [this, &by_time] {
        AssertLockHeld(m_wallet_mutex);
        m_tx_by_order.clear();
        for (CWalletTx* wtx : by_time)
            wtx->m_order_entry = m_tx_by_order.emplace(wtx->m_order_pos, wtx);
    };
    // Every rewritten record goes in one database transaction: one commit
    // and one sync for the pass, not one for each transaction.
    const bool in_txn{batch.TxnBegin()};
    const auto fail = [&] {
        refile();
        if (in_txn) batch.TxnAbort();
        return DBErrors::ReadFailed;
    };
    for (CWalletTx* wtx : by_time) {
        const int64_t pos = wtx->m_order_pos;
        if (pos == -1) {
            wtx->m_order_pos = m_next_order_pos++;
            handed_out.push_back(wtx->m_order_pos);
            if (!batch.WriteTx(*wtx)) return fail();
            continue;
        }
        // Every position handed out at or below this one pushes it up by one.
        const int64_t shift = std::count_if(handed_out.begin(), handed_out.end(),
                                            [pos](int64_t given) { return given <= pos; });
        wtx->m_order_pos = pos + shift;
        m_next_order_pos = std::max(m_next_order_pos, pos + shift + 1);
        if (shift > 0 && !batch.WriteTx(*wtx)) return fail();
    }
    refile();
    batch.WriteOrderPosNext(m_next_order_pos);
    if (in_txn && !batch.TxnCommit()) return DBErrors::ReadFailed;
    return DBErrors::Ok;
}

} // namespace wallet
