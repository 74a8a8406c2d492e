/*
 * Tests the text forms of destinations, secrets and extended keys: formatting, parsing, and the
 * messages and error positions that parsing gives back. Most calls pass an AddressPrefixes table,
 * and SelectedNetworkForms then checks that the short forms agree with the table of the selected
 * chain. Texts come from published vectors or are built here by Witness and Base58CheckEncode,
 * which can wrap malformed contents in a correct checksum, so the parser gets as far as the rule
 * under test. Bad text is reported by an invalid result, while formatting an unusable key stops
 * the process.
 */
#include <common/keys/key_io.h>

#include <common/chainparams/selection.h>
#include <common/keys/base58.h>
#include <common/keys/bech32.h>
#include <common/keys/key.h>
#include <common/keys/key_ext.h>
#include <crypto/bytes/hex_base.h>
#include <test/fixtures/signing_context.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <variant>
#include <vector>

namespace {

// Fixtures of per-network prefixes: the main and the test networks' values,
// and the prefixes of the published address and extended-key vectors.
AddressPrefixes MakePrefixes(unsigned char pkh, unsigned char sh, unsigned char wif, std::vector<unsigned char> xpub,
                             std::vector<unsigned char> xprv, std::string hrp)
{
    // The Base58 prefixes sit in a table indexed by Base58Kind. Addresses and secrets take one
    // prefix byte and extended keys four.
    AddressPrefixes p;
    p.base58_prefixes[static_cast<size_t>(Base58Kind::KeyHashAddress)] = {pkh};
    p.base58_prefixes[static_cast<size_t>(Base58Kind::ScriptHashAddress)] = {sh};
    p.base58_prefixes[static_cast<size_t>(Base58Kind::WifSecret)] = {wif};
    p.base58_prefixes[static_cast<size_t>(Base58Kind::ExtPubVersion)] = std::move(xpub);
    p.base58_prefixes[static_cast<size_t>(Base58Kind::ExtPrivVersion)] = std::move(xprv);
    p.address_hrp = std::move(hrp);
    return p;
}
// Must match what SelectChainParams installs for ChainType::Main, because SelectedNetworkForms
// compares the two.
const AddressPrefixes MAIN = MakePrefixes(60, 122, 128, {0x04, 0x88, 0xB2, 0x1E}, {0x04, 0x88, 0xAD, 0xE4}, "qmtx");
// gtest has a function-like macro of the same name. It expands only when a parenthesis follows, so
// this constant must not be written directly before one.
const AddressPrefixes TEST = MakePrefixes(111, 196, 239, {0x04, 0x35, 0x87, 0xCF}, {0x04, 0x35, 0x83, 0x94}, "qz");
// Equal to TEST except for the Bech32 prefix. Base58 texts can therefore pass between the two
// networks, while Bech32 addresses cannot.
const AddressPrefixes REGTEST = MakePrefixes(111, 196, 239, {0x04, 0x35, 0x87, 0xCF}, {0x04, 0x35, 0x83, 0x94}, "zqnt");
// Shares the secret and extended-key prefixes with MAIN; the address prefixes are those of the
// published vectors.
const AddressPrefixes PUBLISHED = MakePrefixes(0, 5, 128, {0x04, 0x88, 0xB2, 0x1E}, {0x04, 0x88, 0xAD, 0xE4}, "bc");
const AddressPrefixes PUBLISHED_TEST = MakePrefixes(111, 196, 239, {0x04, 0x35, 0x87, 0xCF}, {0x04, 0x35, 0x83, 0x94}, "tb");

// The generator point of the curve, which is the public key belonging to secret 1.
const char* const G_COMPRESSED = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

// The secret is big-endian, so the 1 goes into the last byte. This is the smallest valid secret,
// and the flag chooses which public key form goes with it.
CKey KeyOne(bool compressed)
{
    std::vector<unsigned char> secret(32, 0);
    secret[31] = 1;
    CKey key;
    key.Set(secret, compressed);
    return key;
}

// Counts upwards from fill and wraps past 255, so neighbouring bytes differ and a wrong order or
// offset shows up. Bytes(20, 1) is 01, 02 and so on up to 0x14.
std::vector<unsigned char> Bytes(size_t n, unsigned char fill)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(fill + i);
    return v;
}

// Bech32 text of a witness version and program, regrouped here.
std::string Witness(bech32::Encoding enc, const std::string& hrp, int version, const std::vector<unsigned char>& program)
{
    // The version takes a 5-bit value of its own and is not packed together with the program.
    // Neither version nor length is checked, so that the tests can build addresses the parser must
    // refuse.
    std::vector<uint8_t> data{static_cast<uint8_t>(version)};
    unsigned acc = 0;
    int bits = 0;
    for (const unsigned char b : program) {
        acc = (acc << 8) | b;
        bits += 8;
        // Takes five bits at a time from the top of what is waiting. The bytes 4e 73 give 9, 25
        // and 25 with one bit left over. Used bits stay in acc, but the mask hides them and later
        // shifts push them out.
        while (bits >= 5) {
            bits -= 5;
            data.push_back((acc >> bits) & 31);
        }
    }
    // Left-over bits are filled with zeros on the right, as the parser demands: the single 1 bit
    // left from 4e 73 becomes 16. A 20-byte program is exactly 32 groups and needs no filling.
    if (bits) data.push_back((acc << (5 - bits)) & 31);
    return bech32::Bech32Encode(enc, hrp, data);
}

class KeyIoTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { test::EnsureSigningContext(); }
};

TEST_F(KeyIoTest, PublishedAddresses)
{
    const auto g = HexToBytes(G_COMPRESSED);
    const CPubKey key{g};
    EXPECT_EQ(FormatDestination(PKHash{key}, PUBLISHED), "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH");
    EXPECT_EQ(FormatDestination(WitnessV0KeyHash{key}, PUBLISHED), "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4");
    // The script hashed here is a push of the 33-byte key followed by OP_CHECKSIG; the address
    // holds only the hash of that script.
    const CScript p2pk = CScript{} << std::span{key.data(), key.size()} << OP_CHECKSIG;
    EXPECT_EQ(FormatDestination(WitnessV0ScriptHash{p2pk}, PUBLISHED_TEST),
              "tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7");
    EXPECT_EQ(FormatDestination(WitnessV1Taproot{XOnlyPubKey{std::span{g}.subspan(1)}}, PUBLISHED),
              "bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqzk5jj0");
    std::string error;
    // Index 0 is CNoDestination, the result of a failed parse.
    EXPECT_EQ(ParseDestination("BC1QW508D6QEJXTDG4C3ZJMZZTK8A5SMD8RPV4C2MZ", PUBLISHED, error).index(), 0u)
        << "checksum of another text";
    const CTxDestination upper = ParseDestination("BC1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KV8F3T4", PUBLISHED, error);
    // The failed parse above left its message in error, so this also shows that a successful parse
    // clears it.
    EXPECT_EQ(error, "");
    EXPECT_EQ(upper, CTxDestination{WitnessV0KeyHash{key}});
}

TEST_F(KeyIoTest, PublishedSecretsAndExtendedKeys)
{
    // The same secret has two texts. The compressed form carries one more payload byte, 0x01, and
    // parsing uses it to restore the flag.
    EXPECT_EQ(FormatSecret(KeyOne(false), PUBLISHED), "5HpVxvQ32HWgN8LB3RZw05u7XicxS2c3rh3oOM5pLgqqHvqkpTa");
    EXPECT_EQ(FormatSecret(KeyOne(true), PUBLISHED), "KwCfBb50ZjDjuYpUogQAkT8QzuaNhTr6oSyyl4Y7wSU48gBNtgJu");
    const CKey parsed = ParseSecret("KwCfBb50ZjDjuYpUogQAkT8QzuaNhTr6oSyyl4Y7wSU48gBNtgJu", PUBLISHED);
    EXPECT_TRUE(parsed == KeyOne(true));
    // A wrong network, a wrong kind of key or a damaged text all come back as an invalid key, so
    // callers have to check IsValid.
    EXPECT_FALSE(ParseSecret("KwCfBb50ZjDjuYpUogQAkT8QzuaNhTr6oSyyl4Y7wSU48gBNtgJu", TEST).IsValid())
        << "another network's prefix";

    // The same master as in the hardened child test of the extended-key tests, here used for its
    // text forms.
    CExtKey master;
    const auto secret = HexToBytes("e8fbcd77ff32d8be5dffe7cd951518340cae3a9a6acdbe9eeb7ee4f283f8348e");
    master.key.Set(secret, true);
    const auto cc = HexToBytes("873dff81c02f525623fd1fe5167eac3a55a049de3d314bb42ee227ffed37d508");
    std::memcpy(master.chaincode.data(), cc.data(), 32);
    const std::string xprv =
        "xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPGJxWUtg6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPHi";
    const std::string xpub =
        "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet8";
    EXPECT_EQ(FormatExtKey(master, PUBLISHED), xprv);
    EXPECT_EQ(FormatExtPubKey(master.ToExtPubKey(), PUBLISHED), xpub);
    EXPECT_EQ(ParseExtKey(xprv, PUBLISHED), master);
    EXPECT_EQ(ParseExtPubKey(xpub, PUBLISHED), master.ToExtPubKey());
    EXPECT_FALSE(ParseExtKey(xpub, PUBLISHED).key.IsValid()) << "a public key text is no private key";
    EXPECT_FALSE(ParseExtPubKey(xprv, PUBLISHED).pubkey.IsValid());
    EXPECT_FALSE(ParseExtKey(xprv, TEST).key.IsValid());
    // Dropping the last character spoils the checksum.
    EXPECT_FALSE(ParseExtKey(xprv.substr(0, xprv.size() - 1), PUBLISHED).key.IsValid());
}

TEST_F(KeyIoTest, WifPayloads)
{
    const std::vector<unsigned char> secret = Bytes(32, 0x11);
    // Puts TEST's secret prefix and the secret in front of the given tail and adds a correct
    // checksum. What is judged is then the tail alone: none means uncompressed, a single 0x01
    // means compressed, and a different or longer tail is refused.
    auto wif = [&](std::vector<unsigned char> tail) {
        std::vector<unsigned char> payload{239};
        payload.insert(payload.end(), secret.begin(), secret.end());
        payload.insert(payload.end(), tail.begin(), tail.end());
        return Base58CheckEncode(payload);
    };
    const CKey plain = ParseSecret(wif({}), TEST);
    ASSERT_TRUE(plain.IsValid());
    EXPECT_FALSE(plain.IsCompressed());
    const CKey compressed = ParseSecret(wif({0x01}), TEST);
    ASSERT_TRUE(compressed.IsValid());
    EXPECT_TRUE(compressed.IsCompressed());
    EXPECT_EQ(std::memcmp(compressed.data(), secret.data(), 32), 0);
    EXPECT_FALSE(ParseSecret(wif({0x02}), TEST).IsValid());
    EXPECT_FALSE(ParseSecret(wif({0x01, 0x01}), TEST).IsValid());
    // A secret out of range.
    std::vector<unsigned char> zero{239};
    // The prefix byte and 32 zeros have the right length, but a secret of zero lies below the
    // valid range.
    zero.resize(33, 0);
    EXPECT_FALSE(ParseSecret(Base58CheckEncode(zero), TEST).IsValid());
    EXPECT_FALSE(ParseSecret("", TEST).IsValid());
    // Round trips in both forms, on every network.
    for (const auto* params : {&MAIN, &TEST, &REGTEST}) {
        for (const bool c : {true, false}) {
            // The key is new in each run, so the round trip is not tied to one fixed secret.
            const CKey key = CKey::GenerateRandom(c);
            EXPECT_TRUE(ParseSecret(FormatSecret(key, *params), *params) == key);
        }
    }
}

// One row of the table below. The message is compared in full, and an index left empty means that
// parsing must fail.
struct ParseCase {
    std::string text;
    const char* error;                  //!< empty: valid
    std::optional<size_t> index;        //!< alternative of a valid result
};

class ParseDestinationCases : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDestinationCases, MessageAndResult)
{
    const auto& c = GetParam();
    // Starts with old text so that a valid row shows the parser emptying the message, not merely
    // leaving it alone.
    std::string error{"stale"};
    std::vector<int> positions{99};
    const CTxDestination dest = ParseDestination(c.text, TEST, error, &positions);
    EXPECT_EQ(error, c.error) << c.text;
    // A result has to agree three ways: the message, the destination itself and the yes-or-no
    // answer of IsValidDestinationText.
    if (c.index) {
        EXPECT_EQ(dest.index(), *c.index) << c.text;
        EXPECT_TRUE(IsValidDestinationText(c.text, TEST));
    } else {
        EXPECT_FALSE(IsValidDestination(dest)) << c.text;
        EXPECT_TRUE(std::holds_alternative<CNoDestination>(dest));
        EXPECT_FALSE(IsValidDestinationText(c.text, TEST));
    }
}

const ParseCase PARSE_CASES[] = {
    {Witness(bech32::Encoding::BECH32, "qz", 0, Bytes(20, 1)), "", 5},
    {Witness(bech32::Encoding::BECH32, "qz", 0, Bytes(32, 1)), "", 4},
    {Witness(bech32::Encoding::BECH32M, "qz", 1, Bytes(32, 1)), "", 6},
    {Witness(bech32::Encoding::BECH32M, "qz", 1, {0x4e, 0x73}), "", 7},
    {Witness(bech32::Encoding::BECH32M, "qz", 1, Bytes(33, 1)), "", 8},
    {Witness(bech32::Encoding::BECH32M, "qz", 16, Bytes(40, 1)), "", 8},
    {Witness(bech32::Encoding::BECH32M, "qz", 2, Bytes(2, 1)), "", 8},
    {Witness(bech32::Encoding::BECH32, "qz", 0, Bytes(21, 1)), "Invalid Bech32 v0 address program size (21 bytes), per VIP141", {}},
    {Witness(bech32::Encoding::BECH32, "qz", 0, Bytes(1, 1)), "Invalid Bech32 v0 address program size (1 byte), per VIP141", {}},
    {Witness(bech32::Encoding::BECH32M, "qz", 2, Bytes(41, 1)), "Invalid Bech32 address program size (41 bytes)", {}},
    {Witness(bech32::Encoding::BECH32M, "qz", 2, Bytes(1, 1)), "Invalid Bech32 address program size (1 byte)", {}},
    {Witness(bech32::Encoding::BECH32M, "qz", 17, Bytes(32, 1)), "Invalid Bech32 address witness version", {}},
    {Witness(bech32::Encoding::BECH32, "qz", 1, Bytes(32, 1)), "Version 1+ witness address must use Bech32m checksum", {}},
    {Witness(bech32::Encoding::BECH32M, "qz", 0, Bytes(20, 1)), "Version 0 witness address must use Bech32 checksum", {}},
    {Witness(bech32::Encoding::BECH32M, "qzz", 1, Bytes(32, 1)),
     "Invalid or unsupported prefix for Segwit (Bech32) address (expected qz, got qzz).", {}},
    {bech32::Bech32Encode(bech32::Encoding::BECH32, "qz", {}), "Empty Bech32 data section", {}},
    // 0 then one 5-bit value: 5 bits left over.
    {bech32::Bech32Encode(bech32::Encoding::BECH32, "qz", {0, 3}), "Invalid padding in Bech32 data section", {}},
    // 35 bits: 4 bytes and 3 left-over bits that are not zero.
    {bech32::Bech32Encode(bech32::Encoding::BECH32, "qz", {0, 1, 1, 1, 1, 1, 1, 1}), "Invalid padding in Bech32 data section", {}},
    {Base58CheckEncode(std::vector<unsigned char>(21, 111)), "", 2},
    {Base58CheckEncode([] { auto v = Bytes(21, 5); v[0] = 196; return v; }()), "", 3},
    {Base58CheckEncode(std::vector<unsigned char>(20, 111)), "Invalid length for Base58 address (P2PKH or P2SH)", {}},
    {Base58CheckEncode([] { auto v = Bytes(21, 5); v[0] = 60; return v; }()), "Invalid or unsupported Base58-encoded address.", {}},
    {Base58CheckEncode(std::vector<unsigned char>(22, 111)), "Invalid checksum or length of Base58 address (P2PKH or P2SH)", {}},
    {"11111111111111111111111111111111111", "Invalid checksum or length of Base58 address (P2PKH or P2SH)", {}},
    {"0OIl", "Invalid or unsupported Segwit (Bech32) or Base58 encoding.", {}},
    // The empty text is valid (empty) Base58.
    {"", "Invalid checksum or length of Base58 address (P2PKH or P2SH)", {}},
};

// gtest names these tests by row position, so a row added in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Texts, ParseDestinationCases, ::testing::ValuesIn(PARSE_CASES));

TEST_F(KeyIoTest, Bech32ErrorsAndPositions)
{
    const std::string good = Witness(bech32::Encoding::BECH32, "qz", 0, Bytes(20, 1));
    std::string error;
    std::vector<int> positions;
    // All upper case decodes; a prefix in upper case selects the Bech32 branch.
    std::string upper = good;
    // toupper is undefined for negative values, hence the cast to unsigned char first.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(ParseDestination(upper, TEST, error, &positions).index(), 5u);
    EXPECT_EQ(error, "");
    // Mixed case: the locator's message and positions.
    std::string mixed = good;
    // Position 5 has to hold a letter, since a digit has no upper case. Here it is the second
    // program character, y: after qz, the separator and the version, the bytes 01 02 start with
    // the groups 0 and 4.
    mixed[5] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[5])));
    ParseDestination(mixed, TEST, error, &positions);
    EXPECT_EQ(error, "Invalid character or mixed case");
    EXPECT_EQ(positions, std::vector<int>{5});
    // One substituted character.
    std::string typo = good;
    // Picks whichever of two valid characters is not already there, so the text always changes and
    // its alphabet stays legal.
    typo[10] = typo[10] == 'q' ? 'p' : 'q';
    ParseDestination(typo, TEST, error, &positions);
    EXPECT_EQ(error, "Invalid Bech32 checksum");
    // Positions count from 0 over the whole text, prefix and separator included.
    EXPECT_EQ(positions, std::vector<int>{10});
    // Without a positions vector only the message comes back.
    ParseDestination(typo, TEST, error, nullptr);
    EXPECT_EQ(error, "Invalid Bech32 checksum");
    // The Base58 branch leaves the positions alone.
    positions = {7};
    // The text does not begin with the network's prefix, so it is treated as Base58, and the 7 put
    // in beforehand must survive.
    ParseDestination("0OIl", TEST, error, &positions);
    EXPECT_EQ(positions, std::vector<int>{7});
}

TEST_F(KeyIoTest, OtherNetworks)
{
    const CTxDestination pkh = PKHash{uint160{Bytes(20, 3)}};
    // Test networks share their Base58 prefixes.
    std::string error;
    EXPECT_EQ(ParseDestination(FormatDestination(pkh, REGTEST), TEST, error), pkh);
    EXPECT_EQ(error, "");
    EXPECT_FALSE(IsValidDestinationText(FormatDestination(pkh, MAIN), TEST));
    // A Bech32 address of another network goes down the Base58 branch.
    const std::string main_segwit = FormatDestination(WitnessV0KeyHash{uint160{Bytes(20, 3)}}, MAIN);
    // The branch is chosen by how the text begins. This one starts with qmtx, not qz, and is read
    // as Base58; the qzz row of PARSE_CASES does start with qz and so gets the message about an
    // unsupported prefix.
    ParseDestination(main_segwit, TEST, error);
    std::vector<unsigned char> raw;
    // Which message applies depends on whether the address happens to contain a character that
    // Base58 lacks. The decoder itself is asked, so the test holds for whatever text the encoder
    // gives.
    EXPECT_EQ(error, Base58Decode(main_segwit, raw, 100) ? "Invalid checksum or length of Base58 address (P2PKH or P2SH)"
                                                        : "Invalid or unsupported Segwit (Bech32) or Base58 encoding.");
    // One with a character outside the Base58 digits ('0' or 'l').
    ParseDestination("qmtx1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq0", TEST, error);
    EXPECT_EQ(error, "Invalid or unsupported Segwit (Bech32) or Base58 encoding.");
    const std::string regtest_segwit = FormatDestination(WitnessV1Taproot{XOnlyPubKey{Bytes(32, 3)}}, REGTEST);
    ParseDestination(regtest_segwit, TEST, error);
    EXPECT_FALSE(error.empty());
    // Either Base58 message is acceptable here. The phrase searched for occurs in the
    // unsupported-prefix message but not in "Segwit (Bech32) or Base58 encoding".
    EXPECT_EQ(error.find("Segwit (Bech32) address"), std::string::npos) << error;
}

// A destination that has no address gives empty text instead of an error. For WitnessUnknown,
// versions 0 and 17 fall outside 1 to 16, and programs of 1 and 41 bytes fall outside 2 to 40; the
// last line shows that 40 is still accepted.
TEST_F(KeyIoTest, FormatWithoutAddress)
{
    EXPECT_EQ(FormatDestination(CNoDestination{}, TEST), "");
    EXPECT_EQ(FormatDestination(PubKeyDestination{CPubKey{HexToBytes(G_COMPRESSED)}}, TEST), "");
    EXPECT_EQ(FormatDestination(WitnessUnknown{0u, Bytes(20, 1)}, TEST), "");
    EXPECT_EQ(FormatDestination(WitnessUnknown{17u, Bytes(20, 1)}, TEST), "");
    EXPECT_EQ(FormatDestination(WitnessUnknown{2u, Bytes(1, 1)}, TEST), "");
    EXPECT_EQ(FormatDestination(WitnessUnknown{2u, Bytes(41, 1)}, TEST), "");
    EXPECT_NE(FormatDestination(WitnessUnknown{2u, Bytes(40, 1)}, TEST), "");
}

TEST_F(KeyIoTest, RoundTrips)
{
    std::mt19937 rng{121};
    const CPubKey key = CKey::GenerateRandom(true).DerivePubKey();
    // Parsing must return the same alternative, so the WitnessUnknown entries avoid pairs that
    // have a type of their own. Version 1 with 32 bytes, for example, would come back as
    // WitnessV1Taproot, which is why 33 bytes are used.
    const std::vector<CTxDestination> dests{
        PKHash{key},
        ScriptHash{CScript{} << OP_1},
        WitnessV0KeyHash{key},
        WitnessV0ScriptHash{CScript{} << OP_2},
        WitnessV1Taproot{XOnlyPubKey{std::span{key.data() + 1, 32}}},
        PayToAnchor{},
        WitnessUnknown{2u, Bytes(2, 9)},
        WitnessUnknown{16u, Bytes(40, 9)},
        WitnessUnknown{1u, Bytes(33, 9)},
    };
    for (const auto* params : {&MAIN, &TEST, &REGTEST}) {
        for (const auto& dest : dests) {
            const std::string text = FormatDestination(dest, *params);
            ASSERT_FALSE(text.empty());
            std::string error{"stale"};
            EXPECT_EQ(ParseDestination(text, *params, error), dest) << text;
            EXPECT_EQ(error, "");
        }
    }
    // Extended keys on each network.
    CExtKey ext;
    std::vector<std::byte> seed(32);
    for (auto& b : seed) b = static_cast<std::byte>(rng());
    ext.SetSeed(seed);
    CExtKey child;
    // Hardened child number 1. A child is used because its depth, fingerprint and child number
    // also have to survive the trip, where a master has only zeros.
    ASSERT_TRUE(ext.DeriveChild(child, 0x80000001));
    // REGTEST is left out because its extended-key prefixes equal TEST's.
    for (const auto* params : {&MAIN, &TEST}) {
        EXPECT_EQ(ParseExtKey(FormatExtKey(child, *params), *params), child);
        EXPECT_EQ(ParseExtPubKey(FormatExtPubKey(child.ToExtPubKey(), *params), *params), child.ToExtPubKey());
    }
}

// The forms without a prefix table follow the chain chosen by SelectChainParams. Each is compared
// with the explicit form, so changing a chain's prefixes means changing MAIN or REGTEST above as
// well.
TEST_F(KeyIoTest, SelectedNetworkForms)
{
    const CKey key = KeyOne(true);
    const CPubKey pub = key.DerivePubKey();
    CExtKey ext;
    const std::vector<std::byte> seed(32, std::byte{7});
    ext.SetSeed(seed);
    const CTxDestination segwit = WitnessV0KeyHash{pub};
    const CTxDestination legacy = PKHash{pub};
    // Holds references to the tables, which live as long as the program. The other table must
    // differ in its prefixes, or the checks that foreign texts are refused would fail.
    struct Network
    {
        ChainType chain;
        const AddressPrefixes& prefixes;
        const AddressPrefixes& other;
    };
    for (const Network& net :
         {Network{ChainType::Main, MAIN, REGTEST}, Network{ChainType::Regtest, REGTEST, MAIN}}) {
        // The selection stays in force until the next call, so all the short forms below in this
        // round depend on it.
        SelectChainParams(net.chain);
        EXPECT_EQ(FormatSecret(key), FormatSecret(key, net.prefixes));
        EXPECT_EQ(ParseSecret(FormatSecret(key, net.prefixes)), key);
        EXPECT_FALSE(ParseSecret(FormatSecret(key, net.other)).IsValid());
        EXPECT_EQ(FormatExtKey(ext), FormatExtKey(ext, net.prefixes));
        EXPECT_EQ(ParseExtKey(FormatExtKey(ext, net.prefixes)), ext);
        EXPECT_FALSE(ParseExtKey(FormatExtKey(ext, net.other)).key.IsValid());
        EXPECT_EQ(FormatExtPubKey(ext.ToExtPubKey()), FormatExtPubKey(ext.ToExtPubKey(), net.prefixes));
        EXPECT_EQ(ParseExtPubKey(FormatExtPubKey(ext.ToExtPubKey(), net.prefixes)), ext.ToExtPubKey());
        EXPECT_FALSE(ParseExtPubKey(FormatExtPubKey(ext.ToExtPubKey(), net.other)).pubkey.IsValid());

        for (const CTxDestination& dest : {segwit, legacy}) {
            const std::string text = FormatDestination(dest);
            EXPECT_EQ(text, FormatDestination(dest, net.prefixes));
            EXPECT_EQ(ParseDestination(text), dest);
            EXPECT_TRUE(IsValidDestinationText(text));
            std::string error{"stale"};
            EXPECT_EQ(ParseDestination(text, error), dest);
            EXPECT_EQ(error, "");
        }
        EXPECT_FALSE(IsValidDestinationText(FormatDestination(legacy, net.other)));

        // The error text and positions of a Bech32 address with one wrong character.
        std::string text = FormatDestination(segwit);
        // The last six characters of a Bech32 text are its checksum, so this damages the checksum
        // and not the program.
        const size_t at = text.size() - 3;
        text[at] = text[at] == 'q' ? 'p' : 'q';
        std::string error;
        std::vector<int> positions;
        EXPECT_EQ(ParseDestination(text, error, &positions), CTxDestination{CNoDestination{}});
        std::string expected_error;
        std::vector<int> expected_positions;
        // The explicit form supplies the expected message, which keeps its wording out of this
        // test.
        ParseDestination(text, net.prefixes, expected_error, &expected_positions);
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error, expected_error);
        EXPECT_EQ(positions, std::vector<int>{static_cast<int>(at)});
    }
}

// Formatting has no error result for keys, so an unusable one stops the process. The patterns
// match the text of the assertions and have to change along with them.
TEST_F(KeyIoTest, FormattingInvalidKeysStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(FormatSecret(CKey{}, TEST), "key.IsValid\\(\\)");
    EXPECT_DEATH(FormatExtKey(CExtKey{}, TEST), "key.size\\(\\) == 32");
    ExtPubKey uncompressed;
    // An uncompressed public key has 65 bytes, while the extended-key body has room for 33.
    uncompressed.pubkey = KeyOne(false).DerivePubKey();
    EXPECT_DEATH(FormatExtPubKey(uncompressed, TEST), "pubkey.size\\(\\) == CPubKey::COMPRESSED_SIZE");
}

} // namespace
