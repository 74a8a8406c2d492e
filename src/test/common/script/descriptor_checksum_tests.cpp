/*
 * Compares the descriptor checksum functions with a slower second implementation, written out
 * below, and with fixed known values. The reference expands text into 5-bit symbols, runs them
 * through a 40-bit state and reads eight checksum characters from the result. The tests cover
 * whole texts of many lengths, single steps of the state, refused characters, and the messages and
 * order of the checks made on a text with its checksum attached.
 */
#include <common/script/descriptor_checksum.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

// An independent form of the code as its published description gives it:
// the text expanded into a list of symbols, then the generator applied bit
// by bit over the whole list.
const std::string REF_INPUT_CHARSET = "0123456789()[],'/*abcdefgh@:$%{}"
                                      "IJKLMNOPQRSTUVWXYZ&+-.;<=>?!^_|~"
                                      "ijklmnopqrstuvwxyzABCDEFGH`#\"\\ ";
const std::string REF_CHECKSUM_CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
const uint64_t REF_GENERATOR[5] = {0xf5dee51989, 0xa9fdca3312, 0x1bab10e32d, 0x3706b1677a, 0x644d626ffd};

// The state is eight 5-bit symbols. The top one leaves, the other 35 bits move up by five, the new
// value enters at the bottom, and each set bit of the leaving symbol mixes in its generator
// constant. A state of 1 << 35 with value 0, for example, becomes exactly REF_GENERATOR[0].
uint64_t RefStep(uint64_t chk, uint64_t value)
{
    const uint64_t top = chk >> 35;
    chk = ((chk & 0x7ffffffffULL) << 5) ^ value;
    for (int i = 0; i < 5; ++i) {
        if ((top >> i) & 1) chk ^= REF_GENERATOR[i];
    }
    return chk;
}

uint64_t RefPolymod(const std::vector<uint64_t>& symbols)
{
    // Starting from 0 would make leading zero symbols invisible, as a zero state stays zero when
    // fed zeros.
    uint64_t chk = 1;
    for (const uint64_t value : symbols)
        chk = RefStep(chk, value);
    return chk;
}

// A character's place in the 95-character set splits into a symbol, its low five bits, and a group
// from 0 to 2. Three groups are packed in base 3 into one more symbol, at most 26. "0Ii" has
// places 0, 32 and 64, giving symbols 0, 0, 0 and then 0*9 + 1*3 + 2 = 5. A character outside the
// set gives nullopt.
std::optional<std::vector<uint64_t>> RefExpand(const std::string& s)
{
    std::vector<uint64_t> symbols;
    std::vector<uint64_t> groups;
    for (const char c : s) {
        const size_t v = REF_INPUT_CHARSET.find(c);
        if (v == std::string::npos) return std::nullopt;
        symbols.push_back(v & 31);
        groups.push_back(v >> 5);
        if (groups.size() == 3) {
            symbols.push_back(groups[0] * 9 + groups[1] * 3 + groups[2]);
            groups.clear();
        }
    }
    // One or two groups left over still make a symbol: "0I" ends with 0*3 + 1 = 1. Without this
    // the last characters' groups would not affect the checksum.
    if (groups.size() == 1) symbols.push_back(groups[0]);
    if (groups.size() == 2) symbols.push_back(groups[0] * 3 + groups[1]);
    return symbols;
}

// The text must contain only characters of the input set, because the expansion is dereferenced
// unchecked.
std::string RefChecksum(const std::string& s)
{
    auto symbols = *RefExpand(s);
    // Eight zeros hold the places of the checksum. Symbols in these last places never leave the
    // 40-bit state, so putting the checksum there just XORs it into the residue R: R ^ (R ^ 1) is
    // 1, which RefCheck expects.
    symbols.insert(symbols.end(), 8, 0);
    const uint64_t checksum = RefPolymod(symbols) ^ 1;
    std::string out;
    // The highest five bits come first: a shift of 35 for the first character, 0 for the last.
    for (int i = 0; i < 8; ++i)
        out += REF_CHECKSUM_CHARSET[(checksum >> (5 * (7 - i))) & 31];
    return out;
}

// The code's defining property: payload symbols followed by the checksum
// characters leave the residue 1.
bool RefCheck(const std::string& payload, const std::string& checksum)
{
    auto symbols = *RefExpand(payload);
    for (const char c : checksum)
        symbols.push_back(REF_CHECKSUM_CHARSET.find(c));
    return RefPolymod(symbols) == 1;
}

struct Verified
{
    bool ok;
    std::string error;
    std::string payload;
    std::string checksum;
};

// VerifyChecksum narrows the span to the payload when it succeeds, so the payload is read from the
// span after the call. On failure it is the whole text.
Verified Verify(const std::string& text, bool require)
{
    std::span<const char> sp{text.data(), text.size()};
    Verified v;
    v.ok = VerifyChecksum(sp, require, v.error, &v.checksum);
    v.payload.assign(sp.begin(), sp.end());
    return v;
}

TEST(DescriptorChecksum, MatchesIndependentCodeOverEveryCharacterGroup)
{
    std::string all_printable;
    for (char c = 32; c < 127; ++c)
        all_printable += c;
    const std::vector<std::string> texts{
        "",
        "0",
        "raw(deadbeef)",
        "pkh(02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5)",
        "IJKLMNOPQRSTUVWXYZ&+-.;<=>?!^_|~",  // group 1 only
        "ijklmnopqrstuvwxyzABCDEFGH`#\"\\ ", // group 2 only
        "0I",
        "0Ii",
        "0Ii0",
        "0Ii0I", // partial group counts at the end
        "wsh(multi(1,[d34db33f/44h/0h/0h]xpub/1/*,xpub/2/*'))",
        all_printable,
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const std::string checksum = ChecksumOfText(text);
        EXPECT_EQ(checksum, RefChecksum(text));
        EXPECT_TRUE(RefCheck(text, checksum));
        EXPECT_EQ(AppendChecksum(text), text + "#" + checksum);
        // A text with its own '#' would have two after the checksum is appended, and the check
        // refuses that.
        if (text.find('#') == std::string::npos) {
            const Verified v = Verify(AppendChecksum(text), true);
            EXPECT_TRUE(v.ok) << v.error;
            EXPECT_EQ(v.payload, text);
            EXPECT_EQ(v.checksum, checksum);
        }
    }
}

// Long texts of every length up to 300, so that both an even and an odd
// count of symbols (and every partial group) reach the end of the text.
TEST(DescriptorChecksum, MatchesIndependentCodeOverLongTextsOfEveryLength)
{
    const std::string pattern{"raw(5a5a0123456789abcdef)IJ~'ij\"#\\ AZ[1,*/h]"};
    std::string text;
    for (size_t length = 0; length <= 300; ++length) {
        SCOPED_TRACE(length);
        EXPECT_EQ(ChecksumOfText(text), RefChecksum(text));
        // The text grows by one character after each comparison, so the empty text is tested too.
        // Steps of 7 through the 44-character pattern visit every place before repeating, since 7
        // and 44 share no factor.
        text += pattern[(length * 7) % pattern.size()];
    }
}

// A character outside the printable set, at every place of texts long
// enough for whole groups of three and both shorter tails, gives no
// checksum.
TEST(DescriptorChecksum, RefusesABadCharacterAnywhere)
{
    for (size_t length = 1; length <= 10; ++length) {
        for (size_t at = 0; at < length; ++at) {
            // One value below the printable range, one just above it and one with the high bit
            // set, which is negative where char is signed.
            for (const char bad : {'\n', '\x7f', '\x80'}) {
                std::string text(length, 'a');
                text[at] = bad;
                EXPECT_EQ(ChecksumOfText(text), "") << length << " " << at;
            }
        }
    }
}

TEST(DescriptorChecksum, StepOverEveryLeavingPattern)
{
    for (uint64_t top = 0; top < 32; ++top) {
        // The low constant fits in the 35 bits that stay, so it doesn't disturb the leaving
        // symbol. All 32 leaving patterns are tried with all 32 input values.
        const uint64_t state = (top << 35) | 0x123456789ULL;
        for (int value = 0; value < 32; ++value)
            EXPECT_EQ(PolyMod(state, value), RefStep(state, value));
    }
}

TEST(DescriptorChecksum, PublishedAndKnownValues)
{
    EXPECT_EQ(ChecksumOfText(std::string{"raw(deadbeef)"}), "89f8spxm");
    EXPECT_EQ(ChecksumOfText(std::string{}), "7h0w2xvg");
    EXPECT_EQ(ComputeDescriptorChecksum("raw(deadbeef)"), "89f8spxm");
    EXPECT_EQ(ComputeDescriptorChecksum("raw(deadbeef)#89f8spxm"), "89f8spxm");
    // One changed character, like a checksum cut to four, gives empty text and not the right
    // checksum.
    EXPECT_EQ(ComputeDescriptorChecksum("raw(deadbeef)#89f8spxn"), "");
    EXPECT_EQ(ComputeDescriptorChecksum("raw(deadbeef)#89f8"), "");
    EXPECT_EQ(ComputeDescriptorChecksum(""), "7h0w2xvg");
    const Verified empty = Verify("", false);
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.checksum, "7h0w2xvg");
    EXPECT_TRUE(Verify("#7h0w2xvg", true).ok);
}

TEST(DescriptorChecksum, CheckMessagesInOrder)
{
    struct Case
    {
        std::string text;
        bool require;
        std::string error; // empty: passes
    };
    // Several rows break two rules to fix which is reported. A second '#' comes before bad
    // characters, and also wins when exactly eight characters follow the first one. A missing
    // checksum comes before bad characters, and those come before a mismatch. The \x7f literal is
    // split because a hex escape would take the following "beef" as more digits.
    const std::vector<Case> cases{
        // The published valid and invalid checksum lists.
        {"raw(deadbeef)#89f8spxm", true, ""},
        {"raw(deadbeef)", false, ""},
        {"raw(deadbeef)", true, "Missing checksum"},
        {"raw(deadbeef)#", false, "Expected 8 character checksum, not 0 characters"},
        {"raw(deadbeef)#89f8spxmx", false, "Expected 8 character checksum, not 9 characters"},
        {"raw(deadbeef)#89f8spx", false, "Expected 8 character checksum, not 7 characters"},
        {"raw(dedbeef)#89f8spxm", false,
         "Provided checksum '89f8spxm' does not match computed checksum '" +
             ChecksumOfText(std::string{"raw(dedbeef)"}) + "'"},
        {"raw(deadbeef)##9f8spxm", false, "Multiple '#' symbols"},
        {"raw(\xc3\x9c)#00000000", false, "Invalid characters in payload"},
        // Edge cases of the check.
        {"pkh(KEY)#a#b", false, "Multiple '#' symbols"},
        {"raw(\x80)#zzzzzzzz#", false, "Multiple '#' symbols"},
        {"raw(deadbeef)#89F8SPXM", false,
         "Provided checksum '89F8SPXM' does not match computed checksum '89f8spxm'"},
        {"raw(dead\tbeef)", false, "Invalid characters in payload"},
        {"raw(dead\nbeef)#89f8spxm", true, "Invalid characters in payload"},
        {"raw(dead\nbeef)", true, "Missing checksum"}, // the checks run in order
        {"raw(dead\x7f"
         "beef)",
         false, "Invalid characters in payload"},
        {"", true, "Missing checksum"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::span<const char> sp{c.text.data(), c.text.size()};
        const std::span<const char> before = sp;
        std::string error;
        const bool ok = VerifyChecksum(sp, c.require, error);
        EXPECT_EQ(ok, c.error.empty());
        EXPECT_EQ(error, c.error);
        if (!ok) {
            // The span is passed by reference, so a failed check must leave the caller's view at
            // the same start and size.
            EXPECT_TRUE(sp.data() == before.data() && sp.size() == before.size()) << "unchanged on failure";
        }
    }
    // Upper case: the checksum of the upper-case text differs, and the
    // computed one is quoted second.
    EXPECT_NE(ChecksumOfText(std::string{"RAW(DEADBEEF)"}), "89f8spxm");
    EXPECT_EQ(ChecksumOfText(std::string{"raw(\x01)"}), "");
}

} // namespace
