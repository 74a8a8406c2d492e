// A fee together with a size: one chunk of transactions, or one point of a
// feerate diagram.
#ifndef ZARNOCK_UTIL_FEES_FEEFRAC_H
#define ZARNOCK_UTIL_FEES_FEEFRAC_H

#include <cstdint>

/// Fee (pellions) and size (virtual size or weight, as its user chooses). The
/// feerate it stands for is fee / size. Addition and subtraction work field by
/// field; keeping the sums within the field widths is the caller's part.
struct FeeFrac {
    int64_t fee{0};
    int32_t size{0};

    constexpr FeeFrac& operator+=(const FeeFrac& other) noexcept
    {
        fee += other.fee;
        size += other.size;
        return *this;
    }
    constexpr FeeFrac& operator-=(const FeeFrac& other) noexcept
    {
        fee -= other.fee;
        size -= other.size;
        return *this;
    }
    friend constexpr FeeFrac operator+(FeeFrac a, const FeeFrac& b) noexcept { return a += b; }
    friend constexpr FeeFrac operator-(FeeFrac a, const FeeFrac& b) noexcept { return a -= b; }
    friend constexpr bool operator==(const FeeFrac&, const FeeFrac&) noexcept = default;
};

#endif // ZARNOCK_UTIL_FEES_FEEFRAC_H
