#include <common/script/key_text_mask.h>

#include <common/chainparams/chainparams.h>
#include <common/keys/key_io.h>
#include <common/script/descriptor.h>
#include <test/fixtures/key_expressions.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using KeyTextMaskTest = test::KeyExpressionTest;

const std::string XPUB = test::VIP32_CHAIN_1[0].xpub;
const std::string XPRV = test::VIP32_CHAIN_1[0].xprv;
const std::string XPRV_CHILD = test::VIP32_CHAIN_1[3].xprv;
const std::string WIF = test::WIF_ONE_COMPRESSED;
const std::string WIF_UNCOMPRESSED = test::WIF_ONE_UNCOMPRESSED;

//! The private key texts of the test networks: a chain not selected by the
//! fixture, whose keys the parser does not take as keys at all.
struct TestNetworkKeys
{
    std::string tprv;
    std::string tpub;
    std::string wif;
    std::string wif_uncompressed;
};

TestNetworkKeys MakeTestNetworkKeys()
{
    const std::unique_ptr<const CChainParams> regtest{CChainParams::MakeRegTest({})};
    const AddressPrefixes& prefixes{regtest->Prefixes()};
    const CExtKey ext{ParseExtKey(XPRV_CHILD)};
    EXPECT_TRUE(ext.key.IsValid());
    CKey key{ParseSecret(WIF)};
    EXPECT_TRUE(key.IsValid());
    const CKey uncompressed{ParseSecret(WIF_UNCOMPRESSED)};
    return {.tprv = FormatExtKey(ext, prefixes),
            .tpub = FormatExtPubKey(ext.ToExtPubKey(), prefixes),
            .wif = FormatSecret(key, prefixes),
            .wif_uncompressed = FormatSecret(uncompressed, prefixes)};
}

//! The first 20-character piece of `secret` that `text` holds, or empty.
std::string LeakedPiece(const std::string& text, const std::string& secret)
{
    constexpr size_t PIECE{20};
    for (size_t i = 0; i + PIECE <= secret.size(); ++i) {
        const std::string piece{secret.substr(i, PIECE)};
        if (text.find(piece) != std::string::npos) return piece;
    }
    return {};
}

//! `pattern` with every "K" replaced by `key`.
std::string WithKey(const std::string& pattern, const std::string& key)
{
    std::string out;
    for (const char c : pattern) {
        if (c == 'K') {
            out += key;
        } else {
            out += c;
        }
    }
    return out;
}

// Malformed descriptors that hold a private key in different places: each
// is refused with an error text, and none of those texts holds a piece of
// the key, whatever the key's form or network.
TEST_F(KeyTextMaskTest, MalformedDescriptorsNeverQuoteTheirPrivateKeys)
{
    const TestNetworkKeys test_keys{MakeTestNetworkKeys()};
    // Lower-case patterns only: every upper-case "K" stands for the key.
    const std::vector<std::string> patterns{
        "foo(K/0/*)",               // no such function: the whole text is quoted
        "sh(wpkh(K))x",             // text after the call
        "combo(KX)",                // trailing characters on the key
        "combo(K0)",                // a trailing character outside Base58
        "combo(K!x)",               // trailing punctuation the parser does not know
        "wsh(pk(K,K))",             // two keys joined by a comma
        "pkh(K K)",                 // two keys joined by a space
        "pk(KK)",                   // two keys run together
        "KK",                       // no function at all
        "pk(K/K)",                  // a key where a path step belongs
        "pk(K/0h/K/*)",             // the same, further along the path
        "wpkh(K/<0;K>/*)",          // a key inside a multipath step
        "wpkh([K]K)",               // a key where the fingerprint belongs
        "multi(K,K)",               // a key where the threshold belongs
        "wsh(multi(1,K K))",        // two keys in one multisig argument
        "sortedmulti(1,K,Kx)",      // the second key with trailing text
        "wsh(or_d(pk(K),pkh(Kx)))", // a bad key inside a miniscript expression
        "tr(K,pk(K)x)",             // a leaf with text after its call
        "tr(musig(K,Kx))",          // a bad musig() participant
        "wpkh( K)",                 // white space before the key
        "wpkh(K )",                 // white space after it
        "rawtr(K/0/*)x",            // rawtr() with text after it
        "pkh(K/0/*/<0;1>h)",        // a key before a bad multipath step
    };
    const std::vector<std::pair<std::string, std::string>> keys{
        {"xprv", XPRV},
        {"xprv child", XPRV_CHILD},
        {"wif", WIF},
        {"wif uncompressed", WIF_UNCOMPRESSED},
        {"tprv", test_keys.tprv},
        {"test wif", test_keys.wif},
        {"test wif uncompressed", test_keys.wif_uncompressed},
    };
    for (const auto& [name, key] : keys) {
        for (const std::string& pattern : patterns) {
            const std::string text{WithKey(pattern, key)};
            SCOPED_TRACE(name + ": " + pattern);
            FlatSigningProvider provider;
            std::string error;
            const auto descs{ParseDescriptorString(text, provider, error, /*require_checksum=*/false)};
            EXPECT_TRUE(descs.empty());
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(LeakedPiece(error, key), "") << error;
        }
    }
}

// The texts of every network's private keys are masked whatever follows
// them; public keys, hex and short words stay readable.
TEST_F(KeyTextMaskTest, MasksWhatStartsLikeAPrivateKeyOnly)
{
    const TestNetworkKeys test_keys{MakeTestNetworkKeys()};
    const std::string marker{PRIVATE_KEY_MARKER};
    const std::vector<std::pair<std::string, std::string>> cases{
        {XPRV, marker},
        {test_keys.tprv, marker},
        {WIF, marker},
        {WIF_UNCOMPRESSED, marker},
        {test_keys.wif, marker},
        {test_keys.wif_uncompressed, marker},
        // A key that does not decode is still a secret.
        {XPRV + "X", marker},
        {WIF.substr(0, WIF.size() - 1), marker},
        {WIF + "0!" + WIF, marker},
        {"foo(" + XPRV + "/0/*)", "foo(" + marker + "/0/*)"},
        {"pk(" + WIF + "," + test_keys.wif + ")", "pk(" + marker + "," + marker + ")"},
        {" " + WIF + "\t", " " + marker + "\t"},
        {"[d34db33f/1h]" + XPRV + "/<0;1>/*'", "[d34db33f/1h]" + marker + "/<0;1>/*'"},
        // Public and other texts are quoted as written.
        {XPUB, XPUB},
        {test_keys.tpub, test_keys.tpub},
        {"pk(" + std::string{test::G_COMPRESSED} + ")", "pk(" + std::string{test::G_COMPRESSED} + ")"},
        {"c0ffee00c0ffee00c0ffee00", "c0ffee00c0ffee00c0ffee00"},
        {"combo(Key)", "combo(Key)"},
        {"c:pk_k(Lx)", "c:pk_k(Lx)"},
        {"xprv", "xprv"},
        {"", ""},
    };
    for (const auto& [text, masked] : cases) {
        EXPECT_EQ(MaskPrivateKeyText(text), masked) << text;
    }
}

} // namespace
