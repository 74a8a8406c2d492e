/*
 * Parses key expressions into providers and compares the public keys, private keys, origins, cache
 * entries and printed forms they yield with published chains or with keys derived along the same
 * path by the fixture helpers. Parsing gives two things that belong together: the key objects and
 * a signing provider, `out`, holding the private keys found in the text. GetPubKey reads private
 * keys from one provider, writes the key and its origin to another, and may read or write a
 * DescriptorCache. Many checks therefore swap in the empty provider or a filled cache to show
 * which source an answer came from.
 */
#include <common/script/pubkey_provider.h>

#include <common/keys/key_io.h>
#include <common/script/descriptor_cache.h>
#include <common/script/pubkey_parse.h>
#include <crypto/bytes/hex_base.h>
#include <test/fixtures/key_expressions.h>
#include <util/strings/keypath.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace {

using test::ParsedKey;
using test::ParseKeyText;

// Or-ing HARDENED_BIT onto this gives 0xffffffff, the last hardened step, so the value covers the
// upper end of both step ranges.
constexpr int LAST_POS = INT_MAX; // 2^31 - 1

// The helpers are static and keep no state. The single member is an empty provider, and gtest
// builds a new fixture object for each test, so nothing carries over between tests.
class PubkeyProviderTest : public test::KeyExpressionTest
{
protected:
    // Callers read keys[0] straight away, so the text must be one that parses to a single key. The
    // multipath text in the clone test goes through ParseKeyText for that reason.
    static ParsedKey One(const std::string& text, ParseScriptContext ctx = ParseScriptContext::TOP)
    {
        return test::ParseOneKey(text, ctx);
    }
    static ExtPubKey DerivePublic(const ExtPubKey& xpub, const std::vector<uint32_t>& path)
    {
        return test::DeriveAlong(xpub, path);
    }
    // Hardened steps carry HARDENED_BIT in the path: {0, 3 | HARDENED_BIT} is /0/3h.
    static CExtKey DerivePrivate(const CExtKey& xprv, const std::vector<uint32_t>& path)
    {
        return test::DeriveAlong(xprv, path);
    }

    // Origins are filed under the key's ID, with the origin as second half of the stored pair. A
    // missing entry fails the test but does not stop it, so a default origin is returned instead
    // of reading through the end iterator.
    static KeyOrigin OriginOf(const FlatSigningProvider& out, const CPubKey& key)
    {
        const auto it = out.origins.find(key.ComputeKeyID());
        EXPECT_NE(it, out.origins.end());
        return it == out.origins.end() ? KeyOrigin{} : it->second.second;
    }

    // Gives the four fingerprint bytes as eight hex digits, the form that stands inside the
    // brackets of a written origin.
    static std::string Fingerprint(const CPubKey& key)
    {
        unsigned char fp[4];
        KeyFingerprint(key, fp);
        return BytesToHex(std::span<const unsigned char>{fp});
    }

    // Joins fingerprint and path into one comparable text such as "d34db33f/44h/0h/0h/1/5". The
    // false passed to FormatKeyPath selects "h" as the hardened mark, and the expected strings
    // below rely on that.
    static std::string Hex(const KeyOrigin& origin)
    {
        return BytesToHex(std::span<const unsigned char>{origin.fingerprint}) +
               FormatKeyPath(origin.path, false);
    }

    // Holds no keys. A call that succeeds with it as key source has needed no private key.
    const FlatSigningProvider nothing;
};

// The published chains, reached through key expressions from their master
// texts (and from intermediate texts): every published key at its path.
TEST_F(PubkeyProviderTest, PublishedChainsFromTheirTexts)
{
    for (const auto* chain : {&test::VIP32_CHAIN_1, &test::VIP32_CHAIN_2, &test::VIP32_CHAIN_3}) {
        // The first entry of a chain is its master; the other entries are reached by appending
        // their path to the master's text.
        const auto& master = chain->front();
        for (const auto& key : *chain) {
            SCOPED_TRACE(key.path);
            // What remains begins with the slash of the first step, so it can follow the master
            // text directly. For the master itself nothing remains and the text is the bare xprv.
            const std::string path{key.path + 1}; // without the "m"
            const ExtPubKey expected = ParseExtPubKey(key.xpub);
            // Both table texts must decode before they serve as expected values; otherwise two
            // invalid keys could compare equal.
            ASSERT_TRUE(expected.pubkey.IsValid());
            ASSERT_TRUE(ParseExtKey(key.xprv).key.IsValid());

            // The provider filled by the parse is both key source and output here. The hardened
            // steps take the master's private key from it.
            ParsedKey parsed = One(std::string{master.xprv} + path);
            const auto pub = parsed.keys[0]->GetPubKey(0, parsed.out, parsed.out);
            ASSERT_TRUE(pub);
            EXPECT_EQ(*pub, expected.pubkey);
            // A fresh provider, so that a size of one proves GetPrivKey added exactly the derived
            // key and not the root's as well.
            FlatSigningProvider priv;
            parsed.keys[0]->GetPrivKey(0, parsed.out, priv);
            ASSERT_EQ(priv.keys.size(), 1u);
            EXPECT_TRUE(priv.keys.begin()->second == ParseExtKey(key.xprv).key);
        }
    }
    // Ranged steps land on published keys at the asked positions: chain 1's
    // last step at 1000000000, chain 2's hardened step at 2^31 - 1, chain
    // 3's at 0.
    struct Ranged
    {
        std::string text;
        int pos;
        const char* xpub;
    };
    // The rows that start from an xpub have an unhardened range and so need no private key. Those
    // with a hardened range start from an xprv.
    const std::vector<Ranged> ranged{
        {std::string{test::VIP32_CHAIN_1[4].xpub} + "/*", 1000000000, test::VIP32_CHAIN_1[5].xpub},
        {std::string{test::VIP32_CHAIN_1[2].xprv} + "/*h", 2, test::VIP32_CHAIN_1[3].xpub},
        {std::string{test::VIP32_CHAIN_2[1].xprv} + "/*'", LAST_POS, test::VIP32_CHAIN_2[2].xpub},
        {std::string{test::VIP32_CHAIN_2[2].xpub} + "/*", 1, test::VIP32_CHAIN_2[3].xpub},
        {std::string{test::VIP32_CHAIN_2[0].xpub} + "/*", 0, test::VIP32_CHAIN_2[1].xpub},
        {std::string{test::VIP32_CHAIN_3[0].xprv} + "/*h", 0, test::VIP32_CHAIN_3[1].xpub},
    };
    for (const Ranged& r : ranged) {
        SCOPED_TRACE(r.text);
        ParsedKey parsed = One(r.text);
        const auto pub = parsed.keys[0]->GetPubKey(r.pos, parsed.out, parsed.out);
        ASSERT_TRUE(pub);
        EXPECT_EQ(*pub, ParseExtPubKey(r.xpub).pubkey);
    }
}

// Every chain, expanded ranged at 0, 1 and 2^31 - 1: with no cache; into a
// write cache; and again from the cache alone, without private keys.
TEST_F(PubkeyProviderTest, ChainsExpandWithAndWithoutCache)
{
    struct Case
    {
        // root is the bare extended key, used to compute the expected result; text is the whole
        // expression that is parsed.
        std::string root, text;
        std::vector<uint32_t> fixed; // steps after the root
        // Tells how the position enters the path: appended as it is, appended with the hardened
        // bit, or not used.
        DeriveType derive;
        bool parent, last_hardened; // entries the write cache must hold
        // Path from the root up to and including the last hardened step. It stays empty when no
        // last-hardened entry is expected.
        std::vector<uint32_t> last_hardened_path;
    };
    std::vector<Case> cases;
    for (const auto* chain : {&test::VIP32_CHAIN_1, &test::VIP32_CHAIN_2, &test::VIP32_CHAIN_3}) {
        const std::string xprv = chain->front().xprv;
        const std::string xpub = chain->front().xpub;
        // An xpub root gets unhardened steps alone, so no last-hardened entry can arise from it.
        cases.push_back({xpub, xpub + "/*", {}, DeriveType::UNHARDENED_RANGED, true, false, {}});
        cases.push_back({xpub, xpub + "/1/*", {1}, DeriveType::UNHARDENED_RANGED, true, false, {}});
        cases.push_back({xprv,
                         xprv + "/0h/1/*",
                         {HARDENED_BIT, 1},
                         DeriveType::UNHARDENED_RANGED,
                         true,
                         true,
                         {HARDENED_BIT}});
        // A hardened range has no useful parent entry, since hardened children cannot be derived
        // from a parent xpub. The cache must hold the derived key of each position instead.
        cases.push_back({xprv, xprv + "/0/*h", {0}, DeriveType::HARDENED_RANGED, false, false, {}});
        // The last step is itself hardened, so the parent entry and the last-hardened entry are
        // the same key, the one at /2h.
        cases.push_back(
            {xprv, xprv + "/2h", {HARDENED_BIT | 2}, DeriveType::NON_RANGED, true, true, {HARDENED_BIT | 2}});
        cases.push_back({xprv,
                         "[d34db33f/44h]" + xprv + "/0h/*",
                         {HARDENED_BIT},
                         DeriveType::UNHARDENED_RANGED,
                         true,
                         true,
                         {HARDENED_BIT}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ParsedKey parsed = One(c.text);
        const PubkeyProvider& key = *parsed.keys[0];
        const CExtKey root = ParseExtKey(c.root);
        // An xpub text does not parse as a private extended key, so the validity of root.key tells
        // the two kinds of root apart from here on.
        const ExtPubKey root_xpub = root.key.IsValid() ? root.ToExtPubKey() : ParseExtPubKey(c.root);

        // One cache serves all positions of a case. The parent is thus met again at each later
        // position, and the sizes checked at the end show that it is stored once.
        DescriptorCache cache;
        std::vector<int> positions{0, 1, LAST_POS};
        // The key is the same whatever the position, so a single round is enough.
        if (c.derive == DeriveType::NON_RANGED) positions = {0};
        for (const int pos : positions) {
            SCOPED_TRACE(pos);
            std::vector<uint32_t> full = c.fixed;
            if (c.derive == DeriveType::UNHARDENED_RANGED) full.push_back(pos);
            if (c.derive == DeriveType::HARDENED_RANGED) full.push_back(pos | HARDENED_BIT);
            // With an xprv the private chain is followed, because the path may hold hardened
            // steps. The public chain is enough for the xpub cases.
            const CPubKey expected = root.key.IsValid() ? DerivePrivate(root, full).key.DerivePubKey()
                                                        : DerivePublic(root_xpub, full).pubkey;

            FlatSigningProvider plain_out;
            const auto plain = key.GetPubKey(pos, parsed.out, plain_out);
            ASSERT_TRUE(plain);
            EXPECT_EQ(*plain, expected);

            FlatSigningProvider write_out;
            const auto written = key.GetPubKey(pos, parsed.out, write_out, nullptr, &cache);
            ASSERT_TRUE(written);
            EXPECT_EQ(*written, expected);

            FlatSigningProvider cached_out;
            // With an empty key source and a read cache, the answer can come from nothing but the
            // entries written just above and the public data in the expression.
            const auto cached = key.GetPubKey(pos, nothing, cached_out, &cache, nullptr);
            ASSERT_TRUE(cached);
            EXPECT_EQ(*cached, expected);
            // The cached route must report the same origin as the direct one, since signers find
            // keys by it.
            EXPECT_EQ(Hex(OriginOf(cached_out, *cached)), Hex(OriginOf(plain_out, *plain)));
            EXPECT_EQ(cached_out.pubkeys, plain_out.pubkeys);

            // The origin: the fingerprint of the root (or the written one)
            // and the whole path.
            KeyOrigin origin = OriginOf(plain_out, *plain);
            if (c.text[0] == '[') {
                EXPECT_EQ(Hex(origin), "d34db33f/44h" + FormatKeyPath(full, false));
            } else {
                EXPECT_EQ(Hex(origin), Fingerprint(root_xpub.pubkey) + FormatKeyPath(full, false));
            }
        }

        // Exactly the entries of the derivation: the parent (the key at the
        // end of the path) and last-hardened key for keys that are not
        // hardened-ranged, one derived key per position for those that are.
        const auto parents = cache.GetParentXpubs();
        const auto last_hardened = cache.GetLastHardenedXpubs();
        const auto derived = cache.GetDerivedXpubs();
        EXPECT_EQ(parents.size(), c.parent ? 1u : 0u);
        EXPECT_EQ(last_hardened.size(), c.last_hardened ? 1u : 0u);
        if (c.parent) {
            const ExtPubKey parent = root.key.IsValid() ? DerivePrivate(root, c.fixed).ToExtPubKey()
                                                        : DerivePublic(root_xpub, c.fixed);
            // Entries are filed under the index of the key expression, which is 0 for these keys.
            EXPECT_EQ(parents.at(0), parent);
        }
        if (c.last_hardened) {
            EXPECT_EQ(last_hardened.at(0), DerivePrivate(root, c.last_hardened_path).ToExtPubKey());
        }
        if (c.derive == DeriveType::HARDENED_RANGED) {
            // The outer map goes from expression index to the positions, the inner one from
            // position to key: one expression with the positions 0, 1 and 2^31 - 1.
            ASSERT_EQ(derived.size(), 1u);
            EXPECT_EQ(derived.at(0).size(), 3u);
            for (const int pos : positions) {
                std::vector<uint32_t> full = c.fixed;
                full.push_back(pos | HARDENED_BIT);
                EXPECT_EQ(derived.at(0).at(pos), DerivePrivate(root, full).ToExtPubKey());
            }
            // Position 2 was not written above. A hardened child cannot be computed from the
            // cached siblings, so the call must fail and leave its output empty.
            FlatSigningProvider miss;
            EXPECT_FALSE(key.GetPubKey(2, nothing, miss, &cache, nullptr)) << "position not cached";
            EXPECT_TRUE(miss.pubkeys.empty());
        } else {
            EXPECT_TRUE(derived.empty());
        }
    }
}

// Covers what a key must refuse: hardened steps without a private key, and a read cache that lacks
// the fitting entry.
TEST_F(PubkeyProviderTest, CacheLimitsAndMissingPrivateKeys)
{
    const std::string xpub = test::VIP32_CHAIN_1[0].xpub;
    // A hardened-ranged or hardened-path key without its private key and
    // without a cached entry gives nothing.
    for (const std::string& text : {xpub + "/*h", xpub + "/*'", xpub + "/0h/*", xpub + "/1h"}) {
        SCOPED_TRACE(text);
        // The texts start from an xpub, so the provider filled by the parse holds no private key
        // that could help.
        ParsedKey parsed = One(text);
        FlatSigningProvider out;
        DescriptorCache write;
        // A failed call must leave no traces. A half-written cache or origin would later be taken
        // for a real result.
        EXPECT_FALSE(parsed.keys[0]->GetPubKey(0, parsed.out, out, nullptr, &write));
        EXPECT_TRUE(out.pubkeys.empty() && out.origins.empty());
        EXPECT_TRUE(write.GetParentXpubs().empty() && write.GetDerivedXpubs().empty());
        EXPECT_FALSE(parsed.keys[0]->CanExpandPublicly());
        EXPECT_FALSE(parsed.keys[0]->HasPrivateKeys(parsed.out));
        std::string normalised;
        // The two forms part here. A fixed hardened step such as /0h must be folded into the
        // origin, which takes the xpub at that step and hence the private key. A hardened range
        // stays in the path and needs none.
        if (text.find("/*h") != std::string::npos || text.find("/*'") != std::string::npos) {
            // A hardened range keeps its whole path: the canonical text.
            EXPECT_TRUE(parsed.keys[0]->ToNormalizedString(parsed.out, normalised, nullptr));
        } else {
            EXPECT_FALSE(parsed.keys[0]->ToNormalizedString(parsed.out, normalised, nullptr));
        }
    }
    // A read cache never falls back to the root: without a parent entry an
    // unhardened key yields nothing.
    ParsedKey unhardened = One(xpub + "/0/*");
    EXPECT_TRUE(unhardened.keys[0]->CanExpandPublicly());
    // Present but empty, which differs from passing nullptr: without a read cache the key is
    // derived from the root, with one the cache has to supply the parent.
    DescriptorCache empty;
    FlatSigningProvider out;
    EXPECT_FALSE(unhardened.keys[0]->GetPubKey(0, nothing, out, &empty, nullptr));
    DescriptorCache other_index;
    ExtPubKey parent;
    // Derives from the root and writes the parent under index 0, to obtain a genuine entry for the
    // next step.
    ASSERT_TRUE(unhardened.keys[0]->GetPubKey(0, nothing, out, nullptr, &other_index));
    ASSERT_TRUE(other_index.GetCachedParentXpub(0, parent));
    DescriptorCache moved;
    // The right key filed under the wrong index. Accepting it would let one key expression of a
    // descriptor use the parent of another.
    moved.CacheParentXpub(1, parent);
    EXPECT_FALSE(unhardened.keys[0]->GetPubKey(0, nothing, out, &moved, nullptr))
        << "entries of another index";
}

// A negative position names no key: no key, no origin, no cache entry, no
// private key; the largest position derives.
TEST_F(PubkeyProviderTest, NegativePositionsYieldNothing)
{
    const std::string xpub = test::VIP32_CHAIN_1[0].xpub;
    const std::string xprv = test::VIP32_CHAIN_1[0].xprv;
    const ExtPubKey root = ParseExtPubKey(xpub);
    const CExtKey root_priv = ParseExtKey(xprv);
    struct Case
    {
        std::string text;
        std::optional<CPubKey> at_last; // the key at 2^31 - 1
    };
    const std::vector<Case> cases{
        {xpub + "/*", DerivePublic(root, {0x7fffffff}).pubkey},
        {xprv + "/*", DerivePublic(root, {0x7fffffff}).pubkey},
        {xpub + "/*'", std::nullopt}, // hardened, no private key
        {xprv + "/*'", DerivePrivate(root_priv, {0xffffffff}).key.DerivePubKey()},
        {"[d34db33f]" + xpub + "/0/*", DerivePublic(root, {0, 0x7fffffff}).pubkey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ParsedKey parsed = One(c.text);
        const PubkeyProvider& key = *parsed.keys[0];
        // Converted to an unsigned step, -1 would be 0xffffffff and INT_MIN 0x80000000. Both carry
        // the hardened bit, so without a check they would name hardened children.
        for (const int pos : {-1, INT_MIN}) {
            FlatSigningProvider out;
            DescriptorCache write;
            EXPECT_FALSE(key.GetPubKey(pos, parsed.out, out, nullptr, &write));
            EXPECT_TRUE(out.pubkeys.empty() && out.origins.empty());
            EXPECT_TRUE(write.GetParentXpubs().empty() && write.GetDerivedXpubs().empty() &&
                        write.GetLastHardenedXpubs().empty());
            FlatSigningProvider priv;
            // The outcome is read from the output provider, which must stay empty.
            key.GetPrivKey(pos, parsed.out, priv);
            EXPECT_TRUE(priv.keys.empty());
        }
        FlatSigningProvider out;
        const auto last = key.GetPubKey(LAST_POS, parsed.out, out);
        // Both sides are optional, so the row with an empty at_last demands that no key comes
        // back.
        EXPECT_EQ(last, c.at_last);
    }
    // Keys that are not ranged ignore the position.
    ParsedKey fixed = One(test::G_COMPRESSED);
    FlatSigningProvider out;
    EXPECT_TRUE(fixed.keys[0]->GetPubKey(-1, nothing, out));
}

// Covers keys without derivation steps, and who wins when two expressions report an origin for the
// same key.
TEST_F(PubkeyProviderTest, ConstantKeysAndOrigins)
{
    // x-only: held as 02 and the 32 bytes, printed as the 32.
    const std::string x = std::string{test::G_COMPRESSED}.substr(2);
    // The 32-byte form is parsed in the taproot context.
    ParsedKey xonly = One(x, ParseScriptContext::P2TR);
    FlatSigningProvider out;
    const auto pub = xonly.keys[0]->GetPubKey(0, nothing, out);
    ASSERT_TRUE(pub);
    EXPECT_EQ(BytesToHex(std::span<const unsigned char>{pub->begin(), pub->end()}), test::G_COMPRESSED);
    EXPECT_EQ(xonly.keys[0]->ToString(), x);
    EXPECT_EQ(Hex(OriginOf(out, *pub)), Fingerprint(*pub));
    // The size is that of the 33-byte key held inside, although the printed form has 32 bytes.
    EXPECT_EQ(xonly.keys[0]->GetSize(), 33u);
    EXPECT_EQ(xonly.keys[0]->GetRootPubKey(), pub);

    // Upper-case hex prints in lower case; the uncompressed key is 65 bytes.
    std::string upper{test::G_UNCOMPRESSED};
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ParsedKey uncompressed = One(upper);
    EXPECT_EQ(uncompressed.keys[0]->ToString(), test::G_UNCOMPRESSED);
    EXPECT_EQ(uncompressed.keys[0]->GetSize(), 65u);

    // An existing origin stays for a plain key; the origin wrapper replaces
    // it with its own.
    FlatSigningProvider shared;
    ParsedKey plain = One(test::G_COMPRESSED);
    ParsedKey wrapped = One(std::string{"[d34db33f/1h/2]"} + test::G_COMPRESSED);
    // Files the key in the shared provider with its own fingerprint as origin, the state the next
    // calls start from.
    const auto g = plain.keys[0]->GetPubKey(0, nothing, shared);
    ASSERT_TRUE(g);
    ParsedKey other = One(std::string{test::G_COMPRESSED});
    // Taken as a copy, so a later change in the shared provider would show in the comparison.
    KeyOrigin before = OriginOf(shared, *g);
    other.keys[0]->GetPubKey(0, nothing, shared);
    EXPECT_EQ(OriginOf(shared, *g), before);
    wrapped.keys[0]->GetPubKey(0, nothing, shared);
    EXPECT_EQ(Hex(OriginOf(shared, *g)), "d34db33f/1h/2");
    plain.keys[0]->GetPubKey(0, nothing, shared);
    EXPECT_EQ(Hex(OriginOf(shared, *g)), "d34db33f/1h/2") << "a plain key keeps the existing origin";

    // Origin paths run on into the key's path.
    ParsedKey deep = One(std::string{"[d34db33f/44'/0'/0']"} + test::VIP32_CHAIN_1[0].xpub + "/1/*");
    FlatSigningProvider deep_out;
    // The origin contributes 44h/0h/0h and the key's own path /1 and position 5. The fingerprint
    // stays the written one, not that of the xpub.
    const auto child = deep.keys[0]->GetPubKey(5, nothing, deep_out);
    ASSERT_TRUE(child);
    EXPECT_EQ(Hex(OriginOf(deep_out, *child)), "d34db33f/44h/0h/0h/1/5");
    EXPECT_EQ(deep.keys[0]->KeyExpressionCount(), 1u);
    EXPECT_TRUE(deep.keys[0]->IsVIP32());
    // The root is the extended key as written in the text, not the child derived above.
    EXPECT_EQ(deep.keys[0]->GetRootXpub(), ParseExtPubKey(test::VIP32_CHAIN_1[0].xpub));
}

// Private keys are looked up in the provider that is passed in, so the same expression may or may
// not have them, depending on that provider.
TEST_F(PubkeyProviderTest, PrivateKeysFromTheProvider)
{
    const std::string xprv = test::VIP32_CHAIN_1[0].xprv;
    const std::string xpub = test::VIP32_CHAIN_1[0].xpub;
    const CExtKey root = ParseExtKey(xprv);

    ParsedKey hardened = One(xprv + "/0/*'");
    FlatSigningProvider priv;
    // Position 3 of a hardened range is step 3 | HARDENED_BIT. The root's private key comes from
    // hardened.out, where the parse of the xprv put it.
    hardened.keys[0]->GetPrivKey(3, hardened.out, priv);
    ASSERT_EQ(priv.keys.size(), 1u);
    EXPECT_TRUE(priv.keys.begin()->second == DerivePrivate(root, {0, 3 | HARDENED_BIT}).key);

    // An extended public key has private keys when the provider holds its
    // root's.
    ParsedKey public_key = One(xpub + "/0/*");
    EXPECT_FALSE(public_key.keys[0]->HasPrivateKeys(nothing));
    // This provider was filled by a different expression. It serves because both start from the
    // same root key.
    EXPECT_TRUE(public_key.keys[0]->HasPrivateKeys(hardened.out));

    // WIF keys: the private key lands in out, also x-only under taproot.
    for (const ParseScriptContext ctx :
         {ParseScriptContext::TOP, ParseScriptContext::P2TR, ParseScriptContext::MUSIG}) {
        ParsedKey wif = One(test::WIF_ONE_COMPRESSED, ctx);
        EXPECT_EQ(wif.out.keys.size(), 1u);
        // Only the taproot context prints the x-only form, which drops the two hex digits of the
        // prefix byte.
        EXPECT_EQ(wif.keys[0]->ToString(), ctx == ParseScriptContext::P2TR
                                               ? std::string{test::G_COMPRESSED}.substr(2)
                                               : std::string{test::G_COMPRESSED});
        EXPECT_TRUE(wif.keys[0]->HasPrivateKeys(wif.out));
        std::string text;
        // The private form is the WIF text in all three contexts, also where the public form is
        // x-only.
        EXPECT_TRUE(wif.keys[0]->ToPrivateString(wif.out, text));
        EXPECT_EQ(text, test::WIF_ONE_COMPRESSED);
    }
}

// The text forms, from a table. The private form needs the keys the parse
// found; the normalised form of a key with hardened steps needs the private
// key or the cached last-hardened key.
TEST_F(PubkeyProviderTest, StringForms)
{
    const std::string xpub = test::VIP32_CHAIN_1[0].xpub;
    const std::string xprv = test::VIP32_CHAIN_1[0].xprv;
    const std::string xpub_0h = test::VIP32_CHAIN_1[1].xpub;
    const std::string fp = Fingerprint(ParseExtPubKey(xpub).pubkey);
    const std::string g = test::G_COMPRESSED;
    // normalised empty: cannot be made without the private key; needs_key:
    // the normalised form moves the key to a hardened step.
    struct Case
    {
        // The input text, then the expected PUBLIC, CANONICAL, COMPAT, private and normalised
        // forms.
        std::string text, pub, canonical, compat, priv, normalised;
        bool needs_key;
    };
    // In these rows CANONICAL writes "h" and COMPAT an apostrophe throughout. PUBLIC uses one mark
    // for the whole expression, taken from the key's own path if that has a hardened step:
    // "[d34db33f/44h]" before an xpub with /0' prints 44' as well.
    const std::vector<Case> cases{
        {g, g, g, g, g, g, false},
        {test::WIF_ONE_COMPRESSED, g, g, g, test::WIF_ONE_COMPRESSED, g, false},
        {"[D34DB33F/1h]" + g, "[d34db33f/1h]" + g, "[d34db33f/1h]" + g, "[d34db33f/1']" + g,
         "[d34db33f/1h]" + g, "[d34db33f/1h]" + g, false},
        {xpub + "/1h/2'/*", xpub + "/1'/2'/*", xpub + "/1h/2h/*", xpub + "/1'/2'/*", xpub + "/1'/2'/*", "",
         true},
        {xpub + "/1/*h", xpub + "/1/*h", xpub + "/1/*h", xpub + "/1/*'", xpub + "/1/*h", xpub + "/1/*h",
         false},
        {xpub + "/1/*'", xpub + "/1/*'", xpub + "/1/*h", xpub + "/1/*'", xpub + "/1/*'", xpub + "/1/*h",
         false},
        {"[d34db33f/44h]" + xpub + "/0'/*", "[d34db33f/44']" + xpub + "/0'/*",
         "[d34db33f/44h]" + xpub + "/0h/*", "[d34db33f/44']" + xpub + "/0'/*",
         "[d34db33f/44']" + xpub + "/0'/*", "", true},
        {"[d34db33f/44']" + xpub + "/0/*h", "[d34db33f/44h]" + xpub + "/0/*h",
         "[d34db33f/44h]" + xpub + "/0/*h", "[d34db33f/44']" + xpub + "/0/*'",
         "[d34db33f/44h]" + xpub + "/0/*h", "[d34db33f/44h]" + xpub + "/0/*h", false},
        {xprv + "/0'/1/*", xpub + "/0'/1/*", xpub + "/0h/1/*", xpub + "/0'/1/*", xprv + "/0'/1/*",
         "[" + fp + "/0h]" + xpub_0h + "/1/*", true},
        {"[abcdef01/2']" + xprv + "/0h/1", "[abcdef01/2h]" + xpub + "/0h/1", "[abcdef01/2h]" + xpub + "/0h/1",
         "[abcdef01/2']" + xpub + "/0'/1", "[abcdef01/2h]" + xprv + "/0h/1",
         "[abcdef01/2h/0h]" + xpub_0h + "/1", true},
        {"[abcdef01]" + xpub + "/0/1", "[abcdef01]" + xpub + "/0/1", "[abcdef01]" + xpub + "/0/1",
         "[abcdef01]" + xpub + "/0/1", "[abcdef01]" + xpub + "/0/1", "[abcdef01]" + xpub + "/0/1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ParsedKey parsed = One(c.text);
        const PubkeyProvider& key = *parsed.keys[0];
        EXPECT_EQ(key.ToString(), c.pub);
        EXPECT_EQ(key.ToString(PubkeyProvider::StringType::PUBLIC), c.pub);
        EXPECT_EQ(key.ToString(PubkeyProvider::StringType::CANONICAL), c.canonical);
        EXPECT_EQ(key.ToString(PubkeyProvider::StringType::COMPAT), c.compat);

        std::string priv;
        // The call reports whether a private key was printed, which holds for the rows whose
        // private and public forms differ. When it returns false the text is still filled, with
        // the public form.
        EXPECT_EQ(key.ToPrivateString(parsed.out, priv), c.priv != c.pub);
        EXPECT_EQ(priv, c.priv);
        std::string without;
        EXPECT_FALSE(key.ToPrivateString(nothing, without));
        EXPECT_EQ(without, c.pub);

        std::string normalised;
        if (c.needs_key) {
            // Neither source of the key at the last hardened step is at hand, so the form cannot
            // be made.
            EXPECT_FALSE(key.ToNormalizedString(nothing, normalised, nullptr)) << "neither key nor cache";
        }
        if (c.normalised.empty()) {
            EXPECT_FALSE(key.ToNormalizedString(parsed.out, normalised, nullptr)) << "no private key";
            continue;
        }
        // From the private key, then from the cache alone.
        ASSERT_TRUE(key.ToNormalizedString(parsed.out, normalised, nullptr));
        EXPECT_EQ(normalised, c.normalised);
        if (c.needs_key) {
            DescriptorCache cache;
            FlatSigningProvider scratch;
            // Expanding once with the private key writes the last-hardened entry into the cache,
            // which the next call then uses without any private key.
            ASSERT_TRUE(key.GetPubKey(0, parsed.out, scratch, nullptr, &cache));
            std::string from_cache;
            ASSERT_TRUE(key.ToNormalizedString(nothing, from_cache, &cache));
            EXPECT_EQ(from_cache, c.normalised);
        }
        // The normalised text names the same keys.
        ParsedKey again = One(c.normalised);
        // Compared at position 1, which the fixed keys ignore. For a hardened range under an xpub
        // both sides are empty, and that counts as equal.
        FlatSigningProvider a_out, b_out;
        EXPECT_EQ(key.GetPubKey(1, parsed.out, a_out), again.keys[0]->GetPubKey(1, parsed.out, b_out));
    }
}

TEST_F(PubkeyProviderTest, ClonesAreIndependentCopies)
{
    for (const std::string& text : {std::string{test::G_COMPRESSED},
                                    "[d34db33f/1h]" + std::string{test::VIP32_CHAIN_1[0].xprv} + "/0h/*",
                                    std::string{test::VIP32_CHAIN_2[0].xpub} + "/<0;1>/*'"}) {
        SCOPED_TRACE(text);
        // Index 7 is an arbitrary non-zero value, so a clone that reset its index to 0 would be
        // noticed. The multipath text gives more than one key, hence the loop.
        ParsedKey parsed = ParseKeyText(text, ParseScriptContext::TOP, 7);
        ASSERT_FALSE(parsed.keys.empty());
        for (const auto& key : parsed.keys) {
            const auto copy = key->Clone();
            const std::unique_ptr<PubkeyProvider> original = key->Clone();
            EXPECT_EQ(copy->m_key_expr_index, 7u);
            EXPECT_EQ(copy->ToString(), key->ToString());
            EXPECT_EQ(copy->IsRange(), key->IsRange());
            FlatSigningProvider a, b;
            // The xpub text has a hardened range and no private key, so for it the two empty
            // results are compared; the other two texts compare real keys.
            EXPECT_EQ(copy->GetPubKey(2, parsed.out, a), key->GetPubKey(2, parsed.out, b));
            EXPECT_EQ(a.origins.size(), b.origins.size());
        }
    }
}

} // namespace
