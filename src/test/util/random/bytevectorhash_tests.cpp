/*
 * Checks the keyed hasher for byte vectors. One hasher must give equal vectors equal hashes, two
 * hashers must disagree because their keys differ, and a hash set must work with a default-built
 * hasher.
 */
#include <util/random/bytevectorhash.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <unordered_set>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

TEST(SaltedByteVectorHasher, EqualVectorsHashEqualUnderOneHasher)
{
    const SaltedByteVectorHasher hasher;
    const Bytes a{1, 2, 3, 4, 5};
    const Bytes b{a};
    EXPECT_EQ(hasher(a), hasher(b));
    EXPECT_EQ(hasher(Bytes{}), hasher(Bytes{}));
    EXPECT_NE(hasher(a), hasher(Bytes{1, 2, 3, 4}));
}

TEST(SaltedByteVectorHasher, HashersBuiltInTurnHaveDifferentKeys)
{
    // Two 64-bit keys drawn afresh: equal hashes of the same inputs would
    // mean equal (or fixed) keys.
    const SaltedByteVectorHasher first;
    const SaltedByteVectorHasher second;
    const std::vector<Bytes> inputs{Bytes{}, Bytes{0x00}, Bytes(100, 0xab)};
    size_t equal = 0;
    // A comparison adds 0 or 1. With random 64-bit hashes, a chance match among three inputs is
    // about 3 in 2^64.
    for (const Bytes& in : inputs) equal += first(in) == second(in);
    EXPECT_EQ(equal, 0U);
}

TEST(SaltedByteVectorHasher, ServesAsTheHashOfAnUnorderedSet)
{
    std::unordered_set<Bytes, SaltedByteVectorHasher> set;
    set.insert(Bytes{0x51});
    set.insert(Bytes{0x51});
    set.insert(Bytes{0x52, 0x53});
    // The repeated vector is stored once, which needs equal hashes within the set's one hasher.
    EXPECT_EQ(set.size(), 2U);
    EXPECT_EQ(set.count(Bytes{0x52, 0x53}), 1U);
    EXPECT_EQ(set.count(Bytes{0x52}), 0U);
}

} // namespace
