#include <crypto/cipher/poly1305.h>

#include <crypto/bytes/common.h>
#include <crypto/memory/cleanse.h>

#include <algorithm>
#include <cassert>
#include <cstring>

// The accumulator h = h0 + h1 * 2^64 + h2 * 2^128 is kept partially reduced
// below about 2^131; r = r0 + r1 * 2^64. Products are 64 x 64 -> 128 bits,
// two to four per block, which the baseline x86-64 multiply does in one
// instruction each. The clamping leaves the low two bits of r1 zero, so
// r1 * 2^128 = (r1 / 4) * 2^130 = 5 * (r1 / 4) (mod 2^130 - 5): that is s1.
// All steps are branch-free in the data; only lengths decide the control flow.

namespace {

using u128 = unsigned __int128;

/** a + b + carry_in; the carry out in carry. */
inline uint64_t AddCarry(uint64_t a, uint64_t b, uint64_t& carry)
{
    const u128 t = u128{a} + b + carry;
    carry = static_cast<uint64_t>(t >> 64);
    return static_cast<uint64_t>(t);
}

} // namespace

Poly1305::Poly1305(std::span<const std::byte> key)
{
    assert(key.size() == KEYLEN);
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    // r &= 0x0ffffffc0ffffffc0ffffffc0fffffff
    m_r[0] = ReadLE64(k + 0) & 0x0ffffffc0fffffffULL;
    m_r[1] = ReadLE64(k + 8) & 0x0ffffffc0ffffffcULL;
    m_s1 = m_r[1] + (m_r[1] >> 2);
    m_h[0] = m_h[1] = m_h[2] = 0;
    m_pad[0] = ReadLE64(k + 16);
    m_pad[1] = ReadLE64(k + 24);
}

void Poly1305::ProcessBlocks(const unsigned char* m, size_t len)
{
    const uint64_t hibit = m_final ? 0 : 1; // the 2^128 bit of a full block
    const uint64_t r0 = m_r[0], r1 = m_r[1], s1 = m_s1;
    uint64_t h0 = m_h[0], h1 = m_h[1], h2 = m_h[2];

    while (len >= 16) {
        uint64_t c = 0;
        h0 = AddCarry(h0, ReadLE64(m + 0), c);
        h1 = AddCarry(h1, ReadLE64(m + 8), c);
        h2 += c + hibit;

        // h * r with the terms at 2^128 and above folded back by s1.
        const u128 d0 = u128{h0} * r0 + u128{h1} * s1;
        const u128 d1 = u128{h0} * r1 + u128{h1} * r0 + u128{h2} * s1;
        const uint64_t d2 = h2 * r0; // h2 is a few bits, r0 below 2^60

        h0 = static_cast<uint64_t>(d0);
        c = 0;
        h1 = AddCarry(static_cast<uint64_t>(d1), static_cast<uint64_t>(d0 >> 64), c);
        h2 = d2 + static_cast<uint64_t>(d1 >> 64) + c;

        // Partial reduction: the bits from 2^130 on come back times 5.
        const uint64_t fold = (h2 >> 2) + (h2 & ~uint64_t{3});
        h2 &= 3;
        c = 0;
        h0 = AddCarry(h0, fold, c);
        h1 = AddCarry(h1, 0, c);
        h2 += c;

        m += 16;
        len -= 16;
    }

    m_h[0] = h0;
    m_h[1] = h1;
    m_h[2] = h2;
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
        for (; i < 16; ++i)
            m_buffer[i] = 0;
        m_final = 1;
        ProcessBlocks(m_buffer, 16);
    }

    uint64_t h0 = m_h[0], h1 = m_h[1], h2 = m_h[2];
    // h < 2 * (2^130 - 5) here. g = h + 5 - 2^130; take g when it is not
    // negative (its bit 130 set before the subtraction), by mask.
    uint64_t c = 0;
    const uint64_t g0 = AddCarry(h0, 5, c);
    const uint64_t g1 = AddCarry(h1, 0, c);
    const uint64_t g2 = h2 + c;
    const uint64_t mask = uint64_t{0} - (g2 >> 2); // all ones when g >= 0
    h0 = (h0 & ~mask) | (g0 & mask);
    h1 = (h1 & ~mask) | (g1 & mask);

    // h + s mod 2^128.
    c = 0;
    h0 = AddCarry(h0, m_pad[0], c);
    h1 = AddCarry(h1, m_pad[1], c);
    WriteLE64(tag + 0, h0);
    WriteLE64(tag + 8, h1);

    WipeKeyState();
}

void Poly1305::WipeKeyState()
{
    SecureWipe(m_r, sizeof(m_r));
    SecureWipe(&m_s1, sizeof(m_s1));
    SecureWipe(m_h, sizeof(m_h));
    SecureWipe(m_pad, sizeof(m_pad));
}
