/*
 * Tests how output scripts turn into destinations and back, how the hash types are derived from
 * keys and scripts, and how ComposeScript serializes its arguments. Scripts are written and
 * compared as hex, so each expectation shows the exact bytes. The table test sends each script
 * through DestinationFromScript and then ScriptForDestination and demands the same bytes again,
 * including for scripts without an address.
 */
#include <common/keys/addresstype.h>

#include <crypto/bytes/hex_base.h>
#include <crypto/hash/ripemd160.h>
#include <crypto/hash/sha256.h>
#include <consensus/serialize/hash.h>
#include <consensus/pubkey/pubkey.h>
#include <consensus/script/script.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <variant>
#include <vector>

namespace {

CScript ScriptFromHex(const char* hex)
{
    const auto bytes = HexToBytes(hex);
    return CScript{bytes.begin(), bytes.end()};
}

std::string Hex(const CScript& script) { return BytesToHex(std::span{script.data(), script.size()}); }

// Generator point, a valid key in both forms.
const char* const G_COMPRESSED = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const char* const G_UNCOMPRESSED = "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
                                   "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
// H20 and H32 are 20 and 32 bytes long, matching the push lengths 0x14 and 0x20 used in the
// templates below.
const char* const H20 = "00112233445566778899aabbccddeeff00112233";
const char* const H32 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

struct ScriptCase {
    std::string script_hex;
    size_t index;   //!< alternative expected in the destination
    bool has_address;
};

class DestinationFromScripts : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(DestinationFromScripts, ExtractsAndRebuilds)
{
    const auto& c = GetParam();
    const CScript script = ScriptFromHex(c.script_hex.c_str());
    // Starts as alternative 2, so a row expecting 0 or 1 also proves that dest is overwritten when
    // the function returns false.
    CTxDestination dest = PKHash{};
    EXPECT_EQ(DestinationFromScript(script, dest), c.has_address) << c.script_hex;
    EXPECT_EQ(dest.index(), c.index) << c.script_hex;
    EXPECT_EQ(IsValidDestination(dest), c.has_address);
    // Every destination gives back its script.
    EXPECT_EQ(Hex(ScriptForDestination(dest)), c.script_hex);
}

// Pay-to-key scripts fill alternative 1 but count as having no address, while data, empty, bare
// and multisig scripts end up in alternative 0. "51024e73" is a version 1 witness program of two
// bytes with an alternative of its own, 7, and not the general 8. In "5228" the 0x28 is a push of
// 40 bytes, the longest witness program, and "6002abcd" has version 16, the highest, with the
// shortest program of two bytes.
const ScriptCase SCRIPT_CASES[] = {
    {std::string{"76a914"} + H20 + "88ac", 2, true},
    {std::string{"a914"} + H20 + "87", 3, true},
    {std::string{"0020"} + H32, 4, true},
    {std::string{"0014"} + H20, 5, true},
    {std::string{"5120"} + H32, 6, true},
    {"51024e73", 7, true},
    {std::string{"5228"} + H20 + H20, 8, true},
    {std::string{"6002"} + "abcd", 8, true},
    {std::string{"21"} + G_COMPRESSED + "ac", 1, false},
    {std::string{"41"} + G_UNCOMPRESSED + "ac", 1, false},
    {"6a0401020304", 0, false},
    {"", 0, false},
    {"51", 0, false},
    {std::string{"5121"} + G_COMPRESSED + "51ae", 0, false},
};

INSTANTIATE_TEST_SUITE_P(Kinds, DestinationFromScripts, ::testing::ValuesIn(SCRIPT_CASES));

TEST(Destination, ContentsOfExtracted)
{
    // Shared by all the steps below, so each extraction must also replace the alternative left by
    // the one before.
    CTxDestination dest;
    ASSERT_TRUE(DestinationFromScript(ScriptFromHex((std::string{"76a914"} + H20 + "88ac").c_str()), dest));
    EXPECT_EQ(BytesToHex(std::get<PKHash>(dest)), H20);

    ASSERT_TRUE(DestinationFromScript(ScriptFromHex((std::string{"5228"} + H20 + H20).c_str()), dest));
    const auto& unknown = std::get<WitnessUnknown>(dest);
    // The version comes from the opcode: 0x52 is OP_2, hence 2.
    EXPECT_EQ(unknown.GetWitnessVersion(), 2u);
    EXPECT_EQ(BytesToHex(unknown.GetWitnessProgram()), std::string{H20} + H20);

    const CScript op_return = ScriptFromHex("6a0401020304");
    EXPECT_FALSE(DestinationFromScript(op_return, dest));
    // A script that has no destination is kept whole, which is what allows it to be rebuilt.
    EXPECT_EQ(std::get<CNoDestination>(dest).GetScript(), op_return);

    ASSERT_TRUE(DestinationFromScript(ScriptFromHex("51024e73"), dest));
    EXPECT_TRUE(std::holds_alternative<PayToAnchor>(dest));
    EXPECT_EQ(std::get<PayToAnchor>(dest), PayToAnchor{});

    const CScript p2pk = ScriptFromHex((std::string{"21"} + G_COMPRESSED + "ac").c_str());
    EXPECT_FALSE(DestinationFromScript(p2pk, dest));
    // The script's first byte 0x21 pushes 33 bytes, the size of a compressed key.
    EXPECT_EQ(BytesToHex(std::span{std::get<PubKeyDestination>(dest).GetPubKey().data(), 33}), G_COMPRESSED);
}

TEST(Destination, Hashes)
{
    const auto g = HexToBytes(G_UNCOMPRESSED);
    const CPubKey key{g};
    // Hash-160 of all 65 bytes, computed here from the two hashes.
    unsigned char sha[32], rip[20];
    // SHA-256 first, then RIPEMD-160 over its 32-byte digest.
    Sha256Hasher{}.Append(g.data(), g.size()).Digest(sha);
    Ripemd160Hasher{}.Append(sha, 32).Digest(rip);
    EXPECT_EQ(BytesToHex(PKHash{key}), BytesToHex(std::span{rip, 20}));
    EXPECT_EQ(KeyIDFromHash(PKHash{key}), key.ComputeKeyID());

    // Header 05 gives no bytes: the hash of the empty string.
    std::vector<unsigned char> bad = g;
    bad[0] = 5;
    // No Append before Digest, so this is the digest of empty input.
    Sha256Hasher{}.Digest(sha);
    Ripemd160Hasher{}.Append(sha, 32).Digest(rip);
    EXPECT_EQ(BytesToHex(PKHash{CPubKey{bad}}), BytesToHex(std::span{rip, 20}));

    const CScript script = ScriptFromHex("51");
    EXPECT_EQ(KeyIDFromHash(ScriptHash{script}), ScriptIdFromScript(script));
    unsigned char single[32];
    // The witness script hash is one SHA-256 of 32 bytes, without the RIPEMD-160 step that
    // shortens a ScriptHash to 20.
    Sha256Hasher{}.Append(script.data(), script.size()).Digest(single);
    EXPECT_EQ(BytesToHex(WitnessV0ScriptHash{script}), BytesToHex(std::span{single, 32}));
    const CKeyID id = key.ComputeKeyID();
    EXPECT_EQ(KeyIDFromHash(WitnessV0KeyHash{id}), id);
    // Building from a key ID takes over the hash as it is; hashing it again would make the two
    // sides differ.
    EXPECT_EQ(PKHash{id}, PKHash{key});
}

TEST(Destination, PubKeyScriptsAndInvalidKeys)
{
    // An invalid header gives a push of nothing.
    const CPubKey invalid;
    // 00 pushes an empty value and ac is OP_CHECKSIG.
    EXPECT_EQ(Hex(ScriptForDestination(PubKeyDestination{invalid})), "00ac");
    // A pay-to-key output whose key has the wrong length for its header is
    // no key at all.
    CTxDestination dest;
    // substr(2) drops the two hex digits of the header 02 and "04" takes their place. That header
    // announces 65 bytes, but the push still holds 33.
    const CScript odd = ScriptFromHex((std::string{"21"} + "04" + std::string(G_COMPRESSED).substr(2) + "ac").c_str());
    EXPECT_FALSE(DestinationFromScript(odd, dest));
    EXPECT_TRUE(std::holds_alternative<CNoDestination>(dest));
    // A default-constructed variant holds its first alternative, here CNoDestination.
    EXPECT_FALSE(IsValidDestination(CTxDestination{}));
    EXPECT_TRUE(IsValidDestination(PayToAnchor{}));
    EXPECT_TRUE(IsValidDestination(WitnessUnknown{3u, {1, 2}}));
}

TEST(ComposeScript, Forms)
{
    const std::vector<unsigned char> bytes{0xaa, 0xbb};
    EXPECT_EQ(Hex(ComposeScript(OP_CHECKSIG)), "ac");
    CScript inner = ScriptFromHex("5152");
    // A script argument is spliced in as it stands: 5152 appears between 63 and 68 with no length
    // byte.
    EXPECT_EQ(Hex(ComposeScript(OP_IF, inner, OP_ENDIF)), "63515268");
    // The number 32 becomes the push 01 20, whereas the byte vector gets its own length in front:
    // 02 aa bb.
    EXPECT_EQ(Hex(ComposeScript(OP_SIZE, 32, OP_EQUALVERIFY, OP_SHA256, bytes, OP_EQUAL)), "82012088a802aabb87");
    // Numbers from -1 to 16 have single-byte opcodes: 16 is 60, -1 is 4f and 0 is 00.
    EXPECT_EQ(Hex(ComposeScript(uint32_t{16})), "60");
    EXPECT_EQ(Hex(ComposeScript(int32_t{-1})), "4f");
    EXPECT_EQ(Hex(ComposeScript(0)), "00");
    // 1000 is 0x03e8, stored low byte first after its length: 02 e8 03.
    EXPECT_EQ(Hex(ComposeScript(uint32_t{1000}, OP_CHECKSEQUENCEVERIFY)), "02e803b2");
    // Script numbers keep their sign in the top bit of the last byte, so 0x80 needs an extra 00 to
    // stay positive: 02 80 00.
    EXPECT_EQ(Hex(ComposeScript(uint64_t{0x80}, OP_ADD)), "02800093");
    CScript moved = ScriptFromHex("76a9");
    const CScript built = ComposeScript(std::move(moved), bytes, OP_EQUALVERIFY);
    EXPECT_EQ(Hex(built), "76a902aabb88");
    EXPECT_TRUE(moved.empty()) << "a moved first script is taken, not copied";
    const CScript kept = ScriptFromHex("76a9");
    // Being const, kept can only be copied. The second script is appended byte for byte, without a
    // push.
    EXPECT_EQ(Hex(ComposeScript(kept, inner)), "76a95152");
    EXPECT_EQ(kept.size(), 2u) << "a copied first script stays";
    // An opcode is one byte, so 256 is the first value that does not fit.
    EXPECT_THROW(ComposeScript(static_cast<Opcode>(256)), std::runtime_error);
}

} // namespace
