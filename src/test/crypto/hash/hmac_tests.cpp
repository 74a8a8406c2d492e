/*
 * Checks HMAC with SHA-256 and SHA-512 against RFC 4231 and against the rules for preparing the
 * key. Each MAC comes from a new object that is keyed, fed and digested in one chain, then
 * compared as hex. The key tests use the block sizes, 64 bytes for SHA-256 and 128 for SHA-512, as
 * the point where a key stops being padded and starts being hashed.
 */
#include <crypto/hash/hmac_sha256.h>
#include <crypto/hash/hmac_sha512.h>
#include <crypto/hash/sha256.h>
#include <crypto/hash/sha512.h>

#include <test/fixtures/crypto_vectors.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using test_vectors::Bytes;
using test_vectors::FromHex;
using test_vectors::ToHex;

namespace {

// Keys a new object on each call, so results can be compared without earlier messages having any
// influence.
std::string Mac256(const std::vector<unsigned char>& key, const std::vector<unsigned char>& msg)
{
    unsigned char out[HmacSha256::OUTPUT_SIZE];
    HmacSha256(key.data(), key.size()).Append(msg.data(), msg.size()).Digest(out);
    return ToHex(out, sizeof(out));
}

std::string Mac512(const std::vector<unsigned char>& key, const std::vector<unsigned char>& msg)
{
    unsigned char out[HmacSha512::OUTPUT_SIZE];
    HmacSha512(key.data(), key.size()).Append(msg.data(), msg.size()).Digest(out);
    return ToHex(out, sizeof(out));
}

// The expected MACs are hex text and may be shorter than a full result; the tests compare as many
// digits as are given.
struct Vector {
    std::vector<unsigned char> key;
    std::vector<unsigned char> data;
    const char* sha256; // test case 5 publishes only the first 128 bits
    const char* sha512;
};

// Both ends are included: Range(0x01, 0x19) is the 25-byte key of test case 4.
std::vector<unsigned char> Range(unsigned first, unsigned last)
{
    std::vector<unsigned char> v;
    for (unsigned i = first; i <= last; ++i) v.push_back(static_cast<unsigned char>(i));
    return v;
}

// RFC 4231 test cases 1 to 7.
const Vector VECTORS[] = {
    {std::vector<unsigned char>(20, 0x0b), Bytes("Hi There"),
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1"
     "702e696c203a126854"},
    {Bytes("Jefe"), Bytes("what do ya want for nothing?"),
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b"
     "4b636e070a38bce737"},
    {std::vector<unsigned char>(20, 0xaa), std::vector<unsigned char>(50, 0xdd),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
     "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee894"
     "2674278859e13292fb"},
    {Range(0x01, 0x19), std::vector<unsigned char>(50, 0xcd),
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
     "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f"
     "2de2adebeb10a298dd"},
    {std::vector<unsigned char>(20, 0x0c), Bytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b",
     "415fad6271580a531d4179bc891d87a6"},
    {std::vector<unsigned char>(131, 0xaa), Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0a"
     "ec8b915a985d786598"},
    {std::vector<unsigned char>(131, 0xaa),
     Bytes("This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
           "hashed before being used by the HMAC algorithm."),
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
     "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de044"
     "6065c97440fa8c6a58"},
};

class HmacVectorTest : public testing::TestWithParam<Vector>
{
};

TEST_P(HmacVectorTest, Sha256)
{
    const std::string mac = Mac256(GetParam().key, GetParam().data);
    // Cuts the computed MAC to the length of the published one. Most vectors give 64 digits and
    // are compared whole; the truncated one gives 32, so only its first 16 bytes count.
    EXPECT_EQ(mac.substr(0, std::string(GetParam().sha256).size()), GetParam().sha256);
}

TEST_P(HmacVectorTest, Sha512)
{
    const std::string mac = Mac512(GetParam().key, GetParam().data);
    // A full SHA-512 MAC is 128 digits, and the truncated vector again supplies only 32.
    EXPECT_EQ(mac.substr(0, std::string(GetParam().sha512).size()), GetParam().sha512);
}

INSTANTIATE_TEST_SUITE_P(Rfc4231, HmacVectorTest, testing::ValuesIn(VECTORS), test_vectors::IndexName());

// Works with any hash that has OUTPUT_SIZE and a chainable Append followed by Digest. Used to
// build the already hashed keys for the comparison below.
template <typename Hash>
std::vector<unsigned char> Digest(const std::vector<unsigned char>& data)
{
    std::vector<unsigned char> out(Hash::OUTPUT_SIZE);
    Hash().Append(data.data(), data.size()).Digest(out.data());
    return out;
}

TEST(HmacTest, KeysUpToTheBlockAreUsedDirectlyLongerOnesHashed)
{
    const auto msg = Bytes("message");
    // One byte over the block: the same as keying with the key's hash.
    const std::vector<unsigned char> k65(65, 0x31), k129(129, 0x31);
    // The 65-byte key shrinks to its 32-byte digest, which is then padded like any short key.
    // Passing that digest as the key must therefore give the same MAC.
    EXPECT_EQ(Mac256(k65, msg), Mac256(Digest<Sha256Hasher>(k65), msg));
    EXPECT_EQ(Mac512(k129, msg), Mac512(Digest<CSHA512>(k129), msg));
    // Exactly the block: used as it is, so hashing it would change the MAC.
    const std::vector<unsigned char> k64(64, 0x31), k128(128, 0x31);
    // Guards the exact limit. If keys of 64 or 128 bytes were hashed too, both sides would be
    // equal and these checks would fail.
    EXPECT_NE(Mac256(k64, msg), Mac256(Digest<Sha256Hasher>(k64), msg));
    EXPECT_NE(Mac512(k128, msg), Mac512(Digest<CSHA512>(k128), msg));
    // Zero padding: a short key and the same key with trailing zeros agree.
    auto padded = Bytes("Jefe");
    // Padding stops at 64 on purpose, because one more zero would push the key over the block and
    // cause it to be hashed.
    padded.resize(64, 0);
    EXPECT_EQ(Mac256(Bytes("Jefe"), msg), Mac256(padded, msg));
}

// Uses the last vector, whose 131-byte key is over both block sizes and whose 152-byte message is
// as well, so key hashing and multi-block input are covered together.
TEST(HmacTest, PiecesGiveTheSameMac)
{
    const auto& v = VECTORS[6];
    const std::string whole256 = Mac256(v.key, v.data), whole512 = Mac512(v.key, v.data);
    // Splits run from 0 to 147 in steps of 7. They fall on both sides of the block limits, at 63
    // and 70 and at 126 and 133, and the first piece is empty at split 0.
    for (size_t split = 0; split <= v.data.size(); split += 7) {
        unsigned char a[HmacSha256::OUTPUT_SIZE], b[HmacSha512::OUTPUT_SIZE];
        HmacSha256(v.key.data(), v.key.size())
            .Append(v.data.data(), split)
            .Append(v.data.data() + split, v.data.size() - split)
            .Digest(a);
        HmacSha512(v.key.data(), v.key.size())
            .Append(v.data.data(), split)
            .Append(v.data.data() + split, v.data.size() - split)
            .Digest(b);
        EXPECT_EQ(ToHex(a, sizeof(a)), whole256) << split;
        EXPECT_EQ(ToHex(b, sizeof(b)), whole512) << split;
    }
}

// An empty vector may return a null data pointer, so this also covers zero-length input passed
// that way for both key and message.
TEST(HmacTest, EmptyKeyAndMessageAreValid)
{
    // An empty key is a block of zeros.
    EXPECT_EQ(Mac256({}, {}), Mac256(std::vector<unsigned char>(64, 0), {}));
    EXPECT_EQ(Mac512({}, {}), Mac512(std::vector<unsigned char>(128, 0), {}));
    // Makes sure the message still counts under an empty key; equal results above would otherwise
    // prove little.
    EXPECT_NE(Mac256({}, {}), Mac256({}, Bytes("x")));
}

} // namespace
