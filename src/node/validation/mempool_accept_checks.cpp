// The steps that decide on one transaction: the pre-checks, the fee-rate
// floor, the two script passes and the commit of a staged change set; and
// the time-lock tests against the tip and the size limiting of the mempool.
#include <node/validation/mempool_accept_impl.h>

#include <common/policy/policy.h>
#include <consensus/rules/tx_check.h>
#include <node/coins/tx_verify.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/ephemeral_policy.h>
#include <node/mempool/truc_policy.h>
#include <node/validation/chainstate.h>
#include <node/validation/contextual_checks.h>
#include <node/validation/script_check.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>
#include <util/time/time.h>

#include <algorithm>
#include <limits>

// Judges one transaction against the active tip and the mempool in stages that share a Workspace
// and one lazily opened change set. PreChecks goes first: it fills m_view with the input coins,
// works out fee, size, conflicts and parents, and stages the entry. PolicyScriptChecks and
// ConsensusScriptChecks then run the scripts over those same cached coins, and FinalizeSubpackage
// applies the staged set, the one step here that adds to the mempool. The free functions answer
// time-lock, size-limit and chain-freshness questions, the time-lock ones for height tip + 1.
bool IsFinalForNextBlock(const CBlockIndex& tip, const CTransaction& tx)
{
    // The time limit is the median time of the last eleven blocks, not the clock. With the tip at
    // height 100, a height lock of 100 is final, because block 101 is the one tested.
    return IsFinalTx(tx, tip.nHeight + 1, tip.MedianTimeOfLast11());
}

bool SequenceLocksPassAtTip(CBlockIndex* tip, const LockPoints& lock_points)
{
    Assert(tip != nullptr);
    // The block after the tip, as far as the lock test looks at it.
    CBlockIndex next;
    // The link goes one way, from this local object to the tip, so neither the chain nor the block
    // index sees it.
    next.pprev = tip;
    next.nHeight = tip->nHeight + 1;
    return CheckLockPoints(next, {lock_points.height, lock_points.time});
}

void LimitMempoolSize(CTxMemPool& pool, CCoinsViewCache& coins_cache)
{
    LockGuard lock{pool.m_mutex};
    // The cut-off is an absolute time: at time 2,000,000 with an expiry of 1,200,000 seconds,
    // entries from before 800,000 go. Expiring first frees room before TrimToSize has to evict
    // younger entries.
    const int expired{pool.ExpireOlderThan(GetTimeSeconds() - pool.Options().expiry_seconds)};
    if (expired != 0) LogAtDebug(KzLog::MEMPOOL, "Expired %i transactions from the memory pool\n", expired);
    std::vector<COutPoint> no_spends_remaining;
    pool.TrimToSize(static_cast<uint64_t>(pool.Options().size_limit_bytes), &no_spends_remaining);
    // These coins were cached for transactions that have just been trimmed. Modified coins must
    // stay, since they hold changes the layer below does not have yet. Expiry reports only a
    // count, so its coins are not dropped here.
    for (const COutPoint& outpoint : no_spends_remaining)
        coins_cache.DropUnmodified(outpoint);
}

// Tells whether the tip is recent enough, by clock and by headers, for fees seen now to mean
// something. Every doubt about the tip answers false; only an unknown best header counts in its
// favour.
bool IsChainCurrentForFees(const Chainstate& chainstate)
{
    AssertLockHeld(cs_main);
    const ChainstateManager& chainman{chainstate.m_chainman};
    if (chainman.IsInitialBlockDownloadCached()) return false;
    const CBlockIndex* tip{chainstate.m_chain.Tip()};
    if (tip == nullptr) return false;
    // Block times are in seconds, so a tip more than three hours old fails. The cast keeps the
    // comparison signed.
    if (static_cast<int64_t>(tip->nTime) < GetTimeSeconds() - 10800) return false;
    const CBlockIndex* best{chainman.m_best_header};
    // One block of lag is allowed: with the best header at height 500, a tip at 499 passes and one
    // at 498 does not.
    return best == nullptr || tip->nHeight >= best->nHeight - 1;
}

// m_view starts on an empty base and finds no coins until PreChecks attaches m_viewmempool, which
// lays the mempool over the coins of the active tip.
MemPoolAccept::MemPoolAccept(CTxMemPool& pool, Chainstate& active_chainstate)
    : m_pool{pool},
      m_view{&CoinsViewEmpty::Instance()},
      m_viewmempool{&active_chainstate.CoinsTip(), pool},
      m_dummy{CoinsViewEmpty::Instance()},
      m_active_chainstate{active_chainstate}
{
}

CTxMemPool::ChangeSet& MemPoolAccept::ChangeSet()
{
    // Acceptance runs under the mempool lock its entry points take.
    AssertLockHeld(m_pool.m_mutex);
    // Opened on first use and then reused, so transactions evaluated together are staged in one
    // set. After FinalizeSubpackage resets it, the next call opens a fresh one.
    if (!m_subpackage.m_changeset) m_subpackage.m_changeset = m_pool.OpenChangeSet();
    return *m_subpackage.m_changeset;
}

void MemPoolAccept::DropTemporaryCoins()
{
    // m_view keeps its own copies of coins that did not come from the chainstate. They are dropped
    // so that a later evaluation cannot spend outputs that are no longer on offer; the list is
    // read before the view holding it is cleared.
    for (const COutPoint& outpoint : m_viewmempool.GetNonBaseCoins())
        m_view.DropUnmodified(outpoint);
    m_viewmempool.ClearTemporaryCoins();
}

// Stops at the first failed rule with the reason in ws.m_state. It does not undo its work: coins
// to uncache stay listed in args, and a failure after AddTx leaves the entry staged in the change
// set.
bool MemPoolAccept::PreChecks(ATMPArgs& args, Workspace& ws)
{
    AssertLockHeld(cs_main);
    AssertLockHeld(m_pool.m_mutex);
    const CTransactionRef& ptx{ws.m_ptx};
    const CTransaction& tx{*ptx};
    const Txid& hash{ws.m_hash};
    TxValidationState& state{ws.m_state};
    const kernel::MemPoolOptions& opts{m_pool.Options()};

    if (!CheckTransaction(tx, state)) return false;
    if (tx.IsCoinBase()) return state.Invalid(TxValidationResult::TX_CONSENSUS, "coinbase");

    std::string reason;
    if (opts.standard_only && !IsStandardTransaction(tx, opts.datacarrier_limit, opts.allow_bare_multisig,
                                                     opts.dust_relay_fee_rate, reason)) {
        return state.Invalid(TxValidationResult::TX_NONSTANDARD, reason);
    }
    // Witness data is left out of this size. A 64-byte transaction could be mistaken for an inner
    // node of the merkle tree, which hashes two 32-byte values.
    if (GetSerializeSize(TX_FORM_LEGACY(tx)) < MIN_STANDARD_TX_NONWITNESS_SIZE)
        return state.Invalid(TxValidationResult::TX_NONSTANDARD, "tx-size-small");

    CBlockIndex* tip{m_active_chainstate.m_chain.Tip()};
    Assert(tip);
    if (!IsFinalForNextBlock(*tip, tx)) return state.Invalid(TxValidationResult::TX_NOT_FINAL, "non-final");

    // The witness hash is asked first, so an identical transaction gets this reason and the txid
    // test below catches only the same transaction with a different witness.
    if (m_pool.exists(tx.GetWitnessHash()))
        return state.Invalid(TxValidationResult::TX_DUPLICATE, "txn-already-in-mempool");
    if (m_pool.exists(hash))
        return state.Invalid(TxValidationResult::TX_DUPLICATE, "txn-same-nonwitness-data-in-mempool");

    for (const CTxIn& in : tx.vin) {
        // An input already spent in the mempool is a conflict, not yet a refusal, unless
        // replacement is disallowed. Two inputs spent by the same mempool transaction name one
        // conflict.
        if (const CTransaction* spender{m_pool.SpenderOfOutpoint(in.prevout)}) {
            if (!args.m_allow_replacement)
                return state.Invalid(TxValidationResult::TX_MEMPOOL_RULE, "vip125-replacement-disallowed");
            ws.m_conflicts.insert(spender->GetHash());
        }
    }

    CCoinsViewCache& coins_tip{m_active_chainstate.CoinsTip()};
    m_view.SetBase(&m_viewmempool);
    for (const CTxIn& in : tx.vin) {
        // This must come before HaveCoin, which can pull the coin into the tip's cache. Only coins
        // absent until now are listed, so undoing the load does not evict coins that were cached
        // for other reasons.
        if (!coins_tip.IsCoinCached(in.prevout)) args.m_coins_to_uncache.push_back(in.prevout);
        if (!m_view.HaveCoin(in.prevout)) {
            // Its own outputs are coins already: it was confirmed.
            for (uint32_t n = 0; n < tx.vout.size(); ++n) {
                // Only the cache is asked, so a confirmed transaction whose outputs are spent or
                // not cached is reported with missing inputs instead.
                if (coins_tip.IsCoinCached(COutPoint{hash, n}))
                    return state.Invalid(TxValidationResult::TX_DUPLICATE, "txn-already-known");
            }
            return state.Invalid(TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent");
        }
    }
    // Called for its side effect: m_view remembers the best block while it still has a real base.
    // Without it the assertion below would get its answer from the empty dummy.
    m_view.GetBestBlock();
    // All input coins are now cached in m_view. Detaching it from the live views means later
    // checks read just those coins and cannot load others.
    m_view.SetBase(&m_dummy);
    Assert(m_active_chainstate.m_blockman.LookupBlockIndex(m_view.GetBestBlock()) == tip);

    const std::optional<LockPoints> lock_points{CalculateLockPointsAtTip(tip, m_view, tx)};
    if (!lock_points || !SequenceLocksPassAtTip(tip, *lock_points))
        return state.Invalid(TxValidationResult::TX_NOT_FINAL, "non-VIP68-final");

    if (!Consensus::CheckTxInputs(tx, state, m_view, tip->nHeight + 1, ws.m_base_fees)) return false;

    if (opts.standard_only) {
        // state refers to ws.m_state, so this assignment replaces the workspace's whole state, and
        // the reason reaches the caller.
        state = CheckInputStandardness(tx, m_view);
        if (state.IsInvalid()) return false;
        if (tx.HasWitness() && !IsStandardWitness(tx, m_view))
            return state.Invalid(TxValidationResult::TX_BAD_WITNESS, "bad-witness-nonstandard");
    }

    const int64_t sigop_cost{ComputeSigOpCost(tx, m_view, STANDARD_SCRIPT_VERIFY_FLAGS)};
    bool spends_coinbase{false};
    for (const CTxIn& in : tx.vin) {
        if (m_view.GetCoinRef(in.prevout).IsCoinBase()) spends_coinbase = true;
    }

    const uint64_t entry_sequence{args.m_bypass_limits ? 0 : m_pool.CurrentSequence()};
    // Staging leaves the mempool itself unchanged. It happens this early because the modified fee,
    // the virtual size and the parents are all read from the staged entry.
    const auto handle{ChangeSet().AddTx(ptx, ws.m_base_fees, args.m_accept_time, tip->nHeight, entry_sequence,
                                        spends_coinbase, sigop_cost, *lock_points)};
    ws.m_tx_handle = handle;
    ws.m_modified_fees = handle->GetModifiedFee();
    ws.m_vsize = handle->GetTxSize();

    if (opts.standard_only &&
        !EphemeralDustPreCheck(tx, opts.dust_relay_fee_rate, ws.m_base_fees, ws.m_modified_fees, state)) {
        return false;
    }
    // Applies even when standard_only is off; a cost of exactly 16000 passes.
    if (sigop_cost > MAX_STANDARD_TX_SIGOPS_COST) {
        return state.Invalid(TxValidationResult::TX_NONSTANDARD, "bad-txns-too-many-sigops",
                             tinyformat::FormatToString("%d", sigop_cost));
    }
    // With package fee rates in use, a low-fee transaction is not refused on its own here;
    // CheckFeeRate takes a plain size and fee, so it can judge totals as well.
    if (!args.m_bypass_limits && !args.m_package_feerates &&
        !CheckFeeRate(static_cast<size_t>(ws.m_vsize), ws.m_modified_fees, state)) {
        return false;
    }

    ws.m_iters_conflicting = m_pool.FindEntrySet(ws.m_conflicts);
    ws.m_parents = m_pool.ParentsOf(*handle);

    if (!args.m_bypass_limits) {
        if (auto err{TrucSingleCheck(m_pool, ptx, ws.m_parents, ws.m_conflicts, ws.m_vsize)}) {
            // A non-null second element names a mempool sibling that could make room. It joins
            // both the conflict ids and the conflict entries, which must agree, and is from then
            // on treated like any other replaced transaction.
            if (err->second != nullptr && args.m_allow_sibling_eviction) {
                const Txid sibling{err->second->GetHash()};
                ws.m_conflicts.insert(sibling);
                const auto sibling_it{m_pool.FindEntryIter(sibling)};
                Assert(sibling_it.has_value());
                ws.m_iters_conflicting.insert(*sibling_it);
                ws.m_sibling_eviction = true;
                LogAtDebug(KzLog::MEMPOOL, "%s\n", err->first);
            } else {
                return state.Invalid(TxValidationResult::TX_MEMPOOL_RULE, "TRUC-violation", err->first);
            }
        }
    }

    // One conflicting transaction marks the whole subpackage as a replacement; nothing here clears
    // the flag again.
    if (!ws.m_conflicts.empty()) m_subpackage.m_rbf = true;
    return true;
}

// Both floors must be met: the rolling one, which depends on the mempool's size limit, and the
// fixed relay rate. At 1000 per 1000 vbytes, a size of 250 needs 250: a fee of 249 is refused with
// "249 < 250", and 250 passes.
bool MemPoolAccept::CheckFeeRate(size_t package_size, CAmount package_fee, TxValidationState& state)
{
    // Capped before the cast, so that an oversized value cannot turn negative and lower the
    // required fee.
    const int32_t size{static_cast<int32_t>(std::min<size_t>(package_size, std::numeric_limits<int32_t>::max()))};
    const CAmount min_fee{
        m_pool.RollingMinimumFeeRate(static_cast<uint64_t>(m_pool.Options().size_limit_bytes)).FeeForSize(size)};
    // Modified fees can be negative. When the rolling floor is zero, such a fee is left to the
    // relay floor and its reason.
    if (min_fee > 0 && package_fee < min_fee) {
        return state.Invalid(TxValidationResult::TX_FEE_RETRYABLE, "mempool min fee not met",
                             tinyformat::FormatToString("%d < %d", package_fee, min_fee));
    }
    const CAmount relay_fee{m_pool.Options().min_relay_fee_rate.FeeForSize(size)};
    if (package_fee < relay_fee) {
        return state.Invalid(TxValidationResult::TX_FEE_RETRYABLE, "min relay fee not met",
                             tinyformat::FormatToString("%d < %d", package_fee, relay_fee));
    }
    return true;
}

bool MemPoolAccept::PolicyScriptChecks(const ATMPArgs&, Workspace& ws)
{
    AssertLockHeld(cs_main);
    const CTransaction& tx{*ws.m_ptx};
    TxValidationState& state{ws.m_state};
    // Signature results are stored so the consensus pass can reuse them. The result for the whole
    // script set is not, because blocks are checked under different flags.
    if (CheckInputScripts(tx, state, m_view, STANDARD_SCRIPT_VERIFY_FLAGS, /*cache_sig_store=*/true,
                          /*cache_full_script_store=*/false, ws.m_precomputed_txdata,
                          m_active_chainstate.m_chainman.m_validation_cache)) {
        return true;
    }
    // A stripped witness looks like a script failure; say so, so that the
    // sender is not blamed for a transaction it may have sent whole.
    if (!tx.HasWitness() && SpendsWitnessProgram(tx, m_view)) {
        // Copied first, because Invalid() overwrites the state these texts come from.
        const std::string reason{state.GetRejectReason()};
        const std::string debug{state.GetDebugMessage()};
        state.Invalid(TxValidationResult::TX_NO_WITNESS, reason, debug);
    }
    return false;
}

// Run after PolicyScriptChecks has passed, this repeats the scripts under the next block's flags
// and stores the full result for block validation to reuse. As policy flags are meant to be the
// stricter set, a failure here is logged as a bug.
bool MemPoolAccept::ConsensusScriptChecks(const ATMPArgs&, Workspace& ws)
{
    AssertLockHeld(cs_main);
    const CTransaction& tx{*ws.m_ptx};
    TxValidationState& state{ws.m_state};
    CBlockIndex* tip{m_active_chainstate.m_chain.Tip()};
    // The next block is not known yet: no hash, so no per-block override.
    const uint256 no_hash{};
    CBlockIndex next;
    next.pprev = tip;
    next.nHeight = tip->nHeight + 1;
    next.phashBlock = &no_hash;
    const script_verify_flags flags{
        GetBlockScriptFlags(next, m_active_chainstate.m_chainman.GetConsensus())};
    Assert(!tx.IsCoinBase());

    bool coins_ok{true};
    for (const CTxIn& in : tx.vin) {
        // Each cached coin is compared with its source, a mempool transaction's output or the
        // tip's coin. A result stored for a wrong amount or script would otherwise be reused
        // later.
        const Coin& coin{m_view.GetCoinRef(in.prevout)};
        if (coin.IsSpent()) {
            // A spent coin skips the script run, and control falls through to the error log and
            // false.
            coins_ok = false;
            break;
        }
        if (const CTransactionRef from{m_pool.get(in.prevout.hash)}) {
            Assert(from->GetHash() == in.prevout.hash);
            Assert(from->vout.size() > in.prevout.n);
            Assert(from->vout[in.prevout.n] == coin.out);
        } else {
            const Coin& from_utxo{m_active_chainstate.CoinsTip().GetCoinRef(in.prevout)};
            Assert(!from_utxo.IsSpent());
            Assert(from_utxo.out == coin.out);
        }
    }
    if (coins_ok && CheckInputScripts(tx, state, m_view, flags, /*cache_sig_store=*/true,
                                      /*cache_full_script_store=*/true, ws.m_precomputed_txdata,
                                      m_active_chainstate.m_chainman.m_validation_cache)) {
        return true;
    }
    LogAtError("BUG! PLEASE REPORT THIS! CheckInputScripts failed against latest-block but not STANDARD flags %s, %s\n",
               ws.m_hash.ToReversedHex(), state.Describe());
    return false;
}

// Call only once every check has passed and the subpackage totals are set, since nothing is judged
// again here.
void MemPoolAccept::FinalizeSubpackage(const ATMPArgs&)
{
    CTxMemPool::ChangeSet& changeset{ChangeSet()};
    // These are modified fees summed over the subpackage, while the line for a removed entry
    // prints its own GetFee().
    const CAmount fees{m_subpackage.m_total_modified_fees};
    const int64_t vsize{m_subpackage.m_total_vsize};
    for (const CTxMemPool::txiter& removed : changeset.GetRemovals()) {
        std::string line{tinyformat::FormatToString("replacing mempool tx %s (wtxid=%s, fees=%s, vsize=%s). ",
                                            removed->GetTx().GetHash().ToReversedHex(),
                                            removed->GetTx().GetWitnessHash().ToReversedHex(),
                                            removed->GetFee(), removed->GetTxSize())};
        if (changeset.size() == 1) {
            const CTransaction& added{changeset.GetStagedTx(0)->GetTx()};
            line += tinyformat::FormatToString("New tx %s (wtxid=%s, fees=%s, vsize=%s)", added.GetHash().ToReversedHex(),
                                       added.GetWitnessHash().ToReversedHex(), fees, vsize);
        } else {
            std::vector<CTransactionRef> added;
            for (size_t i = 0; i < changeset.size(); ++i)
                added.push_back(changeset.GetStagedTx(i)->GetSharedTx());
            line += tinyformat::FormatToString("New package %s with %lu txs, fees=%s, vsize=%s",
                                       PackageWtxidDigest(added).ToReversedHex(), added.size(), fees, vsize);
        }
        LogAtDebug(KzLog::MEMPOOL, "%s\n", line);
        // The shared pointer keeps the replaced transaction alive after Apply() removes its entry,
        // so this loop has to run before it.
        m_subpackage.m_replaced_transactions.push_back(removed->GetSharedTx());
    }
    changeset.Apply();
    // The applied set is finished; dropping it makes the next ChangeSet() call start from an empty
    // one.
    m_subpackage.m_changeset.reset();
}
