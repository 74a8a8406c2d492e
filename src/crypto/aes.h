// AES (128-, 192- and 256-bit keys) in a constant-time bit-sliced form, and
// AES-256-CBC with PKCS#7-style padding for the wallet's key encryption.
#ifndef ZARNOCK_CRYPTO_AES_H
#define ZARNOCK_CRYPTO_AES_H

#include <cstddef>
#include <cstdint>

static constexpr size_t AES_BLOCKSIZE = 16;
static constexpr size_t AES256_KEYSIZE = 32;

/** One 16-byte AES state as eight 16-bit slices: slice b holds bit b of all
 *  sixteen bytes. The byte in row r, column c (input byte k is row k % 4,
 *  column k / 4) is bit 4r + c of each slice. */
struct AesSlicedState {
    uint16_t slice[8];
};

/** Round-key schedules, one sliced state per round key, in round order. */
struct Aes128Schedule {
    AesSlicedState rk[11];
};
struct Aes192Schedule {
    AesSlicedState rk[13];
};
struct Aes256Schedule {
    AesSlicedState rk[15];
};

// Key expansion and whole-block (ECB) functions. Each block is handled on
// its own; out and in hold `blocks` * 16 bytes and may be the same area. All
// of them run in constant time: no tables, no key- or data-dependent
// branches or addresses.
void Aes128SetKey(Aes128Schedule& schedule, const unsigned char key[16]);
void Aes128EncryptBlocks(const Aes128Schedule& schedule, size_t blocks, unsigned char* out, const unsigned char* in);
void Aes128DecryptBlocks(const Aes128Schedule& schedule, size_t blocks, unsigned char* out, const unsigned char* in);
void Aes192SetKey(Aes192Schedule& schedule, const unsigned char key[24]);
void Aes192EncryptBlocks(const Aes192Schedule& schedule, size_t blocks, unsigned char* out, const unsigned char* in);
void Aes192DecryptBlocks(const Aes192Schedule& schedule, size_t blocks, unsigned char* out, const unsigned char* in);
void Aes256SetKey(Aes256Schedule& schedule, const unsigned char key[32]);
void Aes256EncryptBlocks(const Aes256Schedule& schedule, size_t blocks, unsigned char* out, const unsigned char* in);
void Aes256DecryptBlocks(const Aes256Schedule& schedule, size_t blocks, unsigned char* out, const unsigned char* in);

#endif // ZARNOCK_CRYPTO_AES_H
