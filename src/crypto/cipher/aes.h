// AES (128-, 192- and 256-bit keys) in a constant-time bit-sliced form, and
// AES-256-CBC with PKCS#7-style padding for the wallet's key encryption.
#ifndef ZARNOCK_CRYPTO_CIPHER_AES_H
#define ZARNOCK_CRYPTO_CIPHER_AES_H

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

/** One AES-256 block at a time. The key schedule lives in the locked pool
 *  and is wiped and released on destruction. Not copyable. */
class Aes256BlockEncryptor
{
public:
    /** Throws std::bad_alloc when the locked pool cannot supply the schedule. */
    explicit Aes256BlockEncryptor(const unsigned char key[AES256_KEYSIZE]);
    ~Aes256BlockEncryptor();
    Aes256BlockEncryptor(const Aes256BlockEncryptor&) = delete;
    Aes256BlockEncryptor& operator=(const Aes256BlockEncryptor&) = delete;

    void Encrypt(unsigned char ciphertext[AES_BLOCKSIZE], const unsigned char plaintext[AES_BLOCKSIZE]) const;

private:
    Aes256Schedule* m_schedule;
};

class Aes256BlockDecryptor
{
public:
    /** Throws std::bad_alloc when the locked pool cannot supply the schedule. */
    explicit Aes256BlockDecryptor(const unsigned char key[AES256_KEYSIZE]);
    ~Aes256BlockDecryptor();
    Aes256BlockDecryptor(const Aes256BlockDecryptor&) = delete;
    Aes256BlockDecryptor& operator=(const Aes256BlockDecryptor&) = delete;

    void Decrypt(unsigned char plaintext[AES_BLOCKSIZE], const unsigned char ciphertext[AES_BLOCKSIZE]) const;

private:
    Aes256Schedule* m_schedule;
};

/** AES-256 in CBC mode, optionally with PKCS#7-style padding. The IV is
 *  copied in at construction (into the locked pool) and every call starts
 *  the chain from it again. */
class Aes256CbcEncryptor
{
public:
    /** Throws std::bad_alloc when the locked pool cannot supply the schedule
     *  or the IV. */
    Aes256CbcEncryptor(const unsigned char key[AES256_KEYSIZE], const unsigned char iv[AES_BLOCKSIZE], bool pad);
    ~Aes256CbcEncryptor();
    Aes256CbcEncryptor(const Aes256CbcEncryptor&) = delete;
    Aes256CbcEncryptor& operator=(const Aes256CbcEncryptor&) = delete;

    /** Encrypts size bytes into out, which must have room for size rounded
     *  down to a multiple of 16, plus 16 with padding. Returns the bytes
     *  written, or 0 (writing nothing) for a null pointer, a size that is not
     *  positive, a size that is not a multiple of 16 without padding, or one
     *  whose padded length would not fit the result. */
    int Encrypt(const unsigned char* data, int size, unsigned char* out) const;

private:
    const Aes256BlockEncryptor m_enc;
    const bool m_pad;
    unsigned char* m_iv;
};

class Aes256CbcDecryptor
{
public:
    /** Throws std::bad_alloc when the locked pool cannot supply the schedule
     *  or the IV. */
    Aes256CbcDecryptor(const unsigned char key[AES256_KEYSIZE], const unsigned char iv[AES_BLOCKSIZE], bool pad);
    ~Aes256CbcDecryptor();
    Aes256CbcDecryptor(const Aes256CbcDecryptor&) = delete;
    Aes256CbcDecryptor& operator=(const Aes256CbcDecryptor&) = delete;

    /** Decrypts size bytes (a positive multiple of 16) into out, which must
     *  hold size bytes and must not overlap data. Returns the plaintext
     *  length: size, or size minus the padding, which is checked in constant
     *  time. Returns 0 for bad input or bad padding; out then still holds the
     *  decrypted bytes. */
    int Decrypt(const unsigned char* data, int size, unsigned char* out) const;

private:
    const Aes256BlockDecryptor m_dec;
    const bool m_pad;
    unsigned char* m_iv;
};

#endif // ZARNOCK_CRYPTO_CIPHER_AES_H
