#include <gtest/gtest.h>

#include <crypto/bytes/hex_base.h>
#include <util/strings/hex_digits.h>
#include <util/strings/strencodings.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

} // namespace

TEST(HexDigitsTest, DecodeHexDigitsOfEveryCharacterAtEveryPlace)
{
    // Texts up to three blocks of sixteen and a tail long, each with every
    // character in turn at each place: decoded exactly when IsHexString
    // accepts them, to what ParseHexOptional gives.
    const std::string cycle{"0123456789abcdefABCDEF"};
    for (size_t length = 0; length <= 52; ++length) {
        std::string base;
        for (size_t i = 0; i < length; ++i)
            base += cycle[(i * 7 + length) % cycle.size()];
        for (size_t place = 0; place < std::max<size_t>(length, 1); ++place) {
            for (int c = 0; c < 256; ++c) {
                std::string text{base};
                if (length > 0) text[place] = static_cast<char>(c);
                Bytes out(text.size() / 2);
                const bool decoded{DecodeHexDigits(text, out)};
                ASSERT_EQ(decoded, IsHexString(text)) << length << " " << place << " " << c;
                if (decoded) {
                    ASSERT_EQ(std::optional<Bytes>{out}, ParseHexOptional(text)) << text;
                }
            }
        }
    }
}

TEST(HexDigitsTest, DecodeHexDigitsNeedsRoomOfHalfTheText)
{
    const std::string text{"00112233445566778899aabbccddeeff0011"};
    for (const size_t room : {size_t{0}, size_t{17}, size_t{19}, size_t{36}}) {
        Bytes out(room);
        EXPECT_FALSE(DecodeHexDigits(text, out)) << room;
    }
    Bytes out(18);
    ASSERT_TRUE(DecodeHexDigits(text, out));
    EXPECT_EQ(std::optional<Bytes>{out}, ParseHexOptional(text));
    Bytes none;
    EXPECT_FALSE(DecodeHexDigits("", none));
}

TEST(HexDigitsTest, ReversedHexDigitsOfEveryByteAtEveryPlace)
{
    // Each byte value at each of the 32 places, among bytes that count up
    // from a different start for every value: the text is that of the
    // bytes from the last to the first.
    for (int value = 0; value < 256; ++value) {
        for (size_t place = 0; place < 32; ++place) {
            std::array<unsigned char, 32> bytes;
            for (size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = static_cast<unsigned char>(value * 7 + i * 13);
            bytes[place] = static_cast<unsigned char>(value);
            std::array<unsigned char, 32> reversed;
            std::reverse_copy(bytes.begin(), bytes.end(), reversed.begin());
            std::string text(64, '?');
            WriteReversedHexDigits(bytes, text.data());
            ASSERT_EQ(text, BytesToHex(reversed)) << value << " " << place;
        }
    }
}
