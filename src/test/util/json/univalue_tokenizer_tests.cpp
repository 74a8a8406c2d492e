#include <util/json/univalue_tokenizer.h>

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct TokenCase {
    std::string input;
    JsonTokenKind kind;
    unsigned int consumed;
    std::string text;
};

std::ostream& operator<<(std::ostream& os, const TokenCase& c)
{
    os << "input:";
    for (unsigned char ch : c.input) os << ' ' << static_cast<int>(ch);
    return os;
}

// Reads one token; the input is copied into a buffer of its exact size so
// that reading past the end is caught by the address sanitizer.
TokenCase Read(const std::string& input)
{
    std::vector<char> buffer(input.begin(), input.end());
    std::string text = "stale";
    unsigned int consumed = 12345;
    const JsonTokenKind kind = ReadJsonToken(text, consumed, buffer.data(), buffer.data() + buffer.size());
    return {input, kind, consumed, text};
}

std::string S(const char* bytes, size_t n) { return std::string(bytes, n); }

class ReadJsonTokenTest : public testing::TestWithParam<TokenCase>
{
};

TEST_P(ReadJsonTokenTest, Table)
{
    const TokenCase& expected = GetParam();
    const TokenCase got = Read(expected.input);
    EXPECT_EQ(got.kind, expected.kind);
    EXPECT_EQ(got.consumed, expected.consumed);
    EXPECT_EQ(got.text, expected.text);
}

const TokenCase kStructure[] = {
    {"", JT_NONE, 0, ""},
    {" \t\n\r", JT_NONE, 0, ""},
    {"  [", JT_ARRAY_OPEN, 3, ""},
    {"{", JT_OBJECT_OPEN, 1, ""},
    {"}", JT_OBJECT_CLOSE, 1, ""},
    {"]", JT_ARRAY_CLOSE, 1, ""},
    {"\r\n:", JT_COLON, 3, ""},
    {"\t,x", JT_COMMA, 2, ""},
    {"\f", JT_ERROR, 0, ""},
    {"\v1", JT_ERROR, 0, ""},
    {S("\0", 1), JT_ERROR, 0, ""},
    {" \x80", JT_ERROR, 0, ""},
    {"\xEF\xBB\xBF{}", JT_ERROR, 0, ""},
    {"'a'", JT_ERROR, 0, ""},
    {"+1", JT_ERROR, 0, ""},
    {".5", JT_ERROR, 0, ""},
    {"x", JT_ERROR, 0, ""},
    {"True", JT_ERROR, 0, ""},
};
INSTANTIATE_TEST_SUITE_P(Structure, ReadJsonTokenTest, testing::ValuesIn(kStructure));

const TokenCase kWords[] = {
    {"null", JT_NULL, 4, ""},
    {" true", JT_TRUE, 5, ""},
    {"false", JT_FALSE, 5, ""},
    {"nullx", JT_NULL, 4, ""}, // the byte after a word is left for the next call
    {"falsetrue", JT_FALSE, 5, ""},
    {"nul", JT_ERROR, 0, ""},
    {"tru", JT_ERROR, 0, ""},
    {"fals", JT_ERROR, 0, ""},
    {"nulL", JT_ERROR, 0, ""},
    {"fa1se", JT_ERROR, 0, ""},
};
INSTANTIATE_TEST_SUITE_P(Words, ReadJsonTokenTest, testing::ValuesIn(kWords));

const TokenCase kNumbers[] = {
    {"0", JT_NUMBER, 1, "0"},
    {"-0", JT_NUMBER, 2, "-0"},
    {"0.5", JT_NUMBER, 3, "0.5"},
    {"-1.5e-3", JT_NUMBER, 7, "-1.5e-3"},
    {"1E+05", JT_NUMBER, 5, "1E+05"},
    {"0e0", JT_NUMBER, 3, "0e0"},
    {"10.0100", JT_NUMBER, 7, "10.0100"},
    {" 7 ", JT_NUMBER, 2, "7"},
    {"12abc", JT_NUMBER, 2, "12"},
    {"0x1", JT_NUMBER, 1, "0"},
    {"1.5.3", JT_NUMBER, 3, "1.5"},
    {"1e5e5", JT_NUMBER, 3, "1e5"},
    {"-12,", JT_NUMBER, 3, "-12"},
    {std::string(400, '9'), JT_NUMBER, 400, std::string(400, '9')},
    {"01", JT_ERROR, 0, ""},
    {"-01", JT_ERROR, 0, ""},
    {"-00", JT_ERROR, 0, ""},
    {"00", JT_ERROR, 0, ""},
    {"1.", JT_ERROR, 0, ""},
    {"1.e5", JT_ERROR, 0, ""},
    {"-", JT_ERROR, 0, ""},
    {"-a", JT_ERROR, 0, ""},
    {"- 1", JT_ERROR, 0, ""},
    {"1e", JT_ERROR, 0, ""},
    {"1e+", JT_ERROR, 0, ""},
    {"1E-x", JT_ERROR, 0, ""},
};
INSTANTIATE_TEST_SUITE_P(Numbers, ReadJsonTokenTest, testing::ValuesIn(kNumbers));

const TokenCase kStrings[] = {
    {R"("abc")", JT_STRING, 5, "abc"},
    {R"( "" )", JT_STRING, 3, ""},
    {R"("a" "b")", JT_STRING, 3, "a"},
    {R"("\"\\\/\b\f\n\r\t")", JT_STRING, 18, "\"\\/\b\f\n\r\t"},
    {R"("\t")", JT_STRING, 4, "\t"},
    {"\"a\tb\"", JT_ERROR, 0, ""},
    {"\"a\nb\"", JT_ERROR, 0, ""},
    {"\"\x1f\"", JT_ERROR, 0, ""},
    {"\"\x7f\"", JT_STRING, 3, "\x7f"},
    {R"("abc)", JT_ERROR, 0, ""},
    {R"("abc\)", JT_ERROR, 0, ""},
    {R"("\x")", JT_ERROR, 0, ""},
    {R"("\U0041")", JT_ERROR, 0, ""},
    {R"("\u004G")", JT_ERROR, 0, ""},
    {R"("\u12")", JT_ERROR, 0, ""},
    {R"("\u0041)", JT_ERROR, 0, ""}, // no byte after the four digits
    {R"("\u0041")", JT_STRING, 8, "A"},
    {R"("\u00e9")", JT_STRING, 8, "\xC3\xA9"},
    {R"("\u00E9")", JT_STRING, 8, "\xC3\xA9"},
    {"\"\xC3\xA9\"", JT_STRING, 4, "\xC3\xA9"},
    {R"("\u20ac")", JT_STRING, 8, "\xE2\x82\xAC"},
    {R"("\u0000")", JT_STRING, 8, S("\0", 1)},
    {R"("\ud83d\ude00")", JT_STRING, 14, "\xF0\x9F\x98\x80"},
    {R"("\uDBFF\uDFFF")", JT_STRING, 14, "\xF4\x8F\xBF\xBF"},
    {R"("\ude00")", JT_ERROR, 0, ""},
    {R"("\ud83d")", JT_ERROR, 0, ""},
    {R"("\ud83d\u0041")", JT_ERROR, 0, ""},
    {R"("\ud83d\ud83d\ude00")", JT_ERROR, 0, ""},
    // Nothing may stand between the halves of a pair: not a plain byte, a
    // simple escape, another \u escape or a raw UTF-8 character.
    {R"("\ud83dA\ude00")", JT_ERROR, 0, ""},
    {R"("\ud83d\n\ude00")", JT_ERROR, 0, ""},
    {R"("\ud83d\"\ude00")", JT_ERROR, 0, ""},
    {R"("\ud83d\u0041\ude00")", JT_ERROR, 0, ""},
    {"\"\\ud83d\xC3\xA9\\ude00\"", JT_ERROR, 0, ""},
    {R"("\ud800\udc00")", JT_STRING, 14, "\xF0\x90\x80\x80"},
    {R"("a\ud800\udc00z")", JT_STRING, 16, "a\xF0\x90\x80\x80z"},
    {"\"\x80\"", JT_ERROR, 0, ""},
    {"\"\xC3\"", JT_ERROR, 0, ""},
    {"\"\xE2\x82\"", JT_ERROR, 0, ""},
    {"\"\xF8\x80\x80\x80\x80\"", JT_ERROR, 0, ""},
    {"\"\xFF\"", JT_ERROR, 0, ""},
    {"\"\xC3\\n\xA9\"", JT_ERROR, 0, ""},
    {"\"\xC3\\u00e9\"", JT_ERROR, 0, ""},
    {"\"\xC3\\u0041\xA9\"", JT_ERROR, 0, ""}, // a \u escape inside an open sequence
    {"\"\xC3" "A\"", JT_ERROR, 0, ""},
    // Raw bytes must be well-formed UTF-8: overlong forms, encoded
    // surrogates and values above U+10FFFF are refused like other bad bytes.
    {"\"\xC0\x80\"", JT_ERROR, 0, ""},
    {"\"\xC0\xAF\"", JT_ERROR, 0, ""},
    {"\"\xC1\xBF\"", JT_ERROR, 0, ""},
    {"\"\xE0\x80\x80\"", JT_ERROR, 0, ""},
    {"\"\xE0\x80\xAF\"", JT_ERROR, 0, ""},
    {"\"\xF0\x80\x80\xAF\"", JT_ERROR, 0, ""},
    {"\"\xF7\xBF\xBF\xBF\"", JT_ERROR, 0, ""},
    {"\"\xF4\x90\x80\x80\"", JT_ERROR, 0, ""},
    {"\"\xED\xA0\x80\xED\xB0\x80\"", JT_ERROR, 0, ""},
    {"\"\xED\xA0\x80\"", JT_ERROR, 0, ""},
    {"\"\\ud83d\xED\xB8\x80\"", JT_ERROR, 0, ""}, // a raw low surrogate does not pair
    {"\"\xF4\x8F\xBF\xBF\"", JT_STRING, 6, "\xF4\x8F\xBF\xBF"},
    {"\"a\xC3\xA9z\xE2\x82\xAC\"", JT_STRING, 9, "a\xC3\xA9z\xE2\x82\xAC"},
};
INSTANTIATE_TEST_SUITE_P(Strings, ReadJsonTokenTest, testing::ValuesIn(kStrings));

TEST(ReadJsonToken, EndPointerBoundsTheInput)
{
    const char text[] = "1234 true";
    std::string token;
    unsigned int consumed;
    EXPECT_EQ(ReadJsonToken(token, consumed, text, text + 2), JT_NUMBER);
    EXPECT_EQ(consumed, 2u);
    EXPECT_EQ(token, "12");
    EXPECT_EQ(ReadJsonToken(token, consumed, text + 4, text + 8), JT_ERROR); // "tru"
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(ReadJsonToken(token, consumed, text + 4, text + 9), JT_TRUE);
    EXPECT_EQ(consumed, 5u);
    EXPECT_EQ(ReadJsonToken(token, consumed, text, text), JT_NONE);
}

TEST(ReadJsonToken, SuccessiveCallsWalkADocument)
{
    const std::string doc = "{\"a\" : [1, -2.5e3, true, null], \"b\":false}  ";
    const std::vector<std::pair<JsonTokenKind, std::string>> expected = {
        {JT_OBJECT_OPEN, ""}, {JT_STRING, "a"}, {JT_COLON, ""},  {JT_ARRAY_OPEN, ""}, {JT_NUMBER, "1"},
        {JT_COMMA, ""},       {JT_NUMBER, "-2.5e3"}, {JT_COMMA, ""}, {JT_TRUE, ""},   {JT_COMMA, ""},
        {JT_NULL, ""},        {JT_ARRAY_CLOSE, ""}, {JT_COMMA, ""}, {JT_STRING, "b"}, {JT_COLON, ""},
        {JT_FALSE, ""},       {JT_OBJECT_CLOSE, ""}, {JT_NONE, ""},
    };
    const char* pos = doc.data();
    const char* const end = doc.data() + doc.size();
    for (const auto& [kind, text] : expected) {
        std::string token;
        unsigned int consumed;
        ASSERT_EQ(ReadJsonToken(token, consumed, pos, end), kind) << "at offset " << (pos - doc.data());
        EXPECT_EQ(token, text);
        pos += consumed;
    }
    EXPECT_EQ(pos, end - 2);
}

TEST(JsonStringDecoder, AppendsCodePointsAsUtf8)
{
    struct Case {
        unsigned int cp;
        std::string out;
    };
    const Case cases[] = {
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
        {0x200000, ""}, // beyond what four bytes can carry: nothing
    };
    for (const Case& c : cases) {
        std::string out;
        JsonStringDecoder decoder{out};
        decoder.push_code_point(c.cp);
        EXPECT_TRUE(decoder.finish()) << c.cp;
        EXPECT_EQ(out, c.out) << c.cp;
    }
}

// Raw bytes given one by one, as the tokenizer does after an escape or for
// any sequence it cannot copy whole: every well-formed sequence comes out
// as it went in, every other form makes the literal invalid.
TEST(JsonStringDecoder, RawBytesMustBeWellFormedUtf8)
{
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        // The examples of the UTF-8 standard.
        {"\x41\xE2\x89\xA2\xCE\x91\x2E", true},
        {"\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4", true},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", true},
        {"\xEF\xBB\xBF\xF0\xA3\x8E\xB4", true},
        // The first and last code point of each length, and those around
        // the surrogates.
        {"\x7F", true},
        {"\xC2\x80", true},
        {"\xDF\xBF", true},
        {"\xE0\xA0\x80", true},
        {"\xED\x9F\xBF", true},
        {"\xEE\x80\x80", true},
        {"\xEF\xBF\xBF", true},
        {"\xF0\x90\x80\x80", true},
        {"\xF4\x8F\xBF\xBF", true},
        // Overlong forms: of NUL, of "/", and the largest of each length.
        {"\xC0\x80", false},
        {"\xC0\xAF", false},
        {"\xE0\x80\xAF", false},
        {"\xF0\x80\x80\xAF", false},
        {"\xC1\xBF", false},
        {"\xE0\x9F\xBF", false},
        {"\xF0\x8F\xBF\xBF", false},
        // Encoded surrogates, alone and as a pair.
        {"\xED\xA0\x80", false},
        {"\xED\xBF\xBF", false},
        {"\xED\xA0\x80\xED\xB0\x80", false},
        // Above U+10FFFF.
        {"\xF4\x90\x80\x80", false},
        {"\xF5\x80\x80\x80", false},
        {"\xF7\xBF\xBF\xBF", false},
    };
    for (const Case& c : cases) {
        // gtest prints the bytes of a string in escapes, naming the case.
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        std::string out;
        JsonStringDecoder decoder{out};
        for (const char byte : c.bytes) decoder.push_byte(static_cast<unsigned char>(byte));
        EXPECT_EQ(decoder.finish(), c.valid);
        if (c.valid) {
            EXPECT_EQ(out, c.bytes);
        }
    }
}

TEST(JsonStringDecoder, ErrorsAreSticky)
{
    std::string out;
    JsonStringDecoder decoder{out};
    decoder.push_byte(0x80); // continuation byte without a lead byte
    EXPECT_FALSE(decoder.finish());
    decoder.push_byte('a');
    decoder.push_code_point(0xE9);
    EXPECT_FALSE(decoder.finish());
    EXPECT_EQ(out, "a\xC3\xA9"); // decoding goes on after the error
}

TEST(JsonStringDecoder, OpenSequenceAndWaitingSurrogateBlockFinish)
{
    std::string out;
    JsonStringDecoder open{out};
    open.push_byte(0xE2);
    open.push_byte(0x82);
    EXPECT_FALSE(open.finish());
    open.push_byte(0xAC);
    EXPECT_TRUE(open.finish());
    EXPECT_EQ(out, "\xE2\x82\xAC");

    std::string out2;
    JsonStringDecoder waiting{out2};
    waiting.push_code_point(0xD800);
    EXPECT_FALSE(waiting.finish());
    waiting.push_code_point(0xDC00);
    EXPECT_TRUE(waiting.finish());
    EXPECT_EQ(out2, "\xF0\x90\x80\x80");
}

// A waiting high surrogate takes only its low half next: an ASCII byte in
// between, raw or from a simple escape, makes the literal invalid, and the
// pair that follows does not mend it.
TEST(JsonStringDecoder, AsciiByteAfterAHighSurrogateIsRefused)
{
    const unsigned char bytes[] = {'a', '\n', '"', '\\', '/', 0x7F};
    for (const unsigned char byte : bytes) {
        SCOPED_TRACE(static_cast<int>(byte));
        std::string out;
        JsonStringDecoder decoder{out};
        decoder.push_code_point(0xD800);
        decoder.push_byte(byte);
        decoder.push_code_point(0xDC00);
        EXPECT_FALSE(decoder.finish());
    }
}

} // namespace
