/*
 * Checks EncodeDoubleBits and DecodeDoubleBits against the IEEE 754 double layout, using a table
 * of known values, NaN patterns and random input. MachineBits supplies the machine's own
 * representation as the reference. Values other than NaN must survive both directions bit for bit,
 * while NaNs collapse to one positive quiet pattern. Results are mostly compared as bits, since a
 * NaN is unequal to itself and -0.0 equals 0.0.
 */
#include <util/base/double_bits.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>

namespace {

// Sign clear, exponent field all ones and only the top fraction bit set.
constexpr uint64_t QUIET_NAN_BITS{0x7FF8000000000000};

uint64_t MachineBits(double d) { return std::bit_cast<uint64_t>(d); }

struct KnownEncoding {
    double value;
    uint64_t bits;
};

// gtest finds this by argument-dependent lookup and uses it to print the parameter as hex bits.
void PrintTo(const KnownEncoding& k, std::ostream* os) { *os << std::hex << k.bits; }

using Limits = std::numeric_limits<double>;

// For 1.0 the biased exponent is 1023 = 0x3FF with a zero fraction. For 2^-1023, a subnormal, the
// fraction counts units of 2^-1074, so it is 2^51 = 0x0008000000000000.
const KnownEncoding KNOWN_ENCODINGS[]{
    {1.0, 0x3FF0000000000000},
    {-2.0, 0xC000000000000000},
    {0.0, 0x0000000000000000},
    {-0.0, 0x8000000000000000},
    {0.5, 0x3FE0000000000000},
    {-1.5, 0xBFF8000000000000},
    {0.1, 0x3FB999999999999A},
    {Limits::infinity(), 0x7FF0000000000000},
    {-Limits::infinity(), 0xFFF0000000000000},
    {Limits::max(), 0x7FEFFFFFFFFFFFFF},
    {-Limits::max(), 0xFFEFFFFFFFFFFFFF},
    {Limits::min(), 0x0010000000000000},
    {Limits::denorm_min(), 0x0000000000000001},
    {-Limits::denorm_min(), 0x8000000000000001},
    {std::nextafter(Limits::min(), 0.0), 0x000FFFFFFFFFFFFF},
    {std::ldexp(1.0, -1073), 0x0000000000000002},
    {std::ldexp(1.0, -1023), 0x0008000000000000},
    {std::ldexp(1.0, 1023), 0x7FE0000000000000},
    {std::nextafter(1.0, 2.0), 0x3FF0000000000001},
    {std::nextafter(1.0, 0.0), 0x3FEFFFFFFFFFFFFF},
    {9007199254740993.0 /* rounds to 2^53 */, 0x4340000000000000},
};

class KnownEncodingTest : public testing::TestWithParam<KnownEncoding>
{
};

TEST_P(KnownEncodingTest, EncodesToLayoutAndBack)
{
    const auto [value, bits] = GetParam();
    EXPECT_EQ(EncodeDoubleBits(value), bits);
    // Guards the table as well: a mistyped pattern would disagree with the machine.
    EXPECT_EQ(EncodeDoubleBits(value), MachineBits(value));
    const double decoded{DecodeDoubleBits(bits)};
    EXPECT_EQ(MachineBits(decoded), bits);
}

INSTANTIATE_TEST_SUITE_P(DoubleBits, KnownEncodingTest, testing::ValuesIn(KNOWN_ENCODINGS));

TEST(DoubleBits, NegativeZeroKeepsItsSign)
{
    const double decoded{DecodeDoubleBits(0x8000000000000000)};
    // This holds for either zero, so the sign needs the separate signbit check.
    EXPECT_EQ(decoded, 0.0);
    EXPECT_TRUE(std::signbit(decoded));
    EXPECT_FALSE(std::signbit(DecodeDoubleBits(0)));
}

TEST(DoubleBits, EveryNanEncodesToTheQuietNan)
{
    const uint64_t nan_patterns[]{
        0x7FF8000000000000, // quiet
        0xFFF8000000000000, // negative quiet
        0x7FF0000000000001, // signalling, smallest payload
        0x7FF4000000000000, // signalling
        0x7FFFFFFFFFFFFFFF, // quiet, largest payload
        0xFFFFFFFFFFFFFFFF, // negative, largest payload
        0xFFF0000000000001, // negative signalling
    };
    for (const uint64_t pattern : nan_patterns) {
        const double nan{std::bit_cast<double>(pattern)};
        // Makes sure that the pattern really is a NaN before its encoding is judged.
        ASSERT_TRUE(std::isnan(nan));
        EXPECT_EQ(EncodeDoubleBits(nan), QUIET_NAN_BITS) << std::hex << pattern;
    }
    EXPECT_EQ(EncodeDoubleBits(Limits::quiet_NaN()), QUIET_NAN_BITS);
    // Negation may flip the sign bit, which the encoding must not keep.
    EXPECT_EQ(EncodeDoubleBits(-Limits::quiet_NaN()), QUIET_NAN_BITS);
    EXPECT_EQ(EncodeDoubleBits(Limits::signaling_NaN()), QUIET_NAN_BITS);
}

TEST(DoubleBits, EveryNanPatternDecodesToPositiveQuietNan)
{
    const uint64_t nan_patterns[]{
        0x7FF8000000000000, 0xFFF8000000000000, 0x7FF0000000000001, 0xFFF0000000000001,
        0x7FFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0xFFF4000000000123,
    };
    for (const uint64_t pattern : nan_patterns) {
        const double decoded{DecodeDoubleBits(pattern)};
        EXPECT_TRUE(std::isnan(decoded)) << std::hex << pattern;
        EXPECT_EQ(MachineBits(decoded), QUIET_NAN_BITS) << std::hex << pattern;
    }
}

// Random bit patterns cover every exponent, subnormals and both signs evenly;
// the encoding must match the machine's layout for all that are not NaNs.
TEST(DoubleBits, RandomPatternsMatchMachineLayout)
{
    // The fixed seed gives the same patterns on each run, so a failure can be repeated.
    std::mt19937_64 rng{20240611};
    int checked{0};
    for (int i = 0; i < 200000; ++i) {
        uint64_t pattern{rng()};
        // Every fourth pattern gets a zero exponent field so that subnormals
        // are well represented.
        if (i % 4 == 0) pattern &= 0x800FFFFFFFFFFFFF;
        const double value{std::bit_cast<double>(pattern)};
        // NaNs do not keep their bits through encoding, so the equality below cannot hold for them
        // in general.
        if (std::isnan(value)) continue;
        ++checked;
        ASSERT_EQ(EncodeDoubleBits(value), pattern) << std::hex << pattern;
        ASSERT_EQ(MachineBits(DecodeDoubleBits(pattern)), pattern) << std::hex << pattern;
    }
    // About 150000 patterns keep a random exponent field and one in 2048 of those is all ones, so
    // only some 73 should be skipped. The bound shows that the loop did not skip most of its work.
    EXPECT_GT(checked, 190000);
}

// Values as computations produce them: fee rates, fractions, magnitudes near
// the ends of the range.
TEST(DoubleBits, RandomValuesRoundTrip)
{
    std::mt19937_64 rng{7};
    std::uniform_real_distribution<double> unit{-1.0, 1.0};
    // The range goes past both ends on purpose: results below about 2^-1075 round to a signed
    // zero, and those of 2^1024 or more become infinity.
    std::uniform_int_distribution<int> exponent{-1080, 1030};
    for (int i = 0; i < 100000; ++i) {
        const double value{std::ldexp(unit(rng), exponent(rng))};
        ASSERT_FALSE(std::isnan(value));
        const uint64_t bits{EncodeDoubleBits(value)};
        // Compared as bits so that a zero with the wrong sign is caught.
        ASSERT_EQ(bits, MachineBits(value)) << value;
        ASSERT_EQ(MachineBits(DecodeDoubleBits(bits)), bits) << value;
    }
}

} // namespace
