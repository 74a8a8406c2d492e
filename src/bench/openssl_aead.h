// OpenSSL's ChaCha20-Poly1305, the anchor of the AEAD and transport
// benchmarks: one sealing under a context that already holds the key.
#ifndef ZARNOCK_BENCH_OPENSSL_AEAD_H
#define ZARNOCK_BENCH_OPENSSL_AEAD_H

#ifdef HAVE_OPENSSL
#include <openssl/evp.h>

#include <vector>

/** Seals plain into cipher and tag under nonce; key null keeps the context's key. */
inline void OpenSslSeal(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char nonce[12],
                        const std::vector<unsigned char>& aad, const std::vector<unsigned char>& plain,
                        std::vector<unsigned char>& cipher, unsigned char tag[16])
{
    int len = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nonce);
    if (!aad.empty()) EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), int(aad.size()));
    EVP_EncryptUpdate(ctx, cipher.data(), &len, plain.data(), int(plain.size()));
    EVP_EncryptFinal_ex(ctx, cipher.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
}
#endif

#endif // ZARNOCK_BENCH_OPENSSL_AEAD_H
