/*
 * Checks salted hashers for 32-byte ids, outpoints and byte vectors against known SipHash values,
 * against a second computation written out here, and by how keys and indexes change the result.
 * Ids come either from the byte run of the reference vectors or from a repeatable function of a
 * seed, so a lookup can rebuild the key that was stored. The last test puts the hashers to work in
 * unordered maps.
 */
#include <gtest/gtest.h>

#include <crypto/common.h>
#include <util/hasher.h>

#include <array>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using Id = std::array<unsigned char, 32>;

struct TestOutpoint
{
    Id hash;
    uint32_t n;
    bool operator==(const TestOutpoint&) const = default;
};

// The key of the SipHash reference vectors.
constexpr uint64_t REF_K0{0x0706050403020100};
// Read as little-endian words, the two halves are the bytes 0x00 to 0x0f in order.
constexpr uint64_t REF_K1{0x0f0e0d0c0b0a0908};

//! Bytes 0, 1, 2, ... as the reference vectors use them.
Id CountingId()
{
    Id id;
    for (size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<unsigned char>(i);
    return id;
}

// Stores four consecutive words starting at seed times an odd constant, modulo 2^64. Multiplying
// by an odd number loses nothing, so different seeds give different ids; seed 0 gives the words 0,
// 1, 2, 3.
Id IdOf(uint64_t seed)
{
    Id id{};
    for (size_t i = 0; i < 4; ++i)
        WriteLE64(id.data() + 8 * i, seed * 0x9e3779b97f4a7c15ULL + i);
    return id;
}

// b must lie in 1 to 63: with 0 the right shift would be by 64, which is undefined for this type.
uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void Round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3)
{
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
}

//! The coins cache hash written out step by step, for comparison.
uint64_t CoinsCacheHashByHand(uint64_t k0, uint64_t k1, const Id& id, uint32_t index)
{
    uint64_t v0{k0 ^ 0x736f6d6570736575ULL}, v1{k1 ^ 0x646f72616e646f6dULL};
    uint64_t v2{k0 ^ 0x6c7967656e657261ULL}, v3{k1 ^ 0x7465646279746573ULL};
    const uint64_t d0{ReadLE64(id.data())}, d1{ReadLE64(id.data() + 8)};
    const uint64_t d2{ReadLE64(id.data() + 16)}, d3{ReadLE64(id.data() + 24)};
    const uint64_t n{index};
    // Each id word goes in twice: first shifted by one place (d0 to v3, d1 to v0), then in
    // straight order before the second round, where the index joins d3 in v3.
    v0 ^= d1;
    v1 ^= d2;
    v2 ^= d3;
    v3 ^= d0;
    Round(v0, v1, v2, v3);
    v0 ^= d0;
    v1 ^= d1;
    v2 ^= d2;
    v3 ^= d3 ^ n;
    Round(v0, v1, v2, v3);
    v0 ^= n;
    v2 ^= 0x6465646461706e75ULL;
    Round(v0, v1, v2, v3);
    Round(v0, v1, v2, v3);
    Round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

} // namespace

TEST(HasherTest, ReferenceVectors)
{
    // SipHash-2-4 of the bytes 0..31 and 0..35 under the reference key.
    const SaltedSipHasherState state{REF_K0, REF_K1};
    EXPECT_EQ(state(CountingId()), 0x7127512f72f27cceULL);
    // 0x23222120 in little-endian order is the bytes 32, 33, 34, 35, so it carries on where the id
    // ends.
    EXPECT_EQ(state(TestOutpoint{CountingId(), 0x23222120}), 0x314dffbe0815a3b4ULL);

    const SaltedSipKeys keys{REF_K0, REF_K1};
    const std::vector<unsigned char> empty;
    // Lengths 0, 1 and 15 leave 0, 1 and 7 bytes after the last whole eight-byte word.
    EXPECT_EQ(keys(empty), 0x726fdb47dd0e0e31ULL);
    const std::vector<unsigned char> one{0};
    EXPECT_EQ(keys(one), 0x74f839c593dc67fdULL);
    std::vector<unsigned char> fifteen(15);
    for (size_t i = 0; i < fifteen.size(); ++i)
        fifteen[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(keys(fifteen), 0xa129ca6149be45e5ULL);
    const Id id{CountingId()};
    EXPECT_EQ(keys(id), 0x7127512f72f27cceULL);

    // The coins cache hash is not SipHash-2-4 of the same 36 bytes.
    const SaltedCoinsCacheHasher coins{REF_K0, REF_K1};
    EXPECT_NE(coins(TestOutpoint{CountingId(), 0x23222120}), 0x314dffbe0815a3b4ULL);
}

TEST(HasherTest, CoinsCacheHashFollowsItsSteps)
{
    for (const auto& [k0, k1] : {std::pair{REF_K0, REF_K1}, std::pair{~uint64_t{0}, uint64_t{0}}}) {
        const SaltedCoinsCacheHasher coins{k0, k1};
        // The largest index shows that it is widened without a sign: sign extension would turn it
        // into 64 one bits and change the hash.
        for (const uint32_t n : {0u, 1u, 0xffffffffu}) {
            for (const uint64_t seed : {1, 2, 3}) {
                EXPECT_EQ(coins(TestOutpoint{IdOf(seed), n}), CoinsCacheHashByHand(k0, k1, IdOf(seed), n));
            }
        }
    }
    // Index 0 still runs the word's round: it differs from hashing the id alone.
    const SipHashPrekeyed keyed{REF_K0, REF_K1};
    const Id id{IdOf(7)};
    EXPECT_NE(SaltedCoinsCacheHasher(REF_K0, REF_K1)(TestOutpoint{id, 0}),
              UnpaddedSipHasher{keyed}.AppendUint256(SipHashUint256{id}).Digest());
}

TEST(HasherTest, FreshHashersHaveFreshKeys)
{
    const Id id{IdOf(42)};
    const TestOutpoint out{IdOf(42), 3};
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
    for (uint32_t n = 0; n < 1000; ++n) {
        state_hashes.insert(state(TestOutpoint{IdOf(1), n}));
        coins_hashes.insert(coins(TestOutpoint{IdOf(1), n}));
    }
    // A set keeps one copy of equal hashes, so 1000 entries mean that no two indexes collided.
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
    // Id 1 was stored with index 1 and id 2 with index 2, so this mix of the two must be missing.
    EXPECT_FALSE(by_outpoint.contains(TestOutpoint{IdOf(1), 2}));
}
