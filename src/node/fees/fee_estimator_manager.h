// The owner of the node's two fee estimators: it passes them the mempool and
// block events they learn from and answers fee-rate questions from one of
// them or from both together.
#ifndef ZARNOCK_NODE_FEES_FEE_ESTIMATOR_MANAGER_H
#define ZARNOCK_NODE_FEES_FEE_ESTIMATOR_MANAGER_H

#include <common/policy/feerate.h>
#include <node/fees/block_policy_estimator.h>
#include <node/fees/fee_estimation.h>
#include <node/fees/mempool_policy_estimator.h>
#include <node/kernel/signals.h>
#include <util/base/expected.h>
#include <util/fees/fees.h>
#include <util/files/fs.h>

#include <cstdint>
#include <memory>
#include <vector>

class CTxMemPool;
class ChainstateManager;

/**
 * Immutable after construction and without a lock of its own: each
 * estimator guards its own state, so the validation-signal thread, RPC and
 * wallet threads, the scheduler and the shutdown thread may call it at once.
 */
class FeeRateEstimatorManager : public CValidationInterface
{
public:
    /** Builds the block-confirmation estimator over `block_policy_file`
     *  (loading it unless too old, see `read_stale_estimates`), then the
     *  mempool estimator over `mempool_policy_file`, `mempool` and
     *  `chainman`, which must outlive the manager. */
    FeeRateEstimatorManager(const fs::path& block_policy_file, bool read_stale_estimates,
                            const fs::path& mempool_policy_file, CTxMemPool* mempool,
                            ChainstateManager* chainman);
    virtual ~FeeRateEstimatorManager();
    FeeRateEstimatorManager(const FeeRateEstimatorManager&) = delete;
    FeeRateEstimatorManager& operator=(const FeeRateEstimatorManager&) = delete;

    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t mempool_sequence) override;
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason,
                                       uint64_t mempool_sequence) override;
    void MempoolTransactionsRemovedForBlock(
        const std::shared_ptr<const CBlock>& block,
        const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block,
        unsigned int height) override;

    /** The block-confirmation estimate, lowered to the mempool estimate
     *  when that one answers with a lower rate; the block-confirmation
     *  error when that estimator has no answer. */
    virtual util::Expected<FeeRateEstimation, FeeRateEstimationError>
    GetFeeRateEstimate(int target, bool conservative) const;
    /** The estimate of the named estimator, or the combined one for Auto.
     *  The mempool estimator ignores the target. */
    virtual util::Expected<FeeRateEstimation, FeeRateEstimationError>
    GetFeeRateEstimateBySource(FeeSource source, int target, bool conservative) const;
    /** The longest target the block-confirmation estimator tracks, at
     *  least 2. */
    virtual unsigned int GetMaxTarget() const;

    /** One horizon's raw answer of the block-confirmation estimator. */
    CFeeRate EstimateRawFee(int target, double success_threshold, EstimateHorizon horizon,
                            EstimationResult* result) const;
    /** The longest target `horizon` tracks. */
    unsigned int MaxTrackedTarget(EstimateHorizon horizon) const;
    /** A copy of the mempool estimator's tracked blocks, oldest first. */
    std::vector<MinedBlockStats> GetMinedBlockStats() const;

    /** The start-up mempool load failed. */
    void MempoolLoadFailed();
    /** The periodic write of both estimators' files. */
    void FlushEstimates();
    /** The shutdown write: still-tracked transactions count as unconfirmed,
     *  then both files are written. */
    void Flush();

private:
    /** Both estimators read their files from `fees_folder`, opened once. */
    FeeRateEstimatorManager(const fs::path& block_policy_file, bool read_stale_estimates,
                            const fs::path& mempool_policy_file, CTxMemPool* mempool,
                            ChainstateManager* chainman, const FeesFolderToRead& fees_folder);

    std::unique_ptr<CBlockPolicyEstimator> m_block_policy_estimator;
    std::unique_ptr<MemPoolFeeRateEstimator> m_mempool_estimator;
};

#endif // ZARNOCK_NODE_FEES_FEE_ESTIMATOR_MANAGER_H
