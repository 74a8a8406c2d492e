/*
 * Makes keys and signatures for tests from one 32-byte secret by calling libsecp256k1. The
 * constructors settle the secret, and the const methods then derive what they need from it on each
 * call, so signers can be used in any order. They share one context, and failed steps end the
 * process through Require instead of returning an error.
 */
#include <test/util/secp256k1_signer.h>

#include <crypto/sha256.h>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_recovery.h>
#include <secp256k1_schnorrsig.h>

#include <cstdio>
#include <cstdlib>

namespace test {
namespace {

/** One signing context for all test signers; never destroyed. */
const secp256k1_context* SigningContext()
{
    static secp256k1_context* const ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    return ctx;
}

/** A failed signer step is a broken test set-up: nothing after it means
 *  anything, so the test binary stops. */
void Require(bool ok, const char* what)
{
    // This is a plain function and not an assert, so the library calls written as its argument
    // also run when NDEBUG is defined.
    if (!ok) {
        std::fprintf(stderr, "secp256k1 test signer: %s failed\n", what);
        std::abort();
    }
}

secp256k1_keypair MakeKeypair(const Bytes32& secret)
{
    secp256k1_keypair keypair;
    Require(secp256k1_keypair_create(SigningContext(), &keypair, secret.data()) == 1, "keypair");
    return keypair;
}

} // namespace

TestSigner::TestSigner(uint64_t seed)
{
    // Verification rejects zero and values not below the group order; the hash is then overwritten
    // from the next seed. Seed 258 is hashed as the bytes 02 01 followed by six zeros.
    for (;; ++seed) {
        unsigned char le[8];
        for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(seed >> (8 * i));
        Sha256Hasher{}.Append(le, sizeof(le)).Digest(m_secret.data());
        if (secp256k1_ec_seckey_verify(SigningContext(), m_secret.data())) return;
    }
}

TestSigner::TestSigner(const Bytes32& secret) : m_secret{secret}
{
    Require(secp256k1_ec_seckey_verify(SigningContext(), m_secret.data()) == 1, "invalid secret");
}

std::vector<unsigned char> TestSigner::PubKey(bool compressed) const
{
    secp256k1_pubkey pubkey;
    Require(secp256k1_ec_pubkey_create(SigningContext(), &pubkey, m_secret.data()) == 1, "pubkey");
    std::vector<unsigned char> out(65);
    size_t len = out.size();
    // len goes in as the buffer's capacity, 65, and comes back as the length written, 33 or 65,
    // which the resize then applies.
    secp256k1_ec_pubkey_serialize(SigningContext(), out.data(), &len, &pubkey,
                                  compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    out.resize(len);
    return out;
}

Bytes32 TestSigner::XOnlyPubKey() const
{
    const secp256k1_keypair keypair = MakeKeypair(m_secret);
    secp256k1_xonly_pubkey xonly;
    // The null argument drops the parity of y, so a secret and its negation give the same result
    // here.
    Require(secp256k1_keypair_xonly_pub(SigningContext(), &xonly, nullptr, &keypair) == 1, "x-only key");
    Bytes32 out;
    secp256k1_xonly_pubkey_serialize(SigningContext(), out.data(), &xonly);
    return out;
}

std::vector<unsigned char> TestSigner::SignEcdsa(const Bytes32& hash, bool high_s) const
{
    secp256k1_ecdsa_signature sig;
    // With no nonce function given, the library derives the nonce from the hash and secret, so
    // equal inputs give equal signatures.
    Require(secp256k1_ecdsa_sign(SigningContext(), &sig, hash.data(), m_secret.data(), nullptr, nullptr) == 1,
            "ecdsa sign");
    if (high_s) {
        // The library signs with low S; S and order - S are both valid, and
        // negating S as a scalar gives the other one.
        unsigned char compact[64];
        secp256k1_ecdsa_signature_serialize_compact(SigningContext(), compact, &sig);
        // The compact form is 32 bytes of r followed by 32 bytes of S, so the offset leaves r
        // untouched.
        Require(secp256k1_ec_seckey_negate(SigningContext(), compact + 32) == 1, "negate s");
        Require(secp256k1_ecdsa_signature_parse_compact(SigningContext(), &sig, compact) == 1, "high-s parse");
    }
    // 72 is the longest DER form: 2 bytes of sequence header, then two integers of 2 header bytes
    // and up to 33 value bytes each. The 33rd is a zero put before a value whose top bit is set,
    // which is common for a high S.
    std::vector<unsigned char> der(72);
    size_t len = der.size();
    Require(secp256k1_ecdsa_signature_serialize_der(SigningContext(), der.data(), &len, &sig) == 1, "der");
    der.resize(len);
    return der;
}

std::vector<unsigned char> TestSigner::SignCompact(const Bytes32& hash, bool compressed) const
{
    secp256k1_ecdsa_recoverable_signature sig;
    Require(secp256k1_ecdsa_sign_recoverable(SigningContext(), &sig, hash.data(), m_secret.data(), nullptr,
                                             nullptr) == 1,
            "recoverable sign");
    std::vector<unsigned char> out(65);
    int recid = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(SigningContext(), out.data() + 1, &recid, &sig);
    // The recovery id is 0 to 3, giving headers 27 to 30 uncompressed and 31 to 34 compressed; id
    // 1 with a compressed key gives 32. The flag changes nothing else in the result.
    out[0] = static_cast<unsigned char>(27 + recid + (compressed ? 4 : 0));
    return out;
}

std::vector<unsigned char> TestSigner::SignSchnorr(const Bytes32& msg, const Bytes32& aux) const
{
    const secp256k1_keypair keypair = MakeKeypair(m_secret);
    std::vector<unsigned char> sig(64);
    Require(secp256k1_schnorrsig_sign32(SigningContext(), sig.data(), msg.data(), &keypair, aux.data()) == 1,
            "schnorr sign");
    return sig;
}

std::vector<unsigned char> TestSigner::SignSchnorrTweaked(const Bytes32& msg, const Bytes32& tweak,
                                                          const Bytes32& aux) const
{
    secp256k1_keypair keypair = MakeKeypair(m_secret);
    // Tweaks the secret and public halves of the local pair together, first negating the secret if
    // y is odd, so the signature verifies under the tweaked x-only key. m_secret stays as it was.
    // A tweak not below the group order fails here.
    Require(secp256k1_keypair_xonly_tweak_add(SigningContext(), &keypair, tweak.data()) == 1, "tweak");
    std::vector<unsigned char> sig(64);
    Require(secp256k1_schnorrsig_sign32(SigningContext(), sig.data(), msg.data(), &keypair, aux.data()) == 1,
            "schnorr sign");
    return sig;
}

} // namespace test
