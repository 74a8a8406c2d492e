/*
 * Checks a SHA3-256 hasher against published digests and against itself under different cuts of
 * the input, and the permutation on a zero state. Sha3Hex hashes a message in one Append and
 * returns the hex text the tests compare. The parameterized suite draws on one table, so a new row
 * there is tested both whole and in pieces. A hasher takes its Append calls first, then Digest,
 * and needs Restart before it hashes another message.
 */
#include <crypto/hash/sha3.h>

#include <test/fixtures/crypto_vectors.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using test_vectors::Bytes;
using test_vectors::ToHex;

namespace {

std::string Sha3Hex(const std::vector<unsigned char>& msg)
{
    unsigned char out[Sha3_256Hasher::OUTPUT_SIZE];
    Sha3_256Hasher().Append(msg).Digest(out);
    return ToHex(out, sizeof(out));
}

struct Vector {
    std::vector<unsigned char> message;
    const char* digest;
};

// The FIPS 202 SHA3-256 examples: empty, "abc", the 448- and 896-bit
// messages, a million 'a', and 1600 bits of 0xa3 (which crosses a rate
// boundary in the middle of a lane).
const Vector VECTORS[] = {
    {Bytes(""), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
    {Bytes("abc"), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
    {Bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
     "41c0dba2a9d6240849100376a8235e2c82e1b9998a999e21db32dd97496d3376"},
    {Bytes("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrs"
           "tnopqrstu"),
     "916f6061fe879741ca6469b43971dfdb28b1a32dc36cb3254e812be27aad1d18"},
    {std::vector<unsigned char>(1000000, 'a'), "5c8875ae474a3634ba4fd55ec85bffd661f32aca75c6d699d0cdcb6c115891c1"},
    {std::vector<unsigned char>(200, 0xa3), "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787"},
};

class Sha3VectorTest : public testing::TestWithParam<Vector>
{
};

// Sha3Hex returns a std::string, so the comparison with the const char* is by content and not by
// address.
TEST_P(Sha3VectorTest, PublishedDigest) { EXPECT_EQ(Sha3Hex(GetParam().message), GetParam().digest); }

TEST_P(Sha3VectorTest, SplitsGiveTheSameDigest)
{
    const auto& msg = GetParam().message;
    // The sizes sit around a lane (8 bytes) and the rate (136 bytes), so unfinished lanes and
    // blocks carry over between calls: after a piece of 135, the next one has a single byte left
    // to fill.
    for (size_t piece : {1, 7, 8, 9, 135, 136, 137}) {
        if (piece == 1 && msg.size() > 10000) continue;
        Sha3_256Hasher h;
        // The last piece may be short: 200 bytes in pieces of 136 give 136, then 64. The empty
        // message makes no Append call, so Digest has to work on an untouched hasher.
        for (size_t pos = 0; pos < msg.size(); pos += piece) {
            h.Append(std::span(msg).subspan(pos, std::min(piece, msg.size() - pos)));
        }
        unsigned char out[Sha3_256Hasher::OUTPUT_SIZE];
        h.Digest(out);
        EXPECT_EQ(ToHex(out, sizeof(out)), GetParam().digest) << "pieces of " << piece;
    }
}

INSTANTIATE_TEST_SUITE_P(Fips202, Sha3VectorTest, testing::ValuesIn(VECTORS), test_vectors::IndexName());

TEST(Sha3Test, AnySplitAroundTheRateGivesTheSameDigest)
{
    // Lengths around one and two rates (135, 136, 271, 272 bytes ...), split
    // at every point.
    for (size_t len : {0, 1, 7, 8, 134, 135, 136, 137, 271, 272, 273}) {
        std::vector<unsigned char> msg(len);
        for (size_t i = 0; i < len; ++i) msg[i] = static_cast<unsigned char>(i * 31 + len);
        const std::string whole = Sha3Hex(msg);
        // Both ends are included, so one of the two Append calls gets an empty span at split 0 and
        // at split len.
        for (size_t split = 0; split <= len; ++split) {
            Sha3_256Hasher h;
            h.Append(std::span(msg).first(split)).Append(std::span(msg).subspan(split));
            unsigned char out[Sha3_256Hasher::OUTPUT_SIZE];
            h.Digest(out);
            ASSERT_EQ(ToHex(out, sizeof(out)), whole) << len << " split at " << split;
        }
    }
}

TEST(Sha3Test, RestartMakesTheHasherFresh)
{
    Sha3_256Hasher h;
    unsigned char out[Sha3_256Hasher::OUTPUT_SIZE];
    h.Append(Bytes("some earlier input")).Digest(out);
    h.Restart().Append(Bytes("abc")).Digest(out);
    EXPECT_EQ(ToHex(out, sizeof(out)), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
}

TEST(Sha3Test, KeccakPermutationOfTheZeroState)
{
    // First and last lanes of Keccak-f[1600] applied once to the all-zero
    // state, from the Keccak team's intermediate values.
    uint64_t st[25] = {0};
    KeccakF1600(st);
    EXPECT_EQ(st[0], 0xF1258F7940E1DDE7ull);
    EXPECT_EQ(st[1], 0x84D5CCF933C0478Aull);
    EXPECT_EQ(st[24], 0xEAF1FF7B5CECA249ull);
}

TEST(Sha3DeathTest, DigestIntoAWrongSizeStops)
{
    // One byte less and one byte more than the digest. The expected text is a regular expression,
    // hence the escaped parentheses.
    for (size_t size : {31, 33}) {
        std::vector<unsigned char> out(size);
        EXPECT_DEATH(Sha3_256Hasher().Digest(out), "output.size\\(\\) == OUTPUT_SIZE");
    }
}

} // namespace
