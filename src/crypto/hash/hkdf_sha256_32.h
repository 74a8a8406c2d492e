// HKDF (RFC 5869) over HMAC-SHA256 with the output fixed at 32 bytes, so
// that expansion is a single HMAC. The encrypted peer transport derives its
// keys with it.
#ifndef ZARNOCK_CRYPTO_HASH_HKDF_SHA256_32_H
#define ZARNOCK_CRYPTO_HASH_HKDF_SHA256_32_H

#include <cstddef>
#include <span>

/** Extracts once at construction; Expand may then be called for any number
 *  of labels, in any order, without changing the object. The object holds
 *  the pseudorandom key and does not wipe itself: its owner wipes it. */
class HkdfSha256_32
{
public:
    static constexpr size_t OUTPUT_SIZE = 32;
    static constexpr size_t MAX_INFO_SIZE = 128;

    /** prk = HMAC-SHA256(key = salt, message = ikm). */
    HkdfSha256_32(const unsigned char* ikm, size_t ikmlen, std::span<const unsigned char> salt);
    /** out = HMAC-SHA256(prk, info || 0x01), the first output block. info
     *  must be at most MAX_INFO_SIZE bytes (asserted). */
    void Expand(std::span<const unsigned char> info, unsigned char out[OUTPUT_SIZE]) const;

private:
    unsigned char m_prk[32];
};

#endif // ZARNOCK_CRYPTO_HASH_HKDF_SHA256_32_H
