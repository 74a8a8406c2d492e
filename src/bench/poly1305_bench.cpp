// Poly1305 throughput, beside OpenSSL's where it is available.
#include <crypto/cipher/poly1305.h>

#include <bench/vector_state.h>

#include <benchmark/benchmark.h>

#include <vector>

#ifdef HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

// Both benchmarks authenticate the same message under this shared key, one with the project's
// Poly1305 and one with OpenSSL, and report bytes per second for each message size.
const std::vector<unsigned char> KEY(Poly1305::KEYLEN, 0x42);

void Poly1305Tag(benchmark::State& state)
{
    const std::vector<unsigned char> data(state.range(0), 0x5a);
    std::byte tag[Poly1305::TAGLEN];
    for (auto _ : state) {
        // A new object per iteration puts the key setup into the time, which weighs most on the
        // 64-byte message.
        Poly1305 mac(std::as_bytes(std::span(KEY)));
        mac.Append(std::as_bytes(std::span(data)));
        mac.Digest(tag);
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(Poly1305Tag)->Arg(64)->Arg(256)->Arg(4096);

#ifdef HAVE_OPENSSL
void OpenSslPoly1305Tag(benchmark::State& state)
{
    const std::vector<unsigned char> data(state.range(0), 0x5a);
    unsigned char tag[16];
    size_t len = 0;
    // Fetching the algorithm and allocating the context happen once, outside the loop;
    // EVP_MAC_init then restarts the context with the key for each message.
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    for (auto _ : state) {
        EVP_MAC_init(ctx, KEY.data(), KEY.size(), nullptr);
        EVP_MAC_update(ctx, data.data(), data.size());
        EVP_MAC_final(ctx, tag, &len, sizeof(tag));
        benchmark::DoNotOptimize(tag);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(OpenSslPoly1305Tag)->Arg(64)->Arg(256)->Arg(4096)->Teardown(ClearUpperVectorState);
#endif

} // namespace
