/*
 * Tests CKey signing, key derivation and import by comparing its results with independent
 * computations: a hand-written nonce generator, direct libsecp256k1 calls and known curve
 * constants. For ECDSA, the helpers compute a nonce, force the library to use it and compare the
 * resulting DER byte for byte with what the key produced. Signing depends on one process-wide
 * signing context, which the fixture brings up before its tests and the last test stops and
 * restarts. Hashes come from fixed seeds and repeat between runs, while generated keys do not, so
 * the assertions must hold for whatever valid key turns up.
 */
#include <common/keys/key.h>

#include <crypto/bytes/hex_base.h>
#include <crypto/hash/hmac_sha256.h>
#include <consensus/serialize/hash.h>
#include <consensus/pubkey/pubkey.h>
#include <util/random/random.h>
#include <test/fixtures/signing_context.h>
#include <consensus/arith/uint256.h>
#include <util/strings/strencodings.h>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Bytes32 = std::array<unsigned char, 32>;

// The group order n, big-endian.
constexpr Bytes32 ORDER = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                           0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                           0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
// Floor of n / 2, the largest low S.
constexpr Bytes32 HALF_ORDER = {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x5D, 0x57, 0x6E, 0x73, 0x57, 0xA4,
                                0x50, 0x1D, 0xDF, 0xE9, 0x2F, 0x46, 0x68, 0x1B, 0x20, 0xA0};

// Both arguments must point to 32 readable bytes. With the most significant byte first, memcmp's
// unsigned byte order is also numeric order, so the first differing byte decides. Equal values
// give false.
bool LessBE(const unsigned char* a, const unsigned char* b) { return std::memcmp(a, b, 32) < 0; }

// Parts are fed to the MAC one after another with no separators or lengths, so their order matters
// and an empty span adds nothing. The result is returned by value, which lets callers pass k as
// the key and assign the result back to k.
Bytes32 HmacSha256Of(const Bytes32& key, std::initializer_list<std::span<const unsigned char>> parts)
{
    HmacSha256 mac{key.data(), key.size()};
    for (const auto& p : parts) mac.Append(p.data(), p.size());
    Bytes32 out;
    mac.Digest(out.data());
    return out;
}

// The RFC 6979 nonce (HMAC-SHA256 DRBG) for secret x and hash h, with the
// optional additional data appended to the seed as section 3.6 allows.
// Written from the RFC, independently of the library.
Bytes32 Rfc6979Nonce(const Bytes32& x, Bytes32 h, std::span<const unsigned char> extra)
{
    // bits2octets: the hash reduced modulo n (one subtraction suffices).
    if (!LessBE(h.data(), ORDER.data())) {
        // Schoolbook subtraction from the last byte upwards. With h[31] = 0x10 and 0x41 in the
        // order, d is -49, the stored byte is 0xCF and a borrow of 1 goes to the next byte. Since
        // h is at least n here, no borrow is left at the end.
        int borrow = 0;
        for (int i = 31; i >= 0; --i) {
            const int d = h[i] - ORDER[i] - borrow;
            h[i] = static_cast<unsigned char>(d & 0xff);
            borrow = d < 0;
        }
    }
    Bytes32 v, k;
    v.fill(0x01);
    k.fill(0x00);
    const unsigned char zero = 0x00, one = 0x01;
    // Two seeding rounds, told apart by the 0x00 and 0x01 byte after v. Each uses the v refreshed
    // by the step before it, so the four lines can't be reordered. An empty extra leaves the plain
    // RFC seed.
    k = HmacSha256Of(k, {v, {&zero, 1}, x, h, extra});
    v = HmacSha256Of(k, {v});
    k = HmacSha256Of(k, {v, {&one, 1}, x, h, extra});
    v = HmacSha256Of(k, {v});
    while (true) {
        v = HmacSha256Of(k, {v});
        const bool nonzero = std::any_of(v.begin(), v.end(), [](unsigned char c) { return c != 0; });
        // A candidate must lie in 1..n-1. Rejected ones are not reduced modulo n, which would bias
        // the nonce; k and v are stepped instead and the loop draws again. That is very rare, as n
        // is close to 2^256.
        if (nonzero && LessBE(v.data(), ORDER.data())) return v;
        k = HmacSha256Of(k, {v, {&zero, 1}});
        v = HmacSha256Of(k, {v});
    }
}

// A nonce function that hands the library a nonce computed elsewhere.
int GivenNonce(unsigned char* nonce32, const unsigned char*, const unsigned char*, const unsigned char*, void* data,
               unsigned int attempt)
{
    // The library calls again with a higher attempt when it can't use the nonce. Returning 0 then
    // makes signing fail, where handing out the same nonce again would loop forever.
    if (attempt != 0) return 0;
    std::memcpy(nonce32, data, 32);
    return 1;
}

// ECDSA with the given nonce, normalised to low S, as DER.
std::vector<unsigned char> SignWithNonce(const Bytes32& secret, const uint256& hash, const Bytes32& nonce,
                                         secp256k1_ecdsa_signature* out = nullptr)
{
    secp256k1_ecdsa_signature sig;
    // Only the signing call needs the context built for secret operations; normalising and
    // serialising work with the static one. The const_cast is there because the library passes
    // nonce data as void*, and GivenNonce only reads it.
    EXPECT_TRUE(secp256k1_ecdsa_sign(GetSigningContext(), &sig, hash.data(), secret.data(), GivenNonce,
                                     const_cast<unsigned char*>(nonce.data())));
    secp256k1_ecdsa_signature_normalize(secp256k1_context_static, &sig, &sig);
    // The largest DER signature is 72 bytes: a 2-byte header and two integers of 2 + 33 bytes, the
    // 33rd being a zero pad for a set top bit.
    unsigned char der[72];
    size_t len = sizeof(der);
    secp256k1_ecdsa_signature_serialize_der(secp256k1_context_static, der, &len, &sig);
    if (out) *out = sig;
    return {der, der + len};
}

// The key must hold a secret, because 32 bytes are read without checking.
Bytes32 SecretOf(const CKey& key)
{
    Bytes32 s;
    std::memcpy(s.data(), key.data(), 32);
    return s;
}

// Keeps the low byte of each draw and advances the caller's generator by one draw per byte, so
// adding or moving a call changes every later value in that test.
uint256 RandomHash(std::mt19937& rng)
{
    uint256 h;
    for (auto& b : h) b = static_cast<unsigned char>(rng());
    return h;
}

// The hex is taken as a big-endian secret. Set leaves the key invalid when the value is out of
// range, so callers pass values from 1 to n-1.
CKey KeyFromHex(const char* hex, bool compressed)
{
    const auto bytes = HexToBytes(hex);
    CKey key;
    key.Set(bytes.begin(), bytes.end(), compressed);
    return key;
}

// The context is set up once for the suite, not per test, so tests in it must leave it running.
class KeyTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { test::EnsureSigningContext(); }
};

using KeyDeathTest = KeyTest;

TEST_F(KeyTest, SecretRange)
{
    Bytes32 zero{};
    EXPECT_FALSE(CKey::CheckSecret(zero));
    Bytes32 one{};
    one[31] = 1;
    EXPECT_TRUE(CKey::CheckSecret(one));
    EXPECT_FALSE(CKey::CheckSecret(ORDER));
    Bytes32 below = ORDER;
    // The last byte goes from 0x41 to 0x40 with no borrow, giving n-1, the largest valid secret.
    below[31] -= 1;
    EXPECT_TRUE(CKey::CheckSecret(below));
    // The value is in range, so only the length of 31 can cause the refusal.
    EXPECT_FALSE(CKey::CheckSecret(std::span{one}.first(31)));

    // Starts from a valid key so that the failed Set below is seen to drop an existing secret, not
    // merely to leave an empty key empty.
    CKey key = CKey::GenerateRandom(true);
    ASSERT_TRUE(key.IsValid());
    key.Set(ORDER.begin(), ORDER.end(), true);
    EXPECT_FALSE(key.IsValid()) << "an out-of-range secret releases the key";
    EXPECT_EQ(key.size(), 0u);
}

TEST_F(KeyTest, GenerateCopyAndCompare)
{
    const CKey a = CKey::GenerateRandom(true);
    const CKey b = CKey::GenerateRandom(false);
    EXPECT_TRUE(a.IsValid() && a.IsCompressed());
    EXPECT_TRUE(b.IsValid() && !b.IsCompressed());
    EXPECT_FALSE(a == b);
    CKey c = a;
    EXPECT_TRUE(c == a);
    EXPECT_NE(c.data(), a.data()) << "a copy owns its own locked block";
    // Refilling replaces both the secret and the compression flag of the copy.
    c.FillRandom(false);
    EXPECT_FALSE(c == a);
    EXPECT_FALSE(c.IsCompressed());
    c = CKey{};
    EXPECT_FALSE(c.IsValid());
    // Two keys without a secret compare equal.
    EXPECT_TRUE(c == CKey{});
}

TEST_F(KeyTest, PublicKeyForms)
{
    // Secret 1: the public key is the generator.
    const CKey one = KeyFromHex("0000000000000000000000000000000000000000000000000000000000000001", true);
    // The prefix is 02 because the generator's y is even, as its last byte b8 in the uncompressed
    // form below shows.
    EXPECT_EQ(BytesToHex(std::span{one.DerivePubKey().data(), 33}),
              "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    const CKey one_u = KeyFromHex("0000000000000000000000000000000000000000000000000000000000000001", false);
    const CPubKey pu = one_u.DerivePubKey();
    // One prefix byte 04, then 32 bytes each of x and y.
    ASSERT_EQ(pu.size(), 65u);
    EXPECT_EQ(BytesToHex(std::span{pu.data(), pu.size()}),
              "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
              "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8");
}

// Deterministic ECDSA: RFC 6979 nonce, low S, strict DER; the hash-type
// grinding and the test case go into the nonce as additional data.
TEST_F(KeyTest, EcdsaIsRfc6979LowSDer)
{
    std::mt19937 rng{6979};
    int ground = 0;
    for (int iter = 0; iter < 64; ++iter) {
        // Alternates the public key form. The expected signatures depend only on secret, hash and
        // nonce, so the flag must not change them.
        const CKey key = CKey::GenerateRandom(iter % 2 == 0);
        const Bytes32 secret = SecretOf(key);
        const uint256 hash = RandomHash(rng);
        Bytes32 h;
        std::memcpy(h.data(), hash.data(), 32);

        // Without grinding and test case 0: the plain RFC 6979 nonce.
        std::vector<unsigned char> sig;
        ASSERT_TRUE(key.SignEcdsa(hash, sig, false, 0));
        EXPECT_EQ(sig, SignWithNonce(secret, hash, Rfc6979Nonce(secret, h, {})));
        std::vector<unsigned char> again;
        ASSERT_TRUE(key.SignEcdsa(hash, again, false, 0));
        EXPECT_EQ(sig, again);

        // A test case: 32 bytes of additional data, the number first, little-endian.
        const uint32_t test_case = 1 + rng() % 1000;
        unsigned char extra[32] = {0};
        std::memcpy(extra, &test_case, 4);
        std::vector<unsigned char> with_case;
        ASSERT_TRUE(key.SignEcdsa(hash, with_case, false, test_case));
        EXPECT_EQ(with_case, SignWithNonce(secret, hash, Rfc6979Nonce(secret, h, extra)));
        EXPECT_NE(with_case, sig);

        // Grinding: counters 1, 2, ... as additional data until r < 2^255.
        std::vector<unsigned char> expect = SignWithNonce(secret, hash, Rfc6979Nonce(secret, h, {}));
        secp256k1_ecdsa_signature parsed;
        // Called again only to fill parsed, which the loop condition reads before its first round.
        SignWithNonce(secret, hash, Rfc6979Nonce(secret, h, {}), &parsed);
        // Mirrors the grinding inside SignEcdsa, so the start value, step and counter layout must
        // match it exactly. If the plain signature already has a low r the body never runs and
        // expect stays the plain one.
        for (uint32_t counter = 1; !SignatureHasLowR(parsed); ++counter) {
            unsigned char cextra[32] = {0};
            std::memcpy(cextra, &counter, 4);
            expect = SignWithNonce(secret, hash, Rfc6979Nonce(secret, h, cextra), &parsed);
            ++ground;
        }
        std::vector<unsigned char> grinded;
        ASSERT_TRUE(key.SignEcdsa(hash, grinded, true, 0));
        EXPECT_EQ(grinded, expect);

        // All three kinds of signature must meet the same encoding rules, whichever nonce input
        // they used.
        for (const auto* s : {&sig, &with_case, &grinded}) {
            // Strict DER that re-serialises to itself, low S, verifies.
            secp256k1_ecdsa_signature p;
            ASSERT_TRUE(secp256k1_ecdsa_signature_parse_der(secp256k1_context_static, &p, s->data(), s->size()));
            unsigned char der[72];
            size_t len = sizeof(der);
            secp256k1_ecdsa_signature_serialize_der(secp256k1_context_static, der, &len, &p);
            EXPECT_EQ(std::vector<unsigned char>(der, der + len), *s);
            unsigned char compact[64];
            secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, compact, &p);
            // The compact form is r then S, 32 bytes each, so S starts at offset 32. The test is
            // "not n/2 < S", which accepts S equal to the half order.
            EXPECT_FALSE(LessBE(HALF_ORDER.data(), compact + 32)) << "S above n/2";
            EXPECT_TRUE(CPubKey::IsLowS(*s));
            EXPECT_TRUE(key.DerivePubKey().VerifyEcdsa(hash, *s));
        }
        // A ground signature has r below 2^255: its DER form is at most 71 bytes.
        EXPECT_LE(grinded.size(), 71u);
    }
    // Guards against the grinding loop going untested. With r high about half the time, 64 keys in
    // a row without a round has a chance near 2^-64.
    EXPECT_GT(ground, 0) << "about half the keys need at least one round";
}

TEST_F(KeyTest, InvalidKeyDoesNotSign)
{
    const CKey key;
    // Filled beforehand so that an output left alone can be told from one that was cleared or
    // written.
    std::vector<unsigned char> sig{1, 2, 3};
    EXPECT_FALSE(key.SignEcdsa(uint256{}, sig));
    EXPECT_EQ(sig, (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_FALSE(key.SignRecoverable(uint256{}, sig));
    EXPECT_EQ(sig, (std::vector<unsigned char>{1, 2, 3}));
}

TEST_F(KeyTest, RecoverableRoundTrip)
{
    std::mt19937 rng{65};
    for (int iter = 0; iter < 32; ++iter) {
        const bool compressed = iter % 2 == 0;
        const CKey key = CKey::GenerateRandom(compressed);
        const uint256 hash = RandomHash(rng);
        std::vector<unsigned char> sig;
        ASSERT_TRUE(key.SignRecoverable(hash, sig));
        ASSERT_EQ(sig.size(), 65u);
        // The header byte is 27 plus a recovery id from 0 to 3, plus 4 for a compressed key: id 1
        // gives 28 or 32. This is how recovery knows which public key form to return.
        if (compressed) {
            EXPECT_GE(sig[0], 31);
            EXPECT_LE(sig[0], 34);
        } else {
            EXPECT_GE(sig[0], 27);
            EXPECT_LE(sig[0], 30);
        }
        CPubKey recovered;
        ASSERT_TRUE(recovered.RecoverFromCompact(hash, sig));
        EXPECT_EQ(recovered, key.DerivePubKey());
        // Deterministic: the same hash gives the same signature.
        std::vector<unsigned char> again;
        ASSERT_TRUE(key.SignRecoverable(hash, again));
        EXPECT_EQ(again, sig);
        // Another hash recovers another key.
        uint256 other = hash;
        other.data()[0] ^= 1;
        CPubKey wrong;
        // Recovery with a different hash may fail or may yield some other point. Both are
        // acceptable, so the key is compared only on success.
        if (wrong.RecoverFromCompact(other, sig)) {
            EXPECT_NE(wrong, key.DerivePubKey());
        }
    }
}

TEST_F(KeyTest, SchnorrAgreesWithLibrary)
{
    std::mt19937 rng{340};
    for (int iter = 0; iter < 16; ++iter) {
        const CKey key = CKey::GenerateRandom(true);
        const uint256 hash = RandomHash(rng);
        const uint256 aux = RandomHash(rng);
        std::array<unsigned char, 64> sig;
        // A null merkle root means signing with the untweaked key. Both signers get the same aux
        // value, without which the signatures would differ although both were valid.
        ASSERT_TRUE(key.SignVip340(hash, sig, nullptr, aux));

        secp256k1_keypair keypair;
        ASSERT_TRUE(secp256k1_keypair_create(GetSigningContext(), &keypair, UCharCast(key.data())));
        unsigned char raw[64];
        ASSERT_TRUE(secp256k1_schnorrsig_sign32(GetSigningContext(), raw, hash.data(), &keypair, aux.data()));
        EXPECT_EQ(std::memcmp(sig.data(), raw, 64), 0);

        const CPubKey pub = key.DerivePubKey();
        // Skips the prefix byte and keeps the x coordinate, dropping the parity of y.
        const XOnlyPubKey xonly{std::span{pub.data() + 1, 32}};
        EXPECT_TRUE(xonly.VerifySchnorrSig(hash, sig));
        EXPECT_EQ(key.MakeSchnorrKeyPair(nullptr).GetXOnlyPubKey(), xonly);
        uint256 other = hash;
        // Flips a single bit of the message, which is enough to make verification fail.
        other.data()[31] ^= 0x80;
        EXPECT_FALSE(xonly.VerifySchnorrSig(other, sig));
    }
}

TEST_F(KeyTest, TaprootTweakedSignatures)
{
    std::mt19937 rng{341};
    const CKey key = CKey::GenerateRandom(true);
    const CPubKey pub = key.DerivePubKey();
    const XOnlyPubKey internal{std::span{pub.data() + 1, 32}};
    const uint256 hash = RandomHash(rng);
    const uint256 aux = RandomHash(rng);
    const uint256 zero_root{};
    const uint256 root = RandomHash(rng);

    // Null means different things in the two calls: here it tweaks with the key alone, while in
    // SignVip340 it means no tweak. The signing counterpart of this line is therefore the pointer
    // to zero_root.
    const auto key_only = internal.TweakForTaproot(nullptr);
    const auto with_root = internal.TweakForTaproot(&root);
    ASSERT_TRUE(key_only && with_root);

    std::array<unsigned char, 64> sig;
    ASSERT_TRUE(key.SignVip340(hash, sig, nullptr, aux));
    EXPECT_TRUE(internal.VerifySchnorrSig(hash, sig));
    // Each signature is also checked against a key it was not made for, so a tweak that was
    // skipped or applied wrongly can't pass.
    EXPECT_FALSE(key_only->first.VerifySchnorrSig(hash, sig));

    // An all-zero merkle root tweaks with the key alone.
    ASSERT_TRUE(key.SignVip340(hash, sig, &zero_root, aux));
    EXPECT_TRUE(key_only->first.VerifySchnorrSig(hash, sig));
    EXPECT_FALSE(internal.VerifySchnorrSig(hash, sig));
    EXPECT_EQ(key.MakeSchnorrKeyPair(&zero_root).GetXOnlyPubKey(), key_only->first);

    ASSERT_TRUE(key.SignVip340(hash, sig, &root, aux));
    EXPECT_TRUE(with_root->first.VerifySchnorrSig(hash, sig));
    EXPECT_FALSE(key_only->first.VerifySchnorrSig(hash, sig));
    EXPECT_TRUE(with_root->first.MatchesTapTweak(internal, &root, with_root->second));

    // The pair made once signs like the per-call form.
    const SchnorrKeyPair pair = key.MakeSchnorrKeyPair(&root);
    std::array<unsigned char, 64> sig2;
    ASSERT_TRUE(pair.Sign(hash, sig2, aux));
    // Byte equality relies on hash and aux being the same as in the signing call that last filled
    // sig.
    EXPECT_EQ(sig, sig2);
    // A pair that was never built from a key refuses to sign.
    EXPECT_FALSE(SchnorrKeyPair{}.Sign(hash, sig2, aux));
}

TEST_F(KeyTest, EllSwiftBothSidesAgree)
{
    std::mt19937 rng{324};
    for (int iter = 0; iter < 8; ++iter) {
        const CKey a = CKey::GenerateRandom(true);
        const CKey b = CKey::GenerateRandom(true);
        std::array<std::byte, 32> ent_a, ent_b;
        for (auto& x : ent_a) x = static_cast<std::byte>(rng());
        for (auto& x : ent_b) x = static_cast<std::byte>(rng());
        const EllSwiftPubKey ell_a = a.CreateEllSwiftPubKey(ent_a);
        const EllSwiftPubKey ell_b = b.CreateEllSwiftPubKey(ent_b);
        EXPECT_EQ(ell_a.ToPubKey(), a.DerivePubKey());
        EXPECT_EQ(ell_b.ToPubKey(), b.DerivePubKey());
        // The peer's encoding comes first and the caller's own second, and exactly one side passes
        // true. Both sides can then hash the two encodings in the same order.
        const ECDHSecret initiator = a.ComputeEllSwiftEcdhSecret(ell_b, ell_a, true);
        const ECDHSecret responder = b.ComputeEllSwiftEcdhSecret(ell_a, ell_b, false);
        EXPECT_EQ(initiator, responder);
        // Swapping the roles changes the hash of the transcript.
        const ECDHSecret swapped = a.ComputeEllSwiftEcdhSecret(ell_b, ell_a, false);
        EXPECT_NE(swapped, initiator);
        // When both sides swap roles they still agree with each other, only on a different secret.
        EXPECT_EQ(swapped, b.ComputeEllSwiftEcdhSecret(ell_a, ell_b, true));
        // Another key gets another secret.
        const CKey c = CKey::GenerateRandom(true);
        EXPECT_NE(c.ComputeEllSwiftEcdhSecret(ell_a, c.CreateEllSwiftPubKey(ent_b), false), initiator);
    }
}

TEST_F(KeyTest, DerRoundTripAndLayout)
{
    for (const bool compressed : {true, false}) {
        const CKey key = CKey::GenerateRandom(compressed);
        const CPubKey pub = key.DerivePubKey();
        const CPrivKey der = key.ExportDer();
        ASSERT_EQ(der.size(), compressed ? CKey::COMPRESSED_SIZE : CKey::SIZE);
        // The secret follows the sequence header, the three version bytes 02 01 01 and the two
        // bytes 04 20. The header takes 3 bytes in the compressed layout and 4 in the other, hence
        // 3 + 3 + 2 = 8 and 4 + 3 + 2 = 9.
        const size_t secret_at = compressed ? 8 : 9;
        EXPECT_EQ(std::memcmp(der.data() + secret_at, key.data(), 32), 0);
        EXPECT_EQ(std::memcmp(der.data() + der.size() - pub.size(), pub.data(), pub.size()), 0);
        // The generator inside the curve parameters is the public key of 1.
        const CKey one = KeyFromHex("0000000000000000000000000000000000000000000000000000000000000001", compressed);
        const CPubKey g = one.DerivePubKey();
        const size_t g_at = compressed ? 105 : 106;
        EXPECT_EQ(std::memcmp(der.data() + g_at, g.data(), g.size()), 0);
        // The order that follows is the first invalid secret.
        const size_t n_at = compressed ? 141 : 174;
        EXPECT_EQ(std::memcmp(der.data() + n_at, ORDER.data(), 32), 0);

        CKey back;
        ASSERT_TRUE(back.LoadFromDer(der, pub));
        EXPECT_TRUE(back == key);

        // The same point in the other form: loads, flag follows that form.
        CPubKey other = pub;
        // Going from compressed to full is done on the public key itself. For the other direction
        // the compressed key is derived afresh from the same secret.
        if (compressed) {
            ASSERT_TRUE(other.Expand());
        } else {
            const CKey flipped = KeyFromHex(BytesToHex(std::span{UCharCast(key.data()), 32}).c_str(), true);
            other = flipped.DerivePubKey();
        }
        CKey back2;
        ASSERT_TRUE(back2.LoadFromDer(der, other));
        EXPECT_EQ(back2.IsCompressed(), !compressed);

        // Another key's public key fails the check; the secret stays loaded.
        const CPubKey stranger = CKey::GenerateRandom(compressed).DerivePubKey();
        CKey back3;
        EXPECT_FALSE(back3.LoadFromDer(der, stranger));
        // A false return does not mean an empty key here, so callers have to look at the result
        // and not at IsValid.
        EXPECT_TRUE(back3.IsValid());
        EXPECT_EQ(std::memcmp(back3.data(), key.data(), 32), 0);
        CKey back4;
        // With the check skipped, the same mismatched public key is accepted.
        EXPECT_TRUE(back4.LoadFromDer(der, stranger, /*skip_check=*/true));
    }
}

TEST_F(KeyTest, DerImportIsLaxButBounded)
{
    // Builds head, version 1, then an octet string holding the secret. The head carries its own
    // length, which lets a case state a wrong one. The right value is 3 + 2 + the secret's size:
    // 0x07 for two bytes, 0x25 for 32 and 0x26 for 33.
    auto make = [](std::vector<unsigned char> head, std::vector<unsigned char> secret) {
        CPrivKey der(head.begin(), head.end());
        der.push_back(0x02);
        der.push_back(0x01);
        der.push_back(0x01);
        der.push_back(0x04);
        der.push_back(static_cast<unsigned char>(secret.size()));
        der.insert(der.end(), secret.begin(), secret.end());
        return der;
    };
    // Unrelated to the secrets below, so every load passes true to skip the match and a refusal
    // comes from parsing or the range check.
    const CPubKey pub = CKey::GenerateRandom(true).DerivePubKey();
    const std::vector<unsigned char> short_secret{0x12, 0x34};
    CKey key;
    // Long-form lengths of one and two bytes; a short secret is left-padded.
    ASSERT_TRUE(key.LoadFromDer(make({0x30, 0x81, 0x07}, short_secret), pub, true));
    EXPECT_EQ(BytesToHex(std::span{UCharCast(key.data()), 32}),
              "0000000000000000000000000000000000000000000000000000000000001234");
    ASSERT_TRUE(key.LoadFromDer(make({0x30, 0x82, 0x00, 0x07}, short_secret), pub, true));
    // A short-form sequence length is refused.
    EXPECT_FALSE(key.LoadFromDer(make({0x30, 0x07}, short_secret), pub, true));
    // The load before the refused one succeeded, so this shows that a parse failure releases the
    // old secret, unlike a public key mismatch.
    EXPECT_FALSE(key.IsValid());
    // Three length bytes, a wrong tag, a sequence length beyond the input.
    EXPECT_FALSE(key.LoadFromDer(make({0x30, 0x83, 0x00, 0x00, 0x07}, short_secret), pub, true));
    EXPECT_FALSE(key.LoadFromDer(make({0x31, 0x81, 0x07}, short_secret), pub, true));
    // Claims 8 bytes where only 7 follow.
    EXPECT_FALSE(key.LoadFromDer(make({0x30, 0x81, 0x08}, short_secret), pub, true));
    // A zero secret or the group order is no key.
    EXPECT_FALSE(key.LoadFromDer(make({0x30, 0x81, 0x25}, std::vector<unsigned char>(32, 0)), pub, true));
    EXPECT_FALSE(key.LoadFromDer(make({0x30, 0x81, 0x25}, {ORDER.begin(), ORDER.end()}), pub, true));
    EXPECT_FALSE(key.IsValid());
    // An octet string longer than 32, or longer than what remains.
    EXPECT_FALSE(key.LoadFromDer(make({0x30, 0x81, 0x26}, std::vector<unsigned char>(33, 1)), pub, true));
    CPrivKey cut = make({0x30, 0x81, 0x07}, short_secret);
    // The lengths stay as written, so the sequence claims 7 bytes with 6 left and the octet string
    // claims 2 with 1 left.
    cut.pop_back();
    EXPECT_FALSE(key.LoadFromDer(cut, pub, true));
    EXPECT_FALSE(key.LoadFromDer(CPrivKey{}, pub, true));
}

TEST_F(KeyTest, MatchesPubKey)
{
    const CKey key = CKey::GenerateRandom(true);
    const CPubKey pub = key.DerivePubKey();
    EXPECT_TRUE(key.CheckMatchesPubKey(pub));
    CPubKey expanded = pub;
    ASSERT_TRUE(expanded.Expand());
    EXPECT_FALSE(key.CheckMatchesPubKey(expanded)) << "the other form does not match";
    EXPECT_FALSE(key.CheckMatchesPubKey(CKey::GenerateRandom(true).DerivePubKey()));
    // An empty key matches nothing, not even an empty public key.
    EXPECT_FALSE(CKey{}.CheckMatchesPubKey(CPubKey{}));
    EXPECT_TRUE(KeySanityCheck());
}

// Each statement runs in a child process, so the abort does not end the test run. The patterns are
// matched against the failed assertion's text, so rewording those assertions in the key code
// breaks this test.
TEST_F(KeyDeathTest, BrokenPreconditionsStop)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const CKey key = CKey::GenerateRandom(true);
    std::array<unsigned char, 63> short_sig;
    EXPECT_DEATH(key.SignVip340(uint256{}, short_sig, nullptr, uint256{}), "sig.size\\(\\) == 64");
    EXPECT_DEATH(CKey{}.DerivePubKey(), "keydata");
    std::array<std::byte, 31> ent{};
    EXPECT_DEATH(key.CreateEllSwiftPubKey(ent), "ent32.size\\(\\) == 32");
    // The fixture has already started the context, and starting it twice is a broken precondition.
    EXPECT_DEATH(StartSigningContext(), "secp256k1_context_sign == nullptr");
}

// Uses plain TEST and so has no suite setup, which is why it brings up the context itself. The
// order matters: starting needs a null context, so the stop comes first, and the restart leaves
// signing available to tests that run afterwards.
TEST(SigningContext, StartStop)
{
    test::EnsureSigningContext();
    const secp256k1_context* before = GetSigningContext();
    ASSERT_NE(before, nullptr);
    StopSigningContext();
    EXPECT_EQ(GetSigningContext(), nullptr);
    StopSigningContext(); // a second stop does nothing
    StartSigningContext();
    EXPECT_NE(GetSigningContext(), nullptr);
    EXPECT_TRUE(KeySanityCheck());
}

} // namespace
