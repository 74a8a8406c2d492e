/*
 * Checks a ChaCha20-Poly1305 AEAD, and a rekeying cipher built on it, against published vectors,
 * damaged input and a second implementation of the rekeying rule. Hex and text fixtures become
 * byte vectors, each vector's nonce is split into the pair the AEAD takes, and the parameterized
 * tests run over both RFC 8439 examples. The rekeying tests drive a sender packet by packet and
 * compare it with a small reference model, or with a receiver that has to stay in step. Packet
 * order matters there, because both sides derive nonce and key from how many packets they have
 * handled.
 */
#include <crypto/cipher/chacha20.h>
#include <crypto/cipher/chacha20poly1305.h>

#include <test/fixtures/crypto_vectors.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using test_vectors::Bytes;
using test_vectors::FromHex;

namespace {

using ByteVec = std::vector<std::byte>;

// Copies byte by byte because the fixtures yield unsigned char while the ciphers take std::byte,
// and vectors of the two types don't convert into each other.
ByteVec ToBytes(const std::vector<unsigned char>& v)
{
    ByteVec out(v.size());
    for (size_t i = 0; i < v.size(); ++i) out[i] = std::byte{v[i]};
    return out;
}

ByteVec Hex(std::string_view hex) { return ToBytes(FromHex(hex)); }
ByteVec Text(std::string_view s) { return ToBytes(Bytes(s)); }
std::string ToHex(std::span<const std::byte> b) { return BytesToHex(b); }

// Both ends are included, so Range(0, 31) is a 32-byte key and Range(0, 30) is one byte short. A
// first above last gives an empty vector.
ByteVec Range(unsigned first, unsigned last)
{
    ByteVec v;
    for (unsigned i = first; i <= last; ++i) v.push_back(std::byte(i));
    return v;
}

/** Maps 12 nonce bytes to the (first, second) pair, both little-endian. */
ChaCha20Nonce NonceOf(const ByteVec& n)
{
    uint32_t first = 0;
    uint64_t second = 0;
    // Each loop starts at the highest index so that the lowest byte is shifted in last and lands
    // in the low bits. Nonce 07000000 4041424344454647 gives first = 7 and second =
    // 0x4746454443424140. The input must hold at least 12 bytes.
    for (int i = 3; i >= 0; --i) first = first << 8 | std::to_integer<uint32_t>(n[i]);
    for (int i = 11; i >= 4; --i) second = second << 8 | std::to_integer<uint64_t>(n[i]);
    return {first, second};
}

// The last member holds the ciphertext followed directly by the 16-byte tag, the layout that
// Encrypt writes and Decrypt reads.
struct Vector {
    ByteVec key, nonce, aad, plain, cipher_and_tag;
};

// RFC 8439 section 2.8.2 and the AEAD decryption example of appendix A.5.
const Vector& Section282()
{
    // Built on the first call and kept at one address until the program ends, so the pointers
    // handed to the test suite below stay valid.
    static const Vector v{
        Range(0x80, 0x9f), Hex("070000004041424344454647"), Hex("50515253c0c1c2c3c4c5c6c7"),
        Text("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
             "would be it."),
        Hex("d31a8d34648e60db7b86afbc53ef7ec2 a4aded51296e08fea9e2b5a736ee62d6 3dbea45e8ca9671282fafb69da92728b "
            "1a71de0a9e060b2905d6a5b67ecd3b36 92ddbd7f2d778b8c9803aee328091b58 fab324e4fad675945585808b4831d7bc "
            "3ff4def08e4b7a9de576d26586cec64b 6116"
            "1ae10b594f09e26a7e902ecbd0600691")};
    return v;
}

const Vector& AppendixA5()
{
    static const Vector v{
        Hex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0"), Hex("000000000102030405060708"),
        Hex("f33388860000000000004e91"),
        Text("Internet-Drafts are draft documents valid for a maximum of six months and may be updated, replaced, or "
             "obsoleted by other documents at any time. It is inappropriate to use Internet-Drafts as reference "
             "material or to cite them other than as /\xe2\x80\x9cwork in progress./\xe2\x80\x9d"),
        Hex("64a0861575861af460f062c79be643bd 5e805cfd345cf389f108670ac76c8cb2 4c6cfc18755d43eea09ee94e382d26b0 "
            "bdb7b73c321b0100d4f03b7f355894cf 332f830e710b97ce98c8a84abd0b9481 14ad176e008d33bd60f982b1ff37c855 "
            "9797a06ef4f0ef61c186324e2b350638 3606907b6a7c02b0f9f6157b53c867e4 b9166c767b804d46a59b5216cde7a4e9 "
            "9040c5a40433225ee282a1b0a06c523e af4534d7f83fa1155b0047718cbc546a 0d072b04b3564eea1b422273f548271a "
            "0bb2316053fa76991955ebd63159434e cebb4e466dae5a1073a6727627097a10 49e617d91d361094fa68f0ff77987130 "
            "305beaba2eda04df997b714d6c6f2c29 a6ad5cb4022b02709b"
            "eead9d67890cbb22392336fea1851f38")};
    return v;
}

// The parameter is a pointer, so each test reads the shared vector and must not change it.
class AeadVectorTest : public testing::TestWithParam<const Vector*>
{
};

// The plaintext is passed in two pieces that must act as one message. The loop includes both ends,
// so each piece is also empty once. One AEAD object serves all rounds, which further shows that a
// call leaves nothing behind that alters the next result.
TEST_P(AeadVectorTest, EncryptAtEverySplitOfThePlaintext)
{
    const Vector& v = *GetParam();
    ChaCha20Poly1305Aead aead(v.key);
    for (size_t split = 0; split <= v.plain.size(); ++split) {
        ByteVec cipher(v.plain.size() + ChaCha20Poly1305Aead::EXPANSION);
        aead.Encrypt(std::span(v.plain).first(split), std::span(v.plain).subspan(split), v.aad, NonceOf(v.nonce),
                     cipher);
        ASSERT_EQ(ToHex(cipher), ToHex(v.cipher_and_tag)) << "split at " << split;
    }
}

TEST_P(AeadVectorTest, DecryptAtEverySplitOfThePlaintext)
{
    const Vector& v = *GetParam();
    ChaCha20Poly1305Aead aead(v.key);
    for (size_t split = 0; split <= v.plain.size(); ++split) {
        // The two outputs have to add up to the plaintext length exactly, since Decrypt stops the
        // process on any other total.
        ByteVec p1(split), p2(v.plain.size() - split);
        ASSERT_TRUE(aead.Decrypt(v.cipher_and_tag, v.aad, NonceOf(v.nonce), p1, p2)) << split;
        p1.insert(p1.end(), p2.begin(), p2.end());
        ASSERT_EQ(p1, v.plain) << "split at " << split;
    }
}

// A rejected message must leave the caller's buffers as they were, so that unauthenticated
// plaintext never reaches them. The outputs are filled with known bytes once and compared only at
// the end; a write in any round would still show there.
TEST_P(AeadVectorTest, AnyFlippedBitIsRejectedAndLeavesTheOutputsAlone)
{
    const Vector& v = *GetParam();
    ChaCha20Poly1305Aead aead(v.key);
    // The split at 10 needs a plaintext of at least 10 bytes, or the unsigned subtraction wraps.
    // Both vectors are longer.
    const ByteVec sentinel1(10, std::byte{0xee}), sentinel2(v.plain.size() - 10, std::byte{0xdd});
    ByteVec p1 = sentinel1, p2 = sentinel2;
    // The range covers the tag as well as the ciphertext. Bit 13, for example, is byte 1 with mask
    // 1 << 5 = 0x20.
    for (size_t bit = 0; bit < 8 * v.cipher_and_tag.size(); ++bit) {
        ByteVec damaged = v.cipher_and_tag;
        damaged[bit / 8] ^= std::byte(1u << (bit % 8));
        ASSERT_FALSE(aead.Decrypt(damaged, v.aad, NonceOf(v.nonce), p1, p2)) << "cipher bit " << bit;
    }
    for (size_t bit = 0; bit < 8 * v.aad.size(); ++bit) {
        ByteVec aad = v.aad;
        aad[bit / 8] ^= std::byte(1u << (bit % 8));
        ASSERT_FALSE(aead.Decrypt(v.cipher_and_tag, aad, NonceOf(v.nonce), p1, p2)) << "aad bit " << bit;
    }
    // The nonce isn't part of the message, so it is altered separately, one bit in each half. A
    // half that the cipher ignored would let one of these calls succeed.
    auto [first, second] = NonceOf(v.nonce);
    EXPECT_FALSE(aead.Decrypt(v.cipher_and_tag, v.aad, {first ^ 1, second}, p1, p2));
    EXPECT_FALSE(aead.Decrypt(v.cipher_and_tag, v.aad, {first, second ^ 1}, p1, p2));
    EXPECT_EQ(p1, sentinel1);
    EXPECT_EQ(p2, sentinel2);
}

// XORing the keystream with the plaintext must give the ciphertext, which pins the position where
// Keystream starts: the same block as the payload, not the one RFC 8439 sets aside for the
// Poly1305 key. Only the ciphertext is compared, as the loop ends before the tag.
TEST_P(AeadVectorTest, KeystreamIsWhatEncryptsThePlaintext)
{
    const Vector& v = *GetParam();
    ChaCha20Poly1305Aead aead(v.key);
    ByteVec ks(v.plain.size());
    aead.Keystream(NonceOf(v.nonce), ks);
    for (size_t i = 0; i < ks.size(); ++i) ASSERT_EQ(ks[i] ^ v.plain[i], v.cipher_and_tag[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Rfc8439, AeadVectorTest, testing::Values(&Section282(), &AppendixA5()));

// With nothing to encrypt the output is just the tag, and it is still checked: flipping one of its
// bits makes Decrypt fail.
TEST(AeadTest, EmptyAadAndPlaintextGiveATagAlone)
{
    ChaCha20Poly1305Aead aead(Range(0, 31));
    ByteVec cipher(ChaCha20Poly1305Aead::EXPANSION);
    aead.Encrypt({}, {}, {}, {7, 9}, cipher);
    ByteVec none;
    EXPECT_TRUE(aead.Decrypt(cipher, {}, {7, 9}, none, none));
    cipher[0] ^= std::byte{1};
    EXPECT_FALSE(aead.Decrypt(cipher, {}, {7, 9}, none, none));
}

// The object starts with an unrelated key, so matching the published output is possible only if
// SetKey replaced it.
TEST(AeadTest, SetKeyChangesTheKey)
{
    const Vector& v = Section282();
    ChaCha20Poly1305Aead aead(Range(0, 31));
    aead.SetKey(v.key);
    ByteVec cipher(v.plain.size() + ChaCha20Poly1305Aead::EXPANSION);
    aead.Encrypt(v.plain, {}, v.aad, NonceOf(v.nonce), cipher);
    EXPECT_EQ(cipher, v.cipher_and_tag);
}

TEST(AeadDeathTest, SizesThatDoNotAddUpStop)
{
    ChaCha20Poly1305Aead aead(Range(0, 31));
    // The buffer is one byte below the required 10 + EXPANSION. It serves both directions, since
    // Encrypt and Decrypt enforce the same sum.
    ByteVec plain(10), cipher(10 + ChaCha20Poly1305Aead::EXPANSION - 1);
    // The statement runs in a child process, so the checks after it still execute. The expected
    // message is a regular expression, hence the escaped parentheses and plus signs.
    EXPECT_DEATH(aead.Encrypt(plain, {}, {}, {0, 0}, cipher),
                 "cipher.size\\(\\) == plain1.size\\(\\) \\+ plain2.size\\(\\) \\+ EXPANSION");
    EXPECT_DEATH(aead.Decrypt(cipher, {}, {0, 0}, plain, {}),
                 "cipher.size\\(\\) == plain1.size\\(\\) \\+ plain2.size\\(\\) \\+ EXPANSION");
    EXPECT_DEATH(ChaCha20Poly1305Aead{Range(0, 30)}, "key.size\\(\\) == KEYLEN");
}

/** The packet sequence of the forward-secure AEAD rebuilt from the plain
 *  AEAD: packet k under key j uses nonce (k, j); key j + 1 is the first 32
 *  keystream bytes of nonce (0xffffffff, j) under key j. */
class ReferenceSequence
{
public:
    ReferenceSequence(const ByteVec& key, uint32_t interval) : m_key(key), m_interval(interval) {}
    // Seals first and counts afterwards, so the packet that completes an interval still uses the
    // old key. With interval 3 the nonces are (0, 0), (1, 0), (2, 0), then (0xffffffff, 0) for the
    // new key, then (0, 1).
    ByteVec Seal(const ByteVec& plain, const ByteVec& aad)
    {
        ChaCha20Poly1305Aead aead(m_key);
        ByteVec cipher(plain.size() + ChaCha20Poly1305Aead::EXPANSION);
        aead.Encrypt(plain, {}, aad, {m_packet, m_rekeys}, cipher);
        if (++m_packet == m_interval) {
            ByteVec next(64);
            // Must run before m_rekeys grows, because the rekey nonce carries the number of the
            // key being replaced. Of the 64 bytes produced only the first 32 become the key.
            aead.Keystream({0xffffffff, m_rekeys}, next);
            m_key.assign(next.begin(), next.begin() + 32);
            m_packet = 0;
            ++m_rekeys;
        }
        return cipher;
    }

private:
    ByteVec m_key;
    uint32_t m_interval;
    uint32_t m_packet{0};
    uint64_t m_rekeys{0};
};

TEST(ForwardSecureAeadTest, NoncesAndRekeysFollowThePacketCount)
{
    const ByteVec key = Range(0x20, 0x3f);
    for (uint32_t interval : {1u, 2u, 3u, 224u}) {
        ForwardSecureChaCha20Poly1305 sender(key, interval);
        ReferenceSequence reference(key, interval);
        // Enough packets for at least three rekeys at each interval. Interval 1 changes the key
        // after every packet, and 224 gives 674 packets.
        for (unsigned packet = 0; packet < 3 * interval + 2; ++packet) {
            // Plaintext lengths run from 1 to 40 bytes and AAD lengths from 6 down to 2, so
            // lengths and packet numbers drift against each other.
            const ByteVec plain = Range(0, packet % 40), aad = Range(packet % 5, 5);
            ByteVec cipher(plain.size() + ForwardSecureChaCha20Poly1305::EXPANSION);
            // Header byte apart from the body, as the transport sends them.
            sender.Encrypt(std::span(plain).first(plain.empty() ? 0 : 1),
                           std::span(plain).subspan(plain.empty() ? 0 : 1), aad, cipher);
            ASSERT_EQ(cipher, reference.Seal(plain, aad)) << "interval " << interval << " packet " << packet;
        }
    }
}

// A receiver has to advance its packet count and rekey even when authentication fails. Packets 2
// and 3 are damaged, and packet 3 completes the first interval; packet 4 opens only if the
// receiver changed keys at the same point as the sender.
TEST(ForwardSecureAeadTest, ReceiverStaysInStepAfterARejectedPacket)
{
    const ByteVec key = Range(0x40, 0x5f);
    const uint32_t interval = 4;
    ForwardSecureChaCha20Poly1305 sender(key, interval), receiver(key, interval);
    for (unsigned packet = 0; packet < 20; ++packet) {
        const ByteVec plain = Range(packet, packet + 20);
        ByteVec cipher(plain.size() + ForwardSecureChaCha20Poly1305::EXPANSION);
        sender.Encrypt(plain, {}, {}, cipher);
        // Damage the packets just before and at each rekey.
        const bool damage = packet % interval >= interval - 2;
        // Each body is 21 bytes and the index stays below 20, so the flipped bit always falls in
        // the ciphertext, not in the tag.
        if (damage) cipher[packet % cipher.size()] ^= std::byte{0x80};
        // Plaintext bytes stay between 0 and 39, so 0x55 can't be mistaken for decrypted data.
        ByteVec out(plain.size(), std::byte{0x55});
        const bool ok = receiver.Decrypt(cipher, {}, out, {});
        ASSERT_EQ(ok, !damage) << "packet " << packet;
        if (ok) {
            EXPECT_EQ(out, plain) << "packet " << packet;
        } else {
            EXPECT_EQ(out, ByteVec(plain.size(), std::byte{0x55})) << "packet " << packet;
        }
    }
}

// Accepted intervals end at 0xfffffffe. Packet numbers stay below the interval and so never reach
// 0xffffffff, the value that marks the rekey nonce.
TEST(ForwardSecureAeadDeathTest, IntervalsThatWouldReuseTheRekeyNonceStop)
{
    const ByteVec key = Range(0, 31);
    EXPECT_DEATH(ForwardSecureChaCha20Poly1305(key, 0), "rekey_interval > 0 && rekey_interval < 0xffffffff");
    EXPECT_DEATH(ForwardSecureChaCha20Poly1305(key, 0xffffffff), "rekey_interval > 0 && rekey_interval < 0xffffffff");
}

} // namespace
