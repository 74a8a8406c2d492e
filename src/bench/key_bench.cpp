// Signing with CKey (ECDSA with low-R grinding and its self-check, VIP340
// Schnorr with its verification) beside the bare library calls it makes.
#include <common/keys/key.h>
#include <consensus/arith/uint256.h>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

// Each benchmark calls this itself, because a filter may run any one of them alone; the null test
// keeps a context that an earlier one started.
void EnsureContext()
{
    if (GetSigningContext() == nullptr) StartSigningContext();
}

// Builds a different message for each counter value. RFC 6979 nonces follow from key and message,
// so a repeated message would repeat the very same work, including the same number of grinding
// rounds.
uint256 Message(uint64_t i)
{
    uint256 h;
    std::memcpy(h.data(), &i, sizeof(i));
    // A fixed last byte, outside the eight that the counter fills, keeps the message nonzero even
    // for i = 0.
    h.data()[31] = 0x5a;
    return h;
}

void CKeySignEcdsa(benchmark::State& state)
{
    EnsureContext();
    const CKey key = CKey::GenerateRandom(true);
    std::vector<unsigned char> sig;
    uint64_t i = 0;
    for (auto _ : state) {
        // The counter restarts at 0 in every benchmark, so all sign the same run of messages,
        // though each with a random key of its own.
        key.SignEcdsa(Message(i++), sig, /*grind=*/true);
        benchmark::DoNotOptimize(sig.data());
    }
}

// One RFC 6979 signature and its DER form, as the library gives them.
void RawSignEcdsa(benchmark::State& state)
{
    EnsureContext();
    const CKey key = CKey::GenerateRandom(true);
    // Points into the key object, so the key has to outlive the loop.
    const unsigned char* secret = reinterpret_cast<const unsigned char*>(key.data());
    // 72 bytes hold the longest DER form: 6 bytes of headers and two integers of up to 33 bytes
    // each.
    unsigned char der[72];
    uint64_t i = 0;
    for (auto _ : state) {
        const uint256 msg = Message(i++);
        secp256k1_ecdsa_signature sig;
        benchmark::DoNotOptimize(
            secp256k1_ecdsa_sign(GetSigningContext(), &sig, msg.data(), secret, secp256k1_nonce_function_rfc6979, nullptr));
        // The serializer takes the capacity in len and writes back the length used, so it is reset
        // on each pass. Otherwise a 70-byte signature would leave too little room for a following
        // one of 71.
        size_t len = sizeof(der);
        secp256k1_ecdsa_signature_serialize_der(secp256k1_context_static, der, &len, &sig);
        benchmark::DoNotOptimize(der);
    }
}

// The same library steps CKey::SignEcdsa takes: low-R grinding, DER, and the
// check that the signature verifies under a freshly made public key.
void RawSignEcdsaGrindVerify(benchmark::State& state)
{
    EnsureContext();
    const CKey key = CKey::GenerateRandom(true);
    const unsigned char* secret = reinterpret_cast<const unsigned char*>(key.data());
    unsigned char der[72];
    uint64_t i = 0;
    for (auto _ : state) {
        const uint256 msg = Message(i++);
        secp256k1_ecdsa_signature sig;
        unsigned char extra[32] = {0};
        // The first attempt passes no extra entropy, so it gives the same signature as the plain
        // RFC 6979 call. Signing needs the context made for it, while serializing and verifying
        // touch no secret and work with the static one.
        secp256k1_ecdsa_sign(GetSigningContext(), &sig, msg.data(), secret, secp256k1_nonce_function_rfc6979, nullptr);
        unsigned char compact[64];
        secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, compact, &sig);
        // Byte 0 of the compact form is the top byte of R. From 0x80 up, DER would need a padding
        // zero: 0x7f ends the loop, 0x80 signs again. About half of all nonces pass, so a
        // signature takes two attempts on average.
        for (uint32_t counter = 1; compact[0] >= 0x80; ++counter) {
            // A new counter value in the extra entropy changes the nonce; without it the
            // deterministic signer would return the same R forever.
            std::memcpy(extra, &counter, 4);
            secp256k1_ecdsa_sign(GetSigningContext(), &sig, msg.data(), secret, secp256k1_nonce_function_rfc6979, extra);
            secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, compact, &sig);
        }
        size_t len = sizeof(der);
        secp256k1_ecdsa_signature_serialize_der(secp256k1_context_static, der, &len, &sig);
        secp256k1_pubkey pk;
        benchmark::DoNotOptimize(secp256k1_ec_pubkey_create(GetSigningContext(), &pk, secret));
        benchmark::DoNotOptimize(secp256k1_ecdsa_verify(secp256k1_context_static, &sig, msg.data(), &pk));
        benchmark::DoNotOptimize(der);
    }
}

void CKeySignSchnorr(benchmark::State& state)
{
    EnsureContext();
    const CKey key = CKey::GenerateRandom(true);
    std::array<unsigned char, 64> sig;
    const uint256 aux{};
    uint64_t i = 0;
    for (auto _ : state) {
        key.SignVip340(Message(i++), sig, nullptr, aux);
        benchmark::DoNotOptimize(sig.data());
    }
}

// A pair kept across calls: what a signer of many inputs can do.
void SchnorrKeyPairSign(benchmark::State& state)
{
    EnsureContext();
    const CKey key = CKey::GenerateRandom(true);
    // Made once before the loop, so the timing covers signing with a ready pair and not its
    // creation.
    const SchnorrKeyPair pair = key.MakeSchnorrKeyPair(nullptr);
    std::array<unsigned char, 64> sig;
    const uint256 aux{};
    uint64_t i = 0;
    for (auto _ : state) {
        pair.Sign(Message(i++), sig, aux);
        benchmark::DoNotOptimize(sig.data());
    }
}

void RawSignSchnorr(benchmark::State& state)
{
    EnsureContext();
    const CKey key = CKey::GenerateRandom(true);
    secp256k1_keypair keypair;
    // Creation returns 0 for an unusable secret; the function then leaves before the loop, with
    // the run marked as failed.
    if (!secp256k1_keypair_create(GetSigningContext(), &keypair, reinterpret_cast<const unsigned char*>(key.data()))) {
        state.SkipWithError("keypair");
        return;
    }
    unsigned char sig[64];
    const uint256 aux{};
    uint64_t i = 0;
    for (auto _ : state) {
        const uint256 msg = Message(i++);
        benchmark::DoNotOptimize(secp256k1_schnorrsig_sign32(GetSigningContext(), sig, msg.data(), &keypair, aux.data()));
        benchmark::DoNotOptimize(sig);
    }
}

// The library steps of a CKey Schnorr signature: pair, sign, verify.
void RawSignSchnorrVerify(benchmark::State& state)
{
    EnsureContext();
    const CKey key = CKey::GenerateRandom(true);
    const unsigned char* secret = reinterpret_cast<const unsigned char*>(key.data());
    unsigned char sig[64];
    const uint256 aux{};
    uint64_t i = 0;
    for (auto _ : state) {
        const uint256 msg = Message(i++);
        // Built anew on every pass, unlike in the benchmark above, so that deriving the public key
        // is part of the time.
        secp256k1_keypair keypair;
        benchmark::DoNotOptimize(secp256k1_keypair_create(GetSigningContext(), &keypair, secret));
        benchmark::DoNotOptimize(secp256k1_schnorrsig_sign32(GetSigningContext(), sig, msg.data(), &keypair, aux.data()));
        secp256k1_xonly_pubkey pub;
        // The null argument declines the parity of the public key, which Schnorr verification does
        // not need.
        benchmark::DoNotOptimize(secp256k1_keypair_xonly_pub(secp256k1_context_static, &pub, nullptr, &keypair));
        benchmark::DoNotOptimize(secp256k1_schnorrsig_verify(secp256k1_context_static, sig, msg.data(), 32, &pub));
    }
}

} // namespace

BENCHMARK(CKeySignEcdsa);
BENCHMARK(RawSignEcdsa);
BENCHMARK(RawSignEcdsaGrindVerify);
BENCHMARK(CKeySignSchnorr);
BENCHMARK(SchnorrKeyPairSign);
BENCHMARK(RawSignSchnorr);
BENCHMARK(RawSignSchnorrVerify);
