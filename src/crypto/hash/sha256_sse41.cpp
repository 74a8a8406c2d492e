// Double SHA-256 of four 64-byte messages at once, one message in each
// 32-bit lane of 128-bit vectors (SSE4.1).
#if defined(__x86_64__)

#include <crypto/hash/sha256_lanes.h>
#include <crypto/hash/sha256_transforms.h>

#include <immintrin.h>

#include <cstring>

namespace {

// No carry or shifted bit crosses from one lane to the next, so the four messages cannot influence
// one another.
struct FourLanes {
    using V = __m128i;
    static inline V Const(uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
    static inline V Add(V x, V y) { return _mm_add_epi32(x, y); }
    static inline V Xor(V x, V y) { return _mm_xor_si128(x, y); }
    static inline V And(V x, V y) { return _mm_and_si128(x, y); }
    static inline V Or(V x, V y) { return _mm_or_si128(x, y); }
    template <int n>
    static inline V Shr(V x) { return _mm_srli_epi32(x, n); }
    // The two shifted halves never overlap, so OR joins them into the rotation.
    template <int n>
    static inline V Rotr(V x) { return _mm_or_si128(_mm_srli_epi32(x, n), _mm_slli_epi32(x, 32 - n)); }

    static inline V ByteSwap(V x)
    {
        // The arguments run from byte 15 down to byte 0, so result byte 0 takes source byte 3.
        // Each lane is reversed within itself: 0x01020304 becomes 0x04030201.
        return _mm_shuffle_epi8(x, _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
    }
    static inline int Read4(const unsigned char* p)
    {
        // Going through memcpy allows any alignment of p.
        int x;
        std::memcpy(&x, p, 4);
        return x;
    }
    static inline void Write4(unsigned char* p, int x) { std::memcpy(p, &x, 4); }

    /** Word j of message k goes to lane k. */
    static inline V Load(const unsigned char* in, int j)
    {
        // For j = 2 the four reads are at offsets 8, 72, 136 and 200.
        V x = _mm_cvtsi32_si128(Read4(in + 4 * j));
        x = _mm_insert_epi32(x, Read4(in + 64 + 4 * j), 1);
        x = _mm_insert_epi32(x, Read4(in + 128 + 4 * j), 2);
        x = _mm_insert_epi32(x, Read4(in + 192 + 4 * j), 3);
        return ByteSwap(x);
    }
    static inline void Store(unsigned char* out, int j, V x)
    {
        // Digests lie 32 bytes apart, unlike the 64 of the input: j = 1 writes at offsets 4, 36,
        // 68 and 100.
        x = ByteSwap(x);
        Write4(out + 4 * j, _mm_extract_epi32(x, 0));
        Write4(out + 32 + 4 * j, _mm_extract_epi32(x, 1));
        Write4(out + 64 + 4 * j, _mm_extract_epi32(x, 2));
        Write4(out + 96 + 4 * j, _mm_extract_epi32(x, 3));
    }
};

} // namespace

void Sse41DoubleHash64x4(unsigned char* out, const unsigned char* in)
{
    Sha256Lanes<FourLanes>::DoubleHash64(out, in);
}

#endif
