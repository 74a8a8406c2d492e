/*
 * Pins the exact bytes that the record helpers write, compared as hex text. A table pairs what
 * each call wrote to a stream with the expected form, built from length prefixes, strings,
 * scripts, public keys and hashes. The other tests cover the refusal of an invalid public key and
 * the hashing of length-prefixed bytes.
 */
#include <consensus/chain/record_forms.h>

#include <consensus/serialize/hash.h>
#include <consensus/pubkey/pubkey.h>
#include <consensus/script/script.h>
#include <consensus/serialize/streams.h>
#include <test/fixtures/stream_checks.h>
#include <consensus/arith/uint256.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using test_stream::ExpectStreamFailure;
using test_stream::Repeat;
using test_stream::Written;

// These are 33 bytes, which is why 21, the length in hex, stands before the key in the expected
// forms.
const std::string G_COMPRESSED = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

std::string HexAsciiOf(const std::string& text)
{
    return BytesToHex(std::span<const uint8_t>{reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// Built from the string above, which must stay ahead of it: globals in one source file are
// initialized in order of definition.
const CPubKey G{HexToBytes(G_COMPRESSED)};
const CScript SCRIPT{std::vector<unsigned char>{0x51, 0x52, 0x87}};
const uint256 HASH{std::vector<uint8_t>(32, 0x5a)};
const std::string HASH_HEX = Repeat("5a", 32);

TEST(RecordForms, Writers)
{
    // A length above 252 no longer fits in one byte. 300 is 0x012c, written as the marker fd and
    // then 2c 01, low byte first.
    const std::vector<unsigned char> long_bytes(300, 0x07);
    const std::vector<unsigned char> three{1, 2, 3};
    // Strings, scripts and keys carry a length, such as 13 in hex for the 19 letters of
    // walletdescriptorkey. The hash has a fixed size and is written bare.
    const struct {
        std::string written;
        std::string expected;
    } cases[] = {
        {Written([](DataStream& s) { PutScript(s, SCRIPT); }), "03515287"},
        {Written([](DataStream& s) { PutScript(s, CScript{}); }), "00"},
        {Written([](DataStream& s) { PutLengthPrefixedBytes(s, std::string{"abc"}); }), "03616263"},
        {Written([](DataStream& s) { PutLengthPrefixedBytes(s, std::string{}); }), "00"},
        {Written([&](DataStream& s) { PutLengthPrefixedBytes(s, std::span<const unsigned char>{long_bytes}); }),
         "fd2c01" + Repeat("07", 300)},
        {Written([](DataStream& s) { PutTaggedString(s, 'F', "txindex"); }), "46" "07" + HexAsciiOf("txindex")},
        {Written([](DataStream& s) { PutStringAndPubKey(s, "key", G); }), "03" + HexAsciiOf("key") + "21" + G_COMPRESSED},
        {Written([](DataStream& s) { PutStringAndScript(s, "cscript", SCRIPT); }),
         "07" + HexAsciiOf("cscript") + "03515287"},
        {Written([](DataStream& s) { PutStringHashAndPubKey(s, "walletdescriptorkey", HASH, G); }),
         "13" + HexAsciiOf("walletdescriptorkey") + HASH_HEX + "21" + G_COMPRESSED},
        {Written([&](DataStream& s) { PutBytesAndHash(s, three, HASH); }), "03010203" + HASH_HEX},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(RecordForms, InvalidKeyIsRefused)
{
    // A default-constructed key is invalid. The fault is raised inside the inner lambda and must
    // pass through Written to be seen here.
    ExpectStreamFailure([] { Written([](DataStream& s) { PutStringAndPubKey(s, "key", CPubKey{}); }); },
                        "Invalid CPubKey being serialized");
    ExpectStreamFailure([] { Written([](DataStream& s) { PutStringHashAndPubKey(s, "k", HASH, CPubKey{}); }); },
                        "Invalid CPubKey being serialized");
}

TEST(RecordForms, HashLengthPrefixedBytes)
{
    const std::string magic = "Vornalith Signed Message:\n";
    HashWriter hasher;
    HashLengthPrefixedBytes(hasher, magic);
    const std::vector<unsigned char> message{'h', 'i'};
    HashLengthPrefixedBytes(hasher, message);

    HashWriter plain;
    // The same input spelled out by hand: 1a is the 26 bytes of the magic text with its newline,
    // and 02 the length of "hi". Two calls on one hasher must equal a single write of everything
    // joined.
    const std::vector<uint8_t> bytes = HexToBytes("1a" + HexAsciiOf(magic) + "02" "6869");
    plain.write(std::as_bytes(std::span{bytes}));
    EXPECT_EQ(hasher.GetHash(), plain.GetHash());
}

} // namespace
