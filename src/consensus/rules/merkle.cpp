#include <consensus/rules/merkle.h>

#include <crypto/hash/sha256.h>

#include <cstring>
#include <utility>

static_assert(sizeof(uint256) == 32, "merkle rows are hashed as packed 64-byte pairs");

namespace {

uint256 PairHash(const uint256& left, const uint256& right)
{
    unsigned char buf[64];
    std::memcpy(buf, left.data(), 32);
    std::memcpy(buf + 32, right.data(), 32);
    uint256 result;
    DoubleHash64Batch(result.data(), buf, 1);
    return result;
}

/** Room for the leaves plus the copy an odd first row appends. */
size_t EvenCapacity(size_t count) { return (count + 1) & ~size_t{1}; }

} // namespace

uint256 ComputeMerkleRootOfHashes(std::vector<uint256> hashes, bool* mutated)
{
    bool mutation = false;
    while (hashes.size() > 1) {
        if (mutated) {
            for (size_t pos = 0; pos + 1 < hashes.size(); pos += 2) {
                if (hashes[pos] == hashes[pos + 1]) mutation = true;
            }
        }
        if (hashes.size() & 1) hashes.push_back(hashes.back());
        // The batch reads each pair before it writes, so result i may
        // overwrite position i of the row being read.
        DoubleHash64Batch(hashes[0].data(), hashes[0].data(), hashes.size() / 2);
        hashes.resize(hashes.size() / 2);
    }
    if (mutated) *mutated = mutation;
    if (hashes.empty()) return uint256{};
    return hashes[0];
}

uint256 ComputeBlockTxMerkleRoot(const CBlock& block, bool* mutated)
{
    std::vector<uint256> leaves;
    leaves.reserve(EvenCapacity(block.vtx.size()));
    for (const CTransactionRef& tx : block.vtx) leaves.push_back(tx->GetHash().ToUint256());
    return ComputeMerkleRootOfHashes(std::move(leaves), mutated);
}

uint256 ComputeBlockWitnessMerkleRoot(const CBlock& block)
{
    std::vector<uint256> leaves;
    leaves.reserve(EvenCapacity(block.vtx.size()));
    leaves.emplace_back(); // the coinbase's wtxid is committed as zero
    for (size_t i = 1; i < block.vtx.size(); ++i) leaves.push_back(block.vtx[i]->GetWitnessHash().ToUint256());
    return ComputeMerkleRootOfHashes(std::move(leaves));
}

void ComputeMerklePathOfLeaf(const std::vector<uint256>& leaves, uint32_t position, std::vector<uint256>& path)
{
    path.clear();
    if (leaves.empty()) return;
    // inner[level] holds the root of the last complete subtree of 2^level
    // leaves still waiting for its right sibling; match_level is the level
    // of the stored inner hash that depends on the chosen leaf.
    uint256 inner[32];
    int match_level = -1;
    uint64_t count = 0;
    int level = 0;
    // Joins the waiting subtree inner[level] (left) with h (right). The
    // sibling of the chosen leaf's side goes onto the path: inner[level] when
    // h depends on the leaf, h when the stored inner hash does.
    const auto join_left = [&](int lvl, uint256& h, bool& match) {
        if (match) {
            path.push_back(inner[lvl]);
        } else if (match_level == lvl) {
            path.push_back(h);
            match = true;
        }
        h = PairHash(inner[lvl], h);
    };
    for (size_t i = 0; i < leaves.size(); ++i) {
        uint256 h = leaves[i];
        bool match = (i == position);
        count = i + 1;
        for (level = 0; !(count & (uint64_t{1} << level)); ++level) join_left(level, h, match);
        inner[level] = h;
        if (match) match_level = level;
    }
    // Sweep the right edge: an odd node at a level pairs with itself.
    level = 0;
    while (!(count & (uint64_t{1} << level))) ++level;
    uint256 h = inner[level];
    bool match = (match_level == level);
    while (count != (uint64_t{1} << level)) {
        if (match) path.push_back(h);
        h = PairHash(h, h);
        count += uint64_t{1} << level;
        ++level;
        for (; !(count & (uint64_t{1} << level)); ++level) join_left(level, h, match);
    }
}

std::vector<uint256> ComputeBlockTxMerklePath(const CBlock& block, uint32_t position)
{
    std::vector<uint256> leaves;
    leaves.reserve(block.vtx.size());
    for (const CTransactionRef& tx : block.vtx) leaves.push_back(tx->GetHash().ToUint256());
    std::vector<uint256> path;
    ComputeMerklePathOfLeaf(leaves, position, path);
    return path;
}
