/*
 * Tests arithmetic modulo p = 2^3072 - MAX_PRIME_DIFF on numbers held as 64-bit limbs, least
 * significant first. Small helpers build the operands; the tests then check known results,
 * identities on random values and, when HAVE_GMP is defined, agreement with GMP. A stored number
 * may lie at or above p, so one residue can have two limb patterns, and tests that compare limbs
 * need reduced values. The generators have fixed seeds, so a reported case number can be
 * reproduced.
 */
#include <crypto/muhash.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#ifdef HAVE_GMP
#include <gmp.h>
#endif

namespace {

constexpr uint64_t ONES = ~uint64_t{0};

Uint3072 Zero()
{
    Uint3072 x;
    for (auto& l : x.limbs) l = 0;
    return x;
}

Uint3072 Small(uint64_t v)
{
    Uint3072 x = Zero();
    x.limbs[0] = v;
    return x;
}

/** p - k, for small k. */
Uint3072 PrimeMinus(uint64_t k)
{
    Uint3072 x;
    // Limb 0 of p is 2^64 - MAX_PRIME_DIFF, reached through ONES because 2^64 itself does not fit.
    // A k above that limb would need a borrow from limb 1, which is not done here.
    x.limbs[0] = ONES - (Uint3072::MAX_PRIME_DIFF - 1) - k;
    for (int i = 1; i < Uint3072::LIMBS; ++i) x.limbs[i] = ONES;
    return x;
}

Uint3072 AllOnes()
{
    Uint3072 x;
    for (auto& l : x.limbs) l = ONES;
    return x;
}

// Compares limbs, not residues: p and 0 are congruent but not equal here.
bool Equal(const Uint3072& a, const Uint3072& b) { return std::memcmp(a.limbs, b.limbs, sizeof(a.limbs)) == 0; }

Uint3072 Random(std::mt19937_64& rng)
{
    Uint3072 x;
    for (auto& l : x.limbs) l = rng();
    return x;
}

/** Random values with long runs of zero and one limbs, to drive carries. */
Uint3072 RandomSparse(std::mt19937_64& rng)
{
    Uint3072 x;
    for (auto& l : x.limbs) {
        // About a quarter of the limbs are zero, a quarter all ones and half random.
        switch (rng() % 4) {
        case 0: l = 0; break;
        case 1: l = ONES; break;
        default: l = rng(); break;
        }
    }
    return x;
}

TEST(Uint3072Test, BytesAreLittleEndianAndRoundTrip)
{
    unsigned char bytes[Uint3072::BYTE_SIZE];
    // The factor 11 is odd, so the bytes within a limb all differ and a swapped order would show.
    // Byte 0 is 5 and byte 7 is 7 * 11 + 5 = 82, the lowest and highest bytes of limb 0.
    for (size_t i = 0; i < sizeof(bytes); ++i) bytes[i] = static_cast<unsigned char>(i * 11 + 5);
    Uint3072 x;
    x.FromBytes(bytes);
    EXPECT_EQ(x.limbs[0] & 0xff, bytes[0]);
    EXPECT_EQ(x.limbs[0] >> 56, bytes[7]);
    EXPECT_EQ(x.limbs[47] >> 56, bytes[383]);
    unsigned char back[Uint3072::BYTE_SIZE];
    x.WriteBytes(back);
    EXPECT_EQ(std::memcmp(bytes, back, sizeof(bytes)), 0);
}

TEST(Uint3072Test, ExceedsModulusAtTheBoundary)
{
    EXPECT_FALSE(Small(1).ExceedsModulus());
    EXPECT_FALSE(PrimeMinus(1).ExceedsModulus());
    // p itself counts as exceeding, so a false result means the value is fully reduced, from 0 to
    // p - 1.
    EXPECT_TRUE(PrimeMinus(0).ExceedsModulus());
    EXPECT_TRUE(AllOnes().ExceedsModulus());
    Uint3072 x = AllOnes();
    x.limbs[20] = ONES - 1; // far below p despite a large limb 0
    EXPECT_FALSE(x.ExceedsModulus());
}

TEST(Uint3072Test, SubtractModulus)
{
    Uint3072 p = PrimeMinus(0);
    p.SubtractModulus();
    EXPECT_TRUE(Equal(p, Zero()));
    Uint3072 top = AllOnes();
    top.SubtractModulus();
    // (2^3072 - 1) - p leaves MAX_PRIME_DIFF - 1. As this is the largest storable value, one
    // subtraction reduces any input.
    EXPECT_TRUE(Equal(top, Small(Uint3072::MAX_PRIME_DIFF - 1)));
}

TEST(Uint3072Test, MultiplyEdgeCases)
{
    Uint3072 a = PrimeMinus(1);
    a.Multiply(PrimeMinus(1)); // (-1)^2
    EXPECT_TRUE(Equal(a, Small(1)));

    Uint3072 b = PrimeMinus(0); // p stands for 0
    b.Multiply(AllOnes());
    // The product must come back as 0 itself; p, though congruent, would fail.
    EXPECT_TRUE(Equal(b, Zero()));

    // 2^3072 - 1 stands for MAX_PRIME_DIFF - 1.
    Uint3072 c = AllOnes();
    c.Multiply(AllOnes());
    const uint64_t d = Uint3072::MAX_PRIME_DIFF - 1;
    // The expected square is right only while d * d fits in one limb, so d must stay below 2^32.
    EXPECT_TRUE(Equal(c, Small(d * d)));

    Uint3072 e = Small(12345);
    e.Multiply(Small(1));
    EXPECT_TRUE(Equal(e, Small(12345)));
}

TEST(Uint3072Test, InverseEdgeCases)
{
    EXPECT_TRUE(Equal(Small(1).Inverse(), Small(1)));
    // p - 1 stands for -1, which is its own inverse.
    EXPECT_TRUE(Equal(PrimeMinus(1).Inverse(), PrimeMinus(1)));
    // 2 * (p + 1) / 2 = 1
    Uint3072 half = Zero();
    const Uint3072 pm1 = PrimeMinus(1);
    // (p + 1) / 2, computed from the limbs of p - 1 shifted right once, plus 1.
    for (int i = 0; i < Uint3072::LIMBS; ++i) {
        // The low bit of the next limb becomes bit 63 of this one, and the top limb takes in a
        // zero. p - 1 is even, so the shift drops nothing. With p = 7 the steps give 6 >> 1 = 3,
        // then 3 + 1 = 4, and 2 * 4 = 8 is 1 modulo 7.
        half.limbs[i] = (pm1.limbs[i] >> 1) | (i + 1 < Uint3072::LIMBS ? pm1.limbs[i + 1] << 63 : 0);
    }
    // No carry into limb 1 is needed, as the shifted limb is not all ones for any MAX_PRIME_DIFF
    // above 1.
    half.limbs[0] += 1;
    EXPECT_TRUE(Equal(Small(2).Inverse(), half));
}

TEST(Uint3072Test, InverseTimesValueIsOne)
{
    std::mt19937_64 rng(7);
    for (int i = 0; i < 50; ++i) {
        Uint3072 x = i % 2 ? Random(rng) : RandomSparse(rng);
        if (x.ExceedsModulus()) x.SubtractModulus();
        // Zero has no inverse. Testing after the reduction also catches p.
        if (Equal(x, Zero())) continue;
        Uint3072 y = x.Inverse();
        EXPECT_FALSE(y.ExceedsModulus());
        y.Multiply(x);
        EXPECT_TRUE(Equal(y, Small(1))) << i;
    }
}

TEST(Uint3072Test, DivideByUndoesMultiply)
{
    std::mt19937_64 rng(11);
    for (int i = 0; i < 20; ++i) {
        const Uint3072 x = Random(rng), y = RandomSparse(rng);
        Uint3072 z = x;
        z.Multiply(y);
        z.DivideBy(y);
        EXPECT_FALSE(z.ExceedsModulus());
        // The quotient comes back reduced, so x must be reduced too before the limbs are compared.
        Uint3072 xr = x;
        if (xr.ExceedsModulus()) xr.SubtractModulus();
        EXPECT_TRUE(Equal(z, xr)) << i;
    }
    // Operands at or above p are reduced first.
    Uint3072 top = AllOnes();
    top.DivideBy(AllOnes());
    EXPECT_TRUE(Equal(top, Small(1)));
}

#ifdef HAVE_GMP

/** GMP as an independent oracle. */
class GmpNumber
{
public:
    GmpNumber() { mpz_init(m_z); }
    explicit GmpNumber(const Uint3072& x)
    {
        mpz_init(m_z);
        // The -1 says that the least significant limb comes first; the zeros that follow select
        // native byte order and no unused bits per limb.
        mpz_import(m_z, Uint3072::LIMBS, -1, sizeof(uint64_t), 0, 0, x.limbs);
    }
    ~GmpNumber() { mpz_clear(m_z); }
    // An mpz_t points to memory it owns, so a memberwise copy would be cleared twice.
    GmpNumber(const GmpNumber&) = delete;
    GmpNumber& operator=(const GmpNumber&) = delete;
    mpz_t& get() { return m_z; }

private:
    mpz_t m_z;
};

GmpNumber& Prime()
{
    // Built on the first call and shared by all the GMP tests, so callers must pass it only as an
    // input.
    static GmpNumber p(PrimeMinus(0));
    return p;
}

TEST(Uint3072GmpTest, MultiplyAgreesWithGmp)
{
    std::mt19937_64 rng(1);
    const Uint3072 specials[] = {PrimeMinus(0), PrimeMinus(1), AllOnes(), Small(0), Small(1),
                                 Small(Uint3072::MAX_PRIME_DIFF)};
    for (int i = 0; i < 2000; ++i) {
        Uint3072 x, y;
        // The first 36 cases pair each special value with each other and itself: i = 13 takes x =
        // specials[1] and y = specials[2], that is p - 1 times all ones.
        if (i < 36) {
            x = specials[i % 6];
            y = specials[i / 6];
        } else {
            x = i % 3 ? Random(rng) : RandomSparse(rng);
            y = i % 5 ? Random(rng) : RandomSparse(rng);
        }
        GmpNumber gx(x), gy(y), expected;
        mpz_mul(expected.get(), gx.get(), gy.get());
        mpz_mod(expected.get(), expected.get(), Prime().get());

        Uint3072 z = x;
        z.Multiply(y);
        GmpNumber gz(z);
        // Reducing here compares residues, so a product left at or above p would still agree.
        mpz_mod(gz.get(), gz.get(), Prime().get());
        ASSERT_EQ(mpz_cmp(gz.get(), expected.get()), 0) << "case " << i;
    }
}

TEST(Uint3072GmpTest, SquaringInPlaceAgreesWithGmp)
{
    std::mt19937_64 rng(2);
    for (int i = 0; i < 200; ++i) {
        Uint3072 x = Random(rng);
        // Copied before the multiplication, which overwrites x.
        GmpNumber gx(x), expected;
        mpz_mul(expected.get(), gx.get(), gx.get());
        mpz_mod(expected.get(), expected.get(), Prime().get());
        // The argument is the object being written, so Multiply must not lose limbs it has yet to
        // read.
        x.Multiply(x);
        GmpNumber gz(x);
        mpz_mod(gz.get(), gz.get(), Prime().get());
        ASSERT_EQ(mpz_cmp(gz.get(), expected.get()), 0) << "case " << i;
    }
}

TEST(Uint3072GmpTest, InverseAgreesWithGmp)
{
    std::mt19937_64 rng(3);
    for (int i = 0; i < 200; ++i) {
        Uint3072 x = i % 2 ? Random(rng) : RandomSparse(rng);
        if (i < 64) x = Small(uint64_t{1} << i); // powers of two run the long zero-stripping path
        if (x.ExceedsModulus()) x.SubtractModulus();
        GmpNumber gx(x), expected;
        if (mpz_sgn(gx.get()) == 0) continue;
        // mpz_invert returns 0 when there is no inverse, which cannot happen for 0 < x < p with p
        // prime.
        ASSERT_NE(mpz_invert(expected.get(), gx.get(), Prime().get()), 0);
        GmpNumber got(x.Inverse());
        // Unlike the products above, the result is not reduced first, so Inverse itself must
        // return a value below p.
        ASSERT_EQ(mpz_cmp(got.get(), expected.get()), 0) << "case " << i;
    }
}

#else

// Reports the missing comparison as a skipped test, so it does not vanish silently from the
// results.
TEST(Uint3072GmpTest, MultiplyAgreesWithGmp) { GTEST_SKIP() << "built without GMP, the oracle is unavailable"; }

#endif // HAVE_GMP

} // namespace
