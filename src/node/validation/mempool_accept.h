// Mempool acceptance: the road of one transaction, or of a package of
// related transactions, into the mempool. Every check runs under cs_main
// and the mempool lock against the active chain tip and the mempool; the
// outcome is a MempoolAcceptResult per transaction with an exact reject
// reason and result code. A test-accept mode runs every check and changes
// nothing.
#ifndef ZARNOCK_NODE_VALIDATION_MEMPOOL_ACCEPT_H
#define ZARNOCK_NODE_VALIDATION_MEMPOOL_ACCEPT_H

#include <common/policy/feerate.h>
#include <common/policy/packages.h>
#include <consensus/amount/amount.h>
#include <consensus/primitives/transaction.h>
#include <consensus/rules/validation.h>
#include <node/kernel/lock_points.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/mempool_persist.h>

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <vector>

class CBlockIndex;
class CCoinsViewCache;
class CTxMemPool;
class Chainstate;
class ChainstateManager;

/** The smallest standard serialized size without witness; 64 bytes and
 *  less are refused. */
static constexpr unsigned int MIN_STANDARD_TX_NONWITNESS_SIZE{65};
/** The largest standard signature-operation cost of one transaction. */
static constexpr int64_t MAX_STANDARD_TX_SIGOPS_COST{16000};

/** The outcome of one transaction's evaluation. Built only through the
 *  named constructors. */
struct MempoolAcceptResult
{
    enum class ResultType : int32_t {
        VALID = 0,         //!< accepted (or would be, in test mode)
        INVALID = 1,       //!< refused; m_state says why
        MEMPOOL_ENTRY = 2, //!< this exact transaction was already there
        OTHER_WITNESS = 3, //!< the same txid with another witness was there
    };

    ResultType m_result_type;
    TxValidationState m_state;
    std::list<CTransactionRef> m_replaced;
    std::optional<int64_t> m_vsize;
    std::optional<CAmount> m_base_fee;
    std::optional<CFeeRate> m_effective_rate;
    std::optional<std::vector<Wtxid>> m_fee_wtxids;
    std::optional<Wtxid> m_existing_wtxid;

    static MempoolAcceptResult Rejected(TxValidationState state)
    {
        return MempoolAcceptResult{ResultType::INVALID, std::move(state)};
    }
    static MempoolAcceptResult FeeRejected(TxValidationState state, CFeeRate rate, std::vector<Wtxid> wtxids)
    {
        MempoolAcceptResult r{ResultType::INVALID, std::move(state)};
        r.m_effective_rate = rate;
        r.m_fee_wtxids = std::move(wtxids);
        return r;
    }
    static MempoolAcceptResult Accepted(std::list<CTransactionRef>&& replaced, int64_t vsize, CAmount fee,
                                        CFeeRate rate, std::vector<Wtxid> wtxids)
    {
        MempoolAcceptResult r{ResultType::VALID, {}};
        r.m_replaced = std::move(replaced);
        r.m_vsize = vsize;
        r.m_base_fee = fee;
        r.m_effective_rate = rate;
        r.m_fee_wtxids = std::move(wtxids);
        return r;
    }
    static MempoolAcceptResult AlreadyInMempool(int64_t vsize, CAmount fee)
    {
        MempoolAcceptResult r{ResultType::MEMPOOL_ENTRY, {}};
        r.m_vsize = vsize;
        r.m_base_fee = fee;
        return r;
    }
    static MempoolAcceptResult OtherWitnessInMempool(const Wtxid& other)
    {
        MempoolAcceptResult r{ResultType::OTHER_WITNESS, {}};
        r.m_existing_wtxid = other;
        return r;
    }

private:
    MempoolAcceptResult(ResultType type, TxValidationState state) : m_result_type{type}, m_state{std::move(state)} {}
};

/** Orders wtxids by their 32 stored bytes, unsigned, from the first. */
struct WtxidByteLess
{
    bool operator()(const Wtxid& a, const Wtxid& b) const { return a.Compare(b) < 0; }
};

/** The outcome of a package: the package state and a result for every
 *  transaction that was examined. */
struct PackageMempoolAcceptResult
{
    PackageValidationState m_state;
    std::map<Wtxid, MempoolAcceptResult, WtxidByteLess> m_tx_results;
};

/** The transaction is final in the block after `tip`. */
bool IsFinalForNextBlock(const CBlockIndex& tip, const CTransaction& tx);

/** The lock points hold for the block after `tip` (not null). */
bool SequenceLocksPassAtTip(CBlockIndex* tip, const LockPoints& lock_points);

/** Expires old entries and trims the mempool to its size limit; outpoints
 *  nothing in the mempool spends any longer leave `coins_cache` when they
 *  are unmodified there. Caller holds cs_main. */
void LimitMempoolSize(CTxMemPool& pool, CCoinsViewCache& coins_cache) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/** Evaluates one transaction for the chainstate's mempool (which must
 *  exist). `bypass_limits` skips the fee floor, the TRUC rules, the dust
 *  spend rule and the size limit. Caller holds cs_main. */
MempoolAcceptResult AcceptToMemoryPool(Chainstate& active_chainstate, const CTransactionRef& tx,
                                       int64_t accept_time, bool bypass_limits, bool test_accept);

/** Evaluates a package (not empty, no null element). In test mode all
 *  transactions are judged together and nothing changes; otherwise a
 *  child-with-parents package is submitted, each transaction first alone.
 *  Caller holds cs_main. */
PackageMempoolAcceptResult AcceptPackageToMemoryPool(Chainstate& active_chainstate, CTxMemPool& pool,
                                                     const Package& package, bool test_accept,
                                                     const std::optional<CFeeRate>& client_maxfeerate)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/** Offers a transaction to the current chainstate's mempool and runs the
 *  mempool's consistency check. Caller holds cs_main. */
MempoolAcceptResult SubmitTransaction(ChainstateManager& chainman, const CTransactionRef& tx,
                                      bool test_accept) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/** The acceptance callback of the mempool file loader: offers each loaded
 *  transaction under cs_main with its stored accept time. With -debug=mempool
 *  each refused transaction is logged with the file `path` and the reason. */
node::MempoolAcceptFn MempoolLoadAcceptor(Chainstate& active_chainstate, const fs::path& path);

#endif // ZARNOCK_NODE_VALIDATION_MEMPOOL_ACCEPT_H
