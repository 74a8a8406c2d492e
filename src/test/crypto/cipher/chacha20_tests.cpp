/*
 * Checks ChaCha20 at three levels: whole blocks, a byte stream that can be cut anywhere, and a
 * forward-secure cipher that replaces its key after a set number of chunks. Known answers come
 * from RFC 8439. The other tests compare two routes to the same keystream, such as many blocks at
 * once against one at a time, or a running cipher against one placed there with Seek. Position is
 * the state that matters throughout: each call moves it forward, so the order and size of calls
 * decide which bytes come out.
 */
#include <crypto/cipher/chacha20.h>
#include <crypto/bytes/hex_base.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns pairs of digits into bytes, so "1c" becomes 1 * 16 + 12 = 28. Spaces are not skipped, and
// a single digit left at the end is ignored. A bad digit fails the test but does not stop it, as a
// function that returns a value cannot use a fatal check.
std::vector<std::byte> FromHex(const std::string& hex)
{
    std::vector<std::byte> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = HexCharValue(hex[i]), lo = HexCharValue(hex[i + 1]);
        EXPECT_TRUE(hi >= 0 && lo >= 0) << hex;
        out.push_back(static_cast<std::byte>(hi * 16 + lo));
    }
    return out;
}

// Takes the characters without a terminating zero, so the byte count equals the length of the
// text.
std::vector<std::byte> FromText(const std::string& s)
{
    std::vector<std::byte> out(s.size());
    std::memcpy(out.data(), s.data(), s.size());
    return out;
}

std::string Hex(std::span<const std::byte> b)
{
    return BytesToHex(b);
}

// The bytes 00 to 1f, the key of the RFC examples in sections 2.3.2 and 2.4.2. Other tests use it
// as an arbitrary key.
std::vector<std::byte> CountingKey()
{
    std::vector<std::byte> key(32);
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::byte>(i);
    return key;
}

// Test data in which bytes less than 256 positions apart always differ, because 29 is odd. Output
// that is shifted or has blocks swapped therefore cannot match by chance.
std::vector<std::byte> Pattern(size_t n)
{
    std::vector<std::byte> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>(i * 29 + 1);
    return v;
}

// 64 hex digits, which FromHex turns into a key of 32 zero bytes.
const std::string ZERO_KEY(64, '0');

TEST(ChaCha20Block, Rfc8439Section232)
{
    ChaCha20Block block(CountingKey());
    // Nonce 00 00 00 09 | 00 00 00 4a 00 00 00 00, each part read little-endian.
    block.Seek({0x09000000, 0x4a000000}, 1);
    std::vector<std::byte> out(64);
    block.Keystream(out);
    EXPECT_EQ(Hex(out), "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4ed2826446079faa0914c2d705d98b02a2"
                        "b5129cd1de164eb9cbd083e8a2503c4e");
}

TEST(ChaCha20Block, Rfc8439AppendixA1)
{
    // The nonce and the counter are kept apart as Seek takes them: a 32-bit and a 64-bit nonce
    // part, then the 32-bit number of the first block.
    struct Vector {
        std::string key;
        ChaCha20Nonce nonce;
        uint32_t counter;
        const char* keystream;
    };
    // The vectors change one input at a time, so the failing ones point to the part that is wrong.
    // The first two differ only in the counter, the next two set the last and the second byte of
    // the key, and the final one sets only the nonce.
    const Vector vectors[] = {
        {ZERO_KEY, {0, 0}, 0,
         "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f41518a1"
         "1cc387b669b2ee6586"},
        {ZERO_KEY, {0, 0}, 1,
         "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed29b721769ce64e43d57133b074d839d531ed1f28510afb"
         "45ace10a1f4b794d6f"},
        {std::string(62, '0') + "01", {0, 0}, 1,
         "3aeb5224ecf849929b9d828db1ced4dd832025e8018b8160b82284f3c949aa5a8eca00bbb4a73bdad192b5c42f73f2fd4e273644c8b361"
         "25a64addeb006c13a0"},
        {"00ff" + std::string(60, '0'), {0, 0}, 2,
         "72d54dfbf12ec44b362692df94137f328fea8da73990265ec1bbbea1ae9af0ca13b25aa26cb4a648cb9b9d1be65b2c0924a66c54d545ec"
         "1b7374f4872e99f096"},
        // Nonce 00 .. 00 02: the last byte is the top byte of nonce second.
        {ZERO_KEY, {0, 0x0200000000000000}, 0,
         "c2c64d378cd536374ae204b9ef933fcd1a8b2288b3dfa49672ab765b54ee27c78a970e0e955c14f3a88e741b97c286f75f8fc299e81483"
         "62fa198a39531bed6d"},
    };
    for (const Vector& v : vectors) {
        ChaCha20Block block(FromHex(v.key));
        block.Seek(v.nonce, v.counter);
        std::vector<std::byte> out(64);
        block.Keystream(out);
        EXPECT_EQ(Hex(out), v.keystream) << v.key << " counter " << v.counter;
    }
}

TEST(ChaCha20Block, KeystreamAdvancesBlockByBlockAndCryptWorksInPlace)
{
    ChaCha20Block whole(CountingKey());
    std::vector<std::byte> three(192);
    // Without a Seek the keystream starts at block 0, so this covers blocks 0, 1 and 2.
    whole.Keystream(three);

    ChaCha20Block single(CountingKey());
    std::vector<std::byte> one(64), joined;
    for (int i = 0; i < 3; ++i) {
        single.Keystream(one);
        joined.insert(joined.end(), one.begin(), one.end());
    }
    EXPECT_EQ(joined, three);

    std::vector<std::byte> data = Pattern(192), expected(192);
    // Computed before Crypt runs, because the in-place call overwrites data.
    for (size_t i = 0; i < 192; ++i) expected[i] = data[i] ^ three[i];
    ChaCha20Block crypt(CountingKey());
    crypt.Crypt(data, data);
    EXPECT_EQ(data, expected);

    // Zero-length requests do nothing and do not move the counter.
    ChaCha20Block empty(CountingKey());
    empty.Keystream({});
    empty.Crypt({}, {});
    empty.Keystream(one);
    // If an empty request had moved the counter, the output would be block 1 or later and would
    // not match the first 64 bytes.
    EXPECT_EQ(Hex(one), Hex(std::span{three}.first(64)));
}

TEST(ChaCha20Block, CounterWrapCarriesIntoNonceFirst)
{
    ChaCha20Block block(CountingKey());
    // The second block requested here is the one after the largest 32-bit counter value.
    block.Seek({7, 0x1122334455667788}, 0xffffffff);
    std::vector<std::byte> two(128);
    block.Keystream(two);

    ChaCha20Block next(CountingKey());
    // The carry raises the first nonce part from 7 to 8 and sets the counter back to 0; the second
    // part stays as it was.
    next.Seek({8, 0x1122334455667788}, 0);
    std::vector<std::byte> expected(64);
    next.Keystream(expected);
    EXPECT_EQ(Hex(std::span{two}.subspan(64)), Hex(expected));

    // ...and the carried position persists into the next call.
    std::vector<std::byte> after(64), expected_after(64);
    block.Keystream(after);
    next.Keystream(expected_after);
    EXPECT_EQ(after, expected_after);
}

TEST(ChaCha20Block, ManyBlocksAtOnceEqualOneAtATimeAcrossACounterWrap)
{
    // Requests of four blocks or more are computed several blocks at a time;
    // the wrap of the counter may fall on any of them.
    for (uint32_t start : {0xfffffff9u, 0xfffffffau, 0xfffffffbu, 0xfffffffcu, 0xfffffffdu, 0xfffffffeu, 0xffffffffu,
                           0u, 12345u}) {
        // 4 and 8 divide by four, while 5 and 9 leave one block over, so the change from grouped
        // to single blocks is tested as well.
        for (size_t blocks : {4, 5, 8, 9}) {
            ChaCha20Block many(CountingKey()), single(CountingKey());
            // The first nonce part is one below its maximum. At most one wrap happens in a run, so
            // the carry takes it to 0xffffffff and no further.
            many.Seek({0xfffffffe, 99}, start);
            single.Seek({0xfffffffe, 99}, start);
            std::vector<std::byte> got(64 * blocks), expected;
            many.Keystream(got);
            std::vector<std::byte> one(64);
            for (size_t i = 0; i < blocks; ++i) {
                // One block per call gives the reference, as a single block is below the size at
                // which blocks are grouped.
                single.Keystream(one);
                expected.insert(expected.end(), one.begin(), one.end());
            }
            EXPECT_EQ(Hex(got), Hex(expected)) << "start " << start << ", " << blocks << " blocks";
            // Both end at the same position.
            std::vector<std::byte> next_many(64), next_single(64);
            // Equal output alone would not show a counter left in the wrong place after a grouped
            // request; the block that follows does.
            many.Keystream(next_many);
            single.Keystream(next_single);
            EXPECT_EQ(next_many, next_single) << "start " << start << ", " << blocks << " blocks";

            // Encryption of many blocks, in place.
            ChaCha20Block crypt(CountingKey());
            crypt.Seek({0xfffffffe, 99}, start);
            std::vector<std::byte> data = Pattern(64 * blocks), want(64 * blocks);
            // Uses the keystream made one block at a time, so Crypt is not checked against the
            // grouped code it may share with Keystream.
            for (size_t i = 0; i < want.size(); ++i) want[i] = data[i] ^ expected[i];
            crypt.Crypt(data, data);
            EXPECT_EQ(data, want) << "start " << start << ", " << blocks << " blocks";
        }
    }
}

TEST(ChaCha20Stream, Rfc8439Section242)
{
    const std::vector<std::byte> plaintext = FromText(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
        "it.");
    // 114 bytes are one full block and 50 bytes of the next, so this vector needs the stream class
    // and not the block class.
    ASSERT_EQ(plaintext.size(), 114u);
    ChaCha20Stream stream(CountingKey());
    stream.Seek({0, 0x4a000000}, 1);
    std::vector<std::byte> out(plaintext.size());
    stream.Crypt(plaintext, out);
    EXPECT_EQ(Hex(out), "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b357"
                        "1639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
                        "5af90bbf74a35be6b40b8eedf2785e42874d");
}

TEST(ChaCha20Stream, Rfc8439AppendixA2)
{
    // Unlike the block vectors, these carry a plaintext of any length. The first is 64 zero bytes,
    // so its ciphertext is the bare keystream; the last is 127 bytes and ends one byte short of
    // two blocks.
    struct Vector {
        std::string key;
        ChaCha20Nonce nonce;
        uint32_t counter;
        std::vector<std::byte> plaintext;
        const char* ciphertext;
    };
    const Vector vectors[] = {
        {ZERO_KEY, {0, 0}, 0, std::vector<std::byte>(64),
         "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f41518a1"
         "1cc387b669b2ee6586"},
        {std::string(62, '0') + "01", {0, 0x0200000000000000}, 1,
         FromText("Any submission to the IETF intended by the Contributor for publication as all or part of an IETF "
                  "Internet-Draft or RFC and any statement made within the context of an IETF activity is considered an "
                  "\"IETF Contribution\". Such statements include oral statements in IETF sessions, as well as written "
                  "and electronic communications made at any time or place, which are addressed to"),
         "a3fbf07df3fa2fde4f376ca23e82737041605d9f4f4f57bd8cff2c1d4b7955ec2a97948bd3722915c8f3d337f7d370050e9e96d647b7c3"
         "9f56e031ca5eb6250d4042e02785ececfa4b4bb5e8ead0440e20b6e8db09d881a7c6132f420e52795042bdfa7773d8a9051447b3291c"
         "e1411c680465552aa6c405b7764d5e87bea85ad00f8449ed8f72d0d662ab052691ca66424bc86d2df80ea41f43abf937d3259dc4b2d0"
         "dfb48a6c9139ddd7f76966e928e635553ba76c5c879d7b35d49eb2e62b0871cdac638939e25e8a1e0ef9d5280fa8ca328b351c3c7659"
         "89cbcf3daa8b6ccc3aaf9f3979c92b3720fc88dc95ed84a1be059c6499b9fda236e7e818b04b0bc39c1e876b193bfe5569753f88128c"
         "c08aaa9b63d1a16f80ef2554d7189c411f5869ca52c5b83fa36ff216b9c1d30062bebcfd2dc5bce0911934fda79a86f6e698ced759c3"
         "ff9b6477338f3da4f9cd8514ea9982ccafb341b2384dd902f3d1ab7ac61dd29c6f21ba5b862f3730e37cfdc4fd806c22f221"},
        {"1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0", {0, 0x0200000000000000}, 42,
         FromText("'Twas brillig, and the slithy toves\nDid gyre and gimble in the wabe:\nAll mimsy were the borogoves,\n"
                  "And the mome raths outgrabe."),
         "62e6347f95ed87a45ffae7426f27a1df5fb69110044c0d73118effa95b01e5cf166d3df2d721caf9b21e5fb14c616871fd84c54f9d65b2"
         "83196c7fe4f60553ebf39c6402c42234e32a356b3e764312a61a5532055716ead6962568f87d3f3f7704c6a8d1bcd1bf4d50d6154b6da7"
         "31b187b58dfd728afa36757a797ac188d1"},
    };
    for (const Vector& v : vectors) {
        ChaCha20Stream stream(FromHex(v.key));
        stream.Seek(v.nonce, v.counter);
        std::vector<std::byte> out(v.plaintext.size());
        stream.Crypt(v.plaintext, out);
        EXPECT_EQ(Hex(out), v.ciphertext) << v.plaintext.size() << " bytes";

        // Decryption is the same operation, here in place.
        ChaCha20Stream back(FromHex(v.key));
        // A separate cipher has to be placed at the same nonce and counter, since the first one
        // has already moved past these bytes.
        back.Seek(v.nonce, v.counter);
        // Input and output are the same span, so each byte must be read before it is overwritten.
        back.Crypt(out, out);
        EXPECT_EQ(out, v.plaintext);
    }
}

TEST(ChaCha20Stream, AnySplitOfARequestGivesTheSameBytes)
{
    // Each list adds up to 323 bytes, five blocks and 3 bytes. In the first, 1 leaves 63 bytes of
    // a block, 63 uses them up exactly, 64 is a whole block, 65 leaves 63 again, and 130 takes
    // those, one more block and 3 bytes. The fourth starts with an empty request, and the last
    // takes three small pieces from one block before a long one.
    const std::vector<std::vector<size_t>> splits = {
        {1, 63, 64, 65, 130}, {130, 65, 64, 63, 1}, {64, 1, 130, 63, 65}, {0, 323}, {7, 7, 7, 300, 2}};
    ChaCha20Stream reference(CountingKey());
    std::vector<std::byte> expected(323);
    reference.Keystream(expected);
    const std::vector<std::byte> plain = Pattern(323);

    for (const auto& sizes : splits) {
        // Two ciphers go through the same pieces, because Keystream and Crypt each have to handle
        // leftover bytes correctly.
        ChaCha20Stream keystream(CountingKey()), crypt(CountingKey());
        std::vector<std::byte> ks(323), ct(323);
        size_t pos = 0;
        for (size_t n : sizes) {
            keystream.Keystream(std::span{ks}.subspan(pos, n));
            crypt.Crypt(std::span{plain}.subspan(pos, n), std::span{ct}.subspan(pos, n));
            pos += n;
        }
        // Guards the table: a list with another total would leave part of the output unchecked.
        ASSERT_EQ(pos, 323u);
        EXPECT_EQ(ks, expected) << "first piece " << sizes[0];
        for (size_t i = 0; i < 323; ++i) ASSERT_EQ(ct[i], plain[i] ^ expected[i]) << "byte " << i;
    }
}

TEST(ChaCha20Stream, SeekDropsBufferedKeystream)
{
    ChaCha20Stream stream(CountingKey());
    std::vector<std::byte> first(10), second(10);
    stream.Keystream(first);
    // The first call used 10 bytes of block 0 and left 54. Unless Seek drops them, the next call
    // returns bytes 10 to 19 and not the start of the block.
    stream.Seek({0, 0}, 0);
    stream.Keystream(second);
    EXPECT_EQ(first, second);
}

TEST(ChaCha20Stream, SetKeyRestartsAtBlockZeroOfNonceZero)
{
    std::vector<std::byte> other_key(32, std::byte{0x42});
    ChaCha20Stream stream(other_key);
    std::vector<std::byte> skip(30), got(70), expected(70);
    // Moves nonce, counter and the position inside a block away from their starting values, so
    // that SetKey has all three to reset along with the key.
    stream.Seek({3, 4}, 5);
    stream.Keystream(skip);
    stream.SetKey(CountingKey());
    // 70 bytes reach into the second block, which checks the counter after the reset and not just
    // the first block.
    stream.Keystream(got);
    ChaCha20Stream(CountingKey()).Keystream(expected);
    EXPECT_EQ(got, expected);
}

/** The keystream of key from block 0 of nonce (0, rekeys): what chunk bytes
 *  are XORed with under the rekeys-th key. */
std::vector<std::byte> KeystreamOf(std::span<const std::byte> key, uint64_t rekeys, size_t n)
{
    // Serves as an independent model for the forward-secure cipher, built only from the plain
    // stream class.
    ChaCha20Stream s(key);
    s.Seek({0, rekeys}, 0);
    std::vector<std::byte> out(n);
    s.Keystream(out);
    return out;
}

TEST(ForwardSecureChaCha20, RekeysAfterEveryIntervalOfChunks)
{
    constexpr uint32_t INTERVAL = 3;
    // Chunks 0 to 2 use 103 bytes of the first epoch and chunks 3 to 5 use 70 of the second, so
    // the next keys are at offsets 103 and 70. The empty chunk counts towards the interval, and
    // the last two chunks run under the third key.
    const std::vector<size_t> chunk_sizes = {3, 100, 0, 5, 64, 1, 17, 3};
    ForwardSecureChaCha20 cipher(CountingKey(), INTERVAL);

    // Expected: chunks of each epoch take consecutive keystream of the
    // epoch's key; the next key is the 32 keystream bytes after the epoch's
    // last chunk.
    std::vector<std::byte> key = CountingKey();
    uint64_t epoch = 0;
    // Offset of the next unused byte in the keystream of the current epoch.
    size_t used = 0;
    // 1024 bytes cover the largest epoch and the 32 key bytes after it. Larger chunk sizes would
    // need more here.
    std::vector<std::byte> stream = KeystreamOf(key, epoch, 1024);
    for (size_t i = 0; i < chunk_sizes.size(); ++i) {
        const std::vector<std::byte> plain = Pattern(chunk_sizes[i]);
        std::vector<std::byte> out(plain.size());
        cipher.Crypt(plain, out);
        for (size_t j = 0; j < plain.size(); ++j) {
            ASSERT_EQ(out[j], plain[j] ^ stream[used + j]) << "chunk " << i << " byte " << j;
        }
        used += plain.size();
        // Tested after the chunk, so the third and sixth chunks are still encrypted under the old
        // key.
        if ((i + 1) % INTERVAL == 0) {
            // The new key must be copied out before stream is replaced below, since it comes from
            // the old epoch's keystream.
            key.assign(stream.begin() + used, stream.begin() + used + 32);
            ++epoch;
            used = 0;
            stream = KeystreamOf(key, epoch, 1024);
        }
    }
    // Makes sure that the chunk list really led to two rekeys; a shorter list could pass without
    // testing any.
    EXPECT_EQ(epoch, 2u);
}

TEST(ForwardSecureChaCha20, EncryptAndDecryptStayInStep)
{
    // 600 chunks at an interval of 224 rekey after chunks 224 and 448, so both sides have to
    // change keys twice at the same points.
    ForwardSecureChaCha20 enc(CountingKey(), 224), dec(CountingKey(), 224);
    for (size_t i = 0; i < 600; ++i) {
        const std::vector<std::byte> plain = Pattern(3 + i % 5);
        std::vector<std::byte> wire(plain.size());
        enc.Crypt(plain, wire);
        // Each side advances by one chunk per call, and by the same length. A call left out on
        // either side would spoil all later chunks.
        dec.Crypt(wire, wire);
        ASSERT_EQ(wire, plain) << "chunk " << i;
    }
}

TEST(ForwardSecureChaCha20, AnEmptyChunkCountsButUsesNoKeystream)
{
    ForwardSecureChaCha20 with_empty(CountingKey(), 2), without(CountingKey(), 2);
    const std::vector<std::byte> plain = Pattern(10);
    std::vector<std::byte> a(10), b(10);
    with_empty.Crypt(plain, a);
    with_empty.Crypt({}, {}); // ends the first epoch
    // The third call starts the second epoch and overwrites the first result in a, so the checks
    // below see only this one.
    with_empty.Crypt(plain, a);
    without.Crypt(plain, b);
    // Overwrites b with the second chunk, which is encrypted with keystream bytes 10 to 19 of the
    // first key.
    without.Crypt(plain, b); // still the first epoch
    EXPECT_NE(a, b);
    // The empty chunk left the keystream where it was: the rekey took the 32
    // bytes right after the first chunk.
    const std::vector<std::byte> first = KeystreamOf(CountingKey(), 0, 42);
    const std::vector<std::byte> second = KeystreamOf(std::span{first}.subspan(10, 32), 1, 10);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(a[i], plain[i] ^ second[i]);
}

// Each statement runs in a child process, so the abort ends only that process. The pattern is a
// regular expression matched against the error output, hence the escaped brackets and star. It
// quotes the text of the failed condition, so renaming a variable in those conditions means
// changing the pattern too.
TEST(ChaCha20DeathTest, WrongSizesStop)
{
    const std::vector<std::byte> k31(31), k33(33), k32(32);
    std::vector<std::byte> buf65(65), buf64(64), buf128(128);
    // The braces matter: with round brackets the statement would declare a variable named k31 and
    // would not pass the key.
    EXPECT_DEATH(ChaCha20Block{k31}, "key.size\\(\\) == KEYLEN");
    EXPECT_DEATH(ChaCha20Stream{k33}, "key.size\\(\\) == KEYLEN");
    EXPECT_DEATH(ForwardSecureChaCha20(k31, 224), "key.size\\(\\) == KEYLEN");
    EXPECT_DEATH(ChaCha20Block(k32).SetKey(k33), "key.size\\(\\) == KEYLEN");
    EXPECT_DEATH(ChaCha20Stream(k32).SetKey(k31), "key.size\\(\\) == KEYLEN");
    EXPECT_DEATH(ChaCha20Block(k32).Keystream(buf65), "blocks \\* BLOCKLEN == output.size\\(\\)");
    // Both sizes are whole blocks, so only the comparison of input with output can stop this call.
    EXPECT_DEATH(ChaCha20Block(k32).Crypt(buf64, buf128), "in_bytes.size\\(\\) == out_bytes.size\\(\\)");
    // Here the two sizes agree, so the call gets as far as the whole-block check: one block is 64
    // bytes, not 65.
    EXPECT_DEATH(ChaCha20Block(k32).Crypt(buf65, buf65), "blocks \\* BLOCKLEN == out_bytes.size\\(\\)");
    // The stream class takes any length, so 65 bytes are refused only because the input has 64.
    EXPECT_DEATH(ChaCha20Stream(k32).Crypt(buf64, buf65), "input.size\\(\\) == output.size\\(\\)");
    EXPECT_DEATH(ForwardSecureChaCha20(k32, 224).Crypt(buf64, buf65), "input.size\\(\\) == output.size\\(\\)");
}

} // namespace
