/*
 * Tests Base58 and its checksummed form against fixed vectors, a second encoder written in this
 * file, and random data. For plain decoding the tests pin the byte limit, the treatment of
 * whitespace and the rejection of foreign characters. For the checksummed form they also pin what
 * happens to the output vector on failure, which depends on the kind of failure. The random tests
 * use fixed seeds, so a failing run can be repeated.
 */
#include <common/keys/base58.h>

#include <crypto/bytes/hex_base.h>
#include <crypto/hash/sha256.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// Independent reference: repeated long division of the big-endian number by
// 58, the textbook way (the unit under test multiplies digits in instead).
std::string ReferenceBase58(std::vector<unsigned char> num)
{
    // 0, I, O and l are left out; digit 0 is written '1' and digit 57 is 'z'.
    static const char* const alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    std::string prefix;
    size_t i = 0;
    // Leading zero bytes add nothing to the number and would vanish in the division, so each is
    // written as a '1' first. For 0001 the prefix is "1" and the remaining 01 gives "2", together
    // "12".
    while (i < num.size() && num[i] == 0) {
        prefix += '1';
        ++i;
    }
    num.erase(num.begin(), num.begin() + i);
    std::string digits;
    // Each pass divides the whole number by 58: the remainder is the next digit from the right and
    // the quotient is the next number. For 0x3a, which is 58, the first pass leaves quotient 1 and
    // remainder 0, giving '1'; the second puts '2' in front: "21".
    while (!num.empty()) {
        int rem = 0;
        std::vector<unsigned char> quot;
        for (const unsigned char b : num) {
            const int cur = rem * 256 + b;
            // Leading zero quotient bytes are dropped, otherwise num would never become empty and
            // the loop would not end. cur is at most 57 * 256 + 255 = 14847, and 14847 / 58 is
            // 255, so the cast loses nothing.
            if (!quot.empty() || cur / 58 != 0) quot.push_back(static_cast<unsigned char>(cur / 58));
            rem = cur % 58;
        }
        digits.insert(digits.begin(), alphabet[rem]);
        num = std::move(quot);
    }
    return prefix + digits;
}

struct Base58Case {
    const char* hex;
    const char* text;
};

// Single-byte and short cases, then vectors published with the format.
const Base58Case BASE58_CASES[] = {
    {"", ""},
    {"0000", "11"},
    {"0001", "12"},
    {"39", "z"},
    {"3a", "21"},
    {"ff", "5Q"},
    {"616263", "ZiCa"},
    {"61", "2g"},
    {"626262", "a3gV"},
    {"636363", "aPEr"},
    {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
    {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
    {"516b6fcd0f", "ABnLTmg"},
    {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
    {"572e4794", "3EFU7m"},
    {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
    {"10c8511e", "Rt5zm"},
    {"00000000000000000000", "1111111111"},
};

class Base58Vectors : public ::testing::TestWithParam<Base58Case> {};

TEST_P(Base58Vectors, EncodeAndDecode)
{
    const auto& c = GetParam();
    const std::vector<unsigned char> bytes = HexToBytes(c.hex);
    EXPECT_EQ(Base58Encode(bytes), c.text);
    EXPECT_EQ(ReferenceBase58(bytes), c.text) << "reference disagrees with the vector";
    // Filled beforehand to show that decoding replaces the contents and does not append.
    std::vector<unsigned char> out{0xaa};
    ASSERT_TRUE(Base58Decode(std::string{c.text}, out, static_cast<int>(bytes.size())));
    EXPECT_EQ(BytesToHex(out), c.hex);
    // Empty input is left out because no smaller limit exists for it: size minus one would be -1.
    if (!bytes.empty()) {
        std::vector<unsigned char> keep{0x01, 0x02};
        EXPECT_FALSE(Base58Decode(std::string{c.text}, keep, static_cast<int>(bytes.size()) - 1));
        EXPECT_EQ(keep, (std::vector<unsigned char>{0x01, 0x02})) << "a failed decode leaves out alone";
    }
}

INSTANTIATE_TEST_SUITE_P(Published, Base58Vectors, ::testing::ValuesIn(BASE58_CASES));

TEST(Base58, WhitespaceAroundDigitsOnly)
{
    std::vector<unsigned char> out;
    // The two '1' digits are two zero bytes; the spaces around them do not count towards the
    // limit.
    ASSERT_TRUE(Base58Decode(" 11 ", out, 2));
    EXPECT_EQ(out, (std::vector<unsigned char>{0, 0}));
    EXPECT_FALSE(Base58Decode(" 11 ", out, 1));
    ASSERT_TRUE(Base58Decode(" \t\n\v\f\r2g\r\f\v\n\t ", out, 1));
    EXPECT_EQ(out, (std::vector<unsigned char>{0x61}));
    EXPECT_FALSE(Base58Decode("2 g", out, 10));
    EXPECT_FALSE(Base58Decode("2g x", out, 10)) << "text after trailing whitespace";
    ASSERT_TRUE(Base58Decode("", out, 0));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(Base58Decode("   ", out, 0));
    EXPECT_TRUE(out.empty());
}

TEST(Base58, MaximumBoundsLength)
{
    std::vector<unsigned char> out;
    // A '1' decodes to a zero byte and uses up the limit like any other byte.
    EXPECT_FALSE(Base58Decode("1", out, 0));
    EXPECT_FALSE(Base58Decode("2", out, 0));
    EXPECT_TRUE(Base58Decode("2", out, 1));
    // 58^2 - 1 = 3363 needs two bytes.
    EXPECT_FALSE(Base58Decode("zz", out, 1));
    ASSERT_TRUE(Base58Decode("zz", out, 2));
    // "zz" is 57 * 58 + 57 = 3363 = 0x0d23.
    EXPECT_EQ(BytesToHex(out), "0d23");
}

TEST(Base58, RejectsCharactersOutsideAlphabet)
{
    std::vector<unsigned char> out;
    // "\xff" is a negative value where char is signed, so it also covers characters outside ASCII.
    for (const char* bad : {"0", "I", "O", "l", "2g0", "2gI", "-", "+", "\xff"}) {
        EXPECT_FALSE(Base58Decode(std::string{bad}, out, 100)) << bad;
    }
    // The explicit length of 3 makes the NUL part of the string.
    const std::string with_nul{"2g\0", 3};
    EXPECT_FALSE(Base58Decode(with_nul, out, 100));
    // The C-string form stops at the NUL.
    ASSERT_TRUE(Base58Decode(with_nul.c_str(), out, 100));
    EXPECT_EQ(out, (std::vector<unsigned char>{0x61}));
}

TEST(Base58, RandomRoundTripAgainstReference)
{
    std::mt19937 rng{58};
    for (int iter = 0; iter < 300; ++iter) {
        std::vector<unsigned char> bytes(rng() % 80);
        const size_t zeroes = rng() % 4;
        // Up to three leading bytes are forced to zero, since random bytes alone would rarely
        // exercise the '1' prefix.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = i < zeroes ? 0 : static_cast<unsigned char>(rng());
        const std::string text = Base58Encode(bytes);
        ASSERT_EQ(text, ReferenceBase58(bytes));
        std::vector<unsigned char> out;
        // The limit is the exact size, so the decoder must not ask for spare room.
        ASSERT_TRUE(Base58Decode(text, out, static_cast<int>(bytes.size())));
        ASSERT_EQ(out, bytes);
    }
}

TEST(Base58Check, DecodesKnownAddress)
{
    // Payload 00 62e9...8f18 with checksum c29b7d93 (double SHA-256 computed
    // outside this code base).
    std::vector<unsigned char> out;
    ASSERT_TRUE(Base58Decode("1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa", out, 25));
    EXPECT_EQ(BytesToHex(out), "0062e907b15cbf27d5425399ebf6f0fb50ebb88f18c29b7d93");
    // The limit counts the payload only: 21 bytes here, although 25 are decoded with the four
    // checksum bytes.
    ASSERT_TRUE(Base58CheckDecode("1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa", out, 21));
    EXPECT_EQ(BytesToHex(out), "0062e907b15cbf27d5425399ebf6f0fb50ebb88f18");
    EXPECT_EQ(Base58CheckEncode(out), "1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa");
    EXPECT_FALSE(Base58CheckDecode("1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa", out, 20));
    // out held the 21-byte payload from the successful decode, so being empty shows that the
    // failure cleared it.
    EXPECT_TRUE(out.empty());
    // The published Base58 vector above carries no valid checksum.
    EXPECT_FALSE(Base58CheckDecode("1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L", out, 21));
}

TEST(Base58Check, ChecksumIsDoubleSha256Prefix)
{
    const std::vector<unsigned char> payload = HexToBytes("0102030405");
    unsigned char h[32];
    Sha256Hasher hasher;
    hasher.Append(payload.data(), payload.size()).Digest(h);
    // The second round hashes the 32-byte digest, not the payload; Restart begins a new hash with
    // the same object.
    hasher.Restart().Append(h, 32).Digest(h);
    std::vector<unsigned char> full = payload;
    // Only the first four digest bytes are appended.
    full.insert(full.end(), h, h + 4);
    EXPECT_EQ(Base58CheckEncode(payload), Base58Encode(full));
}

TEST(Base58Check, FailuresClearOut)
{
    std::vector<unsigned char> out{1, 2, 3};
    // Three bytes: too short to carry a checksum.
    EXPECT_FALSE(Base58CheckDecode(Base58Encode(std::vector<unsigned char>{1, 2, 3}), out, 100));
    EXPECT_TRUE(out.empty());

    const std::vector<unsigned char> payload{9, 8, 7, 6, 5, 4};
    std::string text = Base58CheckEncode(payload);
    std::vector<unsigned char> raw;
    ASSERT_TRUE(Base58Decode(text, raw, 100));
    // Flips one bit in the last checksum byte. The payload is unchanged and the text is still
    // proper Base58, so only the checksum comparison can fail.
    raw.back() ^= 1;
    out = {1};
    EXPECT_FALSE(Base58CheckDecode(Base58Encode(raw), out, 100));
    EXPECT_TRUE(out.empty());

    out = {1};
    // '0' is not in the alphabet, so this fails in the Base58 step, before a checksum can be
    // compared.
    EXPECT_FALSE(Base58CheckDecode("0" + text, out, 100));
    EXPECT_TRUE(out.empty());

    out = {1};
    EXPECT_FALSE(Base58CheckDecode(text + std::string{"\0", 1}, out, 100));
    EXPECT_EQ(out, (std::vector<unsigned char>{1})) << "a NUL fails before out is touched";

    // The largest limit must work too, although the decoded data is four bytes longer than the
    // payload and adding 4 to this int would overflow.
    ASSERT_TRUE(Base58CheckDecode(text, out, std::numeric_limits<int>::max()));
    EXPECT_EQ(out, payload);
}

TEST(Base58Check, RandomRoundTrip)
{
    std::mt19937 rng{4};
    for (int iter = 0; iter < 200; ++iter) {
        std::vector<unsigned char> payload(rng() % 90);
        // At least a third of the bytes are zero on average, so payloads with leading zeros occur
        // often. Lengths run from 0 to 89, which includes the empty payload with a limit of 0.
        for (auto& b : payload) b = static_cast<unsigned char>(rng() % 3 == 0 ? 0 : rng());
        std::vector<unsigned char> out;
        ASSERT_TRUE(Base58CheckDecode(Base58CheckEncode(payload), out, static_cast<int>(payload.size())));
        ASSERT_EQ(out, payload);
    }
}

} // namespace
