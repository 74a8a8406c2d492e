/*
 * Works out what the wallet's transactions are worth, from single outputs up to whole balances and
 * address groups. The per-output tests of ownership and change feed checked sums, whose results
 * are stored on the transaction record and reused by later calls. Balance queries pass each wallet
 * output through a trust test, an expiry test and a spend lookup, then add its value to one
 * balance field. That walk shares one state object, so ancestors and expiry answers are worked out
 * once. The wallet mutex guards the records, and the result of a query is reused only for the same
 * wallet generation and the same query.
 */
#include <wallet/wallet/balances.h>

#include <consensus/script/script.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <wallet/wallet/output_walk.h>

#include <algorithm>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

namespace wallet {

namespace {

[[noreturn]] void OutOfRange(const char* function)
{
    throw std::runtime_error(std::string{function} + ": value out of range");
}

//! Adds to a running sum that must stay within the money range.
void AddChecked(CAmount& sum, CAmount value, const char* function)
{
    // The test comes after the addition, which works because the sum so far is in the money range
    // and callers add amounts of that order. A sum that fails is left changed, but the exception
    // discards it in the callers.
    sum += value;
    if (!MoneyRange(sum)) OutOfRange(function);
}

} // namespace

CAmount OutputGetCredit(const CWallet& wallet, const CTxOut& txout)
{
    if (!MoneyRange(txout.nValue)) OutOfRange("OutputGetCredit");
    // CachedWalletTxCredit is called with this mutex held and reaches this line through
    // TxGetCredit, so the mutex has to allow the same thread to lock it again.
    LockGuard lock{wallet.m_wallet_mutex};
    return wallet.IsMineTxOut(txout) ? txout.nValue : 0;
}

// The range is tested after each output and not just at the end, so the first partial sum out of
// range throws. A transaction without outputs gives 0.
CAmount TxGetCredit(const CWallet& wallet, const CTransaction& tx)
{
    CAmount credit{0};
    for (const CTxOut& txout : tx.vout)
        AddChecked(credit, OutputGetCredit(wallet, txout), "TxGetCredit");
    return credit;
}

CAmount CWallet::GetDebit(const CTransaction& tx) const
{
    CAmount debit{0};
    for (const CTxIn& txin : tx.vin)
        AddChecked(debit, FindWalletOutput(txin), "GetDebit");
    return debit;
}

// A script counts as change when it is the wallet's own and no address book entry is found for its
// destination. An own script from which no destination can be read is change too, since it cannot
// have an entry. A foreign script is never change.
bool IsChangeScript(const CWallet& wallet, const CScript& script)
{
    if (!wallet.IsMine(script)) return false;
    CTxDestination dest;
    if (!DestinationFromScript(script, dest)) return true;
    return wallet.LookupAddressBookEntry(dest, /*allow_change=*/false) == nullptr;
}

bool IsChangeOutput(const CWallet& wallet, const CTxOut& txout)
{
    return IsChangeScript(wallet, txout.scriptPubKey);
}

CAmount OutputGetChange(const CWallet& wallet, const CTxOut& txout)
{
    if (!MoneyRange(txout.nValue)) OutOfRange("OutputGetChange");
    return IsChangeOutput(wallet, txout) ? txout.nValue : 0;
}

CAmount TxGetChange(const CWallet& wallet, const CTransaction& tx)
{
    // Held for the whole loop because the change test needs the lock, and so that all outputs are
    // judged against the same address book.
    LockGuard lock{wallet.m_wallet_mutex};
    CAmount change{0};
    for (const CTxOut& txout : tx.vout)
        AddChecked(change, OutputGetChange(wallet, txout), "TxGetChange");
    return change;
}

bool InputSpendsWalletOutput(const CWallet& wallet, const CTxIn& txin)
{
    const CWalletTx* parent = wallet.GetWalletTx(txin.prevout.hash);
    // The index comes from the spending transaction and may exceed the parent's outputs: with 2
    // outputs, indexes 0 and 1 pass and 2 gives false. ComputeAddressGroupings relies on this test
    // before it indexes the parent itself.
    if (!parent || txin.prevout.n >= parent->GetTx()->vout.size()) return false;
    return wallet.IsMineTxOut(parent->GetTx()->vout[txin.prevout.n]);
}

bool AllInputsSpendWalletOutputs(const CWallet& wallet, const CTransaction& tx)
{
    LockGuard lock{wallet.m_wallet_mutex};
    for (const CTxIn& txin : tx.vin) {
        if (!InputSpendsWalletOutput(wallet, txin)) return false;
    }
    // A transaction without inputs gets here as well and answers true.
    return true;
}

// Each kind has its own slot, and the slot keeps separate answers by the reuse flag. Debit sums
// the inputs; any other kind is computed as credit. The slot is written through a const record, so
// a read-only query can still fill it.
CAmount CachedWalletTxAmount(const CWallet& wallet, const CWalletTx& wtx, CWalletTx::AmountKind kind,
                             bool avoid_reuse)
{
    CachableAmount& slot = wtx.m_cached_amounts[kind];
    if (slot.IsCached(avoid_reuse)) return slot.Get(avoid_reuse);
    const CAmount value =
        kind == CWalletTx::Debit ? wallet.GetDebit(*wtx.GetTx()) : TxGetCredit(wallet, *wtx.GetTx());
    slot.Set(avoid_reuse, value);
    wtx.m_cache_empty = false;
    return slot.Get(avoid_reuse);
}

CAmount CachedWalletTxCredit(const CWallet& wallet, const CWalletTx& wtx, bool avoid_reuse)
{
    // Answered before the cache is consulted and without storing anything: a stored 0 would still
    // be returned after the coinbase matures.
    if (wallet.IsImmatureCoinbaseTx(wtx)) return 0;
    return CachedWalletTxAmount(wallet, wtx, CWalletTx::Credit, avoid_reuse);
}

CAmount CachedWalletTxDebit(const CWallet& wallet, const CWalletTx& wtx, bool avoid_reuse)
{
    if (wtx.GetTx()->vin.empty()) return 0;
    return CachedWalletTxAmount(wallet, wtx, CWalletTx::Debit, avoid_reuse);
}

CAmount CachedWalletTxChange(const CWallet& wallet, const CWalletTx& wtx)
{
    // A separate flag marks the amount as known, because 0 is a valid change amount and could not
    // stand for "not computed".
    if (wtx.m_change_cached) return wtx.m_change_amount;
    wtx.m_change_amount = TxGetChange(wallet, *wtx.GetTx());
    wtx.m_change_cached = true;
    return wtx.m_change_amount;
}

bool WalletTxSpendsOwnOutputs(const CWallet& wallet, const CWalletTx& wtx)
{
    // Tests whether an answer is present, not whether it is true, so a stored false is reused as
    // well.
    if (!wtx.m_spends_own_outputs) wtx.m_spends_own_outputs = wallet.SpendsWalletOutput(*wtx.GetTx());
    return *wtx.m_spends_own_outputs;
}

// Recursive over unconfirmed ancestors. Say C spends B, B spends A, A is confirmed and B and C are
// in the mempool: C asks about B, B asks about A, A answers true, and A and then B enter the set.
// One input that is not the wallet's own, anywhere along the chain, makes C untrusted.
bool IsWalletTxTrusted(const CWallet& wallet, const CWalletTx& wtx, std::set<Txid>& trusted_parents)
{
    // Both first tests answer true; the cheap one goes first.
    if (wtx.isConfirmed()) return true;
    // The set holds only transactions already proven trusted, so a hit needs none of the tests
    // below.
    if (trusted_parents.contains(wtx.GetHash())) return true;
    if (wtx.isBlockConflicted()) return false;
    if (!wallet.m_spend_zero_conf_change) return false;
    // From here on only an unconfirmed transaction that spends wallet outputs can pass; a payment
    // from someone else has to confirm first.
    if (!WalletTxSpendsOwnOutputs(wallet, wtx)) return false;
    if (!wtx.InMempool()) return false;
    for (const CTxIn& txin : wtx.GetTx()->vin) {
        const CWalletTx* parent = wallet.GetWalletTx(txin.prevout.hash);
        if (!parent) return false;
        // An index beyond the parent's outputs cannot name a wallet output.
        if (txin.prevout.n >= parent->GetTx()->vout.size()) return false;
        if (!wallet.IsMineTxOut(parent->GetTx()->vout[txin.prevout.n])) return false;
        if (trusted_parents.contains(parent->GetHash())) continue;
        if (!IsWalletTxTrusted(wallet, *parent, trusted_parents)) return false;
        // Recorded only after the recursion succeeded. A parent that fails is not remembered and
        // is tested again when next met. The transaction being asked about is not added here; its
        // caller does that for parents.
        trusted_parents.insert(parent->GetHash());
    }
    return true;
}

bool IsWalletTxTrusted(const CWallet& wallet, const CWalletTx& wtx)
{
    LockGuard lock{wallet.m_wallet_mutex};
    // A new set for each call: trust depends on confirmations and mempool state, which may change
    // once the lock is released.
    std::set<Txid> trusted_parents;
    return IsWalletTxTrusted(wallet, wtx, trusted_parents);
}

void GetAmounts(const CWallet& wallet, const CWalletTx& wtx, std::list<TxOutputEntry>& received,
                std::list<TxOutputEntry>& sent, CAmount& fee, bool include_change)
{
    fee = 0;
    received.clear();
    sent.clear();
    const CTransaction& tx = *wtx.GetTx();
    const CAmount debit =
        tx.vin.empty() ? 0 : CachedWalletTxAmount(wallet, wtx, CWalletTx::Debit, /*avoid_reuse=*/false);
    // Set only when the transaction spends wallet coins: with a debit of 100 and outputs totalling
    // 97 the fee is 3. For a purely incoming transaction it stays 0.
    if (debit > 0) fee = debit - tx.GetValueOut();

    LockGuard lock{wallet.m_wallet_mutex};
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        const CTxOut& txout = tx.vout[i];
        const bool mine = wallet.IsMineTxOut(txout);
        if (debit > 0) {
            // Leaves the output out of both lists, since the skip comes before either insertion.
            if (!include_change && IsChangeScript(wallet, txout.scriptPubKey)) continue;
        } else if (!mine) {
            continue;
        }
        CTxDestination address;
        // Unspendable scripts are expected to have no destination, so they raise no log line and
        // are still listed.
        if (!DestinationFromScript(txout.scriptPubKey, address) && !txout.scriptPubKey.IsUnspendable()) {
            wallet.WalletLogPrintf("CWalletTx::GetAmounts: Unknown transaction type found, txid %s\n",
                                   wtx.GetHash().HexText());
            address = CNoDestination{};
        }
        const TxOutputEntry entry{address, txout.nValue, static_cast<int32_t>(i)};
        // The two tests are independent: when the wallet pays itself, the output appears in both
        // lists.
        if (debit > 0) sent.push_back(entry);
        if (mine) received.push_back(entry);
    }
}

// Gathers everything besides the wallet's generation that selects a stored balance. Asking to
// avoid reuse on a wallet without that flag gives the same query as not asking, so both share one
// stored answer.
BalanceQuery MakeBalanceQuery(const CWallet& wallet, int min_depth, bool avoid_reuse, bool include_nonmempool)
{
    return BalanceQuery{
        .min_depth = min_depth,
        .apply_reuse = avoid_reuse && wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE),
        .include_nonmempool = include_nonmempool,
        .spend_zero_conf_change = wallet.m_spend_zero_conf_change,
        .output_lifetime = wallet.HaveChain() ? wallet.chain().getOutputExpiryBlocks() : std::nullopt,
    };
}

void AddOutputToBalance(const CWallet& wallet, const BalanceQuery& query, const COutPoint& outpoint,
                        const WalletOutput& output, BalanceWalkState& walk, WalletBalance& balance)
{
    const CWalletTx& wtx = output.tx.get();
    const CTxOut& txout = output.txout.get();
    const bool trusted = IsWalletTxTrusted(wallet, wtx, walk.trusted_parents);
    const int depth = wallet.TxConfirmationDepth(wtx);
    // An output that has outlived the chain's limit counts nowhere, nor does one whose transaction
    // depends on an expired output. With a lifetime of 100, depth 100 still counts and depth 101
    // does not.
    if (walk.expired(wtx, depth) || wallet.SpenderDependsOnExpiredOutput(wtx, &walk.cache)) return;
    // A "no" from the filter is taken as unspent without a lookup; a "yes" only means possibly
    // spent and needs the exact state.
    const OutputSpendState spend = wallet.m_spends_filter.MayHave(outpoint)
                                       ? wallet.GetOutputSpendState(outpoint, &walk.cache)
                                       : OutputSpendState::Unspent;
    if (spend == OutputSpendState::SpentConfirmed || spend == OutputSpendState::SpentInMempool) return;
    if (spend == OutputSpendState::SpentUnconfirmed && !query.include_nonmempool) return;

    CAmount* field{nullptr};
    // Must come before the trusted case: a confirmed coinbase is trusted at once and would
    // otherwise be counted as spendable while immature.
    if (wallet.IsImmatureCoinbaseTx(wtx) && wtx.isConfirmed()) {
        field = &balance.m_immature;
    } else if (depth >= query.min_depth && trusted) {
        field = &balance.m_trusted;
    } else if (!trusted && wtx.InMempool()) {
        field = &balance.m_untrusted_pending;
    } else {
        // Reached, for example, by a trusted output at depth 0 when the query asks for depth 1: it
        // is neither deep enough nor untrusted, so it counts nowhere.
        return;
    }
    // Replaces the field chosen above, so an output on a used script moves to the used amount
    // whether it was trusted, pending or immature.
    if (query.apply_reuse && wallet.IsScriptMarkedUsed(txout.scriptPubKey)) field = &balance.m_used;
    *field += txout.nValue;
    // The value stays in its field and is offset here: a coin of 50 spent by a transaction outside
    // the mempool adds 50 to its field and -50 to this one, so the total is unchanged.
    if (spend == OutputSpendState::SpentUnconfirmed) balance.m_nonmempool -= txout.nValue;
}

WalletBalance WalkWalletBalance(const CWallet& wallet, const BalanceQuery& query, bool& asked_chain)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    WalletBalance balance;
    // Lives for one walk under one hold of the lock, since its remembered trust would go stale
    // with the next change to the wallet.
    BalanceWalkState walk{wallet};
    const auto end{wallet.m_wallet_outputs.end()};
    for (auto entry = wallet.m_wallet_outputs.begin(); entry != end; ++entry) {
        PrefetchOutputsAhead(entry, end);
        AddOutputToBalance(wallet, query, entry->first, entry->second, walk, balance);
    }
    // The expiry checks asked the node where recorded origin blocks lie.
    asked_chain = !walk.cache.origin_heights.empty();
    return balance;
}

namespace {

#ifdef ZARNOCK_DEBUG_KEPT_RESULTS
std::string BalanceText(const WalletBalance& b)
{
    return tinyformat::FormatToString("trusted %d, untrusted pending %d, immature %d, used %d, nonmempool %d",
                                      b.m_trusted, b.m_untrusted_pending, b.m_immature, b.m_used,
                                      b.m_nonmempool);
}

//! Aborts when a kept or incrementally kept balance differs from a fresh
//! walk: some change to the wallet was not marked or noted.
void CheckKeptBalance(const CWallet& wallet, const BalanceQuery& query, const WalletBalance& kept)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    // Required by the walk but not used: only the amounts are compared.
    bool asked_chain{false};
    const WalletBalance walked = WalkWalletBalance(wallet, query, asked_chain);
    if (walked == kept) return;
    ReportAssertionFailure(std::source_location::current(),
                           tinyformat::FormatToString("kept wallet balance (%s) equals a fresh walk (%s) at "
                                                      "generation %d",
                                                      BalanceText(kept), BalanceText(walked),
                                                      wallet.BalanceGeneration()));
}
#endif

} // namespace

WalletBalance ComputeWalletBalance(const CWallet& wallet, int min_depth, bool avoid_reuse,
                                   bool include_nonmempool)
{
    LockGuard lock{wallet.m_wallet_mutex};
    const BalanceQuery query = MakeBalanceQuery(wallet, min_depth, avoid_reuse, include_nonmempool);
    // Read under the same lock as the computation, so the result is stored under the generation it
    // was computed from.
    const uint64_t generation = wallet.BalanceGeneration();
    if (const std::optional<WalletBalance> kept = wallet.m_balance_cache.Find(generation, query)) {
#ifdef ZARNOCK_DEBUG_KEPT_RESULTS
        CheckKeptBalance(wallet, query, *kept);
#endif
        return *kept;
    }
    bool asked_chain{false};
    // Depths count from the last processed block; before there is one only
    // the plain walk applies (it stops at the first confirmed output).
    const WalletBalance balance = wallet.LastProcessedHeightOrNone() >= 0
                                      ? wallet.m_balance_index.Compute(wallet, query, asked_chain)
                                      : WalkWalletBalance(wallet, query, asked_chain);
#ifdef ZARNOCK_DEBUG_KEPT_RESULTS
    CheckKeptBalance(wallet, query, balance);
#endif
    // An answer that rests on the node's block tree is not tied to the
    // generation: it is computed afresh every time.
    if (!asked_chain) wallet.m_balance_cache.Store(generation, query, balance);
    return balance;
}

std::map<CTxDestination, CAmount> ComputeAddressBalances(const CWallet& wallet)
{
    std::map<CTxDestination, CAmount> balances;
    LockGuard lock{wallet.m_wallet_mutex};
    std::set<Txid> trusted_parents;
    SpendExpiryCache cache;
    const TxExpiryTest expired{wallet};
    const KeptSpendFilter& spends{wallet.m_spends_filter};
    const auto end{wallet.m_wallet_outputs.end()};
    for (auto entry = wallet.m_wallet_outputs.begin(); entry != end; ++entry) {
        PrefetchOutputsAhead(entry, end);
        const auto& [outpoint, output] = *entry;
        const CWalletTx& wtx = output.tx.get();
        if (!IsWalletTxTrusted(wallet, wtx, trusted_parents)) continue;
        // Needed besides the trust test, which accepts any confirmed transaction, immature
        // coinbases included.
        if (wallet.IsImmatureCoinbaseTx(wtx)) continue;
        const int depth = wallet.TxConfirmationDepth(wtx);
        // Outputs of transactions that spend the wallet's own coins count from depth 0, others
        // from depth 1.
        if (depth < (WalletTxSpendsOwnOutputs(wallet, wtx) ? 0 : 1)) continue;
        CTxDestination dest;
        if (!DestinationFromScript(output.txout.get().scriptPubKey, dest)) continue;
        const bool gone =
            (spends.MayHave(outpoint) && wallet.IsOutputSpent(outpoint, &cache)) || expired(wtx, depth);
        // A spent or expired output adds 0 but still creates the entry, so an address whose coins
        // are all gone is listed with 0. One with a spent 5 and an unspent 3 shows 3.
        balances[dest] += gone ? 0 : output.txout.get().nValue;
    }
    return balances;
}

// Treats addresses as belonging together when one transaction spends from them jointly, or when it
// returns change to one of them. Groups are first collected per transaction and then merged
// wherever they overlap.
std::set<std::set<CTxDestination>> ComputeAddressGroupings(const CWallet& wallet)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    std::vector<std::set<CTxDestination>> collected;
    std::set<CTxDestination> grouping;
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        const CTransaction& tx = *wtx.GetTx();
        if (!tx.vin.empty()) {
            bool any_mine{false};
            for (const CTxIn& txin : tx.vin) {
                if (!InputSpendsWalletOutput(wallet, txin)) continue;
                CTxDestination address;
                // Neither the lookup nor the index needs another test, because
                // InputSpendsWalletOutput has just found the parent and checked the index.
                const CTransaction& parent = *wallet.GetWalletTx(txin.prevout.hash)->GetTx();
                if (!DestinationFromScript(parent.vout[txin.prevout.n].scriptPubKey, address)) continue;
                grouping.insert(address);
                any_mine = true;
            }
            // Change is linked only to inputs that gave an address; without one there is nothing
            // to join it to.
            if (any_mine) {
                for (const CTxOut& txout : tx.vout) {
                    CTxDestination address;
                    if (IsChangeScript(wallet, txout.scriptPubKey) &&
                        DestinationFromScript(txout.scriptPubKey, address)) {
                        grouping.insert(address);
                    }
                }
            }
            if (!grouping.empty()) {
                collected.push_back(grouping);
                grouping.clear();
            }
        }
        for (const CTxOut& txout : tx.vout) {
            CTxDestination address;
            if (wallet.IsMineTxOut(txout) && DestinationFromScript(txout.scriptPubKey, address)) {
                // A group of one makes an address appear in the result even if it has only
                // received; the merge below joins it to any larger group that holds it.
                collected.push_back({address});
            }
        }
    }

    // Merge every collected group with the merged groups it shares an
    // address with.
    std::list<std::set<CTxDestination>> merged;
    // Holding iterators works because inserting into or erasing from a std::list leaves iterators
    // to its other elements valid.
    std::map<CTxDestination, std::list<std::set<CTxDestination>>::iterator> group_of;
    for (const auto& group : collected) {
        std::vector<std::list<std::set<CTxDestination>>::iterator> hits;
        for (const CTxDestination& address : group) {
            const auto it = group_of.find(address);
            if (it == group_of.end()) continue;
            // Several addresses may lead to the same merged group; it must be listed once, or the
            // loop below would erase it twice.
            if (std::find(hits.begin(), hits.end(), it->second) == hits.end()) hits.push_back(it->second);
        }
        // With {A,B} and {C} already merged, the group {B,C} hits both: they are copied in,
        // erased, and replaced by {A,B,C}. Each is copied before it is erased.
        std::set<CTxDestination> joined = group;
        for (const auto& hit : hits) {
            joined.insert(hit->begin(), hit->end());
            merged.erase(hit);
        }
        merged.push_front(std::move(joined));
        // Every address of the joined group is pointed at the new element, including those from
        // erased groups, whose old iterators are no longer valid.
        for (const CTxDestination& address : merged.front())
            group_of[address] = merged.begin();
    }
    return {merged.begin(), merged.end()};
}

} // namespace wallet
