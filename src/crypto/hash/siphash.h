// Keyed 64-bit hashes on the SipHash round function: SipHash-2-4 of byte
// strings (streamed, or whole at once), its prekeyed form for 256-bit values,
// and a lighter unpadded hash of 256-bit values for salted hash tables.
#ifndef ZARNOCK_CRYPTO_HASH_SIPHASH_H
#define ZARNOCK_CRYPTO_HASH_SIPHASH_H

#include <crypto/bytes/common.h>

#include <cstddef>
#include <cstdint>
#include <span>

/** A 256-bit value (txid, wtxid, block hash) as its 32 bytes; it enters the
 *  hashes as four little-endian words. */
using SipHashUint256 = std::span<const unsigned char, 32>;

namespace siphash_detail {

inline uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void SipRound(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3)
{
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
}

//! The initialisation constants: "somepseudorandomlygeneratedbytes".
constexpr uint64_t C0 = 0x736f6d6570736575, C1 = 0x646f72616e646f6d;
constexpr uint64_t C2 = 0x6c7967656e657261, C3 = 0x7465646279746573;

/** Compression of one word with two rounds. */
inline void Compress(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3, uint64_t m)
{
    v3 ^= m;
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    v0 ^= m;
}

/** The final word t (length byte on top), then the four finalisation rounds. */
inline uint64_t Finish(uint64_t v0, uint64_t v1, uint64_t v2, uint64_t v3, uint64_t t)
{
    Compress(v0, v1, v2, v3, t);
    v2 ^= 0xff;
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

/** The last n % 8 bytes of data[0, n) as the low bytes of a word. A string
 *  of 8 bytes or more gives them from one load of its last 8 bytes. */
inline uint64_t TailWord(const unsigned char* data, size_t n)
{
    const size_t rest = n % 8;
    if (rest == 0) return 0;
    if (n >= 8) return ReadLE64(data + n - 8) >> (8 * (8 - rest));
    uint64_t word = 0;
    for (size_t i = 0; i < rest; ++i) word |= uint64_t{data[i]} << (8 * i);
    return word;
}

} // namespace siphash_detail

/** SipHash-2-4 of a whole byte string under the key (k0, k1): the value of
 *  SipHasher(k0, k1).Append(data).Digest(), read in whole words straight
 *  from the bytes, with no pending-word state (short keys of hash tables,
 *  such as output scripts). */
inline uint64_t SipHash24(uint64_t k0, uint64_t k1, std::span<const unsigned char> data)
{
    using namespace siphash_detail;
    uint64_t v0 = k0 ^ C0, v1 = k1 ^ C1, v2 = k0 ^ C2, v3 = k1 ^ C3;
    const unsigned char* p = data.data();
    const size_t n = data.size();
    const size_t whole = n - n % 8;
    for (size_t i = 0; i < whole; i += 8) Compress(v0, v1, v2, v3, ReadLE64(p + i));
    // The length enters modulo 256 as the top byte of the last word.
    return Finish(v0, v1, v2, v3, TailWord(p, n) | (uint64_t{static_cast<uint8_t>(n)} << 56));
}

/** SipHash-2-4 over any byte string. A value type; Digest leaves it unchanged,
 *  so more may be appended and digested again. */
class SipHasher
{
public:
    SipHasher(uint64_t k0, uint64_t k1);
    /** Absorbs x as the next eight bytes, little-endian. Only while the
     *  number of bytes appended is a multiple of 8 (asserted). */
    SipHasher& AppendWord(uint64_t x);
    SipHasher& Append(std::span<const unsigned char> data);
    uint64_t Digest() const;

private:
    uint64_t m_v[4];
    uint64_t m_pending{0}; //!< bytes of the incomplete word, first byte lowest
    uint8_t m_count{0};    //!< bytes appended, modulo 256: the length byte of SipHash
};

/** The keyed SipHash-2-4 state computed once from a key, for hashing 256-bit
 *  values without the byte loop. Immutable; any number of threads may use it. */
class SipHashPrekeyed
{
public:
    SipHashPrekeyed(uint64_t k0, uint64_t k1);
    /** SipHasher(k0, k1) fed the 32 bytes, digested. */
    uint64_t HashUint256(SipHashUint256 val) const;
    /** SipHasher(k0, k1) fed the 32 bytes and extra little-endian, digested. */
    uint64_t HashUint256Extra(SipHashUint256 val, uint32_t extra) const;

private:
    friend class UnpaddedSipHasher;
    uint64_t m_v[4];
};

/** One SipRound per absorbed word or 256-bit block and three finishing
 *  rounds, with a domain constant in place of the length: a cheaper keyed
 *  hash for salted tables of 256-bit values and outpoints. No length enters
 *  it, so callers use it only in fixed compositions (a value; a value and a
 *  word). */
class UnpaddedSipHasher
{
public:
    explicit UnpaddedSipHasher(const SipHashPrekeyed& keyed)
        : m_v0(keyed.m_v[0]), m_v1(keyed.m_v[1]), m_v2(keyed.m_v[2]), m_v3(keyed.m_v[3])
    {
    }

    UnpaddedSipHasher& AppendWord(uint64_t m)
    {
        m_v3 ^= m;
        siphash_detail::SipRound(m_v0, m_v1, m_v2, m_v3);
        m_v0 ^= m;
        return *this;
    }

    UnpaddedSipHasher& AppendUint256(SipHashUint256 val)
    {
        const uint64_t w0 = ReadLE64(val.data()), w1 = ReadLE64(val.data() + 8);
        const uint64_t w2 = ReadLE64(val.data() + 16), w3 = ReadLE64(val.data() + 24);
        m_v0 ^= w1;
        m_v1 ^= w2;
        m_v2 ^= w3;
        m_v3 ^= w0;
        siphash_detail::SipRound(m_v0, m_v1, m_v2, m_v3);
        m_v0 ^= w0;
        m_v1 ^= w1;
        m_v2 ^= w2;
        m_v3 ^= w3;
        return *this;
    }

    uint64_t Digest() const
    {
        uint64_t v0 = m_v0, v1 = m_v1, v2 = m_v2 ^ DOMAIN, v3 = m_v3;
        siphash_detail::SipRound(v0, v1, v2, v3);
        siphash_detail::SipRound(v0, v1, v2, v3);
        siphash_detail::SipRound(v0, v1, v2, v3);
        return v0 ^ v1 ^ v2 ^ v3;
    }

private:
    static constexpr uint64_t DOMAIN = 0x6465646461706e75; //!< "unpadded", least significant byte first
    uint64_t m_v0, m_v1, m_v2, m_v3;
};

#endif // ZARNOCK_CRYPTO_HASH_SIPHASH_H
