// Unsigned integers of a fixed width with wrapping arithmetic, and the
// 256-bit form used for proof-of-work targets, chain work and difficulty,
// with the compact target encoding of block headers.
#ifndef ZARNOCK_CONSENSUS_ARITH_ARITH_UINT256_H
#define ZARNOCK_CONSENSUS_ARITH_ARITH_UINT256_H

#include <compare>
#include <cstdint>
#include <stdexcept>
#include <string>

class uint256;

/** The error of the arithmetic: only division by zero raises it. */
class uint_error : public std::runtime_error
{
public:
    explicit uint_error(const std::string& str) : std::runtime_error(str) {}
};

/** An unsigned integer of BITS bits (a multiple of 32) held as limbs of 32
 *  bits, least significant first. Every operation but division wraps modulo
 *  2^BITS without error. */
template<unsigned int BITS>
class WideUint
{
protected:
    static_assert(BITS % 32 == 0 && BITS >= 64, "the width is a multiple of 32 bits, at least 64");
    static constexpr int WIDTH = BITS / 32;
    uint32_t limbs[WIDTH];

public:
    constexpr WideUint() : limbs{} {}
    /** Limb 0 is the low, limb 1 the high half of b; the others are zero. */
    constexpr WideUint(uint64_t b) : limbs{}
    {
        limbs[0] = static_cast<uint32_t>(b);
        limbs[1] = static_cast<uint32_t>(b >> 32);
    }
    WideUint& operator=(uint64_t b)
    {
        *this = WideUint(b);
        return *this;
    }

    WideUint operator~() const
    {
        WideUint r;
        for (int i = 0; i < WIDTH; ++i) r.limbs[i] = ~limbs[i];
        return r;
    }
    /** Two's complement: inverted, then plus one (so -0 == 0). */
    WideUint operator-() const
    {
        WideUint r = ~*this;
        ++r;
        return r;
    }

    WideUint& operator^=(const WideUint& b)
    {
        for (int i = 0; i < WIDTH; ++i) limbs[i] ^= b.limbs[i];
        return *this;
    }
    WideUint& operator&=(const WideUint& b)
    {
        for (int i = 0; i < WIDTH; ++i) limbs[i] &= b.limbs[i];
        return *this;
    }
    WideUint& operator|=(const WideUint& b)
    {
        for (int i = 0; i < WIDTH; ++i) limbs[i] |= b.limbs[i];
        return *this;
    }
    /** With a 64-bit value only limbs 0 and 1 change. */
    WideUint& operator^=(uint64_t b)
    {
        limbs[0] ^= static_cast<uint32_t>(b);
        limbs[1] ^= static_cast<uint32_t>(b >> 32);
        return *this;
    }
    WideUint& operator|=(uint64_t b)
    {
        limbs[0] |= static_cast<uint32_t>(b);
        limbs[1] |= static_cast<uint32_t>(b >> 32);
        return *this;
    }

    /** Shifts by n bits; bits leaving the number are lost, n >= BITS gives 0. */
    WideUint& ShiftLeft(unsigned int n);
    WideUint& ShiftRight(unsigned int n);
    WideUint& operator<<=(unsigned int n) { return ShiftLeft(n); }
    WideUint& operator>>=(unsigned int n) { return ShiftRight(n); }

    WideUint& operator+=(const WideUint& b)
    {
        uint64_t carry = 0;
        for (int i = 0; i < WIDTH; ++i) {
            const uint64_t n = carry + limbs[i] + b.limbs[i];
            limbs[i] = static_cast<uint32_t>(n);
            carry = n >> 32;
        }
        return *this;
    }
    WideUint& operator-=(const WideUint& b) { return *this += -b; }
    WideUint& operator+=(uint64_t b) { return *this += WideUint(b); }
    WideUint& operator-=(uint64_t b) { return *this += -WideUint(b); }

    /** Times a 32-bit factor, modulo 2^BITS. */
    WideUint& MultiplyBy32(uint32_t b);
    /** Schoolbook product keeping the low BITS bits. */
    WideUint& MultiplyBy(const WideUint& b);
    /** Truncating quotient; a zero divisor throws uint_error "Division by
     *  zero" after this number has been set to 0. */
    WideUint& DivideBy(const WideUint& b);
    WideUint& operator*=(uint32_t b) { return MultiplyBy32(b); }
    WideUint& operator*=(const WideUint& b) { return MultiplyBy(b); }
    WideUint& operator/=(const WideUint& b) { return DivideBy(b); }

    WideUint& operator++()
    {
        for (int i = 0; i < WIDTH && ++limbs[i] == 0; ++i) {
        }
        return *this;
    }
    WideUint operator++(int)
    {
        const WideUint old = *this;
        ++*this;
        return old;
    }
    WideUint& operator--()
    {
        for (int i = 0; i < WIDTH && limbs[i]-- == 0; ++i) {
        }
        return *this;
    }
    WideUint operator--(int)
    {
        const WideUint old = *this;
        --*this;
        return old;
    }

    /** -1, 0 or 1, comparing limbs as unsigned from the most significant.
     *  Inline and a limb pair at a time: chain work comparisons (tip
     *  candidates, the block index check) run it millions of times. */
    int Compare(const WideUint& b) const
    {
        static_assert(WIDTH % 2 == 0, "compared a limb pair at a time");
        for (int i = WIDTH - 2; i >= 0; i -= 2) {
            const uint64_t x{(uint64_t{limbs[i + 1]} << 32) | limbs[i]};
            const uint64_t y{(uint64_t{b.limbs[i + 1]} << 32) | b.limbs[i]};
            if (x != y) return x < y ? -1 : 1;
        }
        return 0;
    }
    /** True when the number equals the 64-bit value. */
    bool EqualsUint64(uint64_t b) const;

    friend WideUint operator+(const WideUint& a, const WideUint& b) { return WideUint(a) += b; }
    friend WideUint operator-(const WideUint& a, const WideUint& b) { return WideUint(a) -= b; }
    friend WideUint operator*(const WideUint& a, const WideUint& b) { return WideUint(a) *= b; }
    friend WideUint operator/(const WideUint& a, const WideUint& b) { return WideUint(a) /= b; }
    friend WideUint operator|(const WideUint& a, const WideUint& b) { return WideUint(a) |= b; }
    friend WideUint operator&(const WideUint& a, const WideUint& b) { return WideUint(a) &= b; }
    friend WideUint operator^(const WideUint& a, const WideUint& b) { return WideUint(a) ^= b; }
    friend WideUint operator*(const WideUint& a, uint32_t b) { return WideUint(a) *= b; }
    friend WideUint operator>>(const WideUint& a, unsigned int n) { return WideUint(a) >>= n; }
    friend WideUint operator<<(const WideUint& a, unsigned int n) { return WideUint(a) <<= n; }
    friend bool operator==(const WideUint& a, const WideUint& b) { return a.Compare(b) == 0; }
    friend bool operator==(const WideUint& a, uint64_t b) { return a.EqualsUint64(b); }
    friend std::strong_ordering operator<=>(const WideUint& a, const WideUint& b) { return a.Compare(b) <=> 0; }

    /** 1 + the index of the highest set bit; 0 for 0. */
    unsigned int BitLength() const;
    /** The low 64 bits. */
    uint64_t Low64() const { return limbs[0] | (uint64_t{limbs[1]} << 32); }
    static constexpr unsigned int ByteSize() { return BITS / 8; }
    /** The value in double precision, accumulated from limb 0 up. */
    double ToDouble() const;
};

/** The 256-bit number of targets and chain work. Its byte form is that of a
 *  uint256: limb i is bytes 4i to 4i + 3, little-endian. */
class arith_uint256 : public WideUint<256>
{
public:
    constexpr arith_uint256() = default;
    constexpr arith_uint256(const WideUint<256>& b) : WideUint<256>(b) {}
    constexpr arith_uint256(uint64_t b) : WideUint<256>(b) {}

    /** Sets the number from the compact form: size in bits 24-31, sign in
     *  bit 23, mantissa in bits 0-22, value mantissa * 256^(size - 3).
     *  *negative: a non-zero mantissa with the sign bit; *overflow: a non-zero
     *  mantissa that reaches beyond bit 255. Either out-flag may be null. */
    arith_uint256& SetCompactBits(uint32_t nCompact, bool* negative = nullptr, bool* overflow = nullptr);
    /** The compact form, truncating toward zero; the sign bit is set only
     *  when negative is asked for and the mantissa is not zero. */
    uint32_t GetCompactBits(bool negative = false) const;

    /** 64 lower-case hex digits, most significant first. */
    std::string ToHex() const;
    std::string ToText() const { return ToHex(); }

    friend uint256 ArithToUint256(const arith_uint256& a);
    friend arith_uint256 UintToArith256(const uint256& a);
};

uint256 ArithToUint256(const arith_uint256& a);
arith_uint256 UintToArith256(const uint256& a);

extern template class WideUint<256>;

#endif // ZARNOCK_CONSENSUS_ARITH_ARITH_UINT256_H
