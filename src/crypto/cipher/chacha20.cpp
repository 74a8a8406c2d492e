#include <crypto/cipher/chacha20.h>

#include <crypto/bytes/common.h>
#include <crypto/memory/cleanse.h>

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Four words in a vector, for FourBlocks below.
typedef uint32_t Vec4 __attribute__((vector_size(16)));
typedef uint16_t Vec8x16 __attribute__((vector_size(16)));

inline Vec4 Rotl(Vec4 x, int n)
{
    if (n == 16) {
        // Swapping the halves of each word takes two shuffles instead of two shifts and an OR.
        return (Vec4)__builtin_shufflevector((Vec8x16)x, (Vec8x16)x, 1, 0, 3, 2, 5, 4, 7, 6);
    }
    return (x << n) | (x >> (32 - n));
}

/** The quarter round on four of the sixteen words, in place. W is a word or
 *  a vector of words (one block in each lane). */
template <typename W>
inline __attribute__((always_inline)) void QuarterRound(W& a, W& b, W& c, W& d)
{
    a += b;
    d = Rotl(d ^ a, 16);
    c += d;
    b = Rotl(b ^ c, 12);
    a += b;
    d = Rotl(d ^ a, 8);
    c += d;
    b = Rotl(b ^ c, 7);
}

/** The twenty rounds (ten column and ten diagonal rounds) on the sixteen words, in place. */
template <typename W>
inline __attribute__((always_inline)) void TwentyRounds(W& x0, W& x1, W& x2, W& x3, W& x4, W& x5, W& x6, W& x7,
                                                        W& x8, W& x9, W& x10, W& x11, W& x12, W& x13, W& x14,
                                                        W& x15)
{
    for (int i = 0; i < 10; ++i) {
        QuarterRound(x0, x4, x8, x12);
        QuarterRound(x1, x5, x9, x13);
        QuarterRound(x2, x6, x10, x14);
        QuarterRound(x3, x7, x11, x15);
        QuarterRound(x0, x5, x10, x15);
        QuarterRound(x1, x6, x11, x12);
        QuarterRound(x2, x7, x8, x13);
        QuarterRound(x3, x4, x9, x14);
    }
}

/** "expand 32-byte k", the first four words of every block. */
constexpr uint32_t SIGMA[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

/** Produces blocks keystream blocks one at a time from input (advancing its
 *  counter and, on a wrap, nonce first); XORs them with in when in is not
 *  null. */
void BlocksOneByOne(std::array<uint32_t, 12>& input, const unsigned char* in, unsigned char* out, size_t blocks)
{
    const uint32_t j4 = input[0], j5 = input[1], j6 = input[2], j7 = input[3];
    const uint32_t j8 = input[4], j9 = input[5], j10 = input[6], j11 = input[7];
    uint32_t j12 = input[8], j13 = input[9];
    const uint32_t j14 = input[10], j15 = input[11];

    for (; blocks > 0; --blocks, out += 64) {
        uint32_t x0 = SIGMA[0], x1 = SIGMA[1], x2 = SIGMA[2], x3 = SIGMA[3];
        uint32_t x4 = j4, x5 = j5, x6 = j6, x7 = j7, x8 = j8, x9 = j9, x10 = j10, x11 = j11;
        uint32_t x12 = j12, x13 = j13, x14 = j14, x15 = j15;
        TwentyRounds(x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15);
        uint32_t words[16] = {x0 + SIGMA[0], x1 + SIGMA[1], x2 + SIGMA[2], x3 + SIGMA[3],
                              x4 + j4,       x5 + j5,       x6 + j6,       x7 + j7,
                              x8 + j8,       x9 + j9,       x10 + j10,     x11 + j11,
                              x12 + j12,     x13 + j13,     x14 + j14,     x15 + j15};
        if (in) {
            // The whole input block is read before its output is written, so in place works.
            uint32_t data[16];
            for (int i = 0; i < 16; ++i) data[i] = ReadLE32(in + 4 * i);
            for (int i = 0; i < 16; ++i) words[i] ^= data[i];
            in += 64;
        }
        for (int i = 0; i < 16; ++i) WriteLE32(out + 4 * i, words[i]);

        ++j12;
        if (j12 == 0) ++j13;
    }
    input[8] = j12;
    input[9] = j13;
}

// Four blocks at once: lane k of each vector holds a word of block k, so the
// 20 rounds run on sixteen vectors held in registers. Plain vector extensions
// keep this within the baseline instruction set (SSE2 on x86-64), so no
// processor check is needed.

inline Vec4 Splat(uint32_t x) { return Vec4{x, x, x, x}; }

/** Lanes (a0 b0 c0 d0) ... of four vectors to (a0 a1 a2 a3) ...: the words
 *  i..i+3 of block k end up in r[k]. */
inline void Transpose(Vec4 a, Vec4 b, Vec4 c, Vec4 d, Vec4 r[4])
{
    const Vec4 t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5), t1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    const Vec4 t2 = __builtin_shufflevector(c, d, 0, 4, 1, 5), t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
    r[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    r[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    r[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    r[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

/** Four consecutive blocks from input, which advances by four. */
void FourBlocks(std::array<uint32_t, 12>& input, const unsigned char* in, unsigned char* out)
{
    const Vec4 j4 = Splat(input[0]), j5 = Splat(input[1]), j6 = Splat(input[2]), j7 = Splat(input[3]);
    const Vec4 j8 = Splat(input[4]), j9 = Splat(input[5]), j10 = Splat(input[6]), j11 = Splat(input[7]);
    const Vec4 j14 = Splat(input[10]), j15 = Splat(input[11]);
    // Block k has counter + k; a lane whose counter wrapped carries into nonce first.
    const Vec4 j12 = Splat(input[8]) + Vec4{0, 1, 2, 3};
    const Vec4 wrapped = (Vec4)(j12 < Splat(input[8])); // all ones in a lane that wrapped
    const Vec4 j13 = Splat(input[9]) - wrapped;

    Vec4 x0 = Splat(SIGMA[0]), x1 = Splat(SIGMA[1]), x2 = Splat(SIGMA[2]), x3 = Splat(SIGMA[3]);
    Vec4 x4 = j4, x5 = j5, x6 = j6, x7 = j7, x8 = j8, x9 = j9, x10 = j10, x11 = j11;
    Vec4 x12 = j12, x13 = j13, x14 = j14, x15 = j15;
    TwentyRounds(x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15);
    Vec4 rows[4][4]; // rows[g][k]: words 4g..4g+3 of block k
    Transpose(x0 + Splat(SIGMA[0]), x1 + Splat(SIGMA[1]), x2 + Splat(SIGMA[2]), x3 + Splat(SIGMA[3]), rows[0]);
    Transpose(x4 + j4, x5 + j5, x6 + j6, x7 + j7, rows[1]);
    Transpose(x8 + j8, x9 + j9, x10 + j10, x11 + j11, rows[2]);
    Transpose(x12 + j12, x13 + j13, x14 + j14, x15 + j15, rows[3]);
    for (int k = 0; k < 4; ++k) {
        Vec4 block[4] = {rows[0][k], rows[1][k], rows[2][k], rows[3][k]};
        if (in) {
            // The whole input block is read before its output is written, so in place works.
            Vec4 data[4];
            std::memcpy(data, in + 64 * k, 64);
            for (int g = 0; g < 4; ++g) block[g] ^= data[g];
        }
        std::memcpy(out + 64 * k, block, 64);
    }

    const uint32_t counter = input[8];
    input[8] = counter + 4;
    if (input[8] < counter) ++input[9];
}

/** All blocks: groups of four, then the rest one at a time. */
void Blocks(std::array<uint32_t, 12>& input, const unsigned char* in, unsigned char* out, size_t blocks)
{
    for (; blocks >= 4; blocks -= 4, out += 256) {
        FourBlocks(input, in, out);
        if (in) in += 256;
    }
    if (blocks) BlocksOneByOne(input, in, out, blocks);
}

unsigned char* Bytes(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }
const unsigned char* Bytes(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }

} // namespace

ChaCha20Block::ChaCha20Block(std::span<const std::byte> key) noexcept
{
    SetKey(key);
}

ChaCha20Block::~ChaCha20Block()
{
    SecureWipe(m_input.data(), sizeof(m_input));
}

void ChaCha20Block::SetKey(std::span<const std::byte> key) noexcept
{
    assert(key.size() == KEYLEN);
    for (int i = 0; i < 8; ++i) m_input[i] = ReadLE32(Bytes(key.data()) + 4 * i);
    m_input[8] = 0;
    m_input[9] = 0;
    m_input[10] = 0;
    m_input[11] = 0;
}

void ChaCha20Block::Seek(ChaCha20Nonce nonce, uint32_t block_counter) noexcept
{
    m_input[8] = block_counter;
    m_input[9] = nonce.first;
    m_input[10] = static_cast<uint32_t>(nonce.second);
    m_input[11] = static_cast<uint32_t>(nonce.second >> 32);
}

void ChaCha20Block::Keystream(std::span<std::byte> output) noexcept
{
    const size_t blocks = output.size() / BLOCKLEN;
    assert(blocks * BLOCKLEN == output.size());
    if (blocks) Blocks(m_input, nullptr, Bytes(output.data()), blocks);
}

void ChaCha20Block::Crypt(std::span<const std::byte> in_bytes, std::span<std::byte> out_bytes) noexcept
{
    assert(in_bytes.size() == out_bytes.size());
    const size_t blocks = out_bytes.size() / BLOCKLEN;
    assert(blocks * BLOCKLEN == out_bytes.size());
    if (blocks) Blocks(m_input, Bytes(in_bytes.data()), Bytes(out_bytes.data()), blocks);
}

ChaCha20Stream::~ChaCha20Stream()
{
    SecureWipe(m_buffer.data(), m_buffer.size());
}

void ChaCha20Stream::SetKey(std::span<const std::byte> key) noexcept
{
    m_block.SetKey(key);
    m_buffered = 0;
    SecureWipe(m_buffer.data(), m_buffer.size());
}

void ChaCha20Stream::Seek(ChaCha20Nonce nonce, uint32_t block_counter) noexcept
{
    m_block.Seek(nonce, block_counter);
    m_buffered = 0;
}

void ChaCha20Stream::Keystream(std::span<std::byte> output) noexcept
{
    if (output.empty()) return;
    if (m_buffered) {
        const size_t n = std::min<size_t>(output.size(), m_buffered);
        std::copy_n(m_buffer.end() - m_buffered, n, output.begin());
        output = output.subspan(n);
        m_buffered -= n;
    }
    if (output.size() >= BLOCKLEN) {
        const size_t whole = (output.size() / BLOCKLEN) * BLOCKLEN;
        m_block.Keystream(output.first(whole));
        output = output.subspan(whole);
    }
    if (!output.empty()) {
        m_block.Keystream(m_buffer);
        std::copy_n(m_buffer.begin(), output.size(), output.begin());
        m_buffered = BLOCKLEN - output.size();
    }
}

void ChaCha20Stream::Crypt(std::span<const std::byte> input, std::span<std::byte> output) noexcept
{
    assert(input.size() == output.size());
    if (input.empty()) return;
    if (m_buffered) {
        const size_t n = std::min<size_t>(input.size(), m_buffered);
        const std::byte* key = m_buffer.data() + (BLOCKLEN - m_buffered);
        for (size_t i = 0; i < n; ++i) output[i] = input[i] ^ key[i];
        input = input.subspan(n);
        output = output.subspan(n);
        m_buffered -= n;
    }
    if (input.size() >= BLOCKLEN) {
        const size_t whole = (input.size() / BLOCKLEN) * BLOCKLEN;
        m_block.Crypt(input.first(whole), output.first(whole));
        input = input.subspan(whole);
        output = output.subspan(whole);
    }
    if (!input.empty()) {
        m_block.Keystream(m_buffer);
        for (size_t i = 0; i < input.size(); ++i) output[i] = input[i] ^ m_buffer[i];
        m_buffered = BLOCKLEN - input.size();
    }
}

void ForwardSecureChaCha20::Crypt(std::span<const std::byte> input, std::span<std::byte> output) noexcept
{
    assert(input.size() == output.size());
    m_stream.Crypt(input, output);
    if (++m_chunk_counter == m_rekey_interval) {
        std::byte new_key[KEYLEN];
        m_stream.Keystream(new_key);
        m_stream.SetKey(new_key);
        SecureWipe(new_key, sizeof(new_key));
        m_chunk_counter = 0;
        ++m_rekey_counter;
        m_stream.Seek({0, m_rekey_counter}, 0);
    }
}
