/*
 * Checks the hashing streams against fixed digests and against hashes computed another way.
 * HashWriter hashes what is serialized into it, HashVerifier hashes what is read through it, and
 * HashedWriter passes bytes on to another stream while hashing them. The remaining tests cover
 * Hash160, tagged hashers and the random keys of ServiceHasher.
 */
#include <crypto/hex_base.h>
#include <crypto/ripemd160.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Prints the bytes in the order they are stored, as digests are usually written. ToReversedHex
// would give the opposite order and not match the literals here.
std::string StorageHex(const uint256& h) { return BytesToHex(std::span<const uint8_t>{h.data(), h.size()}); }

TEST(HashWriterTest, EmptyInput)
{
    // GetHash applies SHA-256 twice, while GetSingleSha256 below applies it once.
    EXPECT_EQ(StorageHex(HashWriter{}.GetHash()), "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
    EXPECT_EQ(StorageHex(HashWriter{}.GetSingleSha256()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HashWriterTest, HashesTheSerializedBytes)
{
    HashWriter w;
    // A uint8_t is written as one bare byte, so the three writes hash exactly like the text "abc".
    w << uint8_t{'a'} << uint8_t{'b'} << uint8_t{'c'};
    EXPECT_EQ(StorageHex(w.GetSingleSha256()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // A value written into the hasher hashes its byte form.
    const std::vector<std::string> value{"x", std::string(300, 'y')};
    // The reference path serializes to a buffer first and hashes that in one write, so length
    // prefixes are covered along with the text.
    DataStream s;
    s << value;
    HashWriter a, b;
    a << value;
    b.write(std::span<const std::byte>{s.data(), s.size()});
    EXPECT_EQ(a.GetHash(), b.GetHash());
}

TEST(HashVerifierTest, SkippedBytesArePartOfTheHash)
{
    std::vector<uint8_t> data(2010);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
    DataStream source{data};
    HashVerifier v{source};
    uint8_t first[10];
    v >> std::span<uint8_t>{first};
    // Ten bytes were read and 2000 are skipped, which uses up all 2010. The skipped ones must
    // still be read from the source, or the hash would lack them.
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
    // One byte is left and two are needed. The hash must stay at the bytes 1 and 2 of the read
    // that succeeded.
    EXPECT_THROW(v >> y, std::ios_base::failure);
    HashWriter w;
    w << uint8_t{1} << uint8_t{2};
    EXPECT_EQ(v.GetHash(), w.GetHash());
    // CompactSizes and VarInts read through it.
    DataStream cs;
    PutCompactSize(cs, 1000);
    PutVarInt<VarIntKind::Unsigned>(cs, 70000u);
    HashVerifier cv{cs};
    EXPECT_EQ(ReadCompactSize(cv), 1000u);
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
    // "payload" takes a length byte and 7 letters, and the CompactSize of 300 takes a marker and
    // two bytes.
    EXPECT_EQ(dest.size(), 8u + 3u);
    EXPECT_EQ(hw.GetHash(), w.GetHash());
}

TEST(Hash160Test, RipemdOfSha256)
{
    EXPECT_EQ(BytesToHex(std::span<const uint8_t>{Hash160({}).data(), 20}), "b472a266d0bd89c13706a4132ccfb16f7c3b9fcb");
    const std::vector<unsigned char> abc{'a', 'b', 'c'};
    unsigned char sha[32];
    // The expected value is built from the two plain hashers: SHA-256 first, then RIPEMD-160 over
    // its 32 bytes.
    Sha256Hasher{}.Append(abc.data(), abc.size()).Digest(sha);
    uint160 expected;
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
        // The tag hash goes in twice, which fills exactly one 64-byte SHA-256 block ahead of the
        // message.
        Sha256Hasher{}.Append(t, 32).Append(t, 32).Append(reinterpret_cast<const unsigned char*>(msg.data()), msg.size()).Digest(expected.data());

        const HashWriter primed = MakeTaggedHasher(tag);
        // Hashing goes on in a copy because taking a digest finishes a writer. This way one primed
        // writer serves many messages.
        HashWriter copy = primed;
        copy.write(MakeByteSpan(msg));
        EXPECT_EQ(copy.GetSingleSha256(), expected) << tag;
        // The primed writer is untouched by its copies.
        HashWriter again = primed;
        again.write(MakeByteSpan(msg));
        EXPECT_EQ(again.GetSingleSha256(), expected) << tag;
    }
}

TEST(ServiceHasherTest, EachHasherDrawsTwoFreshKeys)
{
    const ServiceHasher a, b;
    // Four independent 64-bit draws; a repeat would mean a fixed or reused key.
    EXPECT_NE(a.K0(), a.K1());
    EXPECT_NE(a.K0(), b.K0());
    EXPECT_NE(a.K1(), b.K1());
}

} // namespace
