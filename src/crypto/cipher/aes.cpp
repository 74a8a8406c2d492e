#include <crypto/cipher/aes.h>

#include <crypto/memory/secure.h>
#include <crypto/memory/cleanse.h>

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

// The S-box inverts in GF(2^8) through the tower field GF((2^4)^2):
// GF(2^4) = GF(2)[x] / (x^4 + x + 1), and GF(2^8) = GF(2^4)[y] / (y^2 + y + L)
// with L = x^3 + x (0xa). An element is h y + l; in the sliced form bits 0-3
// are l and bits 4-7 are h, each slice holding that bit of all sixteen
// bytes. The linear maps between the AES polynomial basis and the tower
// basis (the AES modulus has the root 0x4c in the tower field) are folded
// into the input and output layers, together with the affine map.

using Nibble = uint16_t[4];

/** Product in GF(2^4), with x^4 = x + 1. */
inline void Gf16Mul(Nibble& c, const Nibble& a, const Nibble& b)
{
    const uint16_t p0 = a[0] & b[0];
    const uint16_t p1 = (a[0] & b[1]) ^ (a[1] & b[0]);
    const uint16_t p2 = (a[0] & b[2]) ^ (a[1] & b[1]) ^ (a[2] & b[0]);
    const uint16_t p3 = (a[0] & b[3]) ^ (a[1] & b[2]) ^ (a[2] & b[1]) ^ (a[3] & b[0]);
    const uint16_t p4 = (a[1] & b[3]) ^ (a[2] & b[2]) ^ (a[3] & b[1]);
    const uint16_t p5 = (a[2] & b[3]) ^ (a[3] & b[2]);
    const uint16_t p6 = a[3] & b[3];
    c[0] = p0 ^ p4;
    c[1] = p1 ^ p4 ^ p5;
    c[2] = p2 ^ p5 ^ p6;
    c[3] = p3 ^ p6;
}

/** Inverse in GF(2^4) (0 stays 0), from the algebraic normal form of each
 *  output bit. */
inline void Gf16Invert(Nibble& out, const Nibble& a)
{
    const uint16_t x01 = a[0] & a[1], x02 = a[0] & a[2], x12 = a[1] & a[2];
    const uint16_t x03 = a[0] & a[3], x13 = a[1] & a[3], x23 = a[2] & a[3];
    const uint16_t x012 = x01 & a[2], x123 = x12 & a[3], x013 = x01 & a[3], x023 = x02 & a[3];
    out[0] = a[0] ^ a[1] ^ a[2] ^ x02 ^ x12 ^ x012 ^ a[3] ^ x123;
    out[1] = x01 ^ x02 ^ x12 ^ a[3] ^ x13 ^ x013;
    out[2] = x01 ^ a[2] ^ x02 ^ a[3] ^ x03 ^ x023;
    out[3] = a[1] ^ a[2] ^ a[3] ^ x03 ^ x13 ^ x23 ^ x123;
}

/** Inverse of h y + l (0 stays 0): with D = L h^2 + h l + l^2, it is
 *  (h / D) y + (h + l) / D. */
inline void TowerInvert(uint16_t (&t)[8])
{
    const Nibble l = {t[0], t[1], t[2], t[3]};
    const Nibble h = {t[4], t[5], t[6], t[7]};
    Nibble hl, d, dinv, out_h, out_l;
    Gf16Mul(hl, h, l);
    // L h^2 and l^2 are linear in the bits.
    d[0] = (h[2] ^ h[3]) ^ (l[0] ^ l[2]) ^ hl[0];
    d[1] = (h[0] ^ h[1]) ^ l[2] ^ hl[1];
    d[2] = (h[1] ^ h[2]) ^ (l[1] ^ l[3]) ^ hl[2];
    d[3] = (h[0] ^ h[1] ^ h[2]) ^ l[3] ^ hl[3];
    Gf16Invert(dinv, d);
    Nibble h_plus_l;
    for (int i = 0; i < 4; ++i) h_plus_l[i] = h[i] ^ l[i];
    Gf16Mul(out_h, h, dinv);
    Gf16Mul(out_l, h_plus_l, dinv);
    for (int i = 0; i < 4; ++i) {
        t[i] = out_l[i];
        t[4 + i] = out_h[i];
    }
}

/** The S-box (or its inverse) on all sixteen bytes: a linear input layer,
 *  the shared inversion, a linear output layer. The affine constant 0x63
 *  (bits 0, 1, 5, 6) enters as complemented slices: on the output of the
 *  forward direction, on the input of the inverse. */
void SubBytesSliced(AesSlicedState& st, bool inverse)
{
    uint16_t t[8];
    if (inverse) {
        // The inverse affine map, then the change to the tower basis.
        const uint16_t* y0 = st.slice;
        const uint16_t y[8] = {uint16_t(~y0[0]), uint16_t(~y0[1]), y0[2], y0[3],
                               y0[4],            uint16_t(~y0[5]), uint16_t(~y0[6]), y0[7]};
        t[0] = y[4] ^ y[5];
        t[1] = y[0] ^ y[1] ^ y[5];
        t[2] = y[1] ^ y[4] ^ y[5];
        t[3] = y[0] ^ y[1] ^ y[2] ^ y[4];
        t[4] = y[1] ^ y[2] ^ y[7];
        t[5] = y[0] ^ y[4] ^ y[5] ^ y[6];
        t[6] = y[1] ^ y[2] ^ y[3] ^ y[4] ^ y[5] ^ y[7];
        t[7] = y[1] ^ y[2] ^ y[6] ^ y[7];
    } else {
        // The change to the tower basis.
        const uint16_t* x = st.slice;
        t[0] = x[0] ^ x[5];
        t[1] = x[2] ^ x[3] ^ x[5];
        t[2] = x[1] ^ x[6] ^ x[7];
        t[3] = x[1] ^ x[3] ^ x[6] ^ x[7];
        t[4] = x[2] ^ x[3] ^ x[4] ^ x[6] ^ x[7];
        t[5] = x[2] ^ x[3] ^ x[5] ^ x[7];
        t[6] = x[1] ^ x[4] ^ x[5] ^ x[6];
        t[7] = x[5] ^ x[7];
    }

    TowerInvert(t);

    const uint16_t* u = t;
    uint16_t* s = st.slice;
    if (inverse) {
        // Back to the polynomial basis.
        s[0] = u[0] ^ u[1] ^ u[5] ^ u[7];
        s[1] = u[4] ^ u[5] ^ u[6];
        s[2] = u[2] ^ u[3] ^ u[5] ^ u[7];
        s[3] = u[2] ^ u[3];
        s[4] = u[2] ^ u[6] ^ u[7];
        s[5] = u[1] ^ u[5] ^ u[7];
        s[6] = u[1] ^ u[2] ^ u[4] ^ u[6];
        s[7] = u[1] ^ u[5];
    } else {
        // Back to the polynomial basis and the affine map in one step, then
        // the constant.
        s[0] = uint16_t(~(u[0] ^ u[4] ^ u[5] ^ u[7]));
        s[1] = uint16_t(~(u[0] ^ u[2]));
        s[2] = u[0] ^ u[1] ^ u[3];
        s[3] = u[0] ^ u[4] ^ u[6];
        s[4] = u[0] ^ u[1] ^ u[2] ^ u[4] ^ u[5] ^ u[7];
        s[5] = uint16_t(~(u[1] ^ u[2] ^ u[4] ^ u[5] ^ u[7]));
        s[6] = uint16_t(~(u[4] ^ u[7]));
        s[7] = u[1] ^ u[2] ^ u[3] ^ u[4];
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
