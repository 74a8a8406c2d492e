// Lexical layer of the JSON reader: cuts JSON text into tokens and decodes
// string literals into UTF-8.
#ifndef ZARNOCK_UTIL_JSON_UNIVALUE_TOKENIZER_H
#define ZARNOCK_UTIL_JSON_UNIVALUE_TOKENIZER_H

#include <cstdint>
#include <string>

// The kinds of token. The reader relies on the codes: 7 to 11 are the tokens
// that are a value by themselves.
enum JsonTokenKind : int {
    JT_ERROR = -1,       // malformed input at this position
    JT_NONE = 0,         // end of input (nothing but whitespace left)
    JT_OBJECT_OPEN = 1,  // {
    JT_OBJECT_CLOSE = 2, // }
    JT_ARRAY_OPEN = 3,   // [
    JT_ARRAY_CLOSE = 4,  // ]
    JT_COLON = 5,        // :
    JT_COMMA = 6,        // ,
    JT_NULL = 7,         // null
    JT_TRUE = 8,         // true
    JT_FALSE = 9,        // false
    JT_NUMBER = 10,      // a number, kept as its exact text
    JT_STRING = 11,      // a string literal, decoded
};

// Whether a token is a scalar value (null, true, false, a number, a string).
constexpr bool IsJsonValueToken(JsonTokenKind kind) { return kind >= JT_NULL && kind <= JT_STRING; }

// Reads one token from [begin, end); the input needs no NUL terminator.
// Only space, tab, line feed and carriage return count as whitespace.
//
// On entry `token_text` is emptied and `consumed` set to 0. On success
// `consumed` is the number of bytes from `begin` to just past the token,
// leading whitespace included; `token_text` holds the decoded text of a string
// or the exact characters of a number, and stays empty for other tokens. On
// JT_ERROR and JT_NONE both stay empty/0. Bad input never throws; only memory
// exhaustion can. A token that, with its leading whitespace, would not fit the
// 32-bit count is JT_ERROR.
JsonTokenKind ReadJsonToken(std::string& token_text, unsigned int& consumed, const char* begin, const char* end);

// The two token bodies that carry text, as the reader and ReadJsonToken scan
// them. Each returns the position just past the token, or nullptr when it is
// malformed; neither reads at or beyond `end`.
//
// The number that starts at p (a minus sign or a digit).
const char* ScanJsonNumber(const char* p, const char* end);
// The string literal whose opening quotation mark is at p - 1: its decoded
// text is appended to `out` (which holds a part of it after a failure).
const char* ScanJsonString(const char* p, const char* end, std::string& out);
// The first byte at or after p that a literal's decoded text does not hold
// as it stands (the quotation mark, the backslash, a control byte or a byte
// from 0x80 up), or end. Bytes before it are the literal's own text, so a
// literal whose first such byte is its closing quotation mark needs no
// decoding; anything else goes on with ScanJsonString from that byte.
const char* SkipPlainJsonStringBytes(const char* p, const char* end);

// Decodes the bytes and escapes of one string literal into UTF-8, checking
// UTF-8 form and UTF-16 surrogate pairing. Raw bytes must be well-formed
// UTF-8: overlong forms, encoded surrogates and values above U+10FFFF make
// the literal invalid (surrogates are paired only from \u escapes). A high
// surrogate must be followed at once by the \u escape of its low half: any
// other byte, escape or character after it, or the end of the literal,
// makes the literal invalid, as does a low surrogate without a high one.
// After the first error decoding goes on, and `finish` reports the literal
// as invalid.
class JsonStringDecoder
{
public:
    explicit JsonStringDecoder(std::string& out) : m_out(out) {}

    // A raw byte of the literal, or the byte that a simple escape stands for.
    void push_byte(unsigned char b);
    // The code point of a \u escape (also the step for a complete UTF-8 sequence).
    void push_code_point(unsigned int cp);
    // True when no error was seen and no UTF-8 sequence or surrogate pair is open.
    bool finish() const { return m_valid && m_pending_bits == 0 && m_high_surrogate == 0; }

    // True while no UTF-8 sequence is open and no high surrogate waits for
    // its low half: then a plain ASCII byte, or a well-formed UTF-8
    // sequence, would be appended unchanged, which lets the tokenizer copy
    // runs of them at once.
    bool clean() const { return m_pending_bits == 0 && m_high_surrogate == 0; }

private:
    std::string& m_out;
    bool m_valid{true};
    uint32_t m_code_point{0};
    int32_t m_pending_bits{0};
    uint32_t m_high_surrogate{0};

    void append_utf8(uint32_t cp);
};

#endif // ZARNOCK_UTIL_JSON_UNIVALUE_TOKENIZER_H
