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
    // Long division in base 2^32 (Knuth's algorithm D): one estimated
    // quotient limb per step, from the top two limbs of the remainder and the
    // top limb of the normalised divisor, corrected at most twice before and
    // once after the multiply-and-subtract. This takes WIDTH steps of WIDTH
    // limb operations where dividing bit by bit took up to BITS shifts and
    // subtractions of the whole number.
    // Copies first: `b` may be this number itself.
    const WideUint num = *this;
    const WideUint div = b;
    *this = WideUint();
    int n = WIDTH;
    while (n > 0 && div.limbs[n - 1] == 0) --n;
    if (n == 0) throw uint_error("Division by zero");
    int m = WIDTH;
    while (m > 0 && num.limbs[m - 1] == 0) --m;
    if (m < n) return *this;
    if (n == 1) {
        const uint64_t d = div.limbs[0];
        uint64_t rem = 0;
        for (int j = m - 1; j >= 0; --j) {
            const uint64_t cur = (rem << 32) | num.limbs[j];
            limbs[j] = static_cast<uint32_t>(cur / d);
            rem = cur % d;
        }
        return *this;
    }
    // Normalise: shift both so that the divisor's top limb has its top bit
    // set, which keeps each estimate within two of the true limb. The casts
    // to 64 bits make a shift of 32 (s == 0) give zero.
    const int s = std::countl_zero(div.limbs[n - 1]);
    uint32_t vn[WIDTH];
    uint32_t un[WIDTH + 1];
    for (int i = n - 1; i > 0; --i)
        vn[i] = (div.limbs[i] << s) | static_cast<uint32_t>(uint64_t{div.limbs[i - 1]} >> (32 - s));
    vn[0] = div.limbs[0] << s;
    un[m] = static_cast<uint32_t>(uint64_t{num.limbs[m - 1]} >> (32 - s));
    for (int i = m - 1; i > 0; --i)
        un[i] = (num.limbs[i] << s) | static_cast<uint32_t>(uint64_t{num.limbs[i - 1]} >> (32 - s));
    un[0] = num.limbs[0] << s;

    constexpr uint64_t BASE{uint64_t{1} << 32};
    for (int j = m - n; j >= 0; --j) {
        const uint64_t top = (uint64_t{un[j + n]} << 32) | un[j + n - 1];
        uint64_t qhat = top / vn[n - 1];
        uint64_t rhat = top % vn[n - 1];
        while (qhat >= BASE || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
            --qhat;
            rhat += vn[n - 1];
            if (rhat >= BASE) break;
        }
        // Subtract qhat times the divisor from the remainder's limbs j..j+n.
        int64_t borrow = 0;
        int64_t t = 0;
        for (int i = 0; i < n; ++i) {
            const uint64_t p = qhat * vn[i];
            t = int64_t{un[i + j]} - borrow - static_cast<int64_t>(p & 0xffffffff);
            un[i + j] = static_cast<uint32_t>(t);
            borrow = static_cast<int64_t>(p >> 32) - (t >> 32);
        }
        t = int64_t{un[j + n]} - borrow;
        un[j + n] = static_cast<uint32_t>(t);
        limbs[j] = static_cast<uint32_t>(qhat);
        if (t < 0) {
            // The estimate was one too large: add the divisor back.
            --limbs[j];
            uint64_t carry = 0;
            for (int i = 0; i < n; ++i) {
                const uint64_t sum = uint64_t{un[i + j]} + vn[i] + carry;
                un[i + j] = static_cast<uint32_t>(sum);
                carry = sum >> 32;
            }
            un[j + n] += static_cast<uint32_t>(carry);
        }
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
