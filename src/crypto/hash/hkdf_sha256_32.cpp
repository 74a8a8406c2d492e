/*
 * Derives 32-byte outputs in two HMAC stages: the constructor condenses the input key material
 * into m_prk, and each Expand keys a fresh HMAC with it, so one label's output never depends on
 * another call.
 */
#include <crypto/hash/hkdf_sha256_32.h>

#include <crypto/hash/hmac_sha256.h>
#include <crypto/memory/cleanse.h>

#include <cassert>

HkdfSha256_32::HkdfSha256_32(const unsigned char* ikm, size_t ikmlen, std::span<const unsigned char> salt)
{
    HmacSha256 mac(salt.data(), salt.size());
    mac.Append(ikm, ikmlen).Digest(m_prk);
    SecureWipe(&mac, sizeof(mac)); // its hashers were fed the key material
}

void HkdfSha256_32::Expand(std::span<const unsigned char> info, unsigned char out[OUTPUT_SIZE]) const
{
    assert(info.size() <= 128);
    static const unsigned char one = 1;
    HmacSha256 mac(m_prk, sizeof(m_prk));
    mac.Append(info.data(), info.size()).Append(&one, 1).Digest(out);
    SecureWipe(&mac, sizeof(mac)); // keyed with the pseudorandom key
}
