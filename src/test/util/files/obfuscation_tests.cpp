#include <util/files/obfuscation.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Each byte is its index plus one, so applying the key to zero bytes shows directly which key byte
// met which position.
const uint8_t KEY[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

Obfuscation MakeKey(const uint8_t (&k)[8])
{
    return Obfuscation{std::span<const std::byte, 8>{reinterpret_cast<const std::byte*>(k), 8}};
}

// Changes b in place from begin on; the default len of SIZE_MAX is cut to what is left. begin must
// not exceed b.size(), or the unsigned subtraction wraps to a huge length.
void Apply(const Obfuscation& o, Bytes& b, size_t offset, size_t begin = 0, size_t len = SIZE_MAX)
{
    len = std::min(len, b.size() - begin);
    o.Apply(std::as_writable_bytes(std::span{b}).subspan(begin, len), offset);
}

TEST(ObfuscationTest, RollsTheKeyFromTheOffset)
{
    const Obfuscation o = MakeKey(KEY);
    EXPECT_TRUE(static_cast<bool>(o));
    Bytes b(10, 0);
    Apply(o, b, 0);
    EXPECT_EQ(b, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 1, 2}));
    Bytes c(10, 0);
    // Offset 6 starts at KEY[6], which is 7, and the key wraps to 1 after the 8.
    Apply(o, c, 6);
    EXPECT_EQ(c, (Bytes{7, 8, 1, 2, 3, 4, 5, 6, 7, 8}));
    Bytes d(3, 0);
    Apply(o, d, 14); // only the offset modulo 8 matters
    EXPECT_EQ(d, (Bytes{7, 8, 1}));
}

TEST(ObfuscationTest, HexTextShowsTheKeyBytesInStoredOrder)
{
    const uint8_t k[8] = {0xa0, 0x01, 0xff, 0x10, 0x00, 0x7e, 0x80, 0x0c};
    EXPECT_EQ(MakeKey(k).HexKey(), "a001ff10007e800c");
    EXPECT_EQ(Obfuscation{}.HexKey(), "0000000000000000");
}

TEST(ObfuscationTest, InactiveKeyAndEmptySpansChangeNothing)
{
    const Obfuscation none;
    EXPECT_FALSE(static_cast<bool>(none));
    const uint8_t zero[8] = {};
    EXPECT_FALSE(static_cast<bool>(MakeKey(zero)));
    Bytes b{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const Bytes orig = b;
    Apply(none, b, 3);
    EXPECT_EQ(b, orig);
    // An empty span at the start of a buffer leaves the buffer alone.
    Apply(MakeKey(KEY), b, 5, 0, 0);
    EXPECT_EQ(b, orig);
    // A key with only its last byte set is active.
    const uint8_t last[8] = {0, 0, 0, 0, 0, 0, 0, 0x80};
    EXPECT_TRUE(static_cast<bool>(MakeKey(last)));
}

// Every offset, alignment, length and split against the byte-wise rule.
TEST(ObfuscationTest, EqualsTheBytewiseRuleForAnyOffsetSplitAndAlignment)
{
    std::mt19937 rng{1};
    uint8_t key[8];
    // Setting the lowest bit keeps every key byte nonzero, so a byte that was skipped by mistake
    // cannot look right by chance.
    for (auto& k : key) k = static_cast<uint8_t>(rng() | 1);
    const Obfuscation o = MakeKey(key);
    Bytes data(300);
    for (auto& x : data) x = static_cast<uint8_t>(rng());

    for (size_t align = 0; align < 8; ++align) {
        for (size_t len : {0, 1, 7, 8, 9, 15, 16, 63, 64, 65, 127, 128, 200, 291}) {
            for (size_t offset = 0; offset < 16; ++offset) {
                Bytes expected(data.begin(), data.begin() + len);
                for (size_t i = 0; i < len; ++i) expected[i] ^= key[(offset + i) % 8];

                // Eight spare bytes leave room for the largest shift, 7, in front of the data.
                Bytes buf(len + 8);
                std::copy(data.begin(), data.begin() + len, buf.begin() + align);
                Apply(o, buf, offset, align, len);
                ASSERT_TRUE(std::equal(expected.begin(), expected.end(), buf.begin() + align))
                    << "align " << align << " len " << len << " offset " << offset;

                // Two pieces, each with its own starting offset.
                const size_t cut = len ? rng() % (len + 1) : 0;
                Bytes split(data.begin(), data.begin() + len);
                Apply(o, split, offset, 0, cut);
                // The second piece continues the key where the first stopped, hence offset + cut.
                // cut runs from 0 to len, so either piece may be empty.
                Apply(o, split, offset + cut, cut, len - cut);
                ASSERT_EQ(split, expected) << "cut " << cut;

                // Applying again restores the plain bytes.
                Apply(o, split, offset);
                ASSERT_TRUE(std::equal(split.begin(), split.end(), data.begin()));
            }
        }
    }
}

} // namespace
