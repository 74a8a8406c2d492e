/*
 * Checks the SHA-1 hasher against a table of known digests, each message once in a single call and
 * once in short pieces. Two further tests compare every two-part cut of a 200-byte message with
 * the whole, and reuse a hasher after Restart. Each test makes its own hasher, so none depends on
 * another.
 */
#include <crypto/hash/sha1.h>

#include <test/fixtures/crypto_vectors.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using test_vectors::Bytes;
using test_vectors::ToHex;

namespace {

std::string Sha1Hex(const std::vector<unsigned char>& msg)
{
    unsigned char out[Sha1Hasher::OUTPUT_SIZE];
    Sha1Hasher().Append(msg.data(), msg.size()).Digest(out);
    return ToHex(out, sizeof(out));
}

struct Vector {
    std::string message;
    const char* digest;
};

// The FIPS 180 examples (one block, two blocks, a million letters) and the
// empty message.
const Vector VECTORS[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

class Sha1VectorTest : public testing::TestWithParam<Vector>
{
};

TEST_P(Sha1VectorTest, PublishedDigest) { EXPECT_EQ(Sha1Hex(Bytes(GetParam().message)), GetParam().digest); }

TEST_P(Sha1VectorTest, PiecesOf13GiveTheSameDigest)
{
    const auto msg = Bytes(GetParam().message);
    Sha1Hasher h;
    // 13 does not divide 64, so pieces straddle block boundaries: the fifth covers bytes 52 to 64.
    // The 56-byte message gives four pieces of 13 and one of 4. The empty message gives none, and
    // Digest then runs on an untouched hasher.
    for (size_t pos = 0; pos < msg.size(); pos += 13) h.Append(msg.data() + pos, std::min<size_t>(13, msg.size() - pos));
    unsigned char out[Sha1Hasher::OUTPUT_SIZE];
    h.Digest(out);
    EXPECT_EQ(ToHex(out, sizeof(out)), GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(Fips180, Sha1VectorTest, testing::ValuesIn(VECTORS), test_vectors::IndexName());

TEST(Sha1Test, AnySplitGivesTheSameDigest)
{
    std::vector<unsigned char> msg(200);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<unsigned char>(i * 13 + 1);
    const std::string whole = Sha1Hex(msg);
    // Both ends are included: at 0 and at 200 the first piece is empty or the whole message.
    for (size_t first = 0; first <= msg.size(); ++first) {
        ASSERT_EQ((test_vectors::DigestInPiecesHex<Sha1Hasher, Sha1Hasher::OUTPUT_SIZE>(msg, {first})), whole)
            << first;
    }
}

TEST(Sha1Test, RestartMakesTheHasherFresh)
{
    const auto msg = Bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
    Sha1Hasher h;
    unsigned char out[Sha1Hasher::OUTPUT_SIZE];
    // Ten bytes do not fill a block, so Restart has to drop a partly filled one. This digest is
    // not checked.
    h.Append(msg.data(), 10).Digest(out);
    h.Restart().Append(msg.data(), msg.size()).Digest(out);
    EXPECT_EQ(ToHex(out, sizeof(out)), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

} // namespace
