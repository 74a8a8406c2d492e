#include <util/json/univalue_tokenizer.h>

#include <util/strings/utf8.h>

#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

bool IsJsonSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int HexDigitValue(unsigned char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes of a string literal that stand for themselves and need no decoder
// state: printable ASCII other than the quotation mark and the backslash.
bool IsPlainStringByte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

constexpr uint64_t ONES = 0x0101010101010101;
constexpr uint64_t HIGHS = 0x8080808080808080;

// The high bit of each zero byte of x, and possibly of bytes above the
// lowest zero byte; zero exactly when no byte is zero.
constexpr uint64_t HasZeroByte(uint64_t x) { return (x - ONES) & ~x & HIGHS; }

// The high bit of each byte of the eight at p that is '"' or '\\' (marks
// above the lowest may be false); zero when there is none.
uint64_t HasQuoteOrBackslash(const char* p)
{
    uint64_t word;
    std::memcpy(&word, p, 8);
    return HasZeroByte(word ^ (ONES * '"')) | HasZeroByte(word ^ (ONES * '\\'));
}

} // namespace

// Sixteen bytes are tested at once where the target has SSE2 (every x86-64
// does), else eight in a word: most of a typical literal is plain.
const char* SkipPlainJsonStringBytes(const char* p, const char* end)
{
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Compared as signed, the bytes from 0x80 up are negative: one test
        // finds them and the control bytes together.
        const __m128i marks =
            _mm_or_si128(_mm_cmplt_epi8(bytes, space),
                         _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
        const unsigned int mask = static_cast<unsigned int>(_mm_movemask_epi8(marks));
        if (mask != 0) return p + std::countr_zero(mask);
        p += 16;
    }
#endif
    while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        // The high bit of each byte that has its high bit set or is below
        // 0x20 (the second test ignores bytes with the high bit), or is '"'
        // or '\\'. Marks above the lowest may be false, the lowest is not.
        const uint64_t marks =
            (word & HIGHS) | ((word - ONES * 0x20) & ~word & HIGHS) | HasQuoteOrBackslash(p);
        if (marks != 0) {
            // The first byte in memory is the lowest of a little-endian word.
            if constexpr (std::endian::native == std::endian::little) return p + std::countr_zero(marks) / 8;
            break;
        }
        p += 8;
    }
    while (p < end && IsPlainStringByte(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

namespace {

// The byte that a one-letter escape stands for, or -1 for a letter that
// is no escape.
int SimpleEscapeByte(char letter)
{
    switch (letter) {
    case '"':
        return '"';
    case '\\':
        return '\\';
    case '/':
        return '/';
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    default:
        return -1;
    }
}

} // namespace

const char* ScanJsonNumber(const char* p, const char* end)
{
    const char* first_digit = (*p == '-') ? p + 1 : p;
    if (first_digit == end || !IsDigit(*first_digit)) return nullptr; // lone or stray minus sign
    // A leading zero may not be followed by another digit (01, -00).
    if (*first_digit == '0' && first_digit + 1 < end && IsDigit(first_digit[1])) return nullptr;
    p = first_digit;
    while (p < end && IsDigit(*p)) ++p;
    if (p < end && *p == '.') {
        ++p;
        if (p == end || !IsDigit(*p)) return nullptr;
        while (p < end && IsDigit(*p)) ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (p == end || !IsDigit(*p)) return nullptr;
        while (p < end && IsDigit(*p)) ++p;
    }
    return p;
}

const char* ScanJsonString(const char* p, const char* end, std::string& out)
{
    // No room is reserved ahead: the reader decodes into a buffer that
    // keeps its room from literal to literal, so a scan for the literal's
    // end would cost more than the growth it saves.
    JsonStringDecoder decoder{out};
    while (true) {
        if (decoder.clean()) {
            // Copy a run of plain bytes at once: the common case by far.
            // Not while a high surrogate waits: the next thing must then be
            // the escape of its low half, and the decoder refuses anything else.
            const char* run = p;
            p = SkipPlainJsonStringBytes(p, end);
            out.append(run, static_cast<size_t>(p - run));
        }
        if (p == end) return nullptr;
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20) return nullptr; // raw control bytes, tab and line feed included
        if (c == '"') {
            if (!decoder.finish()) return nullptr;
            return p + 1;
        }
        if (c != '\\') {
            // A well-formed sequence comes out unchanged, so it is copied as
            // it stands while the decoder has nothing open; anything else
            // goes through the decoder byte by byte.
            const size_t length =
                decoder.clean() ? WellFormedUtf8Length(std::string_view{p, static_cast<size_t>(end - p)}, 0)
                                : 0;
            if (length != 0) {
                out.append(p, length);
                p += length;
            } else {
                decoder.push_byte(c);
                ++p;
            }
            continue;
        }
        if (++p == end) return nullptr;
        const char escaped = *p++;
        if (escaped == 'u') {
            // Four hex digits, and at least one byte after them.
            if (end - p <= 4) return nullptr;
            unsigned int cp = 0;
            for (int i = 0; i < 4; ++i) {
                const int v = HexDigitValue(static_cast<unsigned char>(p[i]));
                if (v < 0) return nullptr;
                cp = (cp << 4) | static_cast<unsigned int>(v);
            }
            p += 4;
            decoder.push_code_point(cp);
            continue;
        }
        const int byte = SimpleEscapeByte(escaped);
        if (byte < 0) return nullptr;
        // An ASCII byte with nothing open or waiting is appended as it is.
        if (decoder.clean()) {
            out.push_back(static_cast<char>(byte));
        } else {
            decoder.push_byte(static_cast<unsigned char>(byte));
        }
    }
}

void JsonStringDecoder::append_utf8(uint32_t cp)
{
    if (cp < 0x80) {
        m_out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        const char bytes[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        m_out.append(bytes, 2);
    } else if (cp < 0x10000) {
        const char bytes[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                               static_cast<char>(0x80 | (cp & 0x3F))};
        m_out.append(bytes, 3);
    } else if (cp <= 0x1FFFFF) {
        const char bytes[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                               static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        m_out.append(bytes, 4);
    }
}

void JsonStringDecoder::push_code_point(unsigned int cp)
{
    if (m_pending_bits != 0) m_valid = false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (m_high_surrogate != 0) {
            m_valid = false;
        } else {
            m_high_surrogate = cp;
        }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        if (m_high_surrogate != 0) {
            append_utf8(0x10000 + ((m_high_surrogate - 0xD800) << 10) + (cp - 0xDC00));
            m_high_surrogate = 0;
        } else {
            m_valid = false;
        }
    } else if (m_high_surrogate != 0) {
        // A high surrogate must be followed by its low half; the high one keeps waiting.
        m_valid = false;
    } else {
        append_utf8(cp);
    }
}

void JsonStringDecoder::push_byte(unsigned char b)
{
    if (m_pending_bits != 0) {
        if (b < 0x80 || b > 0xBF) m_valid = false;
        const int32_t before = m_pending_bits;
        m_pending_bits -= 6;
        m_code_point |= static_cast<uint32_t>(b & 0x3F) << m_pending_bits;
        // After the second byte of a three- or four-byte sequence the code
        // point's range is settled (the bounds are whole multiples of what
        // the later bytes can add), so forms that are not UTF-8 are caught
        // here: overlong ones (which would let "/" or NUL through in a
        // disguise), encoded surrogates and values above U+10FFFF.
        if (before == 12 && (m_code_point < 0x800 || (m_code_point >= 0xD800 && m_code_point <= 0xDFFF))) {
            m_valid = false;
        } else if (before == 18 && (m_code_point < 0x10000 || m_code_point > 0x10FFFF)) {
            m_valid = false;
        }
        if (m_pending_bits == 0) push_code_point(m_code_point);
        return;
    }
    if (b < 0x80) {
        // A high surrogate must be followed at once by its low half: an
        // ASCII character between them is refused like any other, rather
        // than put ahead of the pair it would split.
        if (m_high_surrogate != 0) {
            m_valid = false;
        } else {
            m_out.push_back(static_cast<char>(b));
        }
    } else if (b < 0xC0) {
        m_valid = false; // continuation byte without a lead byte
    } else if (b < 0xE0) {
        // C0 and C1 can only start overlong forms of ASCII.
        if (b < 0xC2) m_valid = false;
        m_code_point = static_cast<uint32_t>(b & 0x1F) << 6;
        m_pending_bits = 6;
    } else if (b < 0xF0) {
        m_code_point = static_cast<uint32_t>(b & 0x0F) << 12;
        m_pending_bits = 12;
    } else if (b < 0xF8) {
        m_code_point = static_cast<uint32_t>(b & 0x07) << 18;
        m_pending_bits = 18;
    } else {
        m_valid = false;
    }
}

JsonTokenKind ReadJsonToken(std::string& token_text, unsigned int& consumed, const char* begin, const char* end)
{
    token_text.clear();
    consumed = 0;

    const char* p = begin;
    while (p < end && IsJsonSpace(static_cast<unsigned char>(*p))) ++p;
    if (p == end) return JT_NONE;

    JsonTokenKind kind;
    const char* token_end;
    switch (*p) {
    case '{': kind = JT_OBJECT_OPEN; token_end = p + 1; break;
    case '}': kind = JT_OBJECT_CLOSE; token_end = p + 1; break;
    case '[': kind = JT_ARRAY_OPEN; token_end = p + 1; break;
    case ']': kind = JT_ARRAY_CLOSE; token_end = p + 1; break;
    case ':': kind = JT_COLON; token_end = p + 1; break;
    case ',': kind = JT_COMMA; token_end = p + 1; break;
    case 'n':
    case 't':
    case 'f': {
        // The whole word must lie within the input; the byte after it is
        // left for the next call.
        const size_t left = static_cast<size_t>(end - p);
        if (left >= 4 && std::memcmp(p, "null", 4) == 0) {
            kind = JT_NULL;
            token_end = p + 4;
        } else if (left >= 4 && std::memcmp(p, "true", 4) == 0) {
            kind = JT_TRUE;
            token_end = p + 4;
        } else if (left >= 5 && std::memcmp(p, "false", 5) == 0) {
            kind = JT_FALSE;
            token_end = p + 5;
        } else {
            return JT_ERROR;
        }
        break;
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
        token_end = ScanJsonNumber(p, end);
        if (!token_end) return JT_ERROR;
        kind = JT_NUMBER;
        break;
    case '"':
        token_end = ScanJsonString(p + 1, end, token_text);
        if (!token_end) {
            token_text.clear();
            return JT_ERROR;
        }
        kind = JT_STRING;
        break;
    default:
        return JT_ERROR;
    }

    const auto length = static_cast<size_t>(token_end - begin);
    if (length > UINT_MAX) {
        token_text.clear();
        return JT_ERROR;
    }
    if (kind == JT_NUMBER) token_text.assign(p, token_end);
    consumed = static_cast<unsigned int>(length);
    return kind;
}
