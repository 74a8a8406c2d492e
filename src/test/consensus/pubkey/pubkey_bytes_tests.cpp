/*
 * Checks that PubKeyBytes gives back exactly the bytes a valid key was built from, 33 or 65 as the
 * header implies, and an empty result for an invalid key.
 */
#include <consensus/pubkey/pubkey_bytes.h>

#include <crypto/bytes/hex_base.h>
#include <consensus/pubkey/pubkey.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string G_X = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string G_Y = "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";

TEST(PubKeyBytes, LengthFollowsTheHeader)
{
    for (const std::string& hex : {"02" + G_X, "03" + G_X, "04" + G_X + G_Y, "06" + G_X + G_Y, "07" + G_X + G_Y}) {
        const CPubKey key{HexToBytes(hex)};
        ASSERT_TRUE(key.IsValid()) << hex;
        EXPECT_EQ(BytesToHex(PubKeyBytes(key)), hex);
    }
}

TEST(PubKeyBytes, InvalidKeyHasNoBytes)
{
    EXPECT_TRUE(PubKeyBytes(CPubKey{}).empty());
    EXPECT_TRUE(PubKeyBytes(CPubKey{HexToBytes("05" + G_X)}).empty());
    // Header 02 implies 33 bytes but 34 are given, so the key is rejected whole rather than cut
    // short.
    EXPECT_TRUE(PubKeyBytes(CPubKey{HexToBytes("02" + G_X + "00")}).empty()) << "length not the header's";
}

} // namespace
