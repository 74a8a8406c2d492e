#include <util/json/univalue_tokenizer.h>

#include <climits>
#include <cstring>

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

// Reads the number that starts at p (a minus sign or a digit); returns the
// position just past it, or nullptr when the text is no valid number.
const char* ScanNumber(const char* p, const char* end)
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

// Decodes the string literal whose opening quotation mark is at p - 1 into
// out; returns the position just past the closing quotation mark, or nullptr
// when the literal is malformed.
const char* ScanString(const char* p, const char* end, std::string& out)
{
    JsonStringDecoder decoder{out};
    while (true) {
        if (decoder.idle()) {
            // Copy a run of plain bytes at once: the common case by far.
            const char* run = p;
            while (p < end && IsPlainStringByte(static_cast<unsigned char>(*p))) ++p;
            out.append(run, p);
        }
        if (p == end) return nullptr;
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20) return nullptr; // raw control bytes, tab and line feed included
        if (c == '"') {
            if (!decoder.finish()) return nullptr;
            return p + 1;
        }
        if (c != '\\') {
            decoder.push_byte(c);
            ++p;
            continue;
        }
        if (++p == end) return nullptr;
        switch (*p++) {
        case '"': decoder.push_byte('"'); break;
        case '\\': decoder.push_byte('\\'); break;
        case '/': decoder.push_byte('/'); break;
        case 'b': decoder.push_byte('\b'); break;
        case 'f': decoder.push_byte('\f'); break;
        case 'n': decoder.push_byte('\n'); break;
        case 'r': decoder.push_byte('\r'); break;
        case 't': decoder.push_byte('\t'); break;
        case 'u': {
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
            break;
        }
        default: return nullptr;
        }
    }
}

} // namespace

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
        m_pending_bits -= 6;
        m_code_point |= static_cast<uint32_t>(b & 0x3F) << m_pending_bits;
        if (m_pending_bits == 0) push_code_point(m_code_point);
        return;
    }
    if (b < 0x80) {
        m_out.push_back(static_cast<char>(b));
    } else if (b < 0xC0) {
        m_valid = false; // continuation byte without a lead byte
    } else if (b < 0xE0) {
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
        token_end = ScanNumber(p, end);
        if (!token_end) return JT_ERROR;
        kind = JT_NUMBER;
        break;
    case '"':
        token_end = ScanString(p + 1, end, token_text);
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
