#include <node/fees/block_policy_estimator.h>

#include <test/fixtures/fee_estimator_sim.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using test_fees::ChainSim;
using test_fees::MakeUniqueTx;
using test_fees::TrackableInfo;
using test_fees::TxGroup;

namespace {

/** An estimator without a file to load. */
class FreshEstimator
{
public:
    FreshEstimator() : m_estimator{m_dir.Path() / "fees" / "none.dat", false} {}
    CBlockPolicyEstimator& operator*() { return m_estimator; }
    CBlockPolicyEstimator* operator->() { return &m_estimator; }

private:
    TempLogDir m_dir;
    CBlockPolicyEstimator m_estimator;
};

std::vector<std::string> LinesContaining(const LogCapture& capture, const std::string& text)
{
    std::vector<std::string> out;
    for (const auto& line : capture.Lines()) {
        if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
}

// The horizons' shapes as the estimator documents them: blocks per period
// and the longest target.
struct Shape
{
    unsigned int scale;
    unsigned int max_confirms;
};
constexpr Shape SHORT_SHAPE{1, 12};
constexpr Shape MEDIUM_SHAPE{2, 48};
constexpr Shape LONG_SHAPE{24, 1008};

/** The confirmation window a target stands for in the horizon that answers
 *  it: the target rounded up to whole periods. */
unsigned int Window(unsigned int target)
{
    const Shape& shape = target <= SHORT_SHAPE.max_confirms    ? SHORT_SHAPE
                         : target <= MEDIUM_SHAPE.max_confirms ? MEDIUM_SHAPE
                                                               : LONG_SHAPE;
    return (target + shape.scale - 1) / shape.scale * shape.scale;
}

/** When every group confirms after a fixed delay and has enough history in
 *  every horizon, a target is met by exactly the groups whose delay fits in
 *  its window (their share is 1, the others' 0), and the answer is the
 *  lowest of their rates; -1 when none fits. */
double ExpectedHorizonAnswer(const std::vector<TxGroup>& groups, unsigned int target)
{
    double best = -1;
    for (const TxGroup& g : groups) {
        if (g.delay <= Window(target) && (best < 0 || g.fee_per_kvb < best))
            best = static_cast<double>(g.fee_per_kvb);
    }
    return best;
}

/** The decayed weight of `per_block` events a block at each of the ages
 *  [first_age, last_age]. */
double DecayedCount(double decay, unsigned int per_block, unsigned int first_age, unsigned int last_age)
{
    double sum = 0;
    for (unsigned int age = first_age; age <= last_age; ++age)
        sum += per_block * std::pow(decay, age);
    return sum;
}

// Four groups, higher rates confirming sooner. The delays are odd so that no
// delay falls between a medium-horizon target and its window (where still
// pending transactions would lower the share of a group that fits).
const std::vector<TxGroup> GROUPS{{40000, 1, 2}, {16000, 3, 2}, {8000, 7, 2}, {4000, 21, 2}};

} // namespace

TEST(BlockPolicyEstimatorTest, FreshEstimatorHasNoAnswerAtAnyTarget)
{
    FreshEstimator est;
    for (int target = 1; target <= 1008; ++target) {
        FeeCalculation calc;
        const CFeeRate rate = est->estimateSmartFee(target, &calc, target % 2 == 0);
        ASSERT_EQ(rate.GetFee(), 0) << target;
        ASSERT_EQ(rate.GetSize(), 1000);
        ASSERT_EQ(calc.requestedTarget, target);
        ASSERT_EQ(calc.usedTarget, 0);
        ASSERT_EQ(calc.reason, EstimateReason::NONE);
    }
    const auto result = EstimateBlockPolicyFeeRate(*est, 6, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Insufficient data or no feerate found");
    EXPECT_EQ(result.error().source, FeeSource::BlockPolicy);
    EXPECT_EQ(result.error().target, 0);
    EXPECT_EQ(result.error().feerate.GetSize(), 0);
    EXPECT_EQ(est->maxTarget(), 1008u);
    EXPECT_EQ(est->maxTrackedTarget(EstimateHorizon::SHORT), 12u);
    EXPECT_EQ(est->maxTrackedTarget(EstimateHorizon::MEDIUM), 48u);
}

TEST(BlockPolicyEstimatorTest, TargetsOutsideTheTrackedRangeAreRefusedAtOnce)
{
    FreshEstimator est;
    ChainSim sim{*est};
    sim.Run(GROUPS, 300);
    for (int target : {0, -1, -1000, 1009}) {
        FeeCalculation calc;
        EXPECT_EQ(est->estimateSmartFee(target, &calc, false).GetFee(), 0);
        EXPECT_EQ(calc.usedTarget, target);
        EXPECT_EQ(calc.requestedTarget, target);
        EXPECT_EQ(calc.bestHeight, 300u);
    }
    EXPECT_EQ(est->estimateHorizonFee(13, 0.5, EstimateHorizon::SHORT).GetFee(), 0);
    EXPECT_EQ(est->estimateHorizonFee(2, 1.01, EstimateHorizon::SHORT).GetFee(), 0);
    EXPECT_NE(est->estimateHorizonFee(2, 1.0, EstimateHorizon::SHORT).GetFee(), 0);
}

TEST(BlockPolicyEstimatorTest, SmartEstimatesOfASteadyChainInBothModes)
{
    FreshEstimator est;
    ChainSim sim{*est};
    sim.Run(GROUPS, 300);
    // The first block that confirmed anything is height 2, so the usable
    // target is (300 - 2) / 2.
    const unsigned int max_usable = 149;
    for (int target : {1, 2, 3, 5, 6, 8, 14, 20, 30, 42, 60, 100, 149, 200}) {
        const unsigned int used = std::min<unsigned int>(std::max(target, 2), max_usable);
        // With a share of 1 or 0 per group, the 60% answer for half the
        // target is the highest candidate.
        const double expected = ExpectedHorizonAnswer(GROUPS, used / 2);
        for (bool conservative : {false, true}) {
            FeeCalculation calc;
            const CFeeRate rate = est->estimateSmartFee(target, &calc, conservative);
            EXPECT_EQ(rate.GetFee(), static_cast<CAmount>(expected)) << target << " " << conservative;
            EXPECT_EQ(calc.usedTarget, static_cast<int>(used)) << target;
            EXPECT_EQ(calc.requestedTarget, target);
            EXPECT_EQ(calc.reason, EstimateReason::HALF_TARGET) << target;
            const auto result = EstimateBlockPolicyFeeRate(*est, target, conservative);
            ASSERT_TRUE(result);
            EXPECT_EQ(result->feerate.GetFee(), static_cast<CAmount>(expected));
            EXPECT_EQ(result->target, static_cast<int>(used));
            EXPECT_EQ(result->source, FeeSource::BlockPolicy);
        }
    }
}

TEST(BlockPolicyEstimatorTest, HorizonEstimatesRoundTargetsUpToWholePeriods)
{
    FreshEstimator est;
    ChainSim sim{*est};
    sim.Run(GROUPS, 300);
    struct Case
    {
        EstimateHorizon horizon;
        int target;
        CAmount expected;
    };
    // Medium periods are 2 blocks and long ones 24: target 3 of the medium
    // horizon is met within 4 blocks, long target 21 within 24. (No target
    // lies below a delay that its window covers: transactions still pending
    // past the target would lower that group's share.)
    const Case cases[] = {
        {EstimateHorizon::SHORT, 1, 40000},  {EstimateHorizon::SHORT, 2, 40000},
        {EstimateHorizon::SHORT, 3, 16000},  {EstimateHorizon::SHORT, 6, 16000},
        {EstimateHorizon::SHORT, 7, 8000},   {EstimateHorizon::SHORT, 12, 8000},
        {EstimateHorizon::MEDIUM, 1, 40000}, {EstimateHorizon::MEDIUM, 3, 16000},
        {EstimateHorizon::MEDIUM, 5, 16000}, {EstimateHorizon::MEDIUM, 7, 8000},
        {EstimateHorizon::MEDIUM, 20, 8000}, {EstimateHorizon::MEDIUM, 21, 4000},
        {EstimateHorizon::LONG, 21, 4000},   {EstimateHorizon::LONG, 48, 4000},
    };
    for (const Case& c : cases) {
        for (double threshold : {0.6, 0.85, 0.95, 1.0}) {
            EXPECT_EQ(est->estimateHorizonFee(c.target, threshold, c.horizon).GetFee(), c.expected)
                << HorizonName(c.horizon) << " " << c.target << " " << threshold;
        }
    }
}

TEST(BlockPolicyEstimatorTest, PassRangeCountsAreTheDecayedConfirmations)
{
    FreshEstimator est;
    ChainSim sim{*est};
    const std::vector<TxGroup> one{{40000, 1, 3}};
    sim.Run(one, 50);
    // Entered at heights 1..50, confirmed at 2..50 (the last ones pending).
    EstimationResult result;
    EXPECT_EQ(est->estimateHorizonFee(1, 0.95, EstimateHorizon::SHORT, &result).GetFee(), 40000);
    const double expected_total = DecayedCount(0.962, 3, 0, 48);
    EXPECT_NEAR(result.passRange.confirmedTotal, expected_total, 1e-9 * expected_total);
    EXPECT_EQ(result.passRange.confirmedInTarget, result.passRange.confirmedTotal);
    EXPECT_EQ(result.passRange.stillPending, 0);
    EXPECT_EQ(result.passRange.leftUnconfirmed, 0);
    EXPECT_EQ(result.decayFactor, 0.962);
    EXPECT_EQ(result.scale, 1u);
    // The range runs from the rate's bucket up to the infinite one.
    EXPECT_LT(result.passRange.rangeStart, 40000);
    EXPECT_GE(result.passRange.rangeStart * 1.05, 40000 - 1e-6);
    EXPECT_EQ(result.passRange.rangeEnd, 1e99);
    // The empty buckets below never reach a sufficient count and are
    // reported as the fail range.
    EXPECT_EQ(result.failRange.rangeStart, 0);
    EXPECT_EQ(result.failRange.rangeEnd, result.passRange.rangeStart);
    EXPECT_EQ(result.failRange.confirmedTotal, 0);
}

TEST(BlockPolicyEstimatorTest, ReasonsOfTheSmartEstimate)
{
    // Only groups that need 3 and 21 blocks: half of target 4 is met by
    // nobody, target 4 itself by the 3-block group.
    const std::vector<TxGroup> slow{{16000, 3, 2}, {4000, 21, 2}};
    FreshEstimator est;
    ChainSim sim{*est};
    sim.Run(slow, 200);
    ASSERT_EQ(ExpectedHorizonAnswer(slow, 2), -1);
    FeeCalculation calc;
    EXPECT_EQ(est->estimateSmartFee(4, &calc, false).GetFee(), 16000);
    EXPECT_EQ(calc.reason, EstimateReason::TARGET);
    EXPECT_EQ(EstimateReasonText(calc.reason), "Target 85% Threshold");
    // Target 2: neither 1 nor 2 blocks is met, twice the target is.
    EXPECT_EQ(est->estimateSmartFee(2, &calc, false).GetFee(), 16000);
    EXPECT_EQ(calc.reason, EstimateReason::DOUBLE_TARGET);
    EXPECT_EQ(calc.usedTarget, 2);
    // In conservative mode the medium horizon's answer for twice the target
    // competes; it is the same group's average rate, equal up to rounding.
    EXPECT_EQ(est->estimateSmartFee(2, &calc, true).GetFee(), 16000);
    // A request for 1 block is answered as one for 2.
    EXPECT_EQ(est->estimateSmartFee(1, &calc, false).GetFee(), 16000);
    EXPECT_EQ(calc.usedTarget, 2);
    EXPECT_EQ(calc.requestedTarget, 1);
}

TEST(BlockPolicyEstimatorTest, ConservativeAnswerFromTheLongerMemoryOfTheMediumHorizon)
{
    // 40 blocks of fast confirmations, then 100 empty blocks: the short
    // horizon has forgotten them, the medium one has not, the long one never
    // had enough of them.
    const std::vector<TxGroup> burst{{10000, 1, 3}};
    FreshEstimator est;
    ChainSim sim{*est};
    sim.Run(burst, 40);
    sim.Run({}, 100);
    // Confirmations happened at heights 2..41; at height 140 their ages are
    // 99..138.
    ASSERT_LT(DecayedCount(0.962, 3, 99, 138), 0.5 / (1 - 0.962));
    ASSERT_GE(DecayedCount(0.9952, 3, 99, 138), 0.1 / (1 - 0.9952));
    ASSERT_LT(DecayedCount(0.99931, 3, 99, 138), 0.1 / (1 - 0.99931));
    for (bool conservative : {false, true}) {
        FeeCalculation calc;
        EXPECT_EQ(est->estimateSmartFee(4, &calc, conservative).GetFee(), 10000) << conservative;
        EXPECT_EQ(calc.reason, EstimateReason::CONSERVATIVE);
        EXPECT_EQ(calc.estimation.decayFactor, 0.9952);
        EXPECT_EQ(EstimateReasonText(calc.reason), "Conservative Double Target longer horizon");
        // Twice target 10 is beyond the short horizon: the medium horizon
        // answers it directly, and the conservative candidate (the long
        // horizon) has too little.
        EXPECT_EQ(est->estimateSmartFee(10, &calc, conservative).GetFee(), 10000) << conservative;
        EXPECT_EQ(calc.reason, EstimateReason::DOUBLE_TARGET);
        EXPECT_EQ(calc.estimation.decayFactor, 0.9952);
        EXPECT_EQ(calc.usedTarget, 10);
    }
    EXPECT_EQ(est->estimateHorizonFee(2, 0.6, EstimateHorizon::SHORT).GetFee(), 0);
    EXPECT_EQ(est->estimateHorizonFee(2, 0.95, EstimateHorizon::MEDIUM).GetFee(), 10000);
}

TEST(BlockPolicyEstimatorTest, UsableTargetFollowsTheRecordedSpan)
{
    FreshEstimator est;
    ChainSim sim{*est};
    sim.Run(GROUPS, 102);
    // First recorded at height 2: a span of 100 blocks supports target 50.
    FeeCalculation calc;
    EXPECT_NE(est->estimateSmartFee(60, &calc, false).GetFee(), 0);
    EXPECT_EQ(calc.usedTarget, 50);
    EXPECT_EQ(calc.requestedTarget, 60);
    EXPECT_EQ(calc.bestHeight, 102u);
}

TEST(BlockPolicyEstimatorTest, WhichTransactionsAreTracked)
{
    LogCapture capture;
    GetGlobalLogger().EnableCategory(KzLog::ESTIMATEFEE);
    FreshEstimator est;
    est->processBlock({}, 10);
    const CTransactionRef tx = MakeUniqueTx(1);
    est->processTransaction(TrackableInfo(tx, 1000, 10));
    est->processTransaction(TrackableInfo(tx, 1000, 10));
    EXPECT_EQ(LinesContaining(capture, "Blockpolicy error mempool tx " + tx->GetHash().ToReversedHex() +
                                           " already being tracked")
                  .size(),
              1u);
    EXPECT_TRUE(est->removeMempoolTx(tx->GetHash()));
    EXPECT_FALSE(est->removeMempoolTx(tx->GetHash()));

    // Entered at another height: neither tracked nor counted.
    EXPECT_FALSE([&] {
        est->processTransaction(TrackableInfo(MakeUniqueTx(2), 1000, 9));
        return est->removeMempoolTx(MakeUniqueTx(2)->GetHash());
    }());
    // Each flag that makes the confirmation time meaningless: counted as
    // untracked.
    for (int flag = 0; flag < 4; ++flag) {
        NewMempoolTransactionInfo info = TrackableInfo(MakeUniqueTx(10 + flag), 1000, 10);
        if (flag == 0) info.m_limits_bypassed = true;
        if (flag == 1) info.m_from_package = true;
        if (flag == 2) info.m_chain_current = false;
        if (flag == 3) info.m_no_mempool_parents = false;
        est->processTransaction(info);
        EXPECT_FALSE(est->removeMempoolTx(info.m_tx->GetHash())) << flag;
    }
    const CTransactionRef kept = MakeUniqueTx(20);
    est->processTransaction(TrackableInfo(kept, 1000, 10));
    capture.Clear();
    est->processBlock({{kept, 1000, 250, 10}}, 11);
    // Tracked since the last block: the first transaction (its repeat was
    // refused) and the one kept; untracked: the four flagged ones.
    EXPECT_EQ(LinesContaining(capture,
                              "Blockpolicy estimates updated by 1 of 1 block txs, since last block 2 of 6 "
                              "tracked, mempool map size 0, max target 0 from current")
                  .size(),
              1u)
        << ::testing::PrintToString(capture.Lines());
    EXPECT_EQ(LinesContaining(capture, "Blockpolicy first recorded height 11").size(), 1u);
    GetGlobalLogger().DisableCategory(KzLog::ESTIMATEFEE);
}

TEST(BlockPolicyEstimatorTest, FailuresCountOnlyFullyWaitedPeriods)
{
    FreshEstimator est;
    est->processBlock({}, 1);
    const CTransactionRef tx = MakeUniqueTx(1);
    est->processTransaction(TrackableInfo(tx, 1000, 1));
    est->processBlock({}, 2);
    est->processBlock({}, 3);
    ASSERT_TRUE(est->removeMempoolTx(tx->GetHash()));
    // Waited 2 blocks: periods 0 and 1 of the short horizon (1 block each),
    // period 0 of the medium one (2 blocks), nothing of the long one (24).
    // Without confirmations no range is sufficient, so the failures show in
    // the fail range that covers every bucket.
    struct Case
    {
        EstimateHorizon horizon;
        int target;
        double failures;
    };
    const Case cases[] = {{EstimateHorizon::SHORT, 1, 1},  {EstimateHorizon::SHORT, 2, 1},
                          {EstimateHorizon::SHORT, 3, 0},  {EstimateHorizon::MEDIUM, 2, 1},
                          {EstimateHorizon::MEDIUM, 3, 0}, {EstimateHorizon::LONG, 1, 0}};
    for (const Case& c : cases) {
        EstimationResult result;
        EXPECT_EQ(est->estimateHorizonFee(c.target, 0.5, c.horizon, &result).GetFee(), 0);
        EXPECT_EQ(result.failRange.leftUnconfirmed, c.failures) << HorizonName(c.horizon) << " " << c.target;
        EXPECT_EQ(result.failRange.rangeStart, 0);
        EXPECT_EQ(result.failRange.rangeEnd, 1e99);
        EXPECT_EQ(result.passRange.rangeStart, -1);
    }
}

TEST(BlockPolicyEstimatorTest, PendingTransactionsCountFromTheirTargetOn)
{
    FreshEstimator est;
    est->processBlock({}, 1);
    for (uint32_t i = 0; i < 5; ++i)
        est->processTransaction(TrackableInfo(MakeUniqueTx(i), 1000, 1));
    for (unsigned int h = 2; h <= 20; ++h)
        est->processBlock({}, h);
    // Waited 19 blocks: pending for every short target (moved out of the
    // 12-row ring), and for medium targets up to 19.
    for (const auto& [horizon, target, pending] :
         std::vector<std::tuple<EstimateHorizon, int, double>>{{EstimateHorizon::SHORT, 1, 5},
                                                               {EstimateHorizon::SHORT, 12, 5},
                                                               {EstimateHorizon::MEDIUM, 19, 5},
                                                               {EstimateHorizon::MEDIUM, 20, 0},
                                                               {EstimateHorizon::LONG, 19, 5},
                                                               {EstimateHorizon::LONG, 20, 0}}) {
        EstimationResult result;
        est->estimateHorizonFee(target, 0.5, horizon, &result);
        EXPECT_EQ(result.failRange.stillPending, pending) << HorizonName(horizon) << " " << target;
    }
}

TEST(BlockPolicyEstimatorTest, PendingCountNeverWrapsBelowTheRingLength)
{
    // At height 3 a transaction that entered at height 2 has waited one
    // block. Delays above the chain's height name no entry height; counting
    // them through the ring would find this transaction again (at height
    // 3 - 13 modulo 12, and so on).
    FreshEstimator est;
    est->processBlock({}, 2);
    est->processTransaction(TrackableInfo(MakeUniqueTx(1), 1000, 2));
    est->processBlock({}, 3);
    for (int target = 1; target <= 12; ++target) {
        EstimationResult result;
        est->estimateHorizonFee(target, 0.5, EstimateHorizon::SHORT, &result);
        EXPECT_EQ(result.failRange.stillPending, target == 1 ? 1 : 0) << target;
    }
    for (int target = 1; target <= 48; target += 7) {
        EstimationResult result;
        est->estimateHorizonFee(target, 0.5, EstimateHorizon::MEDIUM, &result);
        EXPECT_EQ(result.failRange.stillPending, target == 1 ? 1 : 0) << target;
    }
}

TEST(BlockPolicyEstimatorTest, OldOrRepeatedBlocksChangeNothing)
{
    FreshEstimator est;
    ChainSim sim{*est};
    sim.Run(GROUPS, 60);
    EstimationResult before;
    est->estimateHorizonFee(3, 0.85, EstimateHorizon::SHORT, &before);
    const CTransactionRef tx = MakeUniqueTx(999999);
    est->processTransaction(TrackableInfo(tx, 1000, 60));
    // A block at the same height confirming it is ignored: it stays tracked
    // and nothing decays.
    for (unsigned int height : {60u, 59u, 1u})
        est->processBlock({{tx, 1000, 250, 60}}, height);
    EstimationResult after;
    est->estimateHorizonFee(3, 0.85, EstimateHorizon::SHORT, &after);
    EXPECT_EQ(after.passRange.confirmedTotal, before.passRange.confirmedTotal);
    EXPECT_EQ(after.passRange.confirmedInTarget, before.passRange.confirmedInTarget);
    EXPECT_TRUE(est->removeMempoolTx(tx->GetHash()));
}

TEST(BlockPolicyEstimatorTest, ConfirmationInTheNextBlockCountsInEveryPeriod)
{
    FreshEstimator est;
    ChainSim sim{*est};
    sim.Run({{2000, 1, 1}}, 400);
    for (const auto& [horizon, max] : std::vector<std::pair<EstimateHorizon, int>>{
             {EstimateHorizon::SHORT, 12}, {EstimateHorizon::MEDIUM, 48}, {EstimateHorizon::LONG, 1008}}) {
        for (int target = 1; target <= max; target += std::max(1, max / 6)) {
            EstimationResult result;
            EXPECT_EQ(est->estimateHorizonFee(target, 1.0, horizon, &result).GetFee(), 2000);
            EXPECT_EQ(result.passRange.confirmedInTarget, result.passRange.confirmedTotal);
        }
    }
}

TEST(BlockPolicyEstimatorTest, BucketBoundariesBelongToTheirBucket)
{
    // One transaction a block at each rate, confirmed at once: the pass
    // range's lower end shows the bucket.
    struct Case
    {
        CAmount fee;
        int64_t vsize;
        double range_start;
    };
    // 100 per kvB is bucket 0's boundary, 105 bucket 1's; 0 is in bucket 0.
    const Case cases[] = {{25, 250, 0}, {101, 1000, 100}, {105, 1000, 100}, {106, 1000, 105}, {0, 250, 0}};
    for (const Case& c : cases) {
        FreshEstimator est;
        uint32_t id = 1;
        for (unsigned int h = 1; h <= 40; ++h) {
            const CTransactionRef tx = MakeUniqueTx(id++);
            est->processBlock({}, h);
            NewMempoolTransactionInfo info = TrackableInfo(tx, c.fee, h);
            info.m_vsize = c.vsize;
            est->processTransaction(info);
            est->processBlock({{tx, c.fee, c.vsize, h}}, h + 1);
        }
        EstimationResult result;
        est->estimateHorizonFee(1, 0.5, EstimateHorizon::SHORT, &result);
        EXPECT_DOUBLE_EQ(result.passRange.rangeStart, c.range_start) << c.fee;
        EXPECT_EQ(result.passRange.rangeEnd, 1e99);
    }
}

TEST(BlockPolicyEstimatorTest, FlushUnconfirmedTurnsTrackedIntoFailures)
{
    FreshEstimator est;
    est->processBlock({}, 1);
    for (uint32_t i = 0; i < 3; ++i)
        est->processTransaction(TrackableInfo(MakeUniqueTx(i), 1000, 1));
    for (unsigned int h = 2; h <= 6; ++h)
        est->processBlock({}, h);
    est->FlushUnconfirmed();
    EstimationResult result;
    est->estimateHorizonFee(5, 0.5, EstimateHorizon::SHORT, &result);
    EXPECT_EQ(result.failRange.leftUnconfirmed, 3);
    EXPECT_EQ(result.failRange.stillPending, 0);
    EXPECT_FALSE(est->removeMempoolTx(MakeUniqueTx(0)->GetHash()));
}

TEST(BlockPolicyEstimatorTest, NamesOfHorizonsAndReasons)
{
    EXPECT_EQ(HorizonName(EstimateHorizon::SHORT), "short");
    EXPECT_EQ(HorizonName(EstimateHorizon::MEDIUM), "medium");
    EXPECT_EQ(HorizonName(EstimateHorizon::LONG), "long");
    EXPECT_EQ(EstimateReasonText(EstimateReason::NONE), "None");
    EXPECT_EQ(EstimateReasonText(EstimateReason::HALF_TARGET), "Half Target 60% Threshold");
    EXPECT_EQ(EstimateReasonText(EstimateReason::DOUBLE_TARGET), "Double Target 95% Threshold");
    EXPECT_DEATH(HorizonName(static_cast<EstimateHorizon>(3)), "false");
    EXPECT_DEATH(EstimateReasonText(static_cast<EstimateReason>(5)), "false");
}
