/*
 * Checks CSHA512 against published digests and then against DIGEST_300, the digest of the 300
 * bytes that TestBytes makes. That one constant serves the tests of split input, empty appends and
 * reuse, so a change to TestBytes invalidates it as well as the padding digests. Size() is
 * followed too: it counts the bytes appended, grows by the padding in Digest, and returns to zero
 * on Restart.
 */
#include <crypto/bytes/hex_base.h>
#include <crypto/hash/sha512.h>
#include <test/fixtures/crypto_vectors.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Hex(const unsigned char* p, size_t n)
{
    return BytesToHex(std::span<const uint8_t>{p, n});
}

std::string Sha512Hex(const unsigned char* data, size_t len)
{
    unsigned char out[CSHA512::OUTPUT_SIZE];
    CSHA512().Append(data, len).Digest(out);
    return Hex(out, sizeof(out));
}

std::string Sha512Hex(const std::string& s)
{
    return Sha512Hex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// The last term keeps the pattern from repeating after 256 bytes: byte 0 is 3, and byte 256 is 16
// where i * 7 + 3 alone would give 3 again. Blocks that are swapped or hashed twice therefore
// change the digest.
std::vector<unsigned char> TestBytes(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 7 + 3 + (i >> 8) * 13);
    return v;
}

constexpr const char* DIGEST_300 = "7074b86a99f3621022c492ed744b3f9094126d5dac5752e3add32393eac9a6779cdfa39bdf4556dcfb92f54b3351d969f1e7c7cf8863ba8c6927c03ad1f1863a";

TEST(CSHA512, PublishedDigests)
{
    struct Vector {
        std::string message;
        const char* digest;
    };
    // The lengths reach different ends: 112 bytes leave no room for the padding in their block,
    // and a million bytes are 7812 blocks of 128 and a half block of 64.
    const Vector vectors[] = {
        {"", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd4741"
             "7a81a538327af927da3e"},
        {"abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d442364"
                "3ce80e2a9ac94fa54ca49f"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26"
         "545e96e55b874be909"},
        {std::string(1000000, 'a'), "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4c"
                                    "b0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
    };
    for (const Vector& v : vectors) EXPECT_EQ(Sha512Hex(v.message), v.digest) << "length " << v.message.size();
}

TEST(CSHA512, AnySplitOfTheInputGivesTheSameDigest)
{
    const std::vector<unsigned char> msg = TestBytes(300);
    ASSERT_EQ(Sha512Hex(msg.data(), msg.size()), DIGEST_300);
    // The cuts fall around the 128-byte block: {127, 1} fills a block with its last byte, {129,
    // 127} leaves one byte over and then completes the second block. Some lists add up to less
    // than 300, yet the digest expected is that of the whole message, so the helper has to append
    // what is left.
    const std::vector<std::vector<size_t>> splits = {{127, 1}, {128, 128}, {129, 127}, {1, 127, 128}, {0, 0, 300},
                                                     {200, 99}};
    for (const auto& pieces : splits) {
        // The inner parentheses keep the macro from splitting its arguments at the comma in the
        // template argument list.
        EXPECT_EQ((test_vectors::DigestInPiecesHex<CSHA512, 64>(msg, pieces)), DIGEST_300)
            << "first piece " << pieces[0];
    }
    EXPECT_EQ((test_vectors::DigestBytewiseHex<CSHA512, 64>(msg)), DIGEST_300);
}

TEST(CSHA512, PaddingOfTheLastBlock)
{
    // 111 bytes: one padding byte and the length fit the block; 112 bytes: a
    // second block follows. Size() counts the padding.
    struct Case {
        size_t length;
        // 111 + 1 + 16 length bytes make exactly 128; 112 + 1 + 16 make 129, which takes two
        // blocks, or 256.
        uint64_t padded_size;
        const char* digest;
    };
    const Case cases[] = {
        {111, 128,
         "68cffa6d0d76f309c9ce0d35280939f8e25990c43b7b086ccdf709be35b07d4ddba599541ff2b1c19d34ea49aeafb9659adb7ac3c0b078b"
         "b30a22d57fc6687ef"},
        {112, 256,
         "d0865c524d1dddf7c23b799c413f5adcd7caefd3f66a9b49750ec81066012c25a8bcf94ddea6dc525691673097ca40e0101e897fc97218c"
         "fdb0704084e2bef4b"},
    };
    const std::vector<unsigned char> msg = TestBytes(300);
    for (const Case& c : cases) {
        CSHA512 hasher;
        hasher.Append(msg.data(), c.length);
        EXPECT_EQ(hasher.Size(), c.length);
        unsigned char out[64];
        hasher.Digest(out);
        EXPECT_EQ(hasher.Size(), c.padded_size) << c.length;
        EXPECT_EQ(Hex(out, 64), c.digest) << c.length;
    }
}

TEST(CSHA512, EmptyAppendChangesNothing)
{
    const std::vector<unsigned char> msg = TestBytes(300);
    CSHA512 hasher;
    // 150 bytes are one block and 22 buffered bytes, so the empty append meets a partly filled
    // buffer.
    hasher.Append(msg.data(), 150).Append(msg.data() + 150, 0);
    EXPECT_EQ(hasher.Size(), 150u);
    hasher.Append(msg.data() + 150, 150);
    unsigned char out[64];
    hasher.Digest(out);
    EXPECT_EQ(Hex(out, 64), DIGEST_300);
}

TEST(CSHA512, RestartAfterDigestEqualsAFreshHasher)
{
    const std::vector<unsigned char> msg = TestBytes(300);
    CSHA512 hasher;
    unsigned char first[64], again[64];
    // This digest is not compared; it only leaves the hasher in its finished, padded state for
    // Restart to clear.
    hasher.Append(msg.data(), 10).Digest(first);
    hasher.Restart();
    EXPECT_EQ(hasher.Size(), 0u);
    hasher.Append(msg.data(), msg.size()).Digest(again);
    EXPECT_EQ(Hex(again, 64), DIGEST_300);
}

} // namespace
