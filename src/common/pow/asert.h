// ASERT: the absolutely scheduled exponentially rising target. The target of
// the next block is the anchor block's target scaled by
// 2^((actual time - scheduled time) / half-life), where the schedule is one
// target spacing per block since the anchor. Every step is integer
// arithmetic with fixed widths and rounding, so that all nodes agree bit for
// bit.
#ifndef ZARNOCK_COMMON_POW_ASERT_H
#define ZARNOCK_COMMON_POW_ASERT_H

#include <consensus/arith/arith_uint256.h>

#include <cstdint>

class CBlockIndex;
namespace Consensus {
struct Params;
}

/**
 * The ASERT target for the block after one that lies `height_diff` blocks
 * and `time_diff` seconds after the anchor's parent.
 *
 * The exponent in 1/65536 units is ((time_diff - target_spacing *
 * (height_diff + 1)) * 65536) / half_life, divided with rounding toward
 * zero; its fractional part is raised to a power of two by a cubic
 * approximation. The result lies in 1..pow_limit.
 *
 * Preconditions (the program stops through the assertion path otherwise):
 * 0 < ref_target <= pow_limit; pow_limit < 2^232; height_diff >= 0;
 * target_spacing > 0 and half_life > 0.
 */
arith_uint256 ComputeAsertTarget(const arith_uint256& ref_target, int64_t target_spacing, int64_t time_diff,
                                 int64_t height_diff, const arith_uint256& pow_limit, int64_t half_life);

/**
 * The compact target required of the block after the one at `height` with
 * time `time`, by ASERT from `anchor`. The anchor's parent time is taken as
 * the anchor's time minus one target spacing, so that an anchor without a
 * parent (the genesis block) serves. Reads target_spacing, pow_limit and
 * asert_half_life of `params`.
 */
uint32_t AsertNextWorkFromAnchor(const CBlockIndex& anchor, int64_t height, int64_t time,
                                 const Consensus::Params& params);

#endif // ZARNOCK_COMMON_POW_ASERT_H
