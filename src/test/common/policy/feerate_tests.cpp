/*
 * Checks CFeeRate, a fee held over a size, against fixed tables, edge values and a randomized
 * exact model. FeeForSize is expected to round up and FeePerKvb to round down, and FormatText is
 * expected to print the per-kvB figure in two units. The parameterized suites feed case structs
 * into one test body each, while the random test recomputes both roundings in 128-bit integers
 * with FloorDiv and CeilDiv. Further tests pin the empty rate, the ordering by cross products, the
 * clamping at the CAmount limits and the abort on an unknown text form.
 */
#include <common/policy/feerate.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace {

// Exact floor and ceiling of num / den (den > 0), independent of the code
// under test's two paths.
__int128 FloorDiv(__int128 num, __int128 den)
{
    // C++ division truncates toward zero, so only a negative quotient with a remainder has to step
    // down: -1000 / 3 gives -333 with remainder -1 and becomes -334.
    __int128 q = num / den;
    if (num % den != 0 && num < 0) --q;
    return q;
}
// Rounding down the negated value and negating back rounds up: for -5 / 2, FloorDiv(5, 2) is 2, so
// the result is -2.
__int128 CeilDiv(__int128 num, __int128 den) { return -FloorDiv(-num, den); }

TEST(CFeeRate, EmptyRate)
{
    const CFeeRate def;
    EXPECT_EQ(def.GetFee(), 0);
    EXPECT_EQ(def.GetSize(), 0);
    for (const int32_t size : {0, 5}) {
        // The two loop values give sizes 0 and -5; both must collapse to the same state as the
        // default rate, with the fee of 1000 discarded.
        const CFeeRate r{1000, size == 0 ? 0 : -size};
        EXPECT_EQ(r.GetFee(), 0) << "the fee is dropped with a non-positive size";
        EXPECT_EQ(r.GetSize(), 0);
    }
    const CFeeRate empty{1000, 0};
    for (const int32_t size : {0, 1, 1000, std::numeric_limits<int32_t>::max()}) {
        EXPECT_EQ(empty.FeeForSize(size), 0) << size;
    }
}

TEST(CFeeRate, EmptyRateHasZeroPerKvbAndZeroText)
{
    // The per-kvB amount divides by the size; the empty rate has none and
    // must give the zero rate's values rather than dividing by zero.
    const CFeeRate empty{-7, 0};
    EXPECT_EQ(empty.FeePerKvb(), 0);
    EXPECT_EQ(empty.FormatText(FeeRateText::PER_KVB), "0.00000000 KZQ/kvB");
    EXPECT_EQ(empty.FormatText(FeeRateText::PER_VB), "0.000 pel/vB");
    EXPECT_EQ(CFeeRate{}.FeePerKvb(), 0);
}

TEST(CFeeRate, PerKvbConstruction)
{
    // The one-argument form fixes the size at 1000, so 100 means 100 per 1000 and a size of 250
    // costs exactly 25.
    const CFeeRate r{100};
    EXPECT_EQ(r.GetFee(), 100);
    EXPECT_EQ(r.GetSize(), 1000);
    EXPECT_EQ(r.FeePerKvb(), 100);
    EXPECT_EQ(r.FeeForSize(250), 25);
    EXPECT_EQ(CFeeRate{uint32_t{5}}.GetFee(), 5);
}

// One row: the rate is fee / size and `query` is the size being priced. `expected` is fee * query
// / size rounded up, except that a negative rate with a nonzero query gives at most -1, never 0.
struct FeeCase {
    CAmount fee;
    int32_t size;
    int32_t query;
    CAmount expected;
};

class FeeForSizeTest : public testing::TestWithParam<FeeCase>
{
};

TEST_P(FeeForSizeTest, Ceiling)
{
    const FeeCase& c = GetParam();
    EXPECT_EQ(CFeeRate(c.fee, c.size).FeeForSize(c.query), c.expected);
}

// Worked rows: {1, 3, 4} is 4/3 and gives 2; {-1001, 1000, 10} is -10.01 and gives -10; {-1, 1000,
// 10} is -0.01, whose ceiling 0 is replaced by -1. The fees 8589934591 and 8589934592 are 2^33 - 1
// and 2^33, so both sides of that boundary are covered.
INSTANTIATE_TEST_SUITE_P(
    Table, FeeForSizeTest,
    testing::Values(FeeCase{1, 3, 2, 1}, FeeCase{1, 3, 3, 1}, FeeCase{1, 3, 4, 2}, FeeCase{1000, 1000, 0, 0},
                    FeeCase{1000, 1000, 1, 1}, FeeCase{1000, 1000, 123, 123}, FeeCase{-1, 1000, 10, -1},
                    FeeCase{-1, 1000, 0, 0}, FeeCase{-1000, 1000, 10, -10}, FeeCase{-1001, 1000, 10, -10},
                    FeeCase{-1, 3, 2, -1}, FeeCase{8589934592, 1, 1, 8589934592},
                    FeeCase{8589934591, 1, 2, 17179869182}, FeeCase{8589934591, 7, 3, 3681400539}, FeeCase{8589934591, 7, 4, 4908534052},
                    FeeCase{0, 1, 1000000, 0}, FeeCase{1000, 1000, 250, 250}, FeeCase{1, 3, 1, 1},
                    FeeCase{1, 3, 0, 0}, FeeCase{-1, 3, 1, -1}, FeeCase{-5, 2, 1, -2},
                    FeeCase{8589934592, 1000, 1, 8589935}, FeeCase{8589934592, 1000, 0, 0},
                    FeeCase{-5, 2, 3, -7}));

// `per_kvb` is fee * 1000 / size rounded down, the opposite direction to FeeForSize. Both texts
// are derived from that rounded figure: -1 over 3 is -333.33, becomes -334, and prints as
// -0.00000334 and -0.334.
struct PerKvbCase {
    CAmount fee;
    int32_t size;
    CAmount per_kvb;
    const char* kvb_text;
    const char* vb_text;
};

class PerKvbTest : public testing::TestWithParam<PerKvbCase>
{
};

TEST_P(PerKvbTest, FloorAndTexts)
{
    const PerKvbCase& c = GetParam();
    const CFeeRate r{c.fee, c.size};
    EXPECT_EQ(r.FeePerKvb(), c.per_kvb);
    EXPECT_EQ(r.FormatText(FeeRateText::PER_KVB), c.kvb_text);
    EXPECT_EQ(r.FormatText(FeeRateText::PER_VB), c.vb_text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PerKvbTest,
    testing::Values(PerKvbCase{1, 3, 333, "0.00000333 KZQ/kvB", "0.333 pel/vB"},
                    PerKvbCase{1234, 1000, 1234, "0.00001234 KZQ/kvB", "1.234 pel/vB"},
                    PerKvbCase{100000000, 1000, 100000000, "1.00000000 KZQ/kvB", "100000.000 pel/vB"},
                    PerKvbCase{-1, 1000, -1, "-0.00000001 KZQ/kvB", "-0.001 pel/vB"},
                    PerKvbCase{-1, 3, -334, "-0.00000334 KZQ/kvB", "-0.334 pel/vB"},
                    PerKvbCase{-250000000, 1000, -250000000, "-2.50000000 KZQ/kvB", "-250000.000 pel/vB"},
                    PerKvbCase{8589934592, 1, 8589934592000, "85899.34592000 KZQ/kvB", "8589934592.000 pel/vB"},
                    PerKvbCase{0, 1, 0, "0.00000000 KZQ/kvB", "0.000 pel/vB"}));

TEST(CFeeRate, DefaultTextIsPerKvb)
{
    EXPECT_EQ(CFeeRate(1234, 1000).FormatText(), "0.00001234 KZQ/kvB");
    EXPECT_EQ(CURRENCY_UNIT, "KZQ");
    EXPECT_EQ(CURRENCY_ATOM, "pel");
}

TEST(CFeeRate, Ordering)
{
    // a and b store different fields but are the same ratio, since 1 * 2000 equals 2 * 1000. c is
    // larger than a because its fee of 1 is spread over a smaller size.
    const CFeeRate a{1, 1000};
    const CFeeRate b{2, 2000};
    const CFeeRate c{1, 999};
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_TRUE(a <= b && a >= b && !(a < b) && !(a > b));
    EXPECT_TRUE(a < c);
    EXPECT_TRUE(c > a);
    EXPECT_TRUE(a <= c && !(a >= c));
    EXPECT_TRUE(CFeeRate(-1, 1) < CFeeRate(0, 1));
    // The empty rate's cross products are both 0.
    for (const CFeeRate& r : {a, c, CFeeRate(-5, 7), CFeeRate(std::numeric_limits<int64_t>::max(), 1)}) {
        // Equality with the empty rate is not transitive: a < c holds although both equal the
        // empty rate. A sort or ordered container that mixes empty and non-empty rates therefore
        // has no consistent order.
        EXPECT_TRUE(CFeeRate{} == r);
        EXPECT_TRUE(r == CFeeRate{});
    }
    // Products beyond 64 bits still compare exactly.
    const CFeeRate huge1{std::numeric_limits<int64_t>::max(), std::numeric_limits<int32_t>::max()};
    // The two fees differ by 1 near 2^63, which a comparison through double would round to the
    // same value.
    const CFeeRate huge2{std::numeric_limits<int64_t>::max() - 1, std::numeric_limits<int32_t>::max()};
    EXPECT_TRUE(huge2 < huge1);
}

TEST(CFeeRate, AgreesWithExactArithmetic)
{
    // The fixed seed makes a failure repeat with the same standard library; the distributions may
    // map the generator's output differently in another one.
    std::mt19937_64 rng{20260101};
    std::uniform_int_distribution<int64_t> fee_dist{-(int64_t{1} << 40), int64_t{1} << 40};
    // Sizes start at 1 so that the model never divides by zero, while queries may be 0. With fees
    // up to 2^40 and queries up to 2^20 the product stays within 2^60, so casting the model's
    // result to CAmount loses nothing.
    std::uniform_int_distribution<int32_t> size_dist{1, 1 << 20};
    std::uniform_int_distribution<int32_t> query_dist{0, 1 << 20};
    // On even i the shift by 30 shrinks the draw to -1024..1024, which puts the fee within 1024 of
    // 2^33; odd i uses the full range, negative fees included.
    for (int i = 0; i < 20000; ++i) {
        // Half the cases straddle the 2^33 boundary of the fast path.
        const CAmount fee = (i % 2) ? fee_dist(rng) : (CAmount{1} << 33) + (fee_dist(rng) >> 30);
        const int32_t size = size_dist(rng);
        const int32_t query = query_dist(rng);
        const CFeeRate r{fee, size};
        __int128 want_fee = CeilDiv(static_cast<__int128>(fee) * query, size);
        // Mirrors the rule that a negative rate never prices a nonzero size at 0: -1 over 1000 at
        // size 10 has ceiling 0, but FeeForSize must return -1.
        if (want_fee == 0 && query != 0 && fee < 0) want_fee = -1;
        ASSERT_EQ(r.FeeForSize(query), static_cast<CAmount>(want_fee)) << fee << "/" << size << " @" << query;
        ASSERT_EQ(r.FeePerKvb(), static_cast<CAmount>(FloorDiv(static_cast<__int128>(fee) * 1000, size)))
            << fee << "/" << size;
    }
}

TEST(CFeeRate, PerKvbBeyondTheAmountRangeClamps)
{
    // With size 1 the exact per-1000 value is a thousand times the fee, so the result must stop at
    // the limit on the side of the fee's own sign.
    constexpr CAmount max{std::numeric_limits<CAmount>::max()};
    constexpr CAmount min{std::numeric_limits<CAmount>::min()};
    // A fee raised to the limit over a small size: its per-1000 value has
    // no CAmount and must not wrap its sign.
    EXPECT_EQ(CFeeRate(max, 60).FeePerKvb(), max);
    EXPECT_EQ(CFeeRate(max, 1).FeePerKvb(), max);
    EXPECT_EQ(CFeeRate(min, 1).FeePerKvb(), min);
    // Dividing by 1000 first truncates toward zero, so multiplying back stays inside the range and
    // the result must be exact, not clamped.
    EXPECT_EQ(CFeeRate(min / 1000, 1).FeePerKvb(), min / 1000 * 1000);
    // At the edge of the range the exact value still comes through.
    EXPECT_EQ(CFeeRate(max, 1000).FeePerKvb(), max);
    EXPECT_EQ(CFeeRate(max / 1000, 1).FeePerKvb(), max / 1000 * 1000);
}

TEST(CFeeRateDeathTest, UnknownTextFormAborts)
{
    // The cast makes a value outside the two forms used above. Formatting must end the process
    // with "false" in its error output instead of returning some text.
    EXPECT_DEATH(CFeeRate(1, 1).FormatText(static_cast<FeeRateText>(2)), "false");
}

} // namespace
