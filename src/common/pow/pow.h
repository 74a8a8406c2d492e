// Proof of work: decoding and checking block targets, the target the next
// block must carry (fixed, interval retargeting with the test networks'
// minimum-difficulty rules, or ASERT from the genesis block), and the
// plausibility of a difficulty change between two headers.
//
// These are consensus rules. All arithmetic is exact integer arithmetic with
// fixed widths and rounding. The functions keep no state and may run on any
// thread over block index entries that do not change during the call.
#ifndef ZARNOCK_COMMON_POW_POW_H
#define ZARNOCK_COMMON_POW_POW_H

#include <consensus/arith/arith_uint256.h>
#include <consensus/rules/params.h>
#include <consensus/arith/uint256.h>

#include <cstdint>
#include <optional>

class CBlockHeader;
class CBlockIndex;

/** The target that `nBits` encodes, or empty when it is negative, zero,
 *  overflowing or above `pow_limit`. */
std::optional<arith_uint256> DeriveTarget(uint32_t nBits, const arith_uint256& pow_limit);

/** True exactly when `nBits` encodes a valid target of the network and the
 *  hash, read as a little-endian number, does not exceed it. */
bool CheckProofOfWork(uint256 hash, uint32_t nBits, const Consensus::Params& params);
/** The same rule, the hash taken by reference. */
bool CheckProofOfWorkCore(const uint256& hash, uint32_t nBits, const Consensus::Params& params);

/**
 * The proof-of-work check of stored headers and blocks. A network's genesis
 * block is fixed by the program and identified by its hash; it need not meet
 * its own target (the main network's does not), so the block whose hash is
 * the network's hashGenesisBlock passes without a check. Every other block
 * must pass CheckProofOfWork.
 */
bool CheckProofOfWorkOrGenesis(const uint256& hash, uint32_t nBits, const Consensus::Params& params);

/**
 * The bits that the block after `pindexLast` must carry. `pindexLast` must
 * not be null; under ASERT it must have a genesis ancestor, under interval
 * retargeting a full first window at a retarget height. `block` supplies the
 * new block's time for the minimum-difficulty rule.
 */
uint32_t ComputeNextWorkRequired(const CBlockIndex* pindexLast, const CBlockHeader& block,
                                 const Consensus::Params& params);

/** The interval retarget after `pindexLast`, whose window began at
 *  `nFirstBlockTime`: the (VIP94: first block's, else last block's) target
 *  scaled by the clamped actual timespan over target_timespan, capped at
 *  pow_limit. */
uint32_t RetargetFromInterval(const CBlockIndex* pindexLast, int64_t nFirstBlockTime,
                              const Consensus::Params& params);

/** pindexLast's bits under no_retargeting, otherwise RetargetFromInterval. */
uint32_t NextWorkFromInterval(const CBlockIndex* pindexLast, int64_t nFirstBlockTime,
                              const Consensus::Params& params);

/**
 * Whether a header at `height` may carry `new_nbits` after a parent with
 * `old_nbits`, judged without the chain: always on networks with
 * minimum-difficulty blocks; under ASERT any valid target; else the same
 * bits between retargets and at most a factor of four either way (after
 * compact rounding) at a retarget height.
 */
bool IsDifficultyTransitionAllowed(const Consensus::Params& params, int64_t height, uint32_t old_nbits,
                                   uint32_t new_nbits);

#endif // ZARNOCK_COMMON_POW_POW_H
