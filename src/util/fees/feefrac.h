// A fee together with a size: one chunk of transactions, or one point of a
// feerate diagram.
#ifndef ZARNOCK_UTIL_FEES_FEEFRAC_H
#define ZARNOCK_UTIL_FEES_FEEFRAC_H

#include <compare>
#include <cstdint>
#include <limits>

/// Fee (pellions) and size (virtual size or weight, as its user chooses). The
/// feerate it stands for is fee / size. Addition and subtraction work field by
/// field. The fee saturates at the limits of int64: modified fees that users
/// raise to the maximum may meet in one chunk, and their sum must stay a huge
/// fee rather than wrap to a negative one. Sizes are the caller's part (the
/// cluster limits keep their sums far below 2^31).
struct FeeFrac
{
    int64_t fee{0};
    int32_t size{0};

    constexpr FeeFrac& operator+=(const FeeFrac& other) noexcept
    {
        if (__builtin_add_overflow(fee, other.fee, &fee)) {
            fee = other.fee > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
        }
        size += other.size;
        return *this;
    }
    constexpr FeeFrac& operator-=(const FeeFrac& other) noexcept
    {
        if (__builtin_sub_overflow(fee, other.fee, &fee)) {
            fee = other.fee < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
        }
        size -= other.size;
        return *this;
    }
    friend constexpr FeeFrac operator+(FeeFrac a, const FeeFrac& b) noexcept { return a += b; }
    friend constexpr FeeFrac operator-(FeeFrac a, const FeeFrac& b) noexcept { return a -= b; }
    friend constexpr bool operator==(const FeeFrac&, const FeeFrac&) noexcept = default;

    /// True for size 0 (the origin of a diagram, or a set without members).
    constexpr bool IsEmpty() const noexcept { return size == 0; }
};

/// Feerate comparison of two `FeeFrac` values by their exact 128-bit cross
/// products a.fee * b.size against b.fee * a.size; no division. Values of
/// equal ratio compare equal whatever their sizes, and an empty value compares
/// equal to every feerate.
struct ByRatio
{
    FeeFrac value;

    friend constexpr std::strong_ordering operator<=>(const ByRatio& a, const ByRatio& b) noexcept
    {
        const __int128 lhs{__int128{a.value.fee} * b.value.size};
        const __int128 rhs{__int128{b.value.fee} * a.value.size};
        return lhs <=> rhs;
    }
    friend constexpr bool operator==(const ByRatio& a, const ByRatio& b) noexcept
    {
        return (a <=> b) == std::strong_ordering::equal;
    }
};

/// Whether `a` has a strictly higher feerate than `b` (`ByRatio`).
constexpr bool HigherFeerate(const FeeFrac& a, const FeeFrac& b) noexcept { return ByRatio{a} > ByRatio{b}; }

/// Tag of a `FeePerUnit` whose size counts weight units.
struct WeightTag
{
};

/// A `FeeFrac` whose size is counted in the unit `Tag` names. It sums and
/// compares exactly like a `FeeFrac`; the tag only keeps units apart in
/// interfaces.
template<typename Tag> struct FeePerUnit : FeeFrac
{
    constexpr FeePerUnit() noexcept = default;
    constexpr FeePerUnit(int64_t f, int32_t s) noexcept : FeeFrac{f, s} {}
    constexpr explicit FeePerUnit(const FeeFrac& ff) noexcept : FeeFrac{ff} {}
};

#endif // ZARNOCK_UTIL_FEES_FEEFRAC_H
