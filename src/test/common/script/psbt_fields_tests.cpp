/*
 * Checks how PSBT field values are written and read, byte by byte against hex strings. The writers
 * under test put the total length in front of a value before any part of it is written, so most
 * expectations open with that length. Key origins are tested in both directions, and failing reads
 * and writes are checked for what they leave behind.
 */
#include <common/script/psbt_fields.h>

#include <crypto/bytes/hex_base.h>
#include <consensus/primitives/transaction.h>
#include <consensus/pubkey/pubkey.h>
#include <common/script/keyorigin.h>
#include <consensus/serialize/streams.h>
#include <test/fixtures/key_origin_builders.h>
#include <test/fixtures/stream_checks.h>
#include <consensus/arith/uint256.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using test_stream::ExpectStreamFailure;
using test_stream::Repeat;
using test_stream::Written;
using test_keys::Origin;

const std::string G = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string G2 = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
const std::string G_UNCOMPRESSED = "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
                                   "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";

TEST(PutSizedValues, LengthIsCountedInAdvance)
{
    const std::vector<std::vector<unsigned char>> stack{{0xaa}, std::vector<unsigned char>(300, 0xbb)};
    const std::vector<unsigned char> key = HexToBytes(G);
    // Spans go in as bare bytes without a length of their own, so in the case with type 0x1b the
    // prefix is 0x24 = 36 = 1 + 2 + 1 + 32.
    const std::vector<unsigned char> a{1, 2}, b{3};
    const uint256 hash{std::vector<uint8_t>(32, 0x44)};
    CTxOut out{5000, CScript{std::vector<unsigned char>{0x51}}};
    // The prefix counts encoded bytes: 0x22 = 34 is one type byte and a 33-byte key, and type 0xfd
    // takes three bytes itself, so that value counts 3 + 2 + 1 = 6.
    const struct {
        std::string written;
        std::string expected;
    } cases[] = {
        // 1 + (1 + 1) + (3 + 300) = 306
        {Written([&](DataStream& s) { PutSizedValues(s, stack); }), "fd3201" "02" "01aa" "fd2c01" + Repeat("bb", 300)},
        {Written([&](DataStream& s) { PutSizedValues(s, CompactSizeWriter{6}, std::span{key}); }), "22" "06" + G},
        {Written([&](DataStream& s) { PutSizedValues(s, CompactSizeWriter{0x1b}, std::span{a}, std::span{b}, hash); }),
         "24" "1b" "0102" "03" + Repeat("44", 32)},
        {Written([&](DataStream& s) { PutSizedValues(s, CompactSizeWriter{0xfd}, std::span{a}, std::span{b}); }),
         "06" "fdfd00" "0102" "03"},
        {Written([&](DataStream& s) { PutSizedValues(s, out); }), "0a" "8813000000000000" "0151"},
        {Written([&](DataStream& s) { PutSizedValues(s, uint8_t{0x7f}); }), "01" "7f"},
        {Written([&](DataStream& s) { PutSizedValues(s, uint32_t{0x01020304}); }), "04" "04030201"},
        {Written([&](DataStream& s) { PutSizedValues(s, std::vector<std::vector<unsigned char>>{}); }), "01" "00"},
        {Written([](DataStream& s) { PutCompactSizeAsValue(s, 0x07); }), "01" "07"},
        {Written([](DataStream& s) { PutCompactSizeAsValue(s, 253); }), "03" "fdfd00"},
        {Written([](DataStream& s) { PutCompactSizeAsValue(s, 0x10000); }), "05" "fe00000100"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(KeyOriginValue, Form)
{
    // Four fingerprint bytes as they stand and four little-endian bytes for each step: 0x0c = 12 =
    // 4 + 2 * 4.
    EXPECT_EQ(Written([](DataStream& s) { PutKeyOriginValue(s, Origin("d34db33f", {0x8000002c, 1})); }),
              "0c" "d34db33f" "2c000080" "01000000");
    EXPECT_EQ(Written([](DataStream& s) { PutKeyOriginValue(s, Origin("00000001", {})); }), "04" "00000001");
}

TEST(KeyPathMap, EntriesInKeyOrder)
{
    std::map<CPubKey, KeyOrigin> paths;
    paths[CPubKey{HexToBytes(G_UNCOMPRESSED)}] = Origin("01020304", {7});
    paths[CPubKey{HexToBytes(G2)}] = Origin("0a0b0c0d", {});
    paths[CPubKey{HexToBytes(G)}] = Origin("0a0b0c0d", {1, 2});
    // The map sorts by key bytes, not by insertion: 0279, 02c6, then the uncompressed key with its
    // 04 header. Its key length is 0x42 = 66, the type byte and 65 key bytes.
    EXPECT_EQ(Written([&](DataStream& s) { PutKeyPathMap(s, paths, 0x06); }),
              "22" "06" + G + "0c" "0a0b0c0d" "01000000" "02000000" +
              "22" "06" + G2 + "04" "0a0b0c0d" +
              "42" "06" + G_UNCOMPRESSED + "08" "01020304" "07000000");
}

TEST(KeyPathMap, InvalidKeyThrowsAfterTheEntriesBeforeIt)
{
    std::map<CPubKey, KeyOrigin> paths;
    paths[CPubKey{HexToBytes(G)}] = Origin("0a0b0c0d", {});
    // A header of 0x05 gives no length: the key is invalid and sorts last.
    paths[CPubKey{HexToBytes("05" + G.substr(2))}] = Origin("01020304", {});
    DataStream s;
    ExpectStreamFailure([&] { PutKeyPathMap(s, paths, 0x02); }, "Invalid CPubKey being serialized");
    // The first record stays in the stream, since nothing already written is taken back when a
    // later key throws.
    EXPECT_EQ(BytesToHex(std::span<const std::byte>{s.data(), s.size()}), "22" "02" + G + "04" "0a0b0c0d");
}

TEST(KeyOriginValue, Read)
{
    const auto read = [](const std::string& hex) {
        const std::vector<uint8_t> bytes = HexToBytes(hex);
        SpanReader reader{std::span<const uint8_t>{bytes}};
        // The target starts filled so that a read which appended to the old path instead of
        // replacing it would show.
        KeyOrigin origin = Origin("ffffffff", {9, 9, 9});
        ReadKeyOriginValue(reader, origin);
        EXPECT_TRUE(reader.empty()) << hex;
        return origin;
    };
    EXPECT_EQ(read("08" "d34db33f" "2c000080"), Origin("d34db33f", {0x8000002c}));
    EXPECT_EQ(read("04" "d34db33f"), Origin("d34db33f", {}));
    EXPECT_EQ(read("0c" "00000000" "01000000" "02000000"), Origin("00000000", {1, 2}));
    // Lengths 0, 6 and 5 are refused: there must be a fingerprint and a whole number of four-byte
    // steps.
    for (const std::string hex : {"00", "06" "d34db33f0102", "05" "d34db33f01"}) {
        ExpectStreamFailure([&] { read(hex); }, "Invalid length for HD key path");
    }
    // A claimed length beyond the data ends with the reader's failure, and
    // the target is left as it was.
    const std::vector<uint8_t> bytes = HexToBytes("fe00000002" "d34db33f" "01000000");
    SpanReader reader{std::span<const uint8_t>{bytes}};
    KeyOrigin origin = Origin("ffffffff", {9});
    // The claimed length is 0x02000000, the largest a compact size may state and a multiple of
    // four, so both length checks pass and the missing data is what fails. One more, 0x02000001,
    // is stopped earlier as too large.
    ExpectStreamFailure([&] { ReadKeyOriginValue(reader, origin); }, "SpanReader::read(): end of data");
    EXPECT_EQ(origin, Origin("ffffffff", {9}));
    ExpectStreamFailure([&] { read("fe01000002"); }, "ReadCompactSize(): size too large");
}

} // namespace
