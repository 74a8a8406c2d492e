// Double SHA-256 of eight 64-byte messages at once, one message in each
// 32-bit lane of 256-bit vectors (AVX2).
#if defined(__x86_64__)

#include <crypto/hash/sha256_lanes.h>
#include <crypto/hash/sha256_transforms.h>

#include <immintrin.h>

#include <cstring>

namespace {

inline __m256i ByteSwapLanes(__m256i x)
{
    const __m256i mask = _mm256_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8,
                                         9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    return _mm256_shuffle_epi8(x, mask);
}

inline void Write4(unsigned char* p, int x) { std::memcpy(p, &x, 4); }

/** Byte-swaps the eight lanes of x and writes lane k as bytes offset to
 *  offset + 3 of digest k. */
inline void Avx2StoreDigestWords(unsigned char* out, int offset, __m256i x)
{
    x = ByteSwapLanes(x);
    const __m128i lo = _mm256_castsi256_si128(x);
    const __m128i hi = _mm256_extracti128_si256(x, 1);
    Write4(out + offset, _mm_extract_epi32(lo, 0));
    Write4(out + 32 + offset, _mm_extract_epi32(lo, 1));
    Write4(out + 64 + offset, _mm_extract_epi32(lo, 2));
    Write4(out + 96 + offset, _mm_extract_epi32(lo, 3));
    Write4(out + 128 + offset, _mm_extract_epi32(hi, 0));
    Write4(out + 160 + offset, _mm_extract_epi32(hi, 1));
    Write4(out + 192 + offset, _mm_extract_epi32(hi, 2));
    Write4(out + 224 + offset, _mm_extract_epi32(hi, 3));
}

struct EightLanes {
    using V = __m256i;
    static inline V Const(uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
    static inline V Add(V x, V y) { return _mm256_add_epi32(x, y); }
    static inline V Xor(V x, V y) { return _mm256_xor_si256(x, y); }
    static inline V And(V x, V y) { return _mm256_and_si256(x, y); }
    static inline V Or(V x, V y) { return _mm256_or_si256(x, y); }
    template <int n>
    static inline V Shr(V x) { return _mm256_srli_epi32(x, n); }
    template <int n>
    static inline V Rotr(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - n)); }

    /** Word j of message k goes to lane k, gathered through a 32-byte temporary. */
    static inline V Load(const unsigned char* in, int j)
    {
        alignas(32) unsigned char words[32];
        for (int k = 0; k < 8; ++k) std::memcpy(words + 4 * k, in + 64 * k + 4 * j, 4);
        return ByteSwapLanes(_mm256_load_si256(reinterpret_cast<const __m256i*>(words)));
    }
    static inline void Store(unsigned char* out, int j, V x) { Avx2StoreDigestWords(out, 4 * j, x); }
};

} // namespace

void Avx2DoubleHash64x8(unsigned char* out, const unsigned char* in)
{
    Sha256Lanes<EightLanes>::DoubleHash64(out, in);
}

#endif
