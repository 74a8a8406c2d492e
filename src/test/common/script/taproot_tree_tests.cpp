/*
 * Turns lists of leaves into taproot outputs and checks that ReconstructTaprootTree gets the
 * leaves back from spend data and output key alone. Build feeds (depth, script, version) tuples to
 * a TaprootBuilder, whose BuildSpendData and OutputKey then go to that function, either untouched
 * or altered by the test. Lists are mostly compared sorted, because siblings may come back
 * swapped. Input that does not prove a full tree must give an empty optional, while an output
 * without a tree gives an empty list.
 */
#include <common/script/taproot_tree.h>

#include <test/fixtures/secp256k1_signer.h>
#include <test/fixtures/signing_context.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Leaves = std::vector<std::tuple<int, Bytes, int>>;

XOnlyPubKey KeyOfSeed(uint64_t seed) { return XOnlyPubKey{test::TestSigner{seed}.XOnlyPubKey()}; }

// Leaves must be in depth-first order, since AddLeaf gets a depth but no position. Depths have to
// fill the tree before Finish, as 1, 2, 2 does: 1/2 + 1/4 + 1/4 = 1.
TaprootBuilder Build(const Leaves& leaves, const XOnlyPubKey& internal)
{
    TaprootBuilder builder;
    for (const auto& [depth, script, version] : leaves)
        builder.AddLeaf(depth, script, version, true);
    EXPECT_TRUE(builder.IsComplete());
    builder.Finish(internal);
    return builder;
}

Leaves Sorted(Leaves leaves)
{
    std::sort(leaves.begin(), leaves.end());
    return leaves;
}

/** A random complete tree of n leaves with distinct scripts, depth first. */
Leaves RandomTree(std::mt19937_64& rng, size_t n, int max_depth)
{
    // Starts from a lone root leaf and splits one leaf per turn into two that are one level
    // deeper, so the tree stays complete: 0 becomes 1, 1, and splitting the first gives 2, 2, 1.
    std::vector<int> depths{0};
    while (depths.size() < n) {
        const size_t i = rng() % depths.size();
        // A leaf at the limit is passed over and another drawn. This ends only if n leaves fit
        // within max_depth.
        if (depths[i] >= max_depth) continue;
        depths[i] += 1;
        depths.insert(depths.begin() + static_cast<std::ptrdiff_t>(i), depths[i]);
    }
    static constexpr int VERSIONS[] = {0xc0, 0xc2, 0x00, 0xfe};
    Leaves leaves;
    for (size_t i = 0; i < n; ++i) {
        Bytes script(1 + rng() % 30);
        for (auto& b : script)
            b = static_cast<unsigned char>(rng());
        // The index in the last two bytes keeps scripts of equal length distinct, for up to 65536
        // leaves.
        script.push_back(static_cast<unsigned char>(i));
        script.push_back(static_cast<unsigned char>(i >> 8));
        leaves.emplace_back(depths[i], std::move(script), VERSIONS[rng() % 4]);
    }
    return leaves;
}

const Leaves THREE{{1, {0x51}, 0xc0}, {2, {0x52}, 0xc0}, {2, {0x53}, 0xc0}};

class TaprootTreeTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { test::EnsureSigningContext(); }
};

TEST_F(TaprootTreeTest, RandomTreesRoundTrip)
{
    // With a fixed seed, and plain modulo instead of library distributions, a failing round number
    // can be reproduced.
    std::mt19937_64 rng{119};
    for (int round = 0; round < 200; ++round) {
        // The last ten rounds may draw up to 129 leaves, as many as a single chain of depth 128
        // has.
        const size_t n = 1 + rng() % (round < 190 ? 40 : 129);
        const Leaves leaves = RandomTree(rng, n, round < 150 ? 10 : 128);
        const XOnlyPubKey internal = KeyOfSeed(round);
        const TaprootBuilder builder = Build(leaves, internal);
        const auto back = ReconstructTaprootTree(builder.BuildSpendData(), builder.OutputKey());
        ASSERT_TRUE(back.has_value()) << "round " << round;
        // The same leaves at the same depths, in the depth-first order of a
        // tree with the same root (children may be swapped).
        EXPECT_EQ(Sorted(*back), Sorted(leaves)) << "round " << round;
        // The sorted comparison would also accept depths 2, 1, 2, which is no depth-first order.
        // Rebuilding from the returned order rules that out.
        EXPECT_EQ(Build(*back, internal).OutputKey(), builder.OutputKey());
    }
}

TEST_F(TaprootTreeTest, KeyPathOnlyAndSingleLeaf)
{
    const XOnlyPubKey internal = KeyOfSeed(1);
    TaprootBuilder none;
    none.Finish(internal);
    TaprootSpendData spd = none.BuildSpendData();
    // Whatever scripts the record holds: no root, no tree.
    spd.scripts[{Bytes{0x51}, 0xc0}].insert(Bytes(33, 0xc0));
    const auto empty = ReconstructTaprootTree(spd, none.OutputKey());
    // An empty list is a success here and must stay distinct from an empty optional, which means
    // failure.
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    // At depth 0 the leaf is itself the root, so its control block carries no merkle path.
    const Leaves one{{0, {0x51}, 0xc0}};
    const TaprootBuilder single = Build(one, internal);
    EXPECT_EQ(ReconstructTaprootTree(single.BuildSpendData(), single.OutputKey()), one);
}

TEST_F(TaprootTreeTest, WhatGivesNothing)
{
    const XOnlyPubKey internal = KeyOfSeed(2);
    const TaprootBuilder builder = Build(THREE, internal);
    const TaprootSpendData spd = builder.BuildSpendData();
    // The untouched data must succeed, so that each failure below comes from its one change.
    ASSERT_TRUE(ReconstructTaprootTree(spd, builder.OutputKey()).has_value());

    // A wrong output key, or a root that does not tweak to it.
    EXPECT_FALSE(ReconstructTaprootTree(spd, KeyOfSeed(3)));
    TaprootSpendData wrong_root = spd;
    wrong_root.merkle_root.data()[0] ^= 1;
    EXPECT_FALSE(ReconstructTaprootTree(wrong_root, builder.OutputKey()));
    TaprootSpendData no_key = spd;
    no_key.internal_key = XOnlyPubKey{};
    EXPECT_FALSE(ReconstructTaprootTree(no_key, builder.OutputKey()));

    // An incomplete set: one leaf's blocks missing.
    TaprootSpendData incomplete = spd;
    // The hash of this leaf still stands in its sibling's control block, but a hash alone does not
    // give the script.
    incomplete.scripts.erase({Bytes{0x53}, 0xc0});
    EXPECT_FALSE(ReconstructTaprootTree(incomplete, builder.OutputKey()));

    // Control blocks of another tree only: none proves this root.
    const Leaves other_leaves{{1, {0x54}, 0xc0}, {1, {0x55}, 0xc0}};
    TaprootSpendData foreign = spd;
    // The internal key is the same, so it is the merkle paths that lead to a different root.
    foreign.scripts = Build(other_leaves, internal).BuildSpendData().scripts;
    EXPECT_FALSE(ReconstructTaprootTree(foreign, builder.OutputKey()));

    // A hidden subtree that no block reaches.
    TaprootBuilder hidden;
    hidden.AddLeaf(1, Bytes{0x51}, 0xc0, true).AddHiddenNode(1, uint256{Bytes(32, 0x42)});
    hidden.Finish(internal);
    EXPECT_FALSE(ReconstructTaprootTree(hidden.BuildSpendData(), hidden.OutputKey()));
}

TEST_F(TaprootTreeTest, ForeignAndMalformedBlocksAreSkipped)
{
    const XOnlyPubKey internal = KeyOfSeed(4);
    const TaprootBuilder builder = Build(THREE, internal);
    const TaprootSpendData spd = builder.BuildSpendData();
    const auto plain = ReconstructTaprootTree(spd, builder.OutputKey());
    ASSERT_TRUE(plain.has_value());

    const Bytes good = *spd.scripts.at({Bytes{0x51}, 0xc0}).begin();
    Bytes wrong_version = good;
    // Keeps the parity bit and changes only the version, which then disagrees with the 0xc0 of its
    // entry.
    wrong_version[0] = static_cast<unsigned char>(0xc2 | (good[0] & 1));
    Bytes too_long = good;
    too_long.push_back(0);

    TaprootSpendData noisy = spd;
    // A block from another tree beside this tree's own blocks.
    const Leaves other_leaves{{1, {0x51}, 0xc0}, {1, {0x55}, 0xc0}};
    noisy.scripts[{Bytes{0x51}, 0xc0}].merge(
        Build(other_leaves, internal).BuildSpendData().scripts.at({Bytes{0x51}, 0xc0}));
    noisy.scripts[{Bytes{0x51}, 0xc0}].insert(wrong_version);
    noisy.scripts[{Bytes{0x51}, 0xc0}].insert(too_long);
    // Control blocks are 33 bytes plus 32 for each level. These three are one byte over, one level
    // past the maximum, and too short for a key.
    noisy.scripts[{Bytes{0x51}, 0xc0}].insert(Bytes(34, 0xc0));
    noisy.scripts[{Bytes{0x51}, 0xc0}].insert(Bytes(TAPROOT_CONTROL_MAX_SIZE + 32, 0xc0));
    noisy.scripts[{Bytes{0x51}, 0xc0}].insert(Bytes(1, 0xc0));
    // An odd leaf version, and one beyond a byte, with a well-formed block.
    noisy.scripts[{Bytes{0x51}, 0xc1}].insert(good);
    noisy.scripts[{Bytes{0x51}, 0x1c0}].insert(good);
    // One good block and six bad ones make seven, which shows that the noise really went in.
    EXPECT_GT(noisy.scripts.at({Bytes{0x51}, 0xc0}).size(), 5u);
    EXPECT_EQ(ReconstructTaprootTree(noisy, builder.OutputKey()), plain);
}

TEST_F(TaprootTreeTest, IdenticalSubtreesAreListedTwice)
{
    const XOnlyPubKey internal = KeyOfSeed(5);
    // Both halves hash alike, so each script has the same merkle path in both places and the set
    // keeps one block. The second copy has to be inferred from the tree's shape.
    const Leaves twin{{2, {0x51}, 0xc0}, {2, {0x52}, 0xc0}, {2, {0x51}, 0xc0}, {2, {0x52}, 0xc0}};
    const TaprootBuilder builder = Build(twin, internal);
    const TaprootSpendData spd = builder.BuildSpendData();
    ASSERT_EQ(spd.scripts.at({Bytes{0x51}, 0xc0}).size(), 1u) << "both places share one block";
    const auto back = ReconstructTaprootTree(spd, builder.OutputKey());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(Sorted(*back), Sorted(twin));
    EXPECT_EQ(Build(*back, internal).OutputKey(), builder.OutputKey());

    // Twins of twins: the inner pair's hash comes from no control block and
    // is worked out from its halves.
    const Leaves quad{{2, {0x51}, 0xc0}, {2, {0x51}, 0xc0}, {2, {0x51}, 0xc0}, {2, {0x51}, 0xc0}};
    const TaprootBuilder quad_builder = Build(quad, internal);
    const auto quad_back = ReconstructTaprootTree(quad_builder.BuildSpendData(), quad_builder.OutputKey());
    ASSERT_TRUE(quad_back.has_value());
    // All four leaves are equal, so no sorting is needed.
    EXPECT_EQ(*quad_back, quad);
    const Leaves nested{
        {1, {0x53}, 0xc0}, {3, {0x51}, 0xc0}, {3, {0x51}, 0xc0}, {3, {0x51}, 0xc0}, {3, {0x51}, 0xc0}};
    const TaprootBuilder nested_builder = Build(nested, internal);
    const auto nested_back =
        ReconstructTaprootTree(nested_builder.BuildSpendData(), nested_builder.OutputKey());
    ASSERT_TRUE(nested_back.has_value());
    EXPECT_EQ(Sorted(*nested_back), Sorted(nested));

    // Twins deeper in a lopsided tree.
    const Leaves deep{
        {1, {0x53}, 0xc0}, {3, {0x51}, 0xc0}, {3, {0x52}, 0xc0}, {3, {0x51}, 0xc0}, {3, {0x52}, 0xc0}};
    const TaprootBuilder deep_builder = Build(deep, internal);
    const auto deep_back = ReconstructTaprootTree(deep_builder.BuildSpendData(), deep_builder.OutputKey());
    ASSERT_TRUE(deep_back.has_value());
    EXPECT_EQ(Sorted(*deep_back), Sorted(deep));
}

TEST_F(TaprootTreeTest, ScriptAtTwoPlaces)
{
    // One script as a leaf of its own and again inside its sibling subtree:
    // two control blocks under one entry, each placed where it belongs.
    const Leaves reuse{{1, {0x51}, 0xc0}, {2, {0x51}, 0xc0}, {2, {0x52}, 0xc0}};
    const TaprootBuilder builder = Build(reuse, KeyOfSeed(6));
    const TaprootSpendData spd = builder.BuildSpendData();
    // The blocks differ in length: 65 bytes at depth 1 and 97 at depth 2.
    ASSERT_EQ(spd.scripts.at({Bytes{0x51}, 0xc0}).size(), 2u);
    const auto back = ReconstructTaprootTree(spd, builder.OutputKey());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(Sorted(*back), Sorted(reuse));
}

} // namespace
