// The resource figures of a miniscript node: bounds that may not exist
// (CheckedCount), the opcode counts, the witness sizes and the stack effects
// of its satisfying and dissatisfying executions, and how they combine.
#ifndef ZARNOCK_COMMON_SCRIPT_MINISCRIPT_BOUNDS_H
#define ZARNOCK_COMMON_SCRIPT_MINISCRIPT_BOUNDS_H

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>

namespace miniscript::internal {

/** A bound that exists (valid) or not: no execution of that kind is
 *  possible. Sums wrap modulo 2^32; within the script size limits no bound
 *  comes near that. */
struct CheckedCount
{
    bool valid{false};
    uint32_t value{0};

    constexpr CheckedCount() = default;
    constexpr CheckedCount(uint32_t v) : valid{true}, value{v} {}

    constexpr bool operator==(const CheckedCount&) const = default;
};

//! a + b: valid only when both are.
constexpr CheckedCount SumCheckedCounts(CheckedCount a, CheckedCount b)
{
    if (!a.valid || !b.valid) return {};
    return CheckedCount{static_cast<uint32_t>(a.value + b.value)};
}

//! max(a, b): the other side when one is not valid.
constexpr CheckedCount MaxCheckedCounts(CheckedCount a, CheckedCount b)
{
    if (!a.valid) return b;
    if (!b.valid) return a;
    return CheckedCount{std::max(a.value, b.value)};
}

constexpr CheckedCount operator+(CheckedCount a, CheckedCount b) { return SumCheckedCounts(a, b); }

/** Non-push opcodes of a script, and the most public keys that executed
 *  multisig opcodes add to the operation count when it satisfies and when
 *  it dissatisfies. */
struct OpCounts
{
    uint32_t count{0};
    CheckedCount satisfy;
    CheckedCount dissatisfy;

    constexpr bool operator==(const OpCounts&) const = default;
};

/** The largest satisfying and dissatisfying witness in bytes, each element
 *  counted with one length byte. */
struct WitnessBounds
{
    CheckedCount satisfy;
    CheckedCount dissatisfy;

    constexpr bool operator==(const WitnessBounds&) const = default;
};

/** A summary of a set of executions: at most net more elements at the start
 *  than at the end, and never more than peak above the end size. Not valid
 *  when the set is empty. */
struct StackEffect
{
    bool valid{false};
    int32_t net{0};
    int32_t peak{0};

    constexpr StackEffect() = default;
    constexpr StackEffect(int32_t n, int32_t p) : valid{true}, net{n}, peak{p} {}

    constexpr bool operator==(const StackEffect&) const = default;
};

//! a, then b.
constexpr StackEffect CombineStackSizes(StackEffect a, StackEffect b)
{
    if (!a.valid || !b.valid) return {};
    return StackEffect{a.net + b.net, std::max(a.peak + b.net, b.peak)};
}

//! The executions of both.
constexpr StackEffect UnionStackSizes(StackEffect a, StackEffect b)
{
    if (!a.valid) return b;
    if (!b.valid) return a;
    return StackEffect{std::max(a.net, b.net), std::max(a.peak, b.peak)};
}

constexpr StackEffect operator+(StackEffect a, StackEffect b) { return CombineStackSizes(a, b); }

struct StackBounds
{
    StackEffect satisfy;
    StackEffect dissatisfy;

    constexpr bool operator==(const StackBounds&) const = default;
};

/** The (satisfy, dissatisfy) pair of one thresh child. */
template<typename T> using ChildFigures = std::pair<T, T>;

/** Entry k and entry 0 of thresh's table over its children's counts: entry
 *  j bounds the executions in which exactly j children are satisfied, the
 *  children taken first to last, each entry the larger of (entry j +
 *  dissatisfy, entry j - 1 + satisfy). ThreshCountTable computes the table
 *  itself (quadratic in the children); ThreshCounts gives the same two
 *  entries by choosing the best children directly (n log n), and falls back
 *  to the table where a sum could wrap. */
std::pair<CheckedCount, CheckedCount> ThreshCountTable(std::span<const ChildFigures<CheckedCount>> children,
                                                       uint32_t k);
std::pair<CheckedCount, CheckedCount> ThreshCounts(std::span<const ChildFigures<CheckedCount>> children,
                                                   uint32_t k);
//! The direct choice alone; no sum may reach 2^32.
std::pair<CheckedCount, CheckedCount> ThreshCountsDirect(std::span<const ChildFigures<CheckedCount>> children,
                                                         uint32_t k);

/** The same for the stack effects of thresh's children, each later child
 *  followed by its OP_ADD: entry k and entry 0 before the final push of k
 *  and OP_EQUAL. */
std::pair<StackEffect, StackEffect> ThreshEffectTable(std::span<const ChildFigures<StackEffect>> children,
                                                      uint32_t k);
std::pair<StackEffect, StackEffect> ThreshEffects(std::span<const ChildFigures<StackEffect>> children,
                                                  uint32_t k);
//! The direct choice alone.
std::pair<StackEffect, StackEffect> ThreshEffectsDirect(std::span<const ChildFigures<StackEffect>> children,
                                                        uint32_t k);

} // namespace miniscript::internal

#endif // ZARNOCK_COMMON_SCRIPT_MINISCRIPT_BOUNDS_H
