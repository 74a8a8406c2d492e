/*
 * Checks output descriptors through their life: text is parsed, printed again, expanded into
 * scripts at a position, and inferred back from those scripts. Parse() and ParseOne() produce the
 * descriptors, while P2SH(), P2WSH() and AppendChecksum() help to build the expected values.
 * Expand() fills the provider or cache that later steps read, so it comes before inference and
 * before expansion from the cache. The last part puts private key texts into many places of a
 * descriptor and checks that error messages repeat no 12-character piece of them.
 */
#include <common/script/descriptor.h>

#include <common/chainparams/chainparams.h>
#include <common/keys/key_io.h>
#include <common/script/descriptor_checksum.h>
#include <consensus/serialize/hash.h>
#include <crypto/hash/sha256.h>
#include <test/fixtures/key_expressions.h>
#include <test/fixtures/private_key_texts.h>
#include <test/fixtures/script_test_helpers.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using script_test::Hex;
using script_test::S;

// 1G, 2G and 3G, compressed.
const std::string K1 = test::G_COMPRESSED;
const std::string K2 = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
const std::string K3 = "02f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";
const std::string X1 = K1.substr(2);
const std::string X2 = K2.substr(2);
const std::string X3 = K3.substr(2);
const std::string XPUB = test::VIP32_CHAIN_1[0].xpub;
const std::string XPRV = test::VIP32_CHAIN_1[0].xprv;

// Adds nothing to the fixture; the derived class gives these tests a suite name of their own.
class DescriptorTest : public test::KeyExpressionTest
{
};

/** Text without its "#checksum". */
std::string Strip(const std::string& text) { return text.substr(0, text.find('#')); }

// keys receives the private keys written in the text. Tests hand it back as the provider when they
// want private text or hardened derivation.
struct Parsed
{
    std::vector<std::unique_ptr<Descriptor>> descs;
    FlatSigningProvider keys;
    std::string error;
};

Parsed Parse(const std::string& text, bool require_checksum = false)
{
    Parsed parsed;
    parsed.descs = ParseDescriptorString(text, parsed.keys, parsed.error, require_checksum);
    return parsed;
}

// For texts that must give exactly one descriptor. A failure is recorded as non-fatal and null
// comes back, so callers need an ASSERT before they use the result. A multipath text ends in null
// too.
std::unique_ptr<Descriptor> ParseOne(const std::string& text)
{
    Parsed parsed = Parse(text);
    EXPECT_EQ(parsed.error, "") << text;
    EXPECT_EQ(parsed.descs.size(), 1u) << text;
    if (parsed.descs.size() != 1) return nullptr;
    return std::move(parsed.descs[0]);
}

std::string Hash160Hex(const CScript& script)
{
    return Hex(Hash160(std::span<const unsigned char>{script.data(), script.size()}));
}

std::string Sha256Hex(const CScript& script)
{
    unsigned char digest[32];
    Sha256Hasher{}.Append(script.data(), script.size()).Digest(digest);
    return Hex(std::span<const unsigned char>{digest, 32});
}

// HASH160, a 20-byte push and EQUAL around the hash of the redeem script, 23 bytes in total.
std::string P2SH(const std::string& redeem_hex) { return "a914" + Hash160Hex(S(redeem_hex)) + "87"; }
// Version 0 and a 32-byte push. The result is hex again, so P2SH(P2WSH(x)) builds the nested form,
// in which the outer hash covers the 34-byte program and not the witness script.
std::string P2WSH(const std::string& witness_hex) { return "0020" + Sha256Hex(S(witness_hex)) + ""; }

/** text with every constant key written with the origin that expansion
 *  records for it: its own fingerprint and no path. */
std::string WithOwnOrigins(const std::string& text)
{
    // Walks from delimiter to delimiter: the token in between is copied, with an origin in front
    // if it is a key, and then the delimiter itself. For "pk(K1)" the tokens are "pk" and K1, and
    // the loop ends after the closing bracket.
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const size_t end = text.find_first_of("(),{}", i);
        const std::string token = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
        // A hex token counts as a key by its length: 64 digits x-only, 66 compressed, 130
        // uncompressed. The 6a0102 in raw() is shorter and stays as it is.
        if ((token.size() == 64 || token.size() == 66 || token.size() == 130) && IsHexString(token)) {
            // An x-only key carries no parity, so its fingerprint is taken over the even form,
            // with 02 in front.
            const std::vector<unsigned char> bytes = HexToBytes(token.size() == 64 ? "02" + token : token);
            out += "[" + Hex(Hash160(std::span<const unsigned char>{bytes})).substr(0, 8) + "]";
        }
        out += token;
        // With no delimiter left, end is npos and text[end] would be out of range.
        if (end == std::string::npos) break;
        out += text[end];
        i = end + 1;
    }
    return out;
}

// weight_max assumes signatures of 72 bytes and weight of 71, each plus a length byte, which gives
// the 73 and 72 in the table. The members stay unset for descriptors that report no figures, such
// as combo() and raw().
struct Figures
{
    std::optional<int64_t> weight_max;
    std::optional<int64_t> weight;
    std::optional<int64_t> elems;
};

// An empty scripts list means that no exact bytes are given; the test then checks the shape of the
// taproot output instead.
struct ExpansionCase
{
    std::string text;
    std::vector<std::string> scripts; // at position 0
    std::optional<OutputType> type;
    Figures figures;
};

std::vector<ExpansionCase> ConstantKeyCases()
{
    const std::string p2pk1 = "21" + K1 + "ac";
    // OP_1, two key pushes of 34 bytes, OP_2 and the multisig opcode: 1 + 34 + 34 + 1 + 1 = 71
    // bytes, the script size used in the figures below.
    const std::string multi12 = "5121" + K1 + "21" + K2 + "52ae";
    const std::string wpkh3 = "0014" + Hash160Hex(S(K3));
    // Script signature bytes weigh 4 units, witness bytes 1. For wpkh() that is 73 for the
    // signature and 34 for the key, 107; sh() adds 4 * 23 for the pushed program.
    // sortedmulti(1,K2,K1) gives the script of multi(1,K1,K2) because it orders keys by their
    // bytes. combo() yields four scripts for a compressed key but two for an uncompressed one,
    // which witness programs do not allow. Taproot is counted as a key path spend, a 65-byte
    // signature and its length byte, whatever the tree holds.
    return {
        // pk: one signature element in the script signature, 4 units a byte.
        {"pk(" + K1 + ")", {p2pk1}, std::nullopt, {4 * 73, 4 * 72, 1}},
        // pkh: signature and 33-byte key.
        {"pkh(" + K2 + ")", {"76a91406afd46bcdfd22ef94ac122aa11f241244a37ecc88ac"}, OutputType::LEGACY,
         {4 * (74 + 33), 4 * (73 + 33), 2}},
        {"wpkh(" + K3 + ")", {wpkh3}, OutputType::BECH32, {107, 106, 2}},
        // sh(wpkh): the 22-byte redeem script with its push byte, then the
        // witness counted once.
        {"sh(wpkh(" + K3 + "))", {P2SH(wpkh3)}, OutputType::P2SH_SEGWIT, {4 * 23 + 107, 4 * 23 + 106, 3}},
        {"multi(1," + K1 + "," + K2 + ")", {multi12}, std::nullopt, {4 * (1 + 73), 4 * (1 + 72), 2}},
        {"sortedmulti(1," + K2 + "," + K1 + ")", {multi12}, std::nullopt, {4 * (1 + 73), 4 * (1 + 72), 2}},
        {"multi(1," + K2 + "," + K1 + ")", {"5121" + K2 + "21" + K1 + "52ae"}, std::nullopt,
         {4 * (1 + 73), 4 * (1 + 72), 2}},
        // sh(multi(2,..)): 71-byte redeem script plus a dummy and two signatures.
        {"sh(multi(2," + K1 + "," + K2 + "))",
         {P2SH("5221" + K1 + "21" + K2 + "52ae")},
         OutputType::LEGACY,
         {4 * 72 + 4 * (1 + 2 * 73), 4 * 72 + 4 * (1 + 2 * 72), 4}},
        // wsh(pk): signature, the 35-byte script and its length byte.
        {"wsh(pk(" + K1 + "))", {P2WSH(p2pk1)}, OutputType::BECH32, {73 + 35 + 1, 72 + 35 + 1, 2}},
        {"sh(wsh(pk(" + K1 + ")))",
         {P2SH(P2WSH(p2pk1))},
         OutputType::P2SH_SEGWIT,
         {4 * 35 + 73 + 35 + 1, 4 * 35 + 72 + 35 + 1, 3}},
        {"wsh(multi(1," + K1 + "," + K2 + "))", {P2WSH(multi12)}, OutputType::BECH32,
         {1 + 73 + 71 + 1, 1 + 72 + 71 + 1, 3}},
        {"combo(" + K1 + ")",
         {p2pk1, "76a914751e76e8199196d454941c45d1b3a323f1433bd688ac", "0014751e76e8199196d454941c45d1b3a323f1433bd6",
          "a914bcfeb728b584253d5f3f70bcb780e9ef218a68f487"},
         std::nullopt,
         {}},
        {"combo(" + std::string{test::G_UNCOMPRESSED} + ")",
         {"41" + std::string{test::G_UNCOMPRESSED} + "ac", "76a91491b24bf9f5288532960ac687abb035127b1d28a588ac"},
         std::nullopt,
         {}},
        {"tr(a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd)",
         {"512077aab6e066f8a7419c5ab714c12c67d25007ed55a43cadcacb4d7a970a093f11"},
         OutputType::BECH32M,
         {66, 66, 1}},
        {"tr(" + X1 + ",{pk(" + X2 + "),pk(" + X3 + ")})", {}, OutputType::BECH32M, {66, 66, 1}},
        {"tr(" + X1 + ",{pk(" + X2 + "),{multi_a(1," + X2 + "," + X3 + "),sortedmulti_a(2," + X3 + "," + X1 + ")}})",
         {},
         OutputType::BECH32M,
         {66, 66, 1}},
        {"rawtr(" + X1 + ")", {"5120" + X1}, OutputType::BECH32M, {66, 66, 1}},
        {"raw(6a0102)", {"6a0102"}, std::nullopt, {}},
        {"raw(0014751e76e8199196d454941c45d1b3a323f1433bd6)", {"0014751e76e8199196d454941c45d1b3a323f1433bd6"},
         OutputType::BECH32,
         {}},
    };
}

TEST_F(DescriptorTest, ConstantKeyExpansionTable)
{
    for (const ExpansionCase& tc : ConstantKeyCases()) {
        SCOPED_TRACE(tc.text);
        auto desc = ParseOne(tc.text);
        ASSERT_TRUE(desc);
        EXPECT_EQ(desc->ToString(), AppendChecksum(tc.text));
        EXPECT_FALSE(desc->IsRange());
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        ASSERT_TRUE(desc->Expand(0, EMPTY_SIGNING_PROVIDER, scripts, out));
        // The rows without scripts are taproot trees, whose output key depends on the hash of the
        // tree. 51 20 marks a version 1 output with a 32-byte key.
        if (!tc.scripts.empty()) {
            std::vector<std::string> got;
            for (const CScript& script : scripts)
                got.push_back(Hex(script));
            EXPECT_EQ(got, tc.scripts);
        } else {
            ASSERT_EQ(scripts.size(), 1u);
            EXPECT_EQ(Hex(scripts[0]).substr(0, 4), "5120");
            // The builder is left for signing under the output key.
            EXPECT_EQ(out.taproot_builders.count(XOnlyPubKey{std::span{scripts[0].data() + 2, 32}}), 1u);
        }
        // combo() makes scripts of different lengths, so it has no single size to report and
        // ScriptSize() must be unset.
        if (desc->IsSingleType()) {
            ASSERT_EQ(scripts.size(), 1u);
            EXPECT_EQ(desc->ScriptSize(), static_cast<int64_t>(scripts[0].size()));
        } else {
            EXPECT_EQ(desc->ScriptSize(), std::nullopt);
        }
        EXPECT_EQ(desc->GetOutputType(), tc.type);
        EXPECT_EQ(desc->MaxSatisfactionWeight(true), tc.figures.weight_max);
        EXPECT_EQ(desc->MaxSatisfactionWeight(false), tc.figures.weight);
        EXPECT_EQ(desc->MaxSatisfactionElems(), tc.figures.elems);
        // Parsing the printed text gives the same text back.
        auto again = ParseOne(desc->ToString());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->ToString(), desc->ToString());
    }
}

TEST_F(DescriptorTest, ComboProviderHoldsWitnessScript)
{
    auto desc = ParseOne("combo(" + K1 + ")");
    ASSERT_TRUE(desc);
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    ASSERT_TRUE(desc->Expand(0, EMPTY_SIGNING_PROVIDER, scripts, out));
    CScript found;
    // scripts[2] is the wpkh() output and also the redeem script of the P2SH output in scripts[3].
    // The P2SH form cannot be solved from a provider that lacks it.
    ASSERT_TRUE(out.LookupScript(ScriptIdFromScript(scripts[2]), found));
    EXPECT_EQ(found, scripts[2]);
    EXPECT_FALSE(desc->IsSingleType());
}

TEST_F(DescriptorTest, AddressDescriptorUsesNetworkPrefixes)
{
    const CScript p2pkh = S("76a914751e76e8199196d454941c45d1b3a323f1433bd688ac");
    CTxDestination dest;
    ASSERT_TRUE(DestinationFromScript(p2pkh, dest));
    const std::string address = FormatDestination(dest);
    auto desc = ParseOne("addr(" + address + ")");
    ASSERT_TRUE(desc);
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    ASSERT_TRUE(desc->Expand(0, EMPTY_SIGNING_PROVIDER, scripts, out));
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0], p2pkh);
    EXPECT_EQ(desc->ScriptSize(), 25);
    EXPECT_EQ(desc->GetOutputType(), OutputType::LEGACY);
    EXPECT_FALSE(desc->IsSolvable());
    // An address reveals no key, so there is no private form to write. The preset text shows that
    // the failing call leaves its output alone, unlike the multi() case in
    // PrivateTextAndPrivateKeys, where a failing call still writes the public text.
    std::string priv = "untouched";
    EXPECT_FALSE(desc->ToPrivateString(EMPTY_SIGNING_PROVIDER, priv));
    EXPECT_EQ(priv, "untouched");
    EXPECT_FALSE(desc->HasAllPrivateKeys(EMPTY_SIGNING_PROVIDER));
    EXPECT_TRUE(desc->CanExpandPublicly());
    EXPECT_EQ(desc->KeyExpressionCount(), 0u);
    EXPECT_EQ(Parse("addr(" + address + "x)").error, "Address is not valid");
}

TEST_F(DescriptorTest, RangedKeysExpandAtPositions)
{
    const ExtPubKey root = ParseExtPubKey(XPUB);
    ASSERT_TRUE(root.pubkey.IsValid());
    struct Case
    {
        std::string text;
        std::function<std::string(const CPubKey&)> script;
    };
    const auto hex_key = [](const CPubKey& k) { return Hex(std::span{k.data(), k.size()}); };
    const std::vector<Case> cases{
        {"pkh(" + XPUB + "/1/*)",
         [&](const CPubKey& k) { return "76a914" + Hex(Hash160(std::span{k.data(), k.size()})) + "88ac"; }},
        {"wpkh(" + XPUB + "/1/*)", [&](const CPubKey& k) { return "0014" + Hex(Hash160(std::span{k.data(), k.size()})); }},
        {"sh(wpkh(" + XPUB + "/1/*))",
         [&](const CPubKey& k) { return P2SH("0014" + Hex(Hash160(std::span{k.data(), k.size()}))); }},
        {"wsh(pk(" + XPUB + "/1/*))", [&](const CPubKey& k) { return P2WSH("21" + hex_key(k) + "ac"); }},
        {"rawtr(" + XPUB + "/1/*)", [&](const CPubKey& k) { return "5120" + hex_key(k).substr(2); }},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.text);
        auto desc = ParseOne(tc.text);
        ASSERT_TRUE(desc);
        EXPECT_TRUE(desc->IsRange());
        EXPECT_TRUE(desc->CanExpandPublicly());
        // One cache serves the three positions. Expand() writes to it and ExpandFromCache() reads
        // it, so their order inside the loop matters.
        DescriptorCache cache;
        for (const int pos : {0, 1, 7}) {
            const ExtPubKey child = test::DeriveAlong(root, {1, static_cast<uint32_t>(pos)});
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            ASSERT_TRUE(desc->Expand(pos, EMPTY_SIGNING_PROVIDER, scripts, out, &cache));
            ASSERT_EQ(scripts.size(), 1u);
            EXPECT_EQ(Hex(scripts[0]), tc.script(child.pubkey));
            // The same scripts come back from the cache alone.
            std::vector<CScript> cached;
            FlatSigningProvider cached_out;
            // No signing provider goes in here, so the keys can come only from what Expand()
            // stored in the cache.
            ASSERT_TRUE(desc->ExpandFromCache(pos, cache, cached, cached_out));
            EXPECT_EQ(cached, scripts);
        }
        // With nothing cached the call must fail and leave no partial scripts behind.
        DescriptorCache empty;
        std::vector<CScript> none;
        FlatSigningProvider none_out;
        EXPECT_FALSE(desc->ExpandFromCache(0, empty, none, none_out));
        EXPECT_TRUE(none.empty());
    }
}

TEST_F(DescriptorTest, HardenedStringFormsAndIdentity)
{
    const std::string apostrophe = "pkh([d34db33f/44'/0'/0']" + XPUB + "/1/*)";
    const std::string letter = "pkh([d34db33f/44h/0h/0h]" + XPUB + "/1/*)";
    auto a = ParseOne(apostrophe);
    auto b = ParseOne(AppendChecksum(letter));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->ToString(), AppendChecksum(apostrophe));
    EXPECT_EQ(b->ToString(), AppendChecksum(letter));
    // The argument asks for the compatibility form with apostrophes, while the canonical form
    // writes h. The id does not depend on the spelling, but it does depend on the path: other
    // differs only in the last origin step, 1h against 0h, and gets another id.
    EXPECT_EQ(a->ToString(true), AppendChecksum(apostrophe));
    EXPECT_EQ(b->ToCanonicalString(), AppendChecksum(letter));
    EXPECT_EQ(a->ToCanonicalString(), AppendChecksum(letter));
    EXPECT_EQ(ComputeDescriptorId(*a), ComputeDescriptorId(*b));
    auto other = ParseOne("pkh([d34db33f/44h/0h/1h]" + XPUB + "/1/*)");
    ASSERT_TRUE(other);
    EXPECT_NE(ComputeDescriptorId(*a), ComputeDescriptorId(*other));
}

TEST_F(DescriptorTest, PrivateTextAndPrivateKeys)
{
    Parsed parsed = Parse("multi(1," + std::string{test::WIF_ONE_COMPRESSED} + "," + K2 + ")");
    ASSERT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.descs.size(), 1u);
    const Descriptor& desc = *parsed.descs[0];
    EXPECT_EQ(desc.ToString(), AppendChecksum("multi(1," + K1 + "," + K2 + ")"));
    std::string priv;
    // One known private key is enough for success; K2 has none and is written in its public form.
    // HasAllPrivateKeys() is stricter and stays false.
    EXPECT_TRUE(desc.ToPrivateString(parsed.keys, priv));
    EXPECT_EQ(priv, AppendChecksum("multi(1," + std::string{test::WIF_ONE_COMPRESSED} + "," + K2 + ")"));
    EXPECT_FALSE(desc.HasAllPrivateKeys(parsed.keys));
    std::string none;
    // Without any private key the call reports false, yet it still fills the string with the
    // public text.
    EXPECT_FALSE(desc.ToPrivateString(EMPTY_SIGNING_PROVIDER, none));
    EXPECT_EQ(none, desc.ToString());
    FlatSigningProvider privs;
    desc.ExpandPrivate(0, parsed.keys, privs);
    EXPECT_EQ(privs.keys.size(), 1u);
    std::set<CPubKey> pubkeys;
    std::set<ExtPubKey> xpubs;
    desc.CollectPubKeys(pubkeys, xpubs);
    // Both keys of the multi() count here, the private one through its public key; extended keys
    // would go into the other set.
    EXPECT_EQ(pubkeys.size(), 2u);
    EXPECT_TRUE(xpubs.empty());
}

TEST_F(DescriptorTest, HardenedDerivationNeedsPrivateKey)
{
    // A hardened step needs the private key of the parent, which an extended public key lacks. The
    // text still parses; the failure appears at expansion and leaves scripts and out empty.
    auto pub = ParseOne("wpkh(" + XPUB + "/1h/*)");
    ASSERT_TRUE(pub);
    EXPECT_FALSE(pub->CanExpandPublicly());
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    EXPECT_FALSE(pub->Expand(0, EMPTY_SIGNING_PROVIDER, scripts, out));
    EXPECT_TRUE(scripts.empty());
    EXPECT_TRUE(out.pubkeys.empty());
    Parsed priv = Parse("wpkh(" + XPRV + "/1h/*)");
    ASSERT_EQ(priv.descs.size(), 1u);
    EXPECT_TRUE(priv.descs[0]->Expand(0, priv.keys, scripts, out));
    EXPECT_EQ(scripts.size(), 1u);
    EXPECT_TRUE(priv.descs[0]->HasAllPrivateKeys(priv.keys));
}

TEST_F(DescriptorTest, TreeTextKeepsShape)
{
    const std::string a = "pk(" + X1 + ")", b = "pk(" + X2 + ")", c = "pk(" + X3 + ")";
    // A single leaf, a pair, right-heavy and left-heavy trees, and one of three levels that uses a
    // leaf twice. Braces must come back where they stood, since {a,{b,c}} and {{a,b},c} hash to
    // different roots.
    for (const std::string& tree : {a, "{" + a + "," + b + "}", "{" + a + ",{" + b + "," + c + "}}",
                                    "{{" + a + "," + b + "}," + c + "}", "{" + a + ",{" + b + ",{" + c + "," + a + "}}}"}) {
        const std::string text = "tr(" + X1 + "," + tree + ")";
        auto desc = ParseOne(text);
        ASSERT_TRUE(desc) << text;
        EXPECT_EQ(desc->ToString(), AppendChecksum(text));
    }
}

TEST_F(DescriptorTest, UnusedProducesNoScripts)
{
    auto desc = ParseOne("unused(" + K1 + ")");
    ASSERT_TRUE(desc);
    EXPECT_FALSE(desc->ProducesScripts());
    // The vector starts with one entry, so the check for emptiness shows that Expand() clears old
    // content. Having no scripts to give counts as success.
    std::vector<CScript> scripts{CScript{}};
    FlatSigningProvider out;
    EXPECT_TRUE(desc->Expand(0, EMPTY_SIGNING_PROVIDER, scripts, out));
    EXPECT_TRUE(scripts.empty());
    EXPECT_EQ(desc->GetOutputType(), std::nullopt);
    EXPECT_EQ(desc->ScriptSize(), std::nullopt);
}

TEST_F(DescriptorTest, MultipathGivesOneDescriptorPerAlternative)
{
    // Multipath lists must have equal lengths, and keys without one are copied into each result.
    // In the tr() text, result 2 takes the third entry of both lists: /2 for the internal key and
    // /5 for the leaf. A mismatch has its own message inside multi(), between two leaves, and
    // between the internal key and the leaves.
    Parsed parsed = Parse("wsh(multi(1," + XPUB + "/<0;1>/*," + K1 + "))");
    ASSERT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.descs.size(), 2u);
    EXPECT_EQ(Strip(parsed.descs[0]->ToString()), "wsh(multi(1," + XPUB + "/0/*," + K1 + "))");
    EXPECT_EQ(Strip(parsed.descs[1]->ToString()), "wsh(multi(1," + XPUB + "/1/*," + K1 + "))");
    Parsed tr = Parse("tr(" + XPUB + "/<0;1;2>/*,{pk(" + X1 + "),pk(" + XPUB + "/<3;4;5>/*)})");
    ASSERT_EQ(tr.error, "");
    ASSERT_EQ(tr.descs.size(), 3u);
    EXPECT_EQ(Strip(tr.descs[2]->ToString()), "tr(" + XPUB + "/2/*,{pk(" + X1 + "),pk(" + XPUB + "/5/*)})");
    EXPECT_EQ(Parse("multi(1," + XPUB + "/<0;1>/*," + XPUB + "/<0;1;2>/*)").error,
              "multi(): Multipath derivation paths have mismatched lengths");
    EXPECT_EQ(Parse("tr(" + X1 + ",{pk(" + XPUB + "/<0;1>/*),pk(" + XPUB + "/<0;1;2>/*)})").error,
              "tr(): Multipath subscripts have mismatched lengths");
    EXPECT_EQ(Parse("tr(" + XPUB + "/<0;1>/*,pk(" + XPUB + "/<0;1;2>/*))").error,
              "tr(): Multipath internal key mismatches multipath subscripts lengths");
}

TEST_F(DescriptorTest, MultipathSpreadIsBounded)
{
    // 500 leaves and a 256-way key would build 128,000 key expressions.
    std::string steps;
    for (int i = 0; i < 256; ++i)
        steps += (i ? ";" : "") + std::to_string(i);
    std::string tree = "pk(" + XPUB + "/<" + steps + ">/*)";
    // Each turn wraps the tree once more, which leaves the multipath leaf 499 levels deep.
    for (int i = 1; i < 500; ++i)
        tree = "{" + tree + ",pk(" + X1 + ")}";
    Parsed parsed = Parse("tr(" + X1 + "," + tree + ")");
    // Nested deeper than allowed: first the nesting limit answers.
    EXPECT_EQ(parsed.error, "tr() supports at most 128 nesting levels");
    std::string balanced = "pk(" + XPUB + "/<" + steps + ">/*)";
    std::vector<std::string> level{balanced};
    for (int i = 1; i < 512; ++i)
        level.push_back("pk(" + X1 + ")");
    // Joins neighbours in pairs, 512, 256 and so on down to 1, which makes 9 levels and stays
    // inside the nesting limit. The number of leaves must be a power of two, or level[i + 1] would
    // run past the end. With 256 alternatives the leaves alone would need 512 * 256 = 131072 key
    // expressions, above the limit of 100000.
    while (level.size() > 1) {
        std::vector<std::string> next;
        for (size_t i = 0; i < level.size(); i += 2)
            next.push_back("{" + level[i] + "," + level[i + 1] + "}");
        level = std::move(next);
    }
    Parsed wide = Parse("tr(" + X1 + "," + level[0] + ")");
    EXPECT_TRUE(wide.descs.empty());
    EXPECT_EQ(wide.error, "Too many key expressions: more than 100000 would be built");
}

TEST_F(DescriptorTest, ParseErrors)
{
    const std::string k = K1;
    std::string keys16;
    // Sixteen keys are within the count limit of 20 but too large for sh(): 1 + 16 * 34 + 1 + 1 =
    // 547 bytes against 520.
    for (int i = 0; i < 16; ++i)
        keys16 += "," + k;
    // A refused function text of 8 characters, "combo()x", is still quoted, while one of 9,
    // "combo(1)x", is named by length and offset. The 74 characters of the longer row are
    // "combo(", 66 key digits, ")" and "x". multi(1) reports its 0 keys, not a threshold above the
    // number of keys, so the count is judged first. A threshold is plain digits: both a sign and a
    // space are refused.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"wsh(wpkh(" + k + "))", "Can only have wpkh() at top level or inside sh()"},
        {"sh(sh(pk(" + k + ")))", "Can only have sh() at top level"},
        {"tr(" + X1 + ",sh(pk(" + k + ")))", "Can only have sh() at top level"},
        {"multi(1," + k + "," + k + "," + k + "," + k + ")",
         "Cannot have 4 pubkeys in bare multisig; only at most 3 pubkeys"},
        {"sh(multi(1" + keys16 + "))", "P2SH script is too large, 547 bytes is larger than 520 bytes"},
        {"multi(0," + k + ")", "Multisig threshold cannot be 0, must be at least 1"},
        {"multi(3," + k + "," + K2 + ")", "Multisig threshold cannot be larger than the number of keys; "
                                          "threshold is 3 but only 2 keys specified"},
        {"multi(1)", "Cannot have 0 keys in multisig; must have between 1 and 20 keys, inclusive"},
        {"multi(+1," + k + ")", "Multi threshold '+1' is not valid"},
        {"multi(1 ," + k + ")", "Multi threshold '1 ' is not valid"},
        {"tr(" + X1 + ",{pk(" + X2 + ")})", "tr(): expected ',' after script expression"},
        {"tr(" + X1 + ",pk(" + X2 + "),pk(" + X3 + "))", "tr(): expected ')' after script expression"},
        {"tr(" + X1 + ",multi(1," + X2 + "))",
         "Can only have multi/sortedmulti at top level, in sh(), or in wsh()"},
        {"multi_a(1," + k + ")", "Can only have multi_a/sortedmulti_a inside tr()"},
        {"sh()", "A function is needed within P2SH"},
        {"wsh()", "A function is needed within P2WSH"},
        {"tr(" + X1 + ",)", "'' is not a valid descriptor function"},
        {"foo(1)", "'foo(1)' is not a valid descriptor function"},
        {"unused(" + XPUB + "/*)", "unused(): key cannot be ranged"},
        {"rawtr(" + X1 + "," + X2 + ")", "rawtr(): only one key expected."},
        {"raw()", "Raw script is not hex"},
        {"raw(0)", "Raw script is not hex"},
        {"combo(" + k + ")x", "<74 characters at offset 0> is not a valid descriptor function"},
        {"combo(1)x", "<9 characters at offset 0> is not a valid descriptor function"},
        {"combo()x", "'combo()x' is not a valid descriptor function"},
        {"sh(combo(" + k + "))", "Can only have combo() at top level"},
        {"wsh(addr(x))", "Can only have addr() at top level"},
        {"sh(tr(" + X1 + "))", "Can only have tr at top level"},
        {"sh(rawtr(" + X1 + "))", "Can only have rawtr at top level"},
        {"sh(unused(" + k + "))", "Can only have unused at top level"},
        {"sh(raw(00))", "Can only have raw() at top level"},
        // Trailing text after a complete expression.
        {"pk(" + k + "),pk(" + K2 + ")", "Invalid characters after descriptor"},
        {"pk(" + k + "))", "Invalid characters after descriptor"},
    };
    for (const auto& [text, error] : cases) {
        Parsed parsed = Parse(text);
        EXPECT_TRUE(parsed.descs.empty()) << text;
        EXPECT_EQ(parsed.error, error) << text;
    }
    // Inner key errors carry the function's prefix.
    Parsed bad_key = Parse("pkh(zz)");
    EXPECT_TRUE(bad_key.descs.empty());
    // rfind() with position 0 can match only at the front, so this tests for a prefix and leaves
    // the rest of the message open.
    EXPECT_EQ(bad_key.error.rfind("pkh(): ", 0), 0u) << bad_key.error;
    Parsed empty_key = Parse("multi(1," + k + ",," + K2 + ")");
    EXPECT_EQ(empty_key.error.rfind("Multi: ", 0), 0u) << empty_key.error;
    // sh() with a second expression says so.
    Parsed extra = Parse("sh(pk(" + k + "),pk(" + K2 + "))");
    EXPECT_TRUE(extra.descs.empty());
    EXPECT_EQ(extra.error, "sh(): expected ')' after script expression");
    // Checksum errors come first.
    EXPECT_TRUE(Parse("pk(" + k + ")", /*require_checksum=*/true).descs.empty());
    // Empty text is a refusal with a message, not a success without descriptors.
    EXPECT_EQ(Parse("").error, "'' is not a valid descriptor function");
}

// Text after the script inside sh() or wsh() is refused with a text that
// names the function and what was expected, never with an empty one; an
// error of the inner script still comes first.
TEST_F(DescriptorTest, TextAfterTheScriptOfShOrWshIsNamed)
{
    const std::string k = K1;
    const std::string sh_error = "sh(): expected ')' after script expression";
    const std::string wsh_error = "wsh(): expected ')' after script expression";
    // The place of the stray comma decides who reports it: behind the closing bracket of the inner
    // wsh() it belongs to sh(), in front of that bracket to wsh(). The last row has a bad key as
    // well as a stray comma, and the key error is the one reported.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"wsh(pk(" + k + "),)", wsh_error},
        {"wsh(pk(" + k + "),pk(" + K2 + "))", wsh_error},
        {"wsh(multi(1," + k + "),x)", wsh_error},
        {"sh(pk(" + k + "),)", sh_error},
        {"sh(wpkh(" + k + "),wpkh(" + K2 + "))", sh_error},
        {"sh(wsh(pk(" + k + ")),)", sh_error},
        // Inside sh() the inner wsh() names itself.
        {"sh(wsh(pk(" + k + "),))", wsh_error},
        // The inner script's own error wins.
        {"wsh(pk(zz),)", "pk(): key 'zz' is not valid"},
    };
    for (const auto& [text, error] : cases) {
        const Parsed parsed = Parse(text);
        EXPECT_TRUE(parsed.descs.empty()) << text;
        EXPECT_EQ(parsed.error, error) << text;
    }
}

TEST_F(DescriptorTest, MultisigKeyLimits)
{
    // Each key brings its own leading comma, so the strings can follow the threshold directly.
    std::string keys15, keys20, keys21;
    for (int i = 0; i < 21; ++i) {
        const std::string key = "," + XPUB + "/" + std::to_string(i);
        if (i < 15) keys15 += key;
        if (i < 20) keys20 += key;
        keys21 += key;
    }
    // Fifteen compressed keys are the most that sh() can hold: 3 + 15 * 34 = 513 bytes fit into
    // 520, and a sixteenth key would make 547. wsh() has room for the full 20 keys, so with 21 it
    // is the count that fails there.
    EXPECT_EQ(Parse("sh(multi(1" + keys15 + "))").descs.size(), 1u);
    EXPECT_EQ(Parse("wsh(multi(20" + keys20 + "))").descs.size(), 1u);
    EXPECT_EQ(Parse("wsh(multi(1" + keys21 + "))").error,
              "Cannot have 21 keys in multisig; must have between 1 and 20 keys, inclusive");
    EXPECT_EQ(Parse("multi(1," + K1 + "," + K2 + "," + K3 + ")").descs.size(), 1u);
}

TEST_F(DescriptorTest, TaprootNestingWithoutRecursion)
{
    // Each turn adds one pair of braces with a leaf on the left, so the innermost leaf ends up
    // exactly levels deep. Calls with 128 and 129 then test the limit from both sides.
    const auto nested = [](int levels) {
        std::string tree = "pk(" + X2 + ")";
        for (int i = 0; i < levels; ++i)
            tree = "{pk(" + X1 + ")," + tree + "}";
        return "tr(" + X1 + "," + tree + ")";
    };
    Parsed ok = Parse(nested(128));
    EXPECT_EQ(ok.error, "");
    ASSERT_EQ(ok.descs.size(), 1u);
    EXPECT_EQ(Strip(ok.descs[0]->ToString()), nested(128));
    EXPECT_EQ(Parse(nested(129)).error, "tr() supports at most 128 nesting levels");
    // Opening braces only: refused at the 129th.
    EXPECT_EQ(Parse("tr(" + X1 + "," + std::string(200000, '{') + ")").error,
              "tr() supports at most 128 nesting levels");
    // 32 MiB of brackets inside wsh(): scanned, never recursed into.
    const std::string deep = "wsh(" + std::string(32u << 20, '(') + ")";
    Parsed wsh = Parse(deep);
    EXPECT_TRUE(wsh.descs.empty());
    EXPECT_EQ(wsh.error, "A function is needed within P2WSH");
}

TEST_F(DescriptorTest, KeyExpressionIndexes)
{
    auto desc = ParseOne("sh(wsh(multi(1," + K1 + "," + K2 + "," + K3 + ")))");
    ASSERT_TRUE(desc);
    // Indexes start at 0, so three keys end at index 2 while the count is 3. In tr() the internal
    // key is numbered together with the two leaf keys.
    EXPECT_EQ(desc->MaxKeyExpressionIndex(), 2u);
    EXPECT_EQ(desc->KeyExpressionCount(), 3u);
    auto tr = ParseOne("tr(" + X1 + ",{pk(" + X2 + "),pk(" + X3 + ")})");
    ASSERT_TRUE(tr);
    EXPECT_EQ(tr->MaxKeyExpressionIndex(), 2u);
    EXPECT_TRUE(tr->CollectWarnings().empty());
}

// Inference: every solvable table entry comes back as its own text with the
// provider that expansion filled, and as addr()/rawtr()/raw() without it.
TEST_F(DescriptorTest, InferenceRoundTrip)
{
    // without_provider is empty for the address, "rawtr" as a marker that is completed from the
    // script, or else the expected text itself. pk() and bare multi() show their keys in the
    // script and so come back without a provider; forms that hold just a hash cannot.
    struct Case
    {
        std::string text;
        std::string without_provider; // "" for the address of the script
    };
    const std::vector<Case> cases{
        {"pk(" + K1 + ")", "pk(" + K1 + ")"},
        {"pk(" + std::string{test::G_UNCOMPRESSED} + ")", "pk(" + std::string{test::G_UNCOMPRESSED} + ")"},
        {"pkh(" + K2 + ")", ""},
        {"wpkh(" + K3 + ")", ""},
        {"sh(wpkh(" + K3 + "))", ""},
        {"multi(1," + K2 + "," + K1 + ")", "multi(1," + K2 + "," + K1 + ")"},
        {"sh(multi(2," + K1 + "," + K2 + "))", ""},
        {"wsh(pk(" + K1 + "))", ""},
        {"sh(wsh(multi(1," + K1 + "," + K2 + ")))", ""},
        {"tr(" + X1 + ")", "rawtr"},
        {"tr(" + X1 + ",{pk(" + X2 + "),{multi_a(1," + X2 + "," + X3 + "),pk(" + X3 + ")}})", "rawtr"},
        {"rawtr(" + X1 + ")", "rawtr(" + X1 + ")"},
        {"raw(6a0102)", "raw(6a0102)"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.text);
        auto desc = ParseOne(tc.text);
        ASSERT_TRUE(desc);
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        ASSERT_TRUE(desc->Expand(0, EMPTY_SIGNING_PROVIDER, scripts, out));
        ASSERT_EQ(scripts.size(), 1u);
        auto inferred = InferDescriptorFromScript(scripts[0], out);
        ASSERT_TRUE(inferred);
        // Inference takes origins from out, so constant keys come back with their own fingerprint
        // in front, which the parsed text did not have.
        EXPECT_EQ(inferred->ToString(), AppendChecksum(WithOwnOrigins(tc.text)));
        auto bare = InferDescriptorFromScript(scripts[0], EMPTY_SIGNING_PROVIDER);
        ASSERT_TRUE(bare);
        std::string expected = tc.without_provider;
        if (expected.empty()) {
            CTxDestination dest;
            ASSERT_TRUE(DestinationFromScript(scripts[0], dest));
            expected = "addr(" + FormatDestination(dest) + ")";
        } else if (expected == "rawtr") {
            // Skips the digits 5120. What remains is the tweaked output key and not X1, since the
            // script alone does not tell the internal key.
            expected = "rawtr(" + Hex(scripts[0]).substr(4) + ")";
        }
        EXPECT_EQ(bare->ToString(), AppendChecksum(expected));
    }
}

TEST_F(DescriptorTest, InferenceCarriesOrigins)
{
    auto desc = ParseOne("wpkh([d34db33f/84'/0'/0']" + XPUB + "/0/*)");
    ASSERT_TRUE(desc);
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    // Position 3 fills the wildcard, so the full path is 84h/0h/0h from the origin followed by
    // 0/3. Inference prints the derived key as a constant with that path in its origin, and with h
    // although the input used apostrophes.
    ASSERT_TRUE(desc->Expand(3, EMPTY_SIGNING_PROVIDER, scripts, out));
    const ExtPubKey child = test::DeriveAlong(ParseExtPubKey(XPUB), {0, 3});
    auto inferred = InferDescriptorFromScript(scripts[0], out);
    ASSERT_TRUE(inferred);
    EXPECT_EQ(inferred->ToString(),
              AppendChecksum("wpkh([d34db33f/84h/0h/0h/0/3]" + Hex(std::span{child.pubkey.data(), 33}) + ")"));
}

TEST_F(DescriptorTest, InferenceFallbacks)
{
    // A bare multisig with a hybrid key has no address: raw().
    const std::string hybrid = "06" + std::string{test::G_UNCOMPRESSED}.substr(2);
    const CScript bare = S("5141" + hybrid + "21" + K2 + "52ae");
    EXPECT_EQ(InferDescriptorFromScript(bare, EMPTY_SIGNING_PROVIDER)->ToString(),
              AppendChecksum("raw(" + Hex(bare) + ")"));
    // An uncompressed key inside wsh() is refused: the address shows.
    auto desc = ParseOne("wsh(pk(" + K1 + "))");
    ASSERT_TRUE(desc);
    FlatSigningProvider provider;
    const CScript uncompressed_pk = S("41" + std::string{test::G_UNCOMPRESSED} + "ac");
    // The script is put into the provider by hand because wsh() does not accept an uncompressed
    // key in a parsed descriptor. If it were missing, the address would show for lack of a script
    // and the key would not be tested.
    provider.scripts.emplace(ScriptIdFromScript(uncompressed_pk), uncompressed_pk);
    const CScript p2wsh = S(P2WSH(Hex(uncompressed_pk)));
    CTxDestination dest;
    ASSERT_TRUE(DestinationFromScript(p2wsh, dest));
    EXPECT_EQ(InferDescriptorFromScript(p2wsh, provider)->ToString(),
              AppendChecksum("addr(" + FormatDestination(dest) + ")"));
    // A taproot output key off the curve: addr().
    const std::string off_curve(64, 'f');
    const CScript bad_tr = S("5120" + off_curve);
    ASSERT_TRUE(DestinationFromScript(bad_tr, dest));
    EXPECT_EQ(InferDescriptorFromScript(bad_tr, EMPTY_SIGNING_PROVIDER)->ToString(),
              AppendChecksum("addr(" + FormatDestination(dest) + ")"));
}

// ---- Private keys in error texts ------------------------------------------

//! Private key texts of every kind: WIF compressed and not, and extended, of
//! the main network (the selected one, so the sound ones are keys to the
//! parser) and of the test networks (no keys to the parser at all). Fresh
//! keys every run, next to the fixture's fixed ones.
std::vector<test::PrivateKeyText> SecretTexts()
{
    std::vector<test::PrivateKeyText> secrets{
        {"xprv", XPRV},
        {"xprv child", test::VIP32_CHAIN_1[3].xprv},
        {"wif", test::WIF_ONE_COMPRESSED},
        {"wif uncompressed", test::WIF_ONE_UNCOMPRESSED},
    };
    // The temporary list lives until the loop ends, and its elements can be moved out because
    // nothing reads them afterwards.
    for (test::PrivateKeyText& secret : test::EncodedPrivateKeyTexts())
        secrets.push_back(std::move(secret));
    return secrets;
}

//! The first 12-character piece of `secret` that `text` holds, or empty.
std::string LeakedPiece(const std::string& text, const std::string& secret)
{
    return test::LeakedPiece(text, secret, 12);
}

//! `pattern` with every "@" replaced by `key`.
std::string WithKey(const std::string& pattern, const std::string& key)
{
    std::string out;
    // One pass over the pattern with a separate output, so an "@" inside key, which random bytes
    // can contain, is copied and not replaced again.
    for (const char c : pattern) {
        if (c == '@') {
            out += key;
        } else {
            out += c;
        }
    }
    return out;
}

//! Descriptors with a key ("@") in every place a text can stand: each
//! function that takes a key, miniscript, musig(), origins, paths,
//! thresholds, an unknown function, no function at all, and keys with
//! trailing characters, run together or joined by other bytes.
const std::vector<std::string> KEY_PLACES{
    "@",
    "@@",
    "foo(@/0/*)",
    "foo(@",
    "sh(foo(@))",
    "tr(" + X1 + ",foo(@))",
    "pk(@)",
    "pk(@@)",
    "pk(@/@)",
    "pk(@/0h/@/*)",
    "pkh(@)",
    "pkh(@ @)",
    "wpkh(@/0/*)",
    "wpkh(@/<0;@>/*)",
    "wpkh([@]@)",
    "combo(@)",
    "combo(@X)",
    "combo(@0)",
    "combo(@!x)",
    "sh(wpkh(@))",
    "wsh(pk(@))",
    "wsh(pk(@,@))",
    "multi(1,@)",
    "multi(@,@)",
    "sortedmulti(1," + K1 + ",@)",
    "sortedmulti(1,@,@x)",
    "wsh(multi(1,@ @))",
    "multi(@," + K1 + ")",
    "tr(@)",
    "tr(" + X1 + ",pk(@))",
    "tr(" + X1 + ",multi_a(1,@))",
    "tr(@,pk(@)x)",
    "tr(musig(@," + K1 + "))",
    "tr(musig(@,@x))",
    "rawtr(@)",
    "rawtr(@/0/*)x",
    "unused(@)",
    "wsh(or_d(pk(@),pkh(@)))",
    "wsh(or_d(pk(@),pkh(@x)))",
    "wsh(and_v(v:pk(@),older(1)))",
    "pk(" + XPUB + "/@)",
    "pk(" + XPUB + "/0h/@/*)",
    "wpkh(" + XPUB + "/<0;@>/*)",
    "wpkh([@]" + XPUB + ")",
    "wpkh([d34db33f/@]" + XPUB + ")",
    "wpkh([d34db33f/<0;@>]" + XPUB + ")",
    "pkh(@/0/*/<0;1>h)",
    "sh(wpkh(@))x",
    "wpkh( @)",
    "wpkh(@ )",
};

// A text that parses has no error to examine and returns at once. refused counts the others, so
// callers can tell whether enough errors were examined. The key passed in is the complete one,
// even where the text holds a shortened copy.
void ExpectNoPieceInError(const std::string& text, const std::string& key, size_t& refused)
{
    FlatSigningProvider provider;
    std::string error;
    const auto descs{ParseDescriptorString(text, provider, error, /*require_checksum=*/false)};
    if (!descs.empty()) return;
    ++refused;
    // An empty error would pass the piece check without showing anything.
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_EQ(LeakedPiece(error, key), "") << error;
}

// The cases found from outside: a key right after another byte ("=", ".", a
// hex word run into it, a no-break or a zero-width space, any other byte),
// a key that lost its first or last character, and keys as they are, in
// every place: no error text holds a 12-character piece of any of them.
TEST_F(DescriptorTest, ErrorsNeverHoldAPieceOfAPrivateKey)
{
    // Thirteen prefixes, from none at all to multi-byte characters. With the three variants of a
    // key they make 39 texts for each key and place.
    const std::vector<std::string> before{
        "", "=", ".", "deadbeef", "0", "x", "\xc2\xa0", "\xe2\x80\x8b", "\x7f", "\x80", "\xff", "\x01", " "};
    size_t refused{0};
    size_t tried{0};
    for (const test::PrivateKeyText& secret : SecretTexts()) {
        const std::string& key{secret.text};
        // The key as it is, without its first character, and without its last. A piece of a
        // shortened key is also a piece of the full one, so the comparison with key covers the
        // three variants.
        for (const std::string& variant : {key, key.substr(1), key.substr(0, key.size() - 1)}) {
            for (const std::string& prefix : before) {
                for (const std::string& place : KEY_PLACES) {
                    const std::string text{WithKey(place, prefix + variant)};
                    SCOPED_TRACE(secret.name + ": " + text);
                    ExpectNoPieceInError(text, key, refused);
                    ++tried;
                }
            }
        }
    }
    // Nearly every text is refused: the check above looked at errors.
    EXPECT_GT(refused, tried * 9 / 10);
}

// The same with random bytes, of any value, right before and after a real
// key of each network and kind, in a random place.
TEST_F(DescriptorTest, ErrorsNeverHoldAPieceOfAPrivateKeyAmidRandomBytes)
{
    // The seed differs from run to run but goes into the trace, so a failing sequence of places
    // and bytes can be produced again.
    const unsigned seed{std::random_device{}()};
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng{seed};
    // Gives 0 to most bytes, both ends included. The values are drawn as int and then cast,
    // because the standard distribution is not defined for char.
    const auto random_bytes = [&rng](size_t most) {
        std::string bytes(std::uniform_int_distribution<size_t>{0, most}(rng), '\0');
        for (char& c : bytes)
            c = static_cast<char>(std::uniform_int_distribution<int>{0, 255}(rng));
        return bytes;
    };
    size_t refused{0};
    size_t tried{0};
    for (const test::PrivateKeyText& secret : SecretTexts()) {
        for (int round = 0; round < 400; ++round) {
            const std::string& place{
                KEY_PLACES[std::uniform_int_distribution<size_t>{0, KEY_PLACES.size() - 1}(rng)]};
            const std::string text{WithKey(place, random_bytes(4) + secret.text + random_bytes(4))};
            // Names the place and not the full text, which can hold unprintable bytes.
            SCOPED_TRACE(secret.name + ": " + place);
            ExpectNoPieceInError(text, secret.text, refused);
            ++tried;
        }
    }
    // Multiplying before dividing avoids early rounding. With 400 rounds per key, more than 360
    // refusals per key are needed on average.
    EXPECT_GT(refused, tried * 9 / 10);
}

// How the errors name a key text now: by its length and its offset in the
// descriptor; short texts are quoted as before.
TEST_F(DescriptorTest, ErrorsNameLongTextsByPlace)
{
    const std::string wif{test::WIF_ONE_COMPRESSED};
    // Offsets count from the start of the whole descriptor. In the wsh(multi()) row,
    // "wsh(multi(1," has 12 characters, the first key 66 and the comma 1, so the bad key begins at
    // 79; its 112 characters are the "x" and the 111 of the extended key. In the path row, 5 + 111
    // + 3 gives 119. The stray characters in front belong to the token, so they are part of its
    // length.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"wpkh(=" + XPRV + ")", "wpkh(): key <112 characters at offset 5> is not valid"},
        {"pk(." + wif + ")", "pk(): key <53 characters at offset 3> is not valid"},
        {"pkh(deadbeef" + wif + ")", "pkh(): key <60 characters at offset 4> is not valid"},
        {"combo(" + wif.substr(1) + ")", "combo(): key <51 characters at offset 6> is not valid"},
        {"wsh(multi(1," + K1 + ",x" + XPRV + "))", "Multi: key <112 characters at offset 79> is not valid"},
        {"wpkh(" + XPUB + "/0/x" + wif + ")",
         "wpkh(): Key path value <53 characters at offset 119> is not a valid uint32"},
        {"multi(" + wif + "," + K1 + ")", "Multi threshold <52 characters at offset 6> is not valid"},
        {"foo(" + wif + ")", "<57 characters at offset 0> is not a valid descriptor function"},
        {"sh(foo(" + wif + "))", "A function is needed within P2SH"},
        {"tr(" + X1 + ",foo(" + wif + "))",
         "<57 characters at offset 68> is not a valid descriptor function"},
        // Bytes outside the descriptor alphabet are refused before any key.
        {"wpkh(\xc2\xa0" + XPRV + ")", "Invalid characters in payload"},
        {"wpkh(" + XPRV + " )", "wpkh(): Key <112 characters at offset 5> is invalid due to whitespace"},
        {"wpkh([" + wif + "]" + XPUB + ")",
         "wpkh(): Fingerprint is not 4 bytes (52 characters instead of 8 characters)"},
        {"wpkh([d34db33f/<0;1;2;3>]" + XPUB + ")", "wpkh(): Key path value <9 characters at offset 15> "
                                                   "specifies multipath in a section where multipath is "
                                                   "not allowed"},
        {"pk(02" + std::string(64, '0') + ")", "pk(): Pubkey <66 characters at offset 3> is invalid"},
        // Short texts as written.
        {"pk(=xyz)", "pk(): key '=xyz' is not valid"},
        {"wpkh(" + XPUB + "/x1)", "wpkh(): Key path value 'x1' is not a valid uint32"},
        {"multi(x,1)", "Multi threshold 'x' is not valid"},
        {"wpkh([d34db33g]" + XPUB + ")", "wpkh(): Fingerprint 'd34db33g' is not hex"},
        {"bar(12)", "'bar(12)' is not a valid descriptor function"},
    };
    for (const auto& [text, error] : cases) {
        EXPECT_EQ(Parse(text).error, error) << text;
    }
}

} // namespace
