// MuHash3072: an order-independent hash of a multiset of byte strings. Each
// element maps to a number modulo the prime p = 2^3072 - 1103717; the set
// is the product of its elements' numbers. Removal multiplies a separate
// denominator, so the inverse is needed only when a digest is taken.
#ifndef ZARNOCK_CRYPTO_MUHASH_H
#define ZARNOCK_CRYPTO_MUHASH_H

#include <cstddef>
#include <cstdint>

/** A 3072-bit unsigned number, 48 little-endian 64-bit limbs. Any value
 *  below 2^3072 is allowed; values from p up stand for value - p. */
class Uint3072
{
public:
    static constexpr int LIMBS = 48;
    static constexpr size_t BYTE_SIZE = 384;
    /** 2^3072 - p. */
    static constexpr uint64_t MAX_PRIME_DIFF = 1103717;

    uint64_t limbs[LIMBS];

    Uint3072() { SetToOne(); }

    void SetToOne();
    /** Loads the 384-byte little-endian form; no reduction. */
    void FromBytes(const unsigned char (&data)[BYTE_SIZE]);
    /** Stores the 384-byte little-endian form of the value as it stands. */
    void WriteBytes(unsigned char (&out)[BYTE_SIZE]) const;
    /** True when the value is at least p. */
    bool ExceedsModulus() const;
    /** Adds 2^3072 - p and drops the carry out of the top limb: value - p
     *  for a value >= p. */
    void SubtractModulus();
    /** value = value * other mod p, result below 2^3072. Operands may be
     *  unreduced; other may be *this. */
    void Multiply(const Uint3072& other);
    /** The inverse modulo p of a value already below p (variable time). */
    Uint3072 Inverse() const;
    /** value = value * other^-1 mod p, result below p. */
    void DivideBy(const Uint3072& other);
};

#endif // ZARNOCK_CRYPTO_MUHASH_H
