// The evaluator behind mempool acceptance. One MemPoolAccept serves one
// call of the entry points and is never shared; it holds the coins view the
// checks read, and the state of the sub-package being evaluated, whose
// change set stages additions and removals until they are applied.
#ifndef ZARNOCK_NODE_VALIDATION_MEMPOOL_ACCEPT_IMPL_H
#define ZARNOCK_NODE_VALIDATION_MEMPOOL_ACCEPT_IMPL_H

#include <consensus/script/interpreter.h>
#include <node/coins/coinscache.h>
#include <node/mempool/coins_view_mempool.h>
#include <node/mempool/txmempool.h>
#include <node/validation/mempool_accept.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <vector>

/** The options of one evaluation; built only through the presets. */
struct ATMPArgs
{
    int64_t m_accept_time;
    bool m_bypass_limits;
    std::vector<COutPoint>& m_coins_to_uncache;
    bool m_test_accept;
    bool m_allow_replacement;
    bool m_allow_sibling_eviction;
    bool m_package_submission;
    bool m_package_feerates;
    std::optional<CFeeRate> m_client_maxfeerate;

    static ATMPArgs SingleAccept(int64_t accept_time, bool bypass_limits, std::vector<COutPoint>& uncache,
                                 bool test_accept)
    {
        return {accept_time, bypass_limits, uncache, test_accept, true, true, false, false, std::nullopt};
    }
    static ATMPArgs PackageTestAccept(int64_t accept_time, std::vector<COutPoint>& uncache)
    {
        return {accept_time, false, uncache, true, false, false, false, false, std::nullopt};
    }
    static ATMPArgs PackageChildWithParents(int64_t accept_time, std::vector<COutPoint>& uncache,
                                            const std::optional<CFeeRate>& max_feerate)
    {
        return {accept_time, false, uncache, false, true, false, true, true, max_feerate};
    }
    static ATMPArgs SingleInPackageAccept(const ATMPArgs& package_args)
    {
        return {package_args.m_accept_time,     false, package_args.m_coins_to_uncache,
                package_args.m_test_accept,     true,  true,
                true,                           false, package_args.m_client_maxfeerate};
    }
};

/** What the evaluation learns about one transaction. */
struct Workspace
{
    explicit Workspace(const CTransactionRef& ptx) : m_ptx{ptx}, m_hash{ptx->GetHash()} {}

    std::set<Txid> m_conflicts;
    CTxMemPool::EntrySet m_iters_conflicting;
    std::vector<CTxMemPool::EntryRef> m_parents;
    std::optional<CTxMemPool::txiter> m_tx_handle;
    bool m_sibling_eviction{false};
    int64_t m_vsize{0};
    CAmount m_base_fees{0};
    CAmount m_modified_fees{0};
    CFeeRate m_package_feerate{0};
    CTransactionRef m_ptx;
    Txid m_hash;
    TxValidationState m_state;
    PrecomputedTransactionData m_precomputed_txdata;
};

class MemPoolAccept
{
public:
    MemPoolAccept(CTxMemPool& pool, Chainstate& active_chainstate);

    MempoolAcceptResult AcceptSingleTransactionInternal(const CTransactionRef& ptx, ATMPArgs& args);
    PackageMempoolAcceptResult AcceptTransactionGroup(const std::vector<CTransactionRef>& txns, ATMPArgs& args);
    PackageMempoolAcceptResult EvaluateSubpackage(const std::vector<CTransactionRef>& txns, ATMPArgs& args);
    PackageMempoolAcceptResult AcceptPackage(const Package& package, ATMPArgs& args);

    void ResetSubpackage() { m_subpackage = SubPackageState{}; }
    void DropTemporaryCoins();

    bool PreChecks(ATMPArgs& args, Workspace& ws);
    bool CheckFeeRate(size_t package_size, CAmount package_fee, TxValidationState& state);
    bool PolicyScriptChecks(const ATMPArgs& args, Workspace& ws);
    bool ConsensusScriptChecks(const ATMPArgs& args, Workspace& ws);
    void FinalizeSubpackage(const ATMPArgs& args);

private:
    bool ReplacementChecks(Workspace& ws);
    bool PackageRBFChecks(const std::vector<CTransactionRef>& txns, std::vector<Workspace>& workspaces,
                          PackageValidationState& package_state);
    bool SubmitPackage(const ATMPArgs& args, std::vector<Workspace>& workspaces,
                       PackageValidationState& package_state,
                       std::map<Wtxid, MempoolAcceptResult, WtxidByteLess>& results);
    /** Posts the added-to-mempool event of an entry now in the mempool. */
    void AnnounceAdded(const ATMPArgs& args, const Workspace& ws);
    CTxMemPool::ChangeSet& ChangeSet();

    struct SubPackageState
    {
        CAmount m_total_modified_fees{0};
        int64_t m_total_vsize{0};
        bool m_rbf{false};
        std::list<CTransactionRef> m_replaced_transactions;
        std::unique_ptr<CTxMemPool::ChangeSet> m_changeset;
        CAmount m_conflicting_fees{0};
        size_t m_conflicting_size{0};
    };

    CTxMemPool& m_pool;
    CCoinsViewCache m_view;
    CCoinsViewMemPool m_viewmempool;
    CoinsViewEmpty& m_dummy;
    Chainstate& m_active_chainstate;
    SubPackageState m_subpackage;
};

/** The chainstate is recent enough for its fee observations to count. */
bool IsChainCurrentForFees(const Chainstate& chainstate);

#endif // ZARNOCK_NODE_VALIDATION_MEMPOOL_ACCEPT_IMPL_H
