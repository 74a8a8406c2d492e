/*
 * Checks 256-bit unsigned arithmetic, which wraps modulo 2^256, along with its byte, hex, double
 * and compact 32-bit forms. Results are compared with identities worked out by hand, with the
 * compiler's 128-bit integers, and with properties of division that need only multiplication and
 * subtraction. The random tests use fixed seeds, so a failure repeats. The last part decodes a
 * table of compact values and encodes each result again, because several encodings can stand for
 * one number.
 */
#include <consensus/arith/arith_uint256.h>
#include <consensus/arith/uint256.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>

namespace {

using u128 = unsigned __int128;

// 2^256 - 1, which acts as -1 in wrapping arithmetic; TOP below has only the highest bit set.
const arith_uint256 MAX = ~arith_uint256{};
const arith_uint256 TOP = arith_uint256{1} << 255;

arith_uint256 From128(u128 v) { return (arith_uint256{static_cast<uint64_t>(v >> 64)} << 64) | arith_uint256{static_cast<uint64_t>(v)}; }
// Drops everything from bit 128 up, so a result can be compared with native arithmetic that wraps
// at 2^128.
u128 Low128(const arith_uint256& a) { return (u128{(a >> 64).Low64()} << 64) | a.Low64(); }

TEST(ArithUint256Test, ConstructionAndByteForm)
{
    const arith_uint256 a{0x0102030405060708ULL};
    EXPECT_EQ(a.Low64(), 0x0102030405060708ULL);
    EXPECT_EQ(a.ToHex(), std::string(48, '0') + "0102030405060708");
    EXPECT_EQ(a.ToText(), a.ToHex());
    EXPECT_EQ(a.ByteSize(), 32u);
    const uint256 u = ArithToUint256(a);
    EXPECT_EQ(u.data()[0], 0x08);
    EXPECT_EQ(u.data()[7], 0x01);
    EXPECT_EQ(u.ToReversedHex(), a.ToHex());
    EXPECT_EQ(UintToArith256(u), a);
    // byte 0 of the hash is the least significant byte of the number.
    EXPECT_EQ(UintToArith256(uint256::ONE), arith_uint256{1});
    EXPECT_EQ(arith_uint256{1}.ToHex(), uint256::ONE.ToReversedHex());
    arith_uint256 b;
    b = 7;
    EXPECT_TRUE(b == 7);
    EXPECT_FALSE(b == 8);
    EXPECT_FALSE((b | (arith_uint256{1} << 64)) == 7); // higher limbs count
}

TEST(ArithUint256Test, DivisionTruncatesAndRejectsZero)
{
    EXPECT_EQ(arith_uint256{7} / arith_uint256{2}, arith_uint256{3});
    EXPECT_EQ(arith_uint256{1} / arith_uint256{2}, arith_uint256{0});
    EXPECT_EQ(TOP / arith_uint256{1}, TOP);
    EXPECT_EQ(MAX / MAX, arith_uint256{1});
    EXPECT_EQ(MAX / TOP, arith_uint256{1});
    arith_uint256 x{12345};
    try {
        x /= arith_uint256{};
        ADD_FAILURE() << "no exception";
    } catch (const uint_error& e) {
        EXPECT_STREQ(e.what(), "Division by zero");
    }
    // The dividend is already cleared when the exception leaves, so a caller that catches it does
    // not get 12345 back.
    EXPECT_EQ(x, arith_uint256{0});
}

/** A number of `limbs` 32-bit limbs (the top one non-zero), each limb drawn
 *  from the values that stress a long division's estimates: zero, all ones,
 *  the top bit alone, one, or random. */
arith_uint256 StressNumber(std::mt19937_64& rng, int limbs)
{
    arith_uint256 n;
    for (int i = limbs - 1; i >= 0; --i) {
        uint32_t limb;
        switch (rng() % 5) {
        case 0: limb = 0; break;
        case 1: limb = 0xffffffff; break;
        case 2: limb = 0x80000000; break;
        case 3: limb = 1; break;
        default: limb = static_cast<uint32_t>(rng()); break;
        }
        // A zero top limb would make the number shorter than asked for; setting the lowest bit
        // keeps the replacement from being zero as well.
        if (i == limbs - 1 && limb == 0) limb = static_cast<uint32_t>(rng()) | 1;
        n |= arith_uint256{limb} << static_cast<unsigned int>(32 * i);
    }
    return n;
}

TEST(ArithUint256Test, DivisionLeavesARemainderBelowTheDivisor)
{
    // q = n / d must satisfy q * d <= n and n - q * d < d; the checks use
    // multiplication and subtraction only, so they stand apart from the
    // division. Every pair of limb counts is covered, divisors with and
    // without their top bit set among them.
    std::mt19937_64 rng{20261228};
    // 400 rounds over 8 by 8 limb counts make 25600 divisions.
    for (int round = 0; round < 400; ++round) {
        for (int num_limbs = 1; num_limbs <= 8; ++num_limbs) {
            for (int div_limbs = 1; div_limbs <= 8; ++div_limbs) {
                const arith_uint256 n{StressNumber(rng, num_limbs)};
                const arith_uint256 d{StressNumber(rng, div_limbs)};
                const arith_uint256 q{n / d};
                const arith_uint256 product{q * d};
                ASSERT_LE(product, n) << n.ToHex() << " / " << d.ToHex();
                ASSERT_LT(n - product, d) << n.ToHex() << " / " << d.ToHex();
                // The quotient cannot have wrapped: it is at most n.
                ASSERT_LE(q, n);
                // The quotient is zero whenever the dividend is smaller than the divisor, and
                // dividing by it would throw. Otherwise the product is an exact multiple, so the
                // division must give d back.
                if (q != 0) {
                    ASSERT_EQ(product / q, d);
                }
            }
        }
    }
}

TEST(ArithUint256Test, DivisionByItselfAndKnownQuotients)
{
    arith_uint256 x{MAX};
    // Dividend and divisor are one object: a division that cleared its target before saving the
    // divisor would find zero here.
    x /= x;
    EXPECT_EQ(x, arith_uint256{1});
    // 2^256 - 1 over 2^128 + 1 is 2^128 - 1 exactly.
    EXPECT_EQ(MAX / ((arith_uint256{1} << 128) + 1), (arith_uint256{1} << 128) - 1);
    // (2^64 + 1)(2^64 - 1) = 2^128 - 1.
    const arith_uint256 square_less_one{(arith_uint256{1} << 128) - 1};
    EXPECT_EQ(square_less_one / ((arith_uint256{1} << 64) + 1), arith_uint256{~uint64_t{0}});
    EXPECT_EQ(square_less_one / arith_uint256{~uint64_t{0}}, (arith_uint256{1} << 64) + 1);
    // 2^128 - 2 is 2^64 * (2^64 - 1) plus a remainder of 2^64 - 2, the largest this divisor
    // allows, so a quotient estimate that is one too high shows here.
    EXPECT_EQ((square_less_one - 1) / arith_uint256{~uint64_t{0}}, arith_uint256{1} << 64);
    // A one-limb divisor of a full number (2^32 - 1 divides 2^256 - 1).
    EXPECT_EQ(arith_uint256{0xffffffff} * (MAX / arith_uint256{0xffffffff}), MAX);
}

TEST(ArithUint256Test, MultiplicationWraps)
{
    EXPECT_EQ(TOP * arith_uint256{2}, arith_uint256{0});
    EXPECT_EQ(TOP * 2u, arith_uint256{0});
    // Modulo 2^256 this is (-1) * (-1) = 1, and the next line is -3, which equals MAX - 2.
    EXPECT_EQ(MAX * MAX, arith_uint256{1});
    EXPECT_EQ(MAX * 3u, MAX - 2);
    // (2^32 - 1)^2 = 2^64 - 2^33 + 1, the largest product of two 32-bit limbs.
    EXPECT_EQ(arith_uint256{0xFFFFFFFFULL} * 0xFFFFFFFFu, arith_uint256{0xFFFFFFFE00000001ULL});
}

TEST(ArithUint256Test, ShiftsDropBitsLeavingTheNumber)
{
    EXPECT_EQ(arith_uint256{1} << 255, TOP);
    EXPECT_EQ((arith_uint256{1} << 255).BitLength(), 256u);
    // A shift by the full width gives zero, whereas for a built-in integer it would be undefined.
    EXPECT_EQ(arith_uint256{1} << 256, arith_uint256{0});
    EXPECT_EQ(MAX >> 255, arith_uint256{1});
    EXPECT_EQ(MAX >> 256, arith_uint256{0});
    const arith_uint256 x = From128((u128{0x0123456789ABCDEFULL} << 64) | 0xFEDCBA9876543210ULL);
    EXPECT_EQ(x >> 0, x);
    EXPECT_EQ(x << 0, x);
    // x has 121 significant bits, so even a left shift by 100 reaches only bit 221 and loses
    // nothing. The counts lie on both sides of the 32-bit and 64-bit boundaries, where bits carry
    // over between limbs.
    for (unsigned n : {1u, 31u, 32u, 33u, 63u, 64u, 100u}) {
        EXPECT_EQ((x << n) >> n, x) << n;
        EXPECT_EQ(Low128(x >> n), Low128(x) >> n) << n;
    }
    // Here the top is lost: of 256 bits, a shift by 200 leaves room for the low 56.
    EXPECT_EQ((x << 200) >> 200, x & ((arith_uint256{1} << 56) - 1));
}

TEST(ArithUint256Test, NegationIncrementAndDecrement)
{
    EXPECT_EQ(-arith_uint256{1}, MAX);
    EXPECT_EQ(-arith_uint256{0}, arith_uint256{0});
    arith_uint256 z;
    EXPECT_EQ(--z, MAX);
    EXPECT_EQ(z++, MAX);
    EXPECT_EQ(z, arith_uint256{0});
    // All 64 low bits are set, so the increment has to carry across limbs, and the decrement has
    // to borrow back.
    arith_uint256 carry{0xFFFFFFFFFFFFFFFFULL};
    ++carry;
    EXPECT_EQ(carry, arith_uint256{1} << 64);
    EXPECT_EQ(carry--, arith_uint256{1} << 64);
    EXPECT_EQ(carry, arith_uint256{0xFFFFFFFFFFFFFFFFULL});
    // 5 - 7 is -2, which wraps to 2^256 - 2.
    EXPECT_EQ(arith_uint256{5} - 7, MAX - 1);
    EXPECT_EQ(MAX + 1, arith_uint256{0});
}

TEST(ArithUint256Test, BitwiseOperations)
{
    const arith_uint256 hi = arith_uint256{0xF0F0} << 128;
    arith_uint256 x = hi;
    x ^= 0xFFFFFFFFFFFFFFFFULL;
    EXPECT_EQ(x, hi | arith_uint256{0xFFFFFFFFFFFFFFFFULL});
    // Bit 63 is already set by the step above, so the low word must stay as it is.
    x |= uint64_t{1} << 63;
    EXPECT_EQ(x.Low64(), 0xFFFFFFFFFFFFFFFFULL);
    EXPECT_EQ(x & hi, hi);
    EXPECT_EQ(x ^ x, arith_uint256{0});
    EXPECT_EQ((~x & x), arith_uint256{0});
}

TEST(ArithUint256Test, CompareAndBitLength)
{
    EXPECT_EQ(arith_uint256{0}.BitLength(), 0u);
    EXPECT_EQ(arith_uint256{1}.BitLength(), 1u);
    EXPECT_EQ(MAX.BitLength(), 256u);
    EXPECT_EQ(arith_uint256{0x100}.BitLength(), 9u);
    EXPECT_EQ(arith_uint256{1}.Compare(arith_uint256{2}), -1);
    // MAX >> 1 is 2^255 - 1, just one below TOP, yet they differ in every bit, so the highest one
    // must decide.
    EXPECT_EQ(TOP.Compare(MAX >> 1), 1);
    EXPECT_EQ(MAX.Compare(MAX), 0);
    EXPECT_LT(arith_uint256{0xFFFFFFFFFFFFFFFFULL}, arith_uint256{1} << 64);
    EXPECT_GE(MAX, TOP);
}

TEST(ArithUint256Test, ToDoubleAccumulatesFromLimbZero)
{
    EXPECT_EQ(arith_uint256{0}.ToDouble(), 0.0);
    EXPECT_EQ(arith_uint256{12345}.ToDouble(), 12345.0);
    EXPECT_EQ(TOP.ToDouble(), std::ldexp(1.0, 255));
    // 2^64 + 1 needs 65 bits and a double holds 53, so the one is rounded away; MAX on the next
    // line rounds up to 2^256.
    EXPECT_EQ(((arith_uint256{1} << 64) + 1).ToDouble(), 18446744073709551616.0);
    EXPECT_EQ(MAX.ToDouble(), std::ldexp(1.0, 256));
}

// 128-bit operands against the compiler's 128-bit arithmetic.
TEST(ArithUint256Test, AgreesWithNativeArithmetic)
{
    std::mt19937_64 rng{42};
    for (int i = 0; i < 2000; ++i) {
        // The random shift spreads the operands over all lengths up to 64 bits. It can also leave
        // b at zero, hence the check before dividing.
        const uint64_t a = rng() >> (rng() % 64), b = rng() >> (rng() % 64);
        const u128 wide = (u128{rng()} << 64) | rng();
        EXPECT_EQ(Low128(arith_uint256{a} * arith_uint256{b}), u128{a} * b);
        EXPECT_EQ(Low128(arith_uint256{a} + arith_uint256{b}), u128{a} + b);
        // The full product may need 160 bits; both sides keep the low 128.
        EXPECT_EQ(Low128(From128(wide) * static_cast<uint32_t>(b)) , wide * static_cast<uint32_t>(b));
        if (b != 0) {
            EXPECT_EQ(Low128(From128(wide) / arith_uint256{b}), wide / b);
            const arith_uint256 q = From128(wide) / arith_uint256{b};
            EXPECT_LE(q * arith_uint256{b}, From128(wide));
            // With the line above this pins q as the exact floor. The products stay far below
            // 2^256, so neither comparison is blurred by wrapping.
            EXPECT_GT((q + 1) * arith_uint256{b}, From128(wide));
        }
        EXPECT_EQ(From128(wide) - From128(wide), arith_uint256{0});
        EXPECT_EQ(From128(wide).Compare(From128(u128{a})), wide > a ? 1 : (wide == a ? 0 : -1));
    }
}

// In the compact form the top byte is a size in bytes, bit 0x00800000 is the sign and the low 23
// bits are the mantissa; the value is mantissa * 256^(size - 3). For example, 0x05009234 has size
// 5 and mantissa 0x9234, which shifts left by 16 bits to 0x92340000.
struct CompactCase {
    uint32_t compact;
    std::string value_hex; // the number, most significant digit first (no leading zeros); "0" for 0
    // Set only when the decoded number is not zero: 0x01803456 carries the sign bit, but its
    // mantissa shifts down to 0, so it is not negative.
    bool negative;
    // Set when a non-zero mantissa would pass bit 255; the table then expects the number to be 0.
    bool overflow;
    uint32_t round_trip; // GetCompactBits(negative) of the number, in its shortest form
};

class CompactDecode : public testing::TestWithParam<CompactCase>
{
};

std::string Trimmed(const arith_uint256& a)
{
    const std::string h = a.ToHex();
    const size_t p = h.find_first_not_of('0');
    return p == std::string::npos ? "0" : h.substr(p);
}

TEST_P(CompactDecode, SignAndOverflowRules)
{
    const auto& c = GetParam();
    // Both start as the opposite of what is expected, so a flag that is never written fails the
    // test.
    bool negative = !c.negative, overflow = !c.overflow;
    arith_uint256 n;
    n.SetCompactBits(c.compact, &negative, &overflow);
    EXPECT_EQ(Trimmed(n), c.value_hex);
    EXPECT_EQ(negative, c.negative);
    EXPECT_EQ(overflow, c.overflow);
    EXPECT_EQ(n.GetCompactBits(negative), c.round_trip);
    // The out-flags are optional.
    arith_uint256 m;
    EXPECT_EQ(m.SetCompactBits(c.compact), n);
}

// 0x21010000 is 2^16 * 2^240 = 2^256 and just overflows, while 0x2100ffff still fits. 0x22000001
// is 2^248, a 32-byte number, so it encodes again as 0x20010000. 0x20800001 is minus 256^29, which
// takes 30 bytes and comes back as 0x1e810000.
INSTANTIATE_TEST_SUITE_P(
    Table, CompactDecode,
    testing::Values(
        // zero mantissas and sizes that shift every mantissa bit out
        CompactCase{0x00000000, "0", false, false, 0}, CompactCase{0x00123456, "0", false, false, 0},
        CompactCase{0x01003456, "0", false, false, 0}, CompactCase{0x02000056, "0", false, false, 0},
        CompactCase{0x03000000, "0", false, false, 0}, CompactCase{0x04000000, "0", false, false, 0},
        CompactCase{0x00923456, "0", false, false, 0}, CompactCase{0x01803456, "0", false, false, 0},
        CompactCase{0x02800056, "0", false, false, 0}, CompactCase{0x03800000, "0", false, false, 0},
        CompactCase{0x04800000, "0", false, false, 0}, CompactCase{0xff800000, "0", false, false, 0},
        CompactCase{0x21000000, "0", false, false, 0},
        // sizes of 3 and less drop low mantissa bytes
        CompactCase{0x01123456, "12", false, false, 0x01120000},
        CompactCase{0x01fedcba, "7e", true, false, 0x01fe0000},
        CompactCase{0x02123456, "1234", false, false, 0x02123400},
        CompactCase{0x03123456, "123456", false, false, 0x03123456},
        CompactCase{0x04123456, "12345600", false, false, 0x04123456},
        CompactCase{0x04923456, "12345600", true, false, 0x04923456},
        CompactCase{0x05009234, "92340000", false, false, 0x05009234},
        CompactCase{0x20123456, "123456" + std::string(58, '0'), false, false, 0x20123456},
        // the edge of 256 bits
        CompactCase{0x2100ffff, "ffff" + std::string(60, '0'), false, false, 0x2100ffff},
        CompactCase{0x21010000, "0", false, true, 0},
        CompactCase{0x22000001, "1" + std::string(62, '0'), false, false, 0x20010000},
        CompactCase{0x220000ff, "ff" + std::string(62, '0'), false, false, 0x2100ff00},
        CompactCase{0x22000100, "0", false, true, 0},
        CompactCase{0x23000001, "0", false, true, 0},
        CompactCase{0xff123456, "0", false, true, 0},
        CompactCase{0x20800001, "1" + std::string(58, '0'), true, false, 0x1e810000}));

TEST(ArithUint256Test, CompactEncodingAvoidsTheSignBit)
{
    // A leading byte of 0x80 or more takes one more size byte.
    EXPECT_EQ(arith_uint256{0x80}.GetCompactBits(), 0x02008000u);
    EXPECT_EQ(arith_uint256{0x12345678}.GetCompactBits(), 0x04123456u); // truncated toward zero
    // The top three bytes 0x923456 would set the sign bit, so the mantissa becomes 0x009234 with
    // size 5, and one more byte of precision is lost.
    EXPECT_EQ(arith_uint256{0x92345678}.GetCompactBits(), 0x05009234u);
    EXPECT_EQ(MAX.GetCompactBits(), 0x2100ffffu);
    // Zero never carries a sign, even when one is asked for.
    EXPECT_EQ(arith_uint256{0}.GetCompactBits(true), 0u);
    EXPECT_EQ(arith_uint256{0}.GetCompactBits(false), 0u);
    // 0x01120000 with the sign bit 0x00800000 added.
    EXPECT_EQ(arith_uint256{0x12}.GetCompactBits(true), 0x01920000u);
}

} // namespace
