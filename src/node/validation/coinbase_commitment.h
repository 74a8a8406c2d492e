// Making a block carry its witness commitment: the commitment output of the
// coinbase for a block being assembled, and the 32-byte reserved value in
// the coinbase witness that the commitment needs once segregated witness is
// active. The chainstate manager exposes both for block templates and block
// submission.
#ifndef ZARNOCK_NODE_VALIDATION_COINBASE_COMMITMENT_H
#define ZARNOCK_NODE_VALIDATION_COINBASE_COMMITMENT_H

#include <consensus/primitives/block.h>
#include <consensus/rules/params.h>

#include <vector>

class CBlockIndex;

/** The reserved value of the coinbase witness: 32 zero bytes. */
const std::vector<unsigned char>& WitnessReservedValue();

/** Appends a commitment output (value 0) to the coinbase when it has none,
 *  committing to the block's witness merkle root with the reserved value,
 *  then adds the reserved value as AddCoinbaseWitnessNonce does. An
 *  existing commitment is kept as it is. `pindex_prev` is the parent (null
 *  for a genesis block). The block must have a coinbase. */
void AddWitnessCommitment(CBlock& block, const CBlockIndex* pindex_prev, const Consensus::Params& params);

/** When the block has a commitment, segregated witness is active at its
 *  height and the coinbase has no witness data at all, gives the coinbase's
 *  first input a witness of exactly the reserved value. */
void AddCoinbaseWitnessNonce(CBlock& block, const CBlockIndex* pindex_prev, const Consensus::Params& params);

#endif // ZARNOCK_NODE_VALIDATION_COINBASE_COMMITMENT_H
