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
    const FeeFrac big{std::numeric_limits<int64_t>::max() - 1, std::numeric_limits<int32_t>::max() - 1};
    const FeeFrac one{1, 1};
    EXPECT_EQ(big + one, (FeeFrac{std::numeric_limits<int64_t>::max(), std::numeric_limits<int32_t>::max()}));
    EXPECT_NE(big, (FeeFrac{big.fee, 0}));
    EXPECT_NE(big, (FeeFrac{0, big.size}));
}

} // namespace
