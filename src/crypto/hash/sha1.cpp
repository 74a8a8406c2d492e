/*
 * Computes SHA-1 over data that arrives in pieces of any size. Append passes bytes to
 * AppendToBlocks, whose callback gives 64-byte blocks to Transform, and Transform folds each one
 * into the five words of m_state. Digest sends the padding down the same path and only then writes
 * the state out big-endian. The count in m_bytes and the state describe one message together, so
 * Restart resets both.
 */
#include <crypto/hash/sha1.h>

#include <crypto/hash/block_buffer.h>
#include <crypto/bytes/common.h>

#include <bit>

namespace {

void Initialize(uint32_t* s)
{
    s[0] = 0x67452301ul;
    s[1] = 0xEFCDAB89ul;
    s[2] = 0x98BADCFEul;
    s[3] = 0x10325476ul;
    s[4] = 0xC3D2E1F0ul;
}

inline uint32_t Ch(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t Parity(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t Maj(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); }

constexpr uint32_t K1 = 0x5A827999ul;
constexpr uint32_t K2 = 0x6ED9EBA1ul;
constexpr uint32_t K3 = 0x8F1BBCDCul;
constexpr uint32_t K4 = 0xCA62C1D6ul;

// One step; the caller rotates the roles of the five variables instead of
// moving values between them.
inline void Round(uint32_t a, uint32_t& b, uint32_t& e, uint32_t f, uint32_t k, uint32_t w)
{
    // f was computed from the unrotated b before the call, so rotating b below does not disturb
    // this step.
    e += std::rotl(a, 5) + f + k + w;
    b = std::rotl(b, 30);
}

void Transform(uint32_t* s, const unsigned char* chunk)
{
    uint32_t w[80];
    for (int t = 0; t < 16; ++t) w[t] = ReadBE32(chunk + 4 * t);
    // Expands 16 words to 80, reaching back at most 16 places: w[16] comes from w[13], w[8], w[2]
    // and w[0].
    for (int t = 16; t < 80; ++t) w[t] = std::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4];
    // Five steps per iteration, so the role rotation comes back to the start.
    for (int t = 0; t < 20; t += 5) {
        // The variable written in the role of e plays a in the next call: step t leaves its result
        // in e, step t + 1 in d, and step t + 4 in a.
        Round(a, b, e, Ch(b, c, d), K1, w[t]);
        Round(e, a, d, Ch(a, b, c), K1, w[t + 1]);
        Round(d, e, c, Ch(e, a, b), K1, w[t + 2]);
        Round(c, d, b, Ch(d, e, a), K1, w[t + 3]);
        Round(b, c, a, Ch(c, d, e), K1, w[t + 4]);
    }
    for (int t = 20; t < 40; t += 5) {
        Round(a, b, e, Parity(b, c, d), K2, w[t]);
        Round(e, a, d, Parity(a, b, c), K2, w[t + 1]);
        Round(d, e, c, Parity(e, a, b), K2, w[t + 2]);
        Round(c, d, b, Parity(d, e, a), K2, w[t + 3]);
        Round(b, c, a, Parity(c, d, e), K2, w[t + 4]);
    }
    for (int t = 40; t < 60; t += 5) {
        Round(a, b, e, Maj(b, c, d), K3, w[t]);
        Round(e, a, d, Maj(a, b, c), K3, w[t + 1]);
        Round(d, e, c, Maj(e, a, b), K3, w[t + 2]);
        Round(c, d, b, Maj(d, e, a), K3, w[t + 3]);
        Round(b, c, a, Maj(c, d, e), K3, w[t + 4]);
    }
    for (int t = 60; t < 80; t += 5) {
        Round(a, b, e, Parity(b, c, d), K4, w[t]);
        Round(e, a, d, Parity(a, b, c), K4, w[t + 1]);
        Round(d, e, c, Parity(e, a, b), K4, w[t + 2]);
        Round(c, d, b, Parity(d, e, a), K4, w[t + 3]);
        Round(b, c, a, Parity(c, d, e), K4, w[t + 4]);
    }
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
    s[4] += e;
}

} // namespace

Sha1Hasher::Sha1Hasher() { Initialize(m_state); }

Sha1Hasher& Sha1Hasher::Append(const unsigned char* data, size_t len)
{
    AppendToBlocks(m_buffer, m_bytes, data, len, [this](const unsigned char* blocks, size_t count) {
        for (size_t i = 0; i < count; ++i) Transform(m_state, blocks + 64 * i);
    });
    return *this;
}

void Sha1Hasher::Digest(unsigned char out[OUTPUT_SIZE])
{
    unsigned char length[8];
    // Taken before the padding goes in, so that it covers the message alone: 3 bytes give 24 bits.
    WriteBE64(length, m_bytes << 3);
    AppendPadding<64>(*this, m_bytes, length);
    for (int i = 0; i < 5; ++i) WriteBE32(out + 4 * i, m_state[i]);
}

Sha1Hasher& Sha1Hasher::Restart()
{
    // m_buffer keeps its old bytes; a count of 0 marks them as unused.
    m_bytes = 0;
    Initialize(m_state);
    return *this;
}
