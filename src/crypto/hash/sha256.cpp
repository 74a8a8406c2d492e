/*
 * Runs SHA-256 through function pointers that start at the portable routines and can be exchanged
 * for faster ones. Sha256Hasher streams one message into ActiveCompressBlocks, DoubleHash64Batch
 * splits a run of 64-byte messages among the installed widths, and DoubleSha256Pair advances two
 * messages of any lengths side by side. The pointers are shared and read without locking, so an
 * exchange has to be finished before other threads hash.
 */
#include <crypto/hash/sha256.h>

#include <crypto/hash/block_buffer.h>
#include <crypto/bytes/common.h>
#include <crypto/hash/sha256_lanes.h>
#include <crypto/hash/sha256_transforms.h>

#include <cassert>
#include <cstring>

namespace {

// The traits Sha256Lanes asks for, with one message in one lane: V is a plain word, so Load and
// Store need only the word index j.
struct ScalarWords {
    using V = uint32_t;
    static inline V Const(uint32_t x) { return x; }
    static inline V Add(V x, V y) { return x + y; }
    static inline V Xor(V x, V y) { return x ^ y; }
    static inline V And(V x, V y) { return x & y; }
    static inline V Or(V x, V y) { return x | y; }
    template <int n>
    static inline V Shr(V x) { return x >> n; }
    // n must lie between 1 and 31, because shifting a 32-bit word by 32 is undefined.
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

// This pointer and ActiveDoubleHash64 are called without a null check, so they must hold a
// function at all times. Both start from constant addresses and are therefore usable even while
// static objects are being constructed.
CompressBlocksFn ActiveCompressBlocks = PortableCompressBlocks;
DoubleHash64Fn ActiveDoubleHash64 = PortableDoubleHash64;
// Null means that no routine of this kind is installed; the callers below then use a narrower one.
DoubleHash64Fn ActiveDoubleHash64x2 = nullptr;
DoubleHash64Fn ActiveDoubleHash64x4 = nullptr;
DoubleHash64Fn ActiveDoubleHash64x8 = nullptr;
CompressBlocks2Fn ActiveCompressBlocks2 = nullptr;

void PortableCompressBlocks(uint32_t* state, const unsigned char* blocks, size_t count)
{
    for (size_t i = 0; i < count; ++i) ScalarSha256::CompressBlock(state, blocks + 64 * i);
}

void PortableDoubleHash64(unsigned char* out, const unsigned char* in)
{
    ScalarSha256::DoubleHash64(out, in);
}

// Builds the double hash from three calls of the block routine C. C is a template argument, so
// each instance calls its routine directly. out is written only after in has been read, so the two
// may be the same memory.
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

// The template body is in this source file, so an instance needed by another one has to be listed
// here.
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
        // The pointer is read at each callback, so an exchange could take effect in the middle of
        // a message; the routines installed here must therefore agree on the form of the state.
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
        // With every width installed, 15 messages go as 8 + 4 + 2 + 1. Each message takes 64 bytes
        // of input and gives 32 of output, so when hashing in place out falls behind in and does
        // not reach input still to be read.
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

namespace {

/** count blocks of both messages: interleaved where that is installed. */
void CompressBoth(uint32_t* state_x, const unsigned char* blocks_x, uint32_t* state_y,
                  const unsigned char* blocks_y, size_t count)
{
    if (count == 0) return;
    if (ActiveCompressBlocks2) {
        ActiveCompressBlocks2(state_x, blocks_x, state_y, blocks_y, count);
    } else {
        ActiveCompressBlocks(state_x, blocks_x, count);
        ActiveCompressBlocks(state_y, blocks_y, count);
    }
}

/** The last bytes of a message of `total` bytes (tail_len < 64 of them at
 *  tail) with the padding, as one or two blocks in out; returns the count. */
size_t PaddedTail(unsigned char out[128], const unsigned char* tail, size_t tail_len, uint64_t total)
{
    // The 0x80 byte and the length take 9 bytes: a tail of 55 just fills one block, a tail of 56
    // needs a second.
    const size_t blocks = tail_len < 56 ? 1 : 2;
    std::memset(out, 0, 64 * blocks);
    // An empty message may come with a null pointer, which memcpy must not be given even for 0
    // bytes.
    if (tail_len != 0) std::memcpy(out, tail, tail_len);
    out[tail_len] = 0x80;
    WriteBE64(out + 64 * blocks - 8, total << 3);
    return blocks;
}

/** The blocks one message has beyond the other's. Most pairs (two short
 *  transactions) have none, and a call with none still loads and stores the
 *  state that the interleaved routine has just written. */
void CompressRest(uint32_t* state, const unsigned char* blocks, size_t count)
{
    if (count != 0) ActiveCompressBlocks(state, blocks, count);
}

/** Hashes message a and b from their states on: the blocks they have in
 *  common interleaved, then each one's rest. */
void HashBoth(uint32_t* state_a, const unsigned char* a, size_t a_len, uint32_t* state_b,
              const unsigned char* b, size_t b_len)
{
    const size_t a_blocks = a_len / 64, b_blocks = b_len / 64;
    const size_t both = a_blocks < b_blocks ? a_blocks : b_blocks;
    // For 200 and 120 bytes there are 3 and 1 whole blocks, so one pair runs interleaved and two
    // blocks of a follow alone. The tails of 8 and 56 bytes pad to 1 and 2 blocks, so again one
    // pair runs and the last block of b follows. Each message's whole blocks must be in its state
    // before its tail is.
    CompressBoth(state_a, a, state_b, b, both);
    CompressRest(state_a, a + 64 * both, a_blocks - both);
    CompressRest(state_b, b + 64 * both, b_blocks - both);
    unsigned char tail_a[128], tail_b[128];
    const size_t a_tail = PaddedTail(tail_a, a + 64 * a_blocks, a_len % 64, a_len);
    const size_t b_tail = PaddedTail(tail_b, b + 64 * b_blocks, b_len % 64, b_len);
    const size_t tails = a_tail < b_tail ? a_tail : b_tail;
    CompressBoth(state_a, tail_a, state_b, tail_b, tails);
    CompressRest(state_a, tail_a + 64 * tails, a_tail - tails);
    CompressRest(state_b, tail_b + 64 * tails, b_tail - tails);
}

} // namespace

void DoubleSha256Pair(const unsigned char* a, size_t a_len, unsigned char a_out[32], const unsigned char* b,
                      size_t b_len, unsigned char b_out[32])
{
    uint32_t state_a[8], state_b[8];
    std::memcpy(state_a, SHA256_INITIAL_STATE, sizeof(state_a));
    std::memcpy(state_b, SHA256_INITIAL_STATE, sizeof(state_b));
    HashBoth(state_a, a, a_len, state_b, b, b_len);
    unsigned char digest_a[32], digest_b[32];
    for (int i = 0; i < 8; ++i) {
        WriteBE32(digest_a + 4 * i, state_a[i]);
        WriteBE32(digest_b + 4 * i, state_b[i]);
    }
    std::memcpy(state_a, SHA256_INITIAL_STATE, sizeof(state_a));
    std::memcpy(state_b, SHA256_INITIAL_STATE, sizeof(state_b));
    // Both inputs are now 32 bytes, so neither has a whole block and each pads to one: a single
    // paired compression.
    HashBoth(state_a, digest_a, sizeof(digest_a), state_b, digest_b, sizeof(digest_b));
    for (int i = 0; i < 8; ++i) {
        WriteBE32(a_out + 4 * i, state_a[i]);
        WriteBE32(b_out + 4 * i, state_b[i]);
    }
}
