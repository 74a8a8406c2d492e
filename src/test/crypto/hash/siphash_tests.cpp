/*
 * Tests four ways to compute SipHash-like values and ties them together. SipHasher, which takes
 * bytes and words in steps, is first checked against the reference table; the one-shot SipHash24
 * and the fixed-size SipHashPrekeyed are then compared with the table and with SipHasher on other
 * keys and inputs. UnpaddedSipHasher gives different values, so it has its own constants. The
 * tables hold only for the key K0, K1 and for messages made by Counting, where entry n belongs to
 * the first n bytes.
 */
#include <crypto/hash/siphash.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace {

// The key bytes are read as two little-endian words, so byte 00 is the lowest byte of K0 and 0f
// the highest of K1.
constexpr uint64_t K0 = 0x0706050403020100, K1 = 0x0f0e0d0c0b0a0908; // key bytes 00..0f

// SipHash-2-4 with key 00..0f of the messages 00, 00 01, ..., 00..3e (lengths 0 to 63).
constexpr uint64_t REFERENCE[64] = {
    0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d,
    0xcf2794e0277187b7, 0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137,
    0x93f5f5799a932462, 0x9e0082df0ba9e4b0, 0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7,
    0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee, 0xa129ca6149be45e5,
    0x3f2acc7f57c29bdb, 0x699ae9f52cbe4794, 0x4bc1b3f0968dd39c, 0xbb6dc91da77961bd,
    0xbed65cf21aa2ee98, 0xd0f2cbb02e3b67c7, 0x93536795e3a33e88, 0xa80c038ccd5ccec8,
    0xb8ad50c6f649af94, 0xbce192de8a85b8ea, 0x17d835b85bbb15f3, 0x2f2e6163076bcfad,
    0xde4daaaca71dc9a5, 0xa6a2506687956571, 0xad87a3535c49ef28, 0x32d892fad841c342,
    0x7127512f72f27cce, 0xa7f32346f95978e3, 0x12e0b01abb051238, 0x15e034d40fa197ae,
    0x314dffbe0815a3b4, 0x027990f029623981, 0xcadcd4e59ef40c4d, 0x9abfd8766a33735c,
    0x0e3ea96b5304a7d0, 0xad0c42d6fc585992, 0x187306c89bc215a9, 0xd4a60abcf3792b95,
    0xf935451de4f21df2, 0xa9538f0419755787, 0xdb9acddff56ca510, 0xd06c98cd5c0975eb,
    0xe612a3cb9ecba951, 0xc766e62cfcadaf96, 0xee64435a9752fe72, 0xa192d576b245165a,
    0x0a8787bf8ecb74b2, 0x81b3e73d20b49b6f, 0x7fa8220ba3b2ecea, 0x245731c13ca42499,
    0xb78dbfaf3a8d83bd, 0xea1ad565322a1a0b, 0x60e61c23a3795013, 0x6606d7e446282b93,
    0x6ca4ecb15c5f91e1, 0x9f626da15c9625f3, 0xe51b38608ef25f57, 0x958a324ceb064572,
};

// Bytes count up from 0 and wrap after 255, so byte 256 is 0 again. The reference digests depend
// on this pattern.
std::vector<unsigned char> Counting(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i);
    return v;
}

// A repeatable 32-byte value for a seed. Value(7) starts with 3, since 7 * 37 = 259 is cut to a
// byte, and goes on with 14, 25 and so on.
std::array<unsigned char, 32> Value(unsigned seed)
{
    std::array<unsigned char, 32> v;
    for (size_t i = 0; i < 32; ++i) v[i] = static_cast<unsigned char>(seed * 37 + i * 11 + (seed >> 3));
    return v;
}

TEST(SipHasher, ReferenceVectors)
{
    const std::vector<unsigned char> msg = Counting(64);
    for (size_t n = 0; n < 64; ++n) {
        SipHasher hasher(K0, K1);
        hasher.Append(std::span{msg.data(), n});
        EXPECT_EQ(hasher.Digest(), REFERENCE[n]) << "length " << n;
    }
}

TEST(SipHasher, ReferenceVectorsBytewiseAndInWords)
{
    const std::vector<unsigned char> msg = Counting(64);
    for (size_t n = 0; n < 64; ++n) {
        SipHasher bytewise(K0, K1);
        for (size_t i = 0; i < n; ++i) bytewise.Append(std::span{msg.data() + i, 1});
        EXPECT_EQ(bytewise.Digest(), REFERENCE[n]) << "length " << n;

        // Whole words through AppendWord, the rest as bytes.
        SipHasher words(K0, K1);
        size_t i = 0;
        // Words have to come first, since AppendWord needs a byte count that is a multiple of 8.
        // For n = 13 one word takes bytes 0 to 7 and the Append below takes the other 5; for n =
        // 16 that Append is empty.
        for (; i + 8 <= n; i += 8) words.AppendWord(ReadLE64(msg.data() + i));
        words.Append(std::span{msg.data() + i, n - i});
        EXPECT_EQ(words.Digest(), REFERENCE[n]) << "length " << n;
    }
}

TEST(SipHasher, WordsAndBytesMixWhileTheCountIsAMultipleOfEight)
{
    const std::vector<unsigned char> msg = Counting(40);
    SipHasher mixed(K0, K1);
    // 16 bytes, one word of 8 and 16 more bytes give the 40-byte message. The word is read
    // little-endian, which is how the hash itself takes its bytes, so it stands for the same input
    // as Append of those 8 bytes.
    mixed.Append(std::span{msg.data(), 16}).AppendWord(ReadLE64(msg.data() + 16)).Append(std::span{msg.data() + 24, 16});
    EXPECT_EQ(mixed.Digest(), REFERENCE[40]);
}

TEST(SipHasher, DigestLeavesTheHasherUnchanged)
{
    const std::vector<unsigned char> msg = Counting(30);
    SipHasher hasher(K0, K1);
    // 11 bytes leave 3 in an unfinished word. If Digest stored its padding or finishing rounds in
    // the hasher, the second call or the continued 30-byte message would differ.
    hasher.Append(std::span{msg.data(), 11});
    EXPECT_EQ(hasher.Digest(), REFERENCE[11]);
    EXPECT_EQ(hasher.Digest(), REFERENCE[11]);
    hasher.Append(std::span{msg.data() + 11, 19});
    EXPECT_EQ(hasher.Digest(), REFERENCE[30]);
}

TEST(SipHasher, LengthEntersModulo256)
{
    // Reference values of the same definition for messages past 255 bytes,
    // where the 8-bit count wraps exactly as SipHash's length byte does.
    struct Case {
        size_t length;
        uint64_t digest;
    };
    const Case cases[] = {
        {255, 0xa9c169fec74db21a}, {256, 0x999d0526d2a7bfd7}, {257, 0x8a817b8d55b29748}, {300, 0x4b0b710db6117839}};
    const std::vector<unsigned char> msg = Counting(300);
    for (const Case& c : cases) {
        EXPECT_EQ(SipHasher(K0, K1).Append(std::span{msg.data(), c.length}).Digest(), c.digest) << c.length;
    }
    // After 256 bytes the count is 0 again, so AppendWord is allowed.
    SipHasher hasher(K0, K1);
    // 256 + 8 + 36 bytes make up the 300-byte message of the last case, so the digest must be the
    // same as there.
    hasher.Append(std::span{msg.data(), 256}).AppendWord(ReadLE64(msg.data() + 256));
    EXPECT_EQ(hasher.Append(std::span{msg.data() + 264, 36}).Digest(), 0x4b0b710db6117839u);
}

TEST(SipHash24, ReferenceVectorsFromEveryStartingOffset)
{
    // Each message alone in a buffer of its exact length (a read past its end
    // is seen by the address sanitizer), and inside a larger buffer at every
    // starting offset of a word (loads at any alignment).
    const std::vector<unsigned char> msg = Counting(64);
    for (size_t n = 0; n < 64; ++n) {
        const std::vector<unsigned char> exact(msg.begin(), msg.begin() + n);
        EXPECT_EQ(SipHash24(K0, K1, exact), REFERENCE[n]) << "length " << n;
        for (size_t offset = 0; offset < 8; ++offset) {
            // The filler surrounds the message, with 8 bytes of it after the end. Its value is not
            // zero, so a filler byte that got into the tail word would change the hash instead of
            // passing as padding.
            std::vector<unsigned char> shifted(offset + n + 8, 0xa5);
            std::copy(msg.begin(), msg.begin() + n, shifted.begin() + offset);
            EXPECT_EQ(SipHash24(K0, K1, std::span{shifted.data() + offset, n}), REFERENCE[n])
                << "length " << n << " offset " << offset;
        }
    }
}

TEST(SipHash24, EqualsSipHasherForRandomKeysAndBytes)
{
    // Lengths past 256 check the length byte's wrap; each length is hashed
    // under several random keys, each message of its exact length.
    std::mt19937_64 rng{0x5eed};
    for (size_t n = 0; n <= 300; ++n) {
        for (int round = 0; round < 4; ++round) {
            const uint64_t k0 = rng(), k1 = rng();
            std::vector<unsigned char> bytes(n);
            for (unsigned char& b : bytes) b = static_cast<unsigned char>(rng());
            EXPECT_EQ(SipHash24(k0, k1, bytes), SipHasher(k0, k1).Append(bytes).Digest())
                << "length " << n << " round " << round;
        }
    }
}

TEST(SipHash24, EveryByteAndTheLengthMatter)
{
    // The tail word is cut from an overlapping load: a change to any byte,
    // and a trailing zero byte, must still change the hash.
    const std::vector<unsigned char> msg = Counting(40);
    for (size_t n = 1; n <= msg.size(); ++n) {
        const std::span<const unsigned char> base{msg.data(), n};
        const uint64_t hash = SipHash24(K0, K1, base);
        for (size_t i = 0; i < n; ++i) {
            std::vector<unsigned char> changed(base.begin(), base.end());
            // One flipped bit is enough, and the top one also shows whether the byte is placed in
            // the tail word without loss.
            changed[i] ^= 0x80;
            EXPECT_NE(SipHash24(K0, K1, changed), hash) << "length " << n << " byte " << i;
        }
        std::vector<unsigned char> longer(base.begin(), base.end());
        // For n = 1 the messages are 00 and 00 00: their tail bytes are all zero either way, and
        // only the length byte tells them apart.
        longer.push_back(0);
        EXPECT_NE(SipHash24(K0, K1, longer), hash) << "length " << n;
    }
}

TEST(SipHasherDeathTest, AppendWordAfterAPartialWordStops)
{
    const unsigned char three[3] = {1, 2, 3};
    // The hasher is built inside the statement, so the stop happens entirely in the child process
    // that EXPECT_DEATH starts. Three bytes leave a count of 3, which AppendWord does not accept.
    EXPECT_DEATH(
        {
            SipHasher hasher(K0, K1);
            hasher.Append(three);
            hasher.AppendWord(42);
        },
        "m_count % 8 == 0");
}

TEST(SipHashPrekeyed, EqualsSipHasherForManyKeysAndValues)
{
    for (unsigned i = 0; i < 64; ++i) {
        const uint64_t k0 = 0x9e3779b97f4a7c15ULL * (i + 1), k1 = ~k0 ^ (uint64_t{i} << 40);
        const std::array<unsigned char, 32> val = Value(i);
        // Odd i set the top bit and even i leave it clear: i = 1 gives 0x81000193. A sign
        // extension of the 32-bit value would show in the odd cases.
        const uint32_t extra = 0x01000193u * i + (i & 1 ? 0x80000000u : 0);
        const SipHashPrekeyed keyed(k0, k1);

        EXPECT_EQ(keyed.HashUint256(val), SipHasher(k0, k1).Append(val).Digest()) << i;
        unsigned char extra_bytes[4];
        // HashUint256Extra has to equal hashing 36 bytes, the value and then the extra number in
        // little-endian order: 0x81000193 is appended as 93 01 00 81.
        WriteLE32(extra_bytes, extra);
        EXPECT_EQ(keyed.HashUint256Extra(val, extra), SipHasher(k0, k1).Append(val).Append(extra_bytes).Digest())
            << i;
    }
}

TEST(SipHashPrekeyed, ReferenceKeyAndCountingValue)
{
    const std::vector<unsigned char> msg = Counting(32);
    const SipHashPrekeyed keyed(K0, K1);
    EXPECT_EQ(keyed.HashUint256(SipHashUint256{msg.data(), 32}), REFERENCE[32]);
}

TEST(UnpaddedSipHasher, KnownValues)
{
    // Computed independently from the definition: one round per block or
    // word, the domain constant, three finishing rounds.
    const std::vector<unsigned char> msg = Counting(32);
    const SipHashUint256 val{msg.data(), 32};
    const SipHashPrekeyed keyed(K0, K1);
    // Each line starts a new hasher from the same keyed state. The block is the same throughout
    // and the word after it varies: none, 0, 5 and the largest 32-bit number.
    EXPECT_EQ(UnpaddedSipHasher(keyed).AppendUint256(val).Digest(), 0xc67d87b08ca4b5c6u);
    EXPECT_EQ(UnpaddedSipHasher(keyed).AppendUint256(val).AppendWord(0).Digest(), 0xe465cdf37d1d0dd9u);
    EXPECT_EQ(UnpaddedSipHasher(keyed).AppendUint256(val).AppendWord(5).Digest(), 0x29e91f05c2d3a704u);
    EXPECT_EQ(UnpaddedSipHasher(keyed).AppendUint256(val).AppendWord(0xffffffff).Digest(), 0xa2c657bb0f996e8du);
}

TEST(UnpaddedSipHasher, WordZeroStillRunsARound)
{
    const std::array<unsigned char, 32> val = Value(7);
    const SipHashPrekeyed keyed(1, 2);
    // Mixing in a zero word by XOR leaves the state as it was, so only the round that goes with
    // the word can separate these two results.
    EXPECT_NE(UnpaddedSipHasher(keyed).AppendUint256(val).Digest(),
              UnpaddedSipHasher(keyed).AppendUint256(val).AppendWord(0).Digest());
}

TEST(UnpaddedSipHasher, DigestLeavesTheStateAndDependsOnEveryWord)
{
    const SipHashPrekeyed keyed(K0, 0x1234);
    std::array<unsigned char, 32> val = Value(3);
    UnpaddedSipHasher hasher(keyed);
    hasher.AppendUint256(val);
    const uint64_t first = hasher.Digest();
    EXPECT_EQ(hasher.Digest(), first);
    // The first byte of each of the four 8-byte words, and the very last byte, so a word that is
    // left out is noticed.
    for (size_t byte : {0, 8, 16, 24, 31}) {
        std::array<unsigned char, 32> changed = val;
        changed[byte] ^= 1;
        EXPECT_NE(UnpaddedSipHasher(keyed).AppendUint256(changed).Digest(), first) << byte;
    }
    // The key matters.
    EXPECT_NE(UnpaddedSipHasher(SipHashPrekeyed(K0, 0x1235)).AppendUint256(val).Digest(), first);
}

} // namespace
