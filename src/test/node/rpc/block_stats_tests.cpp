/*
 * Checks the helpers behind block statistics on literal inputs, with no chain or RPC server
 * involved. Tables of cases drive the median and the UTXO cost, while the other tests assert
 * single calls. A selection passes through two steps: JSON names are parsed into a set, and the
 * set becomes flags that say which kinds of work must run. The tests share no state, so their
 * order does not matter.
 */
#include <node/rpc/block_stats.h>

#include <consensus/primitives/transaction.h>
#include <consensus/script/script.h>

#include <test/fixtures/coins_test_util.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(BlockStats, TruncatedMedian)
{
    struct Case
    {
        std::vector<CAmount> values;
        CAmount median;
    };
    // Inputs may be out of order, so the middle has to be found by value: {9, 1, 5, 3} has the
    // middle pair 3 and 5, giving 4, and {100, 201} gives 301 / 2 = 150.
    const Case cases[]{
        {{}, 0},
        {{42}, 42},
        {{100, 201}, 150},
        {{100, 7, 5}, 7},
        {{9, 1, 5, 3}, 4},
        // The sum of the middle pair is halved toward zero.
        {{-3, 0}, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TruncatedMedianOf(c.values), c.median);
}

// Pairs hold a rate and a weight and are taken by ascending rate, whatever their order in the
// list. With weight 400 at each of the rates 1 and 10, the running weight 400 meets the thresholds
// 80, 200 and 400, equality included, so rate 10 serves only 600 and 720.
TEST(BlockStats, FeeRatePercentilesByWeight)
{
    using Pairs = std::vector<std::pair<CAmount, int64_t>>;
    EXPECT_EQ(WeightedFeeRatePercentiles({}, 0), (std::array<CAmount, 5>{0, 0, 0, 0, 0}));
    // Thresholds 80, 200, 400, 600 and 720 of a total weight of 800.
    EXPECT_EQ(WeightedFeeRatePercentiles(Pairs{{10, 400}, {1, 400}}, 800),
              (std::array<CAmount, 5>{1, 1, 1, 10, 10}));
    // One heavy transaction reaches every later threshold at once.
    EXPECT_EQ(WeightedFeeRatePercentiles(Pairs{{7, 900}, {3, 100}}, 1000),
              (std::array<CAmount, 5>{3, 7, 7, 7, 7}));
    // A total above the listed weights leaves the upper percentiles to the
    // highest rate.
    EXPECT_EQ(WeightedFeeRatePercentiles(Pairs{{2, 100}, {5, 100}}, 1000),
              (std::array<CAmount, 5>{2, 5, 5, 5, 5}));
}

TEST(BlockStats, UtxoEntryCostCountsTheScriptLength)
{
    struct Case
    {
        size_t script_size;
        int64_t cost;
    };
    // The cost is 48 fixed bytes plus the length prefix plus the script. The prefix grows from 1
    // to 3 bytes at 253 and to 5 at 65536: 253 + 3 + 48 = 304 and 65536 + 5 + 48 = 65589.
    for (const Case c : {Case{0, 49}, Case{25, 74}, Case{252, 301}, Case{253, 304}, Case{65535, 65586},
                         Case{65536, 65589}}) {
        const CTxOut out{1, coins_test::ScriptOfSize(c.script_size)};
        EXPECT_EQ(UtxoEntryCost(out), c.cost) << c.script_size;
    }
}

TEST(BlockStats, SelectionsSwitchOnlyTheWorkTheyNeed)
{
    const auto work{[](std::vector<std::string> names) {
        return WorkForSelection(std::set<std::string>(names.begin(), names.end()));
    }};
    // An empty selection means every statistic, so it switches all work on rather than off.
    const BlockStatsWork all{work({})};
    EXPECT_TRUE(all.median_fee && all.median_size && all.percentiles && all.inputs && all.outputs &&
                all.sizes && all.weights && all.segwit && all.expiry);

    const BlockStatsWork expiry{work({"expired_outputs"})};
    EXPECT_TRUE(expiry.expiry);
    EXPECT_FALSE(expiry.inputs || expiry.outputs || expiry.sizes || expiry.weights || expiry.segwit);

    const BlockStatsWork increase{work({"utxo_increase"})};
    EXPECT_TRUE(increase.inputs && increase.outputs);
    EXPECT_FALSE(increase.expiry || increase.median_fee || increase.weights);

    // A fee is input value minus output value and its rate divides by weight, so this one name
    // pulls in three other kinds of work.
    const BlockStatsWork percentiles{work({"feerate_percentiles"})};
    EXPECT_TRUE(percentiles.percentiles && percentiles.inputs && percentiles.outputs && percentiles.weights);
    EXPECT_FALSE(percentiles.sizes || percentiles.segwit);

    const BlockStatsWork out_total{work({"total_out"})};
    EXPECT_TRUE(out_total.outputs);
    EXPECT_FALSE(out_total.inputs);

    const BlockStatsWork segwit_size{work({"swtotal_size"})};
    EXPECT_TRUE(segwit_size.sizes && segwit_size.segwit);
    EXPECT_FALSE(segwit_size.weights);
}

TEST(BlockStats, SelectionParse)
{
    UniValue names;
    ASSERT_TRUE(names.parse_json(R"(["minfeerate", "avgfeerate", "minfeerate"])"));
    EXPECT_EQ(ParseStatsSelection(names), (std::set<std::string>{"avgfeerate", "minfeerate"}));
    // Null counts as no selection; its empty set is what switches on all work in the test above.
    EXPECT_TRUE(ParseStatsSelection(UniValue{}).empty());
    ASSERT_TRUE(names.parse_json(R"(["height", 5])"));
    EXPECT_THROW(ParseStatsSelection(names), UniValue::type_error);
}

} // namespace
