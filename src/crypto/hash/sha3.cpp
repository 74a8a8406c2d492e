/*
 * Absorbs bytes into a 25-lane state by XOR and permutes it whenever 17 lanes have been filled.
 * Append gathers an incomplete lane in m_buffer, while m_pos names the lane that is filled next;
 * between calls m_bufsize stays below 8 and m_pos below 17. Digest relies on both bounds to place
 * its padding. It leaves the state permuted and the counters as they were, so a new message needs
 * Restart first.
 */
#include <crypto/hash/sha3.h>

#include <crypto/bytes/common.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

namespace {

/** One output row of rho, pi and chi: B[x] = rotl(A[src[x]] ^ D[src[x] % 5],
 *  rho of that lane), then row[x] = B[x] ^ (~B[x+1] & B[x+2]). Lane (x, y)
 *  of the output takes lane ((x + 3y) mod 5, x) of the input. */
template <int I0, int R0, int I1, int R1, int I2, int R2, int I3, int R3, int I4, int R4>
inline void ChiRow(uint64_t* out, const uint64_t* a, const uint64_t* d)
{
    // The first row passes a rotation of 0, which std::rotl accepts.
    const uint64_t b0 = std::rotl(a[I0] ^ d[I0 % 5], R0);
    const uint64_t b1 = std::rotl(a[I1] ^ d[I1 % 5], R1);
    const uint64_t b2 = std::rotl(a[I2] ^ d[I2 % 5], R2);
    const uint64_t b3 = std::rotl(a[I3] ^ d[I3 % 5], R3);
    const uint64_t b4 = std::rotl(a[I4] ^ d[I4 % 5], R4);
    out[0] = b0 ^ (~b1 & b2);
    out[1] = b1 ^ (~b2 & b3);
    out[2] = b2 ^ (~b3 & b4);
    out[3] = b3 ^ (~b4 & b0);
    out[4] = b4 ^ (~b0 & b1);
}

} // namespace

void KeccakF1600(uint64_t (&st)[25])
{
    static constexpr uint64_t RNDC[24] = {
        0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000,
        0x000000000000808b, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
        0x000000000000008a, 0x0000000000000088, 0x0000000080008009, 0x000000008000000a,
        0x000000008000808b, 0x800000000000008b, 0x8000000000008089, 0x8000000000008003,
        0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
        0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};

    // The rows go to t because each one reads lanes from all five rows of a; writing in place
    // would destroy lanes that later rows still need.
    uint64_t a[25], t[25];
    std::memcpy(a, st, sizeof(a));
    for (int round = 0; round < 24; ++round) {
        // theta
        uint64_t c[5], d[5];
        // c[x] is the parity of column x, and d[x] mixes the parities of its two neighbours.
        // Nothing is written back to a here: ChiRow applies d as it loads each lane.
        c[0] = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
        c[1] = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
        c[2] = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
        c[3] = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
        c[4] = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
        d[0] = c[4] ^ std::rotl(c[1], 1);
        d[1] = c[0] ^ std::rotl(c[2], 1);
        d[2] = c[1] ^ std::rotl(c[3], 1);
        d[3] = c[2] ^ std::rotl(c[4], 1);
        d[4] = c[3] ^ std::rotl(c[0], 1);
        // rho, pi and chi, row by row (source lane, its rho rotation)
        ChiRow<0, 0, 6, 44, 12, 43, 18, 21, 24, 14>(t + 0, a, d);
        // Checking the first entry: output lane (0, 1) takes input lane (3, 0), which is index 3,
        // rotated by 28.
        ChiRow<3, 28, 9, 20, 10, 3, 16, 45, 22, 61>(t + 5, a, d);
        ChiRow<1, 1, 7, 6, 13, 25, 19, 8, 20, 18>(t + 10, a, d);
        ChiRow<4, 27, 5, 36, 11, 10, 17, 15, 23, 56>(t + 15, a, d);
        ChiRow<2, 62, 8, 55, 14, 39, 15, 41, 21, 2>(t + 20, a, d);
        // iota
        t[0] ^= RNDC[round];
        std::memcpy(a, t, sizeof(a));
    }
    std::memcpy(st, a, sizeof(a));
}

Sha3_256Hasher& Sha3_256Hasher::Append(std::span<const unsigned char> data)
{
    // With 5 bytes pending this needs at least 3 new ones. Fewer fall through to the last copy, so
    // the word loop never runs while bytes are pending.
    if (m_bufsize && data.size() >= sizeof(m_buffer) - m_bufsize) {
        // Complete the pending lane first.
        std::copy(data.begin(), data.begin() + (sizeof(m_buffer) - m_bufsize), m_buffer + m_bufsize);
        data = data.subspan(sizeof(m_buffer) - m_bufsize);
        m_state[m_pos++] ^= ReadLE64(m_buffer);
        m_bufsize = 0;
        // Permuting as soon as the rate is full leaves a free lane for the padding in Digest.
        if (m_pos == RATE_LANES) {
            KeccakF1600(m_state);
            m_pos = 0;
        }
    }
    while (data.size() >= sizeof(m_buffer)) {
        m_state[m_pos++] ^= ReadLE64(data.data());
        data = data.subspan(8);
        if (m_pos == RATE_LANES) {
            KeccakF1600(m_state);
            m_pos = 0;
        }
    }
    if (!data.empty()) {
        std::copy(data.begin(), data.end(), m_buffer + m_bufsize);
        m_bufsize += data.size();
    }
    return *this;
}

Sha3_256Hasher& Sha3_256Hasher::Digest(std::span<unsigned char> output)
{
    assert(output.size() == OUTPUT_SIZE);
    // Clears bytes left over from earlier lanes. m_bufsize is at most 7, so the suffix byte fits.
    std::fill(m_buffer + m_bufsize, m_buffer + sizeof(m_buffer), 0);
    m_buffer[m_bufsize] ^= 0x06;
    m_state[m_pos] ^= ReadLE64(m_buffer);
    // The closing pad bit belongs in the last byte of the rate. With m_pos 16 and m_bufsize 7 both
    // pad marks share that byte, giving 0x86, which is why they are XORed in.
    m_state[RATE_LANES - 1] ^= 0x8000000000000000;
    KeccakF1600(m_state);
    for (unsigned i = 0; i < 4; ++i) WriteLE64(output.data() + 8 * i, m_state[i]);
    return *this;
}

Sha3_256Hasher& Sha3_256Hasher::Restart()
{
    m_bufsize = 0;
    m_pos = 0;
    // The stale bytes in m_buffer may stay, since m_bufsize 0 hides them.
    std::fill(std::begin(m_state), std::end(m_state), 0);
    return *this;
}
