/*
 * Tests encoding, decoding and error location for Bech32 and Bech32m. Published valid and invalid
 * strings fix the format and the messages, a bit-by-bit reference in this file checks the checksum
 * arithmetic, and seeded random strings are damaged in one or two places to see whether
 * Bech32LocateErrors names the right positions. Decoding reports failure through Encoding::INVALID
 * with an empty prefix and no data; the locator returns a message and positions, both empty when
 * the string is valid.
 */
#include <common/keys/bech32.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace bech32;

namespace {

struct ValidCase {
    const char* text;
    Encoding encoding;
};

// Valid strings published with the two checksum variants, including
// prefixes that contain '1' and '?'.
const ValidCase VALID[] = {
    {"A12UEL5L", Encoding::BECH32},
    {"a12uel5l", Encoding::BECH32},
    {"an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs", Encoding::BECH32},
    {"abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw", Encoding::BECH32},
    {"11qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqc8247j", Encoding::BECH32},
    {"split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w", Encoding::BECH32},
    {"?1ezyfcl", Encoding::BECH32},
    {"A1LQFN3A", Encoding::BECH32M},
    {"a1lqfn3a", Encoding::BECH32M},
    {"an83characterlonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11sg7hg6", Encoding::BECH32M},
    {"abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx", Encoding::BECH32M},
    {"11llllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllludsr8", Encoding::BECH32M},
    {"split1checkupstagehandshakeupstreamerranterredcaperredlc445v", Encoding::BECH32M},
    {"?1v759aa", Encoding::BECH32M},
};

// Changes only A to Z and leaves digits and signs such as '?' alone, independent of the locale.
std::string Lower(std::string s)
{
    for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return s;
}
std::string Upper(std::string s)
{
    for (char& c : s) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return s;
}

class Bech32Valid : public ::testing::TestWithParam<ValidCase> {};

TEST_P(Bech32Valid, DecodesAndReencodes)
{
    const auto& c = GetParam();
    const std::string text = c.text;
    // Grows with the text, so length can never be the reason a case fails here.
    const size_t limit = std::max<size_t>(CHARLIMIT, text.size());
    const auto dec = Bech32Decode(text, limit);
    ASSERT_EQ(dec.encoding, c.encoding) << text;
    // The last '1' is the separator, because '1' cannot occur in the data part but may occur in
    // the prefix: "11qq..." has the prefix "1".
    EXPECT_EQ(dec.hrp, Lower(text.substr(0, text.rfind('1'))));
    // The encoder writes lower case, so upper-case input comes back lowered.
    EXPECT_EQ(Bech32Encode(dec.encoding, dec.hrp, dec.data), Lower(text));
    const auto located = Bech32LocateErrors(text, limit);
    EXPECT_EQ(located.first, "");
    EXPECT_TRUE(located.second.empty());

    // The other case decodes to the same values; a mixed case does not.
    const auto other = Bech32Decode(Upper(text) == text ? Lower(text) : Upper(text), limit);
    EXPECT_EQ(other.encoding, c.encoding);
    EXPECT_EQ(other.hrp, dec.hrp);
    EXPECT_EQ(other.data, dec.data);
}

INSTANTIATE_TEST_SUITE_P(Published, Bech32Valid, ::testing::ValuesIn(VALID));

// Positions are zero-based indexes into text. In "a12UEL5L" the first letter settles on lower
// case, so U, E, L and L at 3, 4, 5 and 7 are reported while the digit at 6 has no case. A string
// that is too long reports the first index beyond the limit, a missing separator reports nothing,
// and a separator with fewer than six characters after it is reported itself, as in "li1dgmt3" at
// 2.
struct ErrorCase {
    std::string text;
    const char* message;
    std::vector<int> positions;
};

// Published invalid strings with the reasons they fail, then substitutions
// in valid strings.
const ErrorCase ERRORS[] = {
    {" 1nwldj5", "Invalid character or mixed case", {0}},
    {"\x7f" "1axkwrx", "Invalid character or mixed case", {0}},
    {"\x80" "1eym55h", "Invalid character or mixed case", {0}},
    {"an84characterslonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1569pvx", "Bech32 string too long", {90}},
    {"pzry9x0s0muk", "Missing separator", {}},
    {"1pzry9x0s0muk", "Invalid separator position", {0}},
    {"x1b4n0q5v", "Invalid Base 32 character", {2}},
    {"li1dgmt3", "Invalid separator position", {2}},
    {"de1lg7wt\xff", "Invalid character or mixed case", {8}},
    {"10a06t8", "Invalid separator position", {0}},
    {"1qzzfhee", "Invalid separator position", {0}},
    {" 1xj0phk", "Invalid character or mixed case", {0}},
    {"\x7f" "1g6xzxy", "Invalid character or mixed case", {0}},
    {"an84characterslonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11d6pts4", "Bech32 string too long", {90}},
    {"qyrz8wqd2c9m", "Missing separator", {}},
    {"1qyrz8wqd2c9m", "Invalid separator position", {0}},
    {"y1b0jsk6g", "Invalid Base 32 character", {2}},
    {"lt1igcx5c0", "Invalid Base 32 character", {3}},
    {"in1muywd", "Invalid separator position", {2}},
    {"mm1crxm3i", "Invalid Base 32 character", {8}},
    {"au1s5cgom", "Invalid Base 32 character", {7}},
    {"16plkw9", "Invalid separator position", {0}},
    {"1p2gdwpf", "Invalid separator position", {0}},
    {"a12UEL5L", "Invalid character or mixed case", {3, 4, 5, 7}},
    {"A12uEL5L", "Invalid character or mixed case", {3}},
    {"abcdef1qpzrz9x8gf2tvdw0s3jn54khce6mua7lmqqqxw", "Invalid Bech32 checksum", {11}},
    {"abcdef1l7aum6echk45nj2s0wdvt2fg8x9yrzpqzd3ryx", "Invalid Bech32m checksum", {21}},
    {"abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxx", "Invalid Bech32 checksum", {44}},
    {"abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqpxx", "Invalid Bech32 checksum", {42, 44}},
    {"abcdef1qqzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw", "Invalid Bech32 checksum", {8}},
    {"abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw1", "Invalid separator position", {45}},
    {"abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw?", "Invalid Base 32 character", {45}},
};

class Bech32Errors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Bech32Errors, FailsWithReason)
{
    const auto& c = GetParam();
    // All three parts of the result are checked, so a failed decode may not leave a prefix or data
    // behind.
    EXPECT_EQ(Bech32Decode(c.text).encoding, Encoding::INVALID);
    EXPECT_TRUE(Bech32Decode(c.text).hrp.empty());
    EXPECT_TRUE(Bech32Decode(c.text).data.empty());
    // Called without a limit, as Bech32Decode is above, so both work under the same default
    // length.
    const auto [message, positions] = Bech32LocateErrors(c.text);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(positions, c.positions);
}

INSTANTIATE_TEST_SUITE_P(Cases, Bech32Errors, ::testing::ValuesIn(ERRORS));

TEST(Bech32, ChecksumWithUpperCasePrefixFails)
{
    // These carry the checksum of the upper-case prefix; the checksum is
    // defined over the lower-case one.
    for (const char* text : {"A1G7SGD8", "M1VUXWEZ"}) {
        EXPECT_EQ(Bech32Decode(text).encoding, Encoding::INVALID) << text;
        const auto located = Bech32LocateErrors(text);
        // The difference lies in the prefix, where no position is sought.
        EXPECT_EQ(located.first, "Invalid checksum");
        EXPECT_TRUE(located.second.empty());
    }
}

TEST(Bech32, LengthLimitIsInclusive)
{
    // 90 characters decode under the limit 90; one more does not.
    std::string hrp = "zq";
    // 90 characters less the prefix of 2, the separator and the 6 checksum characters leave 81
    // values.
    const std::vector<uint8_t> data(90 - 2 - 1 - 6, 7);
    const std::string text = Bech32Encode(Encoding::BECH32M, hrp, data);
    ASSERT_EQ(text.size(), 90u);
    EXPECT_EQ(Bech32Decode(text, 90).encoding, Encoding::BECH32M);
    EXPECT_EQ(Bech32Decode(text, 89).encoding, Encoding::INVALID);
    const auto located = Bech32LocateErrors(text, 89);
    EXPECT_EQ(located.first, "Bech32 string too long");
    // Index 89 is the first character beyond a limit of 89.
    EXPECT_EQ(located.second, std::vector<int>{89});
}

// The expansion lists the high bits of all prefix characters, then a zero, then their low bits,
// then the data. "a?" with 5 and 6 therefore gives 3, 1, 0, 1, 31, 5, 6.
TEST(Bech32, PolynomialInputExpandsPrefix)
{
    // 'a' is 0x61: high bits 3, low bits 1; '?' is 0x3f: 1 and 31.
    EXPECT_EQ(Bech32PolynomialInput("a?", {5, 6}), (std::vector<uint8_t>{3, 1, 0, 1, 31, 5, 6}));
    // With no values the start state 1 is returned unchanged.
    EXPECT_EQ(Bech32PolyMod({}), 1u);
    // One value v into the start state 1: c = (1 << 5) ^ v, no reduction.
    EXPECT_EQ(Bech32PolyMod({7}), 32u ^ 7u);
}

// The checksum against the published definition, five conditional
// additions of the generator per value, over every length up to 120 (odd
// and even counts for the paired steps) and random values.
TEST(Bech32, PolyModMatchesTheDefinitionValueByValue)
{
    const auto reference{[](const std::vector<uint8_t>& values) {
        constexpr uint32_t GENERATOR[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
        // Starting from 1 and not 0 makes leading zero values count; a state of 0 would stay 0
        // through them.
        uint32_t chk = 1;
        for (const uint8_t v : values) {
            // The state has 30 bits; these are the top five, bits 25 to 29, which the shift below
            // would push out.
            const uint32_t top = chk >> 25;
            // The mask clears those five bits first so the result stays within 30 bits. The shift
            // binds tighter than ^, so v lands in the five low bits just freed.
            chk = (chk & 0x1ffffff) << 5 ^ v;
            // Each bit set in top adds its own generator word; for top = 5, bits 0 and 2 are set
            // and GENERATOR[0] and GENERATOR[2] are added.
            for (int i = 0; i < 5; ++i)
                if ((top >> i) & 1) chk ^= GENERATOR[i];
        }
        return chk;
    }};
    static const char* const charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
    std::mt19937 rng{67};
    for (size_t length = 0; length <= 120; ++length) {
        for (int round = 0; round < 8; ++round) {
            std::vector<uint8_t> values(length);
            // Round 0 uses 31 throughout, which sets all five bits of each value; the other rounds
            // are random.
            for (uint8_t& v : values)
                v = static_cast<uint8_t>(round == 0 ? 31 : rng() % 32);
            EXPECT_EQ(Bech32PolyMod(values), reference(values)) << length << " " << round;
            // The encoder's checksum is the one the definition gives: the
            // values with the six checksum characters leave the variant's
            // constant.
            const std::string text{Bech32Encode(Encoding::BECH32M, "bcrt", values)};
            // "bcrt" and the separator take 5 characters and the checksum 6. At length 120 the
            // text has 131, so this also shows that the encoder applies no limit of 90.
            ASSERT_EQ(text.size(), 5 + length + 6);
            std::vector<uint8_t> whole{values};
            // A character's index in charset is its value, which turns the six checksum characters
            // back into numbers.
            for (size_t i = text.size() - 6; i < text.size(); ++i)
                whole.push_back(static_cast<uint8_t>(std::string_view{charset}.find(text[i])));
            EXPECT_EQ(reference(Bech32PolynomialInput("bcrt", whole)), 0x2bc830a3u) << text;
        }
    }
}

TEST(Bech32, EmptyDataAndPrefixWithSeparator)
{
    // The six characters after the separator are all checksum, so no data remains.
    const auto dec = Bech32Decode("a12uel5l");
    EXPECT_EQ(dec.hrp, "a");
    EXPECT_TRUE(dec.data.empty());
    const auto one = Bech32Decode("11qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqc8247j");
    EXPECT_EQ(one.hrp, "1");
    // Of the 90 characters, one is the prefix, one the separator and six the checksum, which
    // leaves 82.
    EXPECT_EQ(one.data.size(), 82u);
}

TEST(Bech32, BechM32ValidStringReportsNoError)
{
    // Under the Bech32 constant its residue is nonzero; the second round
    // still clears it.
    const std::string text = Bech32Encode(Encoding::BECH32M, "tz", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    const auto located = Bech32LocateErrors(text);
    EXPECT_EQ(located.first, "");
    EXPECT_TRUE(located.second.empty());
}

// Every value of each variant round-trips through random prefixes and data;
// one substituted data character is always found exactly, under the right
// variant's name.
TEST(Bech32, RandomRoundTripAndSingleSubstitution)
{
    static const char* const charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
    std::mt19937 rng{173};
    for (int iter = 0; iter < 400; ++iter) {
        // Odd iterations use Bech32m and even ones Bech32, so both get the same number of runs.
        const Encoding enc = iter % 2 ? Encoding::BECH32M : Encoding::BECH32;
        std::string hrp(1 + rng() % 10, 'a');
        for (char& c : hrp) {
            // Draws printable ASCII from 33 to 126. Upper-case letters are drawn again because
            // decoding returns a lower-case prefix, which would not equal hrp. A '1' is allowed
            // and tests the search for the last separator.
            do {
                c = static_cast<char>(33 + rng() % 94);
            } while (c >= 'A' && c <= 'Z');
        }
        // 7 stands for the separator and six checksum characters. The remainder is below the
        // divisor, so the text ends at least one character short of CHARLIMIT.
        std::vector<uint8_t> data(rng() % (CHARLIMIT - hrp.size() - 7));
        for (auto& v : data) v = static_cast<uint8_t>(rng() % 32);
        const std::string text = Bech32Encode(enc, hrp, data);
        ASSERT_LE(text.size(), CHARLIMIT);
        const auto dec = Bech32Decode(text);
        ASSERT_EQ(dec.encoding, enc) << text;
        ASSERT_EQ(dec.hrp, hrp);
        ASSERT_EQ(dec.data, data);

        const size_t sep = text.rfind('1');
        // Any position after the separator may be hit, checksum characters included; the prefix is
        // left intact.
        const size_t pos = sep + 1 + rng() % (text.size() - sep - 1);
        std::string bad = text;
        // Drawn again until the character differs, since an unchanged string would still decode.
        do {
            bad[pos] = charset[rng() % 32];
        } while (bad[pos] == text[pos]);
        ASSERT_EQ(Bech32Decode(bad).encoding, Encoding::INVALID) << bad;
        const auto located = Bech32LocateErrors(bad);
        EXPECT_EQ(located.first, enc == Encoding::BECH32 ? "Invalid Bech32 checksum" : "Invalid Bech32m checksum");
        EXPECT_EQ(located.second, std::vector<int>{static_cast<int>(pos)}) << bad;
    }
}

// Two substituted characters are always found in a Bech32 string. In a
// Bech32m string the Bech32 round may first find another pair of two that
// explains the residue; ties keep the Bech32 round's answer.
TEST(Bech32, TwoSubstitutionsAreLocated)
{
    static const char* const charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
    std::mt19937 rng{350};
    for (int iter = 0; iter < 2000; ++iter) {
        const Encoding enc = iter % 2 ? Encoding::BECH32M : Encoding::BECH32;
        std::vector<uint8_t> data(10 + rng() % 60);
        for (auto& v : data) v = static_cast<uint8_t>(rng() % 32);
        const std::string text = Bech32Encode(enc, "tb", data);
        // "tb1" fills indexes 0 to 2, so 3 is the first character after the separator.
        const size_t first = 3 + rng() % (text.size() - 3);
        size_t second;
        // The two positions must differ, or only one character would be damaged.
        do {
            second = 3 + rng() % (text.size() - 3);
        } while (second == first);
        std::string bad = text;
        for (const size_t p : {first, second}) {
            do {
                bad[p] = charset[rng() % 32];
            } while (bad[p] == text[p]);
        }
        const auto [message, positions] = Bech32LocateErrors(bad);
        // The locator reports positions in ascending order, while first and second come in random
        // order.
        const std::vector<int> expect{static_cast<int>(std::min(first, second)), static_cast<int>(std::max(first, second))};
        if (enc == Encoding::BECH32) {
            ASSERT_EQ(message, "Invalid Bech32 checksum") << bad;
            ASSERT_EQ(positions, expect) << bad;
        } else if (positions == expect) {
            ASSERT_EQ(message, "Invalid Bech32m checksum") << bad;
        } else {
            // Which other pair explains the residue is not known in advance, so only its size and
            // order are checked, along with the Bech32 name that goes with it.
            ASSERT_EQ(message, "Invalid Bech32 checksum") << bad;
            ASSERT_EQ(positions.size(), 2u) << bad;
            ASSERT_LT(positions[0], positions[1]);
        }
    }
}

} // namespace
