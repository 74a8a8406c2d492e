// Merkle blocks (VIP37): a block header with a partial merkle tree that
// proves which of the block's transactions were matched. The tree carries
// one flag bit per visited node (depth first) and the hashes of the visited
// nodes below which nothing is expanded; from them a receiver rebuilds the
// merkle root and learns the matched txids with their positions.
//
// A node's hash is the double SHA-256 of its two children's 64 bytes; a
// node without a right child pairs its left child with itself.
#ifndef ZARNOCK_CONSENSUS_CHAIN_MERKLEBLOCK_H
#define ZARNOCK_CONSENSUS_CHAIN_MERKLEBLOCK_H

#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>
#include <consensus/serialize/serialize.h>
#include <consensus/arith/uint256.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <vector>

/** Flag bytes of the wire form: bit i is bit (i mod 8) of byte i / 8, the
 *  unused high bits of the last byte zero. */
std::vector<unsigned char> PackFlagBits(const std::vector<bool>& bits);
/** Eight bits per byte, least significant first. */
std::vector<bool> UnpackFlagBits(const std::vector<unsigned char>& bytes);

class PartialMerkleTree
{
public:
    /** Leaves of the full tree: the block's transaction count. */
    uint32_t nTotalTx{0};
    /** One flag per visited node, depth first: the node is (an ancestor of)
     *  a matched leaf. */
    std::vector<bool> vFlagBits;
    /** The hashes of the visited nodes that are not expanded, depth first. */
    std::vector<uint256> vHashes;
    /** Set by an inconsistency found while building or extracting; stays
     *  set. Not part of the wire form. */
    bool fMalformed{true};

    /** The empty tree, marked malformed until it is built or read. */
    PartialMerkleTree() = default;

    /** Builds the tree over vTxid (in block order) with one match flag per
     *  id; the two vectors have the same, non-zero length. */
    PartialMerkleTree(const std::vector<Txid>& vTxid, const std::vector<bool>& vMatch);

    /** Walks the tree: fills matches (emptied first) with the matched txids
     *  and appends their block positions to positions. Returns the merkle
     *  root, or the zero hash when the tree is malformed: no or more than
     *  16666 transactions, more hashes than transactions, fewer flag bits
     *  than hashes, a walk that runs out of bits or hashes, two equal
     *  sibling subtrees, a whole unused flag byte or an unused hash. The
     *  caller compares the root with the header's. */
    uint256 ExtractMatches(std::vector<Txid>& matches, std::vector<uint32_t>& positions);

    /** Nodes at the given height (0 = leaves). */
    size_t CalcTreeWidth(int height) const { return (nTotalTx + (size_t{1} << height) - 1) >> height; }

    /** The hash of node (height, pos) of the full tree over vTxid, which
     *  must not be empty. */
    uint256 NodeHash(int height, size_t pos, const std::vector<Txid>& vTxid) const;

    template<typename Stream>
    void Serialize(Stream& s) const
    {
        s << nTotalTx << vHashes << PackFlagBits(vFlagBits);
    }

    /** Reads the wire form; the bit vector gets 8 bits per flag byte and the
     *  tree is no longer marked malformed. */
    template<typename Stream>
    void Unserialize(Stream& s)
    {
        std::vector<unsigned char> bytes;
        s >> nTotalTx >> vHashes >> bytes;
        vFlagBits = UnpackFlagBits(bytes);
        fMalformed = false;
    }

private:
    /** The smallest height whose width is 1. */
    int CalcTreeHeight() const;
    void BuildNode(int height, size_t pos, const std::vector<Txid>& vTxid, const std::vector<bool>& vMatch);
    uint256 ExtractNode(int height, size_t pos, size_t& bits_used, size_t& hashes_used, std::vector<Txid>& matches,
                        std::vector<uint32_t>& positions);
};

class MerkleBlock
{
public:
    CBlockHeader header;
    PartialMerkleTree tree;
    /** The transactions the filter matched, with their block positions;
     *  filled only when a filter was given. Not part of the wire form. */
    std::vector<std::pair<uint32_t, Txid>> vMatchedTx;

    /** An empty merkle block to read into. */
    MerkleBlock() = default;

    /** Builds the merkle block of block. A transaction matches when txids
     *  holds its txid, or else when filter (a peer bloom filter; anything
     *  with bool MatchAndUpdate(const CTransaction&)) accepts it; only the
     *  filter's matches go into vMatchedTx. The filter is asked once per
     *  transaction not in txids, in block order, and may update itself as
     *  it goes. Either pointer may be null. */
    template<typename Filter>
    MerkleBlock(const CBlock& block, Filter* filter, const std::set<Txid>* txids)
        : MerkleBlock{block, filter ? FilterMatch{[filter](const CTransaction& tx) { return filter->MatchAndUpdate(tx); }}
                                    : FilterMatch{},
                      txids}
    {
    }
    MerkleBlock(const CBlock& block, std::nullptr_t, const std::set<Txid>* txids) : MerkleBlock{block, FilterMatch{}, txids} {}

    /** The wire form: the 80-byte header, then the tree. */
    template<typename Stream>
    void Serialize(Stream& s) const
    {
        s << header << tree;
    }
    template<typename Stream>
    void Unserialize(Stream& s)
    {
        s >> header >> tree;
    }

private:
    using FilterMatch = std::function<bool(const CTransaction&)>;
    MerkleBlock(const CBlock& block, const FilterMatch& filter_match, const std::set<Txid>* txids);
};

#endif // ZARNOCK_CONSENSUS_CHAIN_MERKLEBLOCK_H
