#include <crypto/hash/sha256.h>

#include <crypto/hash/block_buffer.h>
#include <crypto/bytes/common.h>
#include <crypto/hash/sha256_lanes.h>
#include <crypto/hash/sha256_transforms.h>

#include <cassert>
#include <cstring>

namespace {

struct ScalarWords {
    using V = uint32_t;
    static inline V Const(uint32_t x) { return x; }
    static inline V Add(V x, V y) { return x + y; }
    static inline V Xor(V x, V y) { return x ^ y; }
    static inline V And(V x, V y) { return x & y; }
    static inline V Or(V x, V y) { return x | y; }
    template <int n>
    static inline V Shr(V x) { return x >> n; }
    template <int n>
    static inline V Rotr(V x) { return (x >> n) | (x << (32 - n)); }
    static inline V Load(const unsigned char* in, int j) { return ReadBE32(in + 4 * j); }
    static inline void Store(unsigned char* out, int j, V x) { WriteBE32(out + 4 * j, x); }
};

using ScalarSha256 = Sha256Lanes<ScalarWords>;

/** The padding that completes a 64-byte message: 0x80, zeros, the length 512 in bits. */
constexpr unsigned char PAD_64_BYTE_MESSAGE[64] = {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x00};

} // namespace

CompressBlocksFn ActiveCompressBlocks = PortableCompressBlocks;
DoubleHash64Fn ActiveDoubleHash64 = PortableDoubleHash64;
DoubleHash64Fn ActiveDoubleHash64x2 = nullptr;
DoubleHash64Fn ActiveDoubleHash64x4 = nullptr;
DoubleHash64Fn ActiveDoubleHash64x8 = nullptr;

void PortableCompressBlocks(uint32_t* state, const unsigned char* blocks, size_t count)
{
    for (size_t i = 0; i < count; ++i) ScalarSha256::CompressBlock(state, blocks + 64 * i);
}

void PortableDoubleHash64(unsigned char* out, const unsigned char* in)
{
    ScalarSha256::DoubleHash64(out, in);
}

template <CompressBlocksFn C>
void DoubleHash64ViaCompress(unsigned char* out, const unsigned char* in)
{
    uint32_t s[8];
    std::memcpy(s, SHA256_INITIAL_STATE, sizeof(s));
    C(s, in, 1);
    C(s, PAD_64_BYTE_MESSAGE, 1);
    // The second hash's single block: the 32-byte first digest, 0x80, zeros, the length 256 in bits.
    unsigned char block[64] = {0};
    for (int i = 0; i < 8; ++i) WriteBE32(block + 4 * i, s[i]);
    block[32] = 0x80;
    block[62] = 0x01;
    std::memcpy(s, SHA256_INITIAL_STATE, sizeof(s));
    C(s, block, 1);
    for (int i = 0; i < 8; ++i) WriteBE32(out + 4 * i, s[i]);
}

template void DoubleHash64ViaCompress<PortableCompressBlocks>(unsigned char*, const unsigned char*);
#if defined(__x86_64__)
template void DoubleHash64ViaCompress<Sse4CompressBlocks>(unsigned char*, const unsigned char*);
template void DoubleHash64ViaCompress<ShaExtCompressBlocks>(unsigned char*, const unsigned char*);
#endif

Sha256Hasher::Sha256Hasher()
{
    Restart();
}

Sha256Hasher& Sha256Hasher::Restart()
{
    std::memcpy(m_state, SHA256_INITIAL_STATE, sizeof(m_state));
    m_count = 0;
    return *this;
}

Sha256Hasher& Sha256Hasher::Append(const unsigned char* data, size_t len)
{
    AppendToBlocks(m_buffer, m_count, data, len, [this](const unsigned char* blocks, size_t count) {
        ActiveCompressBlocks(m_state, blocks, count);
    });
    return *this;
}

void Sha256Hasher::Digest(unsigned char out[OUTPUT_SIZE])
{
    unsigned char length[8];
    WriteBE64(length, m_count << 3);
    AppendPadding<64>(*this, m_count, length);
    for (int i = 0; i < 8; ++i) WriteBE32(out + 4 * i, m_state[i]);
}

void DoubleHash64Batch(unsigned char* out, const unsigned char* in, size_t count)
{
    if (ActiveDoubleHash64x8) {
        for (; count >= 8; count -= 8, out += 256, in += 512) ActiveDoubleHash64x8(out, in);
    }
    if (ActiveDoubleHash64x4) {
        for (; count >= 4; count -= 4, out += 128, in += 256) ActiveDoubleHash64x4(out, in);
    }
    if (ActiveDoubleHash64x2) {
        for (; count >= 2; count -= 2, out += 64, in += 128) ActiveDoubleHash64x2(out, in);
    }
    for (; count > 0; --count, out += 32, in += 64) ActiveDoubleHash64(out, in);
}
