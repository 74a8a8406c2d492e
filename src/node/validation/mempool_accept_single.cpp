// The road of one transaction: the entry points, the evaluation in its
// order of steps, the replacement step and the announcement of an accepted
// transaction.
#include <node/validation/mempool_accept_impl.h>

#include <common/policy/policy.h>
#include <node/kernel/signals.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/ephemeral_policy.h>
#include <node/mempool/rbf.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>
#include <util/time/time.h>

#include <limits>

namespace {

const char* SiblingSuffix(const Workspace& ws) { return ws.m_sibling_eviction ? " (including sibling eviction)" : ""; }

/** Cuts a size to a signed 32-bit number, as the replacement log shows it. */
int32_t CutToInt32(int64_t value) { return static_cast<int32_t>(value); }

} // namespace

bool MemPoolAccept::ReplacementChecks(Workspace& ws)
{
    AssertLockHeld(m_pool.m_mutex);
    const CTransaction& tx{*ws.m_ptx};
    TxValidationState& state{ws.m_state};
    CTxMemPool::EntrySet all_conflicts;
    if (const auto err{CollectReplacedEntries(tx, m_pool, ws.m_iters_conflicting, all_conflicts)}) {
        return state.Invalid(TxValidationResult::TX_MEMPOOL_RULE,
                             tinyformat::FormatToString("too many potential replacements%s", SiblingSuffix(ws)),
                             *err);
    }
    for (const CTxMemPool::txiter& it : all_conflicts) {
        m_subpackage.m_conflicting_fees += it->GetModifiedFee();
        m_subpackage.m_conflicting_size += static_cast<size_t>(it->GetTxSize());
    }
    if (const auto err{CheckReplacementFees(m_subpackage.m_conflicting_fees, ws.m_modified_fees,
                                            static_cast<int32_t>(ws.m_vsize),
                                            m_pool.Options().incremental_relay_fee_rate, ws.m_hash)}) {
        return state.Invalid(TxValidationResult::TX_FEE_RETRYABLE,
                             tinyformat::FormatToString("insufficient fee%s", SiblingSuffix(ws)), *err);
    }
    for (const CTxMemPool::txiter& it : all_conflicts)
        ChangeSet().RemoveTx(it);
    if (!ChangeSet().WithinClusterLimits())
        return state.Invalid(TxValidationResult::TX_MEMPOOL_RULE, "too-large-cluster");
    if (const auto err{CheckDiagramImproves(ChangeSet())}) {
        return state.Invalid(TxValidationResult::TX_FEE_RETRYABLE, "replacement-failed", err->second);
    }
    return true;
}

void MemPoolAccept::AnnounceAdded(const ATMPArgs& args, const Workspace& ws)
{
    AssertLockHeld(m_pool.m_mutex);
    ValidationSignals* signals{m_pool.Options().signals};
    if (signals == nullptr) return;
    const CTxMemPoolEntry* entry{Assert(m_pool.GetEntry(ws.m_hash))};
    const NewMempoolTransactionInfo info{ws.m_ptx,
                                         ws.m_base_fees,
                                         ws.m_vsize,
                                         entry->GetHeight(),
                                         args.m_bypass_limits,
                                         args.m_package_submission,
                                         IsChainCurrentForFees(m_active_chainstate),
                                         m_pool.SpendsNoPoolOutputs(*ws.m_ptx)};
    signals->TransactionAddedToMempool(info, m_pool.NextSequence());
}

MempoolAcceptResult MemPoolAccept::AcceptSingleTransactionInternal(const CTransactionRef& ptx, ATMPArgs& args)
{
    AssertLockHeld(cs_main);
    LockGuard lock{m_pool.m_mutex};
    Workspace ws{ptx};
    const std::vector<Wtxid> own_wtxid{ptx->GetWitnessHash()};
    const auto own_rate{[&] { return CFeeRate{ws.m_modified_fees, static_cast<int32_t>(ws.m_vsize)}; }};
    const auto fail{[&] {
        if (ws.m_state.GetResult() == TxValidationResult::TX_FEE_RETRYABLE)
            return MempoolAcceptResult::FeeRejected(ws.m_state, own_rate(), own_wtxid);
        return MempoolAcceptResult::Rejected(ws.m_state);
    }};

    if (!PreChecks(args, ws)) return fail();
    if (m_subpackage.m_rbf && !ReplacementChecks(ws)) return fail();

    if (!ChangeSet().WithinClusterLimits()) {
        ws.m_state.Invalid(TxValidationResult::TX_MEMPOOL_RULE, "too-large-cluster");
        return fail();
    }
    if (!ws.m_conflicts.empty()) {
        const CTxMemPool::EntrySet ancestors{ChangeSet().AncestorsOf(*ws.m_tx_handle)};
        if (const auto err{CheckAncestorsNotConflicts(ancestors, ws.m_conflicts, ws.m_hash)}) {
            ws.m_state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-spends-conflicting-tx", *err);
            return fail();
        }
    }
    m_subpackage.m_total_modified_fees = ws.m_modified_fees;
    m_subpackage.m_total_vsize = ws.m_vsize;

    if (args.m_client_maxfeerate && own_rate() > *args.m_client_maxfeerate) {
        ws.m_state.Invalid(TxValidationResult::TX_MEMPOOL_RULE, "max feerate exceeded");
        return fail();
    }
    if (!args.m_bypass_limits && m_pool.Options().standard_only) {
        TxValidationState child_state;
        Wtxid child_wtxid;
        if (!EphemeralSpendsCheck({ptx}, m_pool.Options().dust_relay_fee_rate, m_pool, child_state, child_wtxid)) {
            ws.m_state = child_state;
            return fail();
        }
    }
    if (!PolicyScriptChecks(args, ws)) return fail();
    if (!ConsensusScriptChecks(args, ws)) return fail();

    const CFeeRate effective{own_rate()};
    if (args.m_test_accept) {
        return MempoolAcceptResult::Accepted({}, ws.m_vsize, ws.m_base_fees, effective, own_wtxid);
    }

    FinalizeSubpackage(args);

    if (!args.m_package_submission && !args.m_bypass_limits) {
        LimitMempoolSize(m_pool, m_active_chainstate.CoinsTip());
        DropTemporaryCoins();
        if (!m_pool.exists(ws.m_hash)) {
            ws.m_state.Invalid(TxValidationResult::TX_FEE_RETRYABLE, "mempool full");
            return MempoolAcceptResult::FeeRejected(ws.m_state, effective, own_wtxid);
        }
    }

    AnnounceAdded(args, ws);

    if (!m_subpackage.m_replaced_transactions.empty() && ShouldLogDebug(KzLog::MEMPOOL)) {
        LogAtDebug(KzLog::MEMPOOL,
                   "replaced %u mempool transactions with 1 new transaction for %s additional fees, %d delta bytes\n",
                   m_subpackage.m_replaced_transactions.size(), ws.m_modified_fees - m_subpackage.m_conflicting_fees,
                   ws.m_vsize - CutToInt32(static_cast<int64_t>(m_subpackage.m_conflicting_size)));
    }
    return MempoolAcceptResult::Accepted(std::move(m_subpackage.m_replaced_transactions), ws.m_vsize,
                                         ws.m_base_fees, effective, own_wtxid);
}

MempoolAcceptResult AcceptToMemoryPool(Chainstate& active_chainstate, const CTransactionRef& tx,
                                       int64_t accept_time, bool bypass_limits, bool test_accept)
{
    Assert(active_chainstate.m_mempool != nullptr);
    CTxMemPool& pool{*active_chainstate.m_mempool};
    std::vector<COutPoint> coins_to_uncache;
    ATMPArgs args{ATMPArgs::SingleAccept(accept_time, bypass_limits, coins_to_uncache, test_accept)};
    MempoolAcceptResult result{[&] {
        MemPoolAccept evaluator{pool, active_chainstate};
        LockGuard lock{pool.m_mutex};
        MempoolAcceptResult r{evaluator.AcceptSingleTransactionInternal(tx, args)};
        evaluator.ResetSubpackage();
        evaluator.DropTemporaryCoins();
        return r;
    }()};
    if (result.m_result_type != MempoolAcceptResult::ResultType::VALID) {
        for (const COutPoint& outpoint : coins_to_uncache)
            active_chainstate.CoinsTip().DropUnmodified(outpoint);
    }
    BlockValidationState state_dummy;
    (void)active_chainstate.FlushStateToDisk(state_dummy, FlushStateMode::PERIODIC);
    return result;
}

MempoolAcceptResult SubmitTransaction(ChainstateManager& chainman, const CTransactionRef& tx, bool test_accept)
{
    Chainstate& active_chainstate{chainman.GetCurrentChainstate()};
    if (active_chainstate.m_mempool == nullptr) {
        TxValidationState state;
        state.Invalid(TxValidationResult::TX_MEMPOOL_ABSENT, "no-mempool");
        return MempoolAcceptResult::Rejected(state);
    }
    MempoolAcceptResult result{
        AcceptToMemoryPool(active_chainstate, tx, GetTimeSeconds(), /*bypass_limits=*/false, test_accept)};
    active_chainstate.m_mempool->check(active_chainstate.CoinsTip(),
                                       active_chainstate.m_chain.Height() + 1);
    return result;
}

node::MempoolAcceptFn MempoolLoadAcceptor(Chainstate& active_chainstate, const fs::path& path)
{
    return [&active_chainstate, path_text = fs::PathToUtf8(path)](const CTransactionRef& tx,
                                                                  int64_t accept_time) {
        MainLock lock{cs_main};
        const MempoolAcceptResult result{AcceptToMemoryPool(active_chainstate, tx, accept_time,
                                                            /*bypass_limits=*/false, /*test_accept=*/false)};
        if (result.m_result_type == MempoolAcceptResult::ResultType::VALID) return true;
        LogAtDebug(KzLog::MEMPOOL, "Mempool file %s: transaction %s refused: %s\n", path_text,
                   tx->GetHash().HexText(), result.m_state.Describe());
        return false;
    };
}
