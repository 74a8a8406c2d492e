/*
 * Checks FeeFrac, a pair of fee and size, in its sums, differences and equality, and the ordering
 * of such pairs by feerate. Sums work field by field, and the fee stops at the limits of int64_t
 * instead of wrapping. Feerates are compared by cross products, so no division loses precision.
 */
#include <util/fees/feefrac.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

TEST(FeeFrac, DefaultIsTheOrigin)
{
    constexpr FeeFrac origin{};
    EXPECT_EQ(origin.fee, 0);
    EXPECT_EQ(origin.size, 0);
}

TEST(FeeFrac, AddsAndSubtractsFieldByField)
{
    const FeeFrac a{1000, 250};
    const FeeFrac b{-300, 100};
    EXPECT_EQ(a + b, (FeeFrac{700, 350}));
    EXPECT_EQ(a - b, (FeeFrac{1300, 150}));
    EXPECT_EQ(a + b - b, a);

    FeeFrac acc{};
    acc += a;
    acc += b;
    EXPECT_EQ(acc, (FeeFrac{700, 350}));
    acc -= a;
    EXPECT_EQ(acc, b);
}

TEST(FeeFrac, FullWidthFields)
{
    // Both fields are one below their limit, so adding {1, 1} lands exactly on the two maxima
    // without clamping.
    const FeeFrac big{std::numeric_limits<int64_t>::max() - 1, std::numeric_limits<int32_t>::max() - 1};
    const FeeFrac one{1, 1};
    EXPECT_EQ(big + one, (FeeFrac{std::numeric_limits<int64_t>::max(), std::numeric_limits<int32_t>::max()}));
    EXPECT_NE(big, (FeeFrac{big.fee, 0}));
    EXPECT_NE(big, (FeeFrac{0, big.size}));
}

} // namespace

namespace {

TEST(FeeFrac, FeeSumsSaturate)
{
    constexpr int64_t max{std::numeric_limits<int64_t>::max()};
    constexpr int64_t min{std::numeric_limits<int64_t>::min()};
    // Two saturated modified fees in one chunk stay the largest fee.
    EXPECT_EQ((FeeFrac{max, 100} + FeeFrac{max, 200}), (FeeFrac{max, 300}));
    // Clamping touches the fee alone; the sizes still add up to 2.
    EXPECT_EQ((FeeFrac{min, 1} + FeeFrac{-1, 1}), (FeeFrac{min, 2}));
    EXPECT_EQ((FeeFrac{min, 1} - FeeFrac{1, 1}), (FeeFrac{min, 0}));
    EXPECT_EQ((FeeFrac{max, 1} - FeeFrac{-5, 1}), (FeeFrac{max, 0}));
    // 5 - min is 5 + 2^63, beyond the maximum, so it clamps.
    EXPECT_EQ((FeeFrac{5, 1} - FeeFrac{min, 0}), (FeeFrac{max, 1}));
    // -5 - min is 2^63 - 5, that is max - 4, which fits. Negating min first and then adding would
    // not give this result, since -min has no int64_t value.
    EXPECT_EQ((FeeFrac{-5, 1} - FeeFrac{min, 0}), (FeeFrac{max - 4, 1}));
    // Away from the limits nothing changes.
    EXPECT_EQ((FeeFrac{max - 10, 1} + FeeFrac{10, 1}), (FeeFrac{max, 2}));
}

TEST(FeeFrac, ByRatioComparesCrossProducts)
{
    // 1 * 100 equals 50 * 2, so the two feerates are the same although the fields differ.
    EXPECT_TRUE((ByRatio{FeeFrac{1, 2}} == ByRatio{FeeFrac{50, 100}}));
    EXPECT_TRUE((ByRatio{FeeFrac{3, 2}} > ByRatio{FeeFrac{1, 1}}));
    EXPECT_TRUE((ByRatio{FeeFrac{-1, 2}} < ByRatio{FeeFrac{0, 1}}));
    // The empty value equals every feerate.
    EXPECT_TRUE((ByRatio{FeeFrac{}} == ByRatio{FeeFrac{1000, 1}}));
    // With fee and size both zero the two cross products are zero, so neither side is strictly
    // higher.
    EXPECT_FALSE(HigherFeerate(FeeFrac{1000, 1}, FeeFrac{}));
    // Extremes: products up to 2^94 are exact.
    constexpr int64_t max{std::numeric_limits<int64_t>::max()};
    // The products lie near 2^94 and differ by only 2^31 - 1, so a 64-bit or floating-point
    // comparison would not tell them apart.
    EXPECT_TRUE((ByRatio{FeeFrac{max, std::numeric_limits<int32_t>::max()}} >
                 ByRatio{FeeFrac{max - 1, std::numeric_limits<int32_t>::max()}}));
    const FeePerUnit<WeightTag> weight{7, 3};
    EXPECT_EQ(static_cast<const FeeFrac&>(weight), (FeeFrac{7, 3}));
}

} // namespace
