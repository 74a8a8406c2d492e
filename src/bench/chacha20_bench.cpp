// ChaCha20 keystream and encryption, beside OpenSSL's ChaCha20.
#include <crypto/cipher/chacha20.h>

#include <bench/vector_state.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#if defined(HAVE_OPENSSL)
#include <openssl/evp.h>
#endif

namespace {

// Measures the project's ChaCha20 and, where OpenSSL is available, OpenSSL's on the same key and
// buffer sizes. Each benchmark sets up its cipher and buffers once and times the processing alone,
// so the stream position moves on from one iteration to the next.
const std::vector<std::byte> KEY(32, std::byte{0x11});

void ChaCha20Keystream(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    ChaCha20Stream stream(KEY);
    std::vector<std::byte> out(size);
    for (auto _ : state) {
        stream.Keystream(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
// One 64-byte ChaCha20 block, four blocks, and 1 MiB.
BENCHMARK(ChaCha20Keystream)->Arg(64)->Arg(256)->Arg(1 << 20);

void ChaCha20Encrypt(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    ChaCha20Stream stream(KEY);
    std::vector<std::byte> data(size, std::byte{0x5a});
    for (auto _ : state) {
        // Works in place, so each iteration encrypts the previous output; ChaCha20's work does not
        // depend on the data.
        stream.Crypt(data, data);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(ChaCha20Encrypt)->Arg(64)->Arg(256)->Arg(1 << 20);

#if defined(HAVE_OPENSSL)

/** Keystream is encryption of zeros; the context is set up once, as a
 *  long-lived stream would be. */
void OpenSslChaCha20(benchmark::State& state, bool keystream)
{
    const size_t size = static_cast<size_t>(state.range(0));
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // OpenSSL's ChaCha20 takes 16 bytes here: a 4-byte block counter followed by a 12-byte nonce.
    const unsigned char iv[16] = {0};
    EVP_EncryptInit_ex2(ctx, cipher, reinterpret_cast<const unsigned char*>(KEY.data()), iv, nullptr);
    std::vector<unsigned char> in(size, keystream ? 0 : 0x5a), out(size);
    // EVP_EncryptUpdate requires a place for the output length; a stream cipher writes as many
    // bytes as it reads.
    int len = 0;
    for (auto _ : state) {
        EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(size));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    // Both objects are owned here: the fetched cipher needs its own free besides the context's.
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}
void OpenSslChaCha20Keystream(benchmark::State& state) { OpenSslChaCha20(state, true); }
void OpenSslChaCha20Encrypt(benchmark::State& state) { OpenSslChaCha20(state, false); }
BENCHMARK(OpenSslChaCha20Keystream)->Arg(64)->Arg(256)->Arg(1 << 20)->Teardown(ClearUpperVectorState);
BENCHMARK(OpenSslChaCha20Encrypt)->Arg(64)->Arg(256)->Arg(1 << 20)->Teardown(ClearUpperVectorState);

#endif

} // namespace
