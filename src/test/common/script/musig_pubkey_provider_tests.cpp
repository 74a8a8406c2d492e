/*
 * Exercises musig() key expressions end to end: text is parsed into a provider, the provider
 * derives public keys, and the results are compared with keys worked out by a second route. The
 * fixture's helpers supply that route by parsing raw keys or xpubs, sorting them and calling the
 * aggregation directly. Derivations write into a FlatSigningProvider, so the tests can also look
 * at participants, origins and cached parents. Private keys met while parsing land in the parsed
 * result's own provider, which is passed back in where a hardened step needs them.
 */
#include <common/script/musig_pubkey_provider.h>

#include <common/keys/key_io.h>
#include <common/keys/musig.h>
#include <common/script/pubkey_parse.h>
#include <crypto/bytes/hex_base.h>
#include <test/fixtures/key_expressions.h>
#include <util/strings/keypath.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using test::ParsedKey;
using test::ParseKeyText;
using Ctx = ParseScriptContext;

// XPRV_A is the private form of XPUB_A, and XPRV_B that of XPUB_B; the text tests depend on this
// pairing.
const std::string XPUB_A = test::VIP32_CHAIN_1[0].xpub;
const std::string XPUB_B = test::VIP32_CHAIN_2[0].xpub;
const std::string XPUB_C = test::VIP32_CHAIN_3[0].xpub;
const std::string XPRV_A = test::VIP32_CHAIN_1[0].xprv;
const std::string XPRV_B = test::VIP32_CHAIN_2[0].xprv;

class MuSigTest : public test::KeyExpressionTest
{
protected:
    static CPubKey Key(const std::string& hex)
    {
        const auto bytes = HexToBytes(hex);
        return CPubKey{bytes};
    }
    // Takes the vector by value so that sorting leaves the caller's list alone. The sort repeats
    // what a musig() expression does before aggregating. If aggregation fails, the failure is
    // recorded and an invalid key is returned.
    static CPubKey Aggregate(std::vector<CPubKey> keys)
    {
        std::sort(keys.begin(), keys.end());
        const auto agg = AggregateMuSig2Pubkeys(keys);
        EXPECT_TRUE(agg);
        return agg.value_or(CPubKey{});
    }
    static CPubKey XpubKey(const std::string& text, std::vector<uint32_t> path = {})
    {
        return test::DeriveAlong(ParseExtPubKey(text), path).pubkey;
    }
    static ParsedKey One(const std::string& text) { return test::ParseOneKey(text, Ctx::P2TR); }
    // Drops the leading parity byte, so a 33-byte compressed key becomes 32 bytes or 64 hex
    // digits. The key must be valid: an empty one has no first byte to skip.
    static std::string XOnlyHex(const CPubKey& key)
    {
        return BytesToHex(std::span<const unsigned char>{key.begin() + 1, key.end()});
    }

    const FlatSigningProvider nothing;
};

// Key aggregation vectors published with the MuSig2 proposal, in the cases
// where the sorted order of the descriptor is the listed order (the
// descriptor always sorts before aggregating).
TEST_F(MuSigTest, PublishedKeyAggregation)
{
    // Sorted, these run k2, k0, k1, because 0235 comes before 02F9 and 02F9 before 03DF. The
    // three-key vectors are therefore out of sorted order and have to be checked by calling the
    // aggregation directly.
    const std::string k0 = "02F9308A019258C31049344F85F89D5229B531C845836F99B08601F113BCE036F9";
    const std::string k1 = "03DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659";
    const std::string k2 = "023590A94E768F8E1815C2F24B4D80A8E3149316C3518CE7B7AD338368D038CA66";
    // In the listed order, straight through the landed aggregation.
    EXPECT_EQ(XOnlyHex(*AggregateMuSig2Pubkeys({Key(k0), Key(k1), Key(k2)})),
              "90539eede565f5d054f32cc0c220126889ed1e5d193baf15aef344fe59d4610c");
    EXPECT_EQ(XOnlyHex(*AggregateMuSig2Pubkeys({Key(k2), Key(k1), Key(k0)})),
              "6204de8b083426dc6eaf9502d27024d53fc826bf7d2012148a0575435df54b2b");
    // Through musig() key expressions, which sort first.
    struct Case
    {
        std::string text, aggregate;
    };
    // Repeated keys are kept, not merged. The last two entries share an aggregate because
    // k1,k0,k1,k0 sorts to k0,k0,k1,k1 first.
    const std::vector<Case> cases{
        {"musig(" + k0 + "," + k0 + "," + k0 + ")",
         "b436e3bad62b8cd409969a224731c193d051162d8c5ae8b109306127da3aa935"},
        {"musig(" + k0 + "," + k0 + "," + k1 + "," + k1 + ")",
         "69bc22bfa5d106306e48a20679de1d7389386124d07571d0d872686028c26a3e"},
        {"musig(" + k1 + "," + k0 + "," + k1 + "," + k0 + ")",
         "69bc22bfa5d106306e48a20679de1d7389386124d07571d0d872686028c26a3e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ParsedKey parsed = One(c.text);
        FlatSigningProvider out;
        const auto agg = parsed.keys[0]->GetPubKey(0, nothing, out);
        ASSERT_TRUE(agg);
        EXPECT_EQ(XOnlyHex(*agg), c.aggregate);
    }
}

TEST_F(MuSigTest, AggregateAndParticipants)
{
    const std::string g = test::G_COMPRESSED;
    // One participant: its aggregate, not the key itself.
    ParsedKey single = One("musig(" + g + ")");
    FlatSigningProvider out;
    const auto one = single.keys[0]->GetPubKey(0, nothing, out);
    ASSERT_TRUE(one);
    EXPECT_NE(*one, Key(g));
    EXPECT_EQ(*one, Aggregate({Key(g)}));

    // Written order does not change the key, only the text.
    ParsedKey ab = One("musig(" + XPUB_A + "," + XPUB_B + ")");
    ParsedKey ba = One("musig(" + XPUB_B + "," + XPUB_A + ")");
    FlatSigningProvider out_ab, out_ba;
    const auto key_ab = ab.keys[0]->GetPubKey(0, nothing, out_ab);
    const auto key_ba = ba.keys[0]->GetPubKey(0, nothing, out_ba);
    ASSERT_TRUE(key_ab && key_ba);
    EXPECT_EQ(*key_ab, *key_ba);
    EXPECT_EQ(*key_ab, Aggregate({XpubKey(XPUB_A), XpubKey(XPUB_B)}));
    EXPECT_EQ(ab.keys[0]->ToString(), "musig(" + XPUB_A + "," + XPUB_B + ")");
    EXPECT_EQ(ba.keys[0]->ToString(), "musig(" + XPUB_B + "," + XPUB_A + ")");
    ASSERT_EQ(out_ab.musig2_participants.count(*key_ab), 1u);
    // The participants are filed in sorted order, the order that was aggregated, and not as they
    // were written.
    std::vector<CPubKey> sorted{XpubKey(XPUB_A), XpubKey(XPUB_B)};
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(out_ab.musig2_participants.at(*key_ab), sorted);
    EXPECT_EQ(out_ab.pubkeys.size(), 3u) << "both participants and the aggregate";

    // Numbering: participants first, then the aggregate.
    ParsedKey abc = ParseKeyText("musig(" + XPUB_A + "," + XPUB_B + "," + XPUB_C + ")", Ctx::P2TR, 4);
    ASSERT_EQ(abc.keys.size(), 1u);
    // Counting starts at 4, so A, B and C take 4, 5 and 6, the aggregate takes 7 and the counter
    // is left at 8 for the next expression. KeyExpressionCount() is 4 for the same reason: three
    // participants plus the aggregate.
    EXPECT_EQ(abc.keys[0]->m_key_expr_index, 7u);
    EXPECT_EQ(abc.counter, 8u);
    EXPECT_EQ(abc.keys[0]->KeyExpressionCount(), 4u);
    EXPECT_EQ(abc.keys[0]->GetSize(), 32u);
    EXPECT_FALSE(abc.keys[0]->IsRange());
    EXPECT_TRUE(abc.keys[0]->IsVIP32());
    EXPECT_FALSE(One("musig(" + g + "," + XPUB_A + ")").keys[0]->IsVIP32());

    // musig(A,B)x: the text after ")" that is no derivation is ignored.
    EXPECT_EQ(One("musig(" + XPUB_A + "," + XPUB_B + ")x").keys[0]->ToString(), ab.keys[0]->ToString());
    // Participants may carry origins.
    EXPECT_EQ(One("musig([d34db33f/0h]" + XPUB_A + "," + XPUB_B + ")").keys[0]->ToString(),
              "musig([d34db33f/0h]" + XPUB_A + "," + XPUB_B + ")");
}

// musig(A,B)/0/*: the synthetic key's children, with their origins, cache
// entries under the aggregate's index, and the participants filed under the
// underived aggregate.
TEST_F(MuSigTest, RangedDerivationOfTheAggregate)
{
    ParsedKey parsed = One("musig(" + XPUB_A + "," + XPUB_B + ")/0/*");
    const PubkeyProvider& key = *parsed.keys[0];
    EXPECT_TRUE(key.IsRange());
    EXPECT_TRUE(key.CanExpandPublicly());
    EXPECT_EQ(key.ToString(), "musig(" + XPUB_A + "," + XPUB_B + ")/0/*");
    const CPubKey agg = Aggregate({XpubKey(XPUB_A), XpubKey(XPUB_B)});
    const ExtPubKey synthetic = CreateMuSig2SyntheticXpub(agg);
    unsigned char fp[4];
    KeyFingerprint(agg, fp);

    DescriptorCache cache;
    FlatSigningProvider out;
    // 2147483647 is 2^31 - 1, the last unhardened index; one more would set the hardened bit,
    // which cannot be derived from a public key.
    for (const int pos : {0, 1, 2147483647}) {
        SCOPED_TRACE(pos);
        // The fourth argument is the cache to read and the fifth the cache to fill. This call
        // fills it, and the cached call further down depends on that having happened.
        const auto child = key.GetPubKey(pos, nothing, out, nullptr, &cache);
        ASSERT_TRUE(child);
        ExtPubKey step0, expected;
        ASSERT_TRUE(synthetic.DeriveChild(step0, 0));
        ASSERT_TRUE(step0.DeriveChild(expected, pos));
        EXPECT_EQ(*child, expected.pubkey);
        // The origin starts at the aggregate: its fingerprint is the aggregate's and its path
        // holds just the steps after the closing parenthesis, here 0 and the position.
        const KeyOrigin& origin = out.origins.at(child->ComputeKeyID()).second;
        EXPECT_TRUE(std::equal(fp, fp + 4, origin.fingerprint));
        EXPECT_EQ(origin.path, (std::vector<uint32_t>{0, static_cast<uint32_t>(pos)}));
        // From the cache alone, without any key.
        FlatSigningProvider cached_out;
        EXPECT_EQ(key.GetPubKey(pos, nothing, cached_out, &cache, nullptr), child);
    }
    // Three positions leave one entry, because it is keyed by the aggregate before derivation,
    // which is the same for all of them.
    EXPECT_EQ(out.musig2_participants.size(), 1u);
    EXPECT_EQ(out.musig2_participants.count(agg), 1u);
    ExtPubKey parent;
    // The parent is stored under index 2, as A and B took 0 and 1.
    EXPECT_TRUE(cache.GetCachedParentXpub(key.m_key_expr_index, parent));
    EXPECT_EQ(key.m_key_expr_index, 2u);
    FlatSigningProvider negative_out;
    DescriptorCache negative_cache;
    EXPECT_FALSE(key.GetPubKey(-1, nothing, negative_out, nullptr, &negative_cache))
        << "a negative position names no key";
    EXPECT_TRUE(negative_out.pubkeys.empty() && negative_out.musig2_participants.empty());
    EXPECT_TRUE(negative_cache.GetParentXpubs().empty()) << "not even the participants' entries";

    // Multipath derivation: one expression per path, each with its own
    // participants.
    ParsedKey multi = ParseKeyText("musig(" + XPUB_A + "," + XPUB_B + ")/<0;1>/*", Ctx::P2TR);
    ASSERT_EQ(multi.keys.size(), 2u);
    EXPECT_EQ(multi.keys[0]->ToString(), "musig(" + XPUB_A + "," + XPUB_B + ")/0/*");
    EXPECT_EQ(multi.keys[1]->ToString(), "musig(" + XPUB_A + "," + XPUB_B + ")/1/*");
}

TEST_F(MuSigTest, RangedParticipants)
{
    ParsedKey parsed = One("musig(" + XPUB_A + "/*," + XPUB_B + "/*)");
    const PubkeyProvider& key = *parsed.keys[0];
    EXPECT_TRUE(key.IsRange());
    FlatSigningProvider out;
    const auto at3 = key.GetPubKey(3, nothing, out);
    ASSERT_TRUE(at3);
    // With the range inside, each participant is derived first and the children are aggregated, so
    // position 3 means child 3 of A with child 3 of B.
    const CPubKey expected = Aggregate({XpubKey(XPUB_A, {3}), XpubKey(XPUB_B, {3})});
    EXPECT_EQ(*at3, expected);
    EXPECT_EQ(out.musig2_participants.count(expected), 1u);
    EXPECT_NE(*key.GetPubKey(4, nothing, out), expected);
    EXPECT_FALSE(key.GetPubKey(-1, nothing, out));

    // Multipath participants pair up; a single-path one is cloned into
    // every alternative.
    ParsedKey pairs = ParseKeyText("musig(" + XPUB_A + "/<0;1>," + XPUB_B + "/<2;3>)", Ctx::P2TR);
    ASSERT_EQ(pairs.keys.size(), 2u);
    EXPECT_EQ(pairs.keys[0]->ToString(), "musig(" + XPUB_A + "/0," + XPUB_B + "/2)");
    EXPECT_EQ(pairs.keys[1]->ToString(), "musig(" + XPUB_A + "/1," + XPUB_B + "/3)");
    ParsedKey cloned = ParseKeyText("musig(" + XPUB_A + "/<0;1>," + XPUB_B + ")", Ctx::P2TR);
    ASSERT_EQ(cloned.keys.size(), 2u);
    EXPECT_EQ(cloned.keys[1]->ToString(), "musig(" + XPUB_A + "/1," + XPUB_B + ")");
}

TEST_F(MuSigTest, PrivateKeysAndTexts)
{
    ParsedKey parsed = One("musig(" + XPRV_A + "," + XPUB_B + ")/0/*");
    const PubkeyProvider& key = *parsed.keys[0];
    std::string priv;
    // parsed.out holds the private keys met while parsing. A's is there, so it prints as an xprv;
    // B has none and keeps its public text.
    EXPECT_TRUE(key.ToPrivateString(parsed.out, priv)) << "one participant's key is enough";
    EXPECT_EQ(priv, "musig(" + XPRV_A + "," + XPUB_B + ")/0/*");
    EXPECT_FALSE(key.HasPrivateKeys(parsed.out)) << "all of them are needed";
    ParsedKey both = One("musig(" + XPRV_A + "," + XPRV_B + ")");
    EXPECT_TRUE(both.keys[0]->HasPrivateKeys(both.out));
    FlatSigningProvider keys;
    both.keys[0]->GetPrivKey(0, both.out, keys);
    EXPECT_EQ(keys.keys.size(), 2u);

    ParsedKey hardened = One("musig([d34db33f/1']" + XPRV_A + "/0h," + XPUB_B + ")");
    std::string normalised;
    // Normalising moves the hardened step into the origin: 1' in the origin and the 0h after the
    // key become 1h/0h, and the xpub is replaced by the child at 0h. That child needs A's private
    // key, so the same call with an empty provider fails.
    ASSERT_TRUE(hardened.keys[0]->ToNormalizedString(hardened.out, normalised));
    EXPECT_EQ(normalised,
              "musig([d34db33f/1h/0h]" + std::string{test::VIP32_CHAIN_1[1].xpub} + "," + XPUB_B + ")");
    EXPECT_FALSE(hardened.keys[0]->ToNormalizedString(nothing, normalised));
    // The input mixes 1' and 0h. COMPAT writes both steps with an apostrophe, CANONICAL writes
    // both with h.
    EXPECT_EQ(hardened.keys[0]->ToString(PubkeyProvider::StringType::COMPAT),
              "musig([d34db33f/1']" + XPUB_A + "/0'," + XPUB_B + ")");
    EXPECT_EQ(hardened.keys[0]->ToString(PubkeyProvider::StringType::CANONICAL),
              "musig([d34db33f/1h]" + XPUB_A + "/0h," + XPUB_B + ")");
    EXPECT_FALSE(hardened.keys[0]->CanExpandPublicly());
    FlatSigningProvider out;
    // The order of the two calls matters: the first fails for lack of a key, and the second on the
    // same object must still succeed, so a failed set-up may not be remembered.
    EXPECT_FALSE(hardened.keys[0]->GetPubKey(0, nothing, out)) << "a hardened participant needs its key";
    EXPECT_TRUE(hardened.keys[0]->GetPubKey(0, hardened.out, out)) << "the set-up runs again";
}

TEST_F(MuSigTest, ConstructorRefusesBrokenInvariants)
{
    auto participants = [](const std::string& text) {
        std::vector<std::unique_ptr<PubkeyProvider>> v;
        ParsedKey p = ParseKeyText(text, Ctx::MUSIG);
        for (auto& k : p.keys)
            v.push_back(std::move(k));
        return v;
    };
    // Returns the exception's text, or an empty string when the constructor accepts its arguments.
    // Another exception type would escape and fail the test.
    auto message = [](auto&& make) {
        try {
            make();
        } catch (const std::runtime_error& e) {
            return std::string{e.what()};
        }
        return std::string{};
    };
    EXPECT_EQ(message([&] {
                  MuSigPubkeyProvider(0, participants(XPUB_A + "/*"), {}, DeriveType::UNHARDENED_RANGED);
              }),
              "musig(): Cannot have both ranged participants and ranged derivation");
    EXPECT_EQ(message([&] { MuSigPubkeyProvider(0, participants(XPUB_A), {}, DeriveType::HARDENED_RANGED); }),
              "musig(): Cannot have hardened derivation");
    // Both rules are broken here, and the message shows that the mixed-range check comes first.
    EXPECT_EQ(message([&] {
                  MuSigPubkeyProvider(0, participants(XPUB_A + "/*"), {}, DeriveType::HARDENED_RANGED);
              }),
              "musig(): Cannot have both ranged participants and ranged derivation");
    EXPECT_EQ(
        message([&] { MuSigPubkeyProvider(0, participants(XPUB_A), {1}, DeriveType::UNHARDENED_RANGED); }),
        "");
}

TEST_F(MuSigTest, ParticipantLimit)
{
    // Left without its closing parenthesis so the same text can take one more key. Repeats count
    // towards the limit.
    std::string text = "musig(";
    for (size_t i = 0; i < MAX_MUSIG_PARTICIPANTS; ++i)
        text += (i ? "," : "") + std::string{test::G_COMPRESSED};
    EXPECT_EQ(ParseKeyText(text + ")", Ctx::P2TR).keys.size(), 1u);
    const ParsedKey over = ParseKeyText(text + "," + test::G_COMPRESSED + ")", Ctx::P2TR);
    EXPECT_TRUE(over.keys.empty());
    EXPECT_EQ(over.error, "musig(): Must contain at most 1000 key expressions");
}

// Many threads derive from one fresh expression at once: the aggregate is
// worked out once, and every thread sees the same keys as a lone caller.
TEST_F(MuSigTest, ConcurrentDerivationSharesOneAggregate)
{
    const std::string text = "musig(" + XPUB_A + "," + XPUB_B + "," + XPUB_C + ")/1/*";
    ParsedKey reference = One(text);
    std::vector<CPubKey> expected;
    for (int pos = 0; pos < 16; ++pos) {
        FlatSigningProvider out;
        expected.push_back(*reference.keys[0]->GetPubKey(pos, nothing, out));
    }
    // A new expression is parsed in each round because the threads race for the aggregate just on
    // the first derivations; afterwards it is already there.
    for (int round = 0; round < 20; ++round) {
        ParsedKey shared = One(text);
        const PubkeyProvider& key = *shared.keys[0];
        std::atomic<int> mismatches{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            // t is captured by value because the loop changes it while the threads run. The rest
            // is captured by reference, which holds because the threads are joined before the
            // round's variables go away.
            threads.emplace_back([&, t] {
                while (!go.load())
                    std::this_thread::yield();
                for (int i = 0; i < 16; ++i) {
                    // Thread 3 visits 3, 4, up to 15, then 0, 1 and 2: all positions are covered,
                    // but the threads start at different ones.
                    const int pos = (i + t) % 16;
                    FlatSigningProvider out;
                    const auto child = key.GetPubKey(pos, nothing, out);
                    if (!child || *child != expected[pos]) ++mismatches;
                }
            });
        }
        go = true;
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(mismatches.load(), 0);
    }
}

} // namespace
