/*
 * Checks the compact storage forms of amounts, scripts and whole outputs, mostly by comparing
 * exact bytes and then decoding them again. Six known script shapes shrink to a kind byte from 0
 * to 5 and a payload of 20 or 32 bytes; other scripts are stored raw after a varint of their
 * length plus 6. WriteCompact and ReadCompact move scripts through a stream, so the tables can
 * state both sides as plain bytes. The later tests cover failed decoding, length limits and input
 * that ends early.
 */
#include <consensus/chain/compressor.h>
#include <consensus/amount/amount.h>
#include <consensus/primitives/transaction.h>
#include <consensus/serialize/serialize.h>
#include <consensus/serialize/streams.h>
#include <test/fixtures/transaction_builders.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <random>
#include <string>
#include <vector>

namespace {

using test_tx::Bytes;

CScript Script(const Bytes& b) { return CScript{std::span<const uint8_t>{b}}; }
Bytes ToBytes(const CScript& s) { return Bytes(s.begin(), s.end()); }

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes StreamBytes(const DataStream& s)
{
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    return Bytes(p, p + s.size());
}

Bytes WriteCompact(const CScript& script)
{
    DataStream s;
    s << WithFormatter<CompactScriptFormatter>(script);
    return StreamBytes(s);
}

// The start script is what the target holds before the read, which lets a test see what a failed
// decode leaves in place. If left is given, it receives the number of unread bytes.
CScript ReadCompact(const Bytes& bytes, size_t* left = nullptr, CScript start = CScript{})
{
    DataStream s{std::span<const uint8_t>{bytes}};
    s >> WithFormatter<CompactScriptFormatter>(start);
    if (left) *left = s.size();
    return start;
}

const Bytes GX = HexToBytes("79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
const Bytes GY_EVEN = HexToBytes("483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8");
// The other y for the same x: this one is odd (last byte 77), the one above even (b8). The compact
// form keeps only x and this parity, so both points must be on the curve for y to be recovered.
const Bytes GY_ODD = HexToBytes("b7c52588d95c3b9aa25b0403f1eef75702e84bb7597aabe663b82f6f04ef2777");
const Bytes HASH20 = HexToBytes("00112233445566778899aabbccddeeff01234567");

// DUP, HASH160, a 20-byte push, EQUALVERIFY and CHECKSIG: 25 bytes in all, with the last opcode at
// index 24.
Bytes KeyHashScript() { return Cat({{0x76, 0xa9, 0x14}, HASH20, {0x88, 0xac}}); }
Bytes ScriptHashScript() { return Cat({{0xa9, 0x14}, HASH20, {0x87}}); }
Bytes CompressedKeyScript(uint8_t prefix) { return Cat({{0x21, prefix}, GX, {0xac}}); }
// The push length 0x41 is 65: the header byte 0x04 and two 32-byte coordinates. With CHECKSIG the
// script has 67 bytes.
Bytes UncompressedKeyScript(const Bytes& y) { return Cat({{0x41, 0x04}, GX, y, {0xac}}); }

struct AmountCase {
    uint64_t amount;
    uint64_t compact;
};

class CompactAmountTest : public testing::TestWithParam<AmountCase>
{
};

TEST_P(CompactAmountTest, BothWays)
{
    EXPECT_EQ(EncodeCompactAmount(GetParam().amount), GetParam().compact);
    EXPECT_EQ(DecodeCompactAmount(GetParam().compact), GetParam().amount);
}

// Up to nine trailing zeros are stripped and counted as e. Below nine, the last digit d is split
// from the rest n, giving 1 + (n * 9 + d - 1) * 10 + e: 9 becomes 1 + 8 * 10 = 81, and 10 becomes
// 1 + 0 + 1 = 2. At e = 9 the form is 1 + (n - 1) * 10 + 9, so 5000000000, with n = 5, becomes 50.
INSTANTIATE_TEST_SUITE_P(Table, CompactAmountTest,
                         testing::Values(AmountCase{0, 0}, AmountCase{1, 1}, AmountCase{9, 81}, AmountCase{10, 2},
                                         AmountCase{100000000, 9}, AmountCase{1000000000, 10},
                                         AmountCase{5000000000, 50}, AmountCase{2100000000000000, 21000000},
                                         AmountCase{123456789, 1111111101}, AmountCase{12345678, 111111101},
                                         AmountCase{1000000000000, 10000}));

TEST(CompactAmount, RoundTrips)
{
    for (uint64_t a = 0; a < 200000; ++a) ASSERT_EQ(DecodeCompactAmount(EncodeCompactAmount(a)), a);
    std::mt19937_64 rng{4};
    for (int i = 0; i < 200000; ++i) {
        uint64_t a = rng() % (MAX_MONEY + 1);
        // Random amounts seldom end in many zeros, so this appends up to eleven of them, stopping
        // before MAX_MONEY is passed, to reach the large exponents too.
        for (uint64_t z = rng() % 12; z > 0 && a * 10 <= uint64_t{MAX_MONEY}; --z) a *= 10;
        ASSERT_EQ(DecodeCompactAmount(EncodeCompactAmount(a)), a);
    }
    // The reverse direction shows that these compact values each belong to one amount, with no two
    // codes for the same one.
    for (uint64_t x = 0; x < 100000; ++x) ASSERT_EQ(EncodeCompactAmount(DecodeCompactAmount(x)), x);
}

TEST(CompactAmount, Formatter)
{
    DataStream s;
    const CAmount amount = 50 * COIN;
    s << WithFormatter<CompactAmountFormatter>(amount);
    EXPECT_EQ(StreamBytes(s), (Bytes{50}));
    CAmount back = 0;
    s >> WithFormatter<CompactAmountFormatter>(back);
    EXPECT_EQ(back, amount);
}

TEST(CompactScript, SpecialSizes)
{
    const unsigned int want[] = {20, 20, 32, 32, 32, 32, 0, 0};
    for (unsigned int k = 0; k < 8; ++k) EXPECT_EQ(SpecialScriptSize(k), want[k]) << k;
    // Kinds outside the table give size 0 rather than an error, so a caller has to tell special
    // kinds by comparing with SPECIAL_SCRIPT_KINDS.
    EXPECT_EQ(SpecialScriptSize(0xffffffff), 0u);
    EXPECT_EQ(SPECIAL_SCRIPT_KINDS, 6u);
}

struct ScriptCase {
    const char* name;
    Bytes script;
    Bytes compact;
};

class CompactScriptTest : public testing::TestWithParam<ScriptCase>
{
};

TEST_P(CompactScriptTest, WritesAndReadsBack)
{
    const ScriptCase& c = GetParam();
    EXPECT_EQ(WriteCompact(Script(c.script)), c.compact);
    // Starts nonzero so that the zero below proves the whole input was consumed.
    size_t left = 1;
    EXPECT_EQ(ToBytes(ReadCompact(c.compact, &left)), c.script);
    EXPECT_EQ(left, 0u);
}

Bytes Raw(size_t n, uint8_t fill = 0x6e) { return Bytes(n, fill); }

// Raw scripts start with length + 6, since 0 to 5 name the special kinds: 0 bytes give 6, 25 give
// 31, 35 give 41 and 67 give 73. Length 121 gives 127, the last one-byte varint, and 122 gives
// 128, written as 80 00. The last four rows each change one detail of a known shape. They must
// stay raw, because the short form would rebuild a different script or none at all.
const ScriptCase SCRIPT_CASES[] = {
    {"empty", {}, {0x06}},
    {"key_hash", KeyHashScript(), Cat({{0x00}, HASH20})},
    {"script_hash", ScriptHashScript(), Cat({{0x01}, HASH20})},
    {"compressed_even", CompressedKeyScript(0x02), Cat({{0x02}, GX})},
    {"compressed_odd", CompressedKeyScript(0x03), Cat({{0x03}, GX})},
    {"uncompressed_even", UncompressedKeyScript(GY_EVEN), Cat({{0x04}, GX})},
    {"uncompressed_odd", UncompressedKeyScript(GY_ODD), Cat({{0x05}, GX})},
    {"raw_121", Raw(121), Cat({{0x7f}, Raw(121)})},
    {"raw_122", Raw(122), Cat({{0x80, 0x00}, Raw(122)})},
    {"key_hash_bad_last", [] { auto s = KeyHashScript(); s[24] = 0xad; return s; }(),
     Cat({{31}, [] { auto s = KeyHashScript(); s[24] = 0xad; return s; }()})},
    {"compressed_prefix_04", CompressedKeyScript(0x04), Cat({{41}, CompressedKeyScript(0x04)})},
    {"uncompressed_not_on_curve", UncompressedKeyScript(Raw(32, 0x01)),
     Cat({{73}, UncompressedKeyScript(Raw(32, 0x01))})},
    {"uncompressed_header_06", [] { auto s = UncompressedKeyScript(GY_EVEN); s[1] = 0x06; return s; }(),
     Cat({{73}, [] { auto s = UncompressedKeyScript(GY_EVEN); s[1] = 0x06; return s; }()})},
};

// The row names become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Scripts, CompactScriptTest, testing::ValuesIn(SCRIPT_CASES),
                         [](const testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

TEST(CompactScript, EncodeLeavesOutputAloneWhenNotSpecial)
{
    CompactScriptBytes out(5, 0x33);
    EXPECT_FALSE(EncodeCompactScript(Script(Raw(25)), out));
    EXPECT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0], 0x33);
    EXPECT_TRUE(EncodeCompactScript(Script(KeyHashScript()), out));
    // One kind byte and the 20-byte hash replace the five old bytes.
    EXPECT_EQ(out.size(), 21u);
}

TEST(CompactScript, DecompressFailures)
{
    const Bytes before{0xaa, 0xbb};
    CScript script = Script(before);
    CompactScriptBytes bad_x(32, 0x00);
    bad_x[31] = 0x05; // x = 5 is not on the curve
    // Kinds 4 and 5 store only x, so y has to be computed from the curve; with no such point the
    // call fails. Kind 6 below is no special kind at all.
    EXPECT_FALSE(DecompressScript(script, 4, bad_x));
    EXPECT_FALSE(DecompressScript(script, 5, bad_x));
    EXPECT_FALSE(DecompressScript(script, 6, CompactScriptBytes(32, 0x01)));
    EXPECT_EQ(ToBytes(script), before);

    // Success rewrites every byte at the exact length, whatever was there.
    CScript big = Script(Raw(200));
    EXPECT_TRUE(DecompressScript(big, 0, CompactScriptBytes(HASH20.begin(), HASH20.end())));
    EXPECT_EQ(ToBytes(big), KeyHashScript());
}

TEST(CompactScript, UndecodableKeyOnReadConsumesItsBytesAndKeepsTheScript)
{
    Bytes bytes{0x04};
    Bytes x(32, 0);
    x[31] = 0x05;
    bytes.insert(bytes.end(), x.begin(), x.end());
    bytes.push_back(0x99); // the next field
    size_t left = 0;
    // The read does not throw. It takes the kind byte and all 32 payload bytes, so the stream
    // stands at the next field, and the script keeps its earlier content.
    const CScript kept = ReadCompact(bytes, &left, Script({0x01, 0x02}));
    EXPECT_EQ(ToBytes(kept), (Bytes{0x01, 0x02}));
    EXPECT_EQ(left, 1u);
}

TEST(CompactScript, OverlongScripts)
{
    // Exactly the maximum comes back as it was.
    const Bytes max_script = Raw(10000, 0x01);
    const Bytes written = WriteCompact(Script(max_script));
    DataStream prefix;
    // The length 10000 plus 6. Writing it separately gives the size of the prefix to compare.
    PutVarInt<VarIntKind::Unsigned>(prefix, uint32_t{10006});
    EXPECT_EQ(Bytes(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(prefix.size())),
              StreamBytes(prefix));
    EXPECT_EQ(ToBytes(ReadCompact(written)), max_script);

    // One more is skipped and read as the unspendable 0x6a.
    const Bytes over = WriteCompact(Script(Raw(10001, 0x01)));
    size_t left = 1;
    EXPECT_EQ(ToBytes(ReadCompact(over, &left)), (Bytes{0x6a}));
    EXPECT_EQ(left, 0u);

    // A claim the stream does not back fails at the skip.
    Bytes short_claim(over.begin(), over.end() - 1);
    EXPECT_THROW(ReadCompact(short_claim), std::ios_base::failure);
}

TEST(CompactScript, TruncatedAndOverlongVarInt)
{
    EXPECT_THROW(ReadCompact(Bytes{0x00, 0x01}), std::ios_base::failure) << "payload cut short";
    // 0x10 is 16, which claims 16 - 6 = 10 raw bytes, but only one follows.
    EXPECT_THROW(ReadCompact(Bytes{0x10, 0x01}), std::ios_base::failure) << "raw bytes cut short";
    try {
        // The first four bytes build up 35668096. Shifting in seven more bits would pass 32 bits,
        // so the fifth byte must be refused.
        ReadCompact(Bytes{0x8f, 0xff, 0xff, 0xff, 0x7f});
        ADD_FAILURE() << "no exception";
    } catch (const std::ios_base::failure& e) {
        // Input that ends early throws the same type, so the text tells the two apart. It is
        // searched for rather than compared whole because what() may add more words.
        EXPECT_NE(std::string(e.what()).find("ReadVarInt(): size too large"), std::string::npos);
    }
}

TEST(CompactScript, RandomRoundTrips)
{
    std::mt19937_64 rng{8};
    // Every size up to 300, across the step from one to two prefix bytes at 122, then steps of 97
    // that end exactly on the maximum of 10000.
    for (size_t size = 0; size <= 10000; size += (size < 300 ? 1 : 97)) {
        const CScript s = Script(test_tx::RandomBytes(rng, size));
        ASSERT_EQ(ToBytes(ReadCompact(WriteCompact(s))), ToBytes(s)) << size;
    }
}

TEST(CompactOutput, AmountThenScript)
{
    const CTxOut out{5000000000, Script(KeyHashScript())};
    DataStream s;
    s << WithFormatter<CompactOutputFormatter>(out);
    EXPECT_EQ(StreamBytes(s), Cat({{50, 0x00}, HASH20}));
    CTxOut back;
    s >> WithFormatter<CompactOutputFormatter>(back);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(back, out);

    // Compact amount 9 is 100000000, and a script prefix of 6 means a raw script of length 0.
    const Bytes one_coin_empty{0x09, 0x06};
    SpanReader reader{std::span<const uint8_t>{one_coin_empty}};
    CTxOut empty_script;
    reader >> WithFormatter<CompactOutputFormatter>(empty_script);
    EXPECT_EQ(empty_script.nValue, COIN);
    EXPECT_TRUE(empty_script.scriptPubKey.empty());
}

} // namespace
