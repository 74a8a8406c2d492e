#include <util/strings/hex_digits.h>

#include <crypto/bytes/hex_base.h>

#include <cstddef>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

//! Decodes the digit pairs of `hex` into `out` one pair at a time.
bool DecodeHexPairs(std::string_view hex, unsigned char* out)
{
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int8_t high{HexCharValue(hex[i])};
        const int8_t low{HexCharValue(hex[i + 1])};
        // A digit's value has its sign bit clear: one test for the pair.
        if ((high | low) < 0) return false;
        *out++ = static_cast<unsigned char>((high << 4) | low);
    }
    return true;
}

#if defined(__SSE2__)
//! Decodes 16 hex digits at `in` into 8 bytes at `out`; false when any of
//! the 16 characters is not a digit. The byte comparisons are signed, so
//! characters of 128 and above fall below both ranges.
bool DecodeHexBlock16(const char* in, unsigned char* out)
{
    const __m128i text{_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))};
    const __m128i digit{_mm_and_si128(_mm_cmpgt_epi8(text, _mm_set1_epi8('0' - 1)),
                                      _mm_cmplt_epi8(text, _mm_set1_epi8('9' + 1)))};
    // Setting bit 5 takes 'A'..'F' to 'a'..'f'; of the characters below
    // 128 only the letters of either case land in 'a'..'f'.
    const __m128i lower{_mm_or_si128(text, _mm_set1_epi8(0x20))};
    const __m128i letter{_mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                       _mm_cmplt_epi8(lower, _mm_set1_epi8('f' + 1)))};
    if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xFFFF) return false;
    // The low four bits are the value of a digit, and nine less than the
    // value of a letter.
    const __m128i values{_mm_add_epi8(_mm_and_si128(text, _mm_set1_epi8(0x0F)),
                                      _mm_and_si128(letter, _mm_set1_epi8(9)))};
    // Each 16-bit lane holds a pair, its first digit in the low byte:
    // (first << 4) | second lands in the low byte, and packing the lanes
    // gives the eight bytes in order.
    const __m128i pairs{_mm_and_si128(_mm_or_si128(_mm_slli_epi16(values, 4), _mm_srli_epi16(values, 8)),
                                      _mm_set1_epi16(0x00FF))};
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(pairs, pairs));
    return true;
}

//! The bytes of `x` in the opposite order.
__m128i ReverseBytes16(__m128i x)
{
    x = _mm_shuffle_epi32(x, _MM_SHUFFLE(0, 1, 2, 3));
    x = _mm_shufflelo_epi16(x, _MM_SHUFFLE(2, 3, 0, 1));
    x = _mm_shufflehi_epi16(x, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
}

//! The lower-case digit of each byte's value (0 to 15).
__m128i DigitsOfNibbles(__m128i nibbles)
{
    // '0' + n, and 'a' - '0' - 10 more for the letters.
    const __m128i letters{_mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10))};
    return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
}

//! The 32 hex digits of the 16 bytes of `x`, in order, at `out`.
void WriteHexBlock16(__m128i x, char* out)
{
    const __m128i low_four{_mm_set1_epi8(0x0F)};
    const __m128i high{DigitsOfNibbles(_mm_and_si128(_mm_srli_epi16(x, 4), low_four))};
    const __m128i low{DigitsOfNibbles(_mm_and_si128(x, low_four))};
    // Each byte's high digit goes before its low one.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(high, low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi8(high, low));
}
#endif

} // namespace

bool DecodeHexDigits(std::string_view hex, std::span<unsigned char> out)
{
    if (hex.empty() || hex.size() != 2 * out.size()) return false;
    size_t done{0};
#if defined(__SSE2__)
    for (; done + 16 <= hex.size(); done += 16) {
        if (!DecodeHexBlock16(hex.data() + done, out.data() + done / 2)) return false;
    }
#endif
    return DecodeHexPairs(hex.substr(done), out.data() + done / 2);
}

void WriteReversedHexDigits(std::span<const unsigned char, 32> bytes, char* out)
{
#if defined(__SSE2__)
    const __m128i first{_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data()))};
    const __m128i second{_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + 16))};
    WriteHexBlock16(ReverseBytes16(second), out);
    WriteHexBlock16(ReverseBytes16(first), out + 32);
#else
    constexpr char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char b{bytes[bytes.size() - 1 - i]};
        out[2 * i] = digits[b >> 4];
        out[2 * i + 1] = digits[b & 0x0F];
    }
#endif
}
