/*
 * Computes SipHash-2-4 in two ways that agree on equal input. SipHasher streams bytes, keeping an
 * incomplete word and the length modulo 256 between calls, while SipHashPrekeyed starts from a
 * stored keyed state for inputs of 32 or 36 bytes. Both put the length in the top byte of the last
 * word.
 */
#include <crypto/hash/siphash.h>

#include <cassert>

using siphash_detail::C0;
using siphash_detail::C1;
using siphash_detail::C2;
using siphash_detail::C3;
using siphash_detail::Compress;
using siphash_detail::Finish;

namespace {

/** The four words of a 256-bit value, two rounds each. */
inline void CompressUint256(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3, SipHashUint256 val)
{
    Compress(v0, v1, v2, v3, ReadLE64(val.data()));
    Compress(v0, v1, v2, v3, ReadLE64(val.data() + 8));
    Compress(v0, v1, v2, v3, ReadLE64(val.data() + 16));
    Compress(v0, v1, v2, v3, ReadLE64(val.data() + 24));
}

} // namespace

SipHasher::SipHasher(uint64_t k0, uint64_t k1) : m_v{k0 ^ C0, k1 ^ C1, k0 ^ C2, k1 ^ C3} {}

SipHasher& SipHasher::AppendWord(uint64_t x)
{
    // On a word boundary m_pending is 0, so x can be compressed directly.
    assert(m_count % 8 == 0);
    Compress(m_v[0], m_v[1], m_v[2], m_v[3], x);
    m_count += 8;
    return *this;
}

SipHasher& SipHasher::Append(std::span<const unsigned char> data)
{
    uint64_t v0 = m_v[0], v1 = m_v[1], v2 = m_v[2], v3 = m_v[3];
    uint64_t pending = m_pending;
    uint8_t count = m_count;
    size_t i = 0;
    // Bytes up to a word boundary complete the pending word; whole words in
    // between are read at once; the rest starts a new pending word.
    for (; i < data.size() && count % 8 != 0; ++i) {
        // With count at 5 the byte lands in bits 40 to 47. Wrapping of count is harmless here, as
        // 256 is a multiple of 8.
        pending |= uint64_t{data[i]} << (8 * (count % 8));
        ++count;
        if (count % 8 == 0) {
            Compress(v0, v1, v2, v3, pending);
            pending = 0;
        }
    }
    for (; i + 8 <= data.size(); i += 8) {
        Compress(v0, v1, v2, v3, ReadLE64(data.data() + i));
        count = static_cast<uint8_t>(count + 8);
    }
    // At most seven bytes remain, so no word is completed here.
    for (; i < data.size(); ++i) {
        pending |= uint64_t{data[i]} << (8 * (count % 8));
        ++count;
    }
    m_v[0] = v0, m_v[1] = v1, m_v[2] = v2, m_v[3] = v3;
    m_pending = pending;
    m_count = count;
    return *this;
}

uint64_t SipHasher::Digest() const
{
    // At most seven pending bytes leave the top byte free. Finish takes the state by value, so m_v
    // survives.
    return Finish(m_v[0], m_v[1], m_v[2], m_v[3], m_pending | (uint64_t{m_count} << 56));
}

SipHashPrekeyed::SipHashPrekeyed(uint64_t k0, uint64_t k1) : m_v{k0 ^ C0, k1 ^ C1, k0 ^ C2, k1 ^ C3} {}

uint64_t SipHashPrekeyed::HashUint256(SipHashUint256 val) const
{
    uint64_t v0 = m_v[0], v1 = m_v[1], v2 = m_v[2], v3 = m_v[3];
    CompressUint256(v0, v1, v2, v3, val);
    return Finish(v0, v1, v2, v3, uint64_t{32} << 56);
}

uint64_t SipHashPrekeyed::HashUint256Extra(SipHashUint256 val, uint32_t extra) const
{
    uint64_t v0 = m_v[0], v1 = m_v[1], v2 = m_v[2], v3 = m_v[3];
    CompressUint256(v0, v1, v2, v3, val);
    // 36 is 32 + 4; extra fills the low four bytes of the last word.
    return Finish(v0, v1, v2, v3, (uint64_t{36} << 56) | extra);
}
