// Merkle roots over a block's transactions and the merkle path of one leaf.
//
// A parent node is the double SHA-256 of its two children's 64 bytes; a row
// of odd length pairs its last node with a copy of itself.
#ifndef ZARNOCK_CONSENSUS_RULES_MERKLE_H
#define ZARNOCK_CONSENSUS_RULES_MERKLE_H

#include <consensus/primitives/block.h>
#include <consensus/arith/uint256.h>

#include <cstdint>
#include <vector>

/** The root over `hashes` (the zero hash for none; a single hash is its own
 *  root). With `mutated`, stores whether any row held two equal hashes at an
 *  even position and the one after it before the row's last hash was
 *  duplicated: such a tree has the same root as a shorter list, which block
 *  validation treats as duplicated transactions. The rows are hashed in
 *  place in batches. */
uint256 ComputeMerkleRootOfHashes(std::vector<uint256> hashes, bool* mutated = nullptr);

/** The name block validation and signet use for the same root. */
inline uint256 ComputeMerkleRoot(std::vector<uint256> hashes, bool* mutated = nullptr)
{
    return ComputeMerkleRootOfHashes(std::move(hashes), mutated);
}

/** The root over the txids of the block's transactions, in block order. */
uint256 ComputeBlockTxMerkleRoot(const CBlock& block, bool* mutated = nullptr);

/** The root over the wtxids, the coinbase's replaced by the zero hash. A
 *  block without transactions gives the zero root. */
uint256 ComputeBlockWitnessMerkleRoot(const CBlock& block);

/** The sibling hashes from the leaf at `position` up to (not including) the
 *  root, one per level, in constant space beyond `path`. Empty for a single
 *  leaf, no leaves, or a position past the last leaf. */
void ComputeMerklePathOfLeaf(const std::vector<uint256>& leaves, uint32_t position, std::vector<uint256>& path);

/** The merkle path over the block's txids of the transaction at `position`. */
std::vector<uint256> ComputeBlockTxMerklePath(const CBlock& block, uint32_t position);

#endif // ZARNOCK_CONSENSUS_RULES_MERKLE_H
