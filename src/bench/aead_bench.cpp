// The ChaCha20-Poly1305 AEAD of the v2 transport, beside OpenSSL's.
#include <crypto/cipher/chacha20poly1305.h>

#include <bench/vector_state.h>

#include <benchmark/benchmark.h>

#include <vector>

#include <bench/openssl_aead.h>
#include <bench/openssl_baseline.h>

namespace {

// Times sealing and opening messages of 64, 1024 and 16384 bytes under one fixed key, which the
// OpenSSL run repeats byte for byte. The loops written out here allocate their buffers beforehand,
// so the timed part is the cipher call and little else. Their throughput counts message bytes
// alone, without the tag or the associated data.
const std::vector<std::byte> KEY(ChaCha20Poly1305Aead::KEYLEN, std::byte{0x42});

void AeadEncrypt(benchmark::State& state)
{
    ChaCha20Poly1305Aead aead(KEY);
    const std::vector<std::byte> plain(state.range(0), std::byte{0x5a}), aad(16, std::byte{1});
    std::vector<std::byte> cipher(plain.size() + ChaCha20Poly1305Aead::EXPANSION);
    uint32_t packet = 0;
    for (auto _ : state) {
        // The packet number goes up with each pass, so the nonce changes as it does between real
        // messages. The output needs EXPANSION bytes beyond the plaintext.
        aead.Encrypt(plain, {}, aad, {packet++, 0}, cipher);
        benchmark::DoNotOptimize(cipher.data());
    }
    state.SetBytesProcessed(state.iterations() * plain.size());
}
BENCHMARK(AeadEncrypt)->Arg(64)->Arg(1024)->Arg(16384);

void AeadDecrypt(benchmark::State& state)
{
    ChaCha20Poly1305Aead aead(KEY);
    const std::vector<std::byte> plain(state.range(0), std::byte{0x5a}), aad(16, std::byte{1});
    std::vector<std::byte> cipher(plain.size() + ChaCha20Poly1305Aead::EXPANSION), out(plain.size());
    // Sealed once under nonce {7, 0}; the loop must open with that same nonce and associated data,
    // or authentication fails.
    aead.Encrypt(plain, {}, aad, {7, 0}, cipher);
    for (auto _ : state) {
        const bool ok = aead.Decrypt(cipher, aad, {7, 0}, out, {});
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(state.iterations() * plain.size());
}
BENCHMARK(AeadDecrypt)->Arg(64)->Arg(1024)->Arg(16384);

void ForwardSecureAeadEncrypt(benchmark::State& state)
{
    ForwardSecureChaCha20Poly1305 aead(KEY, 224);
    // The one-byte header counts towards the size: for 64 the body is 63 bytes. The argument must
    // be at least 1, since 0 would wrap to a huge length.
    const std::vector<std::byte> header(1), body(state.range(0) - 1, std::byte{0x5a});
    std::vector<std::byte> cipher(state.range(0) + ForwardSecureChaCha20Poly1305::EXPANSION);
    for (auto _ : state) {
        // No nonce is passed, unlike in the plain AEAD above, and the associated data is empty.
        aead.Encrypt(header, body, {}, cipher);
        benchmark::DoNotOptimize(cipher.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ForwardSecureAeadEncrypt)->Arg(64)->Arg(1024)->Arg(16384);

#ifdef HAVE_OPENSSL
void OpenSslAeadEncrypt(benchmark::State& state)
{
    const std::vector<unsigned char> plain(state.range(0), 0x5a), aad(16, 1);
    std::vector<unsigned char> cipher(plain.size()), key(32, 0x42);
    unsigned char tag[16], nonce[12] = {0};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Chooses the cipher once, without key or nonce, which OpenSslSeal receives on every pass.
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
    uint32_t packet = 0;
    for (auto _ : state) {
        nonce[0] = static_cast<unsigned char>(packet++);
        OpenSslSeal(ctx, key.data(), nonce, aad, plain, cipher, tag);
        benchmark::DoNotOptimize(tag);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * plain.size());
}
BENCHMARK(OpenSslAeadEncrypt)->Arg(64)->Arg(1024)->Arg(16384)->Teardown(ClearUpperVectorState);
#endif

#if defined(HAVE_OPENSSL) && defined(BENCH_OPENSSL_BASELINE_PATH)
/** The same sealing (16 bytes of associated data) with OpenSSL held to
 *  baseline x86-64. */
void OpenSslBaselineAeadEncrypt(benchmark::State& state)
{
    RunOpenSslBaseline(state, true, static_cast<size_t>(state.range(0)), 16);
}
BENCHMARK(OpenSslBaselineAeadEncrypt)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(16384)
    ->UseManualTime()
    ->Iterations(OPENSSL_BASELINE_BATCHES);
#endif

} // namespace
