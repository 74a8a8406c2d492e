// Signature checks of the script interpreter: ECDSA through CPubKey and
// Schnorr through XOnlyPubKey, and the taproot tweak check.
#include <consensus/pubkey/pubkey.h>

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace {

/** A fixed key, a message hash and the signatures over it, made once. */
struct Fixture {
    CPubKey pubkey;
    XOnlyPubKey xonly;
    uint256 hash;
    std::vector<unsigned char> der;
    std::array<unsigned char, 64> schnorr;

    // One secret yields both key forms, so the ECDSA and Schnorr checks run over the same key and
    // the same hash. A failed key creation or signing aborts the process, so no benchmark sees a
    // half-built fixture.
    Fixture()
    {
        secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        // The bytes 1, 2, ... 32 make a nonzero number below the curve order, which a valid secret
        // key must be.
        std::array<unsigned char, 32> secret;
        for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<unsigned char>(i + 1);
        for (size_t i = 0; i < 32; ++i) hash.data()[i] = static_cast<unsigned char>(0xa5 ^ i);

        secp256k1_pubkey point;
        if (!secp256k1_ec_pubkey_create(ctx, &point, secret.data())) std::abort();
        unsigned char ser[33];
        size_t len = sizeof(ser);
        secp256k1_ec_pubkey_serialize(ctx, ser, &len, &point, SECP256K1_EC_COMPRESSED);
        pubkey = CPubKey{ser};

        secp256k1_ecdsa_signature sig;
        // The null nonce function selects the library's deterministic default, so each run
        // verifies the same signature.
        if (!secp256k1_ecdsa_sign(ctx, &sig, hash.data(), secret.data(), nullptr, nullptr)) std::abort();
        // 72 bytes fit the longest encoding: 2 for the sequence header and 2 + 33 for each
        // integer. The call takes the capacity in len and leaves the written size there, to which
        // the vector is then cut.
        der.resize(72);
        len = der.size();
        secp256k1_ecdsa_signature_serialize_der(ctx, der.data(), &len, &sig);
        der.resize(len);

        secp256k1_keypair keypair;
        if (!secp256k1_keypair_create(ctx, &keypair, secret.data())) std::abort();
        secp256k1_xonly_pubkey xpub;
        secp256k1_keypair_xonly_pub(ctx, &xpub, nullptr, &keypair);
        unsigned char xser[32];
        secp256k1_xonly_pubkey_serialize(ctx, xser, &xpub);
        xonly = XOnlyPubKey{xser};
        if (!secp256k1_schnorrsig_sign32(ctx, schnorr.data(), hash.data(), &keypair, nullptr)) std::abort();
        secp256k1_context_destroy(ctx);
    }
};

const Fixture& Get()
{
    // Built on the first call, which each benchmark makes before its timed loop, so signing is
    // never measured.
    static const Fixture f;
    return f;
}

void VerifyEcdsa(benchmark::State& state)
{
    const Fixture& f = Get();
    if (!f.pubkey.VerifyEcdsa(f.hash, f.der)) state.SkipWithError("signature does not verify");
    for (auto _ : state) benchmark::DoNotOptimize(f.pubkey.VerifyEcdsa(f.hash, f.der));
}
BENCHMARK(VerifyEcdsa);

void VerifySchnorr(benchmark::State& state)
{
    const Fixture& f = Get();
    if (!f.xonly.VerifySchnorrSig(f.hash, f.schnorr)) state.SkipWithError("signature does not verify");
    for (auto _ : state) benchmark::DoNotOptimize(f.xonly.VerifySchnorrSig(f.hash, f.schnorr));
}
BENCHMARK(VerifySchnorr);

void MatchesTapTweak(benchmark::State& state)
{
    const Fixture& f = Get();
    // The message hash doubles as the merkle root. The loop dereferences this result, so an empty
    // one must leave before it.
    const auto out = f.xonly.TweakForTaproot(&f.hash);
    if (!out) {
        state.SkipWithError("tweak failed");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(out->first.MatchesTapTweak(f.xonly, &f.hash, out->second));
}
BENCHMARK(MatchesTapTweak);

} // namespace
