/*
 * Tests a single step of the descriptor checksum, first alone and then inside a whole checksum.
 * The step tests treat the state as 40 bits: the low 35 move up by five, the top five select
 * constants to XOR in, and the symbol is XORed into the low end. DescriptorChecksum chains the
 * step over a text, so that a known result and changed characters can be checked too.
 */
#include <util/strings/descriptor_checksum.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace {

// Entry i belongs to state bit 35 + i.
constexpr uint64_t GENERATOR[]{0xf5dee51989, 0xa9fdca3312, 0x1bab10e32d, 0x3706b1677a, 0x644d626ffd};

TEST(DescriptorChecksumStep, FirstStepFromInitialState)
{
    EXPECT_EQ(DescriptorChecksumStep(1, 0), 0x20u);
    EXPECT_EQ(DescriptorChecksumStep(1, 31), 0x3fu);
}

TEST(DescriptorChecksumStep, EachTopBitAddsItsGeneratorConstant)
{
    for (int bit = 0; bit < 5; ++bit) {
        const uint64_t state{uint64_t{1} << (35 + bit)};
        EXPECT_EQ(DescriptorChecksumStep(state, 0), GENERATOR[bit]) << "bit " << bit;
        EXPECT_EQ(DescriptorChecksumStep(state, 7), GENERATOR[bit] ^ 7) << "bit " << bit;
    }
}

TEST(DescriptorChecksumStep, TopBitsCombineByXor)
{
    const uint64_t all_top{uint64_t{0x1f} << 35};
    uint64_t expected{0};
    for (const uint64_t g : GENERATOR) expected ^= g;
    EXPECT_EQ(DescriptorChecksumStep(all_top, 0), expected);
    // Bits 35 and 37 pick entries 0 and 2, while 0x123 lies below bit 35 and is just shifted.
    EXPECT_EQ(DescriptorChecksumStep((uint64_t{1} << 35) | (uint64_t{1} << 37) | 0x123, 0),
              GENERATOR[0] ^ GENERATOR[2] ^ (0x123 << 5));
}

TEST(DescriptorChecksumStep, SmallStatesAreOnlyShifted)
{
    std::mt19937_64 rng{380};
    for (int i = 0; i < 10000; ++i) {
        // The mask keeps 35 bits, so no constant is selected and the shifted state still fits in
        // 40 bits.
        const uint64_t state{rng() & 0x7ffffffff};
        const int symbol{static_cast<int>(rng() & 31)};
        const uint64_t next{DescriptorChecksumStep(state, symbol)};
        ASSERT_EQ(next, (state << 5) ^ static_cast<uint64_t>(symbol));
    }
}

TEST(DescriptorChecksumStep, ResultStaysWithinFortyBits)
{
    std::mt19937_64 rng{40};
    for (int i = 0; i < 10000; ++i) {
        const uint64_t state{rng() & 0xffffffffff};
        ASSERT_LT(DescriptorChecksumStep(state, static_cast<int>(rng() & 31)), uint64_t{1} << 40);
    }
}

// The full checksum as the published descriptor-checksum definition gives it,
// to check the step against its test vectors.
std::optional<std::string> DescriptorChecksum(std::string_view text)
{
    static constexpr std::string_view INPUT_CHARSET{
        "0123456789()[],'/*abcdefgh@:$%{}"
        "IJKLMNOPQRSTUVWXYZ&+-.;<=>?!^_|~"
        "ijklmnopqrstuvwxyzABCDEFGH`#\"\\ "};
    static constexpr std::string_view CHECKSUM_CHARSET{"qpzry9x8gf2tvdw0s3jn54khce6mua7l"};
    uint64_t c{1};
    int cls{0};
    int cls_count{0};
    for (const char ch : text) {
        const auto pos{INPUT_CHARSET.find(ch)};
        if (pos == std::string_view::npos) return std::nullopt;
        c = DescriptorChecksumStep(c, static_cast<int>(pos & 31));
        // The position splits into a symbol, its low 5 bits, and a class from 0 to 2. Three
        // classes form one base-3 number of at most 26, which fits a 5-bit symbol. For "raw" the
        // positions 73, 18 and 78 give classes 2, 0 and 2, so 20 is fed after the three symbols.
        cls = cls * 3 + static_cast<int>(pos >> 5);
        if (++cls_count == 3) {
            c = DescriptorChecksumStep(c, cls);
            cls = 0;
            cls_count = 0;
        }
    }
    // Tests the count and not cls, since a leftover group of class 0 must be fed too.
    // "raw(deadbeef)" has 13 characters, which leaves one over.
    if (cls_count > 0) c = DescriptorChecksumStep(c, cls);
    // Eight steps of 5 bits push the text's last symbols through the full 40-bit state.
    for (int j = 0; j < 8; ++j) c = DescriptorChecksumStep(c, 0);
    c ^= 1;
    std::string result(8, ' ');
    // The first character comes from bits 35 to 39, the last from bits 0 to 4.
    for (int j = 0; j < 8; ++j) result[j] = CHECKSUM_CHARSET[(c >> (5 * (7 - j))) & 31];
    return result;
}

TEST(DescriptorChecksumStep, PublishedChecksumVector)
{
    EXPECT_EQ(DescriptorChecksum("raw(deadbeef)"), "89f8spxm");
}

// Any single changed character of a descriptor changes its checksum.
TEST(DescriptorChecksumStep, SingleSubstitutionChangesChecksum)
{
    const std::string text{"wpkh([d34db33f/84h/0h/0h]xpub6DJ2dNUysrn5Vt36jH2KLBT2i1auw1tTSSomg8P/0/*)"};
    const auto original{DescriptorChecksum(text)};
    ASSERT_TRUE(original);
    for (size_t i = 0; i < text.size(); ++i) {
        std::string changed{text};
        // Both replacements are in the input charset and differ from the old character. One
        // outside it would give nullopt, which also compares unequal and would prove nothing.
        changed[i] = changed[i] == 'a' ? 'b' : 'a';
        EXPECT_NE(DescriptorChecksum(changed), original) << "position " << i;
    }
}

} // namespace
