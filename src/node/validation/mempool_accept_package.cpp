// The road of a package: judging a group of transactions together (package
// fee rate, package replacement), committing it, and the submission of a
// child with its parents that tries each transaction alone first.
#include <node/kernel/validation_lock.h>
#include <node/validation/mempool_accept_impl.h>

#include <node/mempool/ephemeral_policy.h>
#include <node/mempool/rbf.h>
#include <node/mempool/truc_policy.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>
#include <util/time/time.h>

#include <algorithm>

using ResultMap = std::map<Wtxid, MempoolAcceptResult, WtxidByteLess>;

namespace {

PackageMempoolAcceptResult PackageResult(PackageValidationState state, ResultMap results = {})
{
    return PackageMempoolAcceptResult{std::move(state), std::move(results)};
}

std::vector<Wtxid> WtxidsOf(const std::vector<Workspace>& workspaces)
{
    std::vector<Wtxid> out;
    for (const Workspace& ws : workspaces)
        out.push_back(ws.m_ptx->GetWitnessHash());
    return out;
}

} // namespace

PackageMempoolAcceptResult MemPoolAccept::AcceptTransactionGroup(const std::vector<CTransactionRef>& txns,
                                                                 ATMPArgs& args)
{
    LockGuard lock{m_pool.m_mutex};
    PackageValidationState package_state;
    ResultMap results;
    if (!CheckPackageShape(txns, package_state)) return PackageResult(package_state);

    std::vector<Workspace> workspaces;
    workspaces.reserve(txns.size());
    for (const CTransactionRef& tx : txns)
        workspaces.emplace_back(tx);

    for (Workspace& ws : workspaces) {
        if (!PreChecks(args, ws)) {
            package_state.Invalid(PackageValidationResult::PACKAGE_TX_FAIL, "transaction failed");
            results.emplace(ws.m_ptx->GetWitnessHash(), MempoolAcceptResult::Rejected(ws.m_state));
            return PackageResult(package_state, std::move(results));
        }
        if (args.m_client_maxfeerate &&
            CFeeRate(ws.m_modified_fees, static_cast<int32_t>(ws.m_vsize)) > *args.m_client_maxfeerate) {
            ws.m_state.Invalid(TxValidationResult::TX_MEMPOOL_RULE, "max feerate exceeded");
            package_state.Invalid(PackageValidationResult::PACKAGE_TX_FAIL, "transaction failed");
            results.emplace(ws.m_ptx->GetWitnessHash(), MempoolAcceptResult::Rejected(ws.m_state));
            return PackageResult(package_state, std::move(results));
        }
        m_viewmempool.AddTemporaryCoins(ws.m_ptx);
    }

    for (Workspace& ws : workspaces) {
        if (const auto err{TrucPackageCheck(m_pool, ws.m_ptx, ws.m_vsize, txns, ws.m_parents)}) {
            package_state.Invalid(PackageValidationResult::PACKAGE_POLICY_FAIL, "TRUC-violation", *err);
            return PackageResult(package_state);
        }
    }

    m_subpackage.m_total_vsize = 0;
    m_subpackage.m_total_modified_fees = 0;
    for (const Workspace& ws : workspaces) {
        m_subpackage.m_total_vsize += ws.m_vsize;
        m_subpackage.m_total_modified_fees += ws.m_modified_fees;
    }
    const CFeeRate package_feerate{m_subpackage.m_total_modified_fees,
                                   static_cast<int32_t>(m_subpackage.m_total_vsize)};
    const std::vector<Wtxid> all_wtxids{WtxidsOf(workspaces)};

    if (args.m_package_feerates) {
        TxValidationState placeholder;
        if (!CheckFeeRate(static_cast<size_t>(m_subpackage.m_total_vsize), m_subpackage.m_total_modified_fees,
                          placeholder)) {
            package_state.Invalid(PackageValidationResult::PACKAGE_TX_FAIL, "transaction failed");
            results.emplace(txns.back()->GetWitnessHash(),
                            MempoolAcceptResult::FeeRejected(placeholder, package_feerate, all_wtxids));
            return PackageResult(package_state, std::move(results));
        }
    }

    if (m_subpackage.m_rbf && !PackageRBFChecks(txns, workspaces, package_state)) {
        return PackageResult(package_state, std::move(results));
    }
    if (!ChangeSet().WithinClusterLimits()) {
        package_state.Invalid(PackageValidationResult::PACKAGE_POLICY_FAIL, "too-large-cluster");
        return PackageResult(package_state, std::move(results));
    }

    if (m_pool.Options().standard_only) {
        TxValidationState child_state;
        Wtxid child_wtxid;
        if (!EphemeralSpendsCheck(txns, m_pool.Options().dust_relay_fee_rate, m_pool, child_state, child_wtxid)) {
            package_state.Invalid(PackageValidationResult::PACKAGE_TX_FAIL, "unspent-dust");
            results.emplace(child_wtxid, MempoolAcceptResult::Rejected(child_state));
            return PackageResult(package_state, std::move(results));
        }
    }

    for (Workspace& ws : workspaces) {
        ws.m_package_feerate = package_feerate;
        if (!PolicyScriptChecks(args, ws)) {
            package_state.Invalid(PackageValidationResult::PACKAGE_TX_FAIL, "transaction failed");
            results.emplace(ws.m_ptx->GetWitnessHash(), MempoolAcceptResult::Rejected(ws.m_state));
            return PackageResult(package_state, std::move(results));
        }
        if (args.m_test_accept) {
            const bool by_package{args.m_package_feerates};
            results.emplace(
                ws.m_ptx->GetWitnessHash(),
                MempoolAcceptResult::Accepted(
                    std::move(m_subpackage.m_replaced_transactions), ws.m_vsize, ws.m_base_fees,
                    by_package ? package_feerate : CFeeRate(ws.m_modified_fees, static_cast<int32_t>(ws.m_vsize)),
                    by_package ? all_wtxids : std::vector<Wtxid>{ws.m_ptx->GetWitnessHash()}));
            m_subpackage.m_replaced_transactions.clear();
        }
    }
    if (args.m_test_accept) return PackageResult(package_state, std::move(results));

    SubmitPackage(args, workspaces, package_state, results);
    return PackageResult(package_state, std::move(results));
}

bool MemPoolAccept::PackageRBFChecks(const std::vector<CTransactionRef>& txns, std::vector<Workspace>& workspaces,
                                     PackageValidationState& package_state)
{
    AssertLockHeld(m_pool.m_mutex);
    Assert(std::all_of(txns.cbegin(), txns.cend(), [this](const auto& tx) { return !m_pool.exists(tx->GetHash()); }));
    Assert(txns.size() == workspaces.size());
    if (workspaces.size() != 2 || !IsChildAndParents(txns)) {
        return package_state.Invalid(PackageValidationResult::PACKAGE_POLICY_FAIL,
                                     "package RBF failed: package must be 1-parent-1-child");
    }
    for (const Workspace& ws : workspaces) {
        if (!ws.m_parents.empty()) {
            return package_state.Invalid(PackageValidationResult::PACKAGE_POLICY_FAIL,
                                         "package RBF failed: new transaction cannot have mempool ancestors");
        }
    }
    const Workspace& parent_ws{workspaces[0]};
    const Workspace& child_ws{workspaces[1]};

    CTxMemPool::EntrySet direct_conflicts{parent_ws.m_iters_conflicting};
    direct_conflicts.insert(child_ws.m_iters_conflicting.begin(), child_ws.m_iters_conflicting.end());
    CTxMemPool::EntrySet all_conflicts;
    if (const auto err{CollectReplacedEntries(*child_ws.m_ptx, m_pool, direct_conflicts, all_conflicts)}) {
        return package_state.Invalid(PackageValidationResult::PACKAGE_POLICY_FAIL,
                                     "package RBF failed: too many potential replacements", *err);
    }
    for (const CTxMemPool::txiter& it : all_conflicts) {
        ChangeSet().RemoveTx(it);
        m_subpackage.m_conflicting_fees += it->GetModifiedFee();
        m_subpackage.m_conflicting_size += static_cast<size_t>(it->GetTxSize());
    }
    if (const auto err{CheckReplacementFees(m_subpackage.m_conflicting_fees, m_subpackage.m_total_modified_fees,
                                            static_cast<int32_t>(m_subpackage.m_total_vsize),
                                            m_pool.Options().incremental_relay_fee_rate, child_ws.m_hash)}) {
        return package_state.Invalid(PackageValidationResult::PACKAGE_POLICY_FAIL,
                                     "package RBF failed: insufficient anti-DoS fees", *err);
    }
    const CFeeRate parent_feerate{parent_ws.m_modified_fees, static_cast<int32_t>(parent_ws.m_vsize)};
    const CFeeRate package_feerate{m_subpackage.m_total_modified_fees,
                                   static_cast<int32_t>(m_subpackage.m_total_vsize)};
    if (package_feerate <= parent_feerate) {
        return package_state.Invalid(PackageValidationResult::PACKAGE_POLICY_FAIL,
                                     "package RBF failed: package feerate is less than or equal to parent feerate",
                                     tinyformat::FormatToString("package feerate %s <= parent feerate is %s",
                                                                package_feerate.FormatText(),
                                                                parent_feerate.FormatText()));
    }
    if (!ChangeSet().WithinClusterLimits()) {
        return package_state.Invalid(PackageValidationResult::PACKAGE_POLICY_FAIL, "too-large-cluster");
    }
    if (const auto err{CheckDiagramImproves(ChangeSet())}) {
        return package_state.Invalid(PackageValidationResult::PACKAGE_POLICY_FAIL,
                                     "package RBF failed: " + err->second);
    }
    LogAtDebug(KzLog::TXPACKAGES,
               "package RBF checks passed: parent %s (wtxid=%s), child %s (wtxid=%s), package hash (%s)\n",
               parent_ws.m_hash.ToReversedHex(), parent_ws.m_ptx->GetWitnessHash().ToReversedHex(),
               child_ws.m_hash.ToReversedHex(), child_ws.m_ptx->GetWitnessHash().ToReversedHex(),
               PackageWtxidDigest(txns).ToReversedHex());
    return true;
}

bool MemPoolAccept::SubmitPackage(const ATMPArgs& args, std::vector<Workspace>& workspaces,
                                  PackageValidationState& package_state, ResultMap& results)
{
    AssertLockHeld(m_pool.m_mutex);
    Assert(std::all_of(workspaces.cbegin(), workspaces.cend(),
                       [this](const auto& ws) { return !m_pool.exists(ws.m_ptx->GetHash()); }));
    FinalizeSubpackage(args);

    // The first transaction whose consensus pass fails, and every later one
    // (which may spend it), leave the mempool again; the earlier ones stay
    // and are announced like any accepted transaction.
    size_t kept{workspaces.size()};
    for (size_t i = 0; i < workspaces.size(); ++i) {
        if (!ConsensusScriptChecks(args, workspaces[i])) {
            results.emplace(workspaces[i].m_ptx->GetWitnessHash(),
                            MempoolAcceptResult::Rejected(workspaces[i].m_state));
            package_state.Invalid(
                PackageValidationResult::PACKAGE_MEMPOOL_FAIL,
                tinyformat::FormatToString("BUG! PolicyScriptChecks succeeded but ConsensusScriptChecks failed: %s",
                                           workspaces[i].m_hash.ToReversedHex()));
            kept = i;
            break;
        }
    }
    if (kept < workspaces.size()) {
        for (size_t i = kept; i < workspaces.size(); ++i) {
            const auto it{m_pool.FindEntryIter(workspaces[i].m_hash)};
            Assert(it.has_value());
            ChangeSet().RemoveTx(*it);
        }
        ChangeSet().Apply();
        m_subpackage.m_changeset.reset();
    }

    if (kept == workspaces.size() && !m_subpackage.m_replaced_transactions.empty()) {
        LogAtDebug(KzLog::MEMPOOL,
                   "replaced %u mempool transactions with %u new one(s) for %s additional fees, %d delta bytes\n",
                   m_subpackage.m_replaced_transactions.size(), workspaces.size(),
                   m_subpackage.m_total_modified_fees - m_subpackage.m_conflicting_fees,
                   static_cast<int32_t>(m_subpackage.m_total_vsize -
                                        static_cast<int64_t>(m_subpackage.m_conflicting_size)));
    }

    const std::vector<Wtxid> all_wtxids{WtxidsOf(workspaces)};
    for (size_t i = 0; i < kept; ++i) {
        Workspace& ws{workspaces[i]};
        const bool by_package{args.m_package_feerates};
        results.emplace(
            ws.m_ptx->GetWitnessHash(),
            MempoolAcceptResult::Accepted(
                std::move(m_subpackage.m_replaced_transactions), ws.m_vsize, ws.m_base_fees,
                by_package ? ws.m_package_feerate : CFeeRate(ws.m_modified_fees, static_cast<int32_t>(ws.m_vsize)),
                by_package ? all_wtxids : std::vector<Wtxid>{ws.m_ptx->GetWitnessHash()}));
        m_subpackage.m_replaced_transactions.clear();
        AnnounceAdded(args, ws);
    }
    return kept == workspaces.size();
}

PackageMempoolAcceptResult MemPoolAccept::EvaluateSubpackage(const std::vector<CTransactionRef>& txns,
                                                             ATMPArgs& args)
{
    if (txns.size() > 1) return AcceptTransactionGroup(txns, args);
    ATMPArgs single{ATMPArgs::SingleInPackageAccept(args)};
    MempoolAcceptResult result{AcceptSingleTransactionInternal(txns.front(), single)};
    PackageValidationState state;
    if (result.m_result_type != MempoolAcceptResult::ResultType::VALID)
        state.Invalid(PackageValidationResult::PACKAGE_TX_FAIL, "transaction failed");
    ResultMap results;
    results.emplace(txns.front()->GetWitnessHash(), std::move(result));
    return PackageResult(state, std::move(results));
}

PackageMempoolAcceptResult MemPoolAccept::AcceptPackage(const Package& package, ATMPArgs& args)
{
    AssertLockHeld(cs_main);
    PackageValidationState package_state;
    if (!CheckPackageShape(package, package_state)) return PackageResult(package_state);
    if (package.size() > 1 && !IsChildAndParents(package)) {
        package_state.Invalid(PackageValidationResult::PACKAGE_POLICY_FAIL, "package-not-child-with-parents");
        return PackageResult(package_state);
    }

    LockGuard lock{m_pool.m_mutex};
    PackageValidationState quit_early_state;
    bool quit_early{false};
    ResultMap final_results, nonfinal_results;
    std::vector<CTransactionRef> txns_package_eval;

    for (const CTransactionRef& tx : package) {
        const Txid& txid{tx->GetHash()};
        const Wtxid& wtxid{tx->GetWitnessHash()};
        if (m_pool.exists(wtxid)) {
            const CTxMemPoolEntry* entry{Assert(m_pool.GetEntry(txid))};
            final_results.emplace(wtxid, MempoolAcceptResult::AlreadyInMempool(entry->GetTxSize(), entry->GetFee()));
        } else if (m_pool.exists(txid)) {
            const CTxMemPoolEntry* entry{Assert(m_pool.GetEntry(txid))};
            final_results.emplace(wtxid,
                                  MempoolAcceptResult::OtherWitnessInMempool(entry->GetTx().GetWitnessHash()));
        } else {
            PackageMempoolAcceptResult alone{EvaluateSubpackage({tx}, args)};
            ResetSubpackage();
            DropTemporaryCoins();
            MempoolAcceptResult& result{alone.m_tx_results.at(wtxid)};
            const TxValidationResult code{result.m_state.GetResult()};
            if (result.m_result_type == MempoolAcceptResult::ResultType::VALID) {
                Assert(m_pool.exists(wtxid));
                final_results.emplace(wtxid, std::move(result));
            } else if (package.size() == 1 ||
                       (code != TxValidationResult::TX_FEE_RETRYABLE && code != TxValidationResult::TX_INPUTS_MISSING)) {
                quit_early = true;
                quit_early_state.Invalid(PackageValidationResult::PACKAGE_TX_FAIL, "transaction failed");
                nonfinal_results.emplace(wtxid, std::move(result));
            } else {
                nonfinal_results.emplace(wtxid, std::move(result));
                txns_package_eval.push_back(tx);
            }
        }
    }

    PackageMempoolAcceptResult outcome{PackageResult(quit_early_state)};
    if (!quit_early && !txns_package_eval.empty()) {
        outcome = EvaluateSubpackage(txns_package_eval, args);
        ResetSubpackage();
        DropTemporaryCoins();
    }

    LimitMempoolSize(m_pool, m_active_chainstate.CoinsTip());

    PackageValidationState final_state{outcome.m_state};
    ResultMap results;
    const auto mempool_full{[&] {
        final_state.Invalid(PackageValidationResult::PACKAGE_TX_FAIL, "transaction failed");
        TxValidationState full;
        full.Invalid(TxValidationResult::TX_MEMPOOL_RULE, "mempool full");
        return MempoolAcceptResult::Rejected(full);
    }};
    for (const CTransactionRef& tx : package) {
        const Wtxid& wtxid{tx->GetWitnessHash()};
        if (const auto it{outcome.m_tx_results.find(wtxid)}; it != outcome.m_tx_results.end()) {
            if (it->second.m_result_type == MempoolAcceptResult::ResultType::VALID && !m_pool.exists(wtxid)) {
                results.emplace(wtxid, mempool_full());
            } else {
                results.emplace(wtxid, std::move(it->second));
            }
        } else if (const auto fit{final_results.find(wtxid)}; fit != final_results.end()) {
            if (!m_pool.exists(tx->GetHash())) {
                results.emplace(wtxid, mempool_full());
            } else {
                results.emplace(wtxid, std::move(fit->second));
            }
        } else if (const auto nit{nonfinal_results.find(wtxid)}; nit != nonfinal_results.end()) {
            results.emplace(wtxid, std::move(nit->second));
        }
    }
    return PackageResult(final_state, std::move(results));
}

PackageMempoolAcceptResult AcceptPackageToMemoryPool(Chainstate& active_chainstate, CTxMemPool& pool,
                                                     const Package& package, bool test_accept,
                                                     const std::optional<CFeeRate>& client_maxfeerate)
{
    Assert(!package.empty());
    Assert(std::all_of(package.cbegin(), package.cend(), [](const auto& tx) { return tx != nullptr; }));
    std::vector<COutPoint> coins_to_uncache;
    const int64_t now{GetTimeSeconds()};
    PackageMempoolAcceptResult result{[&] {
        MemPoolAccept evaluator{pool, active_chainstate};
        if (test_accept) {
            ATMPArgs args{ATMPArgs::PackageTestAccept(now, coins_to_uncache)};
            LockGuard lock{pool.m_mutex};
            PackageMempoolAcceptResult r{evaluator.AcceptTransactionGroup(package, args)};
            evaluator.ResetSubpackage();
            evaluator.DropTemporaryCoins();
            return r;
        }
        ATMPArgs args{ATMPArgs::PackageChildWithParents(now, coins_to_uncache, client_maxfeerate)};
        return evaluator.AcceptPackage(package, args);
    }()};
    if (test_accept || result.m_state.IsInvalid()) {
        for (const COutPoint& outpoint : coins_to_uncache)
            active_chainstate.CoinsTip().DropUnmodified(outpoint);
    }
    BlockValidationState state_dummy;
    (void)active_chainstate.FlushStateToDisk(state_dummy, FlushStateMode::PERIODIC);
    return result;
}
