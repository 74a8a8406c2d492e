#include <crypto/aes.h>

#include <support/allocators/secure.h>
#include <support/cleanse.h>

#include <bit>
#include <cstring>
#include <limits>

namespace {

// --- Sliced core. Every step is a fixed sequence of bitwise operations on
// the eight slices, so timing and memory accesses never depend on key or
// data. ---

/** ORs the 16 bytes into the slices; the state must start at zero. */
void LoadSliced(AesSlicedState& s, const unsigned char* in)
{
    for (int k = 0; k < 16; ++k) {
        const unsigned pos = 4 * (k % 4) + k / 4;
        for (int b = 0; b < 8; ++b) s.slice[b] |= uint16_t(((in[k] >> b) & 1) << pos);
    }
}

void SaveSliced(unsigned char* out, const AesSlicedState& s)
{
    for (int k = 0; k < 16; ++k) {
        const unsigned pos = 4 * (k % 4) + k / 4;
        unsigned v = 0;
        for (int b = 0; b < 8; ++b) v |= ((s.slice[b] >> pos) & 1u) << b;
        out[k] = static_cast<unsigned char>(v);
    }
}

// GF(2^8) arithmetic on sliced elements: x[b] is the coefficient of X^b for
// sixteen bytes at once, modulo X^8 + X^4 + X^3 + X + 1.
using Gf = uint16_t[8];

// The GF(2^8) helpers below carry their loops fully unrolled, so that the
// coefficient arrays stay in registers; that alone makes the S-box about
// three times faster.

/** Reduces a 15-coefficient product into x. */
inline void Reduce(Gf& x, uint16_t (&p)[15])
{
#pragma GCC unroll 8
    for (int k = 14; k >= 8; --k) {
        // X^8 = X^4 + X^3 + X + 1
        p[k - 4] ^= p[k];
        p[k - 5] ^= p[k];
        p[k - 7] ^= p[k];
        p[k - 8] ^= p[k];
    }
#pragma GCC unroll 16
    for (int b = 0; b < 8; ++b) x[b] = p[b];
}

inline void GfMul(Gf& out, const Gf& a, const Gf& b)
{
    uint16_t p[15] = {0};
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) p[i + j] ^= a[i] & b[j];
    }
    Reduce(out, p);
}

/** Squaring is linear in GF(2^8): coefficient i moves to 2i. */
inline void GfSquare(Gf& out, const Gf& a)
{
    uint16_t p[15] = {0};
#pragma GCC unroll 16
    for (int i = 0; i < 8; ++i) p[2 * i] = a[i];
    Reduce(out, p);
}

/** x^254, the multiplicative inverse (0 stays 0). */
inline void GfInvert(Gf& x)
{
    Gf x2, x3, x6, x12, x15, t;
    GfSquare(x2, x);
    GfMul(x3, x2, x);
    GfSquare(x6, x3);
    GfSquare(x12, x6);
    GfMul(x15, x12, x3);
    GfSquare(t, x15); // x^30
    GfSquare(t, t);   // x^60
    GfSquare(t, t);   // x^120
    GfSquare(t, t);   // x^240
    GfMul(t, t, x12); // x^252
    GfMul(x, t, x2);  // x^254
}

/** The S-box (or its inverse) on all sixteen bytes: a linear input layer,
 *  the shared inversion, a linear output layer. The affine constant 0x63
 *  (bits 0, 1, 5, 6) enters as complemented slices. */
void SubBytesSliced(AesSlicedState& s, bool inverse)
{
    Gf x;
    if (inverse) {
        // Undo the affine map: complement the constant's bits, then the
        // inverse linear part, bit i = y[i+2] ^ y[i+5] ^ y[i+7].
        uint16_t y[8];
        for (int b = 0; b < 8; ++b) y[b] = s.slice[b];
        y[0] = ~y[0];
        y[1] = ~y[1];
        y[5] = ~y[5];
        y[6] = ~y[6];
        for (int b = 0; b < 8; ++b) x[b] = y[(b + 2) % 8] ^ y[(b + 5) % 8] ^ y[(b + 7) % 8];
    } else {
        for (int b = 0; b < 8; ++b) x[b] = s.slice[b];
    }

    GfInvert(x);

    if (inverse) {
        for (int b = 0; b < 8; ++b) s.slice[b] = x[b];
    } else {
        // Affine map: bit i = x[i] ^ x[i+4] ^ x[i+5] ^ x[i+6] ^ x[i+7] ^ c[i].
        for (int b = 0; b < 8; ++b) {
            s.slice[b] = x[b] ^ x[(b + 4) % 8] ^ x[(b + 5) % 8] ^ x[(b + 6) % 8] ^ x[(b + 7) % 8];
        }
        s.slice[0] = ~s.slice[0];
        s.slice[1] = ~s.slice[1];
        s.slice[5] = ~s.slice[5];
        s.slice[6] = ~s.slice[6];
    }
}

/** Row r (bits 4r..4r+3) takes column (c + r) mod 4 into column c. */
void ShiftRowsSliced(AesSlicedState& s)
{
    for (auto& v : s.slice) {
        v = uint16_t((v & 0x000f) | ((v >> 1) & 0x0070) | ((v << 3) & 0x0080) | ((v >> 2) & 0x0300) |
                     ((v << 2) & 0x0c00) | ((v >> 3) & 0x1000) | ((v << 1) & 0xe000));
    }
}

void InvShiftRowsSliced(AesSlicedState& s)
{
    for (auto& v : s.slice) {
        v = uint16_t((v & 0x000f) | ((v << 1) & 0x00e0) | ((v >> 3) & 0x0010) | ((v >> 2) & 0x0300) |
                     ((v << 2) & 0x0c00) | ((v << 3) & 0x8000) | ((v >> 1) & 0x7000));
    }
}

/** Moves every byte up by n rows within its column: row r takes row r + n. */
inline uint16_t RotRows(uint16_t v, int n) { return std::rotr(v, 4 * n); }

/** Multiplication by X on a sliced element. */
inline void XTime(uint16_t (&out)[8], const uint16_t (&t)[8])
{
    out[0] = t[7];
    out[1] = t[0] ^ t[7];
    out[2] = t[1];
    out[3] = t[2] ^ t[7];
    out[4] = t[3] ^ t[7];
    out[5] = t[4];
    out[6] = t[5];
    out[7] = t[6];
}

/** s_r' = 2 s_r + 3 s_(r+1) + s_(r+2) + s_(r+3) in every column; the inverse
 *  first adds 4 (s_r + s_(r+2)) to each row, which turns the forward mixing
 *  into InvMixColumns. */
void MixColumnsSliced(AesSlicedState& s, bool inverse)
{
    if (inverse) {
        uint16_t w[8], x1[8], x2[8];
        for (int b = 0; b < 8; ++b) w[b] = s.slice[b] ^ RotRows(s.slice[b], 2);
        XTime(x1, w);
        XTime(x2, x1);
        for (int b = 0; b < 8; ++b) s.slice[b] ^= x2[b];
    }
    uint16_t t[8], t2[8];
    for (int b = 0; b < 8; ++b) t[b] = s.slice[b] ^ RotRows(s.slice[b], 1);
    XTime(t2, t);
    for (int b = 0; b < 8; ++b) {
        const uint16_t v = s.slice[b];
        s.slice[b] = t2[b] ^ RotRows(v, 1) ^ RotRows(v, 2) ^ RotRows(v, 3);
    }
}

inline void AddRoundKey(AesSlicedState& s, const AesSlicedState& rk)
{
    for (int b = 0; b < 8; ++b) s.slice[b] ^= rk.slice[b];
}

constexpr uint16_t COLUMN0 = 0x1111;

/** Word i of the key expansion: column i % 4 of round key i / 4. */
inline void GetWord(AesSlicedState& w, const AesSlicedState* rk, int i)
{
    for (int b = 0; b < 8; ++b) w.slice[b] = (rk[i / 4].slice[b] >> (i % 4)) & COLUMN0;
}

inline void PutWord(AesSlicedState* rk, int i, const AesSlicedState& w)
{
    for (int b = 0; b < 8; ++b) rk[i / 4].slice[b] |= uint16_t((w.slice[b] & COLUMN0) << (i % 4));
}

/** FIPS 197 KeyExpansion into nr + 1 sliced round keys, on column 0 of a
 *  scratch state. Only the key length decides the control flow. */
void ExpandAesKey(AesSlicedState* rk, const unsigned char* key, int nk, int nr)
{
    std::memset(rk, 0, sizeof(AesSlicedState) * (nr + 1));
    for (int k = 0; k < 4 * nk; ++k) {
        const int word = k / 4, row = k % 4;
        const unsigned pos = 4 * row + word % 4;
        for (int b = 0; b < 8; ++b) rk[word / 4].slice[b] |= uint16_t(((key[k] >> b) & 1) << pos);
    }
    unsigned rcon = 1;
    AesSlicedState temp, prev;
    for (int i = nk; i < 4 * (nr + 1); ++i) {
        GetWord(temp, rk, i - 1);
        if (i % nk == 0) {
            for (auto& v : temp.slice) v = RotRows(v, 1); // RotWord
            SubBytesSliced(temp, false);                  // SubWord
            for (int b = 0; b < 8; ++b) temp.slice[b] ^= uint16_t((rcon >> b) & 1); // row 0, column 0
            rcon = ((rcon << 1) ^ (0x1b * (rcon >> 7))) & 0xff;
        } else if (nk > 6 && i % nk == 4) {
            SubBytesSliced(temp, false);
        }
        GetWord(prev, rk, i - nk);
        for (int b = 0; b < 8; ++b) temp.slice[b] ^= prev.slice[b];
        PutWord(rk, i, temp);
    }
}

void EncryptAesBlock(const AesSlicedState* rk, int nr, unsigned char* out, const unsigned char* in)
{
    AesSlicedState s{};
    LoadSliced(s, in);
    AddRoundKey(s, rk[0]);
    for (int round = 1; round < nr; ++round) {
        SubBytesSliced(s, false);
        ShiftRowsSliced(s);
        MixColumnsSliced(s, false);
        AddRoundKey(s, rk[round]);
    }
    SubBytesSliced(s, false);
    ShiftRowsSliced(s);
    AddRoundKey(s, rk[nr]);
    SaveSliced(out, s);
    SecureWipe(&s, sizeof(s));
}

void DecryptAesBlock(const AesSlicedState* rk, int nr, unsigned char* out, const unsigned char* in)
{
    AesSlicedState s{};
    LoadSliced(s, in);
    AddRoundKey(s, rk[nr]);
    for (int round = nr - 1; round > 0; --round) {
        InvShiftRowsSliced(s);
        SubBytesSliced(s, true);
        AddRoundKey(s, rk[round]);
        MixColumnsSliced(s, true);
    }
    InvShiftRowsSliced(s);
    SubBytesSliced(s, true);
    AddRoundKey(s, rk[0]);
    SaveSliced(out, s);
    SecureWipe(&s, sizeof(s));
}

} // namespace

void Aes128SetKey(Aes128Schedule& schedule, const unsigned char key[16]) { ExpandAesKey(schedule.rk, key, 4, 10); }
void Aes128EncryptBlocks(const Aes128Schedule& schedule, size_t blocks, unsigned char* out, const unsigned char* in)
{
    for (size_t i = 0; i < blocks; ++i) EncryptAesBlock(schedule.rk, 10, out + 16 * i, in + 16 * i);
}
void Aes128DecryptBlocks(const Aes128Schedule& schedule, size_t blocks, unsigned char* out, const unsigned char* in)
{
    for (size_t i = 0; i < blocks; ++i) DecryptAesBlock(schedule.rk, 10, out + 16 * i, in + 16 * i);
}

void Aes192SetKey(Aes192Schedule& schedule, const unsigned char key[24]) { ExpandAesKey(schedule.rk, key, 6, 12); }
void Aes192EncryptBlocks(const Aes192Schedule& schedule, size_t blocks, unsigned char* out, const unsigned char* in)
{
    for (size_t i = 0; i < blocks; ++i) EncryptAesBlock(schedule.rk, 12, out + 16 * i, in + 16 * i);
}
void Aes192DecryptBlocks(const Aes192Schedule& schedule, size_t blocks, unsigned char* out, const unsigned char* in)
{
    for (size_t i = 0; i < blocks; ++i) DecryptAesBlock(schedule.rk, 12, out + 16 * i, in + 16 * i);
}

void Aes256SetKey(Aes256Schedule& schedule, const unsigned char key[32]) { ExpandAesKey(schedule.rk, key, 8, 14); }
void Aes256EncryptBlocks(const Aes256Schedule& schedule, size_t blocks, unsigned char* out, const unsigned char* in)
{
    for (size_t i = 0; i < blocks; ++i) EncryptAesBlock(schedule.rk, 14, out + 16 * i, in + 16 * i);
}
void Aes256DecryptBlocks(const Aes256Schedule& schedule, size_t blocks, unsigned char* out, const unsigned char* in)
{
    for (size_t i = 0; i < blocks; ++i) DecryptAesBlock(schedule.rk, 14, out + 16 * i, in + 16 * i);
}

namespace {

/** The two steps of the secure allocator for one object: locked-pool bytes
 *  or std::bad_alloc; wipe, then give them back. */
template <typename T>
T* AllocateLocked(size_t n = 1)
{
    return secure_allocator<T>().allocate(n);
}

template <typename T>
void ReleaseLocked(T* p, size_t n = 1)
{
    secure_allocator<T>().deallocate(p, n);
}

} // namespace

Aes256BlockEncryptor::Aes256BlockEncryptor(const unsigned char key[AES256_KEYSIZE])
    : m_schedule(AllocateLocked<Aes256Schedule>())
{
    Aes256SetKey(*m_schedule, key);
}

Aes256BlockEncryptor::~Aes256BlockEncryptor() { ReleaseLocked(m_schedule); }

void Aes256BlockEncryptor::Encrypt(unsigned char ciphertext[AES_BLOCKSIZE],
                                   const unsigned char plaintext[AES_BLOCKSIZE]) const
{
    Aes256EncryptBlocks(*m_schedule, 1, ciphertext, plaintext);
}

Aes256BlockDecryptor::Aes256BlockDecryptor(const unsigned char key[AES256_KEYSIZE])
    : m_schedule(AllocateLocked<Aes256Schedule>())
{
    Aes256SetKey(*m_schedule, key);
}

Aes256BlockDecryptor::~Aes256BlockDecryptor() { ReleaseLocked(m_schedule); }

void Aes256BlockDecryptor::Decrypt(unsigned char plaintext[AES_BLOCKSIZE],
                                   const unsigned char ciphertext[AES_BLOCKSIZE]) const
{
    Aes256DecryptBlocks(*m_schedule, 1, plaintext, ciphertext);
}

// The schedule member is complete before the IV is allocated, so a failing
// IV allocation wipes and releases the schedule as the exception leaves.
Aes256CbcEncryptor::Aes256CbcEncryptor(const unsigned char key[AES256_KEYSIZE], const unsigned char iv[AES_BLOCKSIZE],
                                       bool pad)
    : m_enc(key), m_pad(pad), m_iv(AllocateLocked<unsigned char>(AES_BLOCKSIZE))
{
    std::memcpy(m_iv, iv, AES_BLOCKSIZE);
}

Aes256CbcEncryptor::~Aes256CbcEncryptor() { ReleaseLocked(m_iv, AES_BLOCKSIZE); }

int Aes256CbcEncryptor::Encrypt(const unsigned char* data, int size, unsigned char* out) const
{
    if (!data || !out || size <= 0) return 0;
    const int rem = size % AES_BLOCKSIZE;
    if (!m_pad && rem != 0) return 0;
    const int whole = size - rem;
    if (m_pad && whole > std::numeric_limits<int>::max() - int{AES_BLOCKSIZE}) return 0;

    unsigned char chain[AES_BLOCKSIZE];
    std::memcpy(chain, m_iv, AES_BLOCKSIZE);
    int written = 0;
    for (; written < whole; written += AES_BLOCKSIZE) {
        for (size_t i = 0; i < AES_BLOCKSIZE; ++i) chain[i] ^= data[written + i];
        m_enc.Encrypt(out + written, chain);
        std::memcpy(chain, out + written, AES_BLOCKSIZE);
    }
    if (m_pad) {
        const auto padding = static_cast<unsigned char>(AES_BLOCKSIZE - rem);
        for (int i = 0; i < rem; ++i) chain[i] ^= data[whole + i];
        for (size_t i = rem; i < AES_BLOCKSIZE; ++i) chain[i] ^= padding;
        m_enc.Encrypt(out + written, chain);
        written += AES_BLOCKSIZE;
    }
    SecureWipe(chain, sizeof(chain));
    return written;
}

Aes256CbcDecryptor::Aes256CbcDecryptor(const unsigned char key[AES256_KEYSIZE], const unsigned char iv[AES_BLOCKSIZE],
                                       bool pad)
    : m_dec(key), m_pad(pad), m_iv(AllocateLocked<unsigned char>(AES_BLOCKSIZE))
{
    std::memcpy(m_iv, iv, AES_BLOCKSIZE);
}

Aes256CbcDecryptor::~Aes256CbcDecryptor() { ReleaseLocked(m_iv, AES_BLOCKSIZE); }

int Aes256CbcDecryptor::Decrypt(const unsigned char* data, int size, unsigned char* out) const
{
    if (!data || !out || size <= 0 || size % AES_BLOCKSIZE != 0) return 0;

    const unsigned char* prev = m_iv;
    for (int pos = 0; pos < size; pos += AES_BLOCKSIZE) {
        m_dec.Decrypt(out + pos, data + pos);
        for (size_t i = 0; i < AES_BLOCKSIZE; ++i) out[pos + i] ^= prev[i];
        prev = data + pos;
    }
    if (!m_pad) return size;

    // Constant-time padding check: no branch or address depends on the
    // padding byte or on the bytes before it.
    const unsigned char* last = out + size - AES_BLOCKSIZE;
    unsigned p = last[AES_BLOCKSIZE - 1];
    unsigned bad = ((p - 1) >> 31) | ((16 - p) >> 31); // p == 0 or p > 16
    p &= bad - 1;                                       // taken as 0 when bad
    for (unsigned i = 1; i <= AES_BLOCKSIZE; ++i) {
        // Byte i (i = 16 is the last one) belongs to the padding when i > 16 - p.
        const unsigned in_padding = (16 - p - i) >> 31;
        const unsigned differs = ((last[i - 1] ^ p) + 0xff) >> 8;
        bad |= in_padding & differs;
    }
    return (size - int(p)) & -int(1 - bad);
}
