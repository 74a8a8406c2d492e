#include <node/fees/fee_filter_quantizer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <set>
#include <vector>

namespace {

/** The set of values, built here by its definition: 0, then half the base
 *  rate (at least 1), each next one 10% higher, up to 10000000. */
std::vector<double> Steps(CAmount base_per_kvb)
{
    std::vector<double> steps{0};
    for (double v = std::max<CAmount>(1, base_per_kvb / 2); v <= 1e7; v *= 1.1)
        steps.push_back(v);
    return steps;
}

/** Every distinct result of many draws for one fee. */
std::set<CAmount> Results(FeeFilterQuantizer& q, CAmount fee, int draws = 300)
{
    std::set<CAmount> out;
    for (int i = 0; i < draws; ++i)
        out.insert(q.Quantize(fee));
    return out;
}

} // namespace

TEST(FeeFilterQuantizerTest, ResultsStayWithinTheBucketOfTheFee)
{
    FastRandomContext rng{/*deterministic=*/true};
    FeeFilterQuantizer q{CFeeRate{100}, rng};
    const std::vector<double> steps = Steps(100);
    ASSERT_EQ(steps.size(), 130u);
    // A fee between two values gives one of them; a fee on a value gives it
    // or the one below.
    for (CAmount fee : {1, 49, 50, 51, 55, 56, 1000, 12345, 999999, 9936505, 9936506}) {
        const auto upper = std::lower_bound(steps.begin(), steps.end(), static_cast<double>(fee));
        ASSERT_NE(upper, steps.end());
        const std::set<CAmount> expected{static_cast<CAmount>(*upper), static_cast<CAmount>(*(upper - 1))};
        EXPECT_EQ(Results(q, fee), expected) << fee;
    }
}

TEST(FeeFilterQuantizerTest, EndsOfTheSet)
{
    FastRandomContext rng{true};
    FeeFilterQuantizer q{CFeeRate{100}, rng};
    for (CAmount fee : {0, -1, -1000000})
        EXPECT_EQ(Results(q, fee), std::set<CAmount>{0}) << fee;
    for (CAmount fee : std::initializer_list<CAmount>{9936507, 10000000, 2100000000000000}) {
        EXPECT_EQ(Results(q, fee), std::set<CAmount>{9936506}) << fee;
    }
}

TEST(FeeFilterQuantizerTest, UpperValueIsKeptAboutOneThirdOfTheTime)
{
    FastRandomContext rng{true};
    FeeFilterQuantizer q{CFeeRate{100}, rng};
    int kept = 0;
    const int draws = 30000;
    for (int i = 0; i < draws; ++i)
        kept += q.Quantize(55) == 55;
    EXPECT_NEAR(static_cast<double>(kept) / draws, 1.0 / 3, 0.02);
}

TEST(FeeFilterQuantizerTest, TinyBaseRatesStartAtOne)
{
    for (CAmount base : {0, 1, 2, 3}) {
        FastRandomContext rng{true};
        FeeFilterQuantizer q{CFeeRate{base}, rng};
        EXPECT_EQ(Results(q, 1), (std::set<CAmount>{0, 1})) << base;
        // 1, 1.1, 1.21, ...: a fee of 2 lies above 1.9487 and at or below
        // 2.1435, truncated to 2.
        const std::vector<double> steps = Steps(base);
        const auto upper = std::lower_bound(steps.begin(), steps.end(), 2.0);
        EXPECT_EQ(Results(q, 2),
                  (std::set<CAmount>{static_cast<CAmount>(*(upper - 1)), static_cast<CAmount>(*upper)}));
    }
    FastRandomContext rng{true};
    FeeFilterQuantizer q{CFeeRate{4}, rng};
    EXPECT_EQ(Results(q, 2), (std::set<CAmount>{0, 2}));
}
