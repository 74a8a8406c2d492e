/*
 * Checks the Poly1305 one-time authenticator against the RFC 8439 vectors and against itself when
 * a message arrives in pieces. Keys and messages are viewed as byte spans, fed through
 * construction, Append and Digest in that order, and the tag is compared as hex text. The
 * piecewise tests make a new object for each computation, so partial blocks from one run can't
 * reach another. Wrong key or output sizes are expected to stop the process.
 */
#include <crypto/cipher/poly1305.h>

#include <test/fixtures/crypto_vectors.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

using test_vectors::Bytes;
using test_vectors::FromHex;

namespace {

// Returns a view, not a copy, so the vector must outlive every use of the span.
std::span<const std::byte> B(const std::vector<unsigned char>& v) { return std::as_bytes(std::span(v)); }

// The range must lie inside the vector, as subspan doesn't check it. Callers cap len with std::min
// for the last piece.
std::span<const std::byte> B(const std::vector<unsigned char>& v, size_t pos, size_t len)
{
    return B(v).subspan(pos, len);
}

std::string Hex(std::span<const std::byte> tag) { return BytesToHex(tag); }

// Computes the tag with a single Append, giving the result that the piecewise tests have to
// reproduce. The key must be 32 bytes, or the constructor stops the process.
std::string Tag(const std::vector<unsigned char>& key, const std::vector<unsigned char>& msg)
{
    Poly1305 mac(B(key));
    mac.Append(B(msg));
    std::byte tag[Poly1305::TAGLEN];
    mac.Digest(tag);
    return Hex(tag);
}

// Key and tag are kept as hex text. The key is decoded in each test, while the tag is compared as
// text, so a failure prints readable values.
struct Vector {
    const char* key;
    std::vector<unsigned char> message;
    const char* tag;
};

// Has to stay above VECTORS: objects in one source file are initialized in order of definition,
// and the table copies this string while it is being built.
const std::string IETF_TEXT =
    "Any submission to the IETF intended by the Contributor for publication as all or part of an IETF "
    "Internet-Draft or RFC and any statement made within the context of an IETF activity is considered an "
    "\"IETF Contribution\". Such statements include oral statements in IETF sessions, as well as written and "
    "electronic communications made at any time or place, which are addressed to";

// RFC 8439 section 2.5.2 and the Poly1305 vectors of its appendix A.3 (the
// last ones drive the final reduction through its corner cases).
const Vector VECTORS[] = {
    {"85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b", Bytes("Cryptographic Forum Research Group"),
     "a8061dc1305136c6c22b8baf0c0127a9"},
    {"0000000000000000000000000000000000000000000000000000000000000000", std::vector<unsigned char>(64, 0),
     "00000000000000000000000000000000"},
    {"0000000000000000000000000000000036e5f6b5c5e06070f0efca96227a863e", Bytes(IETF_TEXT),
     "36e5f6b5c5e06070f0efca96227a863e"},
    {"36e5f6b5c5e06070f0efca96227a863e00000000000000000000000000000000", Bytes(IETF_TEXT),
     "f3477e7cd95417af89a6b8794c310cf0"},
    {"1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0",
     Bytes("'Twas brillig, and the slithy toves\nDid gyre and gimble in the wabe:\nAll mimsy were the borogoves,\n"
           "And the mome raths outgrabe."),
     "4541669a7eaaee61e708dc7cbcc5eb62"},
    {"0200000000000000000000000000000000000000000000000000000000000000", FromHex("ffffffffffffffffffffffffffffffff"),
     "03000000000000000000000000000000"},
    {"02000000000000000000000000000000ffffffffffffffffffffffffffffffff", FromHex("02000000000000000000000000000000"),
     "03000000000000000000000000000000"},
    {"0100000000000000000000000000000000000000000000000000000000000000",
     FromHex("ffffffffffffffffffffffffffffffff f0ffffffffffffffffffffffffffffff 11000000000000000000000000000000"),
     "05000000000000000000000000000000"},
    {"0100000000000000000000000000000000000000000000000000000000000000",
     FromHex("ffffffffffffffffffffffffffffffff fbfefefefefefefefefefefefefefefe 01010101010101010101010101010101"),
     "00000000000000000000000000000000"},
    {"0200000000000000000000000000000000000000000000000000000000000000", FromHex("fdffffffffffffffffffffffffffffff"),
     "faffffffffffffffffffffffffffffff"},
    {"0100000000000000040000000000000000000000000000000000000000000000",
     FromHex("e33594d7505e43b90000000000000000 3394d7505e4379cd0100000000000000 00000000000000000000000000000000 "
             "01000000000000000000000000000000"),
     "14000000000000005500000000000000"},
    {"0100000000000000040000000000000000000000000000000000000000000000",
     FromHex("e33594d7505e43b90000000000000000 3394d7505e4379cd0100000000000000 00000000000000000000000000000000"),
     "13000000000000000000000000000000"},
};

class Poly1305VectorTest : public testing::TestWithParam<Vector>
{
};

// One corner case by hand: r = 2, s = 0 and a block of sixteen ff bytes. The block counts as 2^128
// - 1 plus the marker 2^128, so 2^129 - 1; doubled it is 2^130 - 2, which modulo 2^130 - 5 leaves
// 3, the tag listed. Without a complete final reduction the result would be wrong.
TEST_P(Poly1305VectorTest, PublishedTag) { EXPECT_EQ(Tag(FromHex(GetParam().key), GetParam().message), GetParam().tag); }

TEST_P(Poly1305VectorTest, PiecesGiveTheSameTag)
{
    const auto& msg = GetParam().message;
    // Poly1305 works on 16-byte blocks, so these sizes stay below, match and pass one block.
    for (size_t piece : {1, 15, 16, 17}) {
        const auto key = FromHex(GetParam().key);
        Poly1305 mac(B(key));
        // The last piece is cut to what remains: the 34-byte message in pieces of 15 goes in as
        // 15, 15 and 4.
        for (size_t pos = 0; pos < msg.size(); pos += piece) mac.Append(B(msg, pos, std::min(piece, msg.size() - pos)));
        std::byte tag[Poly1305::TAGLEN];
        mac.Digest(tag);
        EXPECT_EQ(Hex(tag), GetParam().tag) << "pieces of " << piece;
    }
}

INSTANTIATE_TEST_SUITE_P(Rfc8439, Poly1305VectorTest, testing::ValuesIn(VECTORS), test_vectors::IndexName());

// Without any block the accumulator stays zero, and the tag is just the second key half that gets
// added at the end. It also shows that Append with an empty message adds no block.
TEST(Poly1305Test, EmptyMessageGivesTheSecondKeyHalf)
{
    const auto key = FromHex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
    EXPECT_EQ(Tag(key, {}), "0103808afb0db2fd4abff6af4149f51b");
}

TEST(Poly1305Test, MixedPiecesMatchOneAppend)
{
    const auto key = FromHex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
    const auto msg = Bytes(IETF_TEXT);
    const std::string whole = Tag(key, msg);
    // One pass adds 117 bytes, 5 more than a multiple of 16, so the next pass meets the block
    // boundaries at other offsets. The 0 entry leaves pos alone, but i still advances and the loop
    // goes on.
    const size_t pattern[] = {1, 15, 16, 17, 0, 3, 32, 33};

    Poly1305 mac(B(key));
    mac.Append({}); // an empty span with no data at all, before anything
    size_t pos = 0;
    for (size_t i = 0; pos < msg.size(); ++i) {
        const size_t n = std::min(pattern[i % std::size(pattern)], msg.size() - pos);
        mac.Append(B(msg, pos, n));
        mac.Append({}); // and between pieces, also after a partial block
        pos += n;
    }
    std::byte tag[Poly1305::TAGLEN];
    mac.Digest(tag);
    EXPECT_EQ(Hex(tag), whole);
}

TEST(Poly1305DeathTest, WrongSizesStop)
{
    // One byte too few and one too many, so that a check on only one side of the limit would be
    // noticed.
    const std::vector<unsigned char> short_key(31), long_key(33);
    EXPECT_DEATH(Poly1305{B(short_key)}, "key.size\\(\\) == KEYLEN");
    EXPECT_DEATH(Poly1305{B(long_key)}, "key.size\\(\\) == KEYLEN");
    const std::vector<unsigned char> key(32, 1);
    // The key has the right size here, which leaves the 15-byte output as the only reason to stop.
    // The braces let the macro take several statements, declarations included.
    EXPECT_DEATH(
        {
            Poly1305 mac(B(key));
            std::byte tag[15];
            mac.Digest(tag);
        },
        "out.size\\(\\) == TAGLEN");
}

} // namespace
