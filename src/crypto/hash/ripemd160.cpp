/*
 * Hashes a byte stream into 20 bytes. Append sends input through the shared block buffer, which
 * hands full 64-byte blocks to Transform; that runs two separate 80-step lines from the same
 * chaining state and merges both back into it. Digest pushes the padding and bit length through
 * Append too, then writes out the state. m_bytes is both the message length and the buffer's fill
 * level, so it must be reset together with the state.
 */
#include <crypto/hash/ripemd160.h>

#include <crypto/hash/block_buffer.h>
#include <crypto/bytes/common.h>

#include <bit>
#include <utility>

namespace {

void Initialize(uint32_t* s)
{
    s[0] = 0x67452301ul;
    s[1] = 0xEFCDAB89ul;
    s[2] = 0x98BADCFEul;
    s[3] = 0x10325476ul;
    s[4] = 0xC3D2E1F0ul;
}

// The five boolean functions, in the order the left line uses them.
inline uint32_t F1(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
// Bitwise choice: y where x has a 1, z where it has a 0. F4 does the same with z as the selector.
inline uint32_t F2(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t F3(uint32_t x, uint32_t y, uint32_t z) { return (x | ~y) ^ z; }
inline uint32_t F4(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t F5(uint32_t x, uint32_t y, uint32_t z) { return x ^ (y | ~z); }

// Message word selection and rotation amounts, per step, for both lines.
constexpr uint8_t RL[80] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
    7, 4, 13, 1, 10, 6, 15, 3, 12, 0, 9, 5, 2, 14, 11, 8,
    3, 10, 14, 4, 9, 15, 8, 1, 2, 7, 0, 6, 13, 11, 5, 12,
    1, 9, 11, 10, 0, 8, 12, 4, 13, 3, 7, 15, 14, 5, 6, 2,
    4, 0, 5, 9, 7, 12, 2, 10, 14, 1, 3, 8, 11, 6, 15, 13};
constexpr uint8_t RR[80] = {
    5, 14, 7, 0, 9, 2, 11, 4, 13, 6, 15, 8, 1, 10, 3, 12,
    6, 11, 3, 7, 0, 13, 5, 10, 14, 15, 8, 12, 4, 9, 1, 2,
    15, 5, 1, 3, 7, 14, 6, 9, 11, 8, 12, 2, 10, 0, 4, 13,
    8, 6, 4, 1, 3, 11, 15, 0, 5, 12, 2, 13, 9, 7, 10, 14,
    12, 15, 10, 4, 1, 5, 8, 7, 6, 2, 13, 14, 0, 3, 9, 11};
constexpr uint8_t SL[80] = {
    11, 14, 15, 12, 5, 8, 7, 9, 11, 13, 14, 15, 6, 7, 9, 8,
    7, 6, 8, 13, 11, 9, 7, 15, 7, 12, 15, 9, 11, 7, 13, 12,
    11, 13, 6, 7, 14, 9, 13, 15, 14, 8, 13, 6, 5, 12, 7, 5,
    11, 12, 14, 15, 14, 15, 9, 8, 9, 14, 5, 6, 8, 6, 5, 12,
    9, 15, 5, 11, 6, 8, 13, 12, 5, 12, 13, 14, 11, 8, 5, 6};
constexpr uint8_t SR[80] = {
    8, 9, 9, 11, 13, 15, 15, 5, 7, 7, 8, 11, 14, 14, 12, 6,
    9, 13, 15, 7, 12, 8, 9, 11, 7, 7, 12, 7, 6, 15, 13, 11,
    9, 7, 15, 11, 8, 6, 6, 14, 12, 13, 5, 14, 13, 13, 7, 5,
    15, 5, 8, 11, 14, 14, 6, 14, 6, 9, 12, 9, 12, 5, 15, 8,
    8, 5, 12, 9, 12, 5, 14, 6, 8, 13, 6, 5, 15, 13, 11, 11};
// The zero constant falls in the left line's first round and the right line's last, the two rounds
// that use F1.
constexpr uint32_t KL[5] = {0x00000000ul, 0x5A827999ul, 0x6ED9EBA1ul, 0x8F1BBCDCul, 0xA953FD4Eul};
constexpr uint32_t KR[5] = {0x50A28BE6ul, 0x5C4DD124ul, 0x6D703EF3ul, 0x7A6D76E9ul, 0x00000000ul};

// Function of round r (0..4) of the left line; the right line runs them in
// reverse order.
template <int R>
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z)
{
    if constexpr (R == 0) return F1(x, y, z);
    else if constexpr (R == 1) return F2(x, y, z);
    else if constexpr (R == 2) return F3(x, y, z);
    else if constexpr (R == 3) return F4(x, y, z);
    else return F5(x, y, z);
}

struct Line {
    uint32_t a, b, c, d, e;
};

// One step of both lines. Instantiated per step so that the word indices,
// rotations and functions are compile-time constants.
template <int J>
inline void Step(Line& l, Line& r, const uint32_t* w)
{
    // Step 17 is in round 1: the left line takes F2, w[4] and rotation 6, the right line F4, w[11]
    // and rotation 13.
    constexpr int round = J / 16;
    uint32_t t = std::rotl(l.a + F<round>(l.b, l.c, l.d) + w[RL[J]] + KL[round], SL[J]) + l.e;
    // The words move down starting from e, so each is read before it is overwritten; t already
    // holds the sum that needed the old a.
    l.a = l.e;
    l.e = l.d;
    l.d = std::rotl(l.c, 10);
    l.c = l.b;
    l.b = t;
    t = std::rotl(r.a + F<4 - round>(r.b, r.c, r.d) + w[RR[J]] + KR[round], SR[J]) + r.e;
    r.a = r.e;
    r.e = r.d;
    r.d = std::rotl(r.c, 10);
    r.c = r.b;
    r.b = t;
}

// The comma fold runs the steps strictly in order 0 to 79, which matters because each step reads
// what the previous one left.
template <int... J>
inline void AllSteps(Line& l, Line& r, const uint32_t* w, std::integer_sequence<int, J...>)
{
    (Step<J>(l, r, w), ...);
}

void Transform(uint32_t* s, const unsigned char* chunk)
{
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = ReadLE32(chunk + 4 * i);

    Line l{s[0], s[1], s[2], s[3], s[4]};
    Line r = l;
    AllSteps(l, r, w, std::make_integer_sequence<int, 80>{});

    // Each new word adds an old state word to words from both lines, shifted by one position each.
    // The new s[0] waits in t because the sum for s[4] still needs the old s[0].
    const uint32_t t = s[1] + l.c + r.d;
    s[1] = s[2] + l.d + r.e;
    s[2] = s[3] + l.e + r.a;
    s[3] = s[4] + l.a + r.b;
    s[4] = s[0] + l.b + r.c;
    s[0] = t;
}

} // namespace

Ripemd160Hasher::Ripemd160Hasher() { Initialize(m_state); }

Ripemd160Hasher& Ripemd160Hasher::Append(const unsigned char* data, size_t len)
{
    AppendToBlocks(m_buffer, m_bytes, data, len, [this](const unsigned char* blocks, size_t count) {
        for (size_t i = 0; i < count; ++i) Transform(m_state, blocks + 64 * i);
    });
    return *this;
}

void Ripemd160Hasher::Digest(unsigned char out[OUTPUT_SIZE])
{
    unsigned char length[8];
    // The bit length is encoded before padding, since Append advances m_bytes. It wraps modulo
    // 2^64.
    WriteLE64(length, m_bytes << 3);
    // m_bytes goes in by value, so the padding is sized from the message alone. For 3 bytes it
    // adds 53, and 3 + 53 + 8 = 64; for 56 bytes it adds 64, ending at 128, so a second block is
    // compressed.
    AppendPadding<64>(*this, m_bytes, length);
    for (int i = 0; i < 5; ++i) WriteLE32(out + 4 * i, m_state[i]);
}

Ripemd160Hasher& Ripemd160Hasher::Restart()
{
    // A zero count also marks the buffer empty, so its old bytes need no clearing.
    m_bytes = 0;
    Initialize(m_state);
    return *this;
}
