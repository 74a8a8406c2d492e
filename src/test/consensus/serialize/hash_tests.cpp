/*
 * Checks the hashing helpers built around serialization, along with the tagged, key derivation,
 * Murmur and keyed hashers. Expected values are either fixed digests or are worked out in the test
 * from the plain SHA-256, RIPEMD-160 and HMAC-SHA512 hashers. The stream tests compare two routes
 * to one digest: data passed through a wrapper, and the same bytes written straight into a
 * HashWriter.
 */
#include <crypto/bytes/hex_base.h>
#include <crypto/hash/hmac_sha512.h>
#include <crypto/hash/ripemd160.h>
#include <crypto/hash/sha256.h>
#include <consensus/serialize/hash.h>
#include <consensus/serialize/streams.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Prints the bytes in the order they are stored, so ordinary SHA-256 digests can be compared
// without reversing them.
std::string StorageHex(const uint256& h) { return BytesToHex(std::span<const uint8_t>{h.data(), h.size()}); }

TEST(HashWriterTest, EmptyInput)
{
    // GetHash applies SHA-256 twice and GetSingleSha256 once. Each result is taken from a fresh
    // writer, as reading a digest finishes the hasher.
    EXPECT_EQ(StorageHex(HashWriter{}.GetHash()), "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
    EXPECT_EQ(StorageHex(HashWriter{}.GetSingleSha256()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HashWriterTest, HashesTheSerializedBytes)
{
    HashWriter w;
    // Each uint8_t serializes to a single byte, so the hashed input is exactly "abc". A
    // std::string would add a length byte in front and change the digest.
    w << uint8_t{'a'} << uint8_t{'b'} << uint8_t{'c'};
    EXPECT_EQ(StorageHex(w.GetSingleSha256()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // A value written into the hasher hashes its byte form.
    const std::vector<std::string> value{"x", std::string(300, 'y')};
    DataStream s;
    s << value;
    HashWriter a, b;
    a << value;
    // This writer gets the finished bytes from the stream, while the other serializes the value
    // itself. The 300-character string needs a three-byte length prefix, so the longer prefix form
    // is covered as well.
    b.write(std::span<const std::byte>{s.data(), s.size()});
    EXPECT_EQ(a.GetHash(), b.GetHash());
}

TEST(HashVerifierTest, SkippedBytesArePartOfTheHash)
{
    // 2010 bytes are the 10 that are read plus the 2000 that are skipped, so the source must end
    // up empty.
    std::vector<uint8_t> data(2010);
    // The factor is odd, so the pattern repeats only after 256 bytes, and a dropped or misplaced
    // stretch would normally change the digest.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
    DataStream source{data};
    HashVerifier v{source};
    uint8_t first[10];
    v >> std::span<uint8_t>{first};
    // Skipping still has to pull the bytes through the hasher; otherwise the digest would cover
    // the first 10 bytes alone.
    v.ignore(2000);
    EXPECT_TRUE(source.empty());

    HashWriter w;
    w.write(std::as_bytes(std::span{data}));
    EXPECT_EQ(v.GetHash(), w.GetHash());
}

TEST(HashVerifierTest, FailedReadsAreNotHashed)
{
    const std::vector<uint8_t> data{1, 2, 3};
    DataStream source{data};
    HashVerifier v{source};
    uint16_t x;
    v >> x;
    uint16_t y;
    // One byte is left and two are needed, so the read throws. The digest below must then cover
    // just bytes 1 and 2, without the remaining 3.
    EXPECT_THROW(v >> y, std::ios_base::failure);
    HashWriter w;
    w << uint8_t{1} << uint8_t{2};
    EXPECT_EQ(v.GetHash(), w.GetHash());
    // CompactSizes and VarInts read through it.
    DataStream cs;
    PutCompactSize(cs, 1000);
    PutVarInt<VarIntKind::Unsigned>(cs, 70000u);
    HashVerifier cv{cs};
    // Values have to be read back in the order they were written, the CompactSize before the
    // VarInt.
    EXPECT_EQ(ReadCompactSize(cv), 1000u);
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
    EXPECT_EQ((ReadVarInt<VarIntKind::Unsigned, uint32_t>(cv)), 70000u);
}

TEST(HashedWriterTest, WritesThroughAndHashes)
{
    DataStream dest;
    HashedWriter hw{dest};
    hw << std::string{"payload"};
    PutCompactSize(hw, 300);
    HashWriter w;
    w << std::string{"payload"};
    PutCompactSize(w, 300);
    // "payload" is 7 characters plus a length byte, and 300 as a CompactSize is a marker byte plus
    // two value bytes. This shows that the data reached the destination, while the digest check
    // shows that the same bytes were hashed.
    EXPECT_EQ(dest.size(), 8u + 3u);
    EXPECT_EQ(hw.GetHash(), w.GetHash());
}

TEST(Hash160Test, RipemdOfSha256)
{
    EXPECT_EQ(BytesToHex(std::span<const uint8_t>{Hash160({}).data(), 20}), "b472a266d0bd89c13706a4132ccfb16f7c3b9fcb");
    const std::vector<unsigned char> abc{'a', 'b', 'c'};
    unsigned char sha[32];
    Sha256Hasher{}.Append(abc.data(), abc.size()).Digest(sha);
    uint160 expected;
    // The 20-byte digest is written directly into the storage of the uint160.
    Ripemd160Hasher{}.Append(sha, 32).Digest(expected.data());
    EXPECT_EQ(Hash160(abc), expected);
}

TEST(TaggedHasherTest, IsShaOfTwiceTheTagHashThenTheMessage)
{
    for (const std::string tag : {"", "TapTweak", "TapSighash"}) {
        unsigned char t[32];
        Sha256Hasher{}.Append(reinterpret_cast<const unsigned char*>(tag.data()), tag.size()).Digest(t);
        const std::string msg = "message";
        uint256 expected;
        // The tag's digest goes in twice, which is 64 bytes or exactly one SHA-256 block, and the
        // message follows.
        Sha256Hasher{}.Append(t, 32).Append(t, 32).Append(reinterpret_cast<const unsigned char*>(msg.data()), msg.size()).Digest(expected.data());

        const HashWriter primed = MakeTaggedHasher(tag);
        // Writing and finishing change a hasher, so the work is done on a copy. The const writer
        // keeps the hashed tag prefix and can serve many messages.
        HashWriter copy = primed;
        copy.write(MakeByteSpan(msg));
        EXPECT_EQ(copy.GetSingleSha256(), expected) << tag;
        // The primed writer is untouched by its copies.
        HashWriter again = primed;
        again.write(MakeByteSpan(msg));
        EXPECT_EQ(again.GetSingleSha256(), expected) << tag;
    }
}

TEST(TaggedHasherTest, EmptyTagIsPrimedWithTheHashOfTheEmptyText)
{
    // SHA-256("") twice, then nothing: the tagged hash of the empty message.
    const std::vector<unsigned char> prefix =
        HexToBytes("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
                   "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    uint256 expected;
    Sha256Hasher{}.Append(prefix.data(), prefix.size()).Digest(expected.data());
    HashWriter copy = MakeTaggedHasher("");
    EXPECT_EQ(copy.GetSingleSha256(), expected);
}

TEST(Sha256Of32BytesTest, SingleShaOfTheValueTurnsSingleIntoDouble)
{
    uint256 value;
    for (unsigned i = 0; i < 32; ++i) value.data()[i] = static_cast<uint8_t>(i);
    uint256 expected;
    Sha256Hasher{}.Append(value.data(), 32).Digest(expected.data());
    EXPECT_EQ(Sha256Of32Bytes(value), expected);
    EXPECT_EQ(StorageHex(Sha256Of32Bytes(uint256{})),
              "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");

    const std::string data = "some transaction-wide data";
    HashWriter single, twice;
    single.write(MakeByteSpan(data));
    twice.write(MakeByteSpan(data));
    // GetHash is SHA-256 of the single digest, so one more hash over the 32-byte single result
    // must give the same value. Two writers are needed because each one is finished by its own
    // call.
    EXPECT_EQ(Sha256Of32Bytes(single.GetSingleSha256()), twice.GetHash());
}

// The VIP32 test chain 1: m/0H from the master key (hardened, header 0) and
// m/0H/1 from the public key of m/0H. The second half is the child chain
// code; the first half is the child key minus the parent key, mod the order.
struct ChildHashCase {
    const char* chain_code;
    uint32_t index;
    const char* key; //!< header byte followed by the 32 data bytes
    const char* output;
};

// The rows are linked: the chain code of the second is the second half of the first one's output.
// An index with the top bit set, such as 0x80000000, is a hardened child and takes a private key
// with header 00; index 1 is a normal child and takes a public key.
const ChildHashCase CHILD_HASH_CASES[] = {
    {"873dff81c02f525623fd1fe5167eac3a55a049de3d314bb42ee227ffed37d508", 0x80000000,
     "00e8f32e723decf4051aefac8e2c93c9c5b214313817cdb01a1494b917c8436b35",
     "04bfb2dd60fa8921c2a4085ec15507a921f49cdc839f27f0f280e9c1495d44b5"
     "47fdacbd0f1097043b78c63c20c34ef4ed9a111d980047ad16282c7ae6236141"},
    {"47fdacbd0f1097043b78c63c20c34ef4ed9a111d980047ad16282c7ae6236141", 1,
     "035a784662a4a20a65bf6aab9ae98a6c068a81c52e4b032c0fb5400c706cfccc56",
     "4eb9d78157bae7a24115001621c4d91e3a3110e11e143c5259eaa4e55c5ec4bf"
     "2a7857631386ba23dacac34180dd1983734e444fdbf774041578e9b6adb37c19"},
};

TEST(Vip32ChildHashTest, PublishedDerivationChain)
{
    for (const ChildHashCase& c : CHILD_HASH_CASES) {
        const std::vector<unsigned char> cc = HexToBytes(c.chain_code);
        const std::vector<unsigned char> key = HexToBytes(c.key);
        // The call below reads the header from key[0] and then 32 bytes from key[1] on, so a
        // shorter key must stop the test here.
        ASSERT_EQ(key.size(), 33u);
        unsigned char out[64];
        Vip32ChildHash(uint256{cc}, c.index, key[0], key.data() + 1, out);
        EXPECT_EQ(BytesToHex(std::span<const uint8_t>{out, 64}), c.output) << c.index;
    }
}

// Rebuilds the HMAC input by hand: one header byte, 32 data bytes and four index bytes, 37 in all.
// The chain code is the HMAC key, not part of the message.
TEST(Vip32ChildHashTest, HmacOverThirtySevenBytes)
{
    uint256 chain_code;
    chain_code.data()[0] = 0x42;
    unsigned char data[32];
    for (unsigned i = 0; i < 32; ++i) data[i] = static_cast<unsigned char>(0xa0 + i);
    for (const unsigned char header : {0x00, 0x02, 0x03}) {
        unsigned char message[37];
        message[0] = header;
        std::copy(data, data + 32, message + 1);
        // The index is hashed with its most significant byte first. All four bytes of 0x12345678
        // differ, so a wrong byte order would change the digest.
        const unsigned char index_be[4] = {0x12, 0x34, 0x56, 0x78};
        std::copy(index_be, index_be + 4, message + 33);
        unsigned char expected[64];
        HmacSha512{chain_code.data(), 32}.Append(message, sizeof(message)).Digest(expected);
        unsigned char out[64];
        Vip32ChildHash(chain_code, 0x12345678, header, data, out);
        EXPECT_TRUE(std::equal(out, out + 64, expected)) << int{header};
    }
}

struct MurmurCase {
    uint32_t seed;
    const char* data_hex;
    uint32_t hash;
};

// Empty data, the 1-, 2- and 3-byte tails alone, one block, blocks with tails.
const MurmurCase MURMUR_CASES[] = {
    {0x00000000, "", 0x00000000},
    {0xFBA4C795, "", 0x6a396f08},
    {0xffffffff, "", 0x81f16f39},
    {0x00000000, "00", 0x514e28b7},
    {0xFBA4C795, "00", 0xea3f0b17},
    {0x00000000, "ff", 0xfd6cf10d},
    {0x00000000, "0011", 0x16c6b7ab},
    {0x00000000, "001122", 0x8eb51c3d},
    {0x00000000, "00112233", 0xb4471bf8},
    {0x00000000, "0011223344", 0xe2301fa8},
    {0x00000000, "001122334455", 0xfc2e4a15},
    {0x00000000, "00112233445566", 0xb074502c},
    {0x00000000, "0011223344556677", 0x8034d2a0},
    {0x00000000, "001122334455667788", 0xb4698def},
};

TEST(MurmurHash3Test, KnownValues)
{
    for (const MurmurCase& c : MURMUR_CASES) {
        const std::vector<unsigned char> data = HexToBytes(c.data_hex);
        // The seed and data are added to the failure text because all rows share this one check.
        EXPECT_EQ(MurmurHash3(c.seed, data), c.hash) << c.seed << " " << c.data_hex;
    }
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    // The sentence has 43 characters, which makes ten four-byte blocks and a three-byte tail.
    EXPECT_EQ(MurmurHash3(0, std::span{reinterpret_cast<const unsigned char*>(fox.data()), fox.size()}), 0x2e4ff723u);
}

TEST(ServiceHasherTest, EachHasherDrawsTwoFreshKeys)
{
    const ServiceHasher a, b;
    // Four independent 64-bit draws; a repeat would mean a fixed or reused key.
    EXPECT_NE(a.K0(), a.K1());
    // Two fair 64-bit draws match about once in 2^64 tries, so a chance failure is not a practical
    // concern.
    EXPECT_NE(a.K0(), b.K0());
    EXPECT_NE(a.K1(), b.K1());
}

} // namespace
