// SHA-256 on the x86 SHA extensions: the compression of any number of blocks
// and the double hash of two 64-byte messages as two interleaved chains.
//
// The round instruction wants the state as two vectors (a, b, e, f) and
// (c, d, g, h), highest lane first; the routines convert on entry and exit.
#if defined(__x86_64__)

#include <crypto/hash/sha256_transforms.h>

#include <immintrin.h>

namespace {

#define SHANI_INLINE inline __attribute__((always_inline))

SHANI_INLINE __m128i ByteSwapWords()
{
    return _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
}

SHANI_INLINE __m128i Load(const unsigned char* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

SHANI_INLINE __m128i RoundConstants(int t)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(SHA256_ROUND_CONSTANTS + t));
}

/** Four rounds fed with the four sums K[t..t+3] + W[t..t+3]. */
SHANI_INLINE void QuadRound(__m128i& abef, __m128i& cdgh, __m128i kw)
{
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, kw);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(kw, 0x0e));
}

/** The next four schedule words from the sixteen before them (w0 oldest). */
SHANI_INLINE __m128i NextSchedule(__m128i w0, __m128i w1, __m128i w2, __m128i w3)
{
    return _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4)), w3);
}

/** (a..d), (e..h) in word order to the register arrangement. */
SHANI_INLINE void ToRegisterOrder(__m128i abcd, __m128i efgh, __m128i& abef, __m128i& cdgh)
{
    const __m128i badc = _mm_shuffle_epi32(abcd, 0xb1);
    const __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1b);
    abef = _mm_alignr_epi8(badc, hgfe, 8);
    cdgh = _mm_blend_epi16(hgfe, badc, 0xf0);
}

/** The register arrangement back to (a..d), (e..h) in word order. */
SHANI_INLINE void ToWordOrder(__m128i abef, __m128i cdgh, __m128i& abcd, __m128i& efgh)
{
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    abcd = _mm_blend_epi16(feba, dchg, 0xf0);
    efgh = _mm_alignr_epi8(dchg, feba, 8);
}

/** 64 rounds over the schedule that starts with w0..w3 (W[0..15]). */
SHANI_INLINE void Rounds(__m128i& abef, __m128i& cdgh, __m128i w0, __m128i w1, __m128i w2, __m128i w3)
{
    QuadRound(abef, cdgh, _mm_add_epi32(w0, RoundConstants(0)));
    QuadRound(abef, cdgh, _mm_add_epi32(w1, RoundConstants(4)));
    QuadRound(abef, cdgh, _mm_add_epi32(w2, RoundConstants(8)));
    QuadRound(abef, cdgh, _mm_add_epi32(w3, RoundConstants(12)));
#pragma GCC unroll 3
    for (int t = 16; t < 64; t += 16) {
        w0 = NextSchedule(w0, w1, w2, w3);
        QuadRound(abef, cdgh, _mm_add_epi32(w0, RoundConstants(t)));
        w1 = NextSchedule(w1, w2, w3, w0);
        QuadRound(abef, cdgh, _mm_add_epi32(w1, RoundConstants(t + 4)));
        w2 = NextSchedule(w2, w3, w0, w1);
        QuadRound(abef, cdgh, _mm_add_epi32(w2, RoundConstants(t + 8)));
        w3 = NextSchedule(w3, w0, w1, w2);
        QuadRound(abef, cdgh, _mm_add_epi32(w3, RoundConstants(t + 12)));
    }
}

// Both chains of the two-way routine advanced by the same step. Written as
// pairs so that the two independent dependency chains interleave.
struct Chain {
    __m128i abef, cdgh;
    __m128i w0, w1, w2, w3;
};

/** The message block at p as the chain's schedule words W[0..15]. */
SHANI_INLINE void LoadSchedule(Chain& c, const unsigned char* p, __m128i bswap)
{
    c.w0 = _mm_shuffle_epi8(Load(p), bswap);
    c.w1 = _mm_shuffle_epi8(Load(p + 16), bswap);
    c.w2 = _mm_shuffle_epi8(Load(p + 32), bswap);
    c.w3 = _mm_shuffle_epi8(Load(p + 48), bswap);
}

SHANI_INLINE void QuadRound2(Chain& x, Chain& y, __m128i kwx, __m128i kwy)
{
    x.cdgh = _mm_sha256rnds2_epu32(x.cdgh, x.abef, kwx);
    y.cdgh = _mm_sha256rnds2_epu32(y.cdgh, y.abef, kwy);
    x.abef = _mm_sha256rnds2_epu32(x.abef, x.cdgh, _mm_shuffle_epi32(kwx, 0x0e));
    y.abef = _mm_sha256rnds2_epu32(y.abef, y.cdgh, _mm_shuffle_epi32(kwy, 0x0e));
}

/** Sixteen rounds t..t+15 on both chains, each first extending its schedule
 *  by the four words it consumes. */
SHANI_INLINE void ScheduledRounds2(Chain& x, Chain& y, int t)
{
    x.w0 = NextSchedule(x.w0, x.w1, x.w2, x.w3);
    y.w0 = NextSchedule(y.w0, y.w1, y.w2, y.w3);
    QuadRound2(x, y, _mm_add_epi32(x.w0, RoundConstants(t)), _mm_add_epi32(y.w0, RoundConstants(t)));
    x.w1 = NextSchedule(x.w1, x.w2, x.w3, x.w0);
    y.w1 = NextSchedule(y.w1, y.w2, y.w3, y.w0);
    QuadRound2(x, y, _mm_add_epi32(x.w1, RoundConstants(t + 4)), _mm_add_epi32(y.w1, RoundConstants(t + 4)));
    x.w2 = NextSchedule(x.w2, x.w3, x.w0, x.w1);
    y.w2 = NextSchedule(y.w2, y.w3, y.w0, y.w1);
    QuadRound2(x, y, _mm_add_epi32(x.w2, RoundConstants(t + 8)), _mm_add_epi32(y.w2, RoundConstants(t + 8)));
    x.w3 = NextSchedule(x.w3, x.w0, x.w1, x.w2);
    y.w3 = NextSchedule(y.w3, y.w0, y.w1, y.w2);
    QuadRound2(x, y, _mm_add_epi32(x.w3, RoundConstants(t + 12)), _mm_add_epi32(y.w3, RoundConstants(t + 12)));
}

/** Rounds t..t+3 on both chains from schedule words they already hold. */
SHANI_INLINE void LoadedRounds2(Chain& x, Chain& y, __m128i wx, __m128i wy, int t)
{
    QuadRound2(x, y, _mm_add_epi32(wx, RoundConstants(t)), _mm_add_epi32(wy, RoundConstants(t)));
}

/** The 64 rounds of both chains over the message blocks their schedule
 *  words W[0..15] hold. */
SHANI_INLINE void BlockRounds2(Chain& x, Chain& y)
{
    LoadedRounds2(x, y, x.w0, y.w0, 0);
    LoadedRounds2(x, y, x.w1, y.w1, 4);
    LoadedRounds2(x, y, x.w2, y.w2, 8);
    LoadedRounds2(x, y, x.w3, y.w3, 12);
    ScheduledRounds2(x, y, 16);
    ScheduledRounds2(x, y, 32);
    ScheduledRounds2(x, y, 48);
}

/** Rounds of a compression whose 64 sums K + W are the given constants. */
SHANI_INLINE void ConstantRounds2(Chain& x, Chain& y, const uint32_t* kw)
{
#pragma GCC unroll 16
    for (int t = 0; t < 64; t += 4) {
        const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kw + t));
        QuadRound2(x, y, k, k);
    }
}

// K[t] + W[t] of the padding block of a 64-byte message (0x80000000, zeros, 512).
alignas(16) constexpr uint32_t PADDING_64_KW[64] = {
    0xc28a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf374,
    0x649b69c1, 0xf0fe4786, 0x0fe1edc6, 0x240cf254, 0x4fe9346f, 0x6cc984be, 0x61b9411e, 0x16f988fa,
    0xf2c65152, 0xa88e5a6d, 0xb019fc65, 0xb9d99ec7, 0x9a1231c3, 0xe70eeaa0, 0xfdb1232b, 0xc7353eb0,
    0x3069bad5, 0xcb976d5f, 0x5a0f118f, 0xdc1eeefd, 0x0a35b689, 0xde0b7a04, 0x58f4ca9d, 0xe15d5b16,
    0x007f3e86, 0x37088980, 0xa507ea32, 0x6fab9537, 0x17406110, 0x0d8cd6f1, 0xcdaa3b6d, 0xc0bbbe37,
    0x83613bda, 0xdb48a363, 0x0b02e931, 0x6fd15ca7, 0x521afaca, 0x31338431, 0x6ed41a95, 0x6d437890,
    0xc39c91f2, 0x9eccabbd, 0xb5c9a0e6, 0x532fb63c, 0xd2c741c6, 0x07237ea3, 0xa4954b68, 0x4c191d76};

// The fixed words 8 to 15 of the second hash's block (0x80000000, zeros, 256)
// and the sums K[8..15] + W[8..15].
alignas(16) constexpr uint32_t DIGEST_BLOCK_W8[4] = {0x80000000, 0, 0, 0};
alignas(16) constexpr uint32_t DIGEST_BLOCK_W12[4] = {0, 0, 0, 0x100};
alignas(16) constexpr uint32_t DIGEST_BLOCK_KW8[4] = {0x5807aa98, 0x12835b01, 0x243185be, 0x550c7dc3};
alignas(16) constexpr uint32_t DIGEST_BLOCK_KW12[4] = {0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf274};

SHANI_INLINE __m128i Const(const uint32_t* p)
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}

SHANI_INLINE void InitialState(Chain& x)
{
    x.abef = _mm_set_epi32(0x6a09e667, 0xbb67ae85, 0x510e527f, 0x9b05688c);
    x.cdgh = _mm_set_epi32(0x3c6ef372, 0xa54ff53a, 0x1f83d9ab, 0x5be0cd19);
}

#undef SHANI_INLINE

} // namespace

void ShaExtCompressBlocks(uint32_t* state, const unsigned char* blocks, size_t count)
{
    const __m128i bswap = ByteSwapWords();
    __m128i abef, cdgh;
    ToRegisterOrder(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), abef, cdgh);
    for (; count > 0; --count, blocks += 64) {
        const __m128i abef_in = abef, cdgh_in = cdgh;
        Rounds(abef, cdgh, _mm_shuffle_epi8(Load(blocks), bswap), _mm_shuffle_epi8(Load(blocks + 16), bswap),
               _mm_shuffle_epi8(Load(blocks + 32), bswap), _mm_shuffle_epi8(Load(blocks + 48), bswap));
        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }
    __m128i abcd, efgh;
    ToWordOrder(abef, cdgh, abcd, efgh);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), efgh);
}

void ShaExtCompressBlocks2(uint32_t* state_x, const unsigned char* blocks_x, uint32_t* state_y,
                           const unsigned char* blocks_y, size_t count)
{
    const __m128i bswap = ByteSwapWords();
    Chain x, y;
    ToRegisterOrder(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state_x)),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(state_x + 4)), x.abef, x.cdgh);
    ToRegisterOrder(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state_y)),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(state_y + 4)), y.abef, y.cdgh);
    for (; count > 0; --count, blocks_x += 64, blocks_y += 64) {
        const __m128i x_abef = x.abef, x_cdgh = x.cdgh, y_abef = y.abef, y_cdgh = y.cdgh;
        LoadSchedule(x, blocks_x, bswap);
        LoadSchedule(y, blocks_y, bswap);
        BlockRounds2(x, y);
        x.abef = _mm_add_epi32(x.abef, x_abef);
        x.cdgh = _mm_add_epi32(x.cdgh, x_cdgh);
        y.abef = _mm_add_epi32(y.abef, y_abef);
        y.cdgh = _mm_add_epi32(y.cdgh, y_cdgh);
    }
    __m128i abcd, efgh;
    ToWordOrder(x.abef, x.cdgh, abcd, efgh);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state_x), abcd);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state_x + 4), efgh);
    ToWordOrder(y.abef, y.cdgh, abcd, efgh);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state_y), abcd);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state_y + 4), efgh);
}

void ShaExtDoubleHash64x2(unsigned char* out, const unsigned char* in)
{
    const __m128i bswap = ByteSwapWords();
    Chain x, y;
    // The whole input is read before anything is written.
    LoadSchedule(x, in, bswap);
    LoadSchedule(y, in + 64, bswap);

    // First compression: the messages, from H(0).
    InitialState(x);
    InitialState(y);
    BlockRounds2(x, y);
    Chain init;
    InitialState(init);
    x.abef = _mm_add_epi32(x.abef, init.abef);
    x.cdgh = _mm_add_epi32(x.cdgh, init.cdgh);
    y.abef = _mm_add_epi32(y.abef, init.abef);
    y.cdgh = _mm_add_epi32(y.cdgh, init.cdgh);

    // Second compression: the fixed padding block.
    const __m128i mid_x_abef = x.abef, mid_x_cdgh = x.cdgh, mid_y_abef = y.abef, mid_y_cdgh = y.cdgh;
    ConstantRounds2(x, y, PADDING_64_KW);
    x.abef = _mm_add_epi32(x.abef, mid_x_abef);
    x.cdgh = _mm_add_epi32(x.cdgh, mid_x_cdgh);
    y.abef = _mm_add_epi32(y.abef, mid_y_abef);
    y.cdgh = _mm_add_epi32(y.cdgh, mid_y_cdgh);

    // Third compression: the first digests are W[0..7] as they are, words 8 to 15 fixed.
    ToWordOrder(x.abef, x.cdgh, x.w0, x.w1);
    ToWordOrder(y.abef, y.cdgh, y.w0, y.w1);
    x.w2 = y.w2 = Const(DIGEST_BLOCK_W8);
    x.w3 = y.w3 = Const(DIGEST_BLOCK_W12);
    InitialState(x);
    InitialState(y);
    LoadedRounds2(x, y, x.w0, y.w0, 0);
    LoadedRounds2(x, y, x.w1, y.w1, 4);
    QuadRound2(x, y, Const(DIGEST_BLOCK_KW8), Const(DIGEST_BLOCK_KW8));
    QuadRound2(x, y, Const(DIGEST_BLOCK_KW12), Const(DIGEST_BLOCK_KW12));
    ScheduledRounds2(x, y, 16);
    ScheduledRounds2(x, y, 32);
    ScheduledRounds2(x, y, 48);
    x.abef = _mm_add_epi32(x.abef, init.abef);
    x.cdgh = _mm_add_epi32(x.cdgh, init.cdgh);
    y.abef = _mm_add_epi32(y.abef, init.abef);
    y.cdgh = _mm_add_epi32(y.cdgh, init.cdgh);

    __m128i abcd, efgh;
    ToWordOrder(x.abef, x.cdgh, abcd, efgh);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(abcd, bswap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_shuffle_epi8(efgh, bswap));
    ToWordOrder(y.abef, y.cdgh, abcd, efgh);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_shuffle_epi8(abcd, bswap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), _mm_shuffle_epi8(efgh, bswap));
}

#endif
