#include <consensus/pubkey/pubkey.h>
#include <consensus/pubkey/pubkey_tweak.h>
#include <consensus/serialize/hash.h>
#include <crypto/bytes/hex_base.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>

#include <array>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes32 = std::array<unsigned char, 32>;

constexpr Bytes32 ORDER = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                           0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                           0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

constexpr const char* G_HEX = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
constexpr const char* TWO_G_HEX = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";

Bytes32 RandomScalar(std::mt19937_64& rng)
{
    Bytes32 out;
    for (auto& b : out)
        b = static_cast<unsigned char>(rng());
    return out;
}

Bytes32 OrderMinus(unsigned char k)
{
    Bytes32 out = ORDER;
    out[31] = static_cast<unsigned char>(out[31] - k);
    return out;
}

secp256k1_pubkey ParsePoint(const std::string& hex)
{
    const std::vector<unsigned char> bytes = HexToBytes(hex);
    secp256k1_pubkey point;
    EXPECT_TRUE(secp256k1_ec_pubkey_parse(secp256k1_context_static, &point, bytes.data(), bytes.size()));
    return point;
}

std::string PointHex(const secp256k1_pubkey& point)
{
    unsigned char out[33];
    size_t len = sizeof(out);
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, out, &len, &point, SECP256K1_EC_COMPRESSED);
    return BytesToHex(std::span<const unsigned char>{out, len});
}

/** A point from a random compressed encoding: about half of all x are on
 *  the curve, so a few tries find one. */
secp256k1_pubkey RandomPoint(std::mt19937_64& rng)
{
    for (;;) {
        unsigned char bytes[33];
        bytes[0] = static_cast<unsigned char>(2 + (rng() & 1));
        for (int i = 1; i < 33; ++i)
            bytes[i] = static_cast<unsigned char>(rng());
        secp256k1_pubkey point;
        if (secp256k1_ec_pubkey_parse(secp256k1_context_static, &point, bytes, sizeof(bytes))) return point;
    }
}

/** The library's own tweak-add, through its other multiplication path: what
 *  the generator-table sum must equal, success and failure alike. */
void ExpectSameAsLibraryTweakAdd(const secp256k1_pubkey& start, const Bytes32& tweak)
{
    secp256k1_pubkey expected = start;
    const bool expected_ok =
        secp256k1_ec_pubkey_tweak_add(secp256k1_context_static, &expected, tweak.data()) == 1;
    secp256k1_pubkey got = start;
    const bool ok = AddTweakTimesGenerator(got, tweak.data());
    ASSERT_EQ(ok, expected_ok) << BytesToHex(std::span<const unsigned char>{tweak});
    // On failure the point is left as it was.
    EXPECT_EQ(PointHex(got), ok ? PointHex(expected) : PointHex(start));
}

TEST(AddTweakTimesGenerator, EqualsTheLibraryTweakAddOnRandomPointsAndTweaks)
{
    std::mt19937_64 rng{0x6b657964};
    for (int i = 0; i < 300; ++i)
        ExpectSameAsLibraryTweakAdd(RandomPoint(rng), RandomScalar(rng));
}

TEST(AddTweakTimesGenerator, EdgeTweaks)
{
    std::mt19937_64 rng{77};
    const secp256k1_pubkey g = ParsePoint(G_HEX);
    const secp256k1_pubkey any = RandomPoint(rng);
    Bytes32 one{};
    one[31] = 1;
    Bytes32 all_ones;
    all_ones.fill(0xff);

    struct Case
    {
        const char* what;
        secp256k1_pubkey point;
        Bytes32 tweak;
    };
    const std::vector<Case> cases{
        {"zero tweak", any, Bytes32{}},
        {"zero tweak on G", g, Bytes32{}},
        {"one", g, one},
        {"order minus one: G + (n-1)G is infinity", g, OrderMinus(1)},
        {"order minus one on another point", any, OrderMinus(1)},
        {"order minus two on G", g, OrderMinus(2)},
        {"the order itself", any, ORDER},
        {"all bits set", any, all_ones},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectSameAsLibraryTweakAdd(c.point, c.tweak);
    }

    // Known sums, independent of the library's other path.
    secp256k1_pubkey p = g;
    ASSERT_TRUE(AddTweakTimesGenerator(p, one.data()));
    EXPECT_EQ(PointHex(p), TWO_G_HEX);
    p = g;
    EXPECT_FALSE(AddTweakTimesGenerator(p, OrderMinus(1).data()));
    EXPECT_EQ(PointHex(p), G_HEX);
    p = any;
    EXPECT_TRUE(AddTweakTimesGenerator(p, Bytes32{}.data()));
    EXPECT_EQ(PointHex(p), PointHex(any));
}

TEST(AddTweakTimesGenerator, EveryByteValueInEveryKindOfWindowEqualsTheLibraryTweakAdd)
{
    // The tweak is summed byte by byte as signed digits with carries: every
    // byte value at the lowest, a middle and the highest position, alone and
    // among random bytes (carries coming in from below), and runs of one
    // byte value whose carries ripple through every window up to the last.
    std::mt19937_64 rng{0x77696e64};
    const secp256k1_pubkey start = RandomPoint(rng);
    for (const int position : {31, 30, 16, 1, 0}) {
        for (int value = 0; value < 256; ++value) {
            SCOPED_TRACE(testing::Message() << "byte " << position << " = " << value);
            Bytes32 alone{};
            alone[position] = static_cast<unsigned char>(value);
            ExpectSameAsLibraryTweakAdd(start, alone);
            Bytes32 among = RandomScalar(rng);
            among[position] = static_cast<unsigned char>(value);
            // The top byte below 0xff keeps most of these below the order.
            if (position != 0) among[0] = static_cast<unsigned char>(among[0] & 0x7f);
            ExpectSameAsLibraryTweakAdd(start, among);
        }
    }
    for (const unsigned char value : {0x01, 0x7f, 0x80, 0x81, 0xc0, 0xfe}) {
        SCOPED_TRACE(testing::Message() << "every byte " << int{value});
        Bytes32 run;
        run.fill(value);
        ExpectSameAsLibraryTweakAdd(start, run);
        ExpectSameAsLibraryTweakAdd(ParsePoint(G_HEX), run);
    }
}

TEST(AddTweakTimesGenerator, UseOnManyThreadsAtOnceAgrees)
{
    // Threads summing at once all get the library's sums; run alone, this
    // test also has them race to the first use, which builds the multiples.
    std::vector<std::string> failures(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([t, &failures] {
            std::mt19937_64 rng{t};
            for (int i = 0; i < 20; ++i) {
                const secp256k1_pubkey start = RandomPoint(rng);
                const Bytes32 tweak = RandomScalar(rng);
                secp256k1_pubkey expected = start;
                const bool expected_ok =
                    secp256k1_ec_pubkey_tweak_add(secp256k1_context_static, &expected, tweak.data()) == 1;
                secp256k1_pubkey got = start;
                const bool ok = AddTweakTimesGenerator(got, tweak.data());
                if (ok != expected_ok || (ok && PointHex(got) != PointHex(expected)))
                    failures[t] = BytesToHex(std::span<const unsigned char>{tweak});
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (size_t t = 0; t < failures.size(); ++t)
        EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST(TweakForTaproot, EqualsTheLibraryXOnlyTweakAdd)
{
    std::mt19937_64 rng{341};
    const uint256 zero_root{};
    for (int i = 0; i < 200; ++i) {
        const secp256k1_pubkey point = RandomPoint(rng);
        secp256k1_xonly_pubkey xonly;
        ASSERT_TRUE(secp256k1_xonly_pubkey_from_pubkey(secp256k1_context_static, &xonly, nullptr, &point));
        unsigned char x[32];
        ASSERT_TRUE(secp256k1_xonly_pubkey_serialize(secp256k1_context_static, x, &xonly));
        const XOnlyPubKey internal{std::span<const unsigned char>{x, 32}};

        const Bytes32 root_bytes = RandomScalar(rng);
        const uint256 root{std::span<const unsigned char>{root_bytes}};
        const uint256* root_ptr = i % 3 == 0 ? nullptr : i % 3 == 1 ? &root : &zero_root;

        const uint256 tweak = internal.TapTweakHash(root_ptr);
        secp256k1_pubkey expected;
        ASSERT_TRUE(
            secp256k1_xonly_pubkey_tweak_add(secp256k1_context_static, &expected, &xonly, tweak.data()));
        secp256k1_xonly_pubkey expected_xonly;
        int expected_parity = -1;
        ASSERT_TRUE(secp256k1_xonly_pubkey_from_pubkey(secp256k1_context_static, &expected_xonly,
                                                       &expected_parity, &expected));
        unsigned char expected_x[32];
        ASSERT_TRUE(secp256k1_xonly_pubkey_serialize(secp256k1_context_static, expected_x, &expected_xonly));

        const auto got = internal.TweakForTaproot(root_ptr);
        ASSERT_TRUE(got);
        EXPECT_EQ(BytesToHex(std::span<const unsigned char>{got->first.data(), 32}),
                  BytesToHex(std::span<const unsigned char>{expected_x, 32}));
        EXPECT_EQ(got->second, expected_parity == 1);
    }
}

/** Child key of a compressed parent through the generator sum, checked
 *  against the library's tweak-add of the same VIP32 tweak. */
CPubKey LibraryChild(const CPubKey& parent, const ChainCode& cc, uint32_t n)
{
    unsigned char out[64];
    Vip32ChildHash(cc, n, parent[0], parent.data() + 1, out);
    secp256k1_pubkey point;
    EXPECT_TRUE(secp256k1_ec_pubkey_parse(secp256k1_context_static, &point, parent.data(), parent.size()));
    if (!secp256k1_ec_pubkey_tweak_add(secp256k1_context_static, &point, out)) return CPubKey{};
    unsigned char bytes[33];
    size_t len = sizeof(bytes);
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, bytes, &len, &point, SECP256K1_EC_COMPRESSED);
    return CPubKey{std::span<const unsigned char>{bytes, len}};
}

CPubKey ToCPubKey(const secp256k1_pubkey& point)
{
    unsigned char bytes[33];
    size_t len = sizeof(bytes);
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, bytes, &len, &point, SECP256K1_EC_COMPRESSED);
    return CPubKey{std::span<const unsigned char>{bytes, len}};
}

// Parents are switched between, repeated and interleaved, on several threads
// at once, so a parent kept from an earlier call can never stand in for
// another one.
TEST(CPubKeyDeriveChild, InterleavedParentsOnThreads)
{
    constexpr int THREADS = 4;
    std::vector<std::string> failures(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t, &failures] {
            std::mt19937_64 rng{1000u + static_cast<unsigned>(t)};
            std::vector<std::pair<CPubKey, ChainCode>> parents;
            for (int i = 0; i < 6; ++i) {
                const Bytes32 cc = RandomScalar(rng);
                parents.emplace_back(ToCPubKey(RandomPoint(rng)),
                                     ChainCode{std::span<const unsigned char>{cc}});
            }
            for (int i = 0; i < 240; ++i) {
                // Runs of the same parent, then a jump to any other.
                const auto& [parent, cc] = parents[(i / 7 + (i % 3 == 0 ? i : 0)) % parents.size()];
                const uint32_t n = static_cast<uint32_t>(rng()) & 0x7fffffffu;
                CPubKey child;
                ChainCode cc_child;
                uint256 tweak;
                if (!parent.DeriveChild(child, cc_child, n, cc, &tweak)) {
                    failures[t] += "derivation failed; ";
                    continue;
                }
                unsigned char out[64];
                Vip32ChildHash(cc, n, parent[0], parent.data() + 1, out);
                if (!(child == LibraryChild(parent, cc, n))) failures[t] += "child differs; ";
                if (std::memcmp(cc_child.data(), out + 32, 32) != 0) failures[t] += "chain code differs; ";
                if (std::memcmp(tweak.data(), out, 32) != 0) failures[t] += "tweak differs; ";
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < THREADS; ++t)
        EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST(CPubKeyDeriveChild, ParentThatIsNoPointFailsBetweenGoodOnes)
{
    std::mt19937_64 rng{5};
    const CPubKey good = ToCPubKey(RandomPoint(rng));
    const ChainCode cc{std::span<const unsigned char>{RandomScalar(rng)}};
    // 02 followed by an x with no point on the curve.
    const CPubKey bad{HexToBytes("02eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34")};
    ASSERT_TRUE(bad.IsValid());
    ASSERT_FALSE(bad.IsValidPoint());

    CPubKey first;
    ChainCode cc_first;
    ASSERT_TRUE(good.DeriveChild(first, cc_first, 3, cc));
    EXPECT_EQ(first, LibraryChild(good, cc, 3));

    CPubKey child;
    ChainCode cc_child;
    EXPECT_FALSE(bad.DeriveChild(child, cc_child, 3, cc));
    EXPECT_FALSE(bad.DeriveChild(child, cc_child, 4, cc)) << "a failed parse is not kept";

    ASSERT_TRUE(good.DeriveChild(child, cc_child, 3, cc));
    EXPECT_EQ(child, first);
    EXPECT_EQ(cc_child, cc_first);
}

/** The library's x-only tweak-add of internal by its taproot tweak, as
 *  (x-only output key, odd parity). */
std::pair<std::string, bool> LibraryTaprootOutput(const XOnlyPubKey& internal, const uint256* root)
{
    secp256k1_xonly_pubkey xonly;
    EXPECT_TRUE(secp256k1_xonly_pubkey_parse(secp256k1_context_static, &xonly, internal.data()));
    const uint256 tweak = internal.TapTweakHash(root);
    secp256k1_pubkey output;
    EXPECT_TRUE(secp256k1_xonly_pubkey_tweak_add(secp256k1_context_static, &output, &xonly, tweak.data()));
    secp256k1_xonly_pubkey output_xonly;
    int parity = -1;
    EXPECT_TRUE(
        secp256k1_xonly_pubkey_from_pubkey(secp256k1_context_static, &output_xonly, &parity, &output));
    unsigned char x[32];
    EXPECT_TRUE(secp256k1_xonly_pubkey_serialize(secp256k1_context_static, x, &output_xonly));
    return {BytesToHex(std::span<const unsigned char>{x, 32}), parity == 1};
}

// A key just derived is taken as a taproot internal key, as a wallet's
// taproot descriptors do: the point kept from the derivation must give the
// same check and output key as parsing the x coordinate, for children of
// odd and of even y alike, and must never answer for another key.
TEST(TweakForTaproot, KeyJustDerivedGivesTheParsedResult)
{
    std::mt19937_64 rng{86};
    const CPubKey parent = ToCPubKey(RandomPoint(rng));
    const ChainCode cc{std::span<const unsigned char>{RandomScalar(rng)}};
    const XOnlyPubKey not_a_point{
        HexToBytes("eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34")};
    const XOnlyPubKey other{std::span<const unsigned char>{ToCPubKey(RandomPoint(rng)).data() + 1, 32}};
    const uint256 root{std::span<const unsigned char>{RandomScalar(rng)}};
    std::set<unsigned char> headers;
    for (uint32_t n = 0; n < 40; ++n) {
        CPubKey child;
        ChainCode cc_child;
        ASSERT_TRUE(parent.DeriveChild(child, cc_child, n, cc));
        headers.insert(child[0]);
        const XOnlyPubKey internal{std::span<const unsigned char>{child.data() + 1, 32}};
        const uint256* r = n % 2 ? &root : nullptr;
        EXPECT_TRUE(internal.IsFullyValid());
        const auto got = internal.TweakForTaproot(r);
        ASSERT_TRUE(got);
        const auto expected = LibraryTaprootOutput(internal, r);
        EXPECT_EQ(BytesToHex(std::span<const unsigned char>{got->first.data(), 32}), expected.first) << n;
        EXPECT_EQ(got->second, expected.second) << n;
        EXPECT_TRUE(got->first.MatchesTapTweak(internal, r, got->second));
        // Right after a derivation, other keys are still judged by parsing.
        EXPECT_FALSE(not_a_point.IsFullyValid());
        EXPECT_FALSE(not_a_point.TweakForTaproot(r));
        const auto other_out = other.TweakForTaproot(r);
        ASSERT_TRUE(other_out);
        EXPECT_EQ(BytesToHex(std::span<const unsigned char>{other_out->first.data(), 32}),
                  LibraryTaprootOutput(other, r).first);
    }
    EXPECT_EQ(headers.size(), 2u) << "children of both parities were derived";
}

} // namespace
