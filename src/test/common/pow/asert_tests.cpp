#include <common/pow/asert.h>

#include <consensus/arith/arith_uint256.h>
#include <consensus/arith/uint256.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

arith_uint256 Num(const std::string& hex) { return UintToArith256(HashFromPaddedHex(hex).value()); }

arith_uint256 Compact(uint32_t bits)
{
    arith_uint256 n;
    n.SetCompactBits(bits);
    return n;
}

// The main network's values: 2^228 - 1, 600-second spacing, two-day
// half-life, genesis target 0x1d03a112.
const arith_uint256 MAIN_LIMIT{(arith_uint256{1} << 228) - arith_uint256{1}};
constexpr int64_t SPACING{600};
constexpr int64_t HALF_LIFE{172800};
const arith_uint256 GENESIS_TARGET{Compact(0x1d03a112)};

// The time difference of a parent at `height` that is `behind` seconds
// behind the schedule (negative: ahead of it). The anchor's parent is one
// spacing before the anchor.
int64_t TimeDiff(int64_t height, int64_t behind) { return SPACING * (height + 1) + behind; }

arith_uint256 MainAsert(int64_t height, int64_t behind)
{
    return ComputeAsertTarget(GENESIS_TARGET, SPACING, TimeDiff(height, behind), height, MAIN_LIMIT,
                              HALF_LIFE);
}

TEST(ComputeAsertTarget, OnScheduleKeepsTheReferenceTarget)
{
    for (const int64_t height : {0, 1, 2, 143, 2016, 1000000}) {
        EXPECT_EQ(MainAsert(height, 0), GENESIS_TARGET) << height;
    }
    EXPECT_EQ(MainAsert(0, 0).GetCompactBits(), 0x1d03a112U);
}

struct HalfLifeCase
{
    int64_t half_lives; // behind the schedule; negative: ahead
    int shift;          // expected power of two of the target change
};

class AsertHalfLives : public testing::TestWithParam<HalfLifeCase>
{
};

TEST_P(AsertHalfLives, EveryHalfLifeDoublesOrHalves)
{
    const auto& c = GetParam();
    const arith_uint256 expected{c.shift >= 0 ? GENESIS_TARGET << c.shift : GENESIS_TARGET >> -c.shift};
    for (const int64_t height : {0, 10, 5000}) {
        EXPECT_EQ(MainAsert(height, c.half_lives * HALF_LIFE), expected) << height;
    }
}

INSTANTIATE_TEST_SUITE_P(Main, AsertHalfLives,
                         testing::Values(HalfLifeCase{1, 1}, HalfLifeCase{2, 2}, HalfLifeCase{-1, -1},
                                         HalfLifeCase{-2, -2}, HalfLifeCase{-10, -10},
                                         HalfLifeCase{-40, -40}));

TEST(ComputeAsertTarget, HalfLifeChangesTheCompactForm)
{
    EXPECT_EQ(MainAsert(7, HALF_LIFE).GetCompactBits(), 0x1d074224U);
    EXPECT_EQ(MainAsert(7, -HALF_LIFE).GetCompactBits(), 0x1d01d089U);
}

// Expected values from an independent arbitrary-precision evaluation of the
// same integer steps.
struct FractionCase
{
    const char* name;
    int64_t time_diff;
    int64_t height_diff;
    const char* target;
};

class AsertFractions : public testing::TestWithParam<FractionCase>
{
};

TEST_P(AsertFractions, MatchTheReference)
{
    const auto& c = GetParam();
    EXPECT_EQ(ComputeAsertTarget(GENESIS_TARGET, SPACING, c.time_diff, c.height_diff, MAIN_LIMIT, HALF_LIFE),
              Num(c.target));
}

INSTANTIATE_TEST_SUITE_P(
    Main, AsertFractions,
    testing::Values(FractionCase{"half_ahead", 600 * 11 - 86400, 10,
                                 "290e55b12000000000000000000000000000000000000000000000000"},
                    FractionCase{"quarter_behind", 600 * 6 + 43200, 5,
                                 "450e31a04000000000000000000000000000000000000000000000000"},
                    FractionCase{"three_quarters_ahead", 600 * 101 - 129600, 100,
                                 "228718d02000000000000000000000000000000000000000000000000"},
                    FractionCase{"one_and_a_half_behind", 600 + 259200, 0,
                                 "a43956c48000000000000000000000000000000000000000000000000"}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(ComputeAsertTarget, ExponentDivisionRoundsTowardZero)
{
    // One second ahead: the numerator is -65536, the exponent 0 (a floor
    // division would give -1 and a slightly smaller target).
    EXPECT_EQ(MainAsert(1, -1), GENESIS_TARGET);
    EXPECT_EQ(MainAsert(1, 1), GENESIS_TARGET);
    // 172799 seconds ahead is still just short of -65536 units: the
    // exponent is -65535, shifts -1 and frac 1.
    const arith_uint256 almost{MainAsert(3, -(HALF_LIFE - 1))};
    EXPECT_GT(almost, GENESIS_TARGET >> 1);
    EXPECT_LT(almost, GENESIS_TARGET);
    EXPECT_EQ(MainAsert(3, -HALF_LIFE), GENESIS_TARGET >> 1);
}

TEST(ComputeAsertTarget, FactorApproximatesPowersOfTwo)
{
    // With a half-life of 65536 seconds the exponent equals the seconds
    // behind schedule, and a reference target of 2^16 makes the result the
    // factor itself.
    const arith_uint256 ref{65536};
    uint64_t previous{0};
    for (uint64_t frac = 0; frac < 65536; ++frac) {
        const uint64_t factor{
            ComputeAsertTarget(ref, SPACING, SPACING + static_cast<int64_t>(frac), 0, MAIN_LIMIT, 65536)
                .Low64()};
        ASSERT_GE(factor, 65536U);
        ASSERT_LE(factor, 131071U);
        ASSERT_GE(factor, previous) << frac;
        const double exact{65536.0 * std::exp2(static_cast<double>(frac) / 65536.0)};
        // The cubic is within about 0.013% of the exact power.
        ASSERT_NEAR(static_cast<double>(factor), exact, exact * 1.5e-4) << frac;
        previous = factor;
    }
}

TEST(ComputeAsertTarget, LargeRightShifts)
{
    // An exponent of exactly -17 * 65536: shifts -17, then 33 bits right of
    // the product by 65536, i.e. the reference shifted right by 17.
    const arith_uint256 ref{arith_uint256{1} << 100};
    EXPECT_EQ(ComputeAsertTarget(ref, SPACING, SPACING - 17 * HALF_LIFE, 0, MAIN_LIMIT, HALF_LIFE),
              arith_uint256{1} << 83);
    EXPECT_EQ(ComputeAsertTarget(ref, SPACING, SPACING - 18 * HALF_LIFE, 0, MAIN_LIMIT, HALF_LIFE),
              arith_uint256{1} << 82);
}

TEST(ComputeAsertTarget, ClampsToOneAndToTheLimit)
{
    // Far ahead of schedule: the target shifts out to zero and becomes 1.
    EXPECT_EQ(MainAsert(1, -300 * HALF_LIFE), arith_uint256{1});
    EXPECT_EQ(ComputeAsertTarget(arith_uint256{1}, SPACING, SPACING - HALF_LIFE, 0, MAIN_LIMIT, HALF_LIFE),
              arith_uint256{1});
    // A shift of 256 bits or more right of the product gives zero, so 1.
    EXPECT_EQ(ComputeAsertTarget(MAIN_LIMIT, SPACING, std::numeric_limits<int32_t>::min(), 0, MAIN_LIMIT, 1),
              arith_uint256{1});
    // Three half-lives behind exceed 2^228 - 1 without losing bits.
    EXPECT_EQ(MainAsert(4, 3 * HALF_LIFE), MAIN_LIMIT);
    // Far behind: bits leave the 256-bit number; the result is the limit.
    EXPECT_EQ(MainAsert(4, 100 * HALF_LIFE), MAIN_LIMIT);
    EXPECT_EQ(MainAsert(4, 10000 * HALF_LIFE), MAIN_LIMIT);
    // The reference at the limit stays there when behind.
    EXPECT_EQ(ComputeAsertTarget(MAIN_LIMIT, SPACING, SPACING + 1000, 0, MAIN_LIMIT, HALF_LIFE), MAIN_LIMIT);
}

TEST(ComputeAsertTarget, ExtremeTimesDoNotOverflow)
{
    for (const int64_t t :
         {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
          std::numeric_limits<int64_t>::min() / 65536, std::numeric_limits<int64_t>::max() / 65536}) {
        const arith_uint256 r{ComputeAsertTarget(GENESIS_TARGET, SPACING, t, 0, MAIN_LIMIT, HALF_LIFE)};
        EXPECT_GE(r, arith_uint256{1});
        EXPECT_LE(r, MAIN_LIMIT);
    }
    const arith_uint256 r{ComputeAsertTarget(GENESIS_TARGET, SPACING, 0, std::numeric_limits<int64_t>::max(),
                                             MAIN_LIMIT, HALF_LIFE)};
    EXPECT_LE(r, MAIN_LIMIT);
}

TEST(ComputeAsertTargetDeathTest, Preconditions)
{
    EXPECT_DEATH(ComputeAsertTarget(arith_uint256{0}, SPACING, 0, 0, MAIN_LIMIT, HALF_LIFE),
                 "ref_target > 0 && ref_target <= pow_limit");
    EXPECT_DEATH(ComputeAsertTarget(MAIN_LIMIT + arith_uint256{1}, SPACING, 0, 0, MAIN_LIMIT, HALF_LIFE),
                 "ref_target > 0 && ref_target <= pow_limit");
    const arith_uint256 wide{arith_uint256{1} << 232};
    EXPECT_DEATH(ComputeAsertTarget(arith_uint256{1}, SPACING, 0, 0, wide, HALF_LIFE),
                 "\\(pow_limit >> 232\\) == 0");
    EXPECT_DEATH(ComputeAsertTarget(GENESIS_TARGET, SPACING, 0, -1, MAIN_LIMIT, HALF_LIFE),
                 "height_diff >= 0");
    EXPECT_DEATH(ComputeAsertTarget(GENESIS_TARGET, 0, 0, 0, MAIN_LIMIT, HALF_LIFE),
                 "target_spacing > 0 && half_life > 0");
    EXPECT_DEATH(ComputeAsertTarget(GENESIS_TARGET, SPACING, 0, 0, MAIN_LIMIT, 0),
                 "target_spacing > 0 && half_life > 0");
}

} // namespace
