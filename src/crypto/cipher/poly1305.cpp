#include <crypto/cipher/poly1305.h>

#include <crypto/bytes/common.h>
#include <crypto/memory/cleanse.h>

#include <algorithm>
#include <cassert>
#include <cstring>

// The accumulator and r are held in five 26-bit limbs so that every product
// of a limb and a (5-multiplied) limb fits comfortably in 64 bits. All steps
// are branch-free in the data; only lengths decide the control flow.

Poly1305::Poly1305(std::span<const std::byte> key)
{
    assert(key.size() == KEYLEN);
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    // r &= 0x0ffffffc0ffffffc0ffffffc0fffffff, split into 26-bit limbs.
    m_r[0] = ReadLE32(k + 0) & 0x3ffffff;
    m_r[1] = (ReadLE32(k + 3) >> 2) & 0x3ffff03;
    m_r[2] = (ReadLE32(k + 6) >> 4) & 0x3ffc0ff;
    m_r[3] = (ReadLE32(k + 9) >> 6) & 0x3f03fff;
    m_r[4] = (ReadLE32(k + 12) >> 8) & 0x00fffff;
    for (int i = 0; i < 5; ++i) m_h[i] = 0;
    for (int i = 0; i < 4; ++i) m_pad[i] = ReadLE32(k + 16 + 4 * i);
}

void Poly1305::ProcessBlocks(const unsigned char* m, size_t len)
{
    const uint32_t hibit = m_final ? 0 : (1ul << 24); // the 2^128 bit of a full block
    const uint32_t r0 = m_r[0], r1 = m_r[1], r2 = m_r[2], r3 = m_r[3], r4 = m_r[4];
    // 2^130 = 5 (mod p), so limb products that overflow limb 4 fold back times 5.
    const uint32_t s1 = r1 * 5, s2 = r2 * 5, s3 = r3 * 5, s4 = r4 * 5;
    uint32_t h0 = m_h[0], h1 = m_h[1], h2 = m_h[2], h3 = m_h[3], h4 = m_h[4];

    while (len >= 16) {
        h0 += ReadLE32(m + 0) & 0x3ffffff;
        h1 += (ReadLE32(m + 3) >> 2) & 0x3ffffff;
        h2 += (ReadLE32(m + 6) >> 4) & 0x3ffffff;
        h3 += (ReadLE32(m + 9) >> 6) & 0x3ffffff;
        h4 += (ReadLE32(m + 12) >> 8) | hibit;

        const uint64_t d0 = uint64_t{h0} * r0 + uint64_t{h1} * s4 + uint64_t{h2} * s3 + uint64_t{h3} * s2 +
                            uint64_t{h4} * s1;
        uint64_t d1 = uint64_t{h0} * r1 + uint64_t{h1} * r0 + uint64_t{h2} * s4 + uint64_t{h3} * s3 +
                      uint64_t{h4} * s2;
        uint64_t d2 = uint64_t{h0} * r2 + uint64_t{h1} * r1 + uint64_t{h2} * r0 + uint64_t{h3} * s4 +
                      uint64_t{h4} * s3;
        uint64_t d3 = uint64_t{h0} * r3 + uint64_t{h1} * r2 + uint64_t{h2} * r1 + uint64_t{h3} * r0 +
                      uint64_t{h4} * s4;
        uint64_t d4 = uint64_t{h0} * r4 + uint64_t{h1} * r3 + uint64_t{h2} * r2 + uint64_t{h3} * r1 +
                      uint64_t{h4} * r0;

        // One carry pass: partially reduced, each limb back to about 26 bits.
        uint32_t c = uint32_t(d0 >> 26);
        h0 = uint32_t(d0) & 0x3ffffff;
        d1 += c;
        c = uint32_t(d1 >> 26);
        h1 = uint32_t(d1) & 0x3ffffff;
        d2 += c;
        c = uint32_t(d2 >> 26);
        h2 = uint32_t(d2) & 0x3ffffff;
        d3 += c;
        c = uint32_t(d3 >> 26);
        h3 = uint32_t(d3) & 0x3ffffff;
        d4 += c;
        c = uint32_t(d4 >> 26);
        h4 = uint32_t(d4) & 0x3ffffff;
        h0 += c * 5;
        c = h0 >> 26;
        h0 &= 0x3ffffff;
        h1 += c;

        m += 16;
        len -= 16;
    }

    m_h[0] = h0;
    m_h[1] = h1;
    m_h[2] = h2;
    m_h[3] = h3;
    m_h[4] = h4;
}

Poly1305& Poly1305::Append(std::span<const std::byte> message)
{
    if (message.empty()) return *this; // its data may be null
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    size_t len = message.size();
    if (m_leftover) {
        const size_t want = std::min(16 - m_leftover, len);
        std::memcpy(m_buffer + m_leftover, data, want);
        len -= want;
        data += want;
        m_leftover += want;
        if (m_leftover < 16) return *this;
        ProcessBlocks(m_buffer, 16);
        m_leftover = 0;
    }
    if (len >= 16) {
        const size_t whole = len & ~size_t{15};
        ProcessBlocks(data, whole);
        data += whole;
        len -= whole;
    }
    if (len) {
        std::memcpy(m_buffer, data, len);
        m_leftover = len;
    }
    return *this;
}

void Poly1305::Digest(std::span<std::byte> out)
{
    assert(out.size() == TAGLEN);
    auto* tag = reinterpret_cast<unsigned char*>(out.data());
    if (m_leftover) {
        // The last partial block carries its own 0x01 end marker instead of
        // the 2^128 bit.
        size_t i = m_leftover;
        m_buffer[i++] = 1;
        for (; i < 16; ++i) m_buffer[i] = 0;
        m_final = 1;
        ProcessBlocks(m_buffer, 16);
    }

    uint32_t h0 = m_h[0], h1 = m_h[1], h2 = m_h[2], h3 = m_h[3], h4 = m_h[4];
    // Full carry.
    uint32_t c = h1 >> 26;
    h1 &= 0x3ffffff;
    h2 += c;
    c = h2 >> 26;
    h2 &= 0x3ffffff;
    h3 += c;
    c = h3 >> 26;
    h3 &= 0x3ffffff;
    h4 += c;
    c = h4 >> 26;
    h4 &= 0x3ffffff;
    h0 += c * 5;
    c = h0 >> 26;
    h0 &= 0x3ffffff;
    h1 += c;

    // g = h + 5 - 2^130; select g when it is not negative, by mask.
    uint32_t g0 = h0 + 5;
    c = g0 >> 26;
    g0 &= 0x3ffffff;
    uint32_t g1 = h1 + c;
    c = g1 >> 26;
    g1 &= 0x3ffffff;
    uint32_t g2 = h2 + c;
    c = g2 >> 26;
    g2 &= 0x3ffffff;
    uint32_t g3 = h3 + c;
    c = g3 >> 26;
    g3 &= 0x3ffffff;
    const uint32_t g4 = h4 + c - (1ul << 26);

    uint32_t mask = (g4 >> 31) - 1; // all ones when g >= 0
    h0 = (h0 & ~mask) | (g0 & mask);
    h1 = (h1 & ~mask) | (g1 & mask);
    h2 = (h2 & ~mask) | (g2 & mask);
    h3 = (h3 & ~mask) | (g3 & mask);
    h4 = (h4 & ~mask) | (g4 & mask);

    // Back to four 32-bit words, then h + s mod 2^128.
    h0 = h0 | (h1 << 26);
    h1 = (h1 >> 6) | (h2 << 20);
    h2 = (h2 >> 12) | (h3 << 14);
    h3 = (h3 >> 18) | (h4 << 8);

    uint64_t f = uint64_t{h0} + m_pad[0];
    WriteLE32(tag + 0, uint32_t(f));
    f = uint64_t{h1} + m_pad[1] + (f >> 32);
    WriteLE32(tag + 4, uint32_t(f));
    f = uint64_t{h2} + m_pad[2] + (f >> 32);
    WriteLE32(tag + 8, uint32_t(f));
    f = uint64_t{h3} + m_pad[3] + (f >> 32);
    WriteLE32(tag + 12, uint32_t(f));

    WipeKeyState();
}

void Poly1305::WipeKeyState()
{
    SecureWipe(m_r, sizeof(m_r));
    SecureWipe(m_h, sizeof(m_h));
    SecureWipe(m_pad, sizeof(m_pad));
}
