/*
 * Computes SHA3-256 as a sponge. Append xors input into the state as little-endian 64-bit lanes
 * and runs the permutation whenever RATE_LANES of them have been absorbed; bytes short of a lane
 * wait in m_buffer, so a message may be split anywhere between calls. Digest pads, permutes once
 * more and reads the result, leaving the state changed, so Restart must come before the next
 * message.
 */
#include <crypto/sha3.h>

#include <crypto/common.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

void KeccakF1600(uint64_t (&st)[25])
{
    static constexpr uint64_t RNDC[24] = {
        0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000,
        0x000000000000808b, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
        0x000000000000008a, 0x0000000000000088, 0x0000000080008009, 0x000000008000000a,
        0x000000008000808b, 0x800000000000008b, 0x8000000000008089, 0x8000000000008003,
        0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
        0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};
    // rho rotation of each lane, indexed x + 5y.
    static constexpr int RHO[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                                    25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

    for (int round = 0; round < 24; ++round) {
        // theta
        uint64_t c[5];
        for (int x = 0; x < 5; ++x) c[x] = st[x] ^ st[x + 5] ^ st[x + 10] ^ st[x + 15] ^ st[x + 20];
        for (int x = 0; x < 5; ++x) {
            // The parities in c were all taken before any lane changes, so each column is mixed
            // with its neighbours' old values.
            const uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
            for (int y = 0; y < 25; y += 5) st[x + y] ^= d;
        }
        // rho and pi: lane (x, y) moves to (y, 2x + 3y).
        uint64_t b[25];
        for (int x = 0; x < 5; ++x) {
            for (int y = 0; y < 5; ++y) {
                // For example, lane (1, 0) at index 1 is rotated by 1 and lands at index 0 + 5 * 2
                // = 10. Writing to b keeps lanes not yet moved intact.
                b[y + 5 * ((2 * x + 3 * y) % 5)] = std::rotl(st[x + 5 * y], RHO[x + 5 * y]);
            }
        }
        // chi
        for (int y = 0; y < 25; y += 5) {
            for (int x = 0; x < 5; ++x) {
                st[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
            }
        }
        // iota
        st[0] ^= RNDC[round];
    }
}

Sha3_256Hasher& Sha3_256Hasher::Append(std::span<const unsigned char> data)
{
    // With 5 bytes pending and 10 arriving, 3 complete the lane and 7 become the new remainder. If
    // the input cannot complete the lane, it is also too short for the loop below and is just
    // added to the buffer.
    if (m_bufsize && data.size() >= sizeof(m_buffer) - m_bufsize) {
        // Complete the pending lane first.
        std::copy(data.begin(), data.begin() + (sizeof(m_buffer) - m_bufsize), m_buffer + m_bufsize);
        data = data.subspan(sizeof(m_buffer) - m_bufsize);
        m_state[m_pos++] ^= ReadLE64(m_buffer);
        m_bufsize = 0;
        // Permuting as soon as the rate is full keeps m_pos below RATE_LANES between calls, which
        // Digest relies on when it indexes the state.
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
    // Clears stale bytes of earlier lanes; at most 7 bytes are pending, so the padding byte always
    // fits.
    std::fill(m_buffer + m_bufsize, m_buffer + sizeof(m_buffer), 0);
    m_buffer[m_bufsize] ^= 0x06;
    m_state[m_pos] ^= ReadLE64(m_buffer);
    // The closing padding bit goes into the last rate lane. Xor lets it share that lane with the
    // 0x06 byte when m_pos already points there.
    m_state[RATE_LANES - 1] ^= 0x8000000000000000;
    KeccakF1600(m_state);
    for (unsigned i = 0; i < 4; ++i) WriteLE64(output.data() + 8 * i, m_state[i]);
    return *this;
}

Sha3_256Hasher& Sha3_256Hasher::Restart()
{
    m_bufsize = 0;
    m_pos = 0;
    std::fill(std::begin(m_state), std::end(m_state), 0);
    return *this;
}
