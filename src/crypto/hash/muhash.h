// MuHash3072: an order-independent hash of a multiset of byte strings. Each
// element maps to a number modulo the prime p = 2^3072 - 1103717; the set
// is the product of its elements' numbers. Removal multiplies a separate
// denominator, so the inverse is needed only when a digest is taken.
#ifndef ZARNOCK_CRYPTO_HASH_MUHASH_H
#define ZARNOCK_CRYPTO_HASH_MUHASH_H

#include <cstddef>
#include <cstdint>
#include <span>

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
    void FromBytes(std::span<const unsigned char, BYTE_SIZE> data);
    /** Stores the 384-byte little-endian form of the value as it stands. */
    void WriteBytes(std::span<unsigned char, BYTE_SIZE> out) const;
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

/** The hash of a multiset of byte strings as numerator / denominator
 *  modulo p. Add and remove in any order; the division happens only in
 *  Digest. 768 bytes, no heap memory; one thread at a time. */
class MuHash3072
{
public:
    static constexpr size_t SERIALIZED_SIZE = 2 * Uint3072::BYTE_SIZE;
    static constexpr size_t DIGEST_SIZE = 32;

    /** The empty set. */
    MuHash3072() noexcept = default;
    /** The set of one element. */
    explicit MuHash3072(std::span<const std::byte> element) noexcept;

    /** The number of an element: ChaCha20 keystream blocks 0 to 5 under the
     *  key SHA-256(element), read as a little-endian number (unreduced). */
    static Uint3072 ElementToNumber(std::span<const std::byte> element) noexcept;

    MuHash3072& AddElement(std::span<const std::byte> element) noexcept;
    /** Removing an element that was never added is allowed; a later add
     *  cancels it. */
    MuHash3072& RemoveElement(std::span<const std::byte> element) noexcept;
    /** The union (as multisets) with the other set. */
    MuHash3072& CombineWith(const MuHash3072& other) noexcept;
    /** Takes the other set out again. */
    MuHash3072& DivideBy(const MuHash3072& other) noexcept;

    /** SHA-256 of the 384-byte form of numerator / denominator. Leaves the
     *  quotient in the numerator and 1 in the denominator, so the object
     *  stays valid and digests the same again. */
    void Digest(unsigned char out[DIGEST_SIZE]) noexcept;

    /** The stored form: the numerator's 48 limbs, then the denominator's,
     *  each 8 bytes little-endian, as they stand. */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        unsigned char buf[SERIALIZED_SIZE];
        numerator.WriteBytes(std::span<unsigned char, Uint3072::BYTE_SIZE>(buf, Uint3072::BYTE_SIZE));
        denominator.WriteBytes(
            std::span<unsigned char, Uint3072::BYTE_SIZE>(buf + Uint3072::BYTE_SIZE, Uint3072::BYTE_SIZE));
        s.write(std::as_bytes(std::span(buf)));
    }

    /** Reads the stored form back; a short input fails with the stream's own
     *  end-of-data error. Any 768 bytes are accepted. */
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        unsigned char buf[SERIALIZED_SIZE];
        s.read(std::as_writable_bytes(std::span(buf)));
        numerator.FromBytes(std::span<const unsigned char, Uint3072::BYTE_SIZE>(buf, Uint3072::BYTE_SIZE));
        denominator.FromBytes(
            std::span<const unsigned char, Uint3072::BYTE_SIZE>(buf + Uint3072::BYTE_SIZE, Uint3072::BYTE_SIZE));
    }

private:
    Uint3072 numerator;
    Uint3072 denominator;
};

#endif // ZARNOCK_CRYPTO_HASH_MUHASH_H
