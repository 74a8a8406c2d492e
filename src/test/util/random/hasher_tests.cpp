/*
 * Checks the salted hashers for ids, outpoints and byte strings against fixed values, then their
 * use in hash tables. With given keys the results must match the SipHash-2-4 reference values, or
 * the table of coins cache values, which follow a different definition. With default keys, two
 * hashers must disagree on the same input. IdOf and CountingId supply the inputs, and TestOutpoint
 * stands for an outpoint through its hash and n members.
 */
#include <gtest/gtest.h>

#include <crypto/bytes/common.h>
#include <util/random/hasher.h>

#include <array>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using Id = std::array<unsigned char, 32>;

// The defaulted comparison covers both members; the unordered map needs it to tell apart keys that
// share a bucket.
struct TestOutpoint
{
    Id hash;
    uint32_t n;
    bool operator==(const TestOutpoint&) const = default;
};

// The key of the SipHash reference vectors.
constexpr uint64_t REF_K0{0x0706050403020100};
// The reference key is the bytes 00 to 0f, read as two little-endian words: bytes 08 to 0f give
// 0x0f0e0d0c0b0a0908.
constexpr uint64_t REF_K1{0x0f0e0d0c0b0a0908};

//! Bytes 0, 1, 2, ... as the reference vectors use them.
Id CountingId()
{
    Id id;
    for (size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<unsigned char>(i);
    return id;
}

// Fills the id with four little-endian words, seed times the constant plus 0 to 3, modulo 2^64.
// The constant is odd, so different seeds give different first words and thus different ids.
Id IdOf(uint64_t seed)
{
    Id id{};
    for (size_t i = 0; i < 4; ++i)
        WriteLE64(id.data() + 8 * i, seed * 0x9e3779b97f4a7c15ULL + i);
    return id;
}

//! Coins cache hashes computed independently from the definition (the id
//! as one block, the index as one word, the domain constant, three
//! finishing rounds).
struct CoinsCacheCase
{
    uint64_t k0, k1;
    uint64_t seed; //!< the id is IdOf(seed)
    uint32_t n;
    uint64_t hash;
};

// Two keys, three ids and the indexes 0, 1 and the largest make 18 rows. Changing the hash in any
// way that alters its results shows up here.
constexpr CoinsCacheCase COINS_CACHE_CASES[] = {
    {REF_K0, REF_K1, 1, 0, 0x097e63c5db2a768dULL},
    {REF_K0, REF_K1, 2, 0, 0x87f5285c7ed57585ULL},
    {REF_K0, REF_K1, 3, 0, 0xf5c53b1e50b4eeb6ULL},
    {REF_K0, REF_K1, 1, 1, 0x9e881f61bc9b1f96ULL},
    {REF_K0, REF_K1, 2, 1, 0x6bcc632e5c1f945eULL},
    {REF_K0, REF_K1, 3, 1, 0x1d06d4cd93dc7543ULL},
    {REF_K0, REF_K1, 1, 0xffffffff, 0x16576d34363bddaeULL},
    {REF_K0, REF_K1, 2, 0xffffffff, 0x9f629d7f7aea51c2ULL},
    {REF_K0, REF_K1, 3, 0xffffffff, 0xdeae72cdbdd02f56ULL},
    {~uint64_t{0}, 0, 1, 0, 0xf2aa95c07ea3268fULL},
    {~uint64_t{0}, 0, 2, 0, 0xff6e16c41ae12886ULL},
    {~uint64_t{0}, 0, 3, 0, 0x3ba02ba9f948e5b9ULL},
    {~uint64_t{0}, 0, 1, 1, 0x829bfe75590807e6ULL},
    {~uint64_t{0}, 0, 2, 1, 0x8986b516773625c4ULL},
    {~uint64_t{0}, 0, 3, 1, 0xa665ba4a78b2fce2ULL},
    {~uint64_t{0}, 0, 1, 0xffffffff, 0x18df0c4fd6a2e80dULL},
    {~uint64_t{0}, 0, 2, 0xffffffff, 0x3f139aee85da7f5fULL},
    {~uint64_t{0}, 0, 3, 0xffffffff, 0x04d5675860eff924ULL},
};

} // namespace

TEST(HasherTest, ReferenceVectors)
{
    // SipHash-2-4 of the bytes 0..31 and 0..35 under the reference key.
    const SaltedSipHasherState state{REF_K0, REF_K1};
    EXPECT_EQ(state(CountingId()), 0x7127512f72f27cceULL);
    // Stored little-endian, 0x23222120 is the bytes 20 21 22 23, which continue the id's 00 to 1f.
    // Id and index together are therefore the 36 counting bytes.
    EXPECT_EQ(state(TestOutpoint{CountingId(), 0x23222120}), 0x314dffbe0815a3b4ULL);

    const SaltedSipKeys keys{REF_K0, REF_K1};
    const std::vector<unsigned char> empty;
    EXPECT_EQ(keys(empty), 0x726fdb47dd0e0e31ULL);
    const std::vector<unsigned char> one{0};
    EXPECT_EQ(keys(one), 0x74f839c593dc67fdULL);
    // Fifteen bytes make one full 8-byte word and a 7-byte rest, the longest rest that still
    // shares its word with the length byte.
    std::vector<unsigned char> fifteen(15);
    for (size_t i = 0; i < fifteen.size(); ++i)
        fifteen[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(keys(fifteen), 0xa129ca6149be45e5ULL);
    const Id id{CountingId()};
    // An id hashed as a byte string must match the same id hashed by SaltedSipHasherState above.
    EXPECT_EQ(keys(id), 0x7127512f72f27cceULL);

    // The coins cache hash is not SipHash-2-4 of the same 36 bytes.
    const SaltedCoinsCacheHasher coins{REF_K0, REF_K1};
    EXPECT_NE(coins(TestOutpoint{CountingId(), 0x23222120}), 0x314dffbe0815a3b4ULL);
}

TEST(HasherTest, CoinsCacheHashKnownValues)
{
    for (const CoinsCacheCase& c : COINS_CACHE_CASES) {
        const SaltedCoinsCacheHasher coins{c.k0, c.k1};
        EXPECT_EQ(coins(TestOutpoint{IdOf(c.seed), c.n}), c.hash) << c.k0 << " " << c.seed << " " << c.n;
    }
    // Index 0 still runs the word's round: it differs from hashing the id alone.
    const SipHashPrekeyed keyed{REF_K0, REF_K1};
    const Id id{IdOf(7)};
    // Both sides use the same keys and id, so the index word is the only input that differs.
    EXPECT_NE(SaltedCoinsCacheHasher(REF_K0, REF_K1)(TestOutpoint{id, 0}),
              UnpaddedSipHasher{keyed}.AppendUint256(SipHashUint256{id}).Digest());
}

TEST(HasherTest, FreshHashersHaveFreshKeys)
{
    const Id id{IdOf(42)};
    const TestOutpoint out{IdOf(42), 3};
    // The two temporaries are separate hashers with their own keys. With 64-bit results, a chance
    // match is about 1 in 2^64.
    EXPECT_NE(SaltedSipHasherState{}(id), SaltedSipHasherState{}(id));
    EXPECT_NE(SaltedSipHasherState{}(out), SaltedSipHasherState{}(out));
    const std::vector<unsigned char> script{0x76, 0xa9, 0x14};
    EXPECT_NE(SaltedSipKeys{}(script), SaltedSipKeys{}(script));
    EXPECT_NE(SaltedCoinsCacheHasher{}(out), SaltedCoinsCacheHasher{}(out));
    // The deterministic coins hasher has one fixed key.
    EXPECT_EQ(SaltedCoinsCacheHasher{true}(out), SaltedCoinsCacheHasher{true}(out));
    EXPECT_NE(SaltedCoinsCacheHasher{true}(out), SaltedCoinsCacheHasher{false}(out));
}

TEST(HasherTest, IndexChangesOutpointHash)
{
    const SaltedSipHasherState state;
    const SaltedCoinsCacheHasher coins;
    std::unordered_set<size_t> state_hashes, coins_hashes;
    // The id stays the same, so the index alone must spread the hashes. Among 1000 random 64-bit
    // values, a collision has a chance of about 3 in 10^14.
    for (uint32_t n = 0; n < 1000; ++n) {
        state_hashes.insert(state(TestOutpoint{IdOf(1), n}));
        coins_hashes.insert(coins(TestOutpoint{IdOf(1), n}));
    }
    EXPECT_EQ(state_hashes.size(), 1000u);
    EXPECT_EQ(coins_hashes.size(), 1000u);
}

TEST(HasherTest, ServesHashTables)
{
    std::unordered_map<Id, int, SaltedSipHasherState> by_id;
    std::unordered_map<TestOutpoint, int, SaltedCoinsCacheHasher> by_outpoint;
    for (int i = 0; i < 500; ++i) {
        by_id[IdOf(i)] = i;
        by_outpoint[TestOutpoint{IdOf(i), static_cast<uint32_t>(i)}] = i;
    }
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(by_id.at(IdOf(i)), i);
        EXPECT_EQ(by_outpoint.at(TestOutpoint{IdOf(i), static_cast<uint32_t>(i)}), i);
    }
    // Id 1 and index 2 both occur in the table, but in different entries, so the lookup must
    // compare the whole outpoint.
    EXPECT_FALSE(by_outpoint.contains(TestOutpoint{IdOf(1), 2}));
}
