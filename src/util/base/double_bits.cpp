#include <util/base/double_bits.h>

#include <cmath>
#include <limits>

namespace {
constexpr uint64_t SIGN_BIT{uint64_t{1} << 63};
constexpr uint64_t INFINITY_BITS{0x7FF0000000000000};
constexpr uint64_t QUIET_NAN_BITS{0x7FF8000000000000};
constexpr uint64_t FRACTION_MASK{(uint64_t{1} << 52) - 1};
constexpr uint64_t HIDDEN_BIT{uint64_t{1} << 52};
} // namespace

uint64_t EncodeDoubleBits(double f) noexcept
{
    if (std::isnan(f)) return QUIET_NAN_BITS;
    uint64_t sign{0};
    if (std::signbit(f)) {
        sign = SIGN_BIT;
        f = -f;
    }
    if (std::isinf(f)) return sign | INFINITY_BITS;
    if (f == 0.0) return sign;

    int e{0};
    const double fraction{std::frexp(f, &e)}; // in [0.5, 1)
    // The 53-bit mantissa, including the leading one. On a binary64 platform
    // the product is exact; the rounding only matters for wider doubles.
    const uint64_t m{static_cast<uint64_t>(std::llround(std::ldexp(fraction, 53)))};

    if (e >= -1021) {
        if (e > 1024) return sign | INFINITY_BITS;
        return sign | (static_cast<uint64_t>(e + 1022) << 52) | (m & FRACTION_MASK);
    }
    // Below the normal range: a subnormal, or zero when even that cannot hold it.
    if (e < -1084) return sign;
    return sign | (m >> (-1021 - e));
}

double DecodeDoubleBits(uint64_t v) noexcept
{
    const bool negative{(v & SIGN_BIT) != 0};
    v &= ~SIGN_BIT;

    double magnitude;
    if (v == 0) {
        magnitude = 0.0;
    } else if (v == INFINITY_BITS) {
        magnitude = std::numeric_limits<double>::infinity();
    } else {
        const int exponent{static_cast<int>(v >> 52)};
        const uint64_t fraction{v & FRACTION_MASK};
        if (exponent == 2047) {
            // Sign and payload of a NaN are not kept.
            return std::numeric_limits<double>::quiet_NaN();
        }
        if (exponent == 0) {
            magnitude = std::ldexp(static_cast<double>(fraction), -1074);
        } else {
            magnitude = std::ldexp(static_cast<double>(fraction | HIDDEN_BIT), exponent - 1075);
        }
    }
    return negative ? -magnitude : magnitude;
}
