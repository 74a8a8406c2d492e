/*
 * Checks 3072-bit modular arithmetic and the multiset hash built on it. Elements are hashed,
 * expanded to large numbers and multiplied into a numerator or, when removed, a denominator, so
 * sets can be compared by digest whatever the order of changes. The arithmetic tests probe values
 * around the prime modulus and use random numbers with fixed seeds, so a failure can be repeated.
 * When GMP is available, the same operations are also compared with its results.
 */
#include <crypto/cipher/chacha20.h>
#include <crypto/bytes/hex_base.h>
#include <crypto/hash/muhash.h>
#include <crypto/hash/sha256.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ios>
#include <random>
#include <span>
#include <string>
#include <vector>

#ifdef HAVE_GMP
#include <gmp.h>
#endif

namespace {

// A limb with all 64 bits set, the value that makes carries run on into the next limb.
constexpr uint64_t ONES = ~uint64_t{0};

// Sets every limb itself and so doesn't depend on what a default-constructed number holds.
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
    // The modulus is 2^3072 - MAX_PRIME_DIFF, so every limb is all ones except the lowest, which
    // is 2^64 - MAX_PRIME_DIFF - k. That holds only while k is small enough not to borrow from the
    // next limb. With k = 0 the result is p itself.
    x.limbs[0] = ONES - (Uint3072::MAX_PRIME_DIFF - 1) - k;
    for (int i = 1; i < Uint3072::LIMBS; ++i) x.limbs[i] = ONES;
    return x;
}

// The largest value the limbs can hold, 2^3072 - 1, which lies above p and so is not in reduced
// form.
Uint3072 AllOnes()
{
    Uint3072 x;
    for (auto& l : x.limbs) l = ONES;
    return x;
}

// Compares limbs, not residues: 0 and p count as different. Tests that use it therefore also
// require a fully reduced result.
bool Equal(const Uint3072& a, const Uint3072& b) { return std::memcmp(a.limbs, b.limbs, sizeof(a.limbs)) == 0; }

// Covers the whole 3072-bit range, so the value may be at or above p. Callers that need a reduced
// number subtract the modulus themselves.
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
        // About a quarter of the limbs become zero, a quarter all ones and half random. The last
        // case draws a second number, because the first has already been used to choose.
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
    // Neighbouring bytes differ (5, 16, 27 and so on), so swapped bytes or limbs can't go
    // unnoticed. The pattern repeats only after 256 bytes.
    for (size_t i = 0; i < sizeof(bytes); ++i) bytes[i] = static_cast<unsigned char>(i * 11 + 5);
    Uint3072 x;
    x.FromBytes(bytes);
    EXPECT_EQ(x.limbs[0] & 0xff, bytes[0]);
    EXPECT_EQ(x.limbs[0] >> 56, bytes[7]);
    // There are 48 limbs of 8 bytes, so the last of the 384 bytes is the top byte of limb 47.
    EXPECT_EQ(x.limbs[47] >> 56, bytes[383]);
    unsigned char back[Uint3072::BYTE_SIZE];
    x.WriteBytes(back);
    EXPECT_EQ(std::memcmp(bytes, back, sizeof(bytes)), 0);
}

TEST(Uint3072Test, ExceedsModulusAtTheBoundary)
{
    EXPECT_FALSE(Small(1).ExceedsModulus());
    EXPECT_FALSE(PrimeMinus(1).ExceedsModulus());
    // The modulus itself counts as exceeding, since its reduced form is 0. The limit is therefore
    // "at or above p".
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
    // (2^3072 - 1) - (2^3072 - MAX_PRIME_DIFF) = MAX_PRIME_DIFF - 1, which fits in the lowest
    // limb.
    EXPECT_TRUE(Equal(top, Small(Uint3072::MAX_PRIME_DIFF - 1)));
}

TEST(Uint3072Test, MultiplyEdgeCases)
{
    Uint3072 a = PrimeMinus(1);
    a.Multiply(PrimeMinus(1)); // (-1)^2
    EXPECT_TRUE(Equal(a, Small(1)));

    Uint3072 b = PrimeMinus(0); // p stands for 0
    b.Multiply(AllOnes());
    // The product has to come out as 0 and not as p, although both stand for the same residue.
    EXPECT_TRUE(Equal(b, Zero()));

    // 2^3072 - 1 stands for MAX_PRIME_DIFF - 1.
    Uint3072 c = AllOnes();
    c.Multiply(AllOnes());
    // The expected value fits one limb only while d is below 2^32.
    const uint64_t d = Uint3072::MAX_PRIME_DIFF - 1;
    EXPECT_TRUE(Equal(c, Small(d * d)));

    Uint3072 e = Small(12345);
    e.Multiply(Small(1));
    EXPECT_TRUE(Equal(e, Small(12345)));
}

// 1 and p - 1 are their own inverses, as (-1) * (-1) = 1. The inverse of 2 is (p + 1) / 2; with p
// = 7 that is 4, and 2 * 4 = 8 leaves 1.
TEST(Uint3072Test, InverseEdgeCases)
{
    EXPECT_TRUE(Equal(Small(1).Inverse(), Small(1)));
    EXPECT_TRUE(Equal(PrimeMinus(1).Inverse(), PrimeMinus(1)));
    // 2 * (p + 1) / 2 = 1
    Uint3072 half = Zero();
    const Uint3072 pm1 = PrimeMinus(1);
    // (p + 1) / 2, computed from the limbs of p - 1 shifted right once, plus 1.
    for (int i = 0; i < Uint3072::LIMBS; ++i) {
        // Shifts the whole number right by one, with the low bit of each higher limb moving into
        // the top of the one below. No bit is lost, because p is odd and p - 1 even.
        half.limbs[i] = (pm1.limbs[i] >> 1) | (i + 1 < Uint3072::LIMBS ? pm1.limbs[i + 1] << 63 : 0);
    }
    // Can't carry out of limb 0, which lies about half of MAX_PRIME_DIFF below all ones.
    half.limbs[0] += 1;
    EXPECT_TRUE(Equal(Small(2).Inverse(), half));
}

TEST(Uint3072Test, InverseTimesValueIsOne)
{
    std::mt19937_64 rng(7);
    for (int i = 0; i < 50; ++i) {
        Uint3072 x = i % 2 ? Random(rng) : RandomSparse(rng);
        // Reducing first also turns p into 0, so the next line catches every value that has no
        // inverse.
        if (x.ExceedsModulus()) x.SubtractModulus();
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
        // DivideBy returns a reduced number, so the original has to be reduced before limbs are
        // compared.
        Uint3072 xr = x;
        if (xr.ExceedsModulus()) xr.SubtractModulus();
        EXPECT_TRUE(Equal(z, xr)) << i;
    }
    // Operands at or above p are reduced first.
    Uint3072 top = AllOnes();
    top.DivideBy(AllOnes());
    EXPECT_TRUE(Equal(top, Small(1)));
}

/** A byte stream with the read and write calls the serialization framework
 *  uses; reading past the end throws like the framework's streams do. */
class TestStream
{
public:
    void write(std::span<const std::byte> bytes) { m_data.insert(m_data.end(), bytes.begin(), bytes.end()); }
    void read(std::span<std::byte> out)
    {
        // Checked before anything is copied, so a failed read changes neither the output nor the
        // position. The subtraction relies on m_pos never being above the size.
        if (m_data.size() - m_pos < out.size()) throw std::ios_base::failure("TestStream::read(): end of data");
        std::copy_n(m_data.begin() + m_pos, out.size(), out.begin());
        m_pos += out.size();
    }
    // Gives write access so that a test can cut stored data short before reading it back.
    std::vector<std::byte>& data() { return m_data; }

private:
    std::vector<std::byte> m_data;
    size_t m_pos{0};
};

// A view into the string. With a literal, as in E("coin"), the temporary string lives until the
// end of the full expression, which covers the call it is passed to.
std::span<const std::byte> E(const std::string& s) { return std::as_bytes(std::span(s)); }

// Takes the set by value because Digest rewrites the fraction inside the object; the caller's set
// keeps its numerator and denominator.
std::string DigestHex(MuHash3072 h)
{
    unsigned char out[MuHash3072::DIGEST_SIZE];
    h.Digest(out);
    return BytesToHex(std::span<const uint8_t>(out));
}

const std::string ELEMENTS[] = {"", "a", "an output", std::string(1000, 'x'), "\x01\x02\x03"};

TEST(MuHash3072Test, EmptySetDigestsTheFormOfOne)
{
    // Sets the first byte to 1 and the rest to zero, the little-endian form of 1. An empty product
    // is 1, and the digest is SHA-256 over those 384 bytes.
    unsigned char one[Uint3072::BYTE_SIZE] = {1};
    unsigned char expected[32];
    Sha256Hasher().Append(one, sizeof(one)).Digest(expected);
    EXPECT_EQ(DigestHex(MuHash3072()), BytesToHex(std::span<const uint8_t>(expected)));
}

TEST(MuHash3072Test, InsertionOrderDoesNotMatter)
{
    std::vector<size_t> order = {0, 1, 2, 3, 4};
    MuHash3072 first;
    for (size_t i : order) first.AddElement(E(ELEMENTS[i]));
    const std::string expected = DigestHex(first);
    int permutations = 0;
    // next_permutation stops after the last ordering, so the list has to start sorted to reach
    // them all: 5! = 120, less the one used for the expected digest.
    while (std::next_permutation(order.begin(), order.end())) {
        MuHash3072 h;
        for (size_t i : order) h.AddElement(E(ELEMENTS[i]));
        ASSERT_EQ(DigestHex(h), expected);
        ++permutations;
    }
    EXPECT_EQ(permutations, 119);
}

TEST(MuHash3072Test, RemovalUndoesInsertionInEitherOrder)
{
    MuHash3072 without;
    without.AddElement(E(ELEMENTS[0])).AddElement(E(ELEMENTS[2]));
    MuHash3072 added_then_removed = without;
    added_then_removed.AddElement(E(ELEMENTS[1])).RemoveElement(E(ELEMENTS[1]));
    EXPECT_EQ(DigestHex(added_then_removed), DigestHex(without));

    // A removal before the add: a negative count that the add cancels.
    MuHash3072 removed_first;
    removed_first.RemoveElement(E(ELEMENTS[1]));
    removed_first.AddElement(E(ELEMENTS[0]));
    const std::string negative = DigestHex(removed_first);
    // At this point the set holds element 0 divided by element 1, which must not look the same as
    // element 0 alone.
    EXPECT_NE(negative, DigestHex(MuHash3072(E(ELEMENTS[0]))));
    removed_first.AddElement(E(ELEMENTS[2])).AddElement(E(ELEMENTS[1]));
    EXPECT_EQ(DigestHex(removed_first), DigestHex(without));
}

// Adding an element twice multiplies its number in twice, and one removal cancels just one of the
// two.
TEST(MuHash3072Test, IsAMultiset)
{
    MuHash3072 once(E("coin")), twice(E("coin"));
    twice.AddElement(E("coin"));
    EXPECT_NE(DigestHex(once), DigestHex(twice));
    twice.RemoveElement(E("coin"));
    EXPECT_EQ(DigestHex(once), DigestHex(twice));
}

TEST(MuHash3072Test, OneElementConstructorEqualsAddingToTheEmptySet)
{
    for (const auto& e : ELEMENTS) {
        MuHash3072 added;
        added.AddElement(E(e));
        EXPECT_EQ(DigestHex(MuHash3072(E(e))), DigestHex(added));
    }
}

TEST(MuHash3072Test, CombineIsTheUnionAndDivideUndoesIt)
{
    MuHash3072 a, b, all;
    a.AddElement(E(ELEMENTS[0])).AddElement(E(ELEMENTS[1])).RemoveElement(E(ELEMENTS[4]));
    b.AddElement(E(ELEMENTS[2])).AddElement(E(ELEMENTS[3]));
    all.AddElement(E(ELEMENTS[3])).AddElement(E(ELEMENTS[1])).AddElement(E(ELEMENTS[2])).AddElement(E(ELEMENTS[0]));
    // Built in a different order from a and b, and with the removal in it, so the union is checked
    // for denominators too.
    all.RemoveElement(E(ELEMENTS[4]));
    MuHash3072 combined = a;
    combined.CombineWith(b);
    EXPECT_EQ(DigestHex(combined), DigestHex(all));
    combined.DivideBy(b);
    EXPECT_EQ(DigestHex(combined), DigestHex(a));
    MuHash3072 self = a;
    // The argument is the object being changed, so DivideBy must not read a number it has already
    // overwritten. Anything divided by itself is 1, the empty set.
    self.DivideBy(self);
    EXPECT_EQ(DigestHex(self), DigestHex(MuHash3072()));
}

// Calls Digest on the object itself, not through DigestHex, which would work on a copy. The second
// call begins with the fraction the first one folded, and adding "y" must still cancel its earlier
// removal.
TEST(MuHash3072Test, DigestTwiceGivesTheSameAndKeepsTheSet)
{
    MuHash3072 h(E("x"));
    h.RemoveElement(E("y"));
    unsigned char d1[32], d2[32];
    h.Digest(d1);
    h.Digest(d2);
    EXPECT_EQ(std::memcmp(d1, d2, 32), 0);
    h.AddElement(E("y"));
    EXPECT_EQ(DigestHex(h), DigestHex(MuHash3072(E("x"))));
}

TEST(MuHash3072Test, StoredFormRoundTrips)
{
    MuHash3072 h;
    h.AddElement(E(ELEMENTS[2])).AddElement(E(ELEMENTS[3])).RemoveElement(E(ELEMENTS[1]));
    TestStream stream;
    h.Serialize(stream);
    ASSERT_EQ(stream.data().size(), MuHash3072::SERIALIZED_SIZE);
    MuHash3072 back;
    back.Unserialize(stream);
    EXPECT_EQ(DigestHex(back), DigestHex(h));

    // The form holds both numbers as they stand: after a digest the
    // denominator is 1.
    unsigned char digest[32];
    h.Digest(digest);
    TestStream after;
    h.Serialize(after);
    std::vector<std::byte> one(Uint3072::BYTE_SIZE, std::byte{0});
    one[0] = std::byte{1};
    // The denominator is stored after the numerator, so it begins at offset BYTE_SIZE.
    EXPECT_TRUE(std::equal(one.begin(), one.end(), after.data().begin() + Uint3072::BYTE_SIZE));
}

TEST(MuHash3072Test, ShortStoredFormFailsWithTheStreamError)
{
    TestStream stream;
    MuHash3072(E("x")).Serialize(stream);
    // Only the final byte is missing, so the read has to fail at the very end of the stored form.
    stream.data().pop_back();
    MuHash3072 back;
    EXPECT_THROW(back.Unserialize(stream), std::ios_base::failure);
}

// Rebuilds the number from its parts: SHA-256 of the element is the ChaCha20 key, and 384
// keystream bytes, six blocks, are read as a little-endian number. A change to any step would
// alter every digest.
TEST(MuHash3072Test, ElementNumberIsTheKeystreamUnderTheElementHash)
{
    const std::string element = "an output";
    unsigned char key[32];
    Sha256Hasher().Append(reinterpret_cast<const unsigned char*>(element.data()), element.size()).Digest(key);
    std::byte stream[Uint3072::BYTE_SIZE];
    ChaCha20Block(std::as_bytes(std::span(key))).Keystream(stream);
    const Uint3072 number = MuHash3072::ElementToNumber(E(element));
    unsigned char bytes[Uint3072::BYTE_SIZE];
    number.WriteBytes(bytes);
    EXPECT_EQ(std::memcmp(bytes, stream, sizeof(bytes)), 0);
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
        // The arguments mean least significant limb first, 8-byte words in native byte order and
        // no unused bits, matching the layout of limbs.
        mpz_import(m_z, Uint3072::LIMBS, -1, sizeof(uint64_t), 0, 0, x.limbs);
    }
    ~GmpNumber() { mpz_clear(m_z); }
    // An mpz_t points to memory that the destructor releases, so a member-wise copy would release
    // it twice.
    GmpNumber(const GmpNumber&) = delete;
    GmpNumber& operator=(const GmpNumber&) = delete;
    mpz_t& get() { return m_z; }

private:
    mpz_t m_z;
};

GmpNumber& Prime()
{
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
        // The first 36 cases are all ordered pairs of the six special values: case 8 is
        // specials[2] times specials[1]. Later cases mix in sparse numbers, with both factors
        // sparse when i is a multiple of 15.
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
        // Reduces the result before comparing, so this test accepts any number of the right
        // residue, reduced or not.
        mpz_mod(gz.get(), gz.get(), Prime().get());
        ASSERT_EQ(mpz_cmp(gz.get(), expected.get()), 0) << "case " << i;
    }
}

TEST(Uint3072GmpTest, SquaringInPlaceAgreesWithGmp)
{
    std::mt19937_64 rng(2);
    for (int i = 0; i < 200; ++i) {
        Uint3072 x = Random(rng);
        GmpNumber gx(x), expected;
        mpz_mul(expected.get(), gx.get(), gx.get());
        mpz_mod(expected.get(), expected.get(), Prime().get());
        // Argument and target are the same object, so Multiply must finish reading its input
        // before overwriting it. The expected square was taken from a copy beforehand.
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
        // The limit of 64 keeps the shift within one limb. The random number drawn above is simply
        // replaced.
        if (i < 64) x = Small(uint64_t{1} << i); // powers of two run the long zero-stripping path
        if (x.ExceedsModulus()) x.SubtractModulus();
        GmpNumber gx(x), expected;
        // Zero has no inverse, and mpz_invert would report failure for it.
        if (mpz_sgn(gx.get()) == 0) continue;
        ASSERT_NE(mpz_invert(expected.get(), gx.get(), Prime().get()), 0);
        GmpNumber got(x.Inverse());
        // Compared without a reduction by GMP, so Inverse has to return the one value between 0
        // and p - 1.
        ASSERT_EQ(mpz_cmp(got.get(), expected.get()), 0) << "case " << i;
    }
}

#else

// Keeps a test of this name in builds without GMP, so the run reports it as skipped instead of
// silently leaving it out.
TEST(Uint3072GmpTest, MultiplyAgreesWithGmp) { GTEST_SKIP() << "built without GMP, the oracle is unavailable"; }

#endif // HAVE_GMP

} // namespace
