// SHA-256 compression with the message schedule in 128-bit vectors (four
// words at a time, SSSE3) and the rounds on scalar registers.
#if defined(__x86_64__)

#include <crypto/hash/sha256_transforms.h>

#include <immintrin.h>

namespace {

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void Round(uint32_t a, uint32_t b, uint32_t c, uint32_t& d, uint32_t e, uint32_t f, uint32_t g,
                  uint32_t& h, uint32_t kw)
{
    const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + (((f ^ g) & e) ^ g) + kw;
    const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) | (c & (a | b)));
    d += t1;
    h = t1 + t2;
}

/** Four rounds fed with the four sums in kw; the roles of the variables move
 *  by four, which the caller's argument order reflects. */
inline void FourRounds(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t& f,
                       uint32_t& g, uint32_t& h, __m128i kw)
{
    alignas(16) uint32_t k[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(k), kw);
    Round(a, b, c, d, e, f, g, h, k[0]);
    Round(h, a, b, c, d, e, f, g, k[1]);
    Round(g, h, a, b, c, d, e, f, k[2]);
    Round(f, g, h, a, b, c, d, e, k[3]);
}

inline __m128i VRotr(__m128i x, int n)
{
    return _mm_or_si128(_mm_srli_epi32(x, n), _mm_slli_epi32(x, 32 - n));
}

/** sigma1 of the words in lanes 0 and 2 of x, each lane pair holding one word
 *  twice, so that a 64-bit shift gives the 32-bit rotation in the low half. */
inline __m128i Sigma1OfLanes02(__m128i x)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_srli_epi64(x, 17), _mm_srli_epi64(x, 19)), _mm_srli_epi32(x, 10));
}

/** W[t..t+3] from the sixteen words before them, x0 = W[t-16..t-13] to x3 = W[t-4..t-1]. */
inline __m128i NextSchedule(__m128i x0, __m128i x1, __m128i x2, __m128i x3)
{
    const __m128i w15 = _mm_alignr_epi8(x1, x0, 4); // W[t-15..t-12]
    const __m128i w7 = _mm_alignr_epi8(x3, x2, 4);  // W[t-7..t-4]
    const __m128i s0 = _mm_xor_si128(_mm_xor_si128(VRotr(w15, 7), VRotr(w15, 18)), _mm_srli_epi32(w15, 3));
    __m128i w = _mm_add_epi32(_mm_add_epi32(x0, s0), w7);
    // Lanes 0 and 1 take sigma1 of W[t-2] and W[t-1].
    __m128i s1 = Sigma1OfLanes02(_mm_shuffle_epi32(x3, _MM_SHUFFLE(3, 3, 2, 2)));
    w = _mm_add_epi32(w, _mm_move_epi64(_mm_shuffle_epi32(s1, _MM_SHUFFLE(3, 3, 2, 0))));
    // Lanes 2 and 3 take sigma1 of the W[t] and W[t+1] just completed.
    s1 = Sigma1OfLanes02(_mm_shuffle_epi32(w, _MM_SHUFFLE(1, 1, 0, 0)));
    return _mm_add_epi32(w, _mm_slli_si128(_mm_move_epi64(_mm_shuffle_epi32(s1, _MM_SHUFFLE(3, 3, 2, 0))), 8));
}

inline __m128i RoundConstants(int t)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(SHA256_ROUND_CONSTANTS + t));
}

} // namespace

void Sse4CompressBlocks(uint32_t* state, const unsigned char* blocks, size_t count)
{
    const __m128i bswap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    for (; count > 0; --count, blocks += 64) {
        __m128i x0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks)), bswap);
        __m128i x1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16)), bswap);
        __m128i x2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 32)), bswap);
        __m128i x3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 48)), bswap);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];

        // Rounds 0 to 47: each group of four runs on the oldest schedule
        // vector, which is then replaced by the next four words.
        for (int t = 0; t < 48; t += 16) {
            FourRounds(a, b, c, d, e, f, g, h, _mm_add_epi32(x0, RoundConstants(t)));
            x0 = NextSchedule(x0, x1, x2, x3);
            FourRounds(e, f, g, h, a, b, c, d, _mm_add_epi32(x1, RoundConstants(t + 4)));
            x1 = NextSchedule(x1, x2, x3, x0);
            FourRounds(a, b, c, d, e, f, g, h, _mm_add_epi32(x2, RoundConstants(t + 8)));
            x2 = NextSchedule(x2, x3, x0, x1);
            FourRounds(e, f, g, h, a, b, c, d, _mm_add_epi32(x3, RoundConstants(t + 12)));
            x3 = NextSchedule(x3, x0, x1, x2);
        }
        // Rounds 48 to 63 need no further schedule.
        for (int t = 48; t < 64; t += 8) {
            FourRounds(a, b, c, d, e, f, g, h, _mm_add_epi32(x0, RoundConstants(t)));
            FourRounds(e, f, g, h, a, b, c, d, _mm_add_epi32(x1, RoundConstants(t + 4)));
            x0 = x2;
            x1 = x3;
        }

        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#endif
