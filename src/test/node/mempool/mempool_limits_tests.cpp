/*
 * Drives TrimToSize, RaiseRollingFee and removeForBlock on small pools and reads the effect
 * through RollingMinimumFeeRate. Evicting a chunk with a positive rate lifts the rolling fee to
 * that rate plus the incremental rate, 100 here, unless it is higher already. The fee then stands
 * still until a block arrives, after which reads lower it by the time passed. Reads are therefore
 * steps of a test, and their order counts. Time is mocked and set as an offset from START_TIME.
 */
#include <node/mempool/txmempool.h>

#include <test/fixtures/log_capture.h>
#include <test/fixtures/mempool_builders.h>
#include <test/fixtures/policy_builders.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

using namespace test_mempool;
using test_policy::BuildTx;
using test_policy::Out;

namespace {

constexpr int64_t START_TIME{1'700'000'000};

bool Contains(const std::vector<std::string>& lines, const std::string& text)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

class MempoolLimits : public testing::Test
{
protected:
    MempoolLimits() { SetMockTime(std::chrono::seconds{START_TIME}); }
    // Back to 0, so that the fixed time does not stay set for tests that run later in this
    // process.
    ~MempoolLimits() override { SetMockTime(std::chrono::seconds{0}); }

    CTransactionRef Add(const std::vector<COutPoint>& inputs, CAmount fee, int64_t vsize = 0)
    {
        const auto tx{BuildTx({.inputs = inputs, .salt = ++m_salt, .vsize = vsize})};
        AddToPool(pool, tx, fee);
        return tx;
    }
    void SetTime(int64_t offset) { SetMockTime(std::chrono::seconds{START_TIME + offset}); }

    bilingual_str error;
    CTxMemPool pool{TestOptions(), error};
    uint32_t m_salt{0};
};

TEST_F(MempoolLimits, PoolWithinItsLimitIsLeftAlone)
{
    LogCapture capture;
    GetGlobalLogger().EnableCategory(KzLog::MEMPOOL);
    LockGuard lock{pool.m_mutex};
    Add({ConfirmedOutpoint(1)}, 1000);
    Add({ConfirmedOutpoint(2)}, 2000);
    std::vector<COutPoint> gone;
    // The limit equals the usage exactly, so this holds eviction to usage above the limit, not at
    // it.
    pool.TrimToSize(pool.EstimatedMemoryUsage(), &gone);
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_TRUE(gone.empty());
    EXPECT_FALSE(Contains(capture.Lines(), "Removed"));
    EXPECT_EQ(pool.RollingMinimumFeeRate(pool.EstimatedMemoryUsage()), CFeeRate{0});
}

TEST_F(MempoolLimits, EvictionRaisesTheRollingFeeByTheIncrementalRate)
{
    LogCapture capture;
    GetGlobalLogger().EnableCategory(KzLog::MEMPOOL);
    LockGuard lock{pool.m_mutex};
    const auto cheap{Add({ConfirmedOutpoint(1)}, 1000, /*vsize=*/1000)};
    // A weight of 4000 is 1000 vB, which the fee below rests on: 1000 per 1000 vB plus the
    // incremental 100 gives 1100.
    ASSERT_EQ(pool.GetEntry(cheap->GetHash())->GetTxWeight(), 4000);
    const auto dear{Add({ConfirmedOutpoint(2)}, 50000)};
    // One byte short, so removing the worst chunk is enough and dear stays.
    pool.TrimToSize(pool.EstimatedMemoryUsage() - 1);
    EXPECT_FALSE(pool.exists(cheap->GetHash()));
    EXPECT_TRUE(pool.exists(dear->GetHash()));
    EXPECT_TRUE(Contains(capture.Lines(), "Removed 1 txn, rolling minimum fee bumped to 0.00001100 KZQ/kvB"));
    // No block since the raise: the raised value itself, however late.
    SetTime(10 * 86400);
    EXPECT_EQ(pool.RollingMinimumFeeRate(1).GetFee(), 1100);
    EXPECT_FALSE(pool.BlockSinceBump());
}

TEST_F(MempoolLimits, NegativeChunksNeverLowerTheFeeAndAreNotLogged)
{
    LogCapture capture;
    GetGlobalLogger().EnableCategory(KzLog::MEMPOOL);
    LockGuard lock{pool.m_mutex};
    const auto tx{Add({ConfirmedOutpoint(1)}, 1000, 1000)};
    pool.PrioritiseTransaction(tx->GetHash(), -100000);
    pool.TrimToSize(0);
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_FALSE(Contains(capture.Lines(), "Removed"));
    EXPECT_EQ(pool.RollingMinimumFeeRate(1), CFeeRate{0});

    // A later positive eviction raises; a negative one after it keeps it.
    AddToPool(pool, BuildTx({.inputs = {ConfirmedOutpoint(2)}, .salt = 7, .vsize = 1000}), 2000);
    pool.TrimToSize(0);
    EXPECT_EQ(pool.RollingMinimumFeeRate(1).GetFee(), 2100);
    const auto negative{BuildTx({.inputs = {ConfirmedOutpoint(3)}, .salt = 8, .vsize = 1000})};
    // The delta is set before the transaction is in the pool and applies once it enters, so its
    // modified fee is -5000. At 1000 vB, even with the incremental 100 added, the rate is -4900,
    // below the 2100 that stands.
    pool.PrioritiseTransaction(negative->GetHash(), -5000);
    AddToPool(pool, negative, 0);
    pool.TrimToSize(0);
    EXPECT_EQ(pool.RollingMinimumFeeRate(1).GetFee(), 2100);
}

TEST_F(MempoolLimits, SaturatedModifiedFeeDoesNotWrapTheRollingFee)
{
    LockGuard lock{pool.m_mutex};
    const auto tx{Add({ConfirmedOutpoint(1)}, 1000)};
    // The fee of 1000 plus the largest amount would overflow, so the sum has to stay at the
    // maximum. Adding the incremental rate at eviction must not wrap it to a negative rate either.
    pool.PrioritiseTransaction(tx->GetHash(), std::numeric_limits<CAmount>::max());
    ASSERT_EQ(pool.GetEntry(tx->GetHash())->GetModifiedFee(), std::numeric_limits<CAmount>::max());
    pool.TrimToSize(0);
    const CFeeRate rolling{pool.RollingMinimumFeeRate(1)};
    EXPECT_EQ(rolling.GetFee(), std::numeric_limits<CAmount>::max());
    EXPECT_EQ(rolling.GetSize(), 1000);
}

TEST_F(MempoolLimits, OutpointsLeftWithoutASpenderAreReported)
{
    LockGuard lock{pool.m_mutex};
    // Parent pays well, its child alone is the worst chunk: the child's
    // input from the parent stays spendable in the mempool.
    const auto parent{Add({ConfirmedOutpoint(1)}, 100000)};
    const auto child{Add({Out(parent), ConfirmedOutpoint(2)}, 0)};
    std::vector<COutPoint> gone;
    pool.TrimToSize(pool.EstimatedMemoryUsage() - 1, &gone);
    ASSERT_FALSE(pool.exists(child->GetHash()));
    ASSERT_TRUE(pool.exists(parent->GetHash()));
    EXPECT_EQ(gone, (std::vector<COutPoint>{ConfirmedOutpoint(2)}));

    // A child paying for its parent: one chunk, evicted together; then the
    // child's input from the parent has no funding transaction left.
    const auto low_parent{Add({ConfirmedOutpoint(3)}, 0)};
    const auto rich_child{Add({Out(low_parent)}, 500000)};
    gone.clear();
    pool.TrimToSize(0, &gone);
    EXPECT_EQ(pool.size(), 0u);
    std::sort(gone.begin(), gone.end());
    // ConfirmedOutpoint(2) is not expected again: its spender went in the first trim.
    std::vector<COutPoint> expected{ConfirmedOutpoint(1), ConfirmedOutpoint(3), Out(low_parent)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(gone, expected);
}

TEST_F(MempoolLimits, RollingFeeHalvesOnTheHalfLifeOfTheFillLevel)
{
    LockGuard lock{pool.m_mutex};
    Add({ConfirmedOutpoint(1)}, 1000);
    // The usage of one such transaction sets the limits below: a pool with the same content fills
    // usage * 3 to a third and usage * 5 to a fifth.
    const uint64_t usage{pool.EstimatedMemoryUsage()};
    struct Case
    {
        uint64_t limit;
        CAmount after_12h;
        CAmount after_3h;
    };
    // 2000 / 2^(t / half-life) for half-lives of 12, 6 and 3 hours.
    const Case cases[]{
        {usage, 1000, 1682},    // at least half full
        {usage * 3, 500, 1414}, // below half, at least a quarter
        {usage * 5, 125, 1000}, // below a quarter
    };
    for (const Case& c : cases) {
        SetTime(0);
        bilingual_str err;
        // The rolling fee and its clock are state of the pool, so each case gets a fresh one.
        CTxMemPool fresh{TestOptions(), err};
        LockGuard fresh_lock{fresh.m_mutex};
        AddToPool(fresh, BuildTx({.inputs = {ConfirmedOutpoint(1)}, .salt = 1}), 1000);
        ASSERT_EQ(fresh.EstimatedMemoryUsage(), usage);
        fresh.RaiseRollingFee(CFeeRate{2000});
        // A block 12 hours after the raise starts the clock.
        SetTime(43200);
        fresh.removeForBlock({});
        SetTime(43200 + 10800);
        EXPECT_EQ(fresh.RollingMinimumFeeRate(c.limit).GetFee(), c.after_3h) << c.limit;
        // The decay goes on from the read at 3 hours, with 9 more. For the half-life of 3 hours
        // that is 2000 to 1000, then three more halvings to 125, which is still above the
        // incremental 100 and so is not hidden by that floor.
        SetTime(43200 + 43200);
        const CAmount expected_12h{c.after_12h};
        EXPECT_EQ(fresh.RollingMinimumFeeRate(c.limit).GetFee(), expected_12h) << c.limit;
    }
}

TEST_F(MempoolLimits, DecayWaitsMoreThanTenSecondsAndEndsAtZero)
{
    LockGuard lock{pool.m_mutex};
    pool.RaiseRollingFee(CFeeRate{120});
    SetTime(100);
    pool.removeForBlock({});
    // Exactly 10 seconds: no step.
    SetTime(110);
    EXPECT_EQ(pool.RollingMinimumFeeRate(0).GetFee(), 120);
    // The stored time shows that no step was taken; the rate alone would not, as ten seconds of
    // decay on 120 would round away.
    EXPECT_EQ(pool.RollingFeeTime(), START_TIME + 100);
    // One half-life (limit 0: the long one): 60, below the incremental 100,
    // so the incremental rate is returned.
    SetTime(100 + 43200);
    EXPECT_EQ(pool.RollingMinimumFeeRate(0).GetFee(), 100);
    EXPECT_EQ(pool.RollingFeeTime(), START_TIME + 100 + 43200);
    // Another: 30 < 50, cleared for good.
    SetTime(100 + 2 * 43200);
    // It is the stored 60 that is halved here, not the 100 returned above.
    EXPECT_EQ(pool.RollingMinimumFeeRate(0).GetFee(), 0);
    SetTime(100 + 3 * 43200);
    EXPECT_EQ(pool.RollingMinimumFeeRate(0).GetFee(), 0);
    // Raising again works from zero.
    pool.RaiseRollingFee(CFeeRate{500});
    EXPECT_EQ(pool.RollingMinimumFeeRate(0).GetFee(), 500);
}

TEST_F(MempoolLimits, RaiseOnlyGoesUp)
{
    LockGuard lock{pool.m_mutex};
    pool.RaiseRollingFee(CFeeRate{1000});
    pool.removeForBlock({});
    EXPECT_TRUE(pool.BlockSinceBump());
    // 999 is not above 1000, so neither the fee nor the flag changes. 1001 is, and it clears the
    // flag, which holds the fee still until another block.
    pool.RaiseRollingFee(CFeeRate{999});
    EXPECT_TRUE(pool.BlockSinceBump());
    pool.RaiseRollingFee(CFeeRate{1001});
    EXPECT_FALSE(pool.BlockSinceBump());
    EXPECT_EQ(pool.RollingMinimumFeeRate(0).GetFee(), 1001);
    // A fraction per 1000 counts rounded down: 1500 / 1000 vB is 1500.
    pool.RaiseRollingFee(CFeeRate{3001, 2000});
    EXPECT_EQ(pool.RollingMinimumFeeRate(0).GetFee(), 1500);
}

TEST(MempoolLimitsDeathTest, TrimStopsWhenTheGraphHasNoChunkForRemainingEntries)
{
    const auto corrupt_and_trim{[] {
        bilingual_str err;
        CTxMemPool pool{TestOptions(), err};
        LockGuard lock{pool.m_mutex};
        const auto it{AddToPool(pool, BuildTx({.inputs = {ConfirmedOutpoint(1)}}), 1000)};
        // The entry leaves the graph but stays in the pool, so at limit 0 the trim still has
        // something to remove and gets no chunk to pick.
        pool.Graph().EraseTransaction(*it);
        pool.TrimToSize(0);
    }};
    EXPECT_DEATH(corrupt_and_trim(), "Assertion `!refs.empty\\(\\)' failed");
}

} // namespace
