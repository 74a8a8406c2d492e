// The checks of a block header or a whole block by itself, without its
// place in the chain: proof of work, merkle root, size limits, coinbase
// position, the transactions' own rules, the legacy signature-operation
// limit, the signet solution and the witness commitment.
//
// A failure sets the state invalid and returns false; nothing throws. The
// block's memo flags are written without synchronisation: callers that
// check a block others may see hold cs_main.
#ifndef ZARNOCK_NODE_VALIDATION_BLOCK_CHECKS_H
#define ZARNOCK_NODE_VALIDATION_BLOCK_CHECKS_H

#include <consensus/primitives/block.h>
#include <consensus/rules/params.h>
#include <consensus/rules/validation.h>

#include <cstdint>

/** The largest signature-operation cost of a block. */
inline constexpr int64_t MAX_BLOCK_SIGOPS_COST{80000};

/** Proof of work (when check_pow): the network's own genesis block passes,
 *  any other header must meet its target. */
bool CheckBlockHeader(const CBlockHeader& block, BlockValidationState& state, const Consensus::Params& params,
                      bool check_pow = true);

/** The transaction merkle root, and the duplicated-subtree mutation. */
bool CheckMerkleRoot(const CBlock& block, BlockValidationState& state);

/** With expect_witness_commitment, a commitment output (if any) must match the
 *  witness root and the coinbase's reserved value; without one no
 *  transaction may carry witness data. */
bool CheckWitnessMalleation(const CBlock& block, bool expect_witness_commitment, BlockValidationState& state);

/** Every context-free rule. The block is remembered as checked only when both
 *  proof of work and merkle root were checked. */
bool CheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& params,
                bool check_pow = true, bool check_merkle_root = true);

/** Whether the body does not match what the header (and the coinbase's
 *  commitment) commits to. */
bool IsBlockMutated(const CBlock& block, bool check_witness_root);

/** 80 + CompactSize(transaction count) + the transactions without witness. */
uint64_t BlockSizeWithoutWitness(const CBlock& block);
/** 3 x the size without witness + the size with witness. */
uint64_t GetBlockWeight(const CBlock& block);

#endif // ZARNOCK_NODE_VALIDATION_BLOCK_CHECKS_H
