/*
 * Drives a fee rate estimator on a small test node and checks how it records mined blocks, judges
 * from those records whether the mempool can be relied on, and answers a rate from a block
 * template. Most tests write a statistics file that ends at the active tip, build an estimator
 * over it, which reads the file on construction, and then ask for estimates. Results and log lines
 * are checked together, since a cached answer and a fresh one can be equal and differ only in what
 * was logged. The node's mempool, chain and file path, and the mock clock, are shared by the steps
 * of a test, so loops over cases put back what an earlier case changed.
 */
#include <node/fees/mempool_policy_estimator.h>

#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <test/fixtures/fee_estimator_node.h>
#include <test/fixtures/file_size_limit.h>
#include <test/fixtures/log_capture.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using test_fees::AnyLineContains;
using test_fees::CountLinesContaining;
using test_fees::EstimatorNode;
using test_fees::MadeUpBlock;
using test_fees::SameRecords;
using test_fees::StatsFileBytes;
using test_fees::StatsRecord;
using test_fees::WeightOf;

namespace {

using Health = MemPoolFeeRateEstimator::MempoolHealth;

// The four failure messages are compared whole with the error of an estimate, so rewording one in
// the estimator means rewording it here.
const std::string NOT_LOADED{"mempool_policy: Mempool not loaded yet, no fee rate estimate available"};
const std::string TOO_FEW{"mempool_policy: Not enough recent block data for fee rate estimation"};
const std::string UNRELIABLE{"mempool_policy: Mempool is unreliable for fee rate estimation"};
const std::string NO_TEMPLATE{"mempool_policy: Failed to create block template for fee rate estimation"};
// Logged once for each template built. Tests count this prefix to tell a new template from an
// answer out of the cache.
const std::string TEMPLATE_LINE{"mempool_policy: conservative/economical fee rate: "};

//! The names in `folder`.
std::set<std::string> Entries(const std::filesystem::path& folder)
{
    // A set, because directory iteration has no specified order. A folder that does not exist
    // makes the iterator throw, which fails the test.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator{folder})
        names.insert(entry.path().filename().string());
    return names;
}

// Turns the estimator's own list into the plain test records that SameRecords can compare with
// literal expectations.
std::vector<StatsRecord> Records(const MemPoolFeeRateEstimator& est)
{
    return test_fees::AsRecords(est.GetMinedBlockStats());
}

/** Records from height `first` on, `count` of them, with the given weights per block. */
std::vector<StatsRecord> Consecutive(uint64_t first, uint64_t count, uint64_t mempool_weight,
                                     uint64_t block_weight)
{
    // The last height is first + count - 1: Consecutive(3, 6, 0, 1000) gives heights 3 to 8, which
    // ends at the fixture's tip. A count of 0 gives an empty list.
    std::vector<StatsRecord> out;
    for (uint64_t h = first; h < first + count; ++h)
        out.push_back({h, mempool_weight, block_weight});
    return out;
}

// Gives each test its own node with a chain of height 8, and the ways to build an estimator over
// that node's statistics file.
class MempoolEstimatorTest : public ::testing::Test
{
protected:
    // The callback is passed on to the node to adjust its mempool options; the default is an empty
    // function, which leaves them as they are.
    explicit MempoolEstimatorTest(const std::function<void(kernel::MemPoolOptions&)>& options = {})
        : m_env{8, options}
    {}

    // Every call uses the same file path, so an estimator starts with whatever an earlier step
    // left there. Remove the file first when a test needs one without records.
    std::unique_ptr<MemPoolFeeRateEstimator> Make()
    {
        return std::make_unique<MemPoolFeeRateEstimator>(m_env.StatsFile(), &m_env.Pool(), &m_env.Chainman());
    }

    /** Writes a statistics file that ends at the active tip. */
    void WriteTipFile(const std::vector<StatsRecord>& records)
    {
        // The file is accepted only if its last record has the tip's height and its closing hash
        // is the tip's, so non-empty records passed here must end at height 8.
        test_fees::WriteBytes(m_env.StatsFile(), StatsFileBytes(1, records, m_env.Tip().GetBlockHash()));
    }

    /** An estimator whose statistics are `records`, loaded from a file that
     *  ends at the tip (height 8). */
    std::unique_ptr<MemPoolFeeRateEstimator> MakeWith(const std::vector<StatsRecord>& records)
    {
        WriteTipFile(records);
        auto est{Make()};
        // Catches a refused file at once instead of as a puzzling health result later. It is
        // EXPECT because ASSERT returns without a value and cannot be used in a function that
        // returns one.
        EXPECT_TRUE(SameRecords(Records(*est), records));
        return est;
    }

    /** Six healthy low-activity blocks ending at the tip. */
    std::unique_ptr<MemPoolFeeRateEstimator> MakeHealthy() { return MakeWith(Consecutive(3, 6, 0, 1000)); }

    // Estimators keep pointers to this node's pool and chainstate manager and must be gone before
    // it is. Tests hold them as locals, which end before the fixture does.
    EstimatorNode m_env;
};

// ---- Percentiles ----------------------------------------------------------

struct PercentileCase
{
    const char* name;
    // Counted in the order given, without sorting: in "exact mark" the last chunk pays 7 per vbyte
    // against about 0.018 for the first, and still comes second.
    std::vector<node::ChunkFeerate> chunks;
    std::optional<size_t> p50_index; //!< the chunk that gives p50, none when unset
    std::optional<size_t> p75_index;
};

// The marks lie at 2,000,000 and 3,000,000 cumulative weight, at four units per vbyte. In "both
// apart" the chunks bring the sum to 2,000,000, 2,800,000, 3,200,000 and 3,600,000, so p50 is
// chunk 0 and p75 is chunk 2.
TEST(FeeRatePercentiles, MarksFallOnTheFirstChunkPastThem)
{
    const std::vector<PercentileCase> cases{
        {"empty", {}, std::nullopt, std::nullopt},
        // 499,999 vB weigh 1,999,996: not yet past the mark; the next
        // vbyte brings the weight to exactly 2,000,000, which is.
        {"exact mark", {{9000, 499'999}, {7, 1}}, 1, std::nullopt},
        // 625,000 vB weigh 2,500,000: only the first mark is passed.
        {"two and a half million", {{5000, 400'000}, {3000, 225'000}}, 1, std::nullopt},
        {"one chunk passes both", {{4000, 100}, {1000, 800'000}, {10, 10}}, 1, 1},
        {"both apart", {{8000, 500'000}, {6000, 200'000}, {4000, 100'000}, {2000, 100'000}}, 0, 2},
        // 749,999 vB weigh 2,999,996; one more vbyte passes the second mark.
        {"second mark exact", {{9, 749'999}, {1, 1}}, 0, 1},
    };
    for (const PercentileCase& c : cases) {
        const FeeRatePercentiles result{ComputeFeeRatePercentiles(c.chunks)};
        const auto expect = [&](const CFeeRate& got, const std::optional<size_t>& index, const char* mark) {
            // A mark that is not reached leaves a rate of size 0. That is how a caller tells "no
            // percentile" from a chunk that pays nothing.
            if (!index) {
                EXPECT_EQ(got.GetSize(), 0) << c.name << " " << mark;
                return;
            }
            // Fee and size are compared apart, so that the very chunk is identified and not just
            // one that pays the same rate.
            EXPECT_EQ(got.GetFee(), c.chunks[*index].fee) << c.name << " " << mark;
            EXPECT_EQ(got.GetSize(), c.chunks[*index].vsize) << c.name << " " << mark;
        };
        expect(result.p50, c.p50_index, "p50");
        expect(result.p75, c.p75_index, "p75");
    }
}

// An entry set at second 1000 is still served at 1007 and gone at 1008, and a different tip hash
// misses it at any time.
TEST(FeeRateCacheTest, ServesOneTipForSevenSeconds)
{
    SetMockTime(std::chrono::seconds{1000});
    FeeRateCache cache;
    const uint256 tip{HashFromPaddedHex("11").value()};
    const uint256 other{HashFromPaddedHex("22").value()};
    EXPECT_FALSE(cache.Get(tip));
    cache.Set(CFeeRate{3000}, CFeeRate{2000}, tip);
    ASSERT_TRUE(cache.Get(tip));
    EXPECT_EQ(cache.Get(tip)->first.GetFee(), 3000);
    EXPECT_EQ(cache.Get(tip)->second.GetFee(), 2000);
    EXPECT_FALSE(cache.Get(other));
    SetMockTime(std::chrono::seconds{1007});
    EXPECT_TRUE(cache.Get(tip));
    SetMockTime(std::chrono::seconds{1008});
    EXPECT_FALSE(cache.Get(tip));
    // The earlier entry has already expired, so a new one is needed for Clear() to have something
    // to drop; otherwise the last check would pass without it.
    cache.Set(CFeeRate{1}, CFeeRate{1}, tip);
    cache.Clear();
    EXPECT_FALSE(cache.Get(tip));
    // The mock clock outlives this test, so it is set to zero for the ones that follow.
    SetMockTime(std::chrono::seconds{0});
}

// ---- Recording blocks -----------------------------------------------------

TEST_F(MempoolEstimatorTest, BlockRecordsWeighTheBlockWithoutCoinbaseAndWhatTheMempoolHeld)
{
    auto est{Make()};
    const CTransactionRef a{test_fees::SizedTx(m_env.NextId(), 300)};
    const CTransactionRef b{test_fees::SizedTx(m_env.NextId(), 1200)};
    CMutableTransaction witness_tx{*test_fees::SizedTx(m_env.NextId(), 500)};
    // A witness makes the weight of c differ from four times its full serialized size, so a record
    // computed from size alone would be found out.
    witness_tx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(77, 0x01)};
    const CTransactionRef c{MakeTransactionRef(std::move(witness_tx))};
    const auto block{MadeUpBlock({a, b, c})};
    // The mempool held a and c; b came from elsewhere.
    est->MempoolTxsRemovedForBlock(block, {{a, 10, 300, 1}, {c, 10, 520, 1}}, 50);

    // The coinbase that the block also carries is left out of this sum, as it never was in a
    // mempool. A block of nothing else is therefore recorded with weight 0.
    const uint64_t block_weight{WeightOf(*a) + WeightOf(*b) + WeightOf(*c)};
    EXPECT_NE(WeightOf(*c), 4 * test_tx::SerializeWith(*c, TX_FORM_WITNESS).size());
    EXPECT_TRUE(SameRecords(Records(*est), {{50, WeightOf(*a) + WeightOf(*c), block_weight}}));

    // The block's hash is what a flush stores after the records.
    est->FlushMinedBlockStats();
    EXPECT_EQ(test_fees::ReadBytes(m_env.StatsFile()),
              StatsFileBytes(1, {{50, WeightOf(*a) + WeightOf(*c), block_weight}}, block->GetHash()));
}

struct RecordCase
{
    const char* name;
    std::vector<uint64_t> heights; //!< blocks recorded in this order
    std::vector<uint64_t> expected;
    // Matched as parts of a logged line, so a case may leave out the prefix.
    std::vector<std::string> lines; //!< debug lines that must appear
};

// A new block first discards the records at its own height and above, then is appended if it
// follows the last one left; after a gap the list is cleared first. For 10, 11, 12, 13, 12 the
// second 12 discards 12 and 13 and leaves 10, 11, 12. The limit of six must count only what
// remains: a repeated 6 after 1 to 6 replaces the old 6 and may not push out 1.
TEST_F(MempoolEstimatorTest, RecordsStayConsecutiveAndAtMostSix)
{
    const std::vector<RecordCase> cases{
        {"seventh drops the oldest", {10, 11, 12, 13, 14, 15, 16}, {11, 12, 13, 14, 15, 16}, {}},
        {"reorganisation replaces from the height on",
         {10, 11, 12, 13, 12},
         {10, 11, 12},
         {"mempool_policy: connected block height=12 discards tracked mined-block stats from height=12 to "
          "height=13; stale_stats=2"}},
        {"gap starts afresh",
         {10, 11, 13},
         {13},
         {"mempool_policy: clearing mined-block stats after height gap; tracked_stats=2 expected_height=12 "
          "received_height=13"}},
        {"lower height than all",
         {10, 11, 12, 5},
         {5},
         {"discards tracked mined-block stats from height=10 to height=12; stale_stats=3"}},
        {"replaced tip after six", {1, 2, 3, 4, 5, 6, 6}, {1, 2, 3, 4, 5, 6}, {}},
    };
    for (const RecordCase& c : cases) {
        // The estimator reads this path when it is built, so a file left there would give a case
        // records of its own before the first block.
        std::filesystem::remove(m_env.StatsFile());
        auto est{Make()};
        LogCapture log;
        GetGlobalLogger().EnableCategory(KzLog::ESTIMATEFEE);
        uint32_t salt{0};
        for (const uint64_t height : c.heights) {
            // Each block weighs its height in made-up transactions, so that a
            // replaced record can be told from the one before.
            const CTransactionRef tx{test_fees::SizedTx(m_env.NextId(), 100 + static_cast<int32_t>(salt))};
            // The transaction was sized with the salt before this increment, so the blocks of a
            // case carry 100, 101, 102 vB and so on, and the changing salt also keeps the blocks
            // distinct.
            est->MempoolTxsRemovedForBlock(MadeUpBlock({tx}, ++salt), {}, static_cast<unsigned int>(height));
        }
        const auto records{Records(*est)};
        std::vector<uint64_t> heights;
        for (const StatsRecord& r : records)
            heights.push_back(r.height);
        EXPECT_EQ(heights, c.expected) << c.name;
        // The last record is always the last block's.
        ASSERT_FALSE(records.empty());
        // The salt now equals the number of blocks. With five of them the last transaction has 104
        // vB and weighs 416; in the reorganisation case the discarded record of height 12 weighed
        // 408, so keeping it would fail here.
        EXPECT_EQ(records.back().block_weight, 4 * (100 + static_cast<uint64_t>(salt) - 1)) << c.name;
        for (const std::string& line : c.lines)
            EXPECT_TRUE(AnyLineContains(log, line)) << c.name << ": " << line;
    }
}

// Clearing is logged only when there was something to clear. The log is emptied between the two
// calls so that the second, on an empty list, can be seen to stay silent.
TEST_F(MempoolEstimatorTest, FailedMempoolLoadClearsTheRecords)
{
    auto est{MakeHealthy()};
    LogCapture log;
    est->MempoolLoadFailed();
    EXPECT_TRUE(est->GetMinedBlockStats().empty());
    EXPECT_TRUE(AnyLineContains(log, "mempool_policy: mempool did not load; clearing mined-block stats"));
    log.Clear();
    est->MempoolLoadFailed();
    EXPECT_FALSE(AnyLineContains(log, "mempool did not load"));
    EXPECT_EQ(est->GetMempoolHealth(), Health::INSUFFICIENT_DATA);
}

// ---- Health ---------------------------------------------------------------

struct HealthCase
{
    const char* name;
    // These go through a file accepted only at the tip, so each list ends at height 8; five
    // records therefore start at 4.
    std::vector<StatsRecord> records;
    Health expected;
    std::string line;
};

// The checks come in a fixed order: fewer than six records is insufficient data; then a total
// block weight under 4,000,000 passes as low activity without regard to coverage; only then must
// removed weight be at least 0.75 of block weight.
TEST_F(MempoolEstimatorTest, HealthFollowsCountWeightAndCoverage)
{
    // Six records of equal weight per block; totals are six times these.
    std::vector<StatsRecord> light{Consecutive(3, 6, 0, 666'666)};
    light.back().block_weight = 666'669; // 3,999,999 in total
    std::vector<StatsRecord> just_below{Consecutive(3, 6, 499'933, 666'666)};
    // The ratio 2,999,598 / 4,000,000 is about 0.7499. At exactly the minimum weight the
    // low-activity exemption no longer applies, so this fails where the lighter set passes with no
    // coverage at all.
    just_below.back().block_weight = 666'670; // 4,000,000 in total, 2,999,598 removed
    // The logged coverage is rounded to two decimals but the decision is not: 4,499,400 /
    // 6,000,000 is 0.7499, is printed as 0.75 and still fails.
    const std::vector<HealthCase> cases{
        {"five blocks", Consecutive(4, 5, 1000, 1000), Health::INSUFFICIENT_DATA,
         "mempool_policy: mempool health check failed; tracked_blocks=5 required_blocks=6"},
        {"light blocks whatever the coverage", light, Health::HEALTHY,
         "mempool_policy: mempool health check passed; low activity, total_block_weight=3999999 "
         "minimum=4000000"},
        {"coverage exactly 0.75", Consecutive(3, 6, 750'000, 1'000'000), Health::HEALTHY,
         "mempool_policy: mempool health check passed; removed_weight=4500000 total_block_weight=6000000 "
         "coverage=0.75 required_coverage=0.75"},
        {"coverage 0.7499", Consecutive(3, 6, 749'900, 1'000'000), Health::UNRELIABLE,
         "mempool_policy: mempool health check failed; removed_weight=4499400 total_block_weight=6000000 "
         "coverage=0.75 required_coverage=0.75"},
        {"coverage just below at the minimum weight", just_below, Health::UNRELIABLE,
         "mempool health check failed; removed_weight=2999598 total_block_weight=4000000"},
        {"full coverage", Consecutive(3, 6, 2'000'000, 2'000'000), Health::HEALTHY,
         "coverage=1.00 required_coverage=0.75"},
    };
    for (const HealthCase& c : cases) {
        auto est{MakeWith(c.records)};
        LogCapture log;
        GetGlobalLogger().EnableCategory(KzLog::ESTIMATEFEE);
        EXPECT_EQ(est->GetMempoolHealth(), c.expected) << c.name;
        EXPECT_TRUE(AnyLineContains(log, c.line)) << c.name;
        // An estimate must agree with the health just reported: healthy records give a rate, and
        // each of the two unhealthy states gives its own message.
        const auto estimate{est->EstimateFeeRate(true)};
        EXPECT_EQ(estimate.has_value(), c.expected == Health::HEALTHY) << c.name;
        if (!estimate.has_value()) {
            EXPECT_EQ(estimate.error().message, c.expected == Health::UNRELIABLE ? UNRELIABLE : TOO_FEW)
                << c.name;
        }
    }
}

// ---- Estimates ------------------------------------------------------------

TEST_F(MempoolEstimatorTest, FailuresCarryTheSourceTargetAndReason)
{
    struct Case
    {
        const char* name;
        // Takes the pointer by reference because a setup creates the estimator itself, and in two
        // cases then changes the node beneath it.
        std::function<void(std::unique_ptr<MemPoolFeeRateEstimator>&)> setup;
        std::string message;
    };
    const std::vector<Case> cases{
        {"mempool not loaded",
         [&](auto& est) {
             // The records are made healthy first, so that the load flag is the only thing left
             // that can stop the estimate.
             est = MakeHealthy();
             m_env.Pool().SetInitialLoadFinished(false);
         },
         NOT_LOADED},
        {"no records", [&](auto& est) { est = Make(); }, TOO_FEW},
        {"unreliable", [&](auto& est) { est = MakeWith(Consecutive(3, 6, 0, 1'000'000)); }, UNRELIABLE},
        // The assembler refuses to build on a chain whose recycle index is
        // known to be broken.
        {"template fails",
         [&](auto& est) {
             // The template is reached only after the health check has passed, so this case needs
             // healthy records as well.
             est = MakeHealthy();
             m_env.Chainman().m_recycle_corrupted = true;
         },
         NO_TEMPLATE},
    };
    for (const Case& c : cases) {
        // Without this, "no records" would load the six records written for the case before it.
        std::filesystem::remove(m_env.StatsFile());
        std::unique_ptr<MemPoolFeeRateEstimator> est;
        c.setup(est);
        // Asking twice also shows that a failed attempt leaves nothing in the cache for the second
        // call to return.
        for (const bool conservative : {true, false}) {
            const auto result{est->EstimateFeeRate(conservative)};
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error().source, FeeSource::MempoolPolicy) << c.name;
            EXPECT_EQ(result.error().target, 2) << c.name;
            EXPECT_EQ(result.error().feerate.GetFee(), 0) << c.name;
            EXPECT_EQ(result.error().message, c.message) << c.name;
        }
        // All cases share one node. Both flags go back so that each later case fails for its own
        // reason alone.
        m_env.Pool().SetInitialLoadFinished(true);
        m_env.Chainman().m_recycle_corrupted = false;
    }
}

// An empty template reaches neither weight mark, so both percentiles stay unset and the floor is
// answered as a success, not as an error.
TEST_F(MempoolEstimatorTest, EmptyMempoolAnswersTheMinimumRelayRate)
{
    auto est{MakeHealthy()};
    for (const bool conservative : {true, false}) {
        const auto result{est->EstimateFeeRate(conservative)};
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->source, FeeSource::MempoolPolicy);
        EXPECT_EQ(result->target, 2);
        // The default minimum relay rate, 100 per 1000 vB; no rolling fee.
        EXPECT_EQ(result->feerate, CFeeRate{100});
    }
}

// Sets the relay minimum to 700, away from the default of 100, so that a floor not taken from the
// pool's options would show.
class RaisedFloorTest : public MempoolEstimatorTest
{
protected:
    RaisedFloorTest()
        : MempoolEstimatorTest{[](kernel::MemPoolOptions& o) { o.min_relay_fee_rate = CFeeRate{700}; }}
    {}
};

// The floor stands in only for a percentile that is missing; it does not lift one that exists. The
// pool goes from empty, to a raised rolling fee, to a light template, and at last to one that
// passes the first mark.
TEST_F(RaisedFloorTest, FloorIsTheHigherOfRollingAndRelayMinimum)
{
    auto est{MakeHealthy()};
    // Eight seconds outlast the seven an answer is cached. Without the step, changes made to the
    // pool between calls would stay unseen, as the tip never moves here.
    const auto conservative = [&] {
        // Each check is on a fresh template.
        SetMockTime(std::chrono::seconds{GetTimeSeconds() + 8});
        const auto result{est->EstimateFeeRate(true)};
        EXPECT_TRUE(result.has_value());
        // A failed estimate has already been reported above; returning a default rate avoids
        // reading a value that is not there.
        return result.has_value() ? result->feerate : CFeeRate{};
    };
    EXPECT_EQ(conservative(), CFeeRate{700});
    {
        // The inner braces release the pool's mutex before the next estimate is asked for.
        LockGuard lock{m_env.Pool().m_mutex};
        m_env.Pool().RaiseRollingFee(CFeeRate{2500});
    }
    // Read back from the pool, so the expectation is the rate the pool reports and not the 2500
    // handed in.
    const CFeeRate rolling{
        m_env.Pool().RollingMinimumFeeRate(static_cast<uint64_t>(m_env.Pool().Options().size_limit_bytes))};
    // If the rolling rate did not exceed 700, the next check could not tell which of the two
    // minimums was answered.
    ASSERT_GT(rolling, CFeeRate{700});
    EXPECT_EQ(conservative(), rolling);
    // A light template still answers the floor; a percentile below the
    // floor is used as it is.
    m_env.AddTx(1000, 200);
    EXPECT_EQ(conservative(), rolling);
    // With the small one already there this makes 501,000 vB, a weight of 2,004,000, which passes
    // the first mark. Everything pays 200 per 1000 vB, so 200 is answered although the relay
    // minimum is 700.
    for (int i = 0; i < 5; ++i)
        m_env.AddTx(100'000, 20'000);
    EXPECT_EQ(conservative(), CFeeRate(20'000, 100'000));
}

/** One mempool transaction of a test template. */
struct PoolTx
{
    int32_t vsize;
    CAmount fee;
};

/** The two answers computed from the transactions alone: sorted by fee rate,
 *  highest first, the first whose cumulative weight exceeds 1,999,999 and
 *  2,999,999, else the floor. */
std::pair<CFeeRate, CFeeRate> ExpectedAnswers(std::vector<PoolTx> txs, const CFeeRate& floor)
{
    // Cross-multiplying in 128 bits orders the rates exactly, with no division to round. It tells
    // apart 99,999 for 100,000 vB and 99,998 for 99,999 vB: the products are 9,999,800,001 and
    // 9,999,800,000.
    std::sort(txs.begin(), txs.end(), [](const PoolTx& a, const PoolTx& b) {
        return static_cast<__int128>(a.fee) * b.vsize > static_cast<__int128>(b.fee) * a.vsize;
    });
    // Each transaction counts as a chunk of its own, which matches the template only while the
    // transactions of a case do not depend on one another.
    std::optional<CFeeRate> p50, p75;
    int64_t weight{0};
    for (const PoolTx& tx : txs) {
        weight += 4 * int64_t{tx.vsize};
        if (!p50 && weight >= 2'000'000) p50 = CFeeRate{tx.fee, tx.vsize};
        if (!p75 && weight >= 3'000'000) p75 = CFeeRate{tx.fee, tx.vsize};
    }
    return {p50.value_or(floor), p75.value_or(floor)};
}

// Compares the estimator with a separate calculation that uses neither the mempool nor the
// assembler.
TEST_F(MempoolEstimatorTest, AnswersComeFromTheTemplateChunksAtTheWeightMarks)
{
    struct Case
    {
        const char* name;
        std::vector<PoolTx> txs;
    };
    // Each tier weighs 400,000. From the highest rate down, the fifth brings the sum to 2,000,000
    // and the eighth to 3,200,000, so the answers are 4000 and 1000 per 1000 vB.
    std::vector<PoolTx> tiers;
    // Eight tiers of 100,000 vB at 1000 to 8000 per 1000 vB, added lowest
    // rate first so that the order of addition is not the answer.
    for (int tier = 1; tier <= 8; ++tier)
        tiers.push_back({100'000, 100 * tier * 1000});
    // These total 720,542 vB, a weight of 2,882,168, so only the first mark is reached. The
    // seventh by rate, 77,778 for 77,777 vB, takes the sum from 442,766 to 520,543 vB and is the
    // conservative answer; the economical one is the floor.
    std::vector<PoolTx> mixed{{99'000, 1'234'567}, {60'000, 61'000},  {98'765, 300'000},
                              {100'000, 99'999},   {45'001, 450'001}, {90'000, 180'000},
                              {77'777, 77'778},    {99'999, 99'998},  {50'000, 75'000}};
    // In the third case the fifth transaction reaches 2,000,000, giving 5000 per 1000 vB, and the
    // total stops at 2,500,000, so the economical answer is the floor. In "light" both are.
    const std::vector<Case> cases{
        {"eight tiers", tiers},
        {"uneven sizes and rates", mixed},
        {"two and a half million weight",
         {{100'000, 900'000},
          {100'000, 800'000},
          {100'000, 700'000},
          {100'000, 600'000},
          {100'000, 500'000},
          {100'000, 400'000},
          {25'000, 50'000}}},
        {"light", {{1000, 5000}, {2000, 3000}}},
    };
    for (const Case& c : cases) {
        {
            LockGuard lock{m_env.Pool().m_mutex};
            // The transactions are collected first because removal changes the very pool being
            // walked. The shared pointers also keep each one alive while its entry is removed.
            std::vector<CTransactionRef> all;
            for (const auto& entry : m_env.Pool().AllEntries())
                all.push_back(entry.get().GetSharedTx());
            for (const CTransactionRef& tx : all)
                m_env.Pool().RemoveWithDescendants(*tx, MemPoolRemovalReason::CONFLICT);
        }
        for (const PoolTx& tx : c.txs)
            m_env.AddTx(tx.vsize, tx.fee);
        std::filesystem::remove(m_env.StatsFile());
        // A new estimator starts with an empty cache. Reusing one would return the previous case's
        // answers, as neither the clock nor the tip moves between cases.
        auto est{MakeHealthy()};
        const auto [conservative, economical]{ExpectedAnswers(c.txs, CFeeRate{100})};
        const auto c_result{est->EstimateFeeRate(true)};
        const auto e_result{est->EstimateFeeRate(false)};
        ASSERT_TRUE(c_result.has_value() && e_result.has_value()) << c.name;
        EXPECT_EQ(c_result->feerate, conservative) << c.name;
        EXPECT_EQ(e_result->feerate, economical) << c.name;
        EXPECT_EQ(c_result->target, 2);
        EXPECT_EQ(e_result->target, 2);
    }
}

TEST_F(MempoolEstimatorTest, OneTemplateServesSevenSecondsOnOneTip)
{
    // Eight of these weigh 3,200,000 and pass both marks, so the conservative and economical
    // answers are the same rate and neither falls back to the floor.
    for (int i = 0; i < 8; ++i)
        m_env.AddTx(100'000, 500'000);
    auto est{MakeHealthy()};
    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::ESTIMATEFEE);
    const auto answer = [&](bool conservative) {
        const auto result{est->EstimateFeeRate(conservative)};
        EXPECT_TRUE(result.has_value());
        return result.has_value() ? result->feerate : CFeeRate{};
    };
    const CFeeRate old_rate{500'000, 100'000};
    const CFeeRate new_rate{1'000'000, 100'000};
    EXPECT_EQ(answer(true), old_rate);
    EXPECT_EQ(CountLinesContaining(log, TEMPLATE_LINE), 1u);
    EXPECT_TRUE(AnyLineContains(log, TEMPLATE_LINE + "5000/5000 pel/kvB"));

    // Better-paying transactions arrive that would fill both marks; for
    // seven seconds the cached answers stand, both from the one template.
    for (int i = 0; i < 8; ++i)
        m_env.AddTx(100'000, 1'000'000);
    SetMockTime(std::chrono::seconds{GetTimeSeconds() + 7});
    // The economical rate is asked for here for the first time, yet no template is built: both
    // rates were stored when the conservative one was computed.
    EXPECT_EQ(answer(false), old_rate);
    EXPECT_EQ(answer(true), old_rate);
    EXPECT_EQ(CountLinesContaining(log, TEMPLATE_LINE), 1u);

    // Past seven seconds a new template is built.
    SetMockTime(std::chrono::seconds{GetTimeSeconds() + 1});
    EXPECT_EQ(answer(true), new_rate);
    EXPECT_EQ(answer(false), new_rate);
    EXPECT_EQ(CountLinesContaining(log, TEMPLATE_LINE), 2u);
    EXPECT_TRUE(AnyLineContains(log, TEMPLATE_LINE + "10000/10000 pel/kvB"));

    // A recorded block ends the cache at once.
    est->MempoolTxsRemovedForBlock(MadeUpBlock({}), {}, 9);
    // Height 9 follows 8, so records 4 to 9 remain and the estimator stays healthy. The chain
    // itself still ends at 8 and the clock stands still, so the template built next is due to the
    // recorded block alone.
    EXPECT_EQ(est->GetMempoolHealth(), MemPoolFeeRateEstimator::MempoolHealth::HEALTHY);
    EXPECT_EQ(answer(true), new_rate);
    EXPECT_EQ(CountLinesContaining(log, TEMPLATE_LINE), 3u);

    // So does a new tip.
    EXPECT_EQ(answer(true), new_rate);
    // The count stays at 3 because this repeat came from the cache, which makes the new tip the
    // only cause of the rise to 4 below.
    EXPECT_EQ(CountLinesContaining(log, TEMPLATE_LINE), 3u);
    // Moves the tip without telling the estimator of a block; the cache misses because its entry
    // is tied to the old tip's hash.
    m_env.Chain().Extend(1);
    EXPECT_EQ(answer(true), new_rate);
    EXPECT_EQ(CountLinesContaining(log, TEMPLATE_LINE), 4u);
}

// ---- The statistics file --------------------------------------------------

TEST_F(MempoolEstimatorTest, StatisticsSurviveARestartOnTheSameTip)
{
    auto est{Make()};
    std::vector<StatsRecord> expected;
    // Real blocks of the active chain are used, ending at the tip, because the hash flushed with
    // the last one is checked against the tip on the next start.
    for (int height = 3; height <= 8; ++height) {
        const auto block{m_env.ActiveBlock(height)};
        std::vector<RemovedMempoolTransactionInfo> removed;
        uint64_t block_weight{0};
        // Index 0 is the coinbase, which the record leaves out.
        for (size_t i = 1; i < block->vtx.size(); ++i)
            block_weight += WeightOf(*block->vtx[i]);
        // Pretend the mempool held one made-up transaction of the block.
        const CTransactionRef held{test_fees::SizedTx(m_env.NextId(), 200 + height)};
        removed.push_back({held, 1000, 200 + height, 1});
        est->MempoolTxsRemovedForBlock(block, removed, static_cast<unsigned int>(height));
        // The mempool weight is summed from the removed list as given, even though this
        // transaction is not in the block at all.
        expected.push_back({static_cast<uint64_t>(height), WeightOf(*held), block_weight});
    }
    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::ESTIMATEFEE);
    est->FlushMinedBlockStats();
    EXPECT_TRUE(AnyLineContains(log, "mempool_policy: mined-block stats flushed to "));
    EXPECT_EQ(test_fees::ReadBytes(m_env.StatsFile()),
              StatsFileBytes(1, expected, m_env.Tip().GetBlockHash()));

    // Destroys the first estimator, so that the second can know the records only from the file.
    est.reset();
    auto again{Make()};
    EXPECT_TRUE(SameRecords(Records(*again), expected));
    EXPECT_TRUE(AnyLineContains(log, "mempool_policy: mined-block stats successfully read from "));
}

TEST_F(MempoolEstimatorTest, UnacceptableFilesAreIgnoredWithTheirWarning)
{
    const uint256 tip{m_env.Tip().GetBlockHash()};
    const std::string tip_hex{tip.ToReversedHex()};
    // Each warning names the file it ignores.
    const std::string file{fs::PathToUtf8(m_env.StatsFile())};
    // Used in two cases: with records that truly end at height 7, and with records that end at
    // height 8 but name the wrong block. Height and hash must both match.
    const uint256 parent{m_env.Tip().pprev->GetBlockHash()};
    std::vector<uint8_t> truncated{StatsFileBytes(1, Consecutive(3, 6, 1, 1), tip)};
    // The hash comes last in the file, so one missing byte cuts into it while the records before
    // it are whole; the file must still be refused entirely.
    truncated.resize(truncated.size() - 1);
    std::vector<StatsRecord> broken{Consecutive(3, 6, 1, 1)};
    // The heights become 3, 4, 5, 6, 9, 8, so reading stops at the fifth, where 7 was due.
    broken[4].height = 9;
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string warning;
    };
    // Each file is meant to break one rule. The seven records, for instance, run from 2 to 8 and
    // end at the tip with the right hash, so only their number is wrong.
    const std::vector<Case> cases{
        {"version 2", StatsFileBytes(2, Consecutive(3, 6, 1, 1), tip),
         "mempool_policy: version of file " + file + " not supported; continuing anyway"},
        {"truncated", truncated,
         "mempool_policy: Unable to read mined-block stats from " + file + " (non-fatal)"},
        {"empty file", {}, "mempool_policy: Unable to read mined-block stats from " + file + " (non-fatal)"},
        {"seven records", StatsFileBytes(1, Consecutive(2, 7, 1, 1), tip),
         "mempool_policy: Number of previously mined blocks read exceeds the maximum of 6; ignoring file " +
             file},
        {"non-consecutive", StatsFileBytes(1, broken, tip),
         "mempool_policy: Non-consecutive block heights read, expected height 7 but found 9; ignoring file " +
             file},
        {"one block below the tip", StatsFileBytes(1, Consecutive(2, 6, 1, 1), parent),
         "mempool_policy: Mined-block stats read end at height 7 block " + parent.ToReversedHex() +
             ", but the active chain tip is height 8 block " + tip_hex + "; ignoring file " + file},
        {"right height, wrong block", StatsFileBytes(1, Consecutive(3, 6, 1, 1), parent),
         "mempool_policy: Mined-block stats read end at height 8 block " + parent.ToReversedHex() +
             ", but the active chain tip is height 8 block " + tip_hex + "; ignoring file " + file},
    };
    for (const Case& c : cases) {
        test_fees::WriteBytes(m_env.StatsFile(), c.bytes);
        LogCapture log;
        auto est{Make()};
        EXPECT_TRUE(est->GetMinedBlockStats().empty()) << c.name;
        EXPECT_TRUE(AnyLineContains(log, c.warning)) << c.name;
        EXPECT_FALSE(AnyLineContains(log, "successfully read")) << c.name;
        // An ignored file does not replace what the estimator already holds.
        est->MempoolTxsRemovedForBlock(MadeUpBlock({}), {}, 40);
        AutoFile file{fs::OpenFile(m_env.StatsFile(), "rb")};
        // A refused read must leave the list alone: the lone record of height 40, whose weights
        // are 0 because the block has only a coinbase, is still there.
        EXPECT_FALSE(est->Read(file)) << c.name;
        EXPECT_TRUE(SameRecords(Records(*est), {{40, 0, 0}})) << c.name;
    }
}

// A statistics file of another version, or one that does not read, is moved
// aside to a free ".bak" name before the save takes its name; a file of the
// node's format that only does not fit the tip is not.
TEST_F(MempoolEstimatorTest, UnreadableFilesAreMovedAsideAndKept)
{
    const uint256 tip{m_env.Tip().GetBlockHash()};
    std::vector<uint8_t> truncated{StatsFileBytes(1, Consecutive(3, 6, 1, 1), tip)};
    truncated.resize(truncated.size() - 1);
    const std::string file{fs::PathToUtf8(m_env.StatsFile())};
    const fs::path bak{file + ".bak"};
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        bool moved;
    };
    const std::vector<Case> cases{
        {"version 2", StatsFileBytes(2, Consecutive(3, 6, 1, 1), tip), true},
        {"truncated", truncated, true},
        {"one block below the tip",
         StatsFileBytes(1, Consecutive(2, 6, 1, 1), m_env.Tip().pprev->GetBlockHash()), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The backup name must be free again for each case, as the expected log line names exactly
        // this path.
        fs::remove(bak);
        test_fees::WriteBytes(m_env.StatsFile(), c.bytes);
        LogCapture log;
        auto est{Make()};
        // Comparing with the flag checks both ways: the line must appear when the file is moved
        // and must be absent when it is not.
        EXPECT_EQ(AnyLineContains(log, "Moved the unreadable mempool policy estimator file " + file + " to " +
                                           fs::PathToUtf8(bak) + "; new ones take its place."),
                  c.moved);
        EXPECT_EQ(fs::exists(bak), c.moved);
        est->FlushMinedBlockStats();
        // Holds for every case: the flush takes over the file name even when the old file was not
        // moved, so the contents of a file that only missed the tip are replaced.
        EXPECT_NE(test_fees::ReadBytes(m_env.StatsFile()), c.bytes);
        if (c.moved) {
            EXPECT_EQ(test_fees::ReadBytes(bak), c.bytes);
        }
    }
}

TEST_F(MempoolEstimatorTest, FileWithoutRecordsIsAcceptedOnAnyTip)
{
    // With no records there is no last block to match against the tip, so a hash unknown to the
    // chain is no reason to refuse the file.
    const uint256 elsewhere{HashFromPaddedHex("abcdef").value()};
    test_fees::WriteBytes(m_env.StatsFile(), StatsFileBytes(1, {}, elsewhere));
    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::ESTIMATEFEE);
    auto est{Make()};
    EXPECT_TRUE(est->GetMinedBlockStats().empty());
    EXPECT_TRUE(AnyLineContains(log, "mempool_policy: mined-block stats successfully read from "));
    // The hash read is kept and written back.
    est->FlushMinedBlockStats();
    EXPECT_EQ(test_fees::ReadBytes(m_env.StatsFile()), StatsFileBytes(1, {}, elsewhere));
}

TEST_F(MempoolEstimatorTest, MissingFileAndFailedWritesOnlyLog)
{
    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::ESTIMATEFEE);
    {
        auto est{Make()};
        EXPECT_TRUE(AnyLineContains(log, "mempool_policy: " + fs::PathToUtf8(m_env.StatsFile()) +
                                             " does not exist. Continuing anyway"));
    }

    // The directory cannot be made: a file stands where it should be.
    const std::filesystem::path blocked_dir{m_env.Dir() / "blocked"};
    // An ordinary file at this path makes creating a directory of the same name fail.
    test_fees::WriteBytes(blocked_dir, {1});
    {
        MemPoolFeeRateEstimator est{blocked_dir / "stats.dat", &m_env.Pool(), &m_env.Chainman()};
        est.FlushMinedBlockStats();
        EXPECT_TRUE(
            AnyLineContains(log, "mempool_policy: failed to create mempool policy estimator directory " +
                                     fs::PathToUtf8(blocked_dir) + ": "));
        EXPECT_TRUE(AnyLineContains(log, ". Continuing anyway"));
    }
    // The file cannot be opened: beside a file whose name is as long as the
    // file system allows, the longer name of the new file written first is
    // refused.
    const std::filesystem::path blocked_new{m_env.Dir() / "fees2" / std::string(255, 's')};
    {
        MemPoolFeeRateEstimator est{blocked_new, &m_env.Pool(), &m_env.Chainman()};
        est.FlushMinedBlockStats();
        EXPECT_TRUE(AnyLineContains(log, "mempool_policy: unable to open " + fs::PathToUtf8(blocked_new) +
                                             " for writing: File name too long (36). Continuing anyway"));
        // The flush did create the directory, and the refused open left nothing in it.
        EXPECT_TRUE(std::filesystem::is_empty(m_env.Dir() / "fees2"));
    }
    // The new file cannot replace the old one: a directory stands there.
    const std::filesystem::path dir_as_file{m_env.Dir() / "fees3" / "stats.dat"};
    std::filesystem::create_directories(dir_as_file);
    {
        MemPoolFeeRateEstimator est{dir_as_file, &m_env.Pool(), &m_env.Chainman()};
        est.FlushMinedBlockStats();
        EXPECT_TRUE(AnyLineContains(log, "mempool_policy: Unable to write mined-block stats to " +
                                             fs::PathToUtf8(dir_as_file) +
                                             ": Is a directory (21) (non-fatal)"));
        // The new file was written in full before the replacement failed, so it has to be deleted
        // again; only the directory in its way remains.
        EXPECT_EQ(Entries(m_env.Dir() / "fees3"), std::set<std::string>{"stats.dat"});
    }
}

TEST_F(MempoolEstimatorTest, FailedFlushKeepsTheFileItReplaces)
{
    const std::vector<StatsRecord> three{Consecutive(6, 3, 1, 1)};
    auto est{MakeWith(three)};
    const std::vector<uint8_t> before{test_fees::ReadBytes(m_env.StatsFile())};
    ASSERT_EQ(before, StatsFileBytes(1, three, m_env.Tip().GetBlockHash()));
    // Six records make a longer file than the disk lets the process write.
    const auto six{Consecutive(3, 6, 1, 1)};
    est = MakeWith(six);
    // MakeWith has just written the six records to disk. Putting the shorter file back leaves six
    // records in memory and three on disk, so the next flush has to grow the file.
    test_fees::WriteBytes(m_env.StatsFile(), before);
    LogCapture log;
    {
        // The limit is the size of the three-record file, which the six-record one exceeds partway
        // through writing. It ends with the braces, before the files are read back.
        FileSizeLimit limit{before.size()};
        est->FlushMinedBlockStats();
    }
    EXPECT_TRUE(AnyLineContains(log, "mempool_policy: Unable to write mined-block stats to " +
                                         fs::PathToUtf8(m_env.StatsFile()) +
                                         ": File too large (27) (non-fatal)"));
    // The old contents survive because the data goes to a separate file that takes the real name
    // only once complete. Writing in place would have destroyed them here.
    EXPECT_EQ(test_fees::ReadBytes(m_env.StatsFile()), before);
    EXPECT_EQ(Entries(m_env.StatsFile().parent_path()),
              std::set<std::string>{"mempool_policy_estimator.dat"});
    // Without the limit the longer file replaces it whole.
    est->FlushMinedBlockStats();
    EXPECT_EQ(test_fees::ReadBytes(m_env.StatsFile()), StatsFileBytes(1, six, m_env.Tip().GetBlockHash()));
}

} // namespace

namespace {

// Three readers ask for estimates and records while this thread records blocks, flushes and
// extends the chain; a record list seen half changed would show as a gap or as more than six
// entries.
TEST_F(MempoolEstimatorTest, EstimatesRecordsAndFlushesRunTogether)
{
    for (int i = 0; i < 8; ++i)
        m_env.AddTx(100'000, 300'000);
    auto est{MakeHealthy()};
    std::atomic<bool> stop{false};
    // The threads only count what they see; the checks are made after they have been joined.
    std::atomic<int> answered{0};
    std::atomic<int> bad_lists{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        // The index is captured by value because the loop variable changes while the thread runs.
        // Everything else is captured by reference and outlives the threads, which are joined
        // before the test returns.
        readers.emplace_back([&, t] {
            while (!stop.load()) {
                const auto result{est->EstimateFeeRate(t % 2 == 0)};
                // A failed estimate is not counted as wrong: after a gap the list starts afresh,
                // and until six blocks have followed there is not enough data. Both marks fall in
                // the one rate the pool holds, so either mode gives the same answer.
                if (result.has_value() && result->feerate == CFeeRate(300'000, 100'000)) ++answered;
                const auto stats{est->GetMinedBlockStats()};
                bool consecutive{stats.size() <= 6};
                // Starting at 1 means an empty list is never indexed and counts as consecutive.
                for (size_t i = 1; i < stats.size(); ++i)
                    consecutive = consecutive && stats[i].block_height == stats[0].block_height + i;
                if (!consecutive) ++bad_lists;
            }
        });
    }
    // Blocks arrive, with an occasional reorganisation, while the tip also
    // moves and the file is written.
    for (unsigned int h = 9; h < 60; ++h) {
        // At h = 10 the height passed is 8, which replaces 8 and 9; the 11 that follows is then a
        // gap and clears the list. The same happens at every tenth step, so discarding and
        // clearing both run against the readers.
        est->MempoolTxsRemovedForBlock(MadeUpBlock({}, h), {}, h % 10 == 0 ? h - 2 : h);
        if (h % 7 == 0) est->FlushMinedBlockStats();
        if (h % 17 == 0) m_env.Chain().Extend(1);
    }
    // Let the readers see a healthy record once more before stopping.
    for (unsigned int h = 60; h < 66; ++h)
        est->MempoolTxsRemovedForBlock(MadeUpBlock({}, h), {}, h);
    // Uses the real steady clock, since the mock one does not advance by itself. The wait ends
    // after 30 seconds at the latest, so a failure is reported instead of hanging.
    const auto give_up{std::chrono::steady_clock::now() + std::chrono::seconds{30}};
    while (answered.load() == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
    // Must come before the joins, as the readers loop until they see it.
    stop = true;
    for (std::thread& thread : readers)
        thread.join();
    EXPECT_EQ(bad_lists.load(), 0);
    EXPECT_GT(answered.load(), 0);
}

} // namespace
