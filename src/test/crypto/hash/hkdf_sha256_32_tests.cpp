/*
 * Checks an HKDF-SHA256 limited to one 32-byte output block against RFC 5869 and against HMAC
 * computed by hand. Construction takes the input key and salt, and Expand then derives output for
 * a given info. The remaining tests fix the rules around those two steps: Expand can be repeated,
 * info has a length limit, and an overlong salt is hashed first.
 */
#include <crypto/hash/hkdf_sha256_32.h>
#include <crypto/hash/hmac_sha256.h>
#include <crypto/hash/sha256.h>

#include <test/fixtures/crypto_vectors.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using test_vectors::FromHex;
using test_vectors::ToHex;

namespace {

// Includes both ends. The counter is wider than a byte on purpose: an unsigned char could never
// exceed 0xff, and Range(0xb0, 0xff) would not end.
std::vector<unsigned char> Range(unsigned first, unsigned last)
{
    std::vector<unsigned char> v;
    for (unsigned i = first; i <= last; ++i) v.push_back(static_cast<unsigned char>(i));
    return v;
}

struct Vector {
    std::vector<unsigned char> ikm, salt, info;
    const char* prk;
    const char* okm; // first 32 bytes: T(1) of the published output
};

// RFC 5869 appendix A.1 to A.3 (SHA-256).
const Vector VECTORS[] = {
    {std::vector<unsigned char>(22, 0x0b), Range(0x00, 0x0c), Range(0xf0, 0xf9),
     "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
     "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"},
    {Range(0x00, 0x4f), Range(0x60, 0xaf), Range(0xb0, 0xff),
     "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
     "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"},
    {std::vector<unsigned char>(22, 0x0b), {}, {}, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
     "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"},
};

class HkdfVectorTest : public testing::TestWithParam<Vector>
{
};

TEST_P(HkdfVectorTest, FirstOutputBlock)
{
    const auto& v = GetParam();
    HkdfSha256_32 hkdf(v.ikm.data(), v.ikm.size(), v.salt);
    unsigned char out[HkdfSha256_32::OUTPUT_SIZE];
    hkdf.Expand(v.info, out);
    EXPECT_EQ(ToHex(out, sizeof(out)), v.okm);
}

// Computes the expected block without HkdfSha256_32: HMAC keyed with the PRK over info followed by
// 0x01. For the first vector that is 10 info bytes plus one. If this passes while FirstOutputBlock
// fails, the vectors and HMAC agree and the search narrows to the HKDF class.
TEST_P(HkdfVectorTest, ExpandIsHmacOfInfoAndOneUnderThePrk)
{
    const auto& v = GetParam();
    const auto prk = FromHex(v.prk);
    auto message = v.info;
    message.push_back(0x01);
    unsigned char expected[HmacSha256::OUTPUT_SIZE];
    HmacSha256(prk.data(), prk.size()).Append(message.data(), message.size()).Digest(expected);
    EXPECT_EQ(ToHex(expected, sizeof(expected)), v.okm);
}

INSTANTIATE_TEST_SUITE_P(Rfc5869, HkdfVectorTest, testing::ValuesIn(VECTORS), test_vectors::IndexName());

// The middle call uses a different info so that any state it left behind would change the third
// result.
TEST(HkdfTest, ExpandLeavesTheObjectUnchanged)
{
    const auto& v = VECTORS[0];
    const HkdfSha256_32 hkdf(v.ikm.data(), v.ikm.size(), v.salt);
    unsigned char a[32], b[32], c[32];
    hkdf.Expand(v.info, a);
    hkdf.Expand(FromHex("00"), b);
    hkdf.Expand(v.info, c);
    EXPECT_EQ(ToHex(a, 32), ToHex(c, 32));
    EXPECT_NE(ToHex(a, 32), ToHex(b, 32));
}

TEST(HkdfTest, InfoOf128BytesIsAcceptedAndLongerStops)
{
    const auto& v = VECTORS[0];
    const HkdfSha256_32 hkdf(v.ikm.data(), v.ikm.size(), v.salt);
    const std::vector<unsigned char> info128(128, 0x61), info129(129, 0x61);
    unsigned char out[32];
    // Runs outside a death check, so the longest accepted info has to return normally; stopping
    // here would end the whole test program.
    hkdf.Expand(info128, out);
    EXPECT_DEATH(hkdf.Expand(info129, out), "info.size\\(\\) <= 128");
}

// The salt acts as the HMAC key during extraction, and HMAC replaces keys above its 64-byte block
// with their hash. At 65 bytes this is the shortest salt affected, and passing its SHA-256
// directly must give the same output.
TEST(HkdfTest, LongSaltIsHashedAsAnHmacKey)
{
    const std::vector<unsigned char> ikm(22, 0x0b), long_salt(65, 0x5a);
    unsigned char salt_hash[32];
    Sha256Hasher().Append(long_salt.data(), long_salt.size()).Digest(salt_hash);
    unsigned char a[32], b[32];
    HkdfSha256_32(ikm.data(), ikm.size(), long_salt).Expand({}, a);
    HkdfSha256_32(ikm.data(), ikm.size(), std::span<const unsigned char>(salt_hash)).Expand({}, b);
    EXPECT_EQ(ToHex(a, 32), ToHex(b, 32));
}

} // namespace
