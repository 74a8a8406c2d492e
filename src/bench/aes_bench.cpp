// AES-256-CBC on the constant-time sliced core, beside OpenSSL's (which uses
// the processor's AES instructions where it has them).
#include <crypto/cipher/aes.h>

#include <bench/vector_state.h>

#include <benchmark/benchmark.h>

#include <vector>

#ifdef HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

// Times CBC encryption and decryption of 48 and 4096 bytes, and the key schedule by itself, with
// one key and IV shared by both implementations. The cipher objects are built before the loops, so
// their key set-up stays out of the CBC figures. Decryption first makes its own ciphertext with
// the matching encryptor. Throughput counts plaintext bytes, not the padding.
const std::vector<unsigned char> KEY(AES256_KEYSIZE, 0x42), IV(AES_BLOCKSIZE, 0x17);

void Aes256CbcEncrypt(benchmark::State& state)
{
    const Aes256CbcEncryptor enc(KEY.data(), IV.data(), true);
    const std::vector<unsigned char> plain(state.range(0), 0x5a);
    // One spare block for the padding, which takes a full block when the plaintext already ends on
    // a block boundary.
    std::vector<unsigned char> cipher(plain.size() + AES_BLOCKSIZE);
    for (auto _ : state) {
        const int n = enc.Encrypt(plain.data(), int(plain.size()), cipher.data());
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * plain.size());
}
BENCHMARK(Aes256CbcEncrypt)->Arg(48)->Arg(4096);

void Aes256CbcDecrypt(benchmark::State& state)
{
    const Aes256CbcEncryptor enc(KEY.data(), IV.data(), true);
    const Aes256CbcDecryptor dec(KEY.data(), IV.data(), true);
    const std::vector<unsigned char> plain(state.range(0), 0x5a);
    std::vector<unsigned char> cipher(plain.size() + AES_BLOCKSIZE), out(cipher.size());
    // The padded length, not the plaintext's, is what the decryptor must be given.
    const int len = enc.Encrypt(plain.data(), int(plain.size()), cipher.data());
    for (auto _ : state) {
        const int n = dec.Decrypt(cipher.data(), len, out.data());
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * plain.size());
}
BENCHMARK(Aes256CbcDecrypt)->Arg(48)->Arg(4096);

/** Key set-up, as the wallet does it once per key it decrypts. */
void Aes256KeySetup(benchmark::State& state)
{
    Aes256Schedule schedule;
    for (auto _ : state) {
        Aes256SetKey(schedule, KEY.data());
        // Makes the schedule count as used; otherwise the compiler could drop the set-up, as
        // nothing else reads it.
        benchmark::DoNotOptimize(schedule);
    }
}
BENCHMARK(Aes256KeySetup);

#ifdef HAVE_OPENSSL
// Shared body of both OpenSSL runs. It encrypts once in either case, which leaves the context
// keyed and `in` holding the ciphertext for the decrypting run.
void OpenSslCbc(benchmark::State& state, bool encrypt)
{
    const std::vector<unsigned char> plain(state.range(0), 0x5a);
    std::vector<unsigned char> in(plain.size() + AES_BLOCKSIZE), out(in.size() + AES_BLOCKSIZE);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, total = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, KEY.data(), IV.data());
    EVP_EncryptUpdate(ctx, in.data(), &len, plain.data(), int(plain.size()));
    // EVP pads by default: for 48 bytes the update writes 48 and the final call 16 more, so
    // `total` ends at 64.
    total = len;
    EVP_EncryptFinal_ex(ctx, in.data() + total, &len);
    total += len;
    // Turns the context round to decryption with the key, so that the loop need only reset the IV.
    if (!encrypt) EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, KEY.data(), IV.data());
    for (auto _ : state) {
        // Restart the chain from the IV; the key schedule is kept, as the
        // objects above keep theirs.
        if (encrypt) {
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, IV.data());
            EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), int(plain.size()));
            EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
        } else {
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, IV.data());
            EVP_DecryptUpdate(ctx, out.data(), &len, in.data(), total);
            // The update holds back the last block until its padding can be checked: of 64 bytes
            // in, it writes 48, and the final call adds none.
            EVP_DecryptFinal_ex(ctx, out.data() + len, &len);
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * plain.size());
}
void OpenSslAes256CbcEncrypt(benchmark::State& state) { OpenSslCbc(state, true); }
void OpenSslAes256CbcDecrypt(benchmark::State& state) { OpenSslCbc(state, false); }
BENCHMARK(OpenSslAes256CbcEncrypt)->Arg(48)->Arg(4096)->Teardown(ClearUpperVectorState);
BENCHMARK(OpenSslAes256CbcDecrypt)->Arg(48)->Arg(4096)->Teardown(ClearUpperVectorState);
#endif

} // namespace
