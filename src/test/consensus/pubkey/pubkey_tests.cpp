/*
 * Exercises full, x-only and ElligatorSwift public keys, and the lax DER signature parser, with
 * signatures made on the spot by TestSigner, fixed vectors and deliberately malformed bytes.
 * Signers use small or fixed secrets, so the keys are the same on each run, and no test depends on
 * another having run first. Several tests hold apart two questions: whether a key has a valid
 * header and length, and whether it names a point on the curve. The parser cases at the end form a
 * table that runs one test per row.
 */
#include <crypto/bytes/hex_base.h>
#include <consensus/serialize/hash.h>
#include <consensus/pubkey/pubkey.h>
#include <consensus/serialize/streams.h>
#include <test/fixtures/secp256k1_signer.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_ellswift.h>

#include <string>
#include <vector>

namespace {

using test::Bytes32;
using test::TestSigner;

std::vector<unsigned char> Bytes(std::string_view hex) { return HexToBytes(hex); }
template<typename T>
std::string Hex(const T& v)
{
    return BytesToHex(std::span<const uint8_t>{v.data(), v.size()});
}
// As a non-template this overload wins over the one above for a CPubKey, where both would match
// equally well.
std::string Hex(const CPubKey& k) { return BytesToHex(std::span<const uint8_t>{k.data(), k.size()}); }
// The text must hold exactly 64 hex digits. The size check only records a failure and does not
// stop the copy into the 32-byte array.
Bytes32 B32(std::string_view hex)
{
    const std::vector<unsigned char> v = Bytes(hex);
    EXPECT_EQ(v.size(), 32u);
    Bytes32 out{};
    std::copy(v.begin(), v.end(), out.begin());
    return out;
}
uint256 U256(const Bytes32& b) { return uint256{std::span<const uint8_t>{b}}; }
// Goes the other way from U256 and copies the stored bytes in order, without reversal.
Bytes32 AsBytes(const uint256& u)
{
    Bytes32 out;
    std::copy(u.begin(), u.end(), out.begin());
    return out;
}

/** A DER signature rebuilt from its R and S with extra leading zero bytes. */
std::vector<unsigned char> PadDer(const std::vector<unsigned char>& der, size_t r_pad)
{
    // The input must be laid out as 30 len 02 rlen R 02 slen S with one-byte lengths and nothing
    // after S, because S is taken to run to the end. With rlen 32, R fills offsets 4 to 35, its
    // successor's tag and length sit at 36 and 37, and S starts at 38.
    const size_t rlen = der[3];
    std::vector<unsigned char> r(der.begin() + 4, der.begin() + 4 + rlen);
    std::vector<unsigned char> s(der.begin() + 6 + rlen, der.end());
    r.insert(r.begin(), r_pad, 0x00);
    // The 4 counts the two tags and two length bytes inside the sequence: R of 33 and S of 32
    // bytes give 69. The total must stay below 128, as larger lengths need the long form.
    std::vector<unsigned char> out{0x30, static_cast<unsigned char>(4 + r.size() + s.size()), 0x02,
                                   static_cast<unsigned char>(r.size())};
    out.insert(out.end(), r.begin(), r.end());
    out.push_back(0x02);
    out.push_back(static_cast<unsigned char>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

// Walks through the 256 possible headers, then checks that a key whose length disagrees with its
// header ends up in the same invalid state as a default one: size 0 and header ff.
TEST(CPubKeyTest, HeaderFixesTheLength)
{
    for (int h = 0; h < 256; ++h) {
        const unsigned int expect = (h == 2 || h == 3) ? 33 : (h == 4 || h == 6 || h == 7) ? 65 : 0;
        EXPECT_EQ(CPubKey::LengthOfHeader(static_cast<unsigned char>(h)), expect) << h;
    }
    const CPubKey def;
    EXPECT_FALSE(def.IsValid());
    EXPECT_EQ(def.size(), 0u);
    EXPECT_EQ(def[0], 0xff);

    std::vector<unsigned char> bytes(33, 0x11);
    bytes[0] = 0x02;
    EXPECT_TRUE(CPubKey(bytes).IsValid());
    EXPECT_TRUE(CPubKey(bytes).IsCompressed());
    bytes[0] = 0x04;  // 65 implied, 33 given
    EXPECT_FALSE(CPubKey(bytes).IsValid());
    EXPECT_EQ(CPubKey(bytes)[0], 0xff);
    EXPECT_FALSE(CPubKey(std::vector<unsigned char>{}).IsValid());
    // The header is still 04, so growing the buffer to 65 bytes is enough to turn the rejected key
    // into a valid one.
    bytes.resize(65);
    EXPECT_TRUE(CPubKey(bytes).IsValid());
    EXPECT_FALSE(CPubKey(bytes).IsCompressed());
    for (unsigned char h : {0x01, 0x05}) {
        bytes[0] = h;
        EXPECT_FALSE(CPubKey(bytes).IsValid()) << int{h};
    }
}

TEST(CPubKeyTest, KeyIdOfTheGenerator)
{
    // The public key of secret 1 is the generator point.
    Bytes32 one{};
    // Secrets are big-endian, so a 1 in the last byte is the number 1.
    one[31] = 1;
    const TestSigner signer{one};
    const CPubKey key{signer.PubKey()};
    EXPECT_EQ(Hex(key), "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    // The key id is RIPEMD-160 over SHA-256 of the serialized key, here the 33 compressed bytes.
    // The uncompressed form of the same point would give another id.
    EXPECT_EQ(Hex(key.ComputeKeyID()), "751e76e8199196d454941c45d1b3a323f1433bd6");
    EXPECT_TRUE(key.IsValidPoint());
    // An invalid key hashes no bytes at all.
    EXPECT_EQ(Hex(CPubKey().ComputeKeyID()), "b472a266d0bd89c13706a4132ccfb16f7c3b9fcb");
}

TEST(CPubKeyTest, IsValidPoint)
{
    const TestSigner signer{7};
    EXPECT_TRUE(CPubKey(signer.PubKey(true)).IsValidPoint());
    EXPECT_TRUE(CPubKey(signer.PubKey(false)).IsValidPoint());
    // x not below the field size is no point.
    std::vector<unsigned char> bad(33, 0xff);
    bad[0] = 0x02;
    // IsValid looks at header and length alone, so this key passes it; only IsValidPoint tries to
    // find the point.
    EXPECT_TRUE(CPubKey(bad).IsValid());
    EXPECT_FALSE(CPubKey(bad).IsValidPoint());
    EXPECT_FALSE(CPubKey().IsValidPoint());
}

// If (r, s) is a valid ECDSA signature, so is (r, n - s) with n the group order. VerifyEcdsa must
// accept both forms, while IsLowS tells them apart for callers that want only the lower one.
TEST(CPubKeyTest, VerifyEcdsaLowAndHighS)
{
    const TestSigner signer{11};
    const Bytes32 hash = B32("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    Bytes32 other = hash;
    // One flipped bit is enough to make it a different message hash.
    other[0] ^= 1;
    for (bool compressed : {true, false}) {
        const CPubKey key{signer.PubKey(compressed)};
        const std::vector<unsigned char> low = signer.SignEcdsa(hash);
        const std::vector<unsigned char> high = signer.SignEcdsa(hash, true);
        // Without two distinct encodings the checks below would test the same signature twice, so
        // the test stops here if they are equal.
        ASSERT_NE(low, high);
        EXPECT_TRUE(key.VerifyEcdsa(U256(hash), low));
        EXPECT_TRUE(key.VerifyEcdsa(U256(hash), high));
        EXPECT_FALSE(key.VerifyEcdsa(U256(other), low));
        EXPECT_FALSE(key.VerifyEcdsa(U256(other), high));
        EXPECT_TRUE(CPubKey::IsLowS(low));
        EXPECT_FALSE(CPubKey::IsLowS(high));
    }
    // Another key does not verify it; neither does an invalid one.
    const std::vector<unsigned char> sig = signer.SignEcdsa(hash);
    EXPECT_FALSE(CPubKey(TestSigner{12}.PubKey()).VerifyEcdsa(U256(hash), sig));
    EXPECT_FALSE(CPubKey().VerifyEcdsa(U256(hash), sig));
    // An empty signature is an ordinary failure for both functions and returns false.
    EXPECT_FALSE(CPubKey::IsLowS({}));
    EXPECT_FALSE(CPubKey(signer.PubKey()).VerifyEcdsa(U256(hash), {}));
}

// Signatures that strict DER would refuse must still verify as long as R and S can be read from
// them. A stricter parser would change which signatures are accepted.
TEST(CPubKeyTest, VerifyEcdsaIsLax)
{
    const TestSigner signer{13};
    const Bytes32 hash = B32(std::string(64, '5'));
    const CPubKey key{signer.PubKey()};
    const std::vector<unsigned char> sig = signer.SignEcdsa(hash);

    std::vector<unsigned char> trailing = sig;
    // Bytes after the end of S are ignored.
    trailing.insert(trailing.end(), {0x01, 0x02, 0x03});
    EXPECT_TRUE(key.VerifyEcdsa(U256(hash), trailing));

    // Extra zero bytes in front of R leave its value unchanged, so both the verification and the
    // low-S check see the original numbers.
    EXPECT_TRUE(key.VerifyEcdsa(U256(hash), PadDer(sig, 3)));
    EXPECT_TRUE(CPubKey::IsLowS(PadDer(sig, 3)));

    std::vector<unsigned char> wrong_seq_len = sig;
    // The real content is far longer than 16 bytes. The stated sequence length is not used to
    // bound R and S, so the signature still verifies.
    wrong_seq_len[1] = 0x10;
    EXPECT_TRUE(key.VerifyEcdsa(U256(hash), wrong_seq_len));

    // An R with more than 32 significant bytes parses as the zero signature.
    std::vector<unsigned char> long_r = PadDer(sig, 1);
    // Offset 4 is the first byte of R, here the added zero. Setting it to 01 makes a 32-byte R
    // into 33 significant bytes, which no longer fit a scalar.
    long_r[4] = 0x01;
    EXPECT_FALSE(key.VerifyEcdsa(U256(hash), long_r));
}

// A hybrid key has the uncompressed layout, but its header also states the parity of y: 06 for
// even, 07 for odd. The header must agree with the point.
TEST(CPubKeyTest, HybridHeadersVerifyLikeUncompressed)
{
    const TestSigner signer{17};
    const Bytes32 hash = B32(std::string(64, '9'));
    const std::vector<unsigned char> sig = signer.SignEcdsa(hash);
    std::vector<unsigned char> full = signer.PubKey(false);
    // The key is one header byte, x at offsets 1 to 32 and y at 33 to 64, so the low bit of the
    // last byte is the parity of y.
    const bool odd = full[64] & 1;
    std::vector<unsigned char> hybrid = full;
    hybrid[0] = odd ? 0x07 : 0x06;
    EXPECT_TRUE(CPubKey(hybrid).IsValidPoint());
    EXPECT_TRUE(CPubKey(hybrid).VerifyEcdsa(U256(hash), sig));
    // The other hybrid header contradicts the point's y.
    hybrid[0] = odd ? 0x06 : 0x07;
    EXPECT_FALSE(CPubKey(hybrid).IsValidPoint());
    EXPECT_FALSE(CPubKey(hybrid).VerifyEcdsa(U256(hash), sig));
    // Header 5 is no key at all.
    hybrid[0] = 0x05;
    EXPECT_FALSE(CPubKey(hybrid).VerifyEcdsa(U256(hash), sig));
}

// A compact signature is 65 bytes: a header, then r and s of 32 bytes each. The header is 27 plus
// the recovery id (0 to 3), plus 4 when the key should come back compressed.
TEST(CPubKeyTest, RecoverFromCompact)
{
    const TestSigner signer{19};
    const Bytes32 hash = B32(std::string(64, 'a'));
    const std::vector<unsigned char> compact = signer.SignCompact(hash, true);
    CPubKey key;
    ASSERT_TRUE(key.RecoverFromCompact(U256(hash), compact));
    EXPECT_EQ(key, CPubKey(signer.PubKey(true)));

    // The header's compression flag picks the form of the same point.
    const int recid = (compact[0] - 27) & 3;
    std::vector<unsigned char> uncompressed = compact;
    // Leaves out the 4 of the compression flag. A header of 32 has recovery id (32 - 27) & 3 = 1,
    // so its uncompressed counterpart is 28.
    uncompressed[0] = static_cast<unsigned char>(27 + recid);
    ASSERT_TRUE(key.RecoverFromCompact(U256(hash), uncompressed));
    EXPECT_EQ(key, CPubKey(signer.PubKey(false)));
    // Header bytes beyond 34 wrap around modulo 8.
    std::vector<unsigned char> wrapped = compact;
    // Adding 8 leaves both the two id bits and the flag bit as they were: 32 becomes 40, and 40 -
    // 27 = 13 still has low bits 101, like 5.
    wrapped[0] = static_cast<unsigned char>(compact[0] + 8);
    ASSERT_TRUE(key.RecoverFromCompact(U256(hash), wrapped));
    EXPECT_EQ(key, CPubKey(signer.PubKey(true)));
    // Another recovery id gives another key, if any.
    std::vector<unsigned char> other = compact;
    // The base 31 is 27 + 4, which keeps the compressed form. Flipping the lowest id bit selects
    // the point with the same x and the opposite y, hence another candidate key.
    other[0] = static_cast<unsigned char>(31 + (recid ^ 1));
    if (key.RecoverFromCompact(U256(hash), other)) {
        EXPECT_NE(key, CPubKey(signer.PubKey(true)));
    }

    std::vector<unsigned char> short_sig(compact.begin(), compact.end() - 1);
    std::vector<unsigned char> long_sig = compact;
    long_sig.push_back(0);
    // The length must be exactly 65, so 64 and 66 bytes both fail.
    EXPECT_FALSE(key.RecoverFromCompact(U256(hash), short_sig));
    EXPECT_FALSE(key.RecoverFromCompact(U256(hash), long_sig));
    // r = 0 does not parse.
    std::vector<unsigned char> zero_r = compact;
    // Offsets 1 to 32 hold r; the header and s stay intact, so r alone causes the failure.
    std::fill(zero_r.begin() + 1, zero_r.begin() + 33, 0);
    EXPECT_FALSE(key.RecoverFromCompact(U256(hash), zero_r));
}

TEST(CPubKeyTest, Expand)
{
    const TestSigner signer{23};
    CPubKey key{signer.PubKey(true)};
    ASSERT_TRUE(key.Expand());
    EXPECT_EQ(key, CPubKey(signer.PubKey(false)));
    EXPECT_EQ(key[0], 0x04);
    // Expanding a key that is already uncompressed succeeds and changes nothing.
    ASSERT_TRUE(key.Expand());
    EXPECT_EQ(key, CPubKey(signer.PubKey(false)));

    CPubKey invalid;
    EXPECT_FALSE(invalid.Expand());
    std::vector<unsigned char> bad(33, 0xff);
    bad[0] = 0x03;
    CPubKey not_point{bad};
    EXPECT_FALSE(not_point.Expand());
    // A failed Expand leaves the key with its old bytes.
    EXPECT_EQ(not_point, CPubKey(bad));
}

TEST(CPubKeyTest, Ordering)
{
    // The bodies run against the headers on purpose: a has the smallest header but the largest
    // body. The order a, b, c holds only if the header is compared first.
    std::vector<unsigned char> a(33, 0xff), b(33, 0x00), c(65, 0x00);
    a[0] = 0x02;
    b[0] = 0x03;
    c[0] = 0x04;
    EXPECT_TRUE(CPubKey(a) < CPubKey(b));
    EXPECT_TRUE(CPubKey(b) < CPubKey(c));
    EXPECT_TRUE(CPubKey(a) < CPubKey(c));
    EXPECT_FALSE(CPubKey(c) < CPubKey(a));
    std::vector<unsigned char> a2 = a;
    // With equal headers the body decides, down to its last byte: fe sorts before ff.
    a2[32] = 0xfe;
    EXPECT_TRUE(CPubKey(a2) < CPubKey(a));
    EXPECT_FALSE(CPubKey(a) < CPubKey(a));
    // Two invalid keys compare equal, and neither sorts before the other, as a strict ordering
    // requires.
    EXPECT_FALSE(CPubKey() < CPubKey());
    EXPECT_EQ(CPubKey(), CPubKey());
    EXPECT_NE(CPubKey(a), CPubKey(a2));
}

TEST(CPubKeyTest, StreamForm)
{
    const CPubKey key{TestSigner{29}.PubKey()};
    DataStream ds;
    ds << key;
    // The stream form is a length prefix and the key bytes: one byte holding 33, then the 33
    // bytes.
    EXPECT_EQ(ds.size(), 34u);
    EXPECT_EQ(static_cast<unsigned char>(ds[0]), 33);
    CPubKey back;
    ds >> back;
    EXPECT_EQ(back, key);

    try {
        // An invalid key cannot be written; the stream operator throws. FAIL is reached only if it
        // does not.
        ds << CPubKey();
        FAIL();
    } catch (const std::ios_base::failure& e) {
        EXPECT_NE(std::string(e.what()).find("Invalid CPubKey being serialized"), std::string::npos);
    }

    // A length no header gives is skipped; a header that disagrees with
    // the length leaves the key invalid.
    DataStream bad;
    // Three records go in a row: 70 bytes, a length no key has; 33 bytes under header 04, which
    // implies 65; and a good key. Reading the third correctly shows that the bad records were
    // consumed in full.
    bad << std::vector<unsigned char>(70, 0x02) << std::vector<unsigned char>(33, 0x04) << key;
    // k1 and k2 start out valid, so finding them invalid afterwards proves that reading reset
    // them.
    CPubKey k1{TestSigner{1}.PubKey()}, k2{TestSigner{1}.PubKey()}, k3;
    bad >> k1 >> k2 >> k3;
    EXPECT_FALSE(k1.IsValid());
    EXPECT_FALSE(k2.IsValid());
    EXPECT_EQ(k3, key);
}

// Runs BIP340 signing and verification on fixed vectors. Signing is deterministic once the
// auxiliary data is fixed, which is why the signature can be compared byte for byte.
TEST(XOnlyPubKeyTest, SchnorrVectors)
{
    struct Vector {
        const char* secret;
        const char* pubkey;
        const char* aux;
        const char* msg;
        const char* sig;
    };
    const Vector vectors[] = {
        {"0000000000000000000000000000000000000000000000000000000000000003",
         "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9",
         "0000000000000000000000000000000000000000000000000000000000000000",
         "0000000000000000000000000000000000000000000000000000000000000000",
         "e907831f80848d1069a5371b402410364bdf1c5f8307b0084c55f1ce2dca821525f66a4a85ea8b71e482a74f382d2ce5ebeee8fdb2172f477df4900d310536c0"},
        {"b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef",
         "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659",
         "0000000000000000000000000000000000000000000000000000000000000001",
         "243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c89",
         "6896bd60eeae296db48a229ff71dfe071bde413e6d43f917dc8dcf8c78de33418906d11ac976abccb20b091292bff4ea897efcb639ea871cfa95f6de339e4b0a"},
    };
    for (const Vector& v : vectors) {
        const TestSigner signer{B32(v.secret)};
        EXPECT_EQ(Hex(signer.XOnlyPubKey()), v.pubkey);
        const std::vector<unsigned char> sig = signer.SignSchnorr(B32(v.msg), B32(v.aux));
        EXPECT_EQ(Hex(sig), v.sig);
        const XOnlyPubKey key{Bytes(v.pubkey)};
        EXPECT_TRUE(key.IsFullyValid());
        EXPECT_TRUE(key.VerifySchnorrSig(U256(B32(v.msg)), sig));
        Bytes32 other = B32(v.msg);
        other[31] ^= 0x80;
        EXPECT_FALSE(key.VerifySchnorrSig(U256(other), sig));
        std::vector<unsigned char> flipped = sig;
        // The last byte belongs to s, the second half of the signature, so r is left intact and
        // the equation itself must fail.
        flipped[63] ^= 1;
        EXPECT_FALSE(key.VerifySchnorrSig(U256(B32(v.msg)), flipped));
    }
    // A public key that is not an x coordinate on the curve.
    const XOnlyPubKey off_curve{Bytes("eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34")};
    EXPECT_FALSE(off_curve.IsFullyValid());
    EXPECT_FALSE(off_curve.VerifySchnorrSig(
        U256(B32(vectors[1].msg)),
        Bytes("6cff5c3ba86c69ea4b7376f31a9bcb4f74c1976089b2d9963da2e5543e17776969e89b4c5564d00349106b8497785dd7d1d713a8ae82b32fa79d5f7fc407d39b")));
    EXPECT_FALSE(XOnlyPubKey().IsFullyValid());
}

// A wrong size aborts the process instead of returning false, so callers must check lengths first.
// The patterns match the text of the asserted expressions, so renaming a variable there means
// updating them here.
TEST(XOnlyPubKeyDeathTest, SignatureSizeIsAPrecondition)
{
    const XOnlyPubKey key{TestSigner{3}.XOnlyPubKey()};
    EXPECT_DEATH(key.VerifySchnorrSig(uint256{}, std::vector<unsigned char>(63)), "sigbytes.size\\(\\) == 64");
    EXPECT_DEATH(XOnlyPubKey(std::vector<unsigned char>(31)), "bytes.size\\(\\) == SIZE");
}

TEST(XOnlyPubKeyTest, TaprootTweakVector)
{
    // Key-path-only output: no merkle root.
    const XOnlyPubKey internal{Bytes("d6889cb081036e0faefa3a35157ad71086b123b2b144b649798b494c300a961d")};
    // With a null root the tweak commits to the internal key alone.
    EXPECT_EQ(Hex(internal.TapTweakHash(nullptr)), "b86e7be8f39bab32a6f2c0443abbc210f0edac0e2c53d501b36b64437d9c6c70");
    const auto tweaked = internal.TweakForTaproot(nullptr);
    ASSERT_TRUE(tweaked);
    EXPECT_EQ(Hex(tweaked->first), "53a1f6e454df1aa2776a2814a721372d6258050de330b3c6d10ee8f4e0dda343");
    // The second member of the result is the parity of the output point's y. An x-only key cannot
    // carry it, so MatchesTapTweak takes it separately, and the wrong parity must fail.
    EXPECT_TRUE(tweaked->first.MatchesTapTweak(internal, nullptr, tweaked->second));
    EXPECT_FALSE(tweaked->first.MatchesTapTweak(internal, nullptr, !tweaked->second));
}

TEST(XOnlyPubKeyTest, TweakRoundTripAndKeyPathSignature)
{
    const TestSigner signer{31};
    const XOnlyPubKey internal{signer.XOnlyPubKey()};
    const uint256 zero_root{};
    const uint256 root{Bytes(std::string(64, 'c'))};
    // A null pointer means there is no root, while a root of 32 zero bytes is still hashed. The
    // two must not be treated alike.
    EXPECT_NE(internal.TapTweakHash(nullptr), internal.TapTweakHash(&zero_root));
    EXPECT_NE(internal.TapTweakHash(&root), internal.TapTweakHash(&zero_root));

    // The cast gives the three list elements one common type; a bare nullptr would keep the list's
    // type from being deduced.
    for (const uint256* r : {static_cast<const uint256*>(nullptr), &zero_root, &root}) {
        const auto out = internal.TweakForTaproot(r);
        ASSERT_TRUE(out);
        EXPECT_TRUE(out->first.IsFullyValid());
        EXPECT_TRUE(out->first.MatchesTapTweak(internal, r, out->second));
        EXPECT_FALSE(out->first.MatchesTapTweak(internal, r, !out->second));
        // Picks a root that differs from r in each round: the zero root when r is root, otherwise
        // root.
        EXPECT_FALSE(out->first.MatchesTapTweak(internal, r == &root ? &zero_root : &root, out->second));
        EXPECT_FALSE(internal.MatchesTapTweak(internal, r, out->second));

        // The tweaked key pair signs for the output key.
        const Bytes32 msg = B32(std::string(64, '3'));
        // The signer receives the same tweak hash that produced the output key, so its signature
        // fits that key and not the internal one.
        const std::vector<unsigned char> sig = signer.SignSchnorrTweaked(msg, AsBytes(internal.TapTweakHash(r)));
        EXPECT_TRUE(out->first.VerifySchnorrSig(U256(msg), sig));
        EXPECT_FALSE(internal.VerifySchnorrSig(U256(msg), sig));
    }
    // An internal key that is no point tweaks to nothing and matches nothing.
    const XOnlyPubKey bad{Bytes("eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34")};
    EXPECT_FALSE(bad.TweakForTaproot(nullptr));
    EXPECT_FALSE(internal.MatchesTapTweak(bad, nullptr, false));
    EXPECT_FALSE(internal.MatchesTapTweak(bad, nullptr, true));
}

// An x-only key leaves open which of two y values is meant, so it stands for two full keys with
// headers 02 and 03. A lookup by key id therefore has to try both, in this fixed order with the
// even key first.
TEST(XOnlyPubKeyTest, CandidatesAndEvenKey)
{
    const TestSigner signer{37};
    const XOnlyPubKey key{signer.XOnlyPubKey()};
    const CPubKey even = key.ToEvenCompressedKey();
    EXPECT_EQ(even[0], 0x02);
    // Skips the header byte; the remaining 32 bytes must be the x coordinate unchanged.
    EXPECT_TRUE(std::equal(key.begin(), key.end(), even.begin() + 1));
    const std::vector<CPubKey> cands = key.CandidatePubKeys();
    ASSERT_EQ(cands.size(), 2u);
    EXPECT_EQ(cands[0], even);
    EXPECT_EQ(cands[1][0], 0x03);
    EXPECT_TRUE(std::equal(key.begin(), key.end(), cands[1].begin() + 1));
    const std::vector<CKeyID> ids = key.CandidateKeyIDs();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], cands[0].ComputeKeyID());
    EXPECT_EQ(ids[1], cands[1].ComputeKeyID());
    EXPECT_NE(ids[0], ids[1]);
    // The signer's compressed key is one of the two.
    const CPubKey own{signer.PubKey()};
    EXPECT_TRUE(own == cands[0] || own == cands[1]);
}

TEST(EllSwiftPubKeyTest, DecodesToThePoint)
{
    const TestSigner signer{41};
    secp256k1_pubkey point;
    const std::vector<unsigned char> compressed = signer.PubKey();
    ASSERT_TRUE(secp256k1_ec_pubkey_parse(secp256k1_context_static, &point, compressed.data(), compressed.size()));
    unsigned char ell[64];
    // One point has many ElligatorSwift encodings, and these 32 bytes choose among them. A fixed
    // value keeps the test repeatable.
    const Bytes32 rnd = B32(std::string(64, '7'));
    ASSERT_TRUE(secp256k1_ellswift_encode(secp256k1_context_static, ell, &point, rnd.data()));
    // Decoding loses which encoding was used and gives the compressed key.
    EXPECT_EQ(EllSwiftPubKey(ell).ToPubKey(), CPubKey(compressed));

    // Every 64-byte string decodes to some point.
    const std::vector<unsigned char> zeros(64, 0), ones(64, 0xff);
    // The two extreme inputs stand in for arbitrary strings: decoding has no failure result, so
    // both must give usable keys.
    for (const auto& v : {zeros, ones}) {
        const CPubKey k = EllSwiftPubKey(v).ToPubKey();
        EXPECT_TRUE(k.IsCompressed());
        EXPECT_TRUE(k.IsValidPoint());
    }
}

TEST(EllSwiftPubKeyDeathTest, SizeIsAPrecondition)
{
    EXPECT_DEATH(EllSwiftPubKey(std::vector<unsigned char>(63)), "ellswift.size\\(\\) == SIZE");
}

/** The r || s that the lax parser produced. */
std::string ParsedHex(const secp256k1_ecdsa_signature& sig)
{
    unsigned char compact[64];
    secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, compact, &sig);
    return BytesToHex(std::span<const uint8_t>{compact, 64});
}

// Both r and s are the number 1, each written as 32 big-endian bytes: 62 zero digits and 01.
const std::string ONE_ONE = std::string(62, '0') + "01" + std::string(62, '0') + "01";
const std::string ZERO_SIG = std::string(128, '0');

struct LaxCase {
    std::string der;
    // The expected return value. True means only that the structure could be read: an R or S too
    // large for a scalar still returns true, with the zero signature as output.
    bool ok;
    std::string parsed;  // r || s on success
};

class ParseDerSignatureLaxTest : public testing::TestWithParam<LaxCase> {};

TEST_P(ParseDerSignatureLaxTest, Parses)
{
    const LaxCase& c = GetParam();
    secp256k1_ecdsa_signature sig;
    // Filling the output with a nonzero pattern first ensures that a parser leaving it untouched
    // on failure is not mistaken for one that wrote the zero signature.
    std::memset(&sig, 0xaa, sizeof(sig));
    EXPECT_EQ(ParseDerSignatureLax(sig, Bytes(c.der)), c.ok);
    // Whatever happens the output holds a signature: the parsed or the zero one.
    EXPECT_EQ(ParsedHex(sig), c.ok ? c.parsed : ZERO_SIG);
}

// The first case is the base for the rest: 30 06 opens the sequence, then 02 01 01 is R = 1 and 02
// 01 01 is S = 1. In a long-form length the low seven bits of the first byte count the length
// bytes that follow: 82 00 01 means two bytes giving length 1. The last truncated rows stop after
// the tag of S, stop after its length, or carry tag 03 in place of 02.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDerSignatureLaxTest,
    testing::Values(
        LaxCase{"3006020101020101", true, ONE_ONE},
        // wrong sequence length, trailing bytes
        LaxCase{"3005020101020101", true, ONE_ONE}, LaxCase{"3006020101020101ffff", true, ONE_ONE},
        // long-form sequence length 81 xx skipped
        LaxCase{"308106020101020101", true, ONE_ONE},
        // a sequence length of ff announces 127 bytes that are not there
        LaxCase{"30ff020101020101", false, ""},
        // leading zero of a 33-byte R dropped
        LaxCase{"3026022100" + std::string(62, '0') + "01020101", true, ONE_ONE},
        // 33 significant bytes of R: the zero signature, still true
        LaxCase{"30260221" + std::string(64, '1') + "11020101", true, ZERO_SIG},
        // R not below the group order: the zero signature
        LaxCase{"30250220" + std::string(64, 'f') + "020101", true, ZERO_SIG},
        // long-form R length with zero length bytes skipped; all zero gives 0
        LaxCase{"3007028200010102" "0101", true, ONE_ONE}, LaxCase{"300502820000020101", true, std::string(64, '0') + std::string(62, '0') + "01"},
        // four significant length bytes fail
        LaxCase{"3009028401000000010201", false, ""},
        // negative integers are taken as they are
        LaxCase{"3006020181020101", true, std::string(62, '0') + "81" + std::string(62, '0') + "01"},
        // truncations
        LaxCase{"", false, ""}, LaxCase{"31", false, ""}, LaxCase{"30", false, ""}, LaxCase{"3006", false, ""},
        LaxCase{"300602", false, ""}, LaxCase{"3006020201", false, ""}, LaxCase{"300602010102", false, ""},
        LaxCase{"30060201010201", false, ""}, LaxCase{"30060201010301", false, ""}));

} // namespace
