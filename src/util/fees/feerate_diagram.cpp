#include <util/fees/feerate_diagram.h>

#include <cstddef>
#include <cstdint>

namespace {

// A point of a diagram. Sums of many chunks can leave the widths of `FeeFrac`;
// these do not for fewer than 2^31 chunks.
struct WidePoint {
    __int128 fee{0};
    int64_t size{0};

    WidePoint& operator+=(const FeeFrac& chunk)
    {
        fee += chunk.fee;
        size += chunk.size;
        return *this;
    }
};

WidePoint operator+(WidePoint a, const FeeFrac& chunk) { return a += chunk; }

WidePoint operator-(const WidePoint& a, const WidePoint& b) { return {a.fee - b.fee, a.size - b.size}; }

template <typename T>
int Sign(T v)
{
    return (v > 0) - (v < 0);
}

// Sign of (feerate of `a`) minus (feerate of `b`), both sizes positive. With n
// chunks a side, |a.fee| <= n * 2^64 and |a.size| < n * 2^31, so both products
// stay below 2^127 for n below 2^31.
int CompareFeerates(const WidePoint& a, const FeeFrac& b)
{
    const __int128 lhs{a.fee * __int128{b.size}};
    const __int128 rhs{__int128{b.fee} * a.size};
    return (lhs > rhs) - (lhs < rhs);
}

} // namespace

std::partial_ordering CompareFeerateDiagrams(std::span<const FeeFrac> dia0, std::span<const FeeFrac> dia1)
{
    const std::span<const FeeFrac> dias[2]{dia0, dia1};
    size_t next[2]{0, 0};         // chunks consumed
    WidePoint acc[2]{};           // accumulated point
    bool better[2]{false, false}; // found above the other diagram somewhere

    const auto consumed = [&](int side) { return next[side] == dias[side].size(); };
    while (!consumed(0) || !consumed(1)) {
        // The side whose next point comes first; the first diagram on a tie.
        int unproc;
        if (consumed(0)) {
            unproc = 1;
        } else if (consumed(1)) {
            unproc = 0;
        } else {
            unproc = acc[1].size + dias[1][next[1]].size < acc[0].size + dias[0][next[0]].size ? 1 : 0;
        }
        const int other{1 - unproc};

        // Is P above or below the other diagram's segment that spans its size?
        const WidePoint p{acc[unproc] + dias[unproc][next[unproc]]};
        const WidePoint slope_ap{p - acc[other]};
        int cmp;
        if (consumed(other)) {
            cmp = Sign(slope_ap.fee); // the other diagram continues flat
        } else {
            const FeeFrac& slope_ab{dias[other][next[other]]};
            cmp = CompareFeerates(slope_ap, slope_ab);
            if (acc[other].size + slope_ab.size == p.size) {
                acc[other] += slope_ab;
                ++next[other];
            }
        }
        if (cmp > 0) better[unproc] = true;
        if (cmp < 0) better[other] = true;
        acc[unproc] = p;
        ++next[unproc];

        if (better[0] && better[1]) return std::partial_ordering::unordered;
    }
    if (better[0]) return std::partial_ordering::greater;
    if (better[1]) return std::partial_ordering::less;
    return std::partial_ordering::equivalent;
}
