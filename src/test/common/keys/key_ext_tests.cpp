/*
 * Checks extended-key derivation, serialization and ordering against results reached a second way:
 * an HMAC-SHA512 with modular addition done here, published vectors, or the private route compared
 * with the public one. Keys enter from a seed, as raw hex or as published text, pass through
 * DeriveChild on CExtKey or ExtPubKey, and the two sides meet through ToExtPubKey. Failure takes
 * three forms that the tests keep apart: a false or empty result at the depth limit, an invalid
 * key after decoding a bad body, and a stopped process when a precondition is broken.
 */
#include <common/keys/key_ext.h>

#include <crypto/bytes/common.h>
#include <crypto/bytes/hex_base.h>
#include <crypto/hash/hmac_sha512.h>
#include <consensus/serialize/hash.h>
#include <common/keys/key_io.h>
#include <common/script/keyorigin.h>
#include <test/fixtures/key_expressions.h>
#include <test/fixtures/signing_context.h>
#include <util/strings/keypath.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes32 = std::array<unsigned char, 32>;
using Bytes64 = std::array<unsigned char, 64>;

// The order n of the curve's group, big-endian. AddModOrder reduces by it, and InvalidBodies uses
// it as the smallest secret that is too large, since valid secrets run from 1 to n - 1.
constexpr Bytes32 ORDER = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                           0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                           0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

// Callers split the 64 bytes in two: the first 32 become the master secret or the scalar added to
// the parent, the last 32 the chain code. Both arguments are byte spans, so swapping key and
// message would still compile.
Bytes64 Hmac512(std::span<const unsigned char> key, std::span<const unsigned char> msg)
{
    Bytes64 out;
    HmacSha512{key.data(), key.size()}.Append(msg.data(), msg.size()).Digest(out.data());
    return out;
}

// (a + b) mod n for a, b < n, big-endian, in plain byte arithmetic.
Bytes32 AddModOrder(const Bytes32& a, const Bytes32& b)
{
    // Works from the last byte, the least significant, towards the first. For example 0xff + 0x02
    // gives v = 0x101, so 0x01 is stored and 1 is carried to the byte before it.
    Bytes32 sum;
    int carry = 0;
    for (int i = 31; i >= 0; --i) {
        const int v = a[i] + b[i] + carry;
        sum[i] = static_cast<unsigned char>(v & 0xff);
        carry = v >> 8;
    }
    // With both inputs below n the sum is below 2n, so one subtraction is enough. The carry must
    // be tested as well: a sum past 2^256 keeps only its low 256 bits here, and those can compare
    // as smaller than n. A sum equal to n reduces to zero.
    if (carry || std::memcmp(sum.data(), ORDER.data(), 32) >= 0) {
        int borrow = 0;
        for (int i = 31; i >= 0; --i) {
            // The mask turns a negative difference into the right byte: 0x00 - 0x41 is -65, stored
            // as 0xbf, and the next byte pays a borrow of 1. If the addition carried out of the
            // top byte, the final borrow cancels that carry and can be dropped.
            const int v = sum[i] - ORDER[i] - borrow;
            sum[i] = static_cast<unsigned char>(v & 0xff);
            borrow = v < 0;
        }
    }
    return sum;
}

// Reads 32 bytes without looking at the span's size, so the caller must pass at least that many.
Bytes32 ToBytes(std::span<const unsigned char> s)
{
    Bytes32 b;
    std::memcpy(b.data(), s.data(), 32);
    return b;
}

// Fills in only the secret and the chain code. Depth, child number and parent fingerprint keep
// their defaults, and DeriveAlongPathWithOrigin depends on that when it expects depth 5 after five
// steps. The chain code text needs 64 hex digits, because 32 bytes are copied from the decoded
// vector.
CExtKey MasterFromHex(const char* secret_hex, const char* chaincode_hex)
{
    CExtKey key;
    const auto secret = HexToBytes(secret_hex);
    key.key.Set(secret, true);
    const auto cc = HexToBytes(chaincode_hex);
    std::memcpy(key.chaincode.data(), cc.data(), 32);
    return key;
}

class ExtKeyTest : public ::testing::Test
{
protected:
    // gtest runs this once before the first test of a suite. Tests registered under the alias
    // ExtKeyDeathTest form a suite of their own, so it runs for them separately.
    static void SetUpTestSuite() { test::EnsureSigningContext(); }
};
using ExtKeyDeathTest = ExtKeyTest;

TEST_F(ExtKeyTest, MasterKeyIsHmacOfSeed)
{
    static const char KEY_TEXT[] = "Zarnock seed";
    // 16 and 64 are the two ends of the accepted seed range; SeedSizeIsChecked covers the sizes
    // just outside it.
    for (const size_t size : {16u, 32u, 64u}) {
        std::vector<std::byte> seed(size);
        for (size_t i = 0; i < size; ++i) seed[i] = static_cast<std::byte>(i * 7 + size);
        CExtKey master;
        master.SetSeed(seed);
        // The text is the HMAC key and the seed is the message. The length 12 counts the
        // characters of KEY_TEXT without its terminating zero.
        const Bytes64 i = Hmac512({reinterpret_cast<const unsigned char*>(KEY_TEXT), 12},
                                  {reinterpret_cast<const unsigned char*>(seed.data()), seed.size()});
        ASSERT_TRUE(master.key.IsValid());
        EXPECT_TRUE(master.key.IsCompressed());
        EXPECT_EQ(std::memcmp(master.key.data(), i.data(), 32), 0);
        EXPECT_EQ(std::memcmp(master.chaincode.data(), i.data() + 32, 32), 0);
        EXPECT_EQ(master.depth, 0);
        EXPECT_EQ(master.child_number, 0u);
        EXPECT_EQ(ReadLE32(master.parent_fingerprint), 0u);
    }
}

// A seed of the wrong size, or a hardened number given to a public key, is a caller's error that
// stops the process rather than returning false. The second argument of EXPECT_DEATH is a regular
// expression matched against stderr, hence the escaped parentheses; rewording those assertions
// means changing these patterns.
TEST_F(ExtKeyDeathTest, SeedSizeIsChecked)
{
    // In this style gtest starts the test binary afresh for each death test instead of only
    // forking, which matters once the process has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CExtKey master;
    std::vector<std::byte> seed15(15), seed65(65);
    EXPECT_DEATH(master.SetSeed(seed15), "16 <= seed.size\\(\\) && seed.size\\(\\) <= 64");
    EXPECT_DEATH(master.SetSeed(seed65), "16 <= seed.size\\(\\) && seed.size\\(\\) <= 64");
    const ExtPubKey pub = MasterFromHex("0101010101010101010101010101010101010101010101010101010101010101",
                                        "0202020202020202020202020202020202020202020202020202020202020202")
                              .ToExtPubKey();
    ExtPubKey child;
    // HARDENED_BIT sets bit 31, so nChild >> 31 is 1. A hardened child needs the parent's secret,
    // which a public key does not have.
    EXPECT_DEATH(pub.DeriveChild(child, HARDENED_BIT), "\\(nChild >> 31\\) == 0");
}

// Private child derivation checked against HMAC-SHA512 and modular addition
// done here, for hardened and normal children.
TEST_F(ExtKeyTest, PrivateChildIsHmacMath)
{
    // The fixed seed makes each run use the same parents and child numbers, so a failure can be
    // repeated.
    std::mt19937 rng{32};
    for (int iter = 0; iter < 24; ++iter) {
        CExtKey parent;
        std::vector<std::byte> seed(32);
        for (auto& b : seed) b = static_cast<std::byte>(rng());
        parent.SetSeed(seed);
        ASSERT_TRUE(parent.key.IsValid());
        // Odd rounds take a hardened number and even rounds a normal one. The random part stays
        // below 1000 and so cannot touch bit 31 itself.
        const uint32_t n = (iter % 2 ? HARDENED_BIT : 0) | static_cast<uint32_t>(rng() % 1000);

        std::vector<unsigned char> msg;
        const CPubKey parent_pub = parent.key.DerivePubKey();
        // Both forms give 37 bytes: a zero byte and the 32-byte secret, or the 33-byte compressed
        // public key, each followed by the 4-byte number. The leading zero fills the place of the
        // public key's header, so the two kinds of message cannot coincide.
        if (n & HARDENED_BIT) {
            msg.push_back(0);
            msg.insert(msg.end(), UCharCast(parent.key.begin()), UCharCast(parent.key.end()));
        } else {
            msg.assign(parent_pub.begin(), parent_pub.end());
        }
        msg.resize(msg.size() + 4);
        // The number is written big-endian into the four bytes just added. It keeps its hardened
        // bit, which is therefore part of what is hashed.
        WriteBE32(msg.data() + msg.size() - 4, n);
        const Bytes64 i = Hmac512({parent.chaincode.data(), 32}, msg);

        CExtKey child;
        ASSERT_TRUE(parent.DeriveChild(child, n));
        // The child secret is the left half of the HMAC plus the parent secret, mod n. The right
        // half becomes the chain code unchanged.
        const Bytes32 expect = AddModOrder(ToBytes(std::span{i}.first(32)), ToBytes(std::span{UCharCast(parent.key.data()), 32}));
        EXPECT_EQ(std::memcmp(child.key.data(), expect.data(), 32), 0);
        EXPECT_EQ(std::memcmp(child.chaincode.data(), i.data() + 32, 32), 0);
        EXPECT_EQ(child.depth, 1);
        EXPECT_EQ(child.child_number, n);
        const CKeyID parent_id = parent_pub.ComputeKeyID();
        // The fingerprint is the first four bytes of the parent's key hash, not of the child's.
        EXPECT_EQ(std::memcmp(child.parent_fingerprint, parent_id.data(), 4), 0);
        EXPECT_TRUE(child.key.IsCompressed());
    }
}

// The first hardened child of the master of the published seed
// 000102030405060708090a0b0c0d0e0f (master given directly: our master key
// text differs from the published one, the child rule does not).
TEST_F(ExtKeyTest, PublishedHardenedChild)
{
    const CExtKey master = MasterFromHex("e8f32e723decf4051aefac8e2c93c9c5b214313817cdb01a1494b917c8436b35",
                                         "873066d83256c0696e38169e44327f31079ab93ba67ff453fdaa1becb385de4a");
    CExtKey child;
    // HARDENED_BIT with nothing added is hardened child number 0.
    ASSERT_TRUE(master.DeriveChild(child, HARDENED_BIT));
    EXPECT_EQ(BytesToHex(std::span{UCharCast(child.key.data()), 32}),
              "edb2e14f9ee77d26dd93b4ecede8d16ed408ce149b6cd80b0715a2d911a0afea");
    EXPECT_EQ(BytesToHex(std::span{child.chaincode.data(), 32}),
              "47fdacbd0f1097043b78c63c20c34ef4ed9a111d980047ad16282c7ae6236141");
}

// Compares two routes to the same public key: derive privately and then drop the secret, or drop
// the secret and then derive publicly. Clearing bit 31 of the random number keeps it normal, as
// the public route demands.
TEST_F(ExtKeyTest, NeuteringCommutesWithNormalDerivation)
{
    std::mt19937 rng{328};
    CExtKey parent;
    std::vector<std::byte> seed(64);
    for (auto& b : seed) b = static_cast<std::byte>(rng());
    parent.SetSeed(seed);
    const ExtPubKey parent_pub = parent.ToExtPubKey();
    for (int iter = 0; iter < 24; ++iter) {
        const uint32_t n = static_cast<uint32_t>(rng()) & ~HARDENED_BIT;
        CExtKey child;
        ASSERT_TRUE(parent.DeriveChild(child, n));
        ExtPubKey child_pub;
        uint256 tweak;
        ASSERT_TRUE(parent_pub.DeriveChild(child_pub, n, &tweak));
        EXPECT_EQ(child_pub, child.ToExtPubKey());
        // The tweak is the scalar the private side added.
        const Bytes32 expect = AddModOrder(ToBytes(tweak), ToBytes(std::span{UCharCast(parent.key.data()), 32}));
        EXPECT_EQ(std::memcmp(child.key.data(), expect.data(), 32), 0);
        // Two levels down as well.
        CExtKey grandchild;
        ExtPubKey grandchild_pub;
        // Halving n keeps bit 31 clear, so the second level can be derived on the public side too.
        ASSERT_TRUE(child.DeriveChild(grandchild, n / 2));
        ASSERT_TRUE(child_pub.DeriveChild(grandchild_pub, n / 2));
        EXPECT_EQ(grandchild_pub, grandchild.ToExtPubKey());
    }
}

// Depth 255 can still be reached, but a key at that depth has no children on either side. This is
// reported by a false return, unlike the preconditions in SeedSizeIsChecked. Setting the depth to
// 254 by hand saves deriving that many levels.
TEST_F(ExtKeyTest, DepthLimit)
{
    CExtKey key = MasterFromHex("0101010101010101010101010101010101010101010101010101010101010101",
                                "0202020202020202020202020202020202020202020202020202020202020202");
    key.depth = 254;
    CExtKey child;
    ASSERT_TRUE(key.DeriveChild(child, 5));
    EXPECT_EQ(child.depth, 255);
    CExtKey grandchild;
    EXPECT_FALSE(child.DeriveChild(grandchild, 5));
    ExtPubKey pub = child.ToExtPubKey();
    ExtPubKey pub_child;
    EXPECT_FALSE(pub.DeriveChild(pub_child, 5));
}

// The body holds the depth at byte 0, the parent fingerprint at 1 to 4, the child number
// big-endian at 5 to 8, the chain code at 9 to 40 and the key at 41 to 73. A secret is preceded by
// a zero byte at 41, where a public key has its header byte, so both kinds fill the same space.
TEST_F(ExtKeyTest, BodiesRoundTrip)
{
    CExtKey key = MasterFromHex("0101010101010101010101010101010101010101010101010101010101010101",
                                "0202020202020202020202020202020202020202020202020202020202020202");
    CExtKey child;
    ASSERT_TRUE(key.DeriveChild(child, HARDENED_BIT | 44));
    unsigned char body[VIP32_EXTKEY_SIZE];
    child.EncodeBody(body);
    EXPECT_EQ(body[0], 1);
    EXPECT_EQ(ReadBE32(body + 5), HARDENED_BIT | 44);
    EXPECT_EQ(body[41], 0);
    CExtKey back;
    back.DecodeBody(body);
    EXPECT_EQ(back, child);

    const ExtPubKey pub = child.ToExtPubKey();
    unsigned char pbody[VIP32_EXTKEY_SIZE];
    pub.EncodeBody(pbody);
    EXPECT_EQ(std::memcmp(pbody, body, 41), 0) << "same header fields";
    ExtPubKey pback;
    pback.DecodeBody(pbody);
    EXPECT_EQ(pback, pub);

    unsigned char prefixed[VIP32_EXTKEY_WITH_VERSION_SIZE];
    // The version is set on a copy, so pub stays as it was for the comparison below. With a
    // prefix, the four version bytes come first and the same body follows.
    ExtPubKey versioned = pub;
    std::memcpy(versioned.version, "\x04\x88\xb2\x1e", 4);
    versioned.EncodeWithPrefix(prefixed);
    EXPECT_EQ(std::memcmp(prefixed + 4, pbody, VIP32_EXTKEY_SIZE), 0);
    ExtPubKey vback;
    vback.DecodeWithPrefix(prefixed);
    EXPECT_EQ(vback, pub);
    EXPECT_EQ(std::memcmp(vback.version, "\x04\x88\xb2\x1e", 4), 0);
}

// DecodeBody gives no result of its own, so a bad body shows only as an invalid key. The table
// breaks one rule at a time in a private and a public body of the same master.
TEST_F(ExtKeyTest, InvalidBodies)
{
    CExtKey key = MasterFromHex("0101010101010101010101010101010101010101010101010101010101010101",
                                "0202020202020202020202020202020202020202020202020202020202020202");
    unsigned char body[VIP32_EXTKEY_SIZE];
    key.EncodeBody(body);
    unsigned char pbody[VIP32_EXTKEY_SIZE];
    key.ToExtPubKey().EncodeBody(pbody);

    // The two flags tell whether the private and the public body should still decode to a valid
    // key after the change.
    struct Mutation {
        const char* what;
        size_t offset;
        unsigned char value;
        bool priv_valid;
        bool pub_valid;
    };
    const Mutation cases[] = {
        {"depth 0 with child number 1", 8, 1, false, false},
        {"depth 0 with fingerprint 00000001", 4, 1, false, false},
        {"depth 1 with child number 1", 0, 1, true, true},
        {"private marker byte 1", 41, 1, false, false},
    };
    for (const auto& m : cases) {
        unsigned char b[VIP32_EXTKEY_SIZE], p[VIP32_EXTKEY_SIZE];
        // Each case starts from fresh copies, so changes do not pile up from one row to the next.
        std::memcpy(b, body, sizeof(b));
        std::memcpy(p, pbody, sizeof(p));
        // Offset 0 stands for a change of two bytes: depth 1 and child number 1 together. It is
        // the counterpart of the first row and shows that the same child number is fine once the
        // key is no longer a master.
        if (m.offset == 0) {
            b[0] = p[0] = 1;
            b[8] = p[8] = 1;
        } else {
            b[m.offset] = m.value;
            if (m.offset != 41) p[m.offset] = m.value;
            else p[41] = 0x04; // a public body with a header that is no compressed key
        }
        CExtKey dk;
        dk.DecodeBody(b);
        EXPECT_EQ(dk.key.IsValid(), m.priv_valid) << m.what;
        ExtPubKey dp;
        dp.DecodeBody(p);
        EXPECT_EQ(dp.pubkey.IsValid(), m.pub_valid) << m.what;
    }
    // An out-of-range secret; an x coordinate off the curve.
    std::memcpy(body + 42, ORDER.data(), 32);
    // The body differs from a valid one only in its secret, which is now n itself, one past the
    // largest allowed value.
    CExtKey dk;
    dk.DecodeBody(body);
    EXPECT_FALSE(dk.key.IsValid());
    // The coordinate is big-endian, so clearing bytes 42 to 73 and setting the last one gives x =
    // 5. Header 0x02 is a proper compressed form, which leaves the curve check as the reason for
    // rejection.
    std::memset(pbody + 42, 0, 32);
    pbody[41] = 0x02;
    pbody[73] = 5; // x = 5 is not on the curve
    ExtPubKey dp;
    dp.DecodeBody(pbody);
    EXPECT_FALSE(dp.pubkey.IsValid());
}

TEST_F(ExtKeyTest, DeriveAlongPathWithOrigin)
{
    CExtKey master = MasterFromHex("0101010101010101010101010101010101010101010101010101010101010101",
                                   "0202020202020202020202020202020202020202020202020202020202020202");
    std::vector<uint32_t> path;
    ASSERT_TRUE(ParseKeyPath("m/84'/0'/0'/0/7", path));
    // The result pairs the derived key with its origin: the fingerprint of the starting key, not
    // of the direct parent, and the whole path. The loop below repeats the derivation one step at
    // a time to check the key.
    const auto derived = DeriveExtKeyWithOrigin(master, path);
    ASSERT_TRUE(derived);
    EXPECT_EQ(derived->second.path, path);
    const CKeyID master_id = master.key.DerivePubKey().ComputeKeyID();
    EXPECT_EQ(std::memcmp(derived->second.fingerprint, master_id.data(), 4), 0);
    CExtKey step = master;
    for (const uint32_t n : path) {
        CExtKey next;
        ASSERT_TRUE(step.DeriveChild(next, n));
        step = next;
    }
    EXPECT_EQ(derived->first, step);
    EXPECT_EQ(derived->first.depth, 5);

    const auto empty = DeriveExtKeyWithOrigin(master, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->first, master);

    master.depth = 254;
    // The first step reaches depth 255 and the second fails, so the whole result is empty; the key
    // derived halfway is not handed back.
    EXPECT_FALSE(DeriveExtKeyWithOrigin(master, {1, 2}));
}

// The order looks at the fingerprint, then the path length, then the path elements. That is why
// {1, 2} comes before {0, 0, 0} although its first element is larger.
TEST(KeyOrigin, Ordering)
{
    KeyOrigin a, b;
    a.path = {1, 2};
    b.path = {0, 0, 0};
    EXPECT_TRUE(a < b) << "shorter first";
    EXPECT_FALSE(b < a);
    KeyOrigin c, d;
    c.path = {HARDENED_BIT};
    d.path = {1};
    // Elements compare as unsigned numbers, so a hardened step sorts after the normal ones.
    EXPECT_TRUE(d < c);
    KeyOrigin e = d;
    e.fingerprint[0] = 1;
    EXPECT_TRUE(c < e) << "the fingerprint decides first";
    EXPECT_FALSE(d == e);
    e.fingerprint[0] = 0;
    EXPECT_TRUE(d == e);
    EXPECT_FALSE(d < e);
}

// The key bytes decide first and the chain code only breaks ties. In the first pair a has the
// larger x bytes and a chain code of all 0xff, yet its header 02 puts it in front.
TEST(ExtPubKey, OrderingByKeyThenChainCode)
{
    const auto key = [](const char* hex) { return CPubKey{HexToBytes(hex)}; };
    ExtPubKey a, b;
    // Header 02 orders before 03 whatever the other bytes and chain codes.
    a.pubkey = key("02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5");
    b.pubkey = key("0379be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    a.chaincode = ChainCode{std::vector<uint8_t>(32, 0xff)};
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    // Equal keys: the chain code decides, bytewise from the first byte.
    b.pubkey = a.pubkey;
    std::vector<uint8_t> code(32, 0xff);
    code[0] = 0xfe;
    b.chaincode = ChainCode{code};
    EXPECT_TRUE(b < a);
    EXPECT_FALSE(a < b);
    // Depth, parent and child number take no part.
    b.chaincode = a.chaincode;
    b.depth = 3;
    b.child_number = 9;
    // Neither is less than the other, so a std::set or std::map ordered by < would treat them as
    // one entry despite the different depth and child number.
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
}

using PublishedKeyTest = test::KeyExpressionTest;

// Every unhardened step of the published chains, taken from the parent's
// public text alone, gives the child's published text. The chains are walked
// forwards and then backwards, so each parent is derived from both right
// after another parent and right after itself.
TEST_F(PublishedKeyTest, PublishedChainsDerivePublicly)
{
    struct Step
    {
        const test::Vip32ChainKey* parent;
        const test::Vip32ChainKey* child;
    };
    std::vector<Step> steps;
    for (const auto* chain : {&test::VIP32_CHAIN_1, &test::VIP32_CHAIN_2}) {
        // Pairs each key with the next one in its chain. Writing the bound as i + 1 avoids the
        // unsigned wrap that size() - 1 would give for an empty chain.
        for (size_t i = 0; i + 1 < chain->size(); ++i) steps.push_back({&(*chain)[i], &(*chain)[i + 1]});
    }
    std::vector<Step> walk = steps;
    walk.insert(walk.end(), steps.rbegin(), steps.rend());
    int public_steps = 0;
    for (const Step& step : walk) {
        SCOPED_TRACE(step.child->path);
        std::vector<uint32_t> path;
        ASSERT_TRUE(ParseKeyPath(step.child->path, path));
        ASSERT_FALSE(path.empty());
        const ExtPubKey parent = ParseExtPubKey(step.parent->xpub);
        const ExtPubKey expected = ParseExtPubKey(step.child->xpub);
        ASSERT_TRUE(parent.pubkey.IsValid());
        ASSERT_TRUE(expected.pubkey.IsValid());
        // A hardened step cannot be taken from public data. It is left out only after both of its
        // texts have been parsed and checked.
        if (path.back() & HARDENED_BIT) continue;
        ExtPubKey child;
        ASSERT_TRUE(parent.DeriveChild(child, path.back()));
        EXPECT_EQ(FormatExtPubKey(child), step.child->xpub);
        // Counts the steps really derived. Without the total checked below, the test would still
        // pass if the skip above took all of them.
        ++public_steps;
    }
    // m/0h/1, m/0h/1/2h/2, .../1000000000 of chain 1 and m/0, m/0/2147483647h/1
    // and .../2 of chain 2, each walked twice.
    EXPECT_EQ(public_steps, 12);
}

// The published key-path outputs of the single-key taproot scheme, from its
// account key m/86h/0h/0h: the receiving keys 0 and 1 and change key 0, each
// an internal key derived publicly and its output key.
TEST_F(PublishedKeyTest, PublishedTaprootAccountOutputs)
{
    // The hardened steps already lie behind this key, so the branch and the index that remain can
    // both be derived from its public text.
    const ExtPubKey account = ParseExtPubKey(
        "xpub6BgBgsespWvERF3LHQu6CnqdvfEvtMcQjYrcRzx53QJjSxarj2afYWcLteoGVky7D3UKDP9QyrLprQ3VCECoY49yfdDEHGCtMMj92pReUsQ");
    ASSERT_TRUE(account.pubkey.IsValid());
    struct Case
    {
        uint32_t branch;
        uint32_t index;
        const char* internal;
        const char* output;
    };
    const std::vector<Case> cases{
        {0, 0, "cc8a4bc64d897bddc5fbc2f670f7a8ba0b386779106cf1223c6fc5d7cd6fc115",
         "a60869f0dbcf1dc659c9cecbaf8050135ea9e8cdc487053f1dc6880949dc684c"},
        {0, 1, "83dfe85a3151d2517290da461fe2815591ef69f2b18a2ce63f01697a8b313145",
         "a82f29944d65b86ae6b5e5cc75e294ead6c59391a1edc5e016e3498c67fc7bbb"},
        {1, 0, "399f1b2f4393f29a18c937859c5dd8a77350103157eb880f02e8c08214277cef",
         "882d74e5d0572d5a816cef0041a96b6c1de832f6f9676d9605c44d5e9a97d3dc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.internal);
        ExtPubKey branch;
        ExtPubKey key;
        ASSERT_TRUE(account.DeriveChild(branch, c.branch));
        ASSERT_TRUE(branch.DeriveChild(key, c.index));
        // Skips the header byte of the compressed key and keeps the 32-byte x coordinate, since
        // taproot keys carry no parity byte.
        const XOnlyPubKey internal{std::span<const unsigned char>{key.pubkey.data() + 1, 32}};
        EXPECT_EQ(BytesToHex(std::span<const unsigned char>{internal.data(), 32}), c.internal);
        // A null argument means there is no script tree, so the tweak commits to the internal key
        // alone.
        const auto output = internal.TweakForTaproot(nullptr);
        ASSERT_TRUE(output);
        EXPECT_EQ(BytesToHex(std::span<const unsigned char>{output->first.data(), 32}), c.output);
    }
}

// Public derivation against private derivation over many random parents and
// child numbers: the public child of the neutered parent is the neutered
// private child. Parents come in runs and jumps, as a wallet's windows and
// its several descriptors use them.
TEST_F(ExtKeyTest, PublicChildrenEqualPrivateChildrenOfManyParents)
{
    std::mt19937 rng{8617};
    std::vector<CExtKey> parents(24);
    std::vector<ExtPubKey> parent_pubs;
    for (CExtKey& parent : parents) {
        std::vector<std::byte> seed(32);
        for (auto& b : seed) b = static_cast<std::byte>(rng());
        parent.SetSeed(seed);
        parent_pubs.push_back(parent.ToExtPubKey());
    }
    for (int i = 0; i < 800; ++i) {
        // Each fifth round jumps to a random parent, while the others stay with one parent for
        // stretches of nine. Rounds 9 to 17 belong to parent 1, for instance, except for the jumps
        // at 10 and 15.
        const size_t which = (i % 5 == 0) ? rng() % parents.size() : (i / 9) % parents.size();
        // Each fourth round uses the small number i itself; the others use any number below 2^31.
        const uint32_t n = (i % 4 == 0) ? static_cast<uint32_t>(i) : (static_cast<uint32_t>(rng()) & ~HARDENED_BIT);
        CExtKey child;
        ASSERT_TRUE(parents[which].DeriveChild(child, n));
        ExtPubKey child_pub;
        ASSERT_TRUE(parent_pubs[which].DeriveChild(child_pub, n));
        ASSERT_EQ(child_pub, child.ToExtPubKey()) << "parent " << which << " child " << n;
        ASSERT_EQ(std::memcmp(child_pub.parent_fingerprint, child.parent_fingerprint, 4), 0);
    }
}

} // namespace
