#include <consensus/arith/arith_uint256.h>

#include <crypto/bytes/common.h>
#include <consensus/arith/uint256.h>

#include <bit>
#include <cassert>

template<unsigned int BITS>
WideUint<BITS>& WideUint<BITS>::ShiftLeft(unsigned int n)
{
    const WideUint a(*this);
    for (int i = 0; i < WIDTH; ++i) limbs[i] = 0;
    if (n >= BITS) return *this;
    const int k = static_cast<int>(n / 32);
    const unsigned int b = n % 32;
    for (int i = 0; i + k < WIDTH; ++i) {
        limbs[i + k] |= a.limbs[i] << b;
        if (b != 0 && i + k + 1 < WIDTH) limbs[i + k + 1] |= a.limbs[i] >> (32 - b);
    }
    return *this;
}

template<unsigned int BITS>
WideUint<BITS>& WideUint<BITS>::ShiftRight(unsigned int n)
{
    const WideUint a(*this);
    for (int i = 0; i < WIDTH; ++i) limbs[i] = 0;
    if (n >= BITS) return *this;
    const int k = static_cast<int>(n / 32);
    const unsigned int b = n % 32;
    for (int i = k; i < WIDTH; ++i) {
        limbs[i - k] |= a.limbs[i] >> b;
        if (b != 0 && i - k - 1 >= 0) limbs[i - k - 1] |= a.limbs[i] << (32 - b);
    }
    return *this;
}

template<unsigned int BITS>
WideUint<BITS>& WideUint<BITS>::MultiplyBy32(uint32_t b)
{
    uint64_t carry = 0;
    for (int i = 0; i < WIDTH; ++i) {
        const uint64_t n = carry + uint64_t{b} * limbs[i];
        limbs[i] = static_cast<uint32_t>(n);
        carry = n >> 32;
    }
    return *this;
}

template<unsigned int BITS>
WideUint<BITS>& WideUint<BITS>::MultiplyBy(const WideUint& b)
{
    WideUint acc;
    for (int j = 0; j < WIDTH; ++j) {
        uint64_t carry = 0;
        for (int i = 0; i + j < WIDTH; ++i) {
            const uint64_t n = carry + acc.limbs[i + j] + uint64_t{limbs[j]} * b.limbs[i];
            acc.limbs[i + j] = static_cast<uint32_t>(n);
            carry = n >> 32;
        }
    }
    *this = acc;
    return *this;
}

template<unsigned int BITS>
WideUint<BITS>& WideUint<BITS>::DivideBy(const WideUint& b)
{
    WideUint div = b;
    WideUint num = *this;
    *this = WideUint();
    const int num_bits = static_cast<int>(num.BitLength());
    const int div_bits = static_cast<int>(div.BitLength());
    if (div_bits == 0) throw uint_error("Division by zero");
    if (div_bits > num_bits) return *this;
    int shift = num_bits - div_bits;
    div <<= static_cast<unsigned int>(shift);
    while (shift >= 0) {
        if (num.Compare(div) >= 0) {
            num -= div;
            limbs[shift / 32] |= uint32_t{1} << (shift % 32);
        }
        div >>= 1;
        --shift;
    }
    return *this;
}

template<unsigned int BITS>
bool WideUint<BITS>::EqualsUint64(uint64_t b) const
{
    for (int i = WIDTH - 1; i >= 2; --i) {
        if (limbs[i] != 0) return false;
    }
    return limbs[1] == static_cast<uint32_t>(b >> 32) && limbs[0] == static_cast<uint32_t>(b);
}

template<unsigned int BITS>
unsigned int WideUint<BITS>::BitLength() const
{
    for (int pos = WIDTH - 1; pos >= 0; --pos) {
        if (limbs[pos] != 0) return 32 * static_cast<unsigned int>(pos) + std::bit_width(limbs[pos]);
    }
    return 0;
}

template<unsigned int BITS>
double WideUint<BITS>::ToDouble() const
{
    double sum = 0.0;
    double factor = 1.0;
    for (int i = 0; i < WIDTH; ++i) {
        sum += factor * limbs[i];
        factor *= 4294967296.0;
    }
    return sum;
}

template class WideUint<256>;

arith_uint256& arith_uint256::SetCompactBits(uint32_t nCompact, bool* negative, bool* overflow)
{
    const unsigned int nSize = nCompact >> 24;
    uint32_t nWord = nCompact & 0x007fffff;
    if (nSize <= 3) {
        nWord >>= 8 * (3 - nSize);
        *this = nWord;
    } else {
        *this = nWord;
        *this <<= 8 * (nSize - 3);
    }
    if (negative) *negative = nWord != 0 && (nCompact & 0x00800000) != 0;
    if (overflow) {
        *overflow = nWord != 0 && (nSize > 34 || (nWord > 0xff && nSize > 33) || (nWord > 0xffff && nSize > 32));
    }
    return *this;
}

uint32_t arith_uint256::GetCompactBits(bool negative) const
{
    unsigned int nSize = (BitLength() + 7) / 8;
    uint32_t nCompact;
    if (nSize <= 3) {
        nCompact = static_cast<uint32_t>(Low64() << 8 * (3 - nSize));
    } else {
        const arith_uint256 shifted = *this >> 8 * (nSize - 3);
        nCompact = static_cast<uint32_t>(shifted.Low64());
    }
    // A mantissa with bit 23 set would read as negative: move it down a byte.
    if (nCompact & 0x00800000) {
        nCompact >>= 8;
        nSize++;
    }
    assert((nCompact & ~0x007fffffU) == 0);
    assert(nSize < 256);
    nCompact |= nSize << 24;
    if (negative && (nCompact & 0x007fffff) != 0) nCompact |= 0x00800000;
    return nCompact;
}

std::string arith_uint256::ToHex() const
{
    return ArithToUint256(*this).ToReversedHex();
}

uint256 ArithToUint256(const arith_uint256& a)
{
    uint256 b;
    for (int i = 0; i < a.WIDTH; ++i) WriteLE32(b.data() + 4 * i, a.limbs[i]);
    return b;
}

arith_uint256 UintToArith256(const uint256& a)
{
    arith_uint256 b;
    for (int i = 0; i < b.WIDTH; ++i) b.limbs[i] = ReadLE32(a.data() + 4 * i);
    return b;
}
