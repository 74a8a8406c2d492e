/*
 * Pins the exact behaviour of the text conversions: hex, Base64 and Base32, integers and scaled
 * decimals, byte sizes, and small helpers for case, filtering, wrapping and host with port. Most
 * tests walk a table of texts and expected values, where std::nullopt stands for a refusal. The
 * Base64 tests also build their own inputs and compare the encoder with a slow bit-by-bit one,
 * then the piecewise writer with the encoder.
 */
#include <gtest/gtest.h>

#include <util/strings/strencodings.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The span points into the given text and copies nothing, so the text must outlive it.
std::span<const unsigned char> AsSpan(std::string_view s)
{
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

} // namespace

TEST(StrEncodingsTest, IsHexString)
{
    // The text needs an even, non-zero number of digits, with no prefix and no whitespace.
    const struct {
        std::string_view text;
        bool hex;
    } cases[]{
        {"", false}, {"0A0b", true}, {"abc", false}, {"0x00", false}, {"00", true}, {"0g", false}, {" 00", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsHexString(c.text), c.hex) << c.text;
}

TEST(StrEncodingsTest, ParseHex)
{
    // Whitespace may stand around bytes but not between the two digits of one: "0a0b 0c0d0e"
    // decodes and "0a0b0 c" does not. Text without any digits gives an empty vector, which differs
    // from a refusal.
    const struct {
        std::string_view text;
        std::optional<Bytes> bytes;
    } cases[]{
        {" 0a\n0B ", Bytes{0x0a, 0x0b}},
        {"", Bytes{}},
        {"\t\v\f\r ", Bytes{}},
        {"ff00Ff", Bytes{0xff, 0x00, 0xff}},
        {"0 a", std::nullopt},
        {"abc", std::nullopt},
        {"zz", std::nullopt},
        {"0a 0", std::nullopt},
        {"0x10", std::nullopt},
        {"0a0", std::nullopt},
        {"g0", std::nullopt},
        {"0g", std::nullopt},
        {"0a \n", Bytes{0x0a}},
        {"\n0a0b0c", Bytes{0x0a, 0x0b, 0x0c}},
        {"0a0b 0c0d0e", Bytes{0x0a, 0x0b, 0x0c, 0x0d, 0x0e}},
        {"0a0b0 c", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseHexOptional(c.text), c.bytes) << c.text;
        // HexToBytes returns a plain vector, so refused text gives the same empty result as empty
        // text. A caller that must tell them apart needs ParseHexOptional.
        EXPECT_EQ(HexToBytes(c.text), c.bytes.value_or(Bytes{})) << c.text;
    }
}

TEST(StrEncodingsTest, ParseHexOfEveryCharacterPair)
{
    // Two characters decode to one byte when both are digits and to nothing
    // when both are whitespace; any other pair is refused.
    const auto digit{[](int c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }};
    // '\t' to '\r' are the codes 9 to 13: tab, line feed, vertical tab, form feed and carriage
    // return.
    const auto space{[](int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }};
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const std::string text{static_cast<char>(a), static_cast<char>(b)};
            std::optional<Bytes> expected;
            // No character is both a digit and whitespace, so at most one of these two conditions
            // holds. For "4f" the byte is 4 * 16 + 15 = 79. A mixed pair such as "4 " leaves the
            // expectation at nothing.
            if (digit(a) >= 0 && digit(b) >= 0) expected = Bytes{static_cast<uint8_t>(digit(a) * 16 + digit(b))};
            if (space(a) && space(b)) expected = Bytes{};
            ASSERT_EQ(ParseHexOptional(text), expected) << a << " " << b;
        }
    }
}

TEST(StrEncodingsTest, ParseHexOddDigitCounts)
{
    // Whatever whitespace surrounds them, an odd number of digits is
    // refused; one digit more makes the same text whole.
    const std::string cycle{"0123456789abcdefABCDEF"};
    for (size_t n = 1; n <= 67; n += 2) {
        std::string odd;
        for (size_t i = 0; i < n; ++i)
            odd += cycle[i % cycle.size()];
        // With n = 3 the odd text "012" is refused, while "012f" decodes to 0x01 and 0x2f.
        const std::string even{odd + "f"};
        Bytes expected;
        for (size_t i = 0; i < even.size(); i += 2)
            expected.push_back(static_cast<uint8_t>(std::stoi(even.substr(i, 2), nullptr, 16)));
        for (const auto& [before, after] : {std::pair<std::string, std::string>{"", ""}, {" ", ""}, {"", "\n"},
                                            {"\t", " "}}) {
            EXPECT_EQ(ParseHexOptional(before + odd + after), std::nullopt) << n << " '" << before << odd << after;
            EXPECT_EQ(ParseHexOptional(before + even + after), expected) << n << " '" << before << even << after;
        }
    }
}

// RFC 4648 section 10 test vectors.
TEST(StrEncodingsTest, Base64Rfc4648)
{
    const std::pair<std::string_view, std::string_view> vectors[]{
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(Base64Encode(AsSpan(plain)), encoded);
        EXPECT_EQ(Base64Decode(encoded), ToBytes(plain)) << encoded;
    }
    // These 48 bytes are the six-bit values 0 to 63 in order, so each character of the alphabet
    // appears once. The first three, 0x00 0x10 0x83, split into 0, 1, 2 and 3, which encode as
    // "ABCD".
    const Bytes all_values{0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0x92, 0x8b, 0x30, 0xd3, 0x8f,
                           0x41, 0x14, 0x93, 0x51, 0x55, 0x97, 0x61, 0x96, 0x9b, 0x71, 0xd7, 0x9f,
                           0x82, 0x18, 0xa3, 0x92, 0x59, 0xa7, 0xa2, 0x9a, 0xab, 0xb2, 0xdb, 0xaf,
                           0xc3, 0x1c, 0xb3, 0xd3, 0x5d, 0xb7, 0xe3, 0x9e, 0xbb, 0xf3, 0xdf, 0xbf};
    EXPECT_EQ(Base64Encode(all_values), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

TEST(StrEncodingsTest, Base64DecodeRejects)
{
    // The refusals cover missing or misplaced padding, text after the padding, whitespace, and the
    // - and _ of the URL-safe alphabet. "Zh==" has the right shape, but 'h' is 33, binary 100001,
    // and the low four bits of a one-byte tail must be zero.
    for (const std::string_view bad : {"Zg=", "Zh==", "Z===", "Zm9v\n", "Zm9", "Zg==Zg==x", "Zm=v", "Zm9-", "Zm9_",
                                        "Zm 9", "====", "Zm9vY==="}) {
        EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
    }
    // Non-canonical last characters: the unused bits must be zero.
    EXPECT_FALSE(Base64Decode("Zm9=").has_value());
    // '8' is 60, binary 111100, so its two unused bits are zero. The '9' above is 61 and sets one
    // of them.
    EXPECT_EQ(Base64Decode("Zm8="), ToBytes("fo"));
}

// Every length of a whole group and both partial ones: the text is as long
// as the padding rule gives, decodes back to the bytes, and a last character
// with any unused bit set is refused.
TEST(StrEncodingsTest, Base64RoundTripsEveryTailLength)
{
    for (size_t length = 0; length <= 40; ++length) {
        Bytes bytes(length);
        for (size_t i = 0; i < length; ++i)
            bytes[i] = static_cast<unsigned char>(i * 167 + length * 29 + 0x5b);
        const std::string text{Base64Encode(bytes)};
        // The division rounds up to whole groups of three bytes: a length of 4 gives (4 + 2) / 3 *
        // 4 = 8 characters.
        ASSERT_EQ(text.size(), (length + 2) / 3 * 4) << length;
        EXPECT_EQ(text.ends_with("=="), length % 3 == 1) << text;
        EXPECT_EQ(text.ends_with('='), length % 3 != 0) << text;
        EXPECT_EQ(Base64Decode(text), bytes) << text;
        // A whole group has no unused bits to set, and without padding the search for '=' below
        // would find nothing.
        if (length % 3 == 0) continue;
        // The last character before the padding, with its lowest bit set:
        // 'B' is 1, 'D' is 3, and neither ends a one- or two-byte tail.
        std::string changed{text};
        const size_t last{changed.find('=') - 1};
        // A one-byte tail leaves four unused bits in its last character and a two-byte tail leaves
        // two, so the changed character depends on the length.
        changed[last] = length % 3 == 1 ? 'B' : 'D';
        EXPECT_FALSE(Base64Decode(changed).has_value()) << changed;
    }
}

// The encoder against the definition read six bits at a time, over every
// length up to several of its twelve-byte steps and every byte value in
// every position of a group.
TEST(StrEncodingsTest, Base64EncodeMatchesSixBitsAtATime)
{
    constexpr std::string_view alphabet{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"};
    const auto reference{[&](const Bytes& bytes) {
        std::string text;
        for (size_t bit = 0; bit < bytes.size() * 8; bit += 6) {
            unsigned value{0};
            for (size_t b = bit; b < bit + 6; ++b) {
                // Bits are taken from the top of each byte down, and those past the end read as
                // zero, which fills the last character. 'f' is 01100110, so it gives 011001 = 25
                // 'Z' and 100000 = 32 'g', and padding then completes "Zg==".
                const unsigned set{b < bytes.size() * 8 ? (bytes[b / 8] >> (7 - b % 8)) & 1U : 0U};
                value = value << 1 | set;
            }
            text += alphabet[value];
        }
        while (text.size() % 4 != 0) text += '=';
        return text;
    }};
    for (size_t length = 0; length <= 64; ++length) {
        for (unsigned seed = 0; seed < 256; seed += 17) {
            Bytes bytes(length);
            for (size_t i = 0; i < length; ++i)
                bytes[i] = static_cast<unsigned char>(seed + i * 89);
            EXPECT_EQ(Base64Encode(bytes), reference(bytes)) << length << " " << seed;
        }
    }
}

// The writer gives the text Base64Encode gives for the same bytes, however
// they are split into writes: single bytes, pieces that straddle the
// writer's block, and one write larger than a block; text already in the
// string stays in front.
TEST(StrEncodingsTest, Base64WriterMatchesEncodingAllAtOnce)
{
    // The larger lengths fall just below, on and just above 1536 and 3072, where a mistake in
    // carrying bytes over from one block to the next would show.
    for (const size_t length : {0, 1, 2, 3, 4, 5, 1535, 1536, 1537, 1538, 3071, 3072, 3073, 5000}) {
        Bytes bytes(length);
        // Without the (i >> 8) term the bytes would repeat every 256. Blocks of 1536 would then be
        // identical, and a repeated or swapped block would go unnoticed.
        for (size_t i = 0; i < length; ++i)
            bytes[i] = static_cast<unsigned char>(i * 131 + (i >> 8) * 7 + length);
        const std::string expected{Base64Encode(bytes)};
        for (const size_t piece :
             {size_t{1}, size_t{2}, size_t{7}, size_t{1000}, size_t{1535}, size_t{1536}, size_t{4000}}) {
            std::string text{"head:"};
            Base64Writer writer{text};
            for (size_t at = 0; at < length; at += piece) {
                // The last piece is cut to what is left: 5 bytes in pieces of 2 are written as 2,
                // 2 and 1.
                const size_t n{std::min(piece, length - at)};
                writer.write(std::as_bytes(std::span{bytes}.subspan(at, n)));
                // An empty field, as an empty vector gives it, with no
                // storage behind it: the sanitizer build refuses a copy
                // from a null pointer.
                writer.write(std::span<const std::byte>{});
            }
            writer.write(std::span<const std::byte>{});
            // Finish has to follow the last write, since only then is it known whether one or two
            // leftover bytes need padding. The text is compared after it for that reason.
            writer.Finish();
            EXPECT_EQ(text, "head:" + expected) << length << " in pieces of " << piece;
        }
    }
}

TEST(StrEncodingsTest, Base32Rfc4648)
{
    // Five bytes make eight characters, and shorter tails are padded to eight. The encoder writes
    // lower case: 'f' is 01100110, which gives 01100 = 12 'm' and 11000 = 24 'y' with two zero
    // bits added.
    const struct {
        std::string_view plain, padded, unpadded;
    } vectors[]{
        {"", "", ""},
        {"f", "my======", "my"},
        {"fo", "mzxq====", "mzxq"},
        {"foo", "mzxw6===", "mzxw6"},
        {"foob", "mzxw6yq=", "mzxw6yq"},
        {"fooba", "mzxw6ytb", "mzxw6ytb"},
        {"foobar", "mzxw6ytboi======", "mzxw6ytboi"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(Base32Encode(AsSpan(v.plain)), v.padded);
        EXPECT_EQ(Base32Encode(v.plain, /*pad=*/false), v.unpadded);
        EXPECT_EQ(Base32Decode(v.padded), ToBytes(v.plain)) << v.padded;
        // Decoding ignores case, so upper-case text must give the same bytes.
        EXPECT_EQ(Base32Decode(ToUpperAscii(v.padded)), ToBytes(v.plain)) << v.padded;
    }
}

TEST(StrEncodingsTest, Base32DecodeRejects)
{
    // Padding is required, must complete a group of eight and may only end the text. Tails of one,
    // three or six characters match no number of bytes. "mz======" fails because 'z' is 25, binary
    // 11001, and the low two bits are unused in a one-byte tail.
    for (const std::string_view bad : {"my", "mzxw6", "mzxw6y==", "mzx=====", "m=======", "========", "my======my",
                                        "my=====", "mz======", "mzxw6yr=", "mzxw6ytb1======="}) {
        EXPECT_FALSE(Base32Decode(bad).has_value()) << bad;
    }
    // An unpadded I2P name decodes once "====" is added.
    const std::string name(52, 'a');
    EXPECT_FALSE(Base32Decode(name).has_value());
    // 52 characters hold 260 bits, which is 32 bytes and four unused bits, and the four padding
    // characters bring the text to 56, a multiple of eight.
    EXPECT_EQ(Base32Decode(name + "====").value().size(), 32u);
}

TEST(StrEncodingsTest, ParseIntegerExact)
{
    EXPECT_EQ(ParseIntegerExact<int32_t>("-2147483648"), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(ParseIntegerExact<int32_t>("2147483647"), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(ParseIntegerExact<int32_t>("007"), 7);
    EXPECT_EQ(ParseIntegerExact<int32_t>("-0"), 0);
    // The whole text must be the number. Unlike the saturating parser below, this one refuses
    // leading whitespace, a plus sign and trailing characters, and gives nothing when the value is
    // out of range.
    for (const std::string_view bad : {"2147483648", "-2147483649", "+1", " 1", "1 ", "0x10", "1e3", "", "-", "--1"}) {
        EXPECT_FALSE(ParseIntegerExact<int32_t>(bad).has_value()) << bad;
    }
    EXPECT_EQ(ParseIntegerExact<uint8_t>("255"), uint8_t{255});
    EXPECT_FALSE(ParseIntegerExact<uint8_t>("256").has_value());
    // An unsigned type refuses the minus sign itself, even before a zero that int32_t accepts.
    EXPECT_FALSE(ParseIntegerExact<uint8_t>("-0").has_value());
    EXPECT_EQ(ParseIntegerExact<uint16_t>("65535"), uint16_t{65535});
    EXPECT_FALSE(ParseIntegerExact<uint32_t>("-1").has_value());
    EXPECT_EQ(ParseIntegerExact<uint32_t>("4294967295"), 4294967295u);
    EXPECT_EQ(ParseIntegerExact<int64_t>("-9223372036854775808"), std::numeric_limits<int64_t>::min());
    EXPECT_FALSE(ParseIntegerExact<int64_t>("9223372036854775808").has_value());
}

TEST(StrEncodingsTest, ParseDecimalSaturating)
{
    // Leading whitespace and one sign are skipped, then digits are read up to the first other
    // character. "0x10" therefore gives 0, "1e3" gives 1, and text with no digits in that place,
    // such as "+-1", gives 0. Values out of range stop at the nearest limit.
    const struct {
        std::string_view text;
        int32_t value;
    } cases[]{
        {"+-1", 0},
        {" 12", 12},
        {"12\t", 12},
        {"0x10", 0},
        {"1e3", 1},
        {"12abc", 12},
        {"", 0},
        {"   ", 0},
        {"abc", 0},
        {"+", 0},
        {"-", 0},
        {"++1", 0},
        {"+7", 7},
        {"-7", -7},
        {"99999999999", std::numeric_limits<int32_t>::max()},
        {"-99999999999", std::numeric_limits<int32_t>::min()},
        {"+99999999999", std::numeric_limits<int32_t>::max()},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseDecimalSaturating<int32_t>(c.text), c.value) << c.text;
    EXPECT_EQ(ParseDecimalSaturating<uint8_t>("300"), 255);
    // A negative value in an unsigned type becomes 0 and does not wrap round to 255.
    EXPECT_EQ(ParseDecimalSaturating<uint8_t>("-1"), 0);
    EXPECT_EQ(ParseDecimalSaturating<int8_t>("-200"), -128);
    EXPECT_EQ(ParseDecimalSaturating<int16_t>("40000"), 32767);
    EXPECT_EQ(ParseDecimalSaturating<uint16_t>("70000"), 65535);
    EXPECT_EQ(ParseDecimalSaturating<uint32_t>("-5"), 0u);
    // This value and the next lie one past a 64-bit limit, so the clamping must also work in the
    // widest types tested.
    EXPECT_EQ(ParseDecimalSaturating<int64_t>("-9223372036854775809"), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(ParseDecimalSaturating<uint64_t>("18446744073709551616"), std::numeric_limits<uint64_t>::max());
}

TEST(StrEncodingsTest, ParseScaledDecimal)
{
    // Values are scaled by 10^8, so "0.00000001" is 1. A ninth decimal is accepted only if it is
    // zero, because the result must be whole. The largest magnitude accepted is 10^18 - 1:
    // "10000000000" would be 10^18 and is refused although an int64_t could hold it. Signs and
    // zeros are strict, with no leading plus and no "01".
    const struct {
        std::string_view text;
        std::optional<int64_t> value;
    } cases[]{
        {"1", 100'000'000},
        {"0", 0},
        {"-0", 0},
        {"0.00000001", 1},
        {"0.000000001", std::nullopt},
        {"0.000000010", 1},
        {"1e3", 100'000'000'000},
        {"1E+3", 100'000'000'000},
        {"1e-8", 1},
        {"1e-9", std::nullopt},
        {"1.10", 110'000'000},
        {"-0.5", -50'000'000},
        {"9999999999.99999999", 999'999'999'999'999'999},
        {"-9999999999.99999999", -999'999'999'999'999'999},
        {"10000000000", std::nullopt},
        {"1000000000.0", 100'000'000'000'000'000},
        {"0.1e1", 100'000'000},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.", std::nullopt},
        {".5", std::nullopt},
        {"01", std::nullopt},
        {"00", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"1x", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"1e999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        // No row expects -42, so finding it afterwards shows that a refusal left the output
        // untouched.
        int64_t out{-42};
        EXPECT_EQ(ParseScaledDecimal(c.text, 8, &out), c.value.has_value()) << c.text;
        EXPECT_EQ(out, c.value.value_or(-42)) << c.text;
    }
    // The output pointer may be null when only the validity of the text matters.
    EXPECT_TRUE(ParseScaledDecimal("1.5", 8, nullptr));
    int64_t out{0};
    // With no decimals allowed 1.5 cannot be whole, while 15 with two decimals becomes 15 * 100.
    EXPECT_TRUE(ParseScaledDecimal("1.5", 0, &out) == false);
    EXPECT_TRUE(ParseScaledDecimal("15", 2, &out));
    EXPECT_EQ(out, 1500);
}

TEST(StrEncodingsTest, ParseByteSize)
{
    constexpr uint64_t MIB{1 << 20};
    // Lower-case suffixes are powers of 1000 and upper-case ones powers of 1024, so "5k" is 5000
    // and "5K" is 5120. A number without a suffix is multiplied by the second argument, here MIB.
    // 17592186044415 is 2^44 - 1 and still fits after multiplying by 2^20; one more would be 2^64,
    // which is refused instead of wrapping to 0.
    const struct {
        std::string_view text;
        std::optional<uint64_t> value;
    } cases[]{
        {"5", 5 * MIB},
        {"0", 0},
        {"5k", 5000},
        {"5K", 5120},
        {"5m", 5'000'000},
        {"5M", 5 * MIB},
        {"5g", 5'000'000'000},
        {"5G", 5ULL << 30},
        {"5t", 5'000'000'000'000},
        {"5T", 5ULL << 40},
        {"18446744073709551615", std::nullopt},
        {"17592186044415", 17592186044415 * MIB},
        {"17592186044416", std::nullopt},
        {"", std::nullopt},
        {"k", std::nullopt},
        {"5KB", std::nullopt},
        {"1.5M", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseByteSize(c.text, MIB), c.value) << c.text;
    // With a unit of 1 the largest uint64_t passes, though the same text overflows in the table
    // above.
    EXPECT_EQ(ParseByteSize("18446744073709551615", 1), std::numeric_limits<uint64_t>::max());
}

TEST(StrEncodingsTest, CaseHelpers)
{
    EXPECT_EQ(ToUpperAscii("aZ9"), "AZ9");
    EXPECT_EQ(ToLowerAscii("aZ9"), "az9");
    // Only ASCII letters change case. 0xe9 and 0xc9 differ by 0x20, just as 'a' and 'A' do, so
    // flipping that bit without a range check would wrongly pair them here and in the comparison
    // below.
    EXPECT_EQ(ToUpperAscii("\xe9"), "\xe9");
    EXPECT_EQ(ToLowerAscii("\xc9"), "\xc9");
    EXPECT_EQ(CapitalizeFirst("abc"), "Abc");
    EXPECT_EQ(CapitalizeFirst("1bc"), "1bc");
    EXPECT_EQ(CapitalizeFirst(""), "");
    EXPECT_EQ(CapitalizeFirst("\xe9t"), "\xe9t");
    EXPECT_TRUE(EqualsIgnoreCaseAscii("Content-Length", "content-length"));
    EXPECT_FALSE(EqualsIgnoreCaseAscii("a", "ab"));
    EXPECT_FALSE(EqualsIgnoreCaseAscii("\xe9", "\xc9"));
    EXPECT_TRUE(EqualsIgnoreCaseAscii("", ""));
}

TEST(StrEncodingsTest, FilterAllowedChars)
{
    EXPECT_EQ(ALPHANUMERIC_CHARS.size(), 62u);
    // Characters outside the chosen set are dropped without a replacement, and the rest keep their
    // order.
    EXPECT_EQ(FilterAllowedChars("(x)"), "(x)");
    EXPECT_EQ(FilterAllowedChars("a<b>"), "ab");
    EXPECT_EQ(FilterAllowedChars("/Zarnock:0.1(x)/", ALLOWED_CHARS_DEFAULT), "/Zarnock:0.1(x)/");
    // The set for comments keeps spaces and '?' but drops the '/', ':' and parentheses that the
    // default set lets through in the line above.
    EXPECT_EQ(FilterAllowedChars("/a:b(c)d/ e?", ALLOWED_CHARS_UA_COMMENT), "abcd e?");
    EXPECT_EQ(FilterAllowedChars("a.b-c_d e", ALLOWED_CHARS_DOT_DASH_UNDERSCORE), "a.b-c_de");
    EXPECT_EQ(FilterAllowedChars("a%20b#x <>\"", ALLOWED_CHARS_URI), "a%20b#x");
    EXPECT_EQ(FilterAllowedChars("\xe9\n\tz"), "z");
}

TEST(StrEncodingsTest, WrapParagraph)
{
    // The indent goes in front of wrapped lines, not the first, and counts towards the width: at
    // width 5 and indent 2, "  cc" takes four columns and " dd" no longer fits. A word longer than
    // the width stays whole, and line breaks already in the text are kept.
    const struct {
        std::string_view text;
        size_t width, indent;
        std::string_view wrapped;
    } cases[]{
        {"aaa bbb ccc", 7, 0, "aaa bbb\nccc"},
        {"aaa bbb ccc", 7, 2, "aaa bbb\n  ccc"},
        {"aaaaaaaaaaaaaaaaaaaa", 7, 0, "aaaaaaaaaaaaaaaaaaaa"},
        {"short", 7, 2, "short"},
        {"", 7, 2, ""},
        {"aaa\nbbb ccc ddd", 7, 0, "aaa\nbbb ccc\nddd"},
        {"aaaaaaaaaa bb", 7, 0, "aaaaaaaaaa\nbb"},
        {"aa bb cc dd ee", 5, 2, "aa bb\n  cc\n  dd\n  ee"},
        {"line one\n", 80, 0, "line one\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WrapParagraph(c.text, c.width, c.indent), c.wrapped) << c.text << " " << c.width << " " << c.indent;
    }
}

TEST(StrEncodingsDeathTest, WrapParagraphWidthBelowIndentStops)
{
    // The threadsafe style runs the test binary again for the child process, so the check does not
    // depend on the state of other threads at the fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(WrapParagraph("a", 5, 6), "strencodings\\.cpp.*width >= indent");
}

TEST(StrEncodingsTest, ParseHostPort)
{
    // A malformed or too large port makes the call fail with the whole text as host and the port
    // unchanged. "host:0" also fails, but only after host and port have been split and stored.
    // Several colons without brackets are read as a bare IPv6 address, so "::1" has no port;
    // brackets are removed when the text is accepted.
    const struct {
        std::string_view text;
        std::string host;
        uint16_t port;
        bool valid;
    } cases[]{
        {"host:8333", "host", 8333, true},
        {"host:0", "host", 0, false},
        {"host:65535", "host", 65535, true},
        {"host:65536", "host:65536", 1, false},
        {"host:", "host:", 1, false},
        {"host:+80", "host:+80", 1, false},
        {"host:80 ", "host:80 ", 1, false},
        {":8333", "", 8333, true},
        {"::1", "::1", 1, true},
        {"[::1]", "::1", 1, true},
        {"[::1]:8333", "::1", 8333, true},
        {"[::1]:", "[::1]:", 1, false},
        {"2001:db8::1", "2001:db8::1", 1, true},
        {"", "", 1, true},
        {"host", "host", 1, true},
        {"127.0.0.1:1", "127.0.0.1", 1, true},
    };
    for (const auto& c : cases) {
        // Text without a port leaves the caller's value alone, so 1 acts as the default in those
        // rows. The "unset" host shows that the host is written even when the call fails.
        uint16_t port{1};
        std::string host{"unset"};
        EXPECT_EQ(ParseHostPort(c.text, port, host), c.valid) << c.text;
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}
