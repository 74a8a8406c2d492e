/*
 * Checks when a partially signed input is taken to belong to a signer, given the signer's
 * four-byte master key fingerprint. Each test builds an input, writes key origins into its ECDSA
 * or taproot key path maps, and asks whether a fingerprint occurs there. The last test starts from
 * user text instead, feeding the result of the text parser straight into the matcher, so a parse
 * failure and a mismatch both show up as no match.
 */
#include <common/script/signer_match.h>

#include <consensus/pubkey/pubkey.h>
#include <common/script/keyorigin.h>
#include <common/script/psbt.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Copies exactly four bytes, so the fingerprint must hold at least that many. The default path is
// 84'/0': the top bit marks a hardened step and 0x54 is 84.
KeyOrigin Origin(const Bytes& fingerprint, std::vector<uint32_t> path = {0x80000054, 0x80000000})
{
    KeyOrigin origin;
    std::memcpy(origin.fingerprint, fingerprint.data(), 4);
    origin.path = std::move(path);
    return origin;
}

const CPubKey KEY_A{HexToBytes("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798")};
const CPubKey KEY_B{HexToBytes("02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5")};
const XOnlyPubKey XONLY_A{HexToBytes("79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798")};

const Bytes SIGNER{0xde, 0xad, 0xbe, 0xef};
const Bytes OTHER{0x01, 0x02, 0x03, 0x04};

TEST(InputHasSignerFingerprint, NoEntriesNeverMatch)
{
    const PSBTInput input;
    EXPECT_FALSE(InputHasSignerFingerprint(SIGNER, input));
    // An empty fingerprint must not count as matching an input that has no entries.
    EXPECT_FALSE(InputHasSignerFingerprint({}, input));
}

TEST(InputHasSignerFingerprint, EcdsaEntries)
{
    PSBTInput input;
    input.MutableDetails().m_vip32_keypaths[KEY_A] = Origin(OTHER);
    EXPECT_FALSE(InputHasSignerFingerprint(SIGNER, input));
    // The second entry in key order matches; the path plays no part.
    input.MutableDetails().m_vip32_keypaths[KEY_B] = Origin(SIGNER, {});
    EXPECT_TRUE(InputHasSignerFingerprint(SIGNER, input));
    EXPECT_TRUE(InputHasSignerFingerprint(OTHER, input));
}

TEST(InputHasSignerFingerprint, TaprootOnlyEntry)
{
    PSBTInput input;
    // The ECDSA map stays empty here, so a match can come only from the taproot map, whose values
    // pair a set of leaf hashes with the origin.
    input.MutableDetails().m_taproot_vip32_keypaths[XONLY_A] = {{uint256::ONE}, Origin(SIGNER)};
    EXPECT_TRUE(InputHasSignerFingerprint(SIGNER, input));
    EXPECT_FALSE(InputHasSignerFingerprint(OTHER, input));
}

TEST(InputHasSignerFingerprint, FingerprintText)
{
    PSBTInput input;
    input.MutableDetails().m_vip32_keypaths[KEY_A] = Origin(SIGNER);
    struct
    {
        const char* text;
        bool matches;
    } const cases[] = {
        {"deadbeef", true},    {"DEADBEEF", true},    {"DeAdBeEf", true}, {"deadbe", false},
        {"deadbeef00", false}, {"deadbeeg", false},   {"", false},        {"dead beef", true},
        {"deadbee", false},    {"00deadbeef", false},
    };
    // Digits must form exactly four bytes in either case: "deadbee" has an odd digit count and
    // "deadbeef00" is five bytes. A space between byte pairs is accepted.
    for (const auto& c : cases) {
        EXPECT_EQ(InputHasSignerFingerprint(SignerFingerprintBytes(c.text), input), c.matches) << c.text;
    }
    EXPECT_TRUE(SignerFingerprintBytes("zz").empty());
    EXPECT_EQ(SignerFingerprintBytes("deadbeef"), SIGNER);
}

} // namespace
