// HMAC (RFC 2104) over an incremental hasher with a given block length. The
// node uses two instances, HmacSha256 and HmacSha512 (their own headers).
#ifndef ZARNOCK_CRYPTO_HASH_HMAC_H
#define ZARNOCK_CRYPTO_HASH_HMAC_H

#include <crypto/memory/cleanse.h>

#include <cstddef>
#include <cstring>

/** Construct with the key (any length, 0 allowed), Append the message in any
 *  pieces, Digest once; the object is not used after the digest. It does not
 *  wipe itself: a caller that keyed it with a secret wipes it when done. */
template <typename Hash, size_t BlockSize>
class Hmac
{
public:
    static constexpr size_t OUTPUT_SIZE = Hash::OUTPUT_SIZE;
    static constexpr size_t BLOCK_SIZE = BlockSize;

    Hmac(const unsigned char* key, size_t keylen);
    Hmac& Append(const unsigned char* data, size_t len)
    {
        m_inner.Append(data, len);
        return *this;
    }
    void Digest(unsigned char out[OUTPUT_SIZE]);

private:
    Hash m_outer;
    Hash m_inner;
};

template <typename Hash, size_t BlockSize>
Hmac<Hash, BlockSize>::Hmac(const unsigned char* key, size_t keylen)
{
    static_assert(OUTPUT_SIZE <= BLOCK_SIZE);
    // A key longer than the block is replaced by its hash; a shorter one (or
    // one of exactly the block length) is used as it is, padded with zeros.
    unsigned char block[BLOCK_SIZE];
    std::memset(block, 0, sizeof(block));
    if (keylen > sizeof(block)) {
        Hash().Append(key, keylen).Digest(block);
    } else if (keylen > 0) {
        std::memcpy(block, key, keylen);
    }
    for (auto& b : block) b ^= 0x5c; // opad
    m_outer.Append(block, sizeof(block));
    for (auto& b : block) b ^= 0x5c ^ 0x36; // now key ^ ipad
    m_inner.Append(block, sizeof(block));
    SecureWipe(block, sizeof(block));
}

template <typename Hash, size_t BlockSize>
void Hmac<Hash, BlockSize>::Digest(unsigned char out[OUTPUT_SIZE])
{
    unsigned char inner[OUTPUT_SIZE];
    m_inner.Digest(inner);
    m_outer.Append(inner, sizeof(inner)).Digest(out);
    SecureWipe(inner, sizeof(inner));
}

#endif // ZARNOCK_CRYPTO_HASH_HMAC_H
