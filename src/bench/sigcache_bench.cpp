// The signature cache against a fresh verification: a hit (entry hash and
// shared-lock lookup) should cost a small fraction of an elliptic-curve
// verification, also with many script-check threads on one cache.
#include <consensus/amount/amount.h>
#include <crypto/hash/sha256.h>
#include <consensus/primitives/transaction.h>
#include <consensus/pubkey/pubkey.h>
#include <consensus/script/interpreter.h>
#include <consensus/script/sigcache.h>
#include <consensus/arith/uint256.h>

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr size_t SIGNATURES = 256;

/** One key, many message hashes with their ECDSA and Schnorr signatures,
 *  and a cache that holds all of them. Made once, shared by every thread. */
struct Fixture {
    /** The node picks the fastest SHA-256 at start-up; so does this. The first
     *  member, so everything after it hashes with that choice. */
    std::string sha256_choice{SelectSha256Implementation(PermitSse4 | PermitAvx2 | PermitShaExt)};
    CPubKey pubkey;
    XOnlyPubKey xonly;
    std::vector<uint256> hashes;
    std::vector<std::vector<unsigned char>> der;
    std::vector<std::array<unsigned char, 64>> schnorr;
    CTransaction tx{MakeTx()};
    PrecomputedTransactionData txdata{tx};
    SignatureCache cache{32 << 20};
    SignatureCache empty_cache{32 << 20};

    static CMutableTransaction MakeTx()
    {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(Txid{}, 0);
        mtx.vout.emplace_back(COIN, CScript{} << OP_1);
        return mtx;
    }

    Fixture()
    {
        secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        std::array<unsigned char, 32> secret;
        for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<unsigned char>(0x40 + i);
        secp256k1_pubkey point;
        if (!secp256k1_ec_pubkey_create(ctx, &point, secret.data())) std::abort();
        unsigned char ser[33];
        size_t len = sizeof(ser);
        secp256k1_ec_pubkey_serialize(ctx, ser, &len, &point, SECP256K1_EC_COMPRESSED);
        pubkey = CPubKey{ser};
        secp256k1_keypair keypair;
        if (!secp256k1_keypair_create(ctx, &keypair, secret.data())) std::abort();
        secp256k1_xonly_pubkey xpub;
        secp256k1_keypair_xonly_pub(ctx, &xpub, nullptr, &keypair);
        unsigned char xser[32];
        secp256k1_xonly_pubkey_serialize(ctx, xser, &xpub);
        xonly = XOnlyPubKey{xser};

        for (size_t n = 0; n < SIGNATURES; ++n) {
            uint256 hash;
            for (size_t i = 0; i < 32; ++i) hash.data()[i] = static_cast<unsigned char>(n * 31 + i);
            hashes.push_back(hash);
            secp256k1_ecdsa_signature sig;
            if (!secp256k1_ecdsa_sign(ctx, &sig, hash.data(), secret.data(), nullptr, nullptr)) std::abort();
            std::vector<unsigned char> d(72);
            len = d.size();
            secp256k1_ecdsa_signature_serialize_der(ctx, d.data(), &len, &sig);
            d.resize(len);
            der.push_back(d);
            std::array<unsigned char, 64> s;
            if (!secp256k1_schnorrsig_sign32(ctx, s.data(), hash.data(), &keypair, nullptr)) std::abort();
            schnorr.push_back(s);
        }
        secp256k1_context_destroy(ctx);

        // Verify everything once with the store flag: from then on, hits.
        const CachingTransactionSignatureChecker storing{&tx, 0, COIN, true, cache, txdata};
        for (size_t n = 0; n < SIGNATURES; ++n) {
            if (!storing.VerifyEcdsaSignature(der[n], pubkey, hashes[n])) std::abort();
            if (!storing.VerifySchnorrSignature(schnorr[n], xonly, hashes[n])) std::abort();
        }
    }
};

Fixture& Get()
{
    static Fixture f;
    return f;
}

/** Runs `check(n)` over the signatures in turn. Each thread starts at its own
 *  offset, so threads look up different entries at any one time, as the
 *  script checks of one block do. */
template<typename Check>
void OverSignatures(benchmark::State& state, Check check)
{
    size_t n = static_cast<size_t>(state.thread_index()) * 17 % SIGNATURES;
    for (auto _ : state) {
        benchmark::DoNotOptimize(check(n));
        n = (n + 1) % SIGNATURES;
    }
}

// Hits as in block connection: no store flag, so a hit marks the entry
// overwritable (it stays findable, so every iteration still hits).
void SigCacheHitEcdsa(benchmark::State& state)
{
    Fixture& f = Get();
    state.SetLabel(f.sha256_choice);
    const CachingTransactionSignatureChecker checker{&f.tx, 0, COIN, false, f.cache, f.txdata};
    OverSignatures(state, [&](size_t n) { return checker.VerifyEcdsaSignature(f.der[n], f.pubkey, f.hashes[n]); });
}
BENCHMARK(SigCacheHitEcdsa)->Threads(1)->Threads(4)->Threads(15)->UseRealTime();

void SigCacheHitSchnorr(benchmark::State& state)
{
    Fixture& f = Get();
    const CachingTransactionSignatureChecker checker{&f.tx, 0, COIN, false, f.cache, f.txdata};
    OverSignatures(state,
                   [&](size_t n) { return checker.VerifySchnorrSignature(f.schnorr[n], f.xonly, f.hashes[n]); });
}
BENCHMARK(SigCacheHitSchnorr)->Threads(1)->Threads(4)->Threads(15)->UseRealTime();

// A fresh verification as the caching checker does it on a miss: entry,
// lookup, then the elliptic-curve check (nothing stored, so it stays a miss).
void SigCacheMissEcdsa(benchmark::State& state)
{
    Fixture& f = Get();
    const CachingTransactionSignatureChecker checker{&f.tx, 0, COIN, false, f.empty_cache, f.txdata};
    OverSignatures(state, [&](size_t n) { return checker.VerifyEcdsaSignature(f.der[n], f.pubkey, f.hashes[n]); });
}
BENCHMARK(SigCacheMissEcdsa)->Threads(1)->Threads(4)->Threads(15)->UseRealTime();

void SigCacheMissSchnorr(benchmark::State& state)
{
    Fixture& f = Get();
    const CachingTransactionSignatureChecker checker{&f.tx, 0, COIN, false, f.empty_cache, f.txdata};
    OverSignatures(state,
                   [&](size_t n) { return checker.VerifySchnorrSignature(f.schnorr[n], f.xonly, f.hashes[n]); });
}
BENCHMARK(SigCacheMissSchnorr)->Threads(1)->Threads(4)->Threads(15)->UseRealTime();

// The bare elliptic-curve verification, without any cache.
void FreshVerifyEcdsa(benchmark::State& state)
{
    Fixture& f = Get();
    OverSignatures(state, [&](size_t n) { return f.pubkey.VerifyEcdsa(f.hashes[n], f.der[n]); });
}
BENCHMARK(FreshVerifyEcdsa)->Threads(1)->Threads(4)->Threads(15)->UseRealTime();

void FreshVerifySchnorr(benchmark::State& state)
{
    Fixture& f = Get();
    OverSignatures(state, [&](size_t n) { return f.xonly.VerifySchnorrSig(f.hashes[n], f.schnorr[n]); });
}
BENCHMARK(FreshVerifySchnorr)->Threads(1)->Threads(4)->Threads(15)->UseRealTime();

/** Entry computation alone: the one SHA-256 compression beyond the salt. */
void SigCacheEcdsaEntry(benchmark::State& state)
{
    Fixture& f = Get();
    size_t n = 0;
    uint256 entry;
    for (auto _ : state) {
        f.cache.EcdsaEntry(entry, f.hashes[n], f.der[n], f.pubkey);
        benchmark::DoNotOptimize(entry);
        n = (n + 1) % SIGNATURES;
    }
}
BENCHMARK(SigCacheEcdsaEntry);

} // namespace
