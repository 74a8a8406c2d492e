/*
 * Checks miniscript expressions inside wsh() and tr() on the way from text to script and back. The
 * descriptor tests parse a string with Parse(), then compare the printed text, the expanded
 * scripts, the warnings or the refusal message with expected values. Expansion fills a signing
 * provider, and inference needs that provider to turn an output script back into miniscript, so it
 * runs after Expand(). The last test goes below the descriptor layer and drives the miniscript
 * text parser directly through a KeyParser.
 */
#include <common/script/descriptor.h>

#include <common/keys/key_io.h>
#include <common/script/descriptor_checksum.h>
#include <common/script/descriptor_miniscript.h>
#include <common/script/miniscript_text.h>
#include <common/script/taproot.h>
#include <consensus/serialize/hash.h>
#include <crypto/hash/sha256.h>
#include <test/fixtures/key_expressions.h>
#include <test/fixtures/script_test_helpers.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using script_test::Hex;
using script_test::S;

const std::string A = test::G_COMPRESSED;
const std::string B = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
const std::string C = "02f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";
// Without the two-digit parity prefix, 64 digits remain: the x-only form of the keys for tr().
const std::string XA = A.substr(2), XB = B.substr(2), XC = C.substr(2);
const std::string XPUB = test::VIP32_CHAIN_1[0].xpub;
// A 32-byte hash in lower case, because hash digits are printed in lower case and upper-case ones
// would not come back as written.
const std::string H32 = std::string(64, 'a');

using MiniscriptDescriptorTest = test::KeyExpressionTest;

struct Parsed
{
    std::vector<std::unique_ptr<Descriptor>> descs;
    FlatSigningProvider keys;
    std::string error;
};

// Passes false for the checksum requirement, so the tables can hold texts without a "#" suffix. A
// multipath text fills descs with one entry per alternative and a refused one leaves it empty,
// which is why callers check the size before using descs[0].
Parsed Parse(const std::string& text)
{
    Parsed parsed;
    parsed.descs = ParseDescriptorString(text, parsed.keys, parsed.error, false);
    return parsed;
}

// Without a "#", find() gives npos and substr() returns the whole text.
std::string Strip(const std::string& text) { return text.substr(0, text.find('#')); }

// CScript puts the length in front of the bytes, so a 33-byte key becomes 21 followed by its 66
// digits.
std::string Push(const std::string& hex) { return Hex(CScript{} << HexToBytes(hex)); }

// sat_size counts each element with its length byte: 73 is a signature of up to 72 bytes, 33 a
// 32-byte preimage, and 1 an empty element in place of a signature. The witness script is left out
// of sat_size and added by the test, but elems includes it.
struct WshCase
{
    std::string miniscript; // canonical text inside wsh()
    std::string witness;    // witness script hex
    int64_t sat_size;       // largest witness of the inner script
    int64_t elems;          // witness elements, witness script included
};

TEST_F(MiniscriptDescriptorTest, WitnessScriptsAndFigures)
{
    // The dearest branch decides the figures. The or_d row costs most through B: an empty element
    // for A and a signature for B, 1 + 73, and three elements with the script. Numbers in scripts
    // are little-endian with a sign bit, so 144, or 0x90, needs a second byte and becomes 9000,
    // while 1008, or 0x03f0, becomes f003.
    const std::vector<WshCase> cases{
        {"and_v(v:pk(" + A + "),pk(" + B + "))", Push(A) + "ad" + Push(B) + "ac", 2 * 73, 3},
        {"thresh(2,pk(" + A + "),s:pk(" + B + "),s:pk(" + C + "))",
         Push(A) + "ac7c" + Push(B) + "ac937c" + Push(C) + "ac935287", 2 * 73 + 1, 4},
        {"or_d(pk(" + A + "),and_v(v:pk(" + B + "),older(144)))",
         Push(A) + "ac7364" + Push(B) + "ad029000b268", 1 + 73, 3},
        {"and_v(v:sha256(" + H32 + "),pk(" + A + "))", "82012088a820" + H32 + "88" + Push(A) + "ac", 33 + 73, 3},
        {"and_b(pk(" + A + "),s:pk(" + B + "))", Push(A) + "ac7c" + Push(B) + "ac9a", 2 * 73, 3},
        {"andor(pk(" + A + "),older(1008),pk(" + B + "))", Push(A) + "ac642102" + B.substr(2) + "ac6702f003b268",
         1 + 73, 3},
    };
    for (const WshCase& tc : cases) {
        const std::string text = "wsh(" + tc.miniscript + ")";
        SCOPED_TRACE(text);
        Parsed parsed = Parse(text);
        ASSERT_EQ(parsed.error, "");
        ASSERT_EQ(parsed.descs.size(), 1u);
        const Descriptor& desc = *parsed.descs[0];
        EXPECT_EQ(desc.ToString(), AppendChecksum(text));
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        // Public keys are enough to expand, hence the empty provider. out receives the witness
        // script and the keys, on which the lookup and the inference below depend.
        ASSERT_TRUE(desc.Expand(0, EMPTY_SIGNING_PROVIDER, scripts, out));
        ASSERT_EQ(scripts.size(), 1u);
        const CScript witness = S(tc.witness);
        EXPECT_EQ(scripts[0], ScriptForDestination(WitnessV0ScriptHash(witness)));
        CScript stored;
        ASSERT_TRUE(out.LookupScript(ScriptIdFromScript(witness), stored));
        EXPECT_EQ(Hex(stored), tc.witness);
        // Witness: the satisfaction, the script and its length byte.
        const int64_t weight = tc.sat_size + static_cast<int64_t>(witness.size()) + 1;
        // For the first row this is 146 + 70 + 1 = 217. One length byte is enough because the
        // scripts stay below 253 bytes; the longest, for thresh, has 111. The flag makes no
        // difference to miniscript, although it does to a plain wsh(pk()).
        EXPECT_EQ(desc.MaxSatisfactionWeight(true), weight);
        EXPECT_EQ(desc.MaxSatisfactionWeight(false), weight);
        EXPECT_EQ(desc.MaxSatisfactionElems(), tc.elems);
        EXPECT_EQ(desc.GetOutputType(), OutputType::BECH32);
        EXPECT_TRUE(desc.IsSolvable());
        // Inference gives the text back, keys with the origins expansion filed.
        auto inferred = InferDescriptorFromScript(scripts[0], out);
        ASSERT_TRUE(inferred);
        std::string expected = text;
        for (const std::string& key : {A, B, C}) {
            const std::string fp = Hex(Hash160(std::span<const unsigned char>{HexToBytes(key)})).substr(0, 8);
            // The inserted origin has 10 characters, so the key now starts at pos + 10 and the
            // search resumes beyond its end. Resuming at or before the key's new start would find
            // the same key again and loop without end.
            for (size_t pos = expected.find(key); pos != std::string::npos; pos = expected.find(key, pos + 11 + key.size()))
                expected.insert(pos, "[" + fp + "]");
        }
        EXPECT_EQ(inferred->ToString(), AppendChecksum(expected));
    }
}

TEST_F(MiniscriptDescriptorTest, TapscriptLeaves)
{
    const std::string leaf = "and_v(v:pk(" + XB + "),pk(" + XC + "))";
    const std::string text = "tr(" + XA + "," + leaf + ")";
    Parsed parsed = Parse(text);
    ASSERT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.descs.size(), 1u);
    EXPECT_EQ(parsed.descs[0]->ToString(), AppendChecksum(text));
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    ASSERT_TRUE(parsed.descs[0]->Expand(0, EMPTY_SIGNING_PROVIDER, scripts, out));
    ASSERT_EQ(scripts.size(), 1u);
    // The output script is 51 20 followed by the 32-byte output key, so the key starts at byte 2.
    const XOnlyPubKey output{std::span{scripts[0].data() + 2, 32}};
    ASSERT_EQ(out.taproot_builders.count(output), 1u);
    const auto leaves = out.taproot_builders.at(output).ListLeafTuples();
    ASSERT_EQ(leaves.size(), 1u);
    // Element 2 of a leaf tuple is the script. An x-only key is pushed with 20 where a compressed
    // one takes 21, and ad is the verifying form of ac that v: produces.
    EXPECT_EQ(Hex(std::get<2>(leaves[0])), "20" + XB + "ad20" + XC + "ac");
    // Keys are filed under the hash of their x-only form.
    const CKeyID xonly_id{Hash160(std::span<const unsigned char>{HexToBytes(XB)})};
    EXPECT_EQ(out.pubkeys.count(xonly_id), 1u);
    auto inferred = InferDescriptorFromScript(scripts[0], out);
    ASSERT_TRUE(inferred);
    // A fallback to rawtr() would start with "raw" and fail here; the second check shows that the
    // leaf was read as miniscript.
    EXPECT_EQ(Strip(inferred->ToString()).substr(0, 3), "tr(");
    EXPECT_NE(inferred->ToString().find("and_v(v:pk("), std::string::npos);
    // pkh() inside tr() is miniscript and hashes the x-only key.
    Parsed pkh = Parse("tr(" + XA + ",pkh(" + XB + "))");
    ASSERT_EQ(pkh.error, "");
    ASSERT_EQ(pkh.descs.size(), 1u);
}

TEST_F(MiniscriptDescriptorTest, RefusalTexts)
{
    // An expression that parses but breaks the type rules "is invalid": and_b needs a wrapped
    // second argument such as s:pk(B). A well-typed one that fails a further check "is not sane",
    // and the message names the failing part, here the inner and_v of the two timelocks. Text that
    // does not parse, such as vv: or older(0), gets the general function error. 4194314 is 2^22 +
    // 10, and bit 22 marks a time-based lock, so it clashes with older(10), which counts blocks.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"wsh(and_b(pk(" + A + "),pk(" + B + ")))", "and_b(pk(" + A + "),pk(" + B + ")) is invalid"},
        {"wsh(older(10))", "older(10) is not sane: witnesses without signature exist"},
        {"wsh(or_d(sha256(" + H32 + "),pk(" + A + ")))",
         "or_d(sha256(" + H32 + "),pk(" + A + ")) is not sane: malleable witnesses exist"},
        {"wsh(and_v(v:pk(" + A + "),and_v(v:older(10),older(4194314))))",
         "and_v(v:older(10),older(4194314)) is not sane: contains mixes of timelocks expressed in blocks and "
         "seconds"},
        {"wsh(and_v(v:pk(" + A + "),pk(" + A + ")))",
         "and_v(v:pk(" + A + "),pk(" + A + ")) is not sane: contains duplicate public keys"},
        {"tr(" + XA + ",and_v(v:pk(" + XB + "),pk(" + XB + ")))",
         "and_v(v:pk(" + XB + "),pk(" + XB + ")) is not sane: contains duplicate public keys"},
        {"and_v(v:pk(" + A + "),pk(" + B + "))", "Miniscript expressions can only be used in wsh or tr."},
        {"sh(and_v(v:pk(" + A + "),pk(" + B + ")))", "Miniscript expressions can only be used in wsh or tr."},
        {"wsh(and_v(vv:pk(" + A + "),pk(" + B + ")))", "A function is needed within P2WSH"},
        {"tr(" + XA + ",and_v(v:multi(1," + XB + "),pk(" + XC + ")))",
         // A leaf of 151 characters after "tr(", the 64 digits and ",".
         "<151 characters at offset 68> is not a valid descriptor function"},
        {"wsh(and_v(v:multi_a(1," + B + "),pk(" + C + ")))", "A function is needed within P2WSH"},
        {"wsh(and_v(v:pk(" + A + "),older(0)))", "A function is needed within P2WSH"},
        {"wsh(and_v(v:pk(" + A + "),older(2147483648)))", "A function is needed within P2WSH"},
    };
    for (const auto& [text, error] : cases) {
        Parsed parsed = Parse(text);
        EXPECT_TRUE(parsed.descs.empty()) << text;
        EXPECT_EQ(parsed.error, error) << text;
    }
    // A key the key parser refuses reports its own text.
    Parsed bad_key = Parse("wsh(and_v(v:pk(zz),pk(" + A + ")))");
    EXPECT_TRUE(bad_key.descs.empty());
    EXPECT_EQ(bad_key.error, test::ParseKeyText("zz", ParseScriptContext::P2WSH).error);
    // Two empty strings would pass the comparison above, so the text must also be shown to exist.
    EXPECT_FALSE(bad_key.error.empty());
}

TEST_F(MiniscriptDescriptorTest, SameKeyWrittenTwoWaysIsADuplicate)
{
    // Child 7 of XPUB is the key that the path "/7" yields. Duplicates are thus found on the
    // derived key, not on the text, while the message quotes both spellings as written.
    const ExtPubKey child = test::DeriveAlong(ParseExtPubKey(XPUB), {7});
    const std::string hex = Hex(std::span{child.pubkey.data(), 33});
    Parsed parsed = Parse("wsh(and_v(v:pk(" + XPUB + "/7),pk(" + hex + ")))");
    EXPECT_TRUE(parsed.descs.empty());
    EXPECT_EQ(parsed.error, "and_v(v:pk(" + XPUB + "/7),pk(" + hex + ")) is not sane: contains duplicate public keys");
}

// A relative lock has 16 bits of value, so 65535 is the largest that counts; the low 16 bits of
// 65536 are 0. Bit 22 selects units of 512 seconds: 4259840 is 4194304 + 65536, one past the
// limit, and 4259839 is the last value without a warning. Such descriptors still parse.
TEST_F(MiniscriptDescriptorTest, RelativeTimelockWarnings)
{
    const auto warnings = [](const std::string& lock) {
        Parsed parsed = Parse("wsh(and_v(v:pk(" + A + "),older(" + lock + ")))");
        EXPECT_EQ(parsed.error, "") << lock;
        // The marker avoids reading descs[0] from an empty vector, and makes both the comparisons
        // and the empty() checks fail after a refused parse.
        if (parsed.descs.size() != 1) return std::vector<std::string>{"parse failed"};
        return parsed.descs[0]->CollectWarnings();
    };
    EXPECT_EQ(warnings("65536"),
              (std::vector<std::string>{"height-based relative locktime: older(65536) > 65535 blocks is unsafe"}));
    EXPECT_EQ(warnings("4259840"),
              (std::vector<std::string>{
                  "time-based relative locktime: older(4259840) > (65535 * 512) seconds is unsafe"}));
    EXPECT_TRUE(warnings("65535").empty());
    EXPECT_TRUE(warnings("4259839").empty());
}

TEST_F(MiniscriptDescriptorTest, MultipathKeysInMiniscript)
{
    // Two alternatives give two descriptors, and the key without a multipath step is repeated in
    // both. Alternatives are paired by position, so lists of 2 and 3 entries cannot be combined.
    Parsed parsed = Parse("wsh(and_v(v:pk(" + XPUB + "/<0;1>/*),pk(" + A + ")))");
    ASSERT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.descs.size(), 2u);
    EXPECT_EQ(Strip(parsed.descs[1]->ToString()), "wsh(and_v(v:pk(" + XPUB + "/1/*),pk(" + A + ")))");
    EXPECT_EQ(Parse("wsh(and_v(v:pk(" + XPUB + "/<0;1>/*),pk(" + XPUB + "/<2;3;4>/*)))").error,
              "Miniscript: Multipath derivation paths have mismatched lengths");
}

TEST_F(MiniscriptDescriptorTest, CanonicalPrinting)
{
    // An empty second text stands for a refusal. Function names are case-sensitive, so SHA256 is
    // refused, while upper-case hash digits are accepted and printed in lower case. andor(X,Y,0)
    // prints as its short form and_n(X,Y).
    const std::vector<std::pair<std::string, std::string>> cases{
        {"wsh(c:pk_k(" + A + "))", "wsh(pk(" + A + "))"},
        {"wsh(and_v(v:pk(" + A + "),c:pk_h(" + B + ")))", "wsh(and_v(v:pk(" + A + "),pkh(" + B + ")))"},
        {"wsh(and_v(v:SHA256(" + H32 + "),pk(" + A + ")))", ""},
        {"wsh(and_v(v:sha256(" + std::string(64, 'A') + "),pk(" + A + ")))",
         "wsh(and_v(v:sha256(" + H32 + "),pk(" + A + ")))"},
        {"wsh(or_i(pk(" + A + "),pk(" + B + ")))", "wsh(or_i(pk(" + A + "),pk(" + B + ")))"},
        {"wsh(and_n(pk(" + A + "),pk(" + B + ")))", "wsh(and_n(pk(" + A + "),pk(" + B + ")))"},
        {"wsh(andor(pk(" + A + "),pk(" + B + "),0))", "wsh(and_n(pk(" + A + "),pk(" + B + ")))"},
    };
    for (const auto& [text, canonical] : cases) {
        Parsed parsed = Parse(text);
        if (canonical.empty()) {
            EXPECT_TRUE(parsed.descs.empty()) << text;
            continue;
        }
        ASSERT_EQ(parsed.descs.size(), 1u) << text << ": " << parsed.error;
        EXPECT_EQ(Strip(parsed.descs[0]->ToString()), canonical);
    }
}

// A descriptor's id hashes its compatibility text, which writes every
// hardened step as "'": the two spellings of one miniscript descriptor, in a
// key path and in an origin, have one id, the id of the "'" text, as every
// other descriptor has (the multi() rows are the control).
TEST_F(MiniscriptDescriptorTest, BothHardenedSpellingsHaveOneId)
{
    // Each text with "~" in the place of every hardened marker.
    const std::vector<std::string> texts{
        "wsh(or_d(pk(" + XPUB + "/0/2~),pk(" + A + ")))",
        "wsh(or_d(pk([d34db33f/44~/0~]" + XPUB + "/0/2),pk(" + A + ")))",
        "wsh(and_v(v:pk([d34db33f/1~]" + XPUB + "/3~/*),pk(" + B + ")))",
        "tr(" + A + ",or_d(pk(" + XPUB + "/5~),pk(" + C + ")))",
        "wsh(multi(1," + XPUB + "/0/2~," + A + "))",
        "wsh(multi(1,[d34db33f/44~/0~]" + XPUB + "/0/2," + A + "))",
    };
    const auto spelled = [](std::string text, char marker) {
        std::replace(text.begin(), text.end(), '~', marker);
        return text;
    };
    const auto sha256 = [](const std::string& text) {
        uint256 out;
        Sha256Hasher().Append(reinterpret_cast<const unsigned char*>(text.data()), text.size()).Digest(out.data());
        return out;
    };
    for (const std::string& text : texts) {
        const std::string letter{spelled(text, 'h')};
        const std::string apostrophe{spelled(text, '\'')};
        // Nothing is expanded below, so hardened steps under a public key are no obstacle;
        // expanding them would need the private key.
        Parsed with_letter = Parse(letter);
        Parsed with_apostrophe = Parse(apostrophe);
        ASSERT_EQ(with_letter.descs.size(), 1u) << letter << ": " << with_letter.error;
        ASSERT_EQ(with_apostrophe.descs.size(), 1u) << apostrophe << ": " << with_apostrophe.error;
        const Descriptor& a{*with_letter.descs[0]};
        const Descriptor& b{*with_apostrophe.descs[0]};
        EXPECT_EQ(a.ToString(/*compat_format=*/true), AppendChecksum(apostrophe)) << letter;
        EXPECT_EQ(b.ToString(/*compat_format=*/true), AppendChecksum(apostrophe)) << apostrophe;
        EXPECT_EQ(ComputeDescriptorId(a), ComputeDescriptorId(b)) << letter;
        // The hash covers the text together with its checksum, and both come from the apostrophe
        // spelling.
        EXPECT_EQ(ComputeDescriptorId(a), sha256(AppendChecksum(apostrophe))) << letter;
        // The public text still keeps the markers as written, and the
        // canonical one writes "h" for both.
        EXPECT_EQ(a.ToString(), AppendChecksum(letter));
        EXPECT_EQ(b.ToString(), AppendChecksum(apostrophe));
        EXPECT_EQ(a.ToCanonicalString(), AppendChecksum(letter));
        EXPECT_EQ(b.ToCanonicalString(), AppendChecksum(letter));
    }
}

// The text form alone, without the sanity judgement of descriptors: what
// parses, and the canonical text it prints back ("" for a refusal).
TEST_F(MiniscriptDescriptorTest, TextFormParsesAndPrints)
{
    // The context decides which multisig exists: multi in P2WSH, multi_a in TAPSCRIPT. Wrappers
    // run together before one colon, so av:pk(A) parses and a:v:c:pk_k(A) does not. A threshold
    // lies between 1 and the number of arguments, and older takes 1 to 2147483647, or 2^31 - 1, in
    // digits without a sign. Printing prefers short forms: or_i(0,X) becomes l:X and and_v(X,1)
    // becomes t:X.
    const std::vector<std::tuple<miniscript::MiniscriptContext, std::string, std::string>> cases{
        {miniscript::MiniscriptContext::P2WSH, "0", "0"},
        {miniscript::MiniscriptContext::P2WSH, "1", "1"},
        {miniscript::MiniscriptContext::P2WSH, "", ""},
        {miniscript::MiniscriptContext::P2WSH, "00", ""},
        {miniscript::MiniscriptContext::P2WSH, ":0", ""},
        {miniscript::MiniscriptContext::P2WSH, "A:0", ""},
        {miniscript::MiniscriptContext::P2WSH, "x:0", ""},
        {miniscript::MiniscriptContext::P2WSH, "vv:pk(" + A + ")", ""},
        {miniscript::MiniscriptContext::P2WSH, "vc:pk_k(" + A + ")", "v:pk(" + A + ")"},
        {miniscript::MiniscriptContext::P2WSH, "l:pk(" + A + ")", "l:pk(" + A + ")"},
        {miniscript::MiniscriptContext::P2WSH, "u:pk(" + A + ")", "u:pk(" + A + ")"},
        {miniscript::MiniscriptContext::P2WSH, "or_i(0,pk(" + A + "))", "l:pk(" + A + ")"},
        {miniscript::MiniscriptContext::P2WSH, "and_v(pk(" + A + "),1)", "t:pk(" + A + ")"},
        {miniscript::MiniscriptContext::P2WSH, "c:pk_h(" + A + ")", "pkh(" + A + ")"},
        {miniscript::MiniscriptContext::P2WSH, "a:v:c:pk_k(" + A + ")", ""},
        {miniscript::MiniscriptContext::P2WSH, "av:pk(" + A + ")", "av:pk(" + A + ")"},
        {miniscript::MiniscriptContext::P2WSH, "older(0)", ""},
        {miniscript::MiniscriptContext::P2WSH, "after(0)", ""},
        {miniscript::MiniscriptContext::P2WSH, "older(-1)", ""},
        {miniscript::MiniscriptContext::P2WSH, "older(2147483648)", ""},
        {miniscript::MiniscriptContext::P2WSH, "older(2147483647)", "older(2147483647)"},
        {miniscript::MiniscriptContext::P2WSH, "older(+5)", ""},
        {miniscript::MiniscriptContext::P2WSH, "thresh(0,pk(" + A + "))", ""},
        {miniscript::MiniscriptContext::P2WSH, "thresh(2,pk(" + A + "))", ""},
        {miniscript::MiniscriptContext::P2WSH, "thresh(1,pk(" + A + "))", "thresh(1,pk(" + A + "))"},
        {miniscript::MiniscriptContext::P2WSH, "multi(1," + A + "," + B + ")", "multi(1," + A + "," + B + ")"},
        {miniscript::MiniscriptContext::P2WSH, "multi(0," + A + ")", ""},
        {miniscript::MiniscriptContext::P2WSH, "multi(2," + A + ")", ""},
        {miniscript::MiniscriptContext::P2WSH, "multi(1," + A + ",," + B + ")", ""},
        {miniscript::MiniscriptContext::TAPSCRIPT, "multi(1," + XA + ")", ""},
        {miniscript::MiniscriptContext::P2WSH, "multi_a(1," + A + ")", ""},
        {miniscript::MiniscriptContext::TAPSCRIPT, "multi_a(1," + XA + "," + XB + ")",
         "multi_a(1," + XA + "," + XB + ")"},
        {miniscript::MiniscriptContext::P2WSH, "sha256(" + std::string(63, 'a') + ")", ""},
        {miniscript::MiniscriptContext::P2WSH, "sha256(" + std::string(40, 'a') + ")", ""},
        {miniscript::MiniscriptContext::P2WSH, "ripemd160(" + std::string(40, 'A') + ")",
         "ripemd160(" + std::string(40, 'a') + ")"},
        {miniscript::MiniscriptContext::P2WSH, "andor(pk(" + A + "),pk(" + B + "),0)",
         "and_n(pk(" + A + "),pk(" + B + "))"},
    };
    for (const auto& [ms_ctx, text, printed] : cases) {
        FlatSigningProvider out;
        // Provider and counter start afresh for each row, so the keys of one text cannot affect
        // the next.
        uint32_t counter = 0;
        const KeyParser parser(&out, nullptr, ms_ctx, counter);
        const auto node = miniscript::internal::Parse(std::span<const char>{text.data(), text.size()}, parser);
        ASSERT_EQ(node.has_value(), !printed.empty()) << text;
        if (!node) continue;
        bool has_priv_key = false;
        EXPECT_EQ(node->ToString(parser, has_priv_key), printed) << text;
        EXPECT_FALSE(has_priv_key);
    }
}

} // namespace
