// A test signer over libsecp256k1: a secret key from a seed number, its
// public keys and ECDSA (DER, compact), Schnorr and tweaked Schnorr
// signatures. Plain bytes in and out, so any test binary can use it without
// the key types. For tests only: the secret lives in ordinary memory.
#ifndef ZARNOCK_TEST_UTIL_SECP256K1_SIGNER_H
#define ZARNOCK_TEST_UTIL_SECP256K1_SIGNER_H

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace test {

using Bytes32 = std::array<unsigned char, 32>;

class TestSigner
{
public:
    /** The secret is SHA-256 of the seed's 8 little-endian bytes (retried
     *  with the next seed in the negligible case it is no valid key), so the
     *  same seed always gives the same key. */
    explicit TestSigner(uint64_t seed);
    /** The given secret; it must be a valid key (the test fails otherwise). */
    explicit TestSigner(const Bytes32& secret);

    const Bytes32& Secret() const { return m_secret; }

    /** 33-byte compressed or 65-byte uncompressed public key. */
    std::vector<unsigned char> PubKey(bool compressed = true) const;
    /** The 32-byte x-only public key (the x of the key, y taken even). */
    Bytes32 XOnlyPubKey() const;

    /** DER ECDSA signature over hash, with low S; with high_s the same
     *  signature with S replaced by the group order minus S. */
    std::vector<unsigned char> SignEcdsa(const Bytes32& hash, bool high_s = false) const;
    /** 65-byte compact recoverable signature: header 27 + recovery id (+4
     *  when compressed), then r and s. */
    std::vector<unsigned char> SignCompact(const Bytes32& hash, bool compressed = true) const;
    /** 64-byte Schnorr signature over a 32-byte message. */
    std::vector<unsigned char> SignSchnorr(const Bytes32& msg, const Bytes32& aux = {}) const;
    /** Schnorr signature by the key pair tweaked with the 32-byte tweak (the
     *  taproot key-path signer: tweak is the internal key's tap tweak). */
    std::vector<unsigned char> SignSchnorrTweaked(const Bytes32& msg, const Bytes32& tweak, const Bytes32& aux = {}) const;

private:
    Bytes32 m_secret;
};

} // namespace test

#endif // ZARNOCK_TEST_UTIL_SECP256K1_SIGNER_H
