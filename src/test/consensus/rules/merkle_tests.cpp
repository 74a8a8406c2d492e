/*
 * Tests the merkle root, mutation flag and leaf path functions against a slow reference kept in
 * the same file. NaiveRoot rebuilds the tree row by row from Pair, which hashes with the plain
 * hasher, so a fault in the tested code is not repeated in the expected value. FoldPath goes the
 * other way: it carries a leaf up through a computed path, and the result must be the root. Small
 * trees are also spelled out by hand, and random ones come from generators with constant seeds, so
 * a failure can be repeated.
 */
#include <consensus/rules/merkle.h>
#include <crypto/hash/sha256.h>
#include <consensus/primitives/block.h>
#include <test/fixtures/transaction_builders.h>
#include <consensus/arith/uint256.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// A recognisable leaf for each b. The last byte is the complement of the first, so no b gives the
// all-zero hash that stands for an empty tree: H(0) ends in 0xff, H(1) in 0xfe.
uint256 H(uint8_t b)
{
    uint256 h;
    h.data()[0] = b;
    h.data()[31] = static_cast<uint8_t>(~b);
    return h;
}

// The pair hash computed with the plain hasher, apart from the batch code.
uint256 Pair(const uint256& a, const uint256& b)
{
    // SHA-256 applied twice: over the 64 bytes of a then b, then over that digest. Order matters,
    // so Pair(a, b) and Pair(b, a) differ.
    unsigned char first[32];
    Sha256Hasher().Append(a.data(), 32).Append(b.data(), 32).Digest(first);
    uint256 out;
    Sha256Hasher().Append(first, 32).Digest(out.data());
    return out;
}

/** The textbook recursion: a row of odd length duplicates its last hash. */
uint256 NaiveRoot(std::vector<uint256> row, bool& mutated)
{
    // Set before any return, so callers may pass an uninitialised flag.
    mutated = false;
    // Without this exit the final row[0] would read an empty vector.
    if (row.empty()) return uint256{};
    while (row.size() > 1) {
        // Compares before the row is padded, and i + 1 < size leaves out a lone last hash. After
        // padding, {1, 2, 3} would hold the pair 3, 3 and each odd row would be flagged.
        for (size_t i = 0; i + 1 < row.size(); i += 2) {
            if (row[i] == row[i + 1]) mutated = true;
        }
        // Also keeps row[i + 1] in range in the loop below. Seven leaves go 7 -> 8, then 4, 2, 1.
        if (row.size() % 2) row.push_back(row.back());
        std::vector<uint256> next;
        for (size_t i = 0; i < row.size(); i += 2) next.push_back(Pair(row[i], row[i + 1]));
        row = next;
    }
    return row[0];
}

/** Folds a leaf up its path: the position's low bit says which side. */
uint256 FoldPath(uint256 leaf, uint32_t position, const std::vector<uint256>& path)
{
    // For position 2 of leaves a, b, c the low bit is 0, giving Pair(c, c); the shift leaves 1, so
    // the next sibling, Pair(a, b), goes on the left.
    for (const uint256& sibling : path) {
        leaf = (position & 1) ? Pair(sibling, leaf) : Pair(leaf, sibling);
        position >>= 1;
    }
    return leaf;
}

// The first transaction comes from the same builder as the rest, so the coinbase leaf in these
// tests is a matter of its place in vtx.
CBlock BlockOf(size_t count, std::mt19937_64& rng)
{
    CBlock block;
    for (size_t i = 0; i < count; ++i) block.vtx.push_back(MakeTransactionRef(test_tx::RandomTransaction(rng, true)));
    return block;
}

// Leaves are given as the bytes passed to H, so equal numbers mean equal hashes.
struct MutationCase {
    std::vector<uint8_t> leaves;
    bool mutated;
};

class MerkleMutationTest : public testing::TestWithParam<MutationCase>
{
};

TEST_P(MerkleMutationTest, Flag)
{
    std::vector<uint256> leaves;
    for (uint8_t b : GetParam().leaves) leaves.push_back(H(b));
    // Starts as the opposite of the expected value, so a call that never writes the flag fails in
    // both kinds of case.
    bool mutated = !GetParam().mutated;
    const uint256 root = ComputeMerkleRootOfHashes(leaves, &mutated);
    EXPECT_EQ(mutated, GetParam().mutated);
    bool naive_mutated;
    EXPECT_EQ(root, NaiveRoot(leaves, naive_mutated));
}

// A, B, C, ... are 1, 2, 3, ...
INSTANTIATE_TEST_SUITE_P(Table, MerkleMutationTest,
                         testing::Values(MutationCase{{1}, false},                // a single leaf
                                         MutationCase{{1, 2, 3}, false},          // the odd copy takes no part
                                         MutationCase{{1, 1, 2, 3}, true},        // an even-odd pair
                                         MutationCase{{1, 2, 2, 3}, false},       // not a pair
                                         MutationCase{{1, 2, 3, 4, 5, 5}, true},  // last two of six
                                         MutationCase{{1, 2, 1, 2}, true},        // equal parents
                                         MutationCase{{1, 2, 3, 4, 5, 6, 7}, false},
                                         MutationCase{{}, false}));

TEST(Merkle, HandBuiltRoots)
{
    const uint256 a = H(1), b = H(2), c = H(3);
    EXPECT_EQ(ComputeMerkleRootOfHashes({}), uint256{});
    EXPECT_EQ(ComputeMerkleRootOfHashes({a}), a);
    EXPECT_EQ(ComputeMerkleRootOfHashes({a, b}), Pair(a, b));
    EXPECT_EQ(ComputeMerkleRootOfHashes({a, b, c}), Pair(Pair(a, b), Pair(c, c)));
    EXPECT_EQ(ComputeMerkleRoot({a, b, c}), Pair(Pair(a, b), Pair(c, c)));
    // Starts true to show that even an empty list clears the flag.
    bool mutated = true;
    EXPECT_EQ(ComputeMerkleRootOfHashes({}, &mutated), uint256{});
    EXPECT_FALSE(mutated);
}

TEST(Merkle, AgreesWithTextbookRecursion)
{
    std::mt19937_64 rng{99};
    // Each size up to 40, then steps of 17 up to 295.
    for (size_t n = 0; n <= 300; n += (n < 40 ? 1 : 17)) {
        std::vector<uint256> leaves;
        for (size_t i = 0; i < n; ++i) leaves.push_back(test_tx::RandomHash(rng));
        // Whether this counts as a mutation depends on parity. With n = 6, leaves 4 and 5 form a
        // pair and are flagged; with n = 9, leaf 7 pairs with 6 and leaf 8 stands alone, so they
        // are not.
        if (n > 4 && n % 3 == 0) leaves[n - 1] = leaves[n - 2]; // sometimes a duplicated tail
        bool mutated = false, naive_mutated = false;
        EXPECT_EQ(ComputeMerkleRootOfHashes(leaves, &mutated), NaiveRoot(leaves, naive_mutated)) << n;
        EXPECT_EQ(mutated, naive_mutated) << n;
    }
}

TEST(Merkle, BlockRoots)
{
    std::mt19937_64 rng{5};
    CBlock empty;
    EXPECT_EQ(ComputeBlockTxMerkleRoot(empty), uint256{});
    EXPECT_EQ(ComputeBlockWitnessMerkleRoot(empty), uint256{});

    CBlock one = BlockOf(1, rng);
    bool mutated = true;
    EXPECT_EQ(ComputeBlockTxMerkleRoot(one, &mutated), one.vtx[0]->GetHash().ToUint256());
    EXPECT_FALSE(mutated);
    EXPECT_EQ(ComputeBlockWitnessMerkleRoot(one), uint256{}) << "only a coinbase: the zero leaf";

    const CBlock block = BlockOf(7, rng);
    std::vector<uint256> txids, wtxids;
    for (const auto& tx : block.vtx) {
        txids.push_back(tx->GetHash().ToUint256());
        wtxids.push_back(tx->GetWitnessHash().ToUint256());
    }
    // The coinbase enters the witness tree as a zero leaf, so the reference needs the same
    // replacement.
    wtxids[0] = uint256{};
    bool unused;
    EXPECT_EQ(ComputeBlockTxMerkleRoot(block), NaiveRoot(txids, unused));
    EXPECT_EQ(ComputeBlockWitnessMerkleRoot(block), NaiveRoot(wtxids, unused));
    EXPECT_NE(ComputeBlockTxMerkleRoot(block), ComputeBlockWitnessMerkleRoot(block));

    // A block that repeats its last transaction has the same root as the
    // shorter one and reports the mutation.
    CBlock dup = BlockOf(3, rng);
    const uint256 root3 = ComputeBlockTxMerkleRoot(dup, &mutated);
    EXPECT_FALSE(mutated);
    // Three transactions are padded to t0, t1, t2, t2, which is now the real row; the equal pair
    // is no longer padding, hence the flag.
    dup.vtx.push_back(dup.vtx.back());
    EXPECT_EQ(ComputeBlockTxMerkleRoot(dup, &mutated), root3);
    EXPECT_TRUE(mutated);
}

TEST(Merkle, HandBuiltPaths)
{
    const uint256 a = H(1), b = H(2), c = H(3);
    // The stale entry shows that the call replaces the path and does not append to it.
    std::vector<uint256> path{H(9)};
    ComputeMerklePathOfLeaf({a, b, c}, 0, path);
    EXPECT_EQ(path, (std::vector<uint256>{b, Pair(c, c)}));
    // The last leaf of an odd row has itself as its first sibling.
    ComputeMerklePathOfLeaf({a, b, c}, 2, path);
    EXPECT_EQ(path, (std::vector<uint256>{c, Pair(a, b)}));
    ComputeMerklePathOfLeaf({a, b, c}, 1, path);
    EXPECT_EQ(path, (std::vector<uint256>{a, Pair(c, c)}));
    ComputeMerklePathOfLeaf({a}, 0, path);
    EXPECT_TRUE(path.empty());
    // Filled again, so that an empty result proves the path was cleared.
    path = {a};
    ComputeMerklePathOfLeaf({a, b, c}, 3, path);
    EXPECT_TRUE(path.empty()) << "a position past the last leaf";
    path = {a};
    ComputeMerklePathOfLeaf({}, 0, path);
    EXPECT_TRUE(path.empty());
}

TEST(Merkle, PathsFoldToTheRoot)
{
    std::mt19937_64 rng{77};
    for (size_t n = 1; n <= 70; ++n) {
        std::vector<uint256> leaves;
        for (size_t i = 0; i < n; ++i) leaves.push_back(test_tx::RandomHash(rng));
        const uint256 root = ComputeMerkleRootOfHashes(leaves);
        // The smallest depth with 2^depth >= n: 3 for n = 5, and 0 for n = 1, where the path is
        // empty and the leaf is the root.
        size_t depth = 0;
        while ((size_t{1} << depth) < n) ++depth;
        for (uint32_t pos = 0; pos < n; ++pos) {
            std::vector<uint256> path;
            ComputeMerklePathOfLeaf(leaves, pos, path);
            ASSERT_EQ(path.size(), depth) << n << " " << pos;
            ASSERT_EQ(FoldPath(leaves[pos], pos, path), root) << n << " " << pos;
        }
    }
}

TEST(Merkle, BlockPathOfTheCoinbase)
{
    std::mt19937_64 rng{3};
    const CBlock block = BlockOf(11, rng);
    const std::vector<uint256> path = ComputeBlockTxMerklePath(block, 0);
    EXPECT_EQ(path.size(), 4u);
    EXPECT_EQ(FoldPath(block.vtx[0]->GetHash().ToUint256(), 0, path), ComputeBlockTxMerkleRoot(block));
    // Position 10 of 11 is its own sibling, then node 5 pairs with 4, then node 2 of 3 is again
    // its own sibling.
    const std::vector<uint256> last = ComputeBlockTxMerklePath(block, 10);
    EXPECT_EQ(FoldPath(block.vtx[10]->GetHash().ToUint256(), 10, last), ComputeBlockTxMerkleRoot(block));
}

} // namespace
