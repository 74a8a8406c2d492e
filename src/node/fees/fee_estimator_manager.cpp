/*
 * Puts two fee estimators behind one object and passes mempool and block events, estimate queries
 * and flushes on to them. Both are built from one opening of the fees folder when their files
 * share it. Single transactions entering or leaving the mempool reach the block-policy estimator
 * only, while a block's removals reach both. An automatic estimate needs a block-policy answer
 * first, which the mempool estimator can then lower but not raise or replace when missing.
 */
#include <node/fees/fee_estimator_manager.h>

#include <node/fees/estimator_files.h>
#include <util/logging/logging.h>
#include <util/names/shared_texts.h>

#include <algorithm>
#include <cassert>

namespace {
/** The fees folder opened once for both files, when they lie in one
 *  folder; each estimator opens its own folder otherwise. */
const FeesFolderToRead* ReadFrom(const FeesFolderToRead& folder, const fs::path& block_policy_file,
                                 const fs::path& mempool_policy_file)
{
    // Compares the parent paths as written, without asking the file system. The pointer refers to
    // the caller's object, so it is good only while that object lives.
    return block_policy_file.parent_path() == mempool_policy_file.parent_path() ? &folder : nullptr;
}
} // namespace

// The opened folder is a temporary that lives until the delegated constructor returns. Both
// estimators can read through it while they are built, but a pointer to it kept after that would
// dangle.
FeeRateEstimatorManager::FeeRateEstimatorManager(const fs::path& block_policy_file, bool read_stale_estimates,
                                                 const fs::path& mempool_policy_file, CTxMemPool* mempool,
                                                 ChainstateManager* chainman)
    : FeeRateEstimatorManager{block_policy_file,
                              read_stale_estimates,
                              mempool_policy_file,
                              mempool,
                              chainman,
                              OpenFeesFolderToRead(block_policy_file)}
{}

FeeRateEstimatorManager::FeeRateEstimatorManager(const fs::path& block_policy_file, bool read_stale_estimates,
                                                 const fs::path& mempool_policy_file, CTxMemPool* mempool,
                                                 ChainstateManager* chainman,
                                                 const FeesFolderToRead& fees_folder)
    : m_block_policy_estimator{std::make_unique<CBlockPolicyEstimator>(
          block_policy_file, read_stale_estimates,
          ReadFrom(fees_folder, block_policy_file, mempool_policy_file))},
      m_mempool_estimator{std::make_unique<MemPoolFeeRateEstimator>(
          mempool_policy_file, mempool, chainman,
          ReadFrom(fees_folder, block_policy_file, mempool_policy_file))}
{}

// The members go in reverse order: the mempool estimator first.
FeeRateEstimatorManager::~FeeRateEstimatorManager() = default;

void FeeRateEstimatorManager::TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t)
{
    m_block_policy_estimator->processTransaction(tx);
}

// The removal reason is ignored here, so each removal reported through this call is treated alike.
void FeeRateEstimatorManager::TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason,
                                                            uint64_t)
{
    m_block_policy_estimator->removeMempoolTx(tx->GetHash());
}

void FeeRateEstimatorManager::MempoolTransactionsRemovedForBlock(
    const std::shared_ptr<const CBlock>& block,
    const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block, unsigned int height)
{
    m_block_policy_estimator->processBlock(txs_removed_for_block, height);
    m_mempool_estimator->MempoolTxsRemovedForBlock(block, txs_removed_for_block, height);
}

util::Expected<FeeRateEstimation, FeeRateEstimationError>
FeeRateEstimatorManager::GetFeeRateEstimate(int target, bool conservative) const
{
    auto block_result{EstimateBlockPolicyFeeRate(*m_block_policy_estimator, target, conservative)};
    // Without a block-policy answer the error goes straight back and the mempool estimator is not
    // asked, so its rate is never given alone in automatic mode.
    if (!block_result.has_value()) {
        LogAtDebug(KzLog::ESTIMATEFEE, "%s", block_result.error().message);
        return block_result;
    }
    const auto mempool_result{m_mempool_estimator->EstimateFeeRate(conservative)};
    FeeRateEstimation result{*block_result};
    // A mempool failure is only logged: the caller still gets the block-policy estimate.
    if (!mempool_result.has_value()) {
        LogAtDebug(KzLog::ESTIMATEFEE, "%s", mempool_result.error().message);
    } else {
        // Exact comparison of the two fractions; a tie keeps the block
        // estimate with its own target.
        const CFeeRate& block_rate{result.feerate};
        const CFeeRate& mempool_rate{mempool_result->feerate};
        // Cross-multiplying avoids the rounding of a division, and 128 bits keep the products from
        // overflowing. With a block rate of 3000 per 1000 and a mempool rate of 500 per 250,
        // block_side is 750000 and mempool_side 500000, so the mempool rate (2 against 3) is
        // taken.
        const __int128 block_side{__int128{mempool_rate.GetSize()} * block_rate.GetFee()};
        const __int128 mempool_side{__int128{block_rate.GetSize()} * mempool_rate.GetFee()};
        // The whole estimate is replaced, so source and target change with the rate and the target
        // may differ from the one asked for.
        if (mempool_side < block_side) result = *mempool_result;
    }
    LogAtDebug(KzLog::ESTIMATEFEE, "Fee rate estimated using %s: target=%s feerate=%s %s/kvB.",
               FeeSourceToString(result.source), result.target, result.feerate.FeePerKvb(), CURRENCY_ATOM);
    return result;
}

util::Expected<FeeRateEstimation, FeeRateEstimationError>
FeeRateEstimatorManager::GetFeeRateEstimateBySource(FeeSource source, int target, bool conservative) const
{
    switch (source) {
    case FeeSource::Auto:
        return GetFeeRateEstimate(target, conservative);
    case FeeSource::BlockPolicy:
        return EstimateBlockPolicyFeeRate(*m_block_policy_estimator, target, conservative);
    // `target` is not used here; the answer carries the target the mempool estimator sets. A
    // source asked for by name has no fallback to the other.
    case FeeSource::MempoolPolicy:
        return m_mempool_estimator->EstimateFeeRate(conservative);
    }
    // Reached only by a value that matches none of the cases above.
    assert(false);
}

unsigned int FeeRateEstimatorManager::GetMaxTarget() const
{
    // Never below 2: a block-policy maximum of 1 is reported as 2.
    return std::max(m_block_policy_estimator->maxTarget(), 2u);
}

CFeeRate FeeRateEstimatorManager::EstimateRawFee(int target, double success_threshold,
                                                 EstimateHorizon horizon, EstimationResult* result) const
{
    return m_block_policy_estimator->estimateHorizonFee(target, success_threshold, horizon, result);
}

unsigned int FeeRateEstimatorManager::MaxTrackedTarget(EstimateHorizon horizon) const
{
    return m_block_policy_estimator->maxTrackedTarget(horizon);
}

std::vector<MinedBlockStats> FeeRateEstimatorManager::GetMinedBlockStats() const
{
    return m_mempool_estimator->GetMinedBlockStats();
}

void FeeRateEstimatorManager::MempoolLoadFailed() { m_mempool_estimator->MempoolLoadFailed(); }

void FeeRateEstimatorManager::FlushEstimates()
{
    m_block_policy_estimator->FlushFeeEstimates();
    m_mempool_estimator->FlushMinedBlockStats();
}

// Differs from FlushEstimates only in the block-policy call; the mined block statistics are
// flushed the same way in both.
void FeeRateEstimatorManager::Flush()
{
    m_block_policy_estimator->FlushAll();
    m_mempool_estimator->FlushMinedBlockStats();
}
