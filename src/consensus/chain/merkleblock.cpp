/*
 * Proves that chosen transactions belong to a block without listing all of them. The MerkleBlock
 * constructor marks the matches, and BuildNode walks the tree depth first, writing a flag bit per
 * visited node and a hash wherever it stops. ExtractNode replays that walk from the stored bits
 * and hashes, so the two must descend in the same order. ExtractMatches adds size checks before
 * the walk and leftover checks after it, and returns a null root on failure.
 */
#include <consensus/chain/merkleblock.h>

#include <consensus/serialize/hash.h>
#include <util/base/bitpacking.h>
#include <util/base/check.h>

namespace {

/** More transactions than fit into a block of the largest size; a tree that
 *  claims more is refused before it is walked. */
constexpr uint32_t MAX_TREE_TRANSACTIONS = 16666;

uint256 ParentHash(const uint256& left, const uint256& right) { return (HashWriter{} << left << right).GetHash(); }

} // namespace

std::vector<unsigned char> PackFlagBits(const std::vector<bool>& bits) { return PackBits(bits); }

std::vector<bool> UnpackFlagBits(const std::vector<unsigned char>& bytes)
{
    // Whole bytes are unpacked, so up to seven padding bits may follow the real flags.
    std::vector<bool> bits(bytes.size() * 8);
    for (size_t i = 0; i < bits.size(); ++i) {
        bits[i] = (bytes[i / 8] >> (i % 8)) & 1;
    }
    return bits;
}

// vMatch needs an entry for each txid, since BuildNode indexes both alike. An empty list stops at
// the Assert in NodeHash.
PartialMerkleTree::PartialMerkleTree(const std::vector<Txid>& vTxid, const std::vector<bool>& vMatch)
    : nTotalTx{static_cast<uint32_t>(vTxid.size())}, fMalformed{false}
{
    BuildNode(CalcTreeHeight(), 0, vTxid, vMatch);
}

int PartialMerkleTree::CalcTreeHeight() const
{
    int height = 0;
    while (CalcTreeWidth(height) > 1) ++height;
    return height;
}

uint256 PartialMerkleTree::NodeHash(int height, size_t pos, const std::vector<Txid>& vTxid) const
{
    Assert(vTxid.size() != 0);
    if (height == 0) return vTxid[pos].ToUint256();
    const uint256 left = NodeHash(height - 1, pos * 2, vTxid);
    // A node without a right sibling is hashed with itself.
    const uint256 right = pos * 2 + 1 < CalcTreeWidth(height - 1) ? NodeHash(height - 1, pos * 2 + 1, vTxid) : left;
    return ParentHash(left, right);
}

void PartialMerkleTree::BuildNode(int height, size_t pos, const std::vector<Txid>& vTxid, const std::vector<bool>& vMatch)
{
    bool parent_of_match = false;
    // The leaves under this node: height 2, pos 1 covers 4 to 7, cut off at nTotalTx.
    for (size_t q = pos << height; q < (pos + 1) << height && q < nTotalTx; ++q) {
        parent_of_match |= vMatch[q];
    }
    vFlagBits.push_back(parent_of_match);
    // A subtree without matches collapses to one hash. With three transactions and only the last
    // matching, the bits are 1, 0, 1, 1 and the hashes are the parent of the first two, then the
    // third txid.
    if (height == 0 || !parent_of_match) {
        vHashes.push_back(NodeHash(height, pos, vTxid));
        return;
    }
    BuildNode(height - 1, pos * 2, vTxid, vMatch);
    if (pos * 2 + 1 < CalcTreeWidth(height - 1)) BuildNode(height - 1, pos * 2 + 1, vTxid, vMatch);
}

uint256 PartialMerkleTree::ExtractNode(int height, size_t pos, size_t& bits_used, size_t& hashes_used,
                                       std::vector<Txid>& matches, std::vector<uint32_t>& positions)
{
    if (bits_used >= vFlagBits.size()) {
        fMalformed = true;
        return uint256{};
    }
    const bool parent_of_match = vFlagBits[bits_used++];
    if (height == 0 || !parent_of_match) {
        if (hashes_used >= vHashes.size()) {
            fMalformed = true;
            return uint256{};
        }
        const uint256& hash = vHashes[hashes_used++];
        // A leaf with a 0 bit is the sibling of a match: it feeds the parent hash but is not
        // reported.
        if (height == 0 && parent_of_match) {
            matches.push_back(Txid::FromUint256(hash));
            positions.push_back(static_cast<uint32_t>(pos));
        }
        return hash;
    }
    const uint256 left = ExtractNode(height - 1, pos * 2, bits_used, hashes_used, matches, positions);
    uint256 right = left;
    if (pos * 2 + 1 < CalcTreeWidth(height - 1)) {
        right = ExtractNode(height - 1, pos * 2 + 1, bits_used, hashes_used, matches, positions);
        // Equal siblings would let a shorter transaction list prove the
        // same root.
        if (right == left) fMalformed = true;
    }
    return ParentHash(left, right);
}

uint256 PartialMerkleTree::ExtractMatches(std::vector<Txid>& matches, std::vector<uint32_t>& positions)
{
    matches.clear();
    if (nTotalTx == 0) return uint256{};
    if (nTotalTx > MAX_TREE_TRANSACTIONS) return uint256{};
    // Every hash is a visited node and every visited node has a bit.
    if (vHashes.size() > nTotalTx) return uint256{};
    if (vFlagBits.size() < vHashes.size()) return uint256{};

    size_t bits_used = 0;
    size_t hashes_used = 0;
    const uint256 root = ExtractNode(CalcTreeHeight(), 0, bits_used, hashes_used, matches, positions);
    // matches may already hold entries by now, so they count only when the returned root is
    // non-null.
    if (fMalformed) return uint256{};
    // Only the padding of the last flag byte may be left unread.
    if ((bits_used + 7) / 8 != (vFlagBits.size() + 7) / 8) return uint256{};
    // A spare hash would be data that the root does not cover.
    if (hashes_used != vHashes.size()) return uint256{};
    return root;
}

// A transaction listed in txids is marked without asking the filter and is not added to
// vMatchedTx, which records filter hits alone. With no match, the tree of a non-empty block is one
// 0 bit and the root hash.
MerkleBlock::MerkleBlock(const CBlock& block, const FilterMatch& filter_match, const std::set<Txid>* txids)
    : header{block.GetBlockHeader()}
{
    std::vector<bool> vMatch;
    std::vector<Txid> vTxid;
    vMatch.reserve(block.vtx.size());
    vTxid.reserve(block.vtx.size());
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        const CTransaction& tx = *block.vtx[i];
        const Txid& txid = tx.GetHash();
        if (txids && txids->contains(txid)) {
            vMatch.push_back(true);
        } else if (filter_match && filter_match(tx)) {
            vMatch.push_back(true);
            vMatchedTx.emplace_back(static_cast<uint32_t>(i), txid);
        } else {
            vMatch.push_back(false);
        }
        vTxid.push_back(txid);
    }
    tree = PartialMerkleTree{vTxid, vMatch};
}
