/*
 * Runs 128-byte blocks through an 80-round compression that updates eight state words. Append
 * gives its bytes, with m_buffer and m_bytes, to AppendToBlocks, whose callback sends each block
 * to ProcessBlock. Digest fixes the message length, has the padding absorbed, and then writes the
 * state out big-endian. State and byte count then include the padding, so Restart must come before
 * another message.
 */
#include <crypto/hash/sha512.h>

#include <crypto/hash/block_buffer.h>
#include <crypto/bytes/common.h>

#include <cstring>

namespace {

constexpr uint64_t INITIAL_STATE[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                       0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                       0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

constexpr uint64_t ROUND_CONSTANTS[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// n must lie from 1 to 63; 0 would shift by 64, which is undefined.
inline uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }
inline uint64_t BigSigma0(uint64_t x) { return Rotr(x, 28) ^ Rotr(x, 34) ^ Rotr(x, 39); }
inline uint64_t BigSigma1(uint64_t x) { return Rotr(x, 14) ^ Rotr(x, 18) ^ Rotr(x, 41); }
// The last term is a plain shift, so its low bits are lost, unlike in the big sigmas.
inline uint64_t SmallSigma0(uint64_t x) { return Rotr(x, 1) ^ Rotr(x, 8) ^ (x >> 7); }
inline uint64_t SmallSigma1(uint64_t x) { return Rotr(x, 19) ^ Rotr(x, 61) ^ (x >> 6); }
// Each bit of e chooses: 1 gives g ^ f ^ g = f, and 0 gives g.
inline uint64_t Ch(uint64_t e, uint64_t f, uint64_t g) { return g ^ (e & (f ^ g)); }
// Where a and b agree the result is their bit; where they differ it is c.
inline uint64_t Maj(uint64_t a, uint64_t b, uint64_t c) { return (a & b) | (c & (a | b)); }

/** One round with kw = K[t] + W[t]; the caller rotates the variables' roles. */
inline void Round(uint64_t a, uint64_t b, uint64_t c, uint64_t& d, uint64_t e, uint64_t f, uint64_t g,
                  uint64_t& h, uint64_t kw)
{
    // All sums wrap modulo 2^64, as the algorithm requires. Both temporaries are computed before d
    // and h are overwritten.
    const uint64_t t1 = h + BigSigma1(e) + Ch(e, f, g) + kw;
    const uint64_t t2 = BigSigma0(a) + Maj(a, b, c);
    // Only d and h are written, and they serve as e and a of the next round. The other six values
    // just change names, so nothing is moved.
    d += t1;
    h = t1 + t2;
}

/** Eight rounds starting at round t; W[t..t+7] are w[i..i+7] of the window. */
inline void EightRounds(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d, uint64_t& e, uint64_t& f,
                        uint64_t& g, uint64_t& h, const uint64_t* w, int t)
{
    const uint64_t* k = ROUND_CONSTANTS + t;
    Round(a, b, c, d, e, f, g, h, k[0] + w[0]);
    // The arguments turn by one place per round: the variable passed as h above now holds the new
    // a and comes first. After eight rounds every name is back in its place, so calls can follow
    // one another directly.
    Round(h, a, b, c, d, e, f, g, k[1] + w[1]);
    Round(g, h, a, b, c, d, e, f, k[2] + w[2]);
    Round(f, g, h, a, b, c, d, e, k[3] + w[3]);
    Round(e, f, g, h, a, b, c, d, k[4] + w[4]);
    Round(d, e, f, g, h, a, b, c, k[5] + w[5]);
    Round(c, d, e, f, g, h, a, b, k[6] + w[6]);
    Round(b, c, d, e, f, g, h, a, k[7] + w[7]);
}

/** The SHA-512 compression of one 128-byte block into state. */
void ProcessBlock(uint64_t* state, const unsigned char* block)
{
    // Sixteen words suffice, because no schedule word depends on one more than sixteen places
    // back.
    uint64_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = ReadBE64(block + 8 * i);
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 80; t += 16) {
        if (t > 0) {
            // The next sixteen schedule words replace the window in place.
            for (int i = 0; i < 16; ++i) {
                // Before the update w[i] holds W[t-16], and the other three terms are W[t-2],
                // W[t-7] and W[t-15]. Ascending order matters: for i = 2, w[0] must already be the
                // new W[16], while w[11] and w[3] must still be old.
                w[i] += SmallSigma1(w[(i + 14) % 16]) + w[(i + 9) % 16] + SmallSigma0(w[(i + 1) % 16]);
            }
        }
        EightRounds(a, b, c, d, e, f, g, h, w, t);
        EightRounds(a, b, c, d, e, f, g, h, w + 8, t + 8);
    }
    // Adding the input state back keeps the compression from being undone by running the rounds in
    // reverse.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

} // namespace

CSHA512::CSHA512()
{
    Restart();
}

CSHA512& CSHA512::Restart()
{
    std::memcpy(m_state, INITIAL_STATE, sizeof(m_state));
    m_bytes = 0;
    return *this;
}

CSHA512& CSHA512::Append(const unsigned char* data, size_t len)
{
    AppendToBlocks(m_buffer, m_bytes, data, len, [this](const unsigned char* blocks, size_t count) {
        for (size_t i = 0; i < count; ++i) ProcessBlock(m_state, blocks + 128 * i);
    });
    return *this;
}

void CSHA512::Digest(unsigned char out[OUTPUT_SIZE])
{
    // The length field is 128 bits wide; its upper half stays zero because the count has only 64
    // bits.
    unsigned char length[16] = {0};
    // Taken before AppendPadding, which advances m_bytes. The field counts bits: a 3-byte message
    // stores 24.
    WriteBE64(length + 8, m_bytes << 3);
    AppendPadding<128>(*this, m_bytes, length);
    for (int i = 0; i < 8; ++i) WriteBE64(out + 8 * i, m_state[i]);
}
