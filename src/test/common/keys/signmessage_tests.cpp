/*
 * Checks signed text messages: the hash that is signed, the compact base64 signature, and its
 * check against an address. The check recovers a public key from the signature and compares its
 * hash with the address, so each test aims at a different result code, from a bad address to a
 * signature by another key. Addresses are formatted and parsed with hand-made prefix tables
 * instead of a real network's parameters.
 */
#include <common/keys/signmessage.h>

#include <common/keys/addresstype.h>
#include <crypto/hash/sha256.h>
#include <common/keys/key.h>
#include <common/keys/key_io.h>
#include <test/fixtures/signing_context.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Fills in the three one-byte base58 prefixes and the bech32 prefix; the other entries keep their
// defaults. The secret-key prefix is the same for both tables.
AddressPrefixes Prefixes(unsigned char pkh, unsigned char sh, std::string hrp)
{
    AddressPrefixes p;
    p.base58_prefixes[static_cast<size_t>(Base58Kind::KeyHashAddress)] = {pkh};
    p.base58_prefixes[static_cast<size_t>(Base58Kind::ScriptHashAddress)] = {sh};
    p.base58_prefixes[static_cast<size_t>(Base58Kind::WifSecret)] = {128};
    p.address_hrp = std::move(hrp);
    return p;
}
const AddressPrefixes MAIN = Prefixes(60, 122, "qmtx");
const AddressPrefixes TEST = Prefixes(111, 196, "qz");

class SignMessageTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { test::EnsureSigningContext(); }
};

TEST_F(SignMessageTest, HashOfEmptyMessage)
{
    // 0x18, the 24 magic bytes, 0x00: 26 bytes, hashed twice.
    std::string bytes = "\x18" "Zarnock Signed Message:\n";
    // The zero is the length of the empty message. It is appended separately because construction
    // from a literal stops at the first null character.
    bytes.push_back('\0');
    ASSERT_EQ(bytes.size(), 26u);
    unsigned char h[32];
    Sha256Hasher hasher;
    hasher.Append(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()).Digest(h);
    // The hasher must be restarted before the second pass. Using h as both input and output works
    // because Append has taken in the bytes before Digest writes.
    hasher.Restart().Append(h, 32).Digest(h);
    EXPECT_EQ(ComputeMessageHash(""), uint256(std::span<const unsigned char>(h, 32)));
    EXPECT_NE(ComputeMessageHash("a"), ComputeMessageHash(""));
}

TEST_F(SignMessageTest, SignAndCheck)
{
    const std::string message = "Trust no one";
    for (const bool compressed : {true, false}) {
        const CKey key = CKey::GenerateRandom(compressed);
        const CPubKey pub = key.DerivePubKey();
        // The same key in its other serialization hashes to a different address. The signature
        // records which form was used, so that address must be answered with NOT_SIGNED. An
        // uncompressed key gets its counterpart by loading the secret again with the compressed
        // flag.
        CPubKey other_form = pub;
        if (compressed) {
            ASSERT_TRUE(other_form.Expand());
        } else {
            CKey flipped;
            flipped.Set(key.secret(), true);
            other_form = flipped.DerivePubKey();
        }
        std::string signature;
        ASSERT_TRUE(SignMessageCompact(key, message, signature));
        const auto raw = Base64Decode(signature);
        ASSERT_TRUE(raw);
        // One header byte for recovery, then 32 bytes each for r and s.
        EXPECT_EQ(raw->size(), 65u);
        const std::string address = FormatDestination(PKHash{pub}, MAIN);
        EXPECT_EQ(CheckSignedMessage(address, signature, message, MAIN), MessageCheckResult::OK);
        EXPECT_EQ(CheckSignedMessage(FormatDestination(PKHash{other_form}, MAIN), signature, message, MAIN),
                  MessageCheckResult::NOT_SIGNED);
        const MessageCheckResult changed = CheckSignedMessage(address, signature, message + "!", MAIN);
        // With another message, recovery normally yields some unrelated key, but it can also yield
        // none, so either result is right.
        EXPECT_TRUE(changed == MessageCheckResult::NOT_SIGNED || changed == MessageCheckResult::KEY_NOT_RECOVERED);
        // A correct signature against a witness or script-hash address.
        EXPECT_EQ(CheckSignedMessage(FormatDestination(WitnessV0KeyHash{pub}, MAIN), signature, message, MAIN),
                  MessageCheckResult::ADDRESS_WITHOUT_KEY);
        EXPECT_EQ(CheckSignedMessage(FormatDestination(ScriptHash{CScript{} << OP_1}, MAIN), signature, message, MAIN),
                  MessageCheckResult::ADDRESS_WITHOUT_KEY);
        // The address of another network's prefixes.
        EXPECT_EQ(CheckSignedMessage(FormatDestination(PKHash{pub}, TEST), signature, message, MAIN),
                  MessageCheckResult::INVALID_ADDRESS);
    }
}

TEST_F(SignMessageTest, MalformedSignatures)
{
    const CKey key = CKey::GenerateRandom(true);
    const std::string address = FormatDestination(PKHash{key.DerivePubKey()}, MAIN);
    EXPECT_EQ(CheckSignedMessage(address, "not base64!", "m", MAIN), MessageCheckResult::MALFORMED_SIGNATURE);
    // Three characters without padding are not complete base64.
    EXPECT_EQ(CheckSignedMessage(address, "abc", "m", MAIN), MessageCheckResult::MALFORMED_SIGNATURE);
    // These decode well but do not have 65 bytes, so they fail one step later, at key recovery.
    for (const size_t len : {0u, 64u, 66u}) {
        const std::vector<unsigned char> bytes(len, 0x1f);
        EXPECT_EQ(CheckSignedMessage(address, Base64Encode(bytes), "m", MAIN), MessageCheckResult::KEY_NOT_RECOVERED)
            << len;
    }
    // The address is judged first: an empty signature with a good address gave KEY_NOT_RECOVERED
    // above.
    EXPECT_EQ(CheckSignedMessage("", "", "m", MAIN), MessageCheckResult::INVALID_ADDRESS);

    std::string unchanged = "keep";
    // An empty key cannot sign, and a failed call leaves the output string as it was.
    EXPECT_FALSE(SignMessageCompact(CKey{}, "m", unchanged));
    EXPECT_EQ(unchanged, "keep");
}

TEST(SigningOutcome, Texts)
{
    EXPECT_EQ(SigningOutcomeText(SigningOutcome::OK), "No error");
    EXPECT_EQ(SigningOutcomeText(SigningOutcome::NO_PRIVATE_KEY), "Private key not available");
    EXPECT_EQ(SigningOutcomeText(SigningOutcome::SIGN_FAILED), "Sign failed");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The value 3 lies just past the last outcome.
    EXPECT_DEATH(SigningOutcomeText(static_cast<SigningOutcome>(3)), "false");
}

} // namespace
