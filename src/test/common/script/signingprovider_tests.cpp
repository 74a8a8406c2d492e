/*
 * Exercises the lookup interface that signing code uses to find scripts, keys, origins, MuSig2
 * nonces and taproot trees, together with the classes that implement it. The fixture makes one
 * random key and one script, and a helper loads them into a flat, map-based provider. That
 * provider is then queried directly, merged, wrapped in a hiding view or chained in a list, and
 * the answers are compared with the loaded data. Secret nonces differ from the other data: they
 * live in a map owned by the caller and reached by pointer, so copies and views of a provider
 * share them. The last test resolves destinations to key ids through the same lookups.
 */
#include <common/script/signingprovider.h>

#include <common/keys/addresstype.h>
#include <common/keys/key.h>
#include <common/keys/musig.h>
#include <common/script/taproot.h>
#include <test/fixtures/signing_context.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace {

// Gives each test a fresh compressed key, with the ids derived from it, and a small script that is
// not a key-hash script.
class SigningProviderTest : public ::testing::Test
{
protected:
    // Runs once before the first fixture object is built, so the context is ready when the member
    // initialisers below generate and derive keys.
    static void SetUpTestSuite() { test::EnsureSigningContext(); }

    // The declaration order matters: members are initialised from top to bottom, and the public
    // key, its id and the script id each read a member declared earlier.
    CKey key = CKey::GenerateRandom(true);
    CPubKey pub = key.DerivePubKey();
    CKeyID id = pub.ComputeKeyID();
    CScript script = CScript{} << OP_1 << OP_2 << OP_ADD;
    ScriptId script_id = ScriptIdFromScript(script);
    uint256 session{};
};

// Sets only the first fingerprint byte, which together with the path is enough to tell the origins
// in these tests apart.
KeyOrigin MakeOrigin(unsigned char fp, std::vector<uint32_t> path)
{
    KeyOrigin o;
    o.fingerprint[0] = fp;
    o.path = std::move(path);
    return o;
}

// Loads one entry into each of the script, public key, key, origin and participant tables. The
// nonce map pointer is not set, so a test that stores nonces must set it on the result.
FlatSigningProvider Filled(const CKey& key, const CPubKey& pub, const CScript& script, const KeyOrigin& origin)
{
    FlatSigningProvider p;
    const CKeyID id = pub.ComputeKeyID();
    p.scripts[ScriptIdFromScript(script)] = script;
    p.pubkeys[id] = pub;
    p.keys[id] = key;
    p.origins[id] = {pub, origin};
    // The same key serves as the aggregate and as both participants. No real aggregation is
    // needed, as the lookups only have to return the stored list of two.
    p.musig2_participants[pub] = {pub, pub};
    return p;
}

TEST_F(SigningProviderTest, BaseAnswersNothing)
{
    // The base class can be instantiated, so its default answers can be tested without a derived
    // class in between.
    const SigningProvider base;
    // The outputs start with real values, so a failed lookup that cleared or overwrote one would
    // be noticed.
    CScript s = script;
    CPubKey p = pub;
    CKey k = key;
    KeyOrigin o = MakeOrigin(7, {1});
    EXPECT_FALSE(base.LookupScript(script_id, s));
    EXPECT_EQ(s, script) << "out-parameters are left alone";
    EXPECT_FALSE(base.HasScript(script_id));
    EXPECT_FALSE(base.LookupPubKey(id, p));
    EXPECT_EQ(p, pub);
    EXPECT_FALSE(base.LookupKey(id, k));
    EXPECT_TRUE(k == key);
    EXPECT_FALSE(base.HasKey(id));
    EXPECT_FALSE(base.LookupKeyOrigin(id, o));
    EXPECT_EQ(o, MakeOrigin(7, {1}));
    EXPECT_TRUE(base.LookupMuSig2Participants(pub).empty());
    EXPECT_TRUE(base.ListMuSig2Aggregates().empty());
    MuSig2SecNonce nonce;
    // std::move is only a cast. The default does not move out of its argument, which is why the
    // nonce can still be valid on the next line.
    base.SetMuSig2SecNonce(session, std::move(nonce));
    EXPECT_TRUE(nonce.IsValid()) << "the default ignores the nonce";
    EXPECT_FALSE(base.LookupMuSig2SecNonce(session));
    base.DeleteMuSig2SecNonce(session);
}

// Covers a hit for each table, plus a miss for the key and participant tables. The provider is
// const, so lookups must work without changing it.
TEST_F(SigningProviderTest, FlatLookups)
{
    const KeyOrigin origin = MakeOrigin(9, {0x80000000, 1});
    const FlatSigningProvider p = Filled(key, pub, script, origin);
    CScript s;
    EXPECT_TRUE(p.LookupScript(script_id, s));
    EXPECT_EQ(s, script);
    EXPECT_FALSE(p.HasScript(script_id)) << "only LookupScript finds scripts";
    CPubKey found;
    EXPECT_TRUE(p.LookupPubKey(id, found));
    EXPECT_EQ(found, pub);
    CKey k;
    EXPECT_TRUE(p.LookupKey(id, k));
    EXPECT_TRUE(k == key);
    EXPECT_TRUE(p.HasKey(id));
    EXPECT_FALSE(p.HasKey(CKeyID{}));
    KeyOrigin o;
    EXPECT_TRUE(p.LookupKeyOrigin(id, o));
    EXPECT_EQ(o, origin);
    EXPECT_EQ(p.LookupMuSig2Participants(pub), (std::vector<CPubKey>{pub, pub}));
    // An aggregate that is not in the table gives an empty list, the same answer as a provider
    // without any participants.
    EXPECT_TRUE(p.LookupMuSig2Participants(CPubKey{}).empty());
    EXPECT_EQ(p.ListMuSig2Aggregates().size(), 1u);
}

TEST_F(SigningProviderTest, FlatSecretNoncesLiveInTheCallersMap)
{
    FlatSigningProvider p;
    MuSig2SecNonce dropped;
    // The map pointer has not been set yet, so there is nowhere to keep the nonce and the call
    // must simply return.
    p.SetMuSig2SecNonce(session, std::move(dropped));
    EXPECT_FALSE(p.LookupMuSig2SecNonce(session)) << "no map: the nonce is dropped";

    std::map<uint256, MuSig2SecNonce> store;
    p.musig2_secnonces = &store;
    // Copying the provider copies the pointer and not the map, so both objects now work on the
    // same store. The copy can be const and still add a nonce, since the map lies outside it.
    const FlatSigningProvider copy = p;
    MuSig2SecNonce nonce;
    // Taken before the move, this address identifies the nonce's storage. Finding the same address
    // in the map later shows that the secret was handed over and not duplicated in memory.
    auto* storage = nonce.Get();
    copy.SetMuSig2SecNonce(session, std::move(nonce));
    ASSERT_EQ(store.size(), 1u);
    const auto found = p.LookupMuSig2SecNonce(session);
    ASSERT_TRUE(found) << "the copy shares the original's map";
    EXPECT_EQ(found->get().Get(), storage);
    // Differs from the session id in its first byte, so the lookup below must miss although the
    // map holds an entry.
    uint256 other;
    other.data()[0] = 1;
    EXPECT_FALSE(p.LookupMuSig2SecNonce(other));
    p.DeleteMuSig2SecNonce(session);
    EXPECT_TRUE(store.empty());
}

// Storing a second nonce under one session id must end the program and not replace or ignore the
// first. A provider without a map has no such check, as a later test shows.
TEST_F(SigningProviderTest, FlatSecondNonceForSessionStops)
{
    // In this style the test binary is run again for the death check, instead of continuing in a
    // bare fork, which matters if threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::map<uint256, MuSig2SecNonce> store;
    FlatSigningProvider p;
    p.musig2_secnonces = &store;
    p.SetMuSig2SecNonce(session, MuSig2SecNonce{});
    // The pattern must occur in the error output of the dying child process, which ties the stop
    // to the failed insertion and not to some other crash.
    EXPECT_DEATH(p.SetMuSig2SecNonce(session, MuSig2SecNonce{}), "inserted");
}

// Merging must fill gaps without replacing anything. The two providers share one key id but give
// it different origins, so the surviving origin tells which side won.
TEST_F(SigningProviderTest, MergeKeepsExistingEntries)
{
    const CKey key2 = CKey::GenerateRandom(true);
    const CPubKey pub2 = key2.DerivePubKey();
    FlatSigningProvider a = Filled(key, pub, script, MakeOrigin(1, {1}));
    FlatSigningProvider b = Filled(key, pub, script, MakeOrigin(2, {2}));
    // Entries for the second key exist only on this side, so they must move across, while the
    // entries under the shared id collide.
    b.origins[pub2.ComputeKeyID()] = {pub2, MakeOrigin(3, {3})};
    b.keys[pub2.ComputeKeyID()] = key2;
    std::map<uint256, MuSig2SecNonce> store;
    b.musig2_secnonces = &store;

    // The source is still read after the move. That works because Merge takes out only what it can
    // insert and leaves the colliding entries in place.
    a.Merge(std::move(b));
    KeyOrigin o;
    ASSERT_TRUE(a.LookupKeyOrigin(id, o));
    EXPECT_EQ(o, MakeOrigin(1, {1})) << "this provider's entry wins";
    ASSERT_TRUE(a.LookupKeyOrigin(pub2.ComputeKeyID(), o));
    EXPECT_EQ(o, MakeOrigin(3, {3}));
    EXPECT_TRUE(a.HasKey(pub2.ComputeKeyID()));
    EXPECT_EQ(a.musig2_secnonces, &store) << "the other's nonce map is adopted";
    // The other keeps exactly the colliding entries.
    EXPECT_EQ(b.origins.size(), 1u);
    EXPECT_EQ(b.origins.begin()->second.second, MakeOrigin(2, {2}));
    // This map held two keys. The second key moved to the other provider and the shared one stayed
    // behind, leaving one.
    EXPECT_EQ(b.keys.size(), 1u);
    EXPECT_EQ(b.scripts.size(), 1u);

    // With a nonce map on both sides the pointer must not change, or nonces already stored through
    // the first provider would no longer be found.
    std::map<uint256, MuSig2SecNonce> mine;
    FlatSigningProvider c;
    c.musig2_secnonces = &mine;
    FlatSigningProvider d;
    d.musig2_secnonces = &store;
    c.Merge(std::move(d));
    EXPECT_EQ(c.musig2_secnonces, &mine);
}

// The list is asked in the order the providers were added. The first hit decides the answer, and a
// miss passes the question on to the next provider.
TEST_F(SigningProviderTest, MultiAsksInOrder)
{
    const CScript other_script = CScript{} << OP_2;
    auto first = std::make_unique<FlatSigningProvider>(Filled(key, pub, script, MakeOrigin(1, {})));
    auto second = std::make_unique<FlatSigningProvider>(Filled(key, pub, script, MakeOrigin(2, {})));
    // Both know the script id of `script`, with different contents.
    first->scripts[script_id] = script;
    second->scripts[script_id] = other_script;
    const CKey only_second = CKey::GenerateRandom(false);
    // Only the second provider has this key, so finding it proves that a miss in the first does
    // not end the search.
    second->keys[only_second.DerivePubKey().ComputeKeyID()] = only_second;

    MultiSigningProvider multi;
    CScript s;
    EXPECT_FALSE(multi.LookupScript(script_id, s)) << "empty list";
    // Ownership passes to the list here, so neither pointer may be used afterwards.
    multi.AddProvider(std::move(first));
    multi.AddProvider(std::move(second));
    ASSERT_TRUE(multi.LookupScript(script_id, s));
    EXPECT_EQ(s, script);
    KeyOrigin o;
    ASSERT_TRUE(multi.LookupKeyOrigin(id, o));
    // The origins carry fingerprint bytes 1 and 2, so the value 1 means that the first provider
    // answered.
    EXPECT_EQ(o.fingerprint[0], 1);
    CKey k;
    EXPECT_TRUE(multi.LookupKey(only_second.DerivePubKey().ComputeKeyID(), k));
    EXPECT_TRUE(k == only_second);
    EXPECT_FALSE(multi.HasKey(id)) << "a multi provider answers HasKey with the default";
    EXPECT_FALSE(multi.HasScript(script_id));
    CPubKey p;
    EXPECT_TRUE(multi.LookupPubKey(id, p));
    EXPECT_FALSE(multi.LookupPubKey(CKeyID{}, p));
}

// Checks that each hiding flag suppresses only its own kind of data, and that everything else
// still reaches the wrapped provider.
TEST_F(SigningProviderTest, HidingView)
{
    std::map<uint256, MuSig2SecNonce> store;
    FlatSigningProvider inner = Filled(key, pub, script, MakeOrigin(5, {5}));
    inner.musig2_secnonces = &store;
    // Runs all four combinations of the flags, so a view that mixed them up would fail in the two
    // rows where they differ.
    for (const bool hide_secret : {false, true}) {
        for (const bool hide_origin : {false, true}) {
            // The view keeps a pointer to the wrapped provider, which must therefore outlive it.
            const HidingSigningProvider view{&inner, hide_secret, hide_origin};
            CKey k;
            EXPECT_EQ(view.LookupKey(id, k), !hide_secret);
            KeyOrigin o;
            EXPECT_EQ(view.LookupKeyOrigin(id, o), !hide_origin);
            CScript s;
            EXPECT_TRUE(view.LookupScript(script_id, s));
            CPubKey p;
            EXPECT_TRUE(view.LookupPubKey(id, p));
            // False even when keys are not hidden, so a caller has to use LookupKey to learn
            // whether the view can supply one.
            EXPECT_FALSE(view.HasKey(id));
            EXPECT_EQ(view.LookupMuSig2Participants(pub).size(), hide_origin ? 0u : 2u)
                << "participant lists are hidden with the origins";
            EXPECT_EQ(view.ListMuSig2Aggregates().size(), 1u) << "the aggregates are still listed";
        }
    }
    // With both flags on, nonce calls must still pass through, since neither flag covers them.
    const HidingSigningProvider view{&inner, true, true};
    view.SetMuSig2SecNonce(session, MuSig2SecNonce{});
    EXPECT_EQ(store.size(), 1u) << "nonces reach the wrapped provider's map";
    EXPECT_TRUE(view.LookupMuSig2SecNonce(session));
    view.DeleteMuSig2SecNonce(session);
    EXPECT_TRUE(store.empty());
}

// A store that counts the calls that reach its AddKeyWithPubKey.
class CountingProvider : public FillableSigningProvider
{
public:
    int calls{0};
    bool AddKeyWithPubKey(const CKey& k, const CPubKey& p) override
    {
        ++calls;
        // Delegates after counting, so the key is really stored and the lookups in the test can
        // find it.
        return FillableSigningProvider::AddKeyWithPubKey(k, p);
    }
};

// Covers the store that is filled through calls: adding keys, the scripts learned from them, and
// the size limit on scripts.
TEST_F(SigningProviderTest, Fillable)
{
    CountingProvider store;
    EXPECT_TRUE(store.AddKey(key));
    EXPECT_EQ(store.calls, 1) << "AddKey goes through the virtual operation";
    // Unlike the flat provider, this store answers both HasKey and HasScript from its own content.
    EXPECT_TRUE(store.HasKey(id));
    CPubKey p;
    ASSERT_TRUE(store.LookupPubKey(id, p));
    EXPECT_EQ(p, pub);
    EXPECT_EQ(store.ListKeyIds(), std::set<CKeyID>{id});
    // A compressed key teaches its version 0 key-hash script.
    const CScript wpkh = ScriptForDestination(WitnessV0KeyHash{id});
    EXPECT_TRUE(store.HasScript(ScriptIdFromScript(wpkh)));
    CScript s;
    ASSERT_TRUE(store.LookupScript(ScriptIdFromScript(wpkh), s));
    EXPECT_EQ(s, wpkh);

    // Version 0 key-hash outputs require compressed keys, so no such script may be learned from
    // this one.
    const CKey uncompressed = CKey::GenerateRandom(false);
    FillableSigningProvider plain;
    plain.AddKey(uncompressed);
    EXPECT_TRUE(plain.ListScriptIds().empty()) << "an uncompressed key teaches nothing";

    EXPECT_TRUE(plain.AddCScript(script));
    EXPECT_TRUE(plain.HasScript(script_id));
    CScript big;
    // OP_1 takes one byte, so this script is 521 bytes long, one more than the 520-byte limit for
    // a pushed script element. A redeem script above that size could not be spent.
    for (int i = 0; i < 521; ++i) big << OP_1;
    EXPECT_FALSE(plain.AddCScript(big));
    EXPECT_FALSE(plain.HasScript(ScriptIdFromScript(big)));
    CScript limit;
    for (int i = 0; i < 520; ++i) limit << OP_1;
    EXPECT_TRUE(plain.AddCScript(limit));
    // The two entries are the small script and the 520-byte one. The refused script and the
    // uncompressed key added none.
    EXPECT_EQ(plain.ListScriptIds().size(), 2u);
    KeyOrigin o;
    // Adding a key records no origin, so this lookup fails even for a key the store holds.
    EXPECT_FALSE(plain.LookupKeyOrigin(uncompressed.DerivePubKey().ComputeKeyID(), o));
}

// A finished builder of a two-leaf tree with the given internal key.
TaprootBuilder TwoLeafTree(const XOnlyPubKey& internal)
{
    TaprootBuilder builder;
    // Two leaves at depth 1 fill both branches under the root, so the tree is complete and Finish
    // may be called.
    builder.AddLeaf(1, std::vector<unsigned char>{0x51}, 0xc0, true);
    builder.AddLeaf(1, std::vector<unsigned char>{0x52}, 0xc0, true);
    builder.Finish(internal);
    return builder;
}

// Finish is allowed without leaves, because an empty builder counts as complete. The result can be
// spent by key only.
TaprootBuilder KeyPathOnly(const XOnlyPubKey& internal)
{
    TaprootBuilder builder;
    builder.Finish(internal);
    return builder;
}

TEST_F(SigningProviderTest, FlatTaprootTables)
{
    // A compressed public key is a prefix byte followed by the 32-byte x coordinate, so skipping
    // one byte gives the x-only key.
    const XOnlyPubKey internal{std::span{pub.begin() + 1, 32}};
    const TaprootBuilder tree = TwoLeafTree(internal);
    FlatSigningProvider p;
    TaprootSpendData spd;
    TaprootBuilder found;
    EXPECT_FALSE(p.LookupTaprootSpendData(tree.OutputKey(), spd));
    EXPECT_FALSE(p.LookupTaprootBuilder(tree.OutputKey(), found));
    // The table is keyed by the tweaked output key, which is what appears in the output script,
    // and not by the internal key.
    p.taproot_builders.emplace(tree.OutputKey(), tree);

    // The flat provider stores builders only, so the spend data is derived from the builder found
    // under this key.
    ASSERT_TRUE(p.LookupTaprootSpendData(tree.OutputKey(), spd));
    const TaprootSpendData expected = tree.BuildSpendData();
    EXPECT_EQ(spd.internal_key, internal);
    EXPECT_EQ(spd.merkle_root, expected.merkle_root);
    EXPECT_EQ(spd.scripts, expected.scripts);
    ASSERT_TRUE(p.LookupTaprootBuilder(tree.OutputKey(), found));
    EXPECT_EQ(found.OutputKey(), tree.OutputKey());
    EXPECT_EQ(found.ListLeafTuples(), tree.ListLeafTuples()) << "a copy keeps the tracked leaves";

    // Merging moves builders the other side lacks and keeps colliding ones.
    const TaprootBuilder other_tree = KeyPathOnly(internal);
    FlatSigningProvider b;
    // The value is a builder without leaves filed under the tree's key. The winner of the
    // collision can thus be told by its leaf count, two against none.
    b.taproot_builders.emplace(tree.OutputKey(), KeyPathOnly(internal)); // collides, different value
    b.taproot_builders.emplace(other_tree.OutputKey(), other_tree);
    p.Merge(std::move(b));
    // One builder was here before and one moved over. The colliding one adds nothing.
    EXPECT_EQ(p.taproot_builders.size(), 2u);
    ASSERT_TRUE(p.LookupTaprootBuilder(tree.OutputKey(), found));
    EXPECT_EQ(found.ListLeafTuples().size(), 2u) << "this provider's builder wins";
    ASSERT_EQ(b.taproot_builders.size(), 1u);
    EXPECT_EQ(b.taproot_builders.begin()->first, tree.OutputKey());

    // Views and unions reach the same tables.
    const HidingSigningProvider view{&p, true, true};
    EXPECT_TRUE(view.LookupTaprootSpendData(other_tree.OutputKey(), spd));
    EXPECT_TRUE(view.LookupTaprootBuilder(tree.OutputKey(), found));
    MultiSigningProvider multi;
    EXPECT_FALSE(multi.LookupTaprootSpendData(tree.OutputKey(), spd));
    // An empty provider goes first, so the lookups below succeed only if the list continues after
    // a miss.
    multi.AddProvider(std::make_unique<FlatSigningProvider>());
    multi.AddProvider(std::make_unique<FlatSigningProvider>(p));
    ASSERT_TRUE(multi.LookupTaprootSpendData(tree.OutputKey(), spd));
    EXPECT_EQ(spd.merkle_root, expected.merkle_root);
    EXPECT_TRUE(multi.LookupTaprootBuilder(other_tree.OutputKey(), found));
}

// The shared empty provider must fail each of these lookups. It also shows which destinations need
// a provider at all to yield a key id.
TEST_F(SigningProviderTest, EmptyProviderKnowsNothing)
{
    CScript s;
    CPubKey p;
    CKey k;
    KeyOrigin o;
    TaprootSpendData spd;
    TaprootBuilder builder;
    const XOnlyPubKey xonly{std::span{pub.begin() + 1, 32}};
    EXPECT_FALSE(EMPTY_SIGNING_PROVIDER.LookupScript(script_id, s));
    EXPECT_FALSE(EMPTY_SIGNING_PROVIDER.LookupPubKey(id, p));
    EXPECT_FALSE(EMPTY_SIGNING_PROVIDER.LookupKey(id, k));
    EXPECT_FALSE(EMPTY_SIGNING_PROVIDER.LookupKeyOrigin(id, o));
    EXPECT_FALSE(EMPTY_SIGNING_PROVIDER.LookupTaprootSpendData(xonly, spd));
    EXPECT_FALSE(EMPTY_SIGNING_PROVIDER.LookupTaprootBuilder(xonly, builder));
    EXPECT_TRUE(EMPTY_SIGNING_PROVIDER.ListMuSig2Aggregates().empty());
    EXPECT_FALSE(EMPTY_SIGNING_PROVIDER.LookupMuSig2SecNonce(session));
    EXPECT_EQ(KeyIdForDestination(EMPTY_SIGNING_PROVIDER, PKHash{id}), id) << "needs no lookup";
    // A script hash does not reveal its script, so without a lookup the result is the default key
    // id, which stands for no answer.
    EXPECT_EQ(KeyIdForDestination(EMPTY_SIGNING_PROVIDER, ScriptHash{script}), CKeyID{});
}

TEST_F(SigningProviderTest, NoNonceStoreAnswersSoftly)
{
    // Neither the flat provider nor a view over it has a store: every
    // nonce operation is a quiet no-op, and the caller's nonce is wiped
    // with the moved-from object rather than kept anywhere.
    FlatSigningProvider flat = Filled(key, pub, script, MakeOrigin(1, {}));
    const HidingSigningProvider view{&flat, false, false};
    // Both objects are used through base class pointers, so the same calls run through virtual
    // dispatch for the provider and for the view.
    for (const SigningProvider* p : {static_cast<const SigningProvider*>(&flat),
                                     static_cast<const SigningProvider*>(&view)}) {
        MuSig2SecNonce nonce;
        p->SetMuSig2SecNonce(session, std::move(nonce));
        EXPECT_FALSE(p->LookupMuSig2SecNonce(session));
        p->DeleteMuSig2SecNonce(session);
        p->SetMuSig2SecNonce(session, MuSig2SecNonce{}); // a second one does not stop the program
        EXPECT_FALSE(p->LookupMuSig2SecNonce(session));
    }
    // Merging two store-less providers leaves the result without a store.
    FlatSigningProvider other;
    // Neither side has a map to adopt, so the pointer must stay null.
    flat.Merge(std::move(other));
    EXPECT_EQ(flat.musig2_secnonces, nullptr);
}

// Drives the destination resolver through a table. A default key id in the second column means
// that the destination yields no single key.
TEST_F(SigningProviderTest, KeyIdForDestination)
{
    const CKey other_key = CKey::GenerateRandom(true);
    const CKeyID other_id = other_key.DerivePubKey().ComputeKeyID();
    FlatSigningProvider p;
    // Stored under its script id so that a script hash wrapping the key-hash program can be
    // followed to the key: hash to script, then script to key id.
    const CScript wpkh = ScriptForDestination(WitnessV0KeyHash{id});
    p.scripts[ScriptIdFromScript(wpkh)] = wpkh;
    p.scripts[script_id] = script;
    p.pubkeys[id] = pub;

    // Taproot: the internal key is pub's x coordinate; both candidate ids
    // are tried, so an odd pub is found through its 03 form.
    const XOnlyPubKey internal{std::span{pub.begin() + 1, 32}};
    const TaprootBuilder key_only = KeyPathOnly(internal);
    // This tree has the same internal key as the key-only output, so their different results below
    // come from the script tree alone.
    const TaprootBuilder with_tree = TwoLeafTree(internal);
    p.taproot_builders.emplace(key_only.OutputKey(), key_only);
    p.taproot_builders.emplace(with_tree.OutputKey(), with_tree);
    const XOnlyPubKey unknown_internal{std::span{other_key.DerivePubKey().begin() + 1, 32}};
    const TaprootBuilder unknown = KeyPathOnly(unknown_internal);
    // The builder can be found, but its internal key is missing from the public key table, so the
    // last step of the lookup has to fail.
    p.taproot_builders.emplace(unknown.OutputKey(), unknown);

    // A plain key hash gives its id without any lookup, which is why the id of a key unknown to
    // the provider is still returned in the second row.
    const std::vector<std::pair<CTxDestination, CKeyID>> table{
        {PKHash{id}, id},
        {PKHash{other_id}, other_id},
        {WitnessV0KeyHash{id}, id},
        {ScriptHash{wpkh}, id},
        {ScriptHash{script}, CKeyID{}},                      // not a key-hash script
        {ScriptHash{CScript{} << OP_5}, CKeyID{}},            // unknown script
        {WitnessV0ScriptHash{wpkh}, CKeyID{}},                // a witness script hash never
        {WitnessV1Taproot{key_only.OutputKey()}, id},
        {WitnessV1Taproot{with_tree.OutputKey()}, CKeyID{}},  // has a script tree
        {WitnessV1Taproot{unknown.OutputKey()}, CKeyID{}},    // internal key not known
        {WitnessV1Taproot{internal}, CKeyID{}},               // no spend data
        {PubKeyDestination{pub}, CKeyID{}},
        {CNoDestination{}, CKeyID{}},
    };
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(KeyIdForDestination(p, table[i].first), table[i].second) << "row " << i;
    }
}

} // namespace
