/*
 * Checks HashKeyAndBytes against an independent double SHA-256 over the key bytes followed by the
 * data. Made-up keys cover the five valid headers, and an invalid key must add nothing to the
 * hash.
 */
#include <consensus/pubkey/pubkey_checksum.h>

#include <crypto/hash/sha256.h>
#include <consensus/pubkey/pubkey.h>
#include <consensus/arith/uint256.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

uint256 DoubleSha256(const Bytes& bytes)
{
    uint256 out;
    Sha256Hasher h;
    h.Append(bytes.data(), bytes.size()).Digest(out.data());
    // Append takes in the first digest before Digest writes over it, so one buffer serves both
    // passes.
    h.Restart().Append(out.data(), out.size()).Digest(out.data());
    return out;
}

// Needs a size of at least 1, since the header goes to key[0]. The filler counts 1, 2, 3 and need
// not be a curve point: header and length alone make the key valid here.
Bytes KeyBytes(unsigned char header, size_t size)
{
    Bytes key(size);
    key[0] = header;
    for (size_t i = 1; i < size; ++i) key[i] = static_cast<unsigned char>(i);
    return key;
}

TEST(HashKeyAndBytes, HashesKeyThenBytes)
{
    const Bytes data{0xde, 0xad, 0xbe, 0xef};
    for (const auto& [header, size] : {std::pair{0x02, 33}, std::pair{0x03, 33}, std::pair{0x04, 65},
                                       std::pair{0x06, 65}, std::pair{0x07, 65}}) {
        const Bytes key = KeyBytes(static_cast<unsigned char>(header), static_cast<size_t>(size));
        Bytes joined = key;
        joined.insert(joined.end(), data.begin(), data.end());
        EXPECT_EQ(HashKeyAndBytes(CPubKey{key}, data), DoubleSha256(joined)) << header;
    }
}

TEST(HashKeyAndBytes, InvalidKeyHashesOnlyTheBytes)
{
    const Bytes data{1, 2, 3};
    EXPECT_EQ(HashKeyAndBytes(CPubKey{}, data), DoubleSha256(data));
    EXPECT_EQ(HashKeyAndBytes(CPubKey{}, {}), DoubleSha256({}));
}

TEST(HashKeyAndBytes, PublishedDoubleSha256OfNothing)
{
    // SHA-256d of the empty string.
    EXPECT_EQ(HashKeyAndBytes(CPubKey{}, {}).ToReversedHex(),
              "56944c5d3f98413ef45cf54545538103cc9f298e0575820ad3591376e2e0f65d");
}

} // namespace
