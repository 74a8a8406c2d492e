/*
 * Checks the packet cipher in two ways: by letting two sessions talk to each other, and by
 * recomputing the first packet and the derived keys with plain HMAC, ChaCha20 and
 * ChaCha20-Poly1305. Keys and entropy come from fixed bytes, so a run repeats exactly. A session
 * must be given the peer's public key through Initialize before it can encrypt, decrypt or show
 * its terminators. Both ends count packets, so packets have to be decrypted in the order they were
 * encrypted, and the helpers here consume one step per call.
 */
#include <node/net/v2_cipher.h>

#include <crypto/cipher/chacha20.h>
#include <crypto/cipher/chacha20poly1305.h>
#include <crypto/hash/hmac_sha256.h>
#include <test/fixtures/signing_context.h>
#include <test/fixtures/transport_helpers.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using test::Entropy;
using test::KeyFromByte;
const MessageStartChars MAGIC = test::TEST_MAGIC;

std::vector<std::byte> Bytes(const std::string& s)
{
    std::vector<std::byte> out(s.size());
    std::memcpy(out.data(), s.data(), s.size());
    return out;
}

/** Two sessions set up against each other. */
struct Pair
{
    // Key and entropy bytes differ between the two sides, so nothing can agree merely because both
    // were built from the same input.
    V2TransportCipher initiator{KeyFromByte(0x11), Entropy(0x21)};
    V2TransportCipher responder{KeyFromByte(0x12), Entropy(0x22)};
    explicit Pair(const MessageStartChars& magic = MAGIC)
    {
        // Public keys exist before Initialize, so each side can be handed the other's. The second
        // argument is the role and must be opposite on the two sides; the third is the
        // self-decrypt switch, off here.
        initiator.Initialize(responder.GetOurPubKey(), true, false, &magic);
        responder.Initialize(initiator.GetOurPubKey(), false, false, &magic);
    }
};

std::vector<std::byte> Encrypt(V2TransportCipher& c, const std::vector<std::byte>& contents,
                               const std::vector<std::byte>& aad = {}, bool ignore = false)
{
    return test::EncryptPacket<std::byte>(c, contents, aad, ignore);
}

/** Decrypts a whole packet; empty optional when its length or its tag does not fit. */
std::optional<std::pair<std::vector<std::byte>, bool>>
Decrypt(V2TransportCipher& c, const std::vector<std::byte>& packet, const std::vector<std::byte>& aad = {})
{
    // The length has to be decrypted first, and once per packet, because the call moves the length
    // cipher on.
    const uint32_t len = c.DecryptPacketLength(std::span{packet}.first(V2TransportCipher::LENGTH_LEN));
    // EXPANSION is 20: 3 length bytes, 1 header byte and 16 tag bytes. A 25-byte packet must
    // therefore decrypt to length 5. The check also keeps a garbled length from sizing the buffer
    // below.
    if (len + V2TransportCipher::EXPANSION != packet.size()) return std::nullopt;
    std::vector<std::byte> contents(len);
    bool ignore = false;
    // What follows the length is header, contents and tag together. The output buffer must be
    // exactly as long as the contents.
    if (!c.DecryptPacket(std::span{packet}.subspan(V2TransportCipher::LENGTH_LEN), contents, aad, ignore)) {
        return std::nullopt;
    }
    return std::pair{contents, ignore};
}

std::span<const unsigned char> UChars(const std::string& s)
{
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

/** HMAC-SHA256(key, data) computed here, apart from the unit under test. */
std::array<unsigned char, 32> HmacOf(std::span<const unsigned char> key, std::span<const unsigned char> data)
{
    std::array<unsigned char, 32> out;
    HmacSha256 h{key.data(), key.size()};
    h.Append(data.data(), data.size()).Digest(out.data());
    return out;
}

class V2CipherTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { test::EnsureSigningContext(); }
};

} // namespace

TEST_F(V2CipherTest, BothSidesAgree)
{
    Pair p;
    EXPECT_EQ(p.initiator.GetSessionID(), p.responder.GetSessionID());
    EXPECT_FALSE(p.initiator.GetSessionID().IsNull());
    const auto eq = [](std::span<const std::byte> a, std::span<const std::byte> b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    };
    EXPECT_TRUE(eq(p.initiator.GetSendGarbageTerminator(), p.responder.GetReceiveGarbageTerminator()));
    EXPECT_TRUE(eq(p.responder.GetSendGarbageTerminator(), p.initiator.GetReceiveGarbageTerminator()));
    // The two directions have separate terminators, so a side's own terminator is not the one it
    // looks for.
    EXPECT_FALSE(eq(p.initiator.GetSendGarbageTerminator(), p.initiator.GetReceiveGarbageTerminator()));

    const auto empty = Encrypt(p.initiator, {});
    // An empty message still costs the full 3 + 1 + 16 bytes.
    EXPECT_EQ(empty.size(), 20u);
    const auto got = Decrypt(p.responder, empty);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->first.empty());
    EXPECT_FALSE(got->second);

    // A decoy is an ordinary packet with the ignore flag set: it authenticates like any other,
    // needs the same associated data on both sides, and its contents are still returned.
    const auto decoy = Encrypt(p.responder, Bytes("decoy contents"), Bytes("aad"), true);
    const auto got2 = Decrypt(p.initiator, decoy, Bytes("aad"));
    ASSERT_TRUE(got2);
    EXPECT_EQ(got2->first, Bytes("decoy contents"));
    EXPECT_TRUE(got2->second);
}

// Pins the derivation to exact labels and offsets. Two sessions that share a wrong label would
// still agree with each other, so BothSidesAgree cannot notice such a change.
TEST_F(V2CipherTest, DerivationFollowsTheKeySchedule)
{
    V2TransportCipher a{KeyFromByte(0x31), Entropy(0x41)};
    V2TransportCipher b{KeyFromByte(0x32), Entropy(0x42)};
    // Expected values from the ECDH secret through HKDF written out here.
    const ECDHSecret secret =
        KeyFromByte(0x31).ComputeEllSwiftEcdhSecret(b.GetOurPubKey(), a.GetOurPubKey(), true);
    // The salt is the label followed directly by the network's message start bytes, which is how
    // the network enters every derived key.
    const std::string salt =
        std::string("zarnock_v2_shared_secret") + std::string(MAGIC.begin(), MAGIC.end());
    // HKDF extract: the salt is the HMAC key and the ECDH secret is the data.
    const auto prk =
        HmacOf(UChars(salt), {reinterpret_cast<const unsigned char*>(secret.data()), secret.size()});
    const auto expand = [&](const std::string& label) {
        // HKDF expand for a single block: the info string is followed by the counter byte 1. One
        // HMAC gives 32 bytes, enough for each value used here.
        std::string info = label + '\x01';
        return HmacOf(prk, UChars(info));
    };
    a.Initialize(b.GetOurPubKey(), true, false, &MAGIC);

    const auto session = expand("session_id");
    EXPECT_EQ(0, std::memcmp(a.GetSessionID().data(), session.data(), 32));
    const auto terminators = expand("garbage_terminators");
    // One 32-byte output holds both terminators: bytes 0 to 15 are the initiator's to send, bytes
    // 16 to 31 the responder's. For a responder the halves would be swapped.
    EXPECT_EQ(0, std::memcmp(a.GetSendGarbageTerminator().data(), terminators.data(), 16));
    EXPECT_EQ(0, std::memcmp(a.GetReceiveGarbageTerminator().data(), terminators.data() + 16, 16));

    // The initiator's first packet: length under initiator_L, the rest under initiator_P.
    const auto contents = Bytes("hello");
    const auto packet = Encrypt(a, contents, Bytes("garbage"));
    const auto l_key = expand("initiator_L");
    const auto p_key = expand("initiator_P");
    ChaCha20Stream length_stream{std::as_bytes(std::span<const unsigned char>{l_key})};
    // The length counts the contents alone, without header or tag, as 3 little-endian bytes: 5 for
    // "hello" becomes 05 00 00.
    std::array<std::byte, 3> len_plain{std::byte{5}, std::byte{0}, std::byte{0}}, len_cipher;
    length_stream.Crypt(len_plain, len_cipher);
    EXPECT_TRUE(std::equal(len_cipher.begin(), len_cipher.end(), packet.begin()));
    ChaCha20Poly1305Aead aead{std::as_bytes(std::span<const unsigned char>{p_key})};
    // 1 + 5 + 16 = 22 bytes, which with the 3 length bytes makes the 25-byte packet.
    std::vector<std::byte> body(1 + contents.size() + 16);
    // A zero header byte means the ignore flag is clear.
    const std::byte header[1] = {std::byte{0}};
    // The nonce is zero because this is the first packet under a fresh key.
    aead.Encrypt(header, contents, Bytes("garbage"), {0, 0}, body);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), packet.begin() + 3));
}

TEST_F(V2CipherTest, SelfDecryptReadsThePacketsOfItsOwnSide)
{
    // Same key, entropy and role: the swapped copy decrypts what the
    // ordinary one sends, and the ordinary one what the copy sends.
    V2TransportCipher sender{KeyFromByte(0x51), Entropy(0x61)};
    V2TransportCipher reader{KeyFromByte(0x51), Entropy(0x61)};
    V2TransportCipher other{KeyFromByte(0x52), Entropy(0x62)};
    sender.Initialize(other.GetOurPubKey(), true, false, &MAGIC);
    // The third argument swaps the sending and receiving keys while the role stays initiator, so
    // the session id is unchanged.
    reader.Initialize(other.GetOurPubKey(), true, true, &MAGIC);
    EXPECT_EQ(sender.GetSessionID(), reader.GetSessionID());
    // Several rounds show that the counters of both directions move together, beyond the first
    // packet.
    for (int i = 0; i < 3; ++i) {
        const auto got = Decrypt(reader, Encrypt(sender, Bytes("own packet " + std::to_string(i))));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, Bytes("own packet " + std::to_string(i)));
        const auto back = Decrypt(sender, Encrypt(reader, Bytes("reply " + std::to_string(i))));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->first, Bytes("reply " + std::to_string(i)));
    }
}

TEST_F(V2CipherTest, RekeysInStepAndFailuresConsumeTheirStep)
{
    Pair p;
    // With a rekey every 224 packets, 500 packets cross two of them, after packets 224 and 448. A
    // side that rekeyed one packet early or late would fail from there on.
    for (int i = 0; i < 500; ++i) {
        auto packet = Encrypt(p.initiator, Bytes("packet " + std::to_string(i)));
        // The last byte belongs to the tag, so the length still decrypts correctly and the failure
        // comes from authentication.
        if (i == 300) packet.back() ^= std::byte{1}; // a bad tag after the first rekey
        const auto got = Decrypt(p.responder, packet);
        if (i == 300) {
            EXPECT_FALSE(got);
        } else {
            // Packet 301 and all later ones must decrypt, which works only if the failed packet
            // 300 advanced the nonce like a good one.
            ASSERT_TRUE(got) << i;
            EXPECT_EQ(got->first, Bytes("packet " + std::to_string(i)));
        }
    }
}

TEST_F(V2CipherTest, MessageStartChangesEverything)
{
    // Both pairs use the same keys and entropy, so the message start is the sole difference
    // between them.
    Pair a{MAGIC}, b{MessageStartChars{0xc3, 0x5e, 0x91, 0x0b}};
    EXPECT_NE(a.initiator.GetSessionID(), b.initiator.GetSessionID());
    EXPECT_FALSE(std::equal(a.initiator.GetSendGarbageTerminator().begin(),
                            a.initiator.GetSendGarbageTerminator().end(),
                            b.initiator.GetSendGarbageTerminator().begin()));
    EXPECT_NE(Encrypt(a.initiator, Bytes("same")), Encrypt(b.initiator, Bytes("same")));
    // A packet of one network does not authenticate on the other.
    EXPECT_FALSE(Decrypt(b.responder, Encrypt(a.initiator, Bytes("x"))));
}
