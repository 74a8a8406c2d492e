// RIPEMD-160, SHA-1 and SHA3-256 throughput, beside OpenSSL's libcrypto
// where it is available.
#include <crypto/hash/ripemd160.h>
#include <crypto/hash/sha1.h>
#include <crypto/hash/sha3.h>

#include <bench/vector_state.h>

#include <benchmark/benchmark.h>

#include <vector>

#ifdef HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

/** Hashes state.range(0) bytes with a fresh H in every iteration. */
template <typename H>
void HashBytes(benchmark::State& state)
{
    const std::vector<unsigned char> data(state.range(0), 0x5a);
    unsigned char out[H::OUTPUT_SIZE];
    for (auto _ : state) {
        H hasher;
        // The hashers differ in how Append takes its input. The requires test picks the overload
        // for a whole container where H has one, and pointer plus length otherwise.
        if constexpr (requires { hasher.Append(data); }) {
            hasher.Append(data);
        } else {
            hasher.Append(data.data(), data.size());
        }
        hasher.Digest(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}

void Ripemd160(benchmark::State& state) { HashBytes<Ripemd160Hasher>(state); }
void Sha1(benchmark::State& state) { HashBytes<Sha1Hasher>(state); }
void Sha3_256(benchmark::State& state) { HashBytes<Sha3_256Hasher>(state); }

// The two sizes weigh different costs. With 64-byte blocks, 32 bytes and their padding fit one
// block, while 4,096 bytes take 64 blocks and one more for padding.
BENCHMARK(Ripemd160)->Arg(32)->Arg(4096);
BENCHMARK(Sha1)->Arg(32)->Arg(4096);
// SHA3-256 absorbs 136 bytes per permutation: one permutation for 32 bytes, 31 for 4,096.
BENCHMARK(Sha3_256)->Arg(32)->Arg(4096);

#ifdef HAVE_OPENSSL
/** The same work through an EVP digest context that is set up once. */
void OpenSslDigest(benchmark::State& state, const EVP_MD* md)
{
    const std::vector<unsigned char> data(state.range(0), 0x5a);
    // Large enough for whichever digest md selects.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        // A finalized context has to be initialized again before it takes new data, so this stays
        // in the loop while the allocation does not.
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, out, &len);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * data.size());
}

void OpenSslRipemd160(benchmark::State& state) { OpenSslDigest(state, EVP_ripemd160()); }
void OpenSslSha1(benchmark::State& state) { OpenSslDigest(state, EVP_sha1()); }
void OpenSslSha3_256(benchmark::State& state) { OpenSslDigest(state, EVP_sha3_256()); }

// The teardown hook runs after the timed loop and is set on the libcrypto benchmarks only.
BENCHMARK(OpenSslRipemd160)->Arg(32)->Arg(4096)->Teardown(ClearUpperVectorState);
BENCHMARK(OpenSslSha1)->Arg(32)->Arg(4096)->Teardown(ClearUpperVectorState);
BENCHMARK(OpenSslSha3_256)->Arg(32)->Arg(4096)->Teardown(ClearUpperVectorState);
#endif

} // namespace
