#include <common/pow/asert.h>

#include <consensus/chain/chain.h>
#include <consensus/rules/params.h>
#include <util/base/check.h>

#include <cstdint>

namespace {

//! Coefficients of the cubic that approximates 65536 * (2^(x/65536) - 1)
//! for x in 0..65535, scaled by 2^48.
constexpr uint64_t ASERT_C1{195766423245049};
constexpr uint64_t ASERT_C2{971821376};
constexpr uint64_t ASERT_C3{5127};

//! Wrapping 64-bit arithmetic: the exponent is defined in two's complement,
//! so overflow of absurd inputs must wrap rather than be undefined.
int64_t WrapSub(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t WrapMul(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
int64_t WrapShl16(int64_t a) { return static_cast<int64_t>(static_cast<uint64_t>(a) << 16); }

} // namespace

arith_uint256 ComputeAsertTarget(const arith_uint256& ref_target, int64_t target_spacing, int64_t time_diff,
                                 int64_t height_diff, const arith_uint256& pow_limit, int64_t half_life)
{
    Assert(ref_target > 0 && ref_target <= pow_limit);
    Assert((pow_limit >> 232) == 0);
    Assert(height_diff >= 0);
    Assert(target_spacing > 0 && half_life > 0);

    // Seconds ahead of (negative) or behind (positive) the schedule, in
    // 1/65536 units of the half-life. C++ division rounds toward zero.
    const int64_t behind{WrapSub(time_diff, WrapMul(target_spacing, WrapSub(height_diff, -1)))};
    const int64_t exponent{WrapShl16(behind) / half_life};

    // exponent = shifts * 65536 + frac with 0 <= frac < 65536; the signed
    // right shift rounds toward minus infinity.
    int64_t shifts{exponent >> 16};
    const uint64_t frac{static_cast<uint16_t>(exponent)};

    // The sum stays below 2^64 for every 16-bit frac.
    const uint64_t factor{65536 + ((ASERT_C1 * frac + ASERT_C2 * frac * frac + ASERT_C3 * frac * frac * frac +
                                    (uint64_t{1} << 47)) >>
                                   48)};
    arith_uint256 next{ref_target};
    next.MultiplyBy32(static_cast<uint32_t>(factor));

    // Undo the 2^16 scale of the factor together with the whole shifts.
    shifts -= 16;
    if (shifts <= 0) {
        // -shifts cannot overflow: shifts >= (INT64_MIN >> 16) - 16.
        const int64_t right{-shifts};
        if (right >= 256) {
            next = 0;
        } else {
            next >>= static_cast<unsigned int>(right);
        }
    } else {
        const unsigned int left{shifts >= 256 ? 256U : static_cast<unsigned int>(shifts)};
        const arith_uint256 shifted{next << left};
        // Bits pushed out of the top mean the target overflowed.
        next = (shifted >> left) != next ? pow_limit : shifted;
    }

    if (next == 0) return arith_uint256{1};
    if (next > pow_limit) return pow_limit;
    return next;
}

uint32_t AsertNextWorkFromAnchor(const CBlockIndex& anchor, int64_t height, int64_t time,
                                 const Consensus::Params& params)
{
    // The genesis anchor has no parent; its parent's time is taken as one
    // spacing before it.
    const int64_t anchor_parent_time{int64_t{anchor.nTime} - params.target_spacing};
    const int64_t time_diff{time - anchor_parent_time};
    const int64_t height_diff{height - anchor.nHeight};
    arith_uint256 ref_target;
    ref_target.SetCompactBits(anchor.nBits);
    return ComputeAsertTarget(ref_target, params.target_spacing, time_diff, height_diff,
                              UintToArith256(params.pow_limit), params.asert_half_life)
        .GetCompactBits();
}
