/*
 * Tests two filters: PeerBloomFilter, which travels as a serialized payload, and
 * RollingBloomFilter, which keeps recent keys and drops old ones. Peer filters are compared
 * through their serialized hex, which pins bits, hash count, tweak and flags together, and
 * handmade payloads are read back to reach states the sizing constructor does not produce. The
 * matching tests build small transactions, add keys and then call MatchAndUpdate, which can itself
 * add outpoints to the filter, so the order of calls matters. The rolling tests insert numbered
 * keys and bound false positives by count.
 */
#include <common/bloom/bloom.h>

#include <crypto/bytes/hex_base.h>
#include <consensus/primitives/transaction.h>
#include <consensus/script/script.h>
#include <consensus/serialize/streams.h>
#include <consensus/arith/uint256.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Serializes the filter and returns the bytes as hex. Equal strings mean equal bits, hash count,
// tweak and flags, so the tests use this as their equality check.
std::string Payload(const PeerBloomFilter& filter)
{
    DataStream s;
    s << filter;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    return BytesToHex(std::span{p, s.size()});
}

PeerBloomFilter FromPayload(const Bytes& bytes)
{
    // Reads one filter from the front of the bytes. A payload that ends early makes the read
    // throw, and the exception passes on to the caller; bytes left over after the flags go
    // unnoticed.
    DataStream s{std::span<const uint8_t>{bytes}};
    PeerBloomFilter filter;
    s >> filter;
    return filter;
}

//! A filterload payload of `size` zero bytes with `hashes` functions.
Bytes RawPayload(size_t size, uint32_t hashes)
{
    DataStream s;
    // The fields must be written in the order the filter reads them: length-prefixed bits, hash
    // count, tweak, flags. Writing them by hand allows sizes and hash counts that the constructor
    // would cut to its limits.
    s << Bytes(size, 0) << hashes << uint32_t{0} << uint8_t{0};
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    return Bytes(p, p + s.size());
}

struct SizeCase
{
    uint32_t elements;
    double rate;
    size_t bytes;
    uint32_t hashes;
};

class PeerBloomSizing : public testing::TestWithParam<SizeCase>
{
};

TEST_P(PeerBloomSizing, BytesAndHashFunctions)
{
    const auto& c = GetParam();
    const PeerBloomFilter filter{c.elements, c.rate, 0, BLOOM_UPDATE_ALL};
    EXPECT_EQ(filter.ByteCount(), c.bytes);
    EXPECT_EQ(filter.HashCount(), c.hashes);
    // The constructor caps its own results, so even the degenerate rows of the table stay within
    // the limits.
    EXPECT_TRUE(filter.IsWithinLimits());
}

// Worked for 3 elements at 0.01: -3 * ln(0.01) / ln(2)^2 is about 28.8 bits, cut down to 3 whole
// bytes; 24 bits / 3 elements * ln(2) is about 5.5, cut down to 5 functions. For 100000 elements
// the size stops at 36000 bytes, and 2.88 bits per element leave one function. For the largest
// uint32_t count there is far less than one bit per element, which leaves no function.
INSTANTIATE_TEST_SUITE_P(Table, PeerBloomSizing,
                         testing::Values(SizeCase{1, 0.0001, 2, 11}, SizeCase{10, 0.000001, 35, 19},
                                         SizeCase{1000, 0.0001, 2396, 13}, SizeCase{100000, 0.0001, 36000, 1},
                                         SizeCase{3, 0.01, 3, 5},
                                         // Degenerate inputs: no elements, a rate of 1 or more or
                                         // not a number give no bytes; a rate of 0 the largest
                                         // filter, with the hash count at its limit.
                                         SizeCase{0, 0.01, 0, 0}, SizeCase{10, 1.0, 0, 0},
                                         SizeCase{10, 2.0, 0, 0}, SizeCase{10, std::nan(""), 0, 0},
                                         SizeCase{10, 0.0, 36000, 50},
                                         SizeCase{std::numeric_limits<uint32_t>::max(), 1e-300, 36000, 0}));

// The insertion vectors of the VIP37 discussion: three 20-byte keys in a
// filter for 3 elements at 1%.
const char* const VECTOR_KEYS[] = {"99108ad8ed9bb6274d3980bab5a85c048f0950c8",
                                   "b5a2c786d9ef4658287ced5914b37a1b4aa32eee",
                                   "b9300670b4c5366e95b2699e8b18bc75e5f729c5"};

struct VectorCase
{
    uint32_t tweak;
    const char* payload;
};

class PeerBloomVectors : public testing::TestWithParam<VectorCase>
{
};

TEST_P(PeerBloomVectors, InsertAndSerialize)
{
    PeerBloomFilter filter{3, 0.01, GetParam().tweak, BLOOM_UPDATE_ALL};
    // A filter with bytes but no bits set matches nothing, unlike one whose array has no bytes.
    EXPECT_FALSE(filter.HasKey(HexToBytes(VECTOR_KEYS[0])));
    for (const char* key : VECTOR_KEYS) {
        filter.AddKey(HexToBytes(key));
        EXPECT_TRUE(filter.HasKey(HexToBytes(key))) << key;
    }
    // Differs from the first key in a single bit, 0x19 against 0x99 in the first byte. Keys and
    // tweak are fixed, so this miss is the same on every run and not a matter of chance.
    EXPECT_FALSE(filter.HasKey(HexToBytes("19108ad8ed9bb6274d3980bab5a85c048f0950c8")));
    EXPECT_EQ(Payload(filter), GetParam().payload);
    // Reading the payload and writing it again must give the same bytes, and the restored filter
    // must still find the keys.
    const PeerBloomFilter back{FromPayload(HexToBytes(GetParam().payload))};
    EXPECT_EQ(Payload(back), GetParam().payload);
    for (const char* key : VECTOR_KEYS)
        EXPECT_TRUE(back.HasKey(HexToBytes(key)));
}

// The first payload taken apart: 03 is the array length, 614e9b the bits, 05000000 the hash count
// 5, 00000000 the tweak and 01 the flags. In the second, tweak 2147483649 is 0x80000001 and
// appears as 01000080, lowest byte first.
INSTANTIATE_TEST_SUITE_P(Vip37, PeerBloomVectors,
                         testing::Values(VectorCase{0, "03614e9b050000000000000001"},
                                         VectorCase{2147483649U, "03ce4299050000000100008001"}));

TEST(PeerBloomFilter, EmptyArrayMatchesEverything)
{
    PeerBloomFilter filter;
    EXPECT_TRUE(filter.HasKey(HexToBytes("00")));
    EXPECT_TRUE(filter.HasKey({}));
    const std::string before{Payload(filter)};
    // There are no bits to set, so adding a key or an outpoint must leave the payload as it was.
    filter.AddKey(HexToBytes("0102"));
    filter.AddOutPoint(COutPoint{Txid{}, 1});
    EXPECT_EQ(Payload(filter), before);

    CMutableTransaction mtx;
    mtx.vout.emplace_back(1, CScript{} << OP_RETURN);
    EXPECT_TRUE(filter.MatchAndUpdate(CTransaction{mtx}));
    // A transaction without inputs or outputs matches too, so the result cannot hang on finding
    // something to test.
    EXPECT_TRUE(filter.MatchAndUpdate(CTransaction{CMutableTransaction{}}));
}

TEST(PeerBloomFilter, Limits)
{
    // Both limits are inclusive and apply separately: 36000 bytes with 50 functions passes, one
    // more of either fails, and 51 functions fail even for a one-byte array.
    struct
    {
        size_t size;
        uint32_t hashes;
        bool within;
    } const cases[] = {
        {36000, 50, true}, {36001, 50, false}, {36000, 51, false}, {0, 0, true}, {1, 51, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(FromPayload(RawPayload(c.size, c.hashes)).IsWithinLimits(), c.within)
            << c.size << " " << c.hashes;
    }
}

TEST(PeerBloomFilter, OutPointKeyIsTxidThenIndexLittleEndian)
{
    const uint256 id{HashFromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f").value()};
    const COutPoint outpoint{Txid::FromUint256(id), 0x04030201};
    // The expected key is 36 bytes: the 32 id bytes in the order they are stored, then index
    // 0x04030201 as 01 02 03 04.
    Bytes key(id.begin(), id.end());
    key.insert(key.end(), {0x01, 0x02, 0x03, 0x04});

    PeerBloomFilter by_key{10, 0.000001, 5, BLOOM_UPDATE_NONE};
    by_key.AddKey(key);
    EXPECT_TRUE(by_key.HasOutPoint(outpoint));
    // Same txid, index one higher: the index must be part of the hashed key.
    EXPECT_FALSE(by_key.HasOutPoint(COutPoint{Txid::FromUint256(id), 0x04030202}));

    PeerBloomFilter by_outpoint{10, 0.000001, 5, BLOOM_UPDATE_NONE};
    by_outpoint.AddOutPoint(outpoint);
    // Comparing payloads shows that both ways of adding set exactly the same bits. This needs
    // equal sizing arguments and the same tweak, 5, in both filters.
    EXPECT_EQ(Payload(by_outpoint), Payload(by_key));
}

// Transactions for the matching rules.
const Bytes KEY_A{HexToBytes("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798")};
// Both keys are 33 bytes and start with 02, the form of a compressed public key. The scripts built
// from them therefore have the standard pay-to-pubkey and multisig shapes.
const Bytes KEY_B{HexToBytes("02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5")};
// 20 bytes, the length a pay-to-pubkey-hash script pushes.
const Bytes HASH_A{HexToBytes("00112233445566778899aabbccddeeff00112233")};

CScript PayToKey(const Bytes& key) { return CScript{} << key << OP_CHECKSIG; }
CScript PayToKeyHash(const Bytes& hash)
{
    return CScript{} << OP_DUP << OP_HASH160 << hash << OP_EQUALVERIFY << OP_CHECKSIG;
}
// A 1-of-2 multisig script: OP_1 is the number of signatures needed, OP_2 the number of keys.
CScript BareMultisig(const Bytes& k1, const Bytes& k2)
{
    return CScript{} << OP_1 << k1 << k2 << OP_2 << OP_CHECKMULTISIG;
}

// Puts the script under test at output 1, behind an OP_RETURN output whose data the tests do not
// add to a filter. A match that recorded the wrong index would then show up as an outpoint for
// output 0.
CTransaction Paying(const CScript& second_output)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 7});
    mtx.vout.emplace_back(1000, CScript{} << OP_RETURN << HexToBytes("deadbeef"));
    mtx.vout.emplace_back(2000, second_output);
    return CTransaction{mtx};
}

CTransaction Spending(const COutPoint& prevout, const CScript& script_sig = CScript{})
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(prevout, script_sig);
    // OP_1 pushes no data bytes from the script, so a match on this transaction has to come from
    // its input or its txid.
    mtx.vout.emplace_back(500, CScript{} << OP_1);
    return CTransaction{mtx};
}

// One row of the update rules. The filter is given filter_key, script becomes output 1 of the
// transaction, and adds_outpoint tells whether matching that output must put its outpoint in the
// filter. The name becomes part of the test's name.
struct UpdateCase
{
    const char* name;
    uint8_t flags;
    CScript script;
    Bytes filter_key;
    bool adds_outpoint;
};

class PeerBloomUpdates : public testing::TestWithParam<UpdateCase>
{
};

TEST_P(PeerBloomUpdates, MatchedOutputs)
{
    const auto& c = GetParam();
    PeerBloomFilter filter{10, 0.000001, 0, c.flags};
    filter.AddKey(c.filter_key);
    const CTransaction tx{Paying(c.script)};
    const COutPoint second{tx.GetHash(), 1};
    // Checked before the match, so that a later hit can only come from the update and not from
    // filter_key.
    EXPECT_FALSE(filter.HasOutPoint(second));
    // The transaction matches in every row; the flags decide only what is added afterwards.
    EXPECT_TRUE(filter.MatchAndUpdate(tx));
    EXPECT_EQ(filter.HasOutPoint(second), c.adds_outpoint);
    EXPECT_FALSE(filter.HasOutPoint(COutPoint{tx.GetHash(), 0}));
    // Relies on the update made two steps earlier: the spender carries no filter key, so it
    // matches only if the outpoint was added.
    EXPECT_EQ(filter.MatchAndUpdate(Spending(second)), c.adds_outpoint);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, PeerBloomUpdates,
    testing::Values(
        UpdateCase{"all_pubkey", BLOOM_UPDATE_ALL, PayToKey(KEY_A), KEY_A, true},
        UpdateCase{"all_keyhash", BLOOM_UPDATE_ALL, PayToKeyHash(HASH_A), HASH_A, true},
        UpdateCase{"pubkey_only_keyhash", BLOOM_UPDATE_P2PUBKEY_ONLY, PayToKeyHash(HASH_A), HASH_A, false},
        UpdateCase{"pubkey_only_pubkey", BLOOM_UPDATE_P2PUBKEY_ONLY, PayToKey(KEY_A), KEY_A, true},
        UpdateCase{"pubkey_only_multisig", BLOOM_UPDATE_P2PUBKEY_ONLY, BareMultisig(KEY_A, KEY_B), KEY_B,
                   true},
        UpdateCase{"none_pubkey", BLOOM_UPDATE_NONE, PayToKey(KEY_A), KEY_A, false},
        // Only the low two bits are the update mode.
        UpdateCase{"high_bits_ignored", 0xfc | BLOOM_UPDATE_ALL, PayToKey(KEY_A), KEY_A, true},
        UpdateCase{"mode_three_adds_nothing", 3, PayToKey(KEY_A), KEY_A, false}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(PeerBloomFilter, TxidMatchStillScansOutputs)
{
    const CTransaction tx{Paying(PayToKey(KEY_A))};
    PeerBloomFilter filter{10, 0.000001, 0, BLOOM_UPDATE_ALL};
    filter.AddKey(std::span{tx.GetHash().begin(), tx.GetHash().end()});
    filter.AddKey(KEY_A);
    // The filter holds both the txid and the key of output 1. Returning as soon as the txid
    // matched would skip the output scan, and the outpoint checked next would be missing.
    EXPECT_TRUE(filter.MatchAndUpdate(tx));
    EXPECT_TRUE(filter.HasOutPoint(COutPoint{tx.GetHash(), 1}));
}

TEST(PeerBloomFilter, TxidAloneMatches)
{
    const CTransaction tx{Paying(PayToKey(KEY_A))};
    PeerBloomFilter filter{10, 0.000001, 0, BLOOM_UPDATE_ALL};
    EXPECT_FALSE(filter.MatchAndUpdate(tx));
    filter.AddKey(std::span{tx.GetHash().begin(), tx.GetHash().end()});
    EXPECT_TRUE(filter.MatchAndUpdate(tx));
    // The match came from the txid alone. No output script held a filter key, so even
    // BLOOM_UPDATE_ALL adds no outpoint.
    EXPECT_FALSE(filter.HasOutPoint(COutPoint{tx.GetHash(), 1}));
}

TEST(PeerBloomFilter, InputsMatchByOutPointAndScriptPush)
{
    const COutPoint prevout{Txid::FromUint256(uint256::ONE), 3};
    PeerBloomFilter by_outpoint{10, 0.000001, 0, BLOOM_UPDATE_NONE};
    by_outpoint.AddOutPoint(prevout);
    EXPECT_TRUE(by_outpoint.MatchAndUpdate(Spending(prevout)));
    // The same txid with index 4 instead of 3 must not match.
    EXPECT_FALSE(by_outpoint.MatchAndUpdate(Spending(COutPoint{Txid::FromUint256(uint256::ONE), 4})));

    const Bytes sig{HexToBytes("3044022000")};
    PeerBloomFilter by_push{10, 0.000001, 0, BLOOM_UPDATE_NONE};
    by_push.AddKey(KEY_B);
    // KEY_B is the second push of the input script, so the scan has to go on past a push that does
    // not match. The default outpoint is not in the filter and cannot cause the hit.
    EXPECT_TRUE(by_push.MatchAndUpdate(Spending(COutPoint{}, CScript{} << sig << KEY_B)));
    EXPECT_FALSE(by_push.MatchAndUpdate(Spending(COutPoint{}, CScript{} << sig << KEY_A)));
}

TEST(PeerBloomFilter, ReadingStopsAtAMalformedPush)
{
    // A push of KEY_A, then a push whose length runs past the end of the
    // script; a key inside the truncated data is never tested.
    CScript script{CScript{} << HASH_A};
    // 0x21 announces a push of 33 bytes, but only the first 32 bytes of KEY_A follow. The 20-byte
    // HASH_A push in front of it is complete.
    script.push_back(0x21);
    script.insert(script.end(), KEY_A.begin(), KEY_A.end() - 1);
    PeerBloomFilter filter{10, 0.000001, 0, BLOOM_UPDATE_ALL};
    filter.AddKey(Bytes(KEY_A.begin(), KEY_A.end() - 1));
    EXPECT_FALSE(filter.MatchAndUpdate(Paying(script)));
    // The bad push ends the reading without discarding what came before it, so HASH_A is still
    // found.
    filter.AddKey(HASH_A);
    EXPECT_TRUE(filter.MatchAndUpdate(Paying(script)));
}

TEST(PeerBloomFilter, EmptyPushesAreNotTested)
{
    // A filter holding the empty key: an OP_0 push is not a match.
    PeerBloomFilter filter{10, 0.000001, 0, BLOOM_UPDATE_ALL};
    filter.AddKey({});
    EXPECT_FALSE(filter.MatchAndUpdate(Paying(CScript{} << OP_0 << OP_DROP)));
}

TEST(RollingBloomFilter, Sizing)
{
    const RollingBloomFilter big{120000, 0.000001};
    // The hash count is log2(1 / rate) rounded: 19.93 gives 20. Each generation takes half of the
    // 120000 elements.
    EXPECT_EQ(big.HashCount(), 20);
    EXPECT_EQ(big.EntriesPerGeneration(), 60000U);
    EXPECT_EQ(big.WordCount(), 161750U);

    // Rate 0.001 gives 9.97, rounded to 10. 1e-30 would give about 100 and is held at 50, as is a
    // rate of 0, while a rate of 1 is raised from 0 to 1. Halving the elements rounds up, so 5
    // elements give 3 per generation and 1 element gives 1.
    struct
    {
        uint32_t elements;
        double rate;
        int hashes;
        uint32_t per_generation;
    } const cases[] = {{1, 0.5, 1, 1},       {2, 0.25, 2, 1}, {3, 0.001, 10, 2},
                       {100, 1e-30, 50, 50}, {5, 1.0, 1, 3},  {5, 0.0, 50, 3}};
    for (const auto& c : cases) {
        const RollingBloomFilter f{c.elements, c.rate};
        EXPECT_EQ(f.HashCount(), c.hashes) << c.elements << " " << c.rate;
        EXPECT_EQ(f.EntriesPerGeneration(), c.per_generation);
        EXPECT_GE(f.WordCount(), 2U);
        EXPECT_EQ(f.WordCount() % 2, 0U);
    }
}

// Makes a 32-byte key with i in its first four bytes, lowest byte first: 258 becomes 02 01 00 00
// and then zeros. Different numbers give different keys.
Bytes Key(uint32_t i)
{
    Bytes k(32, 0);
    for (int b = 0; b < 4; ++b)
        k[b] = static_cast<unsigned char>(i >> (8 * b));
    return k;
}

TEST(RollingBloomFilter, GenerationsOfOneKey)
{
    // For 2 elements each generation holds one key.
    RollingBloomFilter f{2, 0.000001};
    const Bytes a{Key(1)}, b{Key(2)}, c{Key(3)}, d{Key(4)};
    // The three keys fill the three generations in turn, so all of them are held, one more than
    // the 2 elements the filter was built for.
    f.AddKey(a);
    f.AddKey(b);
    f.AddKey(c);
    EXPECT_TRUE(f.HasKey(a));
    EXPECT_TRUE(f.HasKey(b));
    EXPECT_TRUE(f.HasKey(c));
    // D starts generation 1 again and wipes A's stamps. At this rate the
    // chance that B, C or D restamped all of A's positions is negligible.
    f.AddKey(d);
    EXPECT_FALSE(f.HasKey(a));
    EXPECT_TRUE(f.HasKey(b));
    EXPECT_TRUE(f.HasKey(c));
    EXPECT_TRUE(f.HasKey(d));
}

TEST(RollingBloomFilter, RemembersTheRecentKeysAndForgetsOnReset)
{
    RollingBloomFilter f{1000, 0.0001};
    // Two full generations, here 2 * 500 = 1000 keys, are what the filter must still hold at any
    // moment, even just after a new generation has wiped the oldest.
    const uint32_t keep{2 * f.EntriesPerGeneration()};
    uint32_t next{0};
    for (int round = 0; round < 5; ++round) {
        for (uint32_t i = 0; i < 700; ++i)
            f.AddKey(Key(next++));
        // Rounds of 700 do not line up with generations of 500, so the check falls at different
        // fill levels. After round one it starts at key 0; after round two, with 1400 keys added,
        // at key 400.
        for (uint32_t i = next > keep ? next - keep : 0; i < next; ++i)
            ASSERT_TRUE(f.HasKey(Key(i))) << i;
    }
    // Keys older than three generations are gone, up to false positives.
    int old_hits{0};
    // 3500 keys are in by now, seven generations of 500. The last three hold keys 2000 to 3499, so
    // hits among the first 1000 are false positives, about 0.1 expected at this rate.
    for (uint32_t i = 0; i < 1000; ++i)
        old_hits += f.HasKey(Key(i));
    EXPECT_LT(old_hits, 5);
    // Fresh keys: the false-positive rate stays near the requested one.
    int fresh_hits{0};
    // These numbers were never inserted. At a rate of 0.0001, 20000 probes give about 2 hits,
    // which leaves a wide margin below the bound of 20.
    for (uint32_t i = 0; i < 20000; ++i)
        fresh_hits += f.HasKey(Key(1000000 + i));
    EXPECT_LT(fresh_hits, 20);

    f.ResetWithNewTweak();
    int after_reset{0};
    for (uint32_t i = 0; i < next; ++i)
        after_reset += f.HasKey(Key(i));
    EXPECT_LT(after_reset, 5);
    // The filter must still accept keys after the reset.
    f.AddKey(Key(7));
    EXPECT_TRUE(f.HasKey(Key(7)));
}

TEST(RollingBloomFilter, TweaksDiffer)
{
    // Two filters with their own random tweaks hold the same keys in
    // different positions, so they report different false positives. With
    // one placement for both, the two sets would be equal.
    RollingBloomFilter a{100, 0.2};
    RollingBloomFilter b{100, 0.2};
    for (uint32_t i = 0; i < 100; ++i) {
        a.AddKey(Key(i));
        b.AddKey(Key(i));
    }
    std::vector<uint32_t> a_false, b_false;
    // Numbers from 1000 up were never added, so each hit is a false positive. The high rate of 0.2
    // and 2000 probes make sure there are enough of them to compare.
    for (uint32_t i = 1000; i < 3000; ++i) {
        if (a.HasKey(Key(i))) a_false.push_back(i);
        if (b.HasKey(Key(i))) b_false.push_back(i);
    }
    EXPECT_FALSE(a_false.empty());
    EXPECT_FALSE(b_false.empty());
    EXPECT_NE(a_false, b_false);
}

TEST(PeerBloomFilter, TweaksGiveDifferentBits)
{
    // The same elements under two tweaks set different bits; the same tweak
    // sets the same ones.
    PeerBloomFilter a{10, 0.01, 1, BLOOM_UPDATE_NONE};
    PeerBloomFilter same{10, 0.01, 1, BLOOM_UPDATE_NONE};
    PeerBloomFilter b{10, 0.01, 2, BLOOM_UPDATE_NONE};
    for (uint32_t i = 0; i < 10; ++i) {
        for (PeerBloomFilter* f : {&a, &same, &b})
            f->AddKey(Key(i));
    }
    // Bits are everything before the hash count, tweak and flags (9 bytes).
    const auto bits = [](const PeerBloomFilter& f) {
        const std::string p = Payload(f);
        // Nine bytes are 18 hex digits: 8 for the hash count, 8 for the tweak and 2 for the flags.
        // They have to go, because payloads with different tweaks would differ in the tweak field
        // even if the bits were equal.
        return p.substr(0, p.size() - 18);
    };
    EXPECT_EQ(bits(a), bits(same));
    EXPECT_NE(bits(a), bits(b));
}

TEST(PeerBloomFilter, PayloadThatEndsInsideTheTweakFails)
{
    // Bits, hash count, then only two of the four tweak bytes.
    const Bytes cut = HexToBytes("02abcd"
                                 "05000000"
                                 "0102");
    try {
        // The read must throw here; getting to the next statement is the failure.
        FromPayload(cut);
        ADD_FAILURE() << "no failure";
    } catch (const std::ios_base::failure& e) {
        // rfind with position 0 finds the text only at the very start, so this is a prefix test
        // that allows further words after it.
        EXPECT_EQ(std::string(e.what()).rfind("DataStream::read(): end of data", 0), 0u) << e.what();
    }
    // The same bits and hash count with the tweak and flags complete, which shows that the cut
    // alone caused the failure. The tweak bytes 01 02 03 04 read as 0x04030201.
    const PeerBloomFilter whole = FromPayload(HexToBytes("02abcd"
                                                         "05000000"
                                                         "01020304"
                                                         "01"));
    EXPECT_EQ(whole.ByteCount(), 2u);
    EXPECT_EQ(whole.HashCount(), 5u);
    EXPECT_EQ(whole.Tweak(), 0x04030201u);
    EXPECT_EQ(whole.UpdateFlags(), 1);
}

} // namespace
