/*
 * Runs MuSig2 signing end to end: participants' keys are combined into one aggregate key, each
 * signer makes a nonce and then a partial signature, and the partials are joined into a Schnorr
 * signature that is checked against the aggregate key or a tweaked form of it. RunSession takes
 * the parameterized tests through both rounds, while the failure tests call the steps themselves
 * so that they can spoil one input at a time. The key list with its order, the message hash and
 * the tweaks have to agree across the steps of a session. The signing context is set up before the
 * first key is generated.
 */
#include <common/keys/musig.h>

#include <crypto/hash/sha256.h>
#include <consensus/serialize/hash.h>
#include <common/keys/key.h>
#include <common/keys/key_ext.h>
#include <consensus/pubkey/pubkey.h>
#include <test/fixtures/signing_context.h>
#include <util/names/shared_texts.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <vector>

namespace {

struct Signer {
    CKey key;
    CPubKey pub;
};

std::vector<Signer> MakeSigners(size_t n)
{
    std::vector<Signer> signers;
    for (size_t i = 0; i < n; ++i) {
        // The true asks for a compressed key, so each derived public key has 33 bytes.
        Signer s{CKey::GenerateRandom(true), {}};
        s.pub = s.key.DerivePubKey();
        signers.push_back(std::move(s));
    }
    return signers;
}

// Keeps the signers' order, so keys[i] belongs to signers[i]. The tests index by that, and the
// aggregate key depends on the order.
std::vector<CPubKey> Keys(const std::vector<Signer>& signers)
{
    std::vector<CPubKey> keys;
    for (const auto& s : signers) keys.push_back(s.pub);
    return keys;
}

// Draws once per byte and keeps the low 8 bits. With a fixed seed the hashes repeat from run to
// run; the keys do not come from this generator.
uint256 RandomHash(std::mt19937& rng)
{
    uint256 h;
    for (auto& b : h) b = static_cast<unsigned char>(rng());
    return h;
}

// Skips the leading parity byte of a compressed key and keeps the 32 bytes of its x coordinate,
// the form Schnorr verification takes. The length is not checked here, so pass a valid key.
XOnlyPubKey XOnly(const CPubKey& key) { return XOnlyPubKey{std::span{key.data() + 1, 32}}; }

// Both rounds for every signer; the aggregate signature or nothing.
std::optional<std::vector<uint8_t>> RunSession(const std::vector<Signer>& signers, const CPubKey& aggregate,
                                               const uint256& hash, const std::vector<MuSig2Tweak>& tweaks)
{
    const auto keys = Keys(signers);
    std::vector<MuSig2SecNonce> secnonces(signers.size());
    std::map<CPubKey, std::vector<uint8_t>> pubnonces;
    // Signing needs its own loop: every partial signature takes the full map of public nonces, so
    // the last nonce must exist before the first signer signs.
    for (size_t i = 0; i < signers.size(); ++i) {
        auto nonce = GenerateMuSig2Nonce(secnonces[i], hash, signers[i].key, aggregate, keys);
        // ASSERT macros return void and cannot be used in a function with a result, so this one
        // records a failure and goes on.
        EXPECT_EQ(nonce.size(), MUSIG2_PUBNONCE_SIZE);
        pubnonces[signers[i].pub] = nonce;
    }
    std::map<CPubKey, uint256> partials;
    for (size_t i = 0; i < signers.size(); ++i) {
        const auto psig = ComputeMuSig2PartialSig(hash, signers[i].key, aggregate, keys, pubnonces, secnonces[i], tweaks);
        if (!psig) return std::nullopt;
        EXPECT_FALSE(secnonces[i].IsValid()) << "a nonce that signed is gone";
        partials[signers[i].pub] = *psig;
    }
    // Takes the same tweak list as the partial signatures did; a different list makes the
    // aggregation fail, as BadInputsGiveNothing shows.
    return AggregateMuSig2Signature(keys, aggregate, tweaks, hash, pubnonces, partials);
}

// The parameter is the number of signers.
class MuSig2Test : public ::testing::TestWithParam<size_t>
{
protected:
    static void SetUpTestSuite() { test::EnsureSigningContext(); }
};

TEST_P(MuSig2Test, UntweakedSignatureVerifies)
{
    std::mt19937 rng{static_cast<unsigned>(GetParam())};
    const auto signers = MakeSigners(GetParam());
    const auto aggregate = AggregateMuSig2Pubkeys(Keys(signers));
    ASSERT_TRUE(aggregate);
    ASSERT_TRUE(aggregate->IsCompressed());
    const uint256 hash = RandomHash(rng);
    const auto sig = RunSession(signers, *aggregate, hash, {});
    ASSERT_TRUE(sig);
    ASSERT_EQ(sig->size(), 64u);
    EXPECT_TRUE(XOnly(*aggregate).VerifySchnorrSig(hash, *sig));
    uint256 other = hash;
    // Flipping one bit guarantees a different message, which a second random hash would only make
    // very likely.
    other.data()[0] ^= 1;
    EXPECT_FALSE(XOnly(*aggregate).VerifySchnorrSig(other, *sig));
}

TEST_P(MuSig2Test, TweakedSignaturesVerifyUnderTweakedKeys)
{
    std::mt19937 rng{100 + static_cast<unsigned>(GetParam())};
    const auto signers = MakeSigners(GetParam());
    const auto aggregate = AggregateMuSig2Pubkeys(Keys(signers));
    ASSERT_TRUE(aggregate);
    const uint256 hash = RandomHash(rng);

    // A plain tweak: a non-hardened child of the synthetic extended key.
    const ExtPubKey xpub = CreateMuSig2SyntheticXpub(*aggregate);
    ExtPubKey child;
    uint256 derive_tweak;
    // Index 7 is below 2^31, so the child is non-hardened and can be derived from the public key
    // alone. The call also hands back the tweak that leads from parent to child; passed to the
    // session with false (plain), it makes the signers sign for the child key.
    ASSERT_TRUE(xpub.DeriveChild(child, 7, &derive_tweak));
    const auto derived_sig = RunSession(signers, *aggregate, hash, {{derive_tweak, false}});
    ASSERT_TRUE(derived_sig);
    EXPECT_TRUE(XOnly(child.pubkey).VerifySchnorrSig(hash, *derived_sig));
    // Shows that the tweak took effect: the signature belongs to the child and no longer to the
    // parent.
    EXPECT_FALSE(XOnly(*aggregate).VerifySchnorrSig(hash, *derived_sig));

    // An x-only taproot tweak of the aggregate.
    const uint256 root = RandomHash(rng);
    const XOnlyPubKey internal = XOnly(*aggregate);
    // Both the output key and the tweak hash below must come from the same root, or the signature
    // would not fit the key. The key is the first member of the returned pair.
    const auto output = internal.TweakForTaproot(&root);
    ASSERT_TRUE(output);
    const auto tap_sig = RunSession(signers, *aggregate, hash, {{internal.TapTweakHash(&root), true}});
    ASSERT_TRUE(tap_sig);
    EXPECT_TRUE(output->first.VerifySchnorrSig(hash, *tap_sig));

    // Both, in order: derive, then the taproot tweak of the child.
    const XOnlyPubKey child_internal = XOnly(child.pubkey);
    const auto child_output = child_internal.TweakForTaproot(nullptr);
    ASSERT_TRUE(child_output);
    // Tweaks are applied in list order. The taproot hash is computed from the child key, so the
    // derivation tweak has to come first. The nullptr, used for key and hash alike, means no
    // script tree.
    const auto both_sig =
        RunSession(signers, *aggregate, hash, {{derive_tweak, false}, {child_internal.TapTweakHash(nullptr), true}});
    ASSERT_TRUE(both_sig);
    EXPECT_TRUE(child_output->first.VerifySchnorrSig(hash, *both_sig));
}

INSTANTIATE_TEST_SUITE_P(Participants, MuSig2Test, ::testing::Values(size_t{2}, size_t{3}));

class MuSig2Failures : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { test::EnsureSigningContext(); }
};

TEST_F(MuSig2Failures, OrderOfParticipantsMatters)
{
    const auto signers = MakeSigners(2);
    const std::vector<CPubKey> ab{signers[0].pub, signers[1].pub};
    const std::vector<CPubKey> ba{signers[1].pub, signers[0].pub};
    const auto agg_ab = AggregateMuSig2Pubkeys(ab);
    const auto agg_ba = AggregateMuSig2Pubkeys(ba);
    ASSERT_TRUE(agg_ab && agg_ba);
    EXPECT_NE(*agg_ab, *agg_ba);
    // The list ba aggregates to agg_ba, but agg_ab is passed as the expected key, so no public
    // nonce comes back.
    MuSig2SecNonce nonce;
    EXPECT_TRUE(GenerateMuSig2Nonce(nonce, uint256{}, signers[0].key, *agg_ab, ba).empty())
        << "the other order fails the expected-key check";
    // One invalid key is enough to refuse the whole list; it is not skipped in favour of the
    // others.
    EXPECT_FALSE(AggregateMuSig2Pubkeys({}));
    EXPECT_FALSE(AggregateMuSig2Pubkeys({signers[0].pub, CPubKey{}}));
}

// Two signatures made with one secret nonce on different messages would give away the private key.
// Signing therefore consumes the holder: afterwards it is invalid, its pointer is null, and later
// calls return nothing, with the same message or with another.
TEST_F(MuSig2Failures, SecretNonceSignsOnce)
{
    std::mt19937 rng{1};
    const auto signers = MakeSigners(2);
    const auto keys = Keys(signers);
    const auto agg = *AggregateMuSig2Pubkeys(keys);
    const uint256 hash = RandomHash(rng);
    std::vector<MuSig2SecNonce> secnonces(2);
    std::map<CPubKey, std::vector<uint8_t>> pubnonces;
    for (size_t i = 0; i < 2; ++i) pubnonces[keys[i]] = GenerateMuSig2Nonce(secnonces[i], hash, signers[i].key, agg, keys);
    ASSERT_TRUE(secnonces[0].IsValid());
    const auto first = ComputeMuSig2PartialSig(hash, signers[0].key, agg, keys, pubnonces, secnonces[0], {});
    ASSERT_TRUE(first);
    EXPECT_FALSE(secnonces[0].IsValid());
    EXPECT_EQ(secnonces[0].Get(), nullptr);
    EXPECT_FALSE(ComputeMuSig2PartialSig(hash, signers[0].key, agg, keys, pubnonces, secnonces[0], {}));
    // Another message cannot reuse it either.
    uint256 other = hash;
    other.data()[5] ^= 1;
    EXPECT_FALSE(ComputeMuSig2PartialSig(other, signers[0].key, agg, keys, pubnonces, secnonces[0], {}));
}

TEST_F(MuSig2Failures, BadInputsGiveNothing)
{
    std::mt19937 rng{2};
    const auto signers = MakeSigners(3);
    const auto keys = Keys(signers);
    const auto agg = *AggregateMuSig2Pubkeys(keys);
    const uint256 hash = RandomHash(rng);
    // Replaces all three holders, because a successful signature spends one. Each case below thus
    // starts with unspent nonces, and its failure comes from the input it spoils.
    auto fresh_round = [&](std::vector<MuSig2SecNonce>& secnonces) {
        secnonces = std::vector<MuSig2SecNonce>(3);
        std::map<CPubKey, std::vector<uint8_t>> pubnonces;
        for (size_t i = 0; i < 3; ++i) pubnonces[keys[i]] = GenerateMuSig2Nonce(secnonces[i], hash, signers[i].key, agg, keys);
        return pubnonces;
    };

    for (const size_t bad_size : {size_t{65}, size_t{67}}) {
        std::vector<MuSig2SecNonce> secnonces;
        auto pubnonces = fresh_round(secnonces);
        // A public nonce has 66 bytes; 65 cuts off the last one and 67 appends a zero. The damaged
        // nonce is signer 2's, yet signer 0 must refuse too, since signing uses everyone's nonces.
        pubnonces[keys[2]].resize(bad_size);
        EXPECT_FALSE(ComputeMuSig2PartialSig(hash, signers[0].key, agg, keys, pubnonces, secnonces[0], {})) << bad_size;
        EXPECT_TRUE(secnonces[0].IsValid()) << "a nonce that did not sign is kept";
    }

    {
        // A signer that is not a participant.
        std::vector<MuSig2SecNonce> secnonces;
        const auto pubnonces = fresh_round(secnonces);
        const CKey stranger = CKey::GenerateRandom(true);
        MuSig2SecNonce stranger_nonce;
        // Nonce generation does not ask whether the key is among the participants. Membership is
        // only enforced when the partial signature is made.
        ASSERT_FALSE(GenerateMuSig2Nonce(stranger_nonce, hash, stranger, agg, keys).empty());
        EXPECT_FALSE(ComputeMuSig2PartialSig(hash, stranger, agg, keys, pubnonces, stranger_nonce, {}));
        // Missing nonces.
        auto two = pubnonces;
        two.erase(keys[1]);
        EXPECT_FALSE(ComputeMuSig2PartialSig(hash, signers[0].key, agg, keys, two, secnonces[0], {}));
    }

    {
        // One wrong partial signature spoils the aggregate.
        std::vector<MuSig2SecNonce> secnonces;
        const auto pubnonces = fresh_round(secnonces);
        std::map<CPubKey, uint256> partials;
        for (size_t i = 0; i < 3; ++i) {
            const auto psig = ComputeMuSig2PartialSig(hash, signers[i].key, agg, keys, pubnonces, secnonces[i], {});
            ASSERT_TRUE(psig);
            partials[keys[i]] = *psig;
        }
        // Proves the inputs good first, so that each refusal below is due to its one change.
        ASSERT_TRUE(AggregateMuSig2Signature(keys, agg, {}, hash, pubnonces, partials));
        auto bad = partials;
        // Signer 2's value is a genuine partial signature, only filed under signer 1, so it must
        // be rejected for its value and not for its form.
        bad[keys[1]] = partials[keys[2]];
        EXPECT_FALSE(AggregateMuSig2Signature(keys, agg, {}, hash, pubnonces, bad));
        auto missing = partials;
        missing.erase(keys[0]);
        EXPECT_FALSE(AggregateMuSig2Signature(keys, agg, {}, hash, pubnonces, missing));
        // A partial signature made without the tweak does not fit a tweaked session.
        EXPECT_FALSE(AggregateMuSig2Signature(keys, agg, {{RandomHash(rng), false}}, hash, pubnonces, partials));
        EXPECT_FALSE(AggregateMuSig2Signature({}, agg, {}, hash, pubnonces, partials));
    }
}

// A holder has two separate properties: IsValid says that it has storage, IsFilled that a nonce
// was generated into it. Signing needs both, so a holder that is valid but not filled must be
// refused.
TEST_F(MuSig2Failures, HolderWithoutGeneratedNonceCannotSign)
{
    std::mt19937 rng{3};
    const auto signers = MakeSigners(2);
    const auto keys = Keys(signers);
    const auto agg = *AggregateMuSig2Pubkeys(keys);
    const uint256 hash = RandomHash(rng);
    std::vector<MuSig2SecNonce> secnonces(2);
    std::map<CPubKey, std::vector<uint8_t>> pubnonces;
    for (size_t i = 0; i < 2; ++i)
        pubnonces[keys[i]] = GenerateMuSig2Nonce(secnonces[i], hash, signers[i].key, agg, keys);
    ASSERT_TRUE(secnonces[0].IsFilled());

    // Freshly made: storage, but no nonce in it.
    MuSig2SecNonce fresh;
    EXPECT_TRUE(fresh.IsValid());
    EXPECT_FALSE(fresh.IsFilled());
    // The public nonces come from the successful round above, which leaves the empty holder as the
    // only reason to fail.
    EXPECT_FALSE(ComputeMuSig2PartialSig(hash, signers[0].key, agg, keys, pubnonces, fresh, {}));

    // Left behind by a generation that failed (another participant order),
    // also after a successful one into the same holder.
    const std::vector<CPubKey> reversed{keys[1], keys[0]};
    MuSig2SecNonce failed;
    ASSERT_TRUE(GenerateMuSig2Nonce(failed, hash, signers[0].key, agg, reversed).empty());
    EXPECT_FALSE(ComputeMuSig2PartialSig(hash, signers[0].key, agg, keys, pubnonces, failed, {}));
    // This holder was filled a moment ago. The failed generation must clear it, not leave the
    // earlier nonce ready to sign.
    ASSERT_TRUE(GenerateMuSig2Nonce(secnonces[0], hash, signers[0].key, agg, reversed).empty());
    EXPECT_FALSE(secnonces[0].IsFilled());
    EXPECT_FALSE(ComputeMuSig2PartialSig(hash, signers[0].key, agg, keys, pubnonces, secnonces[0], {}));

    // The untouched holder of the other signer still signs.
    EXPECT_TRUE(ComputeMuSig2PartialSig(hash, signers[1].key, agg, keys, pubnonces, secnonces[1], {}));
}

// Moving hands over the storage itself, so the address seen through Get stays the same after both
// move construction and move assignment. In the assignment, c gives up its own storage for that of
// b.
TEST_F(MuSig2Failures, SecNonceHolderMoves)
{
    MuSig2SecNonce a;
    ASSERT_TRUE(a.IsValid());
    auto* storage = a.Get();
    MuSig2SecNonce b{std::move(a)};
    EXPECT_EQ(b.Get(), storage);
    MuSig2SecNonce c;
    c = std::move(b);
    EXPECT_EQ(c.Get(), storage);
    EXPECT_TRUE(c.IsValid());
    c.Invalidate();
    EXPECT_FALSE(c.IsValid());
}

TEST(MuSig2, SyntheticXpub)
{
    test::EnsureSigningContext();
    const auto signers = MakeSigners(4);
    const auto agg1 = *AggregateMuSig2Pubkeys({signers[0].pub, signers[1].pub});
    const auto agg2 = *AggregateMuSig2Pubkeys({signers[2].pub, signers[3].pub});
    const ExtPubKey x1 = CreateMuSig2SyntheticXpub(agg1);
    const ExtPubKey x2 = CreateMuSig2SyntheticXpub(agg2);
    unsigned char chaincode[32];
    static const char TAG[] = "MuSig2MuSig2MuSig2";
    // The minus one leaves out the terminating null, so the 18 letters and digits of the tag are
    // hashed.
    Sha256Hasher{}.Append(reinterpret_cast<const unsigned char*>(TAG), sizeof(TAG) - 1).Digest(chaincode);
    EXPECT_EQ(std::memcmp(x1.chaincode.data(), chaincode, 32), 0);
    unsigned char b1[VIP32_EXTKEY_SIZE], b2[VIP32_EXTKEY_SIZE];
    x1.EncodeBody(b1);
    x2.EncodeBody(b2);
    // The body starts with 1 byte of depth, 4 of fingerprint, 4 of child number and 32 of chain
    // code: 1 + 4 + 4 + 32 = 41. The 33 key bytes follow, and they alone tell two synthetic keys
    // apart.
    EXPECT_EQ(std::memcmp(b1, b2, 41), 0) << "depth, fingerprint, child number and chain code agree";
    EXPECT_NE(std::memcmp(b1 + 41, b2 + 41, 33), 0);
    EXPECT_EQ(x1.depth, 0);
    EXPECT_EQ(x1.child_number, 0u);
    EXPECT_EQ(x1.pubkey, agg1);
}

TEST(MuSig2, SessionId)
{
    test::EnsureSigningContext();
    const CPubKey a = CKey::GenerateRandom(true).DerivePubKey();
    const CPubKey b = CKey::GenerateRandom(true).DerivePubKey();
    uint256 hash;
    hash.data()[0] = 9;
    const std::vector<uint8_t> nonce(66, 3);
    // Single SHA-256 of 0x21||a, 0x21||b, the hash, 0x42||nonce.
    std::vector<unsigned char> data{33};
    data.insert(data.end(), a.begin(), a.end());
    data.push_back(33);
    data.insert(data.end(), b.begin(), b.end());
    data.insert(data.end(), hash.begin(), hash.end());
    data.push_back(66);
    data.insert(data.end(), nonce.begin(), nonce.end());
    uint256 expect;
    Sha256Hasher{}.Append(data.data(), data.size()).Digest(expect.data());
    EXPECT_EQ(ComputeMuSig2SessionId(a, b, hash, nonce), expect);
    // The two keys have distinct roles, so swapping them gives another id.
    EXPECT_NE(ComputeMuSig2SessionId(b, a, hash, nonce), expect);

    // An invalid key contributes the single byte 0.
    std::vector<unsigned char> data2{0};
    data2.push_back(33);
    data2.insert(data2.end(), b.begin(), b.end());
    data2.insert(data2.end(), hash.begin(), hash.end());
    // The empty nonce still contributes its length byte, here 0. The input is 1 + 34 + 32 + 1 = 68
    // bytes long.
    data2.push_back(0);
    uint256 expect2;
    Sha256Hasher{}.Append(data2.data(), data2.size()).Digest(expect2.data());
    EXPECT_EQ(ComputeMuSig2SessionId(CPubKey{}, b, hash, {}), expect2);
}

} // namespace
