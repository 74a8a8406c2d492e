/*
 * Learns from transactions that enter the mempool and later confirm which fee rate gets confirmed
 * within how many blocks, and answers fee queries from that. processTransaction files a new
 * arrival as pending in three horizons that share one set of fee-rate buckets. processBlock then
 * ages the horizons and turns the block's tracked transactions into confirmations, while
 * removeMempoolTx and FlushUnconfirmed take out those that leave without one. The estimate methods
 * read the same horizons under m_estimator_mutex. Internally a negative median means no answer,
 * which leaves the estimator as a zero rate.
 */
#include <node/fees/block_policy_estimator.h>

#include <util/logging/logging.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>

namespace {

// The horizons' shapes: periods, blocks per period and decay per block.
constexpr unsigned int SHORT_BLOCK_PERIODS{12};
constexpr unsigned int SHORT_SCALE{1};
// A decay is applied once per processed block, so it sets how long a horizon remembers. At 0.962 a
// confirmation has lost half its weight after about 18 blocks.
constexpr double SHORT_DECAY{0.962};
constexpr unsigned int MED_BLOCK_PERIODS{24};
constexpr unsigned int MED_SCALE{2};
// Half the weight is gone after about 144 blocks.
constexpr double MED_DECAY{0.9952};
constexpr unsigned int LONG_BLOCK_PERIODS{42};
constexpr unsigned int LONG_SCALE{24};
// Half the weight is gone after about 1004 blocks, so this horizon reacts slowly but still has
// data for long targets.
constexpr double LONG_DECAY{0.99931};

// The decayed count of confirmations a range of buckets needs, times
// (1 - decay), before its success rate is judged.
constexpr double SUFFICIENT_FEETXS{0.1};
constexpr double SUFFICIENT_TXS_SHORT{0.5};

// The success thresholds of the smart estimate's candidates.
constexpr double HALF_SUCCESS_PCT{0.6};
constexpr double SUCCESS_PCT{0.85};
constexpr double DOUBLE_SUCCESS_PCT{0.95};

// A loaded history older than this many blocks is not used for the span.
constexpr unsigned int OLDEST_ESTIMATE_HISTORY{6 * 1008};

// The bucket boundaries: from MIN_BUCKET_FEERATE up to MAX_BUCKET_FEERATE
// in steps of FEE_SPACING, then one for an infinite rate.
constexpr double MIN_BUCKET_FEERATE{100};
constexpr double MAX_BUCKET_FEERATE{1e7};
// Multiplying by 1.05 from 100 while staying at or below 1e7 gives 236 finite boundaries. With the
// infinite one there are 237 buckets.
constexpr double FEE_SPACING{1.05};
constexpr double INF_FEERATE{1e99};

//! A transaction's fee rate in pellions per 1000 virtual bytes.
double RateOf(CAmount fee, int64_t vsize)
{
    // The size is narrowed to 32 bits for CFeeRate. A fee of 1000 for 250 virtual bytes gives
    // 4000.
    return static_cast<double>(CFeeRate{fee, static_cast<int32_t>(vsize)}.FeePerKvb());
}

//! The rate an estimate leaves the estimator as.
CFeeRate RateFromMedian(double median) { return CFeeRate{static_cast<CAmount>(std::llround(median))}; }

//! The share confirmed within the target in percent, for the log line.
double Percent(const BucketRangeStats& r)
{
    const double all = r.confirmedTotal + r.stillPending + r.leftUnconfirmed;
    // An empty range has a total of zero, and the test keeps 0/0 out of the log. With 85 confirmed
    // in target, 90 confirmed in total, 5 pending and 5 left, the result is 85.
    return all > 0 ? 100 * r.confirmedInTarget / all : 0;
}

} // namespace

std::string HorizonName(EstimateHorizon horizon)
{
    switch (horizon) {
    case EstimateHorizon::SHORT:
        return "short";
    case EstimateHorizon::MEDIUM:
        return "medium";
    case EstimateHorizon::LONG:
        return "long";
    }
    // Stops on a value that no case handles, since running off the end of a function that returns
    // a string is undefined.
    assert(false);
}

std::string EstimateReasonText(EstimateReason reason)
{
    switch (reason) {
    case EstimateReason::NONE:
        return "None";
    case EstimateReason::HALF_TARGET:
        // The percentages in these texts are written out by hand. They must be changed together
        // with HALF_SUCCESS_PCT, SUCCESS_PCT and DOUBLE_SUCCESS_PCT.
        return "Half Target 60% Threshold";
    case EstimateReason::TARGET:
        return "Target 85% Threshold";
    case EstimateReason::DOUBLE_TARGET:
        return "Double Target 95% Threshold";
    case EstimateReason::CONSERVATIVE:
        return "Conservative Double Target longer horizon";
    }
    assert(false);
}

// Delegates first, so the buckets and the three empty horizons exist before LoadEstimatesFile
// runs.
CBlockPolicyEstimator::CBlockPolicyEstimator(const fs::path& estimation_filepath, bool read_stale_estimates,
                                             const FeesFolderToRead* fees_folder)
    : CBlockPolicyEstimator{estimation_filepath}
{
    LoadEstimatesFile(read_stale_estimates, fees_folder);
}

CBlockPolicyEstimator::CBlockPolicyEstimator(const fs::path& estimation_filepath)
    : m_estimates_file{estimation_filepath}
{
    size_t index = 0;
    for (double bucketBoundary = MIN_BUCKET_FEERATE; bucketBoundary <= MAX_BUCKET_FEERATE;
         bucketBoundary *= FEE_SPACING, index++) {
        buckets.push_back(bucketBoundary);
        // The key is the very double pushed into buckets, with its accumulated rounding, so
        // bucketMap[buckets[i]] is i for each bucket.
        bucketMap[bucketBoundary] = index;
    }
    buckets.push_back(INF_FEERATE);
    // After the loop index equals the number of finite boundaries, which is the position of the
    // infinite bucket just appended.
    bucketMap[INF_FEERATE] = index;
    // Two equal boundaries would share one map entry and make the sizes differ.
    assert(bucketMap.size() == buckets.size());

    // The order is medium, short, long. The three arguments have the same type, so a swap would
    // compile and mix up the horizons.
    MakeHorizons(m_medium_stats, m_short_stats, m_long_stats);
}

CBlockPolicyEstimator::~CBlockPolicyEstimator() = default;

// Writes to the pointers it is given rather than to the members, so a separate set of horizons can
// be built as well. It replaces what they held, and needs buckets and bucketMap filled beforehand.
void CBlockPolicyEstimator::MakeHorizons(std::unique_ptr<TxConfirmStats>& medium,
                                         std::unique_ptr<TxConfirmStats>& shortStats,
                                         std::unique_ptr<TxConfirmStats>& longStats) const
{
    medium = std::make_unique<TxConfirmStats>(buckets, bucketMap, MED_BLOCK_PERIODS, MED_DECAY, MED_SCALE);
    shortStats =
        std::make_unique<TxConfirmStats>(buckets, bucketMap, SHORT_BLOCK_PERIODS, SHORT_DECAY, SHORT_SCALE);
    longStats =
        std::make_unique<TxConfirmStats>(buckets, bucketMap, LONG_BLOCK_PERIODS, LONG_DECAY, LONG_SCALE);
}

void CBlockPolicyEstimator::processTransaction(const NewMempoolTransactionInfo& tx)
{
    LockGuard lock{m_estimator_mutex};
    const Txid& hash = tx.m_tx->GetHash();
    if (m_tracked_txs.contains(hash)) {
        LogAtDebug(KzLog::ESTIMATEFEE, "Blockpolicy error mempool tx %s already being tracked\n",
                   hash.ToReversedHex());
        return;
    }
    // Only a transaction that entered at the tip says how long its fee rate
    // waits; one seen while catching up does not.
    if (tx.m_entry_height != nBestSeenHeight) return;
    // A transaction whose confirmation depends on something other than its
    // own fee rate would teach the wrong lesson.
    if (tx.m_limits_bypassed || tx.m_from_package || !tx.m_chain_current || !tx.m_no_mempool_parents) {
        // Counts only for the log line of processBlock, which resets it. The skipped transaction
        // is not in m_tracked_txs, so its later confirmation is ignored too.
        m_untracked_count++;
        return;
    }
    m_tracked_count++;
    const double feeRate = RateOf(tx.m_fee, tx.m_vsize);
    TrackedTxInfo& info = m_tracked_txs[hash];
    info.entryHeight = tx.m_entry_height;
    // The horizons use the same buckets and must therefore return the same index, which is why one
    // stored index serves all three on removal. The calls stand outside the asserts so that they
    // run even where asserts are compiled out.
    info.bucketIndex = m_medium_stats->AddPending(tx.m_entry_height, feeRate);
    [[maybe_unused]] const unsigned int bucketIndex2 = m_short_stats->AddPending(tx.m_entry_height, feeRate);
    assert(info.bucketIndex == bucketIndex2);
    [[maybe_unused]] const unsigned int bucketIndex3 = m_long_stats->AddPending(tx.m_entry_height, feeRate);
    assert(info.bucketIndex == bucketIndex3);
}

// Returns false for a transaction that is not tracked, including one that processBlock has already
// taken out as confirmed, so nothing is removed twice.
bool CBlockPolicyEstimator::removeMempoolTx(const Txid& hash)
{
    LockGuard lock{m_estimator_mutex};
    return untrackTx(hash, /*inBlock=*/false);
}

// The one way out of m_tracked_txs. It undoes the three AddPending calls of processTransaction,
// and the caller must hold m_estimator_mutex.
bool CBlockPolicyEstimator::untrackTx(const Txid& hash, bool inBlock)
{
    const auto pos = m_tracked_txs.find(hash);
    if (pos == m_tracked_txs.end()) return false;
    // Copies the two fields, bound in the order TrackedTxInfo declares them.
    const auto [entryHeight, bucketIndex] = pos->second;
    m_medium_stats->removeTx(entryHeight, nBestSeenHeight, bucketIndex, inBlock);
    m_short_stats->removeTx(entryHeight, nBestSeenHeight, bucketIndex, inBlock);
    m_long_stats->removeTx(entryHeight, nBestSeenHeight, bucketIndex, inBlock);
    // Must stay after the last use of hash: FlushUnconfirmed passes a reference to this entry's
    // own key, which dies with the entry.
    m_tracked_txs.erase(pos);
    return true;
}

// Returns true only when a confirmation was recorded. A transaction that was never tracked is
// turned away first, so those processTransaction refused cannot enter the averages here.
bool CBlockPolicyEstimator::processBlockTx(unsigned int nBlockHeight, const RemovedMempoolTransactionInfo& tx)
{
    if (!untrackTx(tx.m_tx->GetHash(), /*inBlock=*/true)) return false;
    // Entered at 98 and confirmed at 100 gives 2. Entry at the block's own height gives 0, and a
    // later one wraps and casts to a negative number; neither is recorded, though the transaction
    // is already untracked by then.
    const int blocksToConfirm = static_cast<int>(nBlockHeight - tx.m_entry_height);
    if (blocksToConfirm <= 0) {
        LogAtDebug(KzLog::ESTIMATEFEE, "Blockpolicy error Transaction had negative blocksToConfirm\n");
        return false;
    }
    const double feeRate = RateOf(tx.m_fee, tx.m_vsize);
    m_medium_stats->RecordConfirmation(blocksToConfirm, feeRate);
    m_short_stats->RecordConfirmation(blocksToConfirm, feeRate);
    m_long_stats->RecordConfirmation(blocksToConfirm, feeRate);
    return true;
}

void CBlockPolicyEstimator::processBlock(
    const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block, unsigned int nBlockHeight)
{
    LockGuard lock{m_estimator_mutex};
    // Side chains, reorganisations and repeats teach nothing new.
    if (nBlockHeight <= nBestSeenHeight) return;
    // Set first so that the confirmed transactions' pending counts are
    // removed with their age measured from this block.
    nBestSeenHeight = nBlockHeight;

    // The three horizons roll and decay together before any transaction of the block is handled,
    // so they stay in step.
    m_medium_stats->RollPendingSlot(nBlockHeight);
    m_short_stats->RollPendingSlot(nBlockHeight);
    m_long_stats->RollPendingSlot(nBlockHeight);
    // Old averages decay before the new confirmations are added, so this block's transactions
    // enter at full weight. The decay happens once per accepted block, even when heights were
    // skipped.
    m_medium_stats->DecayAverages();
    m_short_stats->DecayAverages();
    m_long_stats->DecayAverages();

    unsigned int countedTxs = 0;
    for (const auto& tx : txs_removed_for_block) {
        if (processBlockTx(nBlockHeight, tx)) countedTxs++;
    }
    // Zero means that nothing has been recorded yet. The first block with a counted transaction
    // fixes the start of currentSpan, and later blocks leave it alone.
    if (firstRecordedHeight == 0 && countedTxs > 0) {
        firstRecordedHeight = nBestSeenHeight;
        LogAtDebug(KzLog::ESTIMATEFEE, "Blockpolicy first recorded height %u\n", firstRecordedHeight);
    }
    LogAtDebug(
        KzLog::ESTIMATEFEE,
        "Blockpolicy estimates updated by %u of %u block txs, since last block %u of %u tracked, mempool map "
        "size %u, max target %u from %s\n",
        countedTxs, txs_removed_for_block.size(), m_tracked_count, m_tracked_count + m_untracked_count,
        m_tracked_txs.size(), maxUsableTarget(), historicalSpan() > currentSpan() ? "historical" : "current");
    // Reset only after the log line has reported them. A block ignored for its height returns
    // earlier, so the counts then run on to the next accepted one.
    m_tracked_count = 0;
    m_untracked_count = 0;
}

// Asks exactly one horizon, with no fallback to another. A zero rate means an unusable target or
// threshold, or no answer; when the arguments are refused, result is left untouched.
CFeeRate CBlockPolicyEstimator::estimateHorizonFee(int confTarget, double successThreshold,
                                                   EstimateHorizon horizon, EstimationResult* result) const
{
    LockGuard lock{m_estimator_mutex};
    const TxConfirmStats* stats = nullptr;
    double sufficientTxs = SUFFICIENT_FEETXS;
    switch (horizon) {
    case EstimateHorizon::SHORT:
        stats = m_short_stats.get();
        sufficientTxs = SUFFICIENT_TXS_SHORT;
        break;
    case EstimateHorizon::MEDIUM:
        stats = m_medium_stats.get();
        break;
    case EstimateHorizon::LONG:
        stats = m_long_stats.get();
        break;
    }
    assert(stats);
    if (confTarget <= 0 || static_cast<unsigned int>(confTarget) > stats->MaxConfirms()) return CFeeRate{0};
    if (successThreshold > 1) return CFeeRate{0};
    const double median =
        stats->EstimateMedianVal(confTarget, sufficientTxs, successThreshold, nBestSeenHeight, result);
    if (median < 0) return CFeeRate{0};
    return RateFromMedian(median);
}

// Takes the mutex itself, so code that already holds it reads MaxConfirms directly, as
// maxUsableTarget does.
unsigned int CBlockPolicyEstimator::maxTrackedTarget(EstimateHorizon horizon) const
{
    LockGuard lock{m_estimator_mutex};
    switch (horizon) {
    case EstimateHorizon::SHORT:
        return m_short_stats->MaxConfirms();
    case EstimateHorizon::MEDIUM:
        return m_medium_stats->MaxConfirms();
    case EstimateHorizon::LONG:
        return m_long_stats->MaxConfirms();
    }
    assert(false);
}

// The longest target that is tracked, not the longest that can be answered now; the recorded
// history may limit that further, see maxUsableTarget.
unsigned int CBlockPolicyEstimator::maxTarget() const { return maxTrackedTarget(EstimateHorizon::LONG); }

unsigned int CBlockPolicyEstimator::currentSpan() const
{
    if (firstRecordedHeight == 0) return 0;
    // Keeps the unsigned subtraction below from wrapping to a huge span.
    assert(nBestSeenHeight >= firstRecordedHeight);
    return nBestSeenHeight - firstRecordedHeight;
}

// The span of a loaded history, or 0 without one. A history that ends at height 10000 still counts
// at block 16048, 6048 blocks later, but not at 16049.
unsigned int CBlockPolicyEstimator::historicalSpan() const
{
    if (historicalFirst == 0) return 0;
    assert(historicalBest >= historicalFirst);
    if (nBestSeenHeight - historicalBest > OLDEST_ESTIMATE_HISTORY) return 0;
    return historicalBest - historicalFirst;
}

// With spans of 100 and 300 the answer is 150, unless the long horizon ends earlier. The division
// rounds down, so a span of 3 gives 1, and estimateSmartFee has no answer until the span reaches
// 4.
unsigned int CBlockPolicyEstimator::maxUsableTarget() const
{
    // A target needs a recorded history twice as long as itself.
    return std::min(m_long_stats->MaxConfirms(), std::max(currentSpan(), historicalSpan()) / 2);
}

// Returns -1 when there is no answer. With horizons reaching 12, 48 and 1008 blocks, target 20 is
// answered by the medium one and, if checkShorterHorizon is set, capped by the short one at 12.
double CBlockPolicyEstimator::combinedEstimate(unsigned int confTarget, double successThreshold,
                                               bool checkShorterHorizon, EstimationResult* result) const
{
    double estimate = -1;
    if (confTarget < 1 || confTarget > m_long_stats->MaxConfirms()) return estimate;

    // The shortest horizon that covers the target answers.
    if (confTarget <= m_short_stats->MaxConfirms()) {
        estimate = m_short_stats->EstimateMedianVal(confTarget, SUFFICIENT_TXS_SHORT, successThreshold,
                                                    nBestSeenHeight, result);
    } else if (confTarget <= m_medium_stats->MaxConfirms()) {
        estimate = m_medium_stats->EstimateMedianVal(confTarget, SUFFICIENT_FEETXS, successThreshold,
                                                     nBestSeenHeight, result);
    } else {
        estimate = m_long_stats->EstimateMedianVal(confTarget, SUFFICIENT_FEETXS, successThreshold,
                                                   nBestSeenHeight, result);
    }
    if (!checkShorterHorizon) return estimate;

    // A lower answer of a shorter horizon at its longest target caps it.
    const auto capWith = [&](const TxConfirmStats& stats,
                             double sufficient) EXCLUSIVE_LOCKS_REQUIRED(m_estimator_mutex) {
        // Kept apart so that the caller's result changes only when the cap wins and still
        // describes the estimate returned.
        EstimationResult tempResult;
        // A rate that succeeds within the shorter horizon's longest target also meets the longer
        // target asked for, so there is no need to pay more.
        const double m = stats.EstimateMedianVal(stats.MaxConfirms(), sufficient, successThreshold,
                                                 nBestSeenHeight, &tempResult);
        // A failed shorter horizon is skipped. If the main horizon had no answer, the shorter one
        // supplies it instead of capping it.
        if (m > 0 && (estimate == -1 || m < estimate)) {
            estimate = m;
            if (result) *result = tempResult;
        }
    };
    if (confTarget > m_medium_stats->MaxConfirms()) capWith(*m_medium_stats, SUFFICIENT_FEETXS);
    if (confTarget > m_short_stats->MaxConfirms()) capWith(*m_short_stats, SUFFICIENT_TXS_SHORT);
    return estimate;
}

// Takes the higher answer of the horizons longer than the one that would normally serve this
// target, so a short dip in fees does not lower it. Beyond the medium horizon's reach no longer
// one is left to ask and the result is -1.
double CBlockPolicyEstimator::conservativeEstimate(unsigned int doubleTarget, EstimationResult* result) const
{
    double estimate = -1;
    EstimationResult tempResult;
    if (doubleTarget <= m_short_stats->MaxConfirms()) {
        estimate = m_medium_stats->EstimateMedianVal(doubleTarget, SUFFICIENT_FEETXS, DOUBLE_SUCCESS_PCT,
                                                     nBestSeenHeight, result);
    }
    if (doubleTarget <= m_medium_stats->MaxConfirms()) {
        const double longEstimate = m_long_stats->EstimateMedianVal(
            doubleTarget, SUFFICIENT_FEETXS, DOUBLE_SUCCESS_PCT, nBestSeenHeight, &tempResult);
        if (longEstimate > estimate) {
            estimate = longEstimate;
            if (result) *result = tempResult;
        }
    }
    return estimate;
}

// Computes up to four candidates and returns the highest. Medians of 40 for half the target, 55
// for the target and 50 for twice the target give 55 with reason TARGET.
CFeeRate CBlockPolicyEstimator::estimateSmartFee(int confTarget, FeeCalculation* feeCalc,
                                                 bool conservative) const
{
    LockGuard lock{m_estimator_mutex};
    FeeCalculation localCalc;
    FeeCalculation& calc = feeCalc ? *feeCalc : localCalc;
    // Filled in before the first early return, so a caller can read the targets and the height
    // even when the rate is zero.
    calc.requestedTarget = confTarget;
    calc.usedTarget = confTarget;
    calc.bestHeight = nBestSeenHeight;

    if (confTarget <= 0 || static_cast<unsigned int>(confTarget) > m_long_stats->MaxConfirms())
        return CFeeRate{0};
    // The next block cannot be promised: the earliest answer is for two.
    if (confTarget == 1) confTarget = 2;
    const unsigned int maxUsable = maxUsableTarget();
    // A longer target is shortened instead of refused: 100 becomes 30 when the recorded span is
    // 60.
    if (static_cast<unsigned int>(confTarget) > maxUsable) confTarget = static_cast<int>(maxUsable);
    calc.usedTarget = confTarget;
    if (confTarget <= 1) return CFeeRate{0};

    const unsigned int target = static_cast<unsigned int>(confTarget);
    EstimationResult tempResult;
    // The target is at least 2 here, so its half is at least 1 and within combinedEstimate's
    // range.
    double median = combinedEstimate(target / 2, HALF_SUCCESS_PCT, true, &tempResult);
    calc.estimation = tempResult;
    // Set even if this candidate is -1, so the reason means something only together with a nonzero
    // rate.
    calc.reason = EstimateReason::HALF_TARGET;
    // Each call's argument is evaluated first and fills tempResult, which is copied only if that
    // candidate wins. On a tie the earlier candidate stays.
    const auto consider = [&](double candidate, EstimateReason reason) {
        if (candidate > median) {
            median = candidate;
            calc.estimation = tempResult;
            calc.reason = reason;
        }
    };
    consider(combinedEstimate(target, SUCCESS_PCT, true, &tempResult), EstimateReason::TARGET);
    // Twice the target may exceed the long horizon; combinedEstimate then returns -1 and the
    // candidate drops out. Conservative mode switches off the cap by shorter horizons.
    consider(combinedEstimate(2 * target, DOUBLE_SUCCESS_PCT, !conservative, &tempResult),
             EstimateReason::DOUBLE_TARGET);
    // Also runs outside conservative mode as a last resort when the three candidates above found
    // nothing.
    if (conservative || median == -1) {
        consider(conservativeEstimate(2 * target, &tempResult), EstimateReason::CONSERVATIVE);
    }
    if (median < 0) return CFeeRate{0};

    const BucketRangeStats& pass = calc.estimation.passRange;
    const BucketRangeStats& fail = calc.estimation.failRange;
    LogAtDebug(
        KzLog::ESTIMATEFEE,
        "estimateSmartFee Selected feerate: %g Tgt: %d (requested %d) Reason: \"%s\" Decay %.5f: Estimation: "
        "(%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out) Fail: (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out)",
        median, calc.usedTarget, calc.requestedTarget, EstimateReasonText(calc.reason),
        calc.estimation.decayFactor, pass.rangeStart, pass.rangeEnd, Percent(pass), pass.confirmedInTarget,
        pass.confirmedTotal, static_cast<int>(pass.stillPending), pass.leftUnconfirmed, fail.rangeStart,
        fail.rangeEnd, Percent(fail), fail.confirmedInTarget, fail.confirmedTotal,
        static_cast<int>(fail.stillPending), fail.leftUnconfirmed);
    return RateFromMedian(median);
}

// Empties m_tracked_txs, so a later block that confirms one of these transactions no longer counts
// it. The measured time includes the wait for the mutex.
void CBlockPolicyEstimator::FlushUnconfirmed()
{
    const auto start = std::chrono::steady_clock::now();
    LockGuard lock{m_estimator_mutex};
    // Taken before the loop, which leaves the map empty.
    const size_t numEntries = m_tracked_txs.size();
    // Every transaction still waiting counts as a failure in each period it
    // has fully waited.
    while (!m_tracked_txs.empty())
        untrackTx(m_tracked_txs.begin()->first, /*inBlock=*/false);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    LogAtDebug(KzLog::ESTIMATEFEE, "Recorded %u unconfirmed txs from mempool in %.3fs\n", numEntries,
               elapsed.count());
}

// Turns the estimator's zero rate into an error, so callers need not know that zero means no
// answer.
util::Expected<FeeRateEstimation, FeeRateEstimationError>
EstimateBlockPolicyFeeRate(const CBlockPolicyEstimator& estimator, int target, bool conservative)
{
    FeeCalculation calc;
    const CFeeRate feerate = estimator.estimateSmartFee(target, &calc, conservative);
    // Reports the target actually used, which may differ from the one asked for: a request for 1
    // is answered for 2.
    if (feerate.GetFee() != 0) return FeeRateEstimation{FeeSource::BlockPolicy, feerate, calc.usedTarget};
    return util::Unexpected{FeeRateEstimationError{FeeSource::BlockPolicy, CFeeRate{}, calc.usedTarget,
                                                   "Insufficient data or no feerate found"}};
}
