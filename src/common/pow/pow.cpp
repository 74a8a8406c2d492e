/*
 * Turns the compact target in a block header into a number, checks block hashes against it, and
 * works out which target the next block has to carry. ComputeNextWorkRequired picks one of three
 * schedules in a fixed order: frozen bits, ASERT from the block at height 0, or a retarget once
 * per interval through RetargetFromInterval. IsDifficultyTransitionAllowed needs no chain index:
 * it bounds a change of bits from the height and the two values alone. Targets pass through the
 * compact form, which keeps only the leading digits, so comparisons must allow for that rounding.
 */
#include <common/pow/pow.h>

#include <common/pow/asert.h>
#include <consensus/chain/chain.h>
#include <consensus/primitives/block.h>
#include <util/base/check.h>

namespace {

arith_uint256 Decode(uint32_t nBits)
{
    arith_uint256 n;
    n.SetCompactBits(nBits);
    return n;
}

//! The compact form and back: the precision a header can express.
arith_uint256 RoundThroughCompact(const arith_uint256& n) { return Decode(n.GetCompactBits()); }

} // namespace

// Decodes header bits into a usable target, or nullopt when they encode a negative, zero or
// overflowing number or one above pow_limit. Callers must test the result before dereferencing it.
std::optional<arith_uint256> DeriveTarget(uint32_t nBits, const arith_uint256& pow_limit)
{
    bool negative{false};
    bool overflow{false};
    arith_uint256 target;
    target.SetCompactBits(nBits, &negative, &overflow);
    if (negative || target == 0 || overflow || target > pow_limit) return std::nullopt;
    return target;
}

bool CheckProofOfWorkCore(const uint256& hash, uint32_t nBits, const Consensus::Params& params)
{
    const auto target{DeriveTarget(nBits, UintToArith256(params.pow_limit))};
    // The hash is compared as a 256-bit number, and one equal to the target passes.
    return target && UintToArith256(hash) <= *target;
}

bool CheckProofOfWork(uint256 hash, uint32_t nBits, const Consensus::Params& params)
{
    return CheckProofOfWorkCore(hash, nBits, params);
}

bool CheckProofOfWorkOrGenesis(const uint256& hash, uint32_t nBits, const Consensus::Params& params)
{
    // The genesis block is recognised by its hash alone, so its nBits are not examined here.
    if (hash == params.hashGenesisBlock) return true;
    return CheckProofOfWorkCore(hash, nBits, params);
}

uint32_t ComputeNextWorkRequired(const CBlockIndex* pindexLast, const CBlockHeader& block,
                                 const Consensus::Params& params)
{
    Assert(pindexLast != nullptr);
    const uint32_t limit_bits{UintToArith256(params.pow_limit).GetCompactBits()};

    if (params.no_retargeting) return pindexLast->nBits;

    if (params.asert_half_life > 0) {
        // The anchor is the block at height 0, so the result depends on that block and on the
        // height and time of pindexLast, not on the targets in between.
        const CBlockIndex* anchor{pindexLast->GetAncestor(0)};
        Assert(anchor != nullptr);
        return AsertNextWorkFromAnchor(*anchor, pindexLast->nHeight, pindexLast->nTime, params);
    }

    const int64_t interval{params.RetargetInterval()};
    // True when the next block opens a new window. With an interval of 2016 and a last height of
    // 4031, 4032 % 2016 is 0 and the window's first block is 4031 - 2016 + 1 = 2016.
    if ((int64_t{pindexLast->nHeight} + 1) % interval == 0) {
        const int nHeightFirst{static_cast<int>(pindexLast->nHeight - interval + 1)};
        Assert(nHeightFirst >= 0);
        const CBlockIndex* pindexFirst{pindexLast->GetAncestor(nHeightFirst)};
        Assert(pindexFirst);
        return RetargetFromInterval(pindexLast, pindexFirst->nTime, params);
    }

    if (params.allow_min_difficulty_blocks) {
        // A block that took more than twice the spacing may be mined at the
        // easiest target.
        if (int64_t{block.nTime} > int64_t{pindexLast->nTime} + 2 * params.target_spacing) return limit_bits;
        // Otherwise the last target that was not such an exception, looking
        // back no further than the start of the window.
        const CBlockIndex* pindex{pindexLast};
        // The first block of a window ends the walk even if it carries the limit, because its bits
        // came from the retarget.
        while (pindex->pprev && pindex->nHeight % interval != 0 && pindex->nBits == limit_bits) {
            pindex = pindex->pprev;
        }
        return pindex->nBits;
    }
    return pindexLast->nBits;
}

uint32_t RetargetFromInterval(const CBlockIndex* pindexLast, int64_t nFirstBlockTime,
                              const Consensus::Params& params)
{
    int64_t actual{int64_t{pindexLast->nTime} - nFirstBlockTime};
    // Block times may run backwards, so the signed difference can be negative; this clamp lifts it
    // before the unsigned cast below. A timespan of 1209600 gives the range 302400 to 4838400.
    if (actual < params.target_timespan / 4) actual = params.target_timespan / 4;
    if (actual > params.target_timespan * 4) actual = params.target_timespan * 4;

    uint32_t base_bits{pindexLast->nBits};
    if (params.enforce_vip94) {
        // The window's first block, so that a minimum-difficulty block at
        // its end cannot lower the next target.
        const int first{static_cast<int>(pindexLast->nHeight - params.RetargetInterval() + 1)};
        base_bits = Assert(pindexLast->GetAncestor(first))->nBits;
    }

    arith_uint256 next{Decode(base_bits)};
    // Multiplying before dividing keeps the precision that an integer ratio would lose. A window
    // that took half the timespan halves the target.
    next.MultiplyBy32(static_cast<uint32_t>(actual));
    next.DivideBy(arith_uint256{static_cast<uint64_t>(params.target_timespan)});

    const arith_uint256 limit{UintToArith256(params.pow_limit)};
    if (next > limit) next = limit;
    return next.GetCompactBits();
}

uint32_t NextWorkFromInterval(const CBlockIndex* pindexLast, int64_t nFirstBlockTime,
                              const Consensus::Params& params)
{
    // RetargetFromInterval does not look at this flag, so it has to be tested before the call.
    if (params.no_retargeting) return pindexLast->nBits;
    return RetargetFromInterval(pindexLast, nFirstBlockTime, params);
}

namespace {

/** value * numerator / denominator, at most `limit`. A product that would not
 *  fit in 256 bits is above every limit, so it is capped instead of wrapping. */
arith_uint256 ScaleCapped(const arith_uint256& value, uint32_t numerator, const arith_uint256& denominator,
                          const arith_uint256& limit)
{
    if (numerator != 0) {
        // The largest value whose product still fits: for numerator 4 it is 2^254 - 1, so a value
        // of 2^254 returns the limit. The zero test above keeps the division defined.
        arith_uint256 most{~arith_uint256{}};
        most.DivideBy(arith_uint256{numerator});
        if (value > most) return limit;
    }
    arith_uint256 scaled{value};
    scaled.MultiplyBy32(numerator);
    scaled.DivideBy(denominator);
    return scaled > limit ? limit : scaled;
}

} // namespace

bool IsDifficultyTransitionAllowed(const Consensus::Params& params, int64_t height, uint32_t old_nbits,
                                   uint32_t new_nbits)
{
    // On such chains the bits may jump to the limit and back between retargets, so no bound
    // applies.
    if (params.allow_min_difficulty_blocks) return true;
    const arith_uint256 limit{UintToArith256(params.pow_limit)};
    // The caller that holds the anchor compares with the exact ASERT bits.
    if (params.asert_half_life > 0) return DeriveTarget(new_nbits, limit).has_value();

    if (height % params.RetargetInterval() != 0) return new_nbits == old_nbits;

    const arith_uint256 observed{Decode(new_nbits)};
    const arith_uint256 previous{Decode(old_nbits)};
    const arith_uint256 timespan{static_cast<uint64_t>(params.target_timespan)};

    const arith_uint256 largest{
        ScaleCapped(previous, static_cast<uint32_t>(params.target_timespan * 4), timespan, limit)};
    // The observed target was already rounded by its header encoding, so each bound is rounded
    // likewise; an exact lower bound would reject a valid target lying right on it.
    if (RoundThroughCompact(largest) < observed) return false;
    const arith_uint256 smallest{
        ScaleCapped(previous, static_cast<uint32_t>(params.target_timespan / 4), timespan, limit)};
    if (RoundThroughCompact(smallest) > observed) return false;
    return true;
}
