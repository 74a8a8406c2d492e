// The 3072-bit modular arithmetic under MuHash3072, beside GMP doing a
// multiplication (and inverse) of the same size.
#include <crypto/hash/muhash.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <span>

#ifdef HAVE_GMP
#include <gmp.h>
#endif

namespace {

Uint3072 RandomValue(uint64_t seed)
{
    std::mt19937_64 rng(seed);
    Uint3072 x;
    for (auto& l : x.limbs) l = rng();
    if (x.ExceedsModulus()) x.SubtractModulus();
    return x;
}

void Uint3072Multiply(benchmark::State& state)
{
    Uint3072 acc = RandomValue(1);
    const Uint3072 y = RandomValue(2);
    for (auto _ : state) {
        acc.Multiply(y);
        benchmark::DoNotOptimize(acc.limbs);
    }
}
BENCHMARK(Uint3072Multiply);

/** One unspent output's worth: SHA-256, six ChaCha20 blocks and one
 *  3072-bit multiplication. */
void MuHashAddElement(benchmark::State& state)
{
    MuHash3072 acc;
    std::byte element[60] = {};
    uint32_t i = 0;
    for (auto _ : state) {
        std::memcpy(element, &i, sizeof(i));
        ++i;
        acc.AddElement(element);
    }
    unsigned char out[MuHash3072::DIGEST_SIZE];
    acc.Digest(out);
    benchmark::DoNotOptimize(out);
}
BENCHMARK(MuHashAddElement);

/** Digest of a hash with a pending denominator: one inverse, one product. */
void MuHashDigest(benchmark::State& state)
{
    MuHash3072 h;
    h.AddElement(std::as_bytes(std::span("added", 5)));
    for (auto _ : state) {
        h.RemoveElement(std::as_bytes(std::span("removed", 7)));
        unsigned char out[MuHash3072::DIGEST_SIZE];
        h.Digest(out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(MuHashDigest);

void Uint3072Inverse(benchmark::State& state)
{
    Uint3072 x = RandomValue(3);
    for (auto _ : state) {
        x = x.Inverse();
        benchmark::DoNotOptimize(x.limbs);
    }
}
BENCHMARK(Uint3072Inverse);

#ifdef HAVE_GMP
struct GmpOperands {
    mpz_t p, x, y, t;
    GmpOperands()
    {
        mpz_inits(p, x, y, t, nullptr);
        mpz_ui_pow_ui(p, 2, 3072);
        mpz_sub_ui(p, p, Uint3072::MAX_PRIME_DIFF);
        const Uint3072 a = RandomValue(1), b = RandomValue(2);
        mpz_import(x, Uint3072::LIMBS, -1, 8, 0, 0, a.limbs);
        mpz_import(y, Uint3072::LIMBS, -1, 8, 0, 0, b.limbs);
    }
    ~GmpOperands() { mpz_clears(p, x, y, t, nullptr); }
};

/** GMP's 3072 x 3072-bit product followed by a reduction modulo p: the same
 *  work as one Uint3072::Multiply. */
void GmpMultiplyMod(benchmark::State& state)
{
    GmpOperands g;
    for (auto _ : state) {
        mpz_mul(g.t, g.x, g.y);
        mpz_mod(g.x, g.t, g.p);
        benchmark::DoNotOptimize(g.x);
    }
}
BENCHMARK(GmpMultiplyMod);

/** The bare 48 x 48-limb product, without the reduction. */
void GmpMultiplyOnly(benchmark::State& state)
{
    static_assert(sizeof(mp_limb_t) == sizeof(uint64_t));
    const Uint3072 a = RandomValue(1), b = RandomValue(2);
    mp_limb_t x[Uint3072::LIMBS], y[Uint3072::LIMBS], out[2 * Uint3072::LIMBS];
    for (int i = 0; i < Uint3072::LIMBS; ++i) {
        x[i] = a.limbs[i];
        y[i] = b.limbs[i];
    }
    for (auto _ : state) {
        mpn_mul_n(out, x, y, Uint3072::LIMBS);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(GmpMultiplyOnly);

void GmpInverse(benchmark::State& state)
{
    GmpOperands g;
    for (auto _ : state) {
        mpz_invert(g.x, g.x, g.p);
        benchmark::DoNotOptimize(g.x);
    }
}
BENCHMARK(GmpInverse);
#endif

} // namespace
