// OpenSSL's ChaCha20-Poly1305 in a process of its own, so that it can run
// with the processor features OpenSSL reads once at load time
// (OPENSSL_ia32cap) held to those of baseline x86-64 while the benchmark
// binary keeps every feature for its own anchor. It times batches on
// request: each line "seal|open SIZE AAD COUNT" on standard input runs COUNT
// operations on SIZE bytes with AAD bytes of associated data under one key
// and answers one line with the elapsed nanoseconds; end of input ends it.
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

/** Runs `count` operations and returns their elapsed time, or -1 on a failure. */
long long TimeBatch(bool seal, size_t size, size_t aad_len, unsigned long count)
{
    const std::vector<unsigned char> key(32, 0x42), aad(aad_len, 1);
    std::vector<unsigned char> plain(size, 0x5a), cipher(size), out(size);
    unsigned char tag[16], nonce[12] = {0};
    EVP_CIPHER_CTX* ctx{EVP_CIPHER_CTX_new()};
    int len{0};
    bool ok{ctx != nullptr};
    // The packet that an open decrypts, sealed outside the timing.
    ok = ok && EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce) == 1;
    ok = ok && (aad.empty() || EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), int(aad.size())) == 1);
    ok = ok && EVP_EncryptUpdate(ctx, cipher.data(), &len, plain.data(), int(plain.size())) == 1;
    ok = ok && EVP_EncryptFinal_ex(ctx, cipher.data() + len, &len) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
    if (!seal) ok = ok && EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce) == 1;
    const auto start{std::chrono::steady_clock::now()};
    for (unsigned long i = 0; ok && i < count; ++i) {
        if (seal) {
            const uint32_t packet{static_cast<uint32_t>(i)};
            std::memcpy(nonce, &packet, 4);
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
            if (!aad.empty()) EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), int(aad.size()));
            EVP_EncryptUpdate(ctx, cipher.data(), &len, plain.data(), int(plain.size()));
            EVP_EncryptFinal_ex(ctx, cipher.data() + len, &len);
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        } else {
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
            if (!aad.empty()) EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), int(aad.size()));
            EVP_DecryptUpdate(ctx, out.data(), &len, cipher.data(), int(cipher.size()));
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
            ok = EVP_DecryptFinal_ex(ctx, out.data() + len, &len) == 1;
        }
    }
    const auto elapsed{std::chrono::steady_clock::now() - start};
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return -1;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
}

} // namespace

int main()
{
    char op[8];
    size_t size, aad_len;
    unsigned long count;
    while (std::scanf("%7s %zu %zu %lu", op, &size, &aad_len, &count) == 4) {
        const bool seal{std::strcmp(op, "seal") == 0};
        if (!seal && std::strcmp(op, "open") != 0) return 2;
        std::printf("%lld\n", TimeBatch(seal, size, aad_len, count));
        std::fflush(stdout);
    }
    return 0;
}
