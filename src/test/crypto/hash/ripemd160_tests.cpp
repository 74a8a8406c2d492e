/*
 * Checks the RIPEMD-160 hasher against known digests and against its own results. One table of
 * messages and digests feeds both a parameterized test, which hashes each message in one call, and
 * a loop that appends the bytes singly. The other tests cut a message in pieces, reuse a hasher
 * after Restart, and set a digest against the SHA-1 one. They share only constant data, so they
 * can run in any order.
 */
#include <crypto/hash/ripemd160.h>
#include <crypto/hash/sha1.h>

#include <test/fixtures/crypto_vectors.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using test_vectors::Bytes;
using test_vectors::ToHex;

namespace {

std::string Ripemd160Hex(const std::vector<unsigned char>& msg)
{
    unsigned char out[Ripemd160Hasher::OUTPUT_SIZE];
    Ripemd160Hasher().Append(msg.data(), msg.size()).Digest(out);
    return ToHex(out, sizeof(out));
}

struct Vector {
    // A std::string knows its length and can be built at run time, as the last entry does for its
    // million letters.
    std::string message;
    const char* digest;
};

// The test messages of the RIPEMD-160 publication.
const Vector VECTORS[] = {
    {"", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
    {"a", "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
    {"abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
    {"message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
    {"abcdefghijklmnopqrstuvwxyz", "f71c27109c692c1b56bbdceb5b9d2865b3708dbc"},
    // 56 bytes: the padding no longer fits, an extra block follows.
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "b0e20b6e3116640286ed3a87a5713079b21f5189"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
    {std::string(1000000, 'a'), "52783243c1697bdbe16d37f97f68f08325dc1528"},
};

class Ripemd160VectorTest : public testing::TestWithParam<Vector>
{
};

TEST_P(Ripemd160VectorTest, PublishedDigest)
{
    EXPECT_EQ(Ripemd160Hex(Bytes(GetParam().message)), GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(Publication, Ripemd160VectorTest, testing::ValuesIn(VECTORS), test_vectors::IndexName());

TEST(Ripemd160Test, ByteAtATimeGivesThePublishedDigests)
{
    for (const auto& v : VECTORS) {
        if (v.message.size() > 1000) continue; // the long message adds nothing here
        Ripemd160Hasher h;
        for (char c : v.message) {
            const auto byte = static_cast<unsigned char>(c);
            h.Append(&byte, 1);
        }
        unsigned char out[Ripemd160Hasher::OUTPUT_SIZE];
        h.Digest(out);
        EXPECT_EQ(ToHex(out, sizeof(out)), v.digest) << v.message;
    }
}

TEST(Ripemd160Test, AnySplitGivesTheSameDigest)
{
    std::vector<unsigned char> msg(200);
    // 7 is odd, so i * 7 + 3 gives 200 different values modulo 256. A byte lost, repeated or moved
    // therefore changes the message.
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<unsigned char>(i * 7 + 3);
    const std::string whole = Ripemd160Hex(msg);
    for (size_t first = 0; first <= msg.size(); ++first) {
        // With first = 1, a second piece of 63 ends exactly on the 64-byte block boundary, and 64
        // ends one byte past it. The two pieces may cover less than the message, so the digests
        // agree only if the helper hashes the rest too.
        for (size_t second : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}}) {
            if (first + second > msg.size()) continue;
            ASSERT_EQ((test_vectors::DigestInPiecesHex<Ripemd160Hasher, Ripemd160Hasher::OUTPUT_SIZE>(
                          msg, {first, second})),
                      whole)
                << first << "+" << second;
        }
    }
}

TEST(Ripemd160Test, RestartMakesTheHasherFresh)
{
    const auto abc = Bytes("abc");
    Ripemd160Hasher h;
    unsigned char out[Ripemd160Hasher::OUTPUT_SIZE];
    h.Append(abc.data(), abc.size()).Digest(out);
    // Overwrites the first digest, so only the one after Restart is checked. State or length left
    // from the first message would change it.
    h.Restart().Append(abc.data(), abc.size()).Digest(out);
    EXPECT_EQ(ToHex(out, sizeof(out)), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
}

TEST(Ripemd160Test, DiffersFromSha1DespiteTheSharedInitialValue)
{
    const auto abc = Bytes("abc");
    unsigned char r[Ripemd160Hasher::OUTPUT_SIZE], s[Sha1Hasher::OUTPUT_SIZE];
    Ripemd160Hasher().Append(abc.data(), abc.size()).Digest(r);
    Sha1Hasher().Append(abc.data(), abc.size()).Digest(s);
    // Both digests are 20 bytes, so the hex texts have equal length and can differ only in
    // content.
    EXPECT_NE(ToHex(r, sizeof(r)), ToHex(s, sizeof(s)));
}

} // namespace
