/*
 * Pins texts and byte constants shared across the program, so that an accidental edit to one of
 * them fails a test.
 */
#include <gtest/gtest.h>

#include <crypto/hash/sha256.h>
#include <util/names/shared_texts.h>

#include <array>
#include <string>
#include <vector>

namespace {

TEST(SharedTextsTest, Texts)
{
    EXPECT_EQ(CURRENCY_UNIT, "KZQ");
    EXPECT_EQ(CURRENCY_ATOM, "pel");
    EXPECT_EQ(ADDR_PREFIX_UNIX, "unix:");
    EXPECT_EQ(SETTINGS_WARNING_KEY, "_warning_");
    EXPECT_EQ(COOKIEAUTH_USER, "__cookie__");
    EXPECT_EQ(OUTPUT_TYPE_STRING_LEGACY, "legacy");
    EXPECT_EQ(OUTPUT_TYPE_STRING_P2SH_SEGWIT, "p2sh-segwit");
    EXPECT_EQ(OUTPUT_TYPE_STRING_BECH32, "bech32");
    EXPECT_EQ(OUTPUT_TYPE_STRING_BECH32M, "bech32m");
    EXPECT_EQ(OUTPUT_TYPE_STRING_UNKNOWN, "unknown");
}

TEST(SharedTextsTest, MessageSigningMagic)
{
    // The line break counts: 23 visible characters and the newline make 24.
    EXPECT_EQ(MessageSigningMagic.size(), 24U);
    EXPECT_EQ(MessageSigningMagic, "Zarnock Signed Message:\n");
}

TEST(SharedTextsTest, PayToAnchorProgram)
{
    EXPECT_EQ(PayToAnchorProgram, (std::vector<unsigned char>{0x4e, 0x73}));
}

TEST(SharedTextsTest, MuSigChainCodeIsHashOfItsTag)
{
    const std::string tag{"MuSig2MuSig2MuSig2"};
    std::array<unsigned char, 32> digest;
    // The constant is recomputed from its tag instead of being written out again. The hash covers
    // the 18 characters of the tag without a terminating zero, as size() doesn't count it.
    Sha256Hasher{}.Append(reinterpret_cast<const unsigned char*>(tag.data()), tag.size()).Digest(digest.data());
    EXPECT_EQ(MUSIG_CHAINCODE, digest);
}

} // namespace
