// The checks of a header or block against its place in the chain (the
// previous block, the height that follows, the median time past, the
// clock and the activation heights of the buried rule changes), and the two
// height-dependent values of a block: its script verification flags and
// its subsidy.
#ifndef ZARNOCK_NODE_VALIDATION_CONTEXTUAL_CHECKS_H
#define ZARNOCK_NODE_VALIDATION_CONTEXTUAL_CHECKS_H

#include <consensus/amount/amount.h>
#include <consensus/primitives/block.h>
#include <consensus/rules/params.h>
#include <consensus/rules/validation.h>
#include <consensus/script/interpreter.h>

#include <cstdint>

class CBlockIndex;

/** Seconds a block time may lie ahead of the node's clock. */
inline constexpr int64_t MAX_FUTURE_BLOCK_TIME{2 * 60 * 60};

/** Difficulty bits, time against the median time past, the timewarp rule,
 *  the future-time limit (NodeClock, so mock time applies) and the minimum
 *  version of the buried rules. `prev` must not be null. */
bool ContextualCheckBlockHeader(const CBlockHeader& block, BlockValidationState& state,
                                const Consensus::Params& params, const CBlockIndex* prev);

/** Finality of every transaction, the coinbase height, the witness
 *  commitment and the block weight. `prev` is null only for genesis. */
bool ContextualCheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& params,
                          const CBlockIndex* prev);

/** The flags a block's inputs are verified under. The entry must carry its
 *  hash. */
script_verify_flags GetBlockScriptFlags(const CBlockIndex& block_index, const Consensus::Params& params);

/** 50 coins halved every halving interval, 0 from the 64th halving on. */
CAmount ComputeBlockSubsidy(int height, const Consensus::Params& params);

#endif // ZARNOCK_NODE_VALIDATION_CONTEXTUAL_CHECKS_H
