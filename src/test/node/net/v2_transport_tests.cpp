/*
 * Runs the v2 transport through handshakes, message exchange, v1 detection and malformed streams,
 * without sockets. Bytes move by hand: Drain takes what one transport wants to write, and Feed
 * passes it to the other and collects the finished messages. Where a real transport would not
 * produce the wanted stream, a scripted peer builds it packet by packet with the bare cipher.
 * Keys, garbage and payloads follow from small seeds, so a test can recompute the expected bytes.
 * A handshake has to finish before messages are accepted for sending in v2.
 */
#include <node/net/v2_transport.h>

#include <common/chainparams/selection.h>
#include <crypto/hash/sha256.h>
#include <test/fixtures/signing_context.h>
#include <test/fixtures/transport_helpers.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using test::Concat;
using test::Entropy;
using test::KeyFromByte;
using test::V1Frame;
const MessageStartChars MAGIC = test::TEST_MAGIC;

// Repeatable filler whose bytes depend on the seed and the position, not on n. Garbage(6, 2) is
// thus the first six bytes of Garbage(7, 2), which the associated data test relies on.
std::vector<uint8_t> Garbage(size_t n, uint8_t seed)
{
    std::vector<uint8_t> g(n);
    for (size_t i = 0; i < n; ++i)
        g[i] = static_cast<uint8_t>(seed * 31 + i * 13);
    return g;
}

// Bytes counting up from the seed and wrapping at 256: Payload(3) is 3, 4, 5.
std::vector<uint8_t> Payload(size_t n, uint8_t seed = 3)
{
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<uint8_t>(seed + i);
    return p;
}

// The seed picks id, key, entropy and garbage at once. A test can name the transport's garbage
// again from the same numbers, as with Garbage(10, 3) for seed 3 and length 10.
std::unique_ptr<V2Transport> MakeTransport(bool initiating, uint8_t seed, size_t garbage_len)
{
    return std::make_unique<V2Transport>(seed, initiating, KeyFromByte(seed), Entropy(seed),
                                         Garbage(garbage_len, seed), MAGIC);
}

/** Everything the transport has to write now, marked as written. */
std::vector<uint8_t> Drain(Transport& t)
{
    std::vector<uint8_t> out;
    // Peeking does not consume, so each chunk must be marked as sent before the next peek or the
    // loop would not end. The repeated peek picks up data that becomes available only after the
    // previous chunk is gone.
    for (auto p = t.PeekBytesToSend(false); !p.bytes.empty(); p = t.PeekBytesToSend(false)) {
        out.insert(out.end(), p.bytes.begin(), p.bytes.end());
        t.MarkBytesSent(p.bytes.size());
    }
    return out;
}

struct Message
{
    std::string type;
    std::vector<uint8_t> payload;
    bool reject;
    bool operator==(const Message&) const = default;
};

/** Feeds bytes in pieces of `step` (0: one span) and takes every message;
 *  false when the transport failed. */
bool Feed(Transport& t, const std::vector<uint8_t>& bytes, std::vector<Message>& out, size_t step = 0)
{
    size_t pos = 0;
    while (pos < bytes.size()) {
        const size_t n = step ? std::min(step, bytes.size() - pos) : bytes.size() - pos;
        std::span<const uint8_t> piece{bytes.data() + pos, n};
        // One call may take just part of the piece and advances the span past what it took. A
        // finished message is fetched before more bytes are offered, and the loop goes on until
        // the piece is used up.
        while (!piece.empty()) {
            if (!t.ProcessReceivedBytes(piece)) return false;
            if (t.HasCompleteMessage()) {
                bool reject = false;
                CNetMessage msg = t.GetReceivedMessage({}, reject);
                std::vector<uint8_t> p(msg.payload.size());
                // An empty payload may have a null data pointer, which memcpy must not be given.
                if (!p.empty()) std::memcpy(p.data(), msg.payload.data(), p.size());
                out.push_back({msg.msg_type, p, reject});
            }
        }
        pos += n;
    }
    return true;
}

// Returns false when the transport does not take the message, for example before the handshake has
// come far enough.
bool Send(Transport& t, const std::string& type, std::vector<uint8_t> payload)
{
    CSerializedNetMsg msg;
    msg.msg_type = type;
    msg.payload = std::move(payload);
    return t.TakeMessageToSend(msg);
}

/** A peer played by hand with the packet cipher, for the streams a
 *  transport never writes itself (decoys, bad garbage, odd packets). */
struct ScriptedPeer
{
    V2TransportCipher cipher{KeyFromByte(0x77), Entropy(0x78)};
    bool initiator;
    std::vector<uint8_t> garbage;

    ScriptedPeer(bool initiator_in, std::vector<uint8_t> garbage_in)
        : initiator{initiator_in}, garbage{std::move(garbage_in)}
    {}

    // The unencrypted start of the stream: the 64-byte public key, then the garbage. It needs no
    // session, so it can be built before Start.
    std::vector<uint8_t> KeyAndGarbage() const
    {
        const auto& key = cipher.GetOurPubKey();
        std::vector<uint8_t> out(key.data(), key.data() + key.size());
        out.insert(out.end(), garbage.begin(), garbage.end());
        return out;
    }
    // Derives the session from the first 64 bytes of the other side's stream, which must be there.
    // Terminator, Packet and Read depend on this having run.
    void Start(const std::vector<uint8_t>& their_stream)
    {
        cipher.Initialize(EllSwiftPubKey{std::span<const unsigned char>{their_stream}.first(64)}, initiator,
                          false, &MAGIC);
    }
    std::vector<uint8_t> Terminator() const
    {
        const auto t = cipher.GetSendGarbageTerminator();
        const auto* p = reinterpret_cast<const uint8_t*>(t.data());
        return {p, p + t.size()};
    }
    // Each call uses up one step of the sending cipher, so packets must reach the transport in the
    // order they were built. The tests build them inside a braced list, where C++ evaluates the
    // elements from left to right.
    std::vector<uint8_t> Packet(const std::vector<uint8_t>& contents, bool ignore = false,
                                const std::vector<uint8_t>& aad = {})
    {
        return test::EncryptPacket<uint8_t>(cipher, contents, aad, ignore);
    }
    /** The version packet, with our garbage as its associated data. */
    std::vector<uint8_t> Version() { return Packet({}, false, garbage); }
    /** Decrypts one packet from the front of a stream, advancing it. */
    std::optional<std::vector<uint8_t>> Read(std::span<const uint8_t>& stream,
                                             const std::vector<uint8_t>& aad = {})
    {
        // The front of the stream must hold a whole packet: the length is decrypted first and
        // decides how much is read.
        const uint32_t len = cipher.DecryptPacketLength(std::as_bytes(stream.first(3)));
        std::vector<uint8_t> contents(len);
        bool ignore;
        // len + 17 covers the header byte, the contents and the 16-byte tag.
        const bool ok = cipher.DecryptPacket(std::as_bytes(stream.subspan(3, len + 17)),
                                             std::as_writable_bytes(std::span{contents}),
                                             std::as_bytes(std::span{aad}), ignore);
        // 3 + 17 + len bytes are skipped even when authentication failed, so the stream stays
        // aligned on packets.
        stream = stream.subspan(len + 20);
        if (!ok) return std::nullopt;
        return contents;
    }
};

class V2TransportTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { test::EnsureSigningContext(); }
};

} // namespace

TEST_F(V2TransportTest, BothWaysPastARekey)
{
    // Once with whole chunks and once byte by byte, so that every boundary inside the handshake is
    // also a place where input stops.
    for (const size_t step : {size_t{0}, size_t{1}}) {
        auto initiator = MakeTransport(true, 1, 100);
        // 4095 bytes is the most garbage a peer accepts; GarbageLimit shows 4096 failing.
        auto responder = MakeTransport(false, 2, 4095);
        std::vector<Message> at_initiator, at_responder;
        EXPECT_FALSE(Send(*initiator, "ping", Payload(8))); // the peer's key has not arrived
        EXPECT_EQ(initiator->GetTransportInfo().type, TransportProtocolType::DETECTING);
        // The initiator sends key and garbage, the responder answers with its whole handshake, and
        // the initiator closes with terminator and version packet. That is done within two rounds;
        // in later ones Drain returns nothing and Feed accepts the empty input.
        for (int round = 0; round < 4; ++round) {
            ASSERT_TRUE(Feed(*responder, Drain(*initiator), at_responder, step));
            ASSERT_TRUE(Feed(*initiator, Drain(*responder), at_initiator, step));
        }
        const auto info_i = initiator->GetTransportInfo(), info_r = responder->GetTransportInfo();
        ASSERT_EQ(info_i.type, TransportProtocolType::V2);
        ASSERT_EQ(info_r.type, TransportProtocolType::V2);
        ASSERT_TRUE(info_i.session_id && info_r.session_id);
        EXPECT_EQ(*info_i.session_id, *info_r.session_id);

        // 230 messages each way: every cipher passes its 224-packet rekey.
        std::vector<Message> sent_i, sent_r;
        for (int i = 0; i < 230; ++i) {
            // Mixes message types, among them "version", which has no short id and travels in the
            // 13-byte long form. Payload sizes run from 0 to 229.
            const std::string type = i % 3 == 0 ? "inv" : i % 3 == 1 ? "version" : "custommsg";
            ASSERT_TRUE(Send(*initiator, type, Payload(i, 1)));
            sent_i.push_back({type, Payload(i, 1), false});
            // Pieces of 7 bytes do not line up with the 3-byte length or the 16-byte tag, so
            // fields arrive split across calls.
            ASSERT_TRUE(Feed(*responder, Drain(*initiator), at_responder, step ? 7 : 0));
            ASSERT_TRUE(Send(*responder, "pong", Payload(i, 2)));
            sent_r.push_back({"pong", Payload(i, 2), false});
            ASSERT_TRUE(Feed(*initiator, Drain(*responder), at_initiator, step ? 7 : 0));
        }
        EXPECT_EQ(at_responder, sent_i);
        EXPECT_EQ(at_initiator, sent_r);
    }
}

TEST_F(V2TransportTest, DecoysAroundTheVersionPacket)
{
    auto transport = MakeTransport(false, 3, 10);
    ScriptedPeer peer{true, Garbage(4095, 9)};
    // The responder queues its key only once our first byte rules out v1.
    EXPECT_TRUE(transport->PeekBytesToSend(false).bytes.empty());
    std::vector<Message> got;
    ASSERT_TRUE(Feed(*transport, peer.KeyAndGarbage(), got));
    const auto theirs = Drain(*transport);
    // Key, garbage, terminator and an empty version packet: 110 bytes, all ready as soon as the
    // peer's key is in.
    ASSERT_EQ(theirs.size(), 64u + 10 + 16 + 20);
    peer.Start(theirs);

    // The garbage ends exactly at the limit; decoys before and after the version packet.
    const auto stream = Concat({peer.Terminator(), peer.Packet(Payload(50), true, peer.garbage),
                                peer.Packet({}), peer.Packet(Payload(5), true),
                                peer.Packet(Concat({{18}, Payload(8)})), peer.Packet(Payload(9), true)});
    // Only the first packet after the garbage (here the decoy) carries the
    // garbage as its associated data.
    ASSERT_TRUE(Feed(*transport, stream, got, 1));
    // Neither the three decoys nor the version packet surface as messages; the ping, sent with
    // short id 18, is the one that does.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Message{"ping", Payload(8), false}));

    // What the transport sent decrypts on the peer's side: version packet with
    // the transport's garbage as data, then messages.
    std::span<const uint8_t> rest{theirs};
    rest = rest.subspan(64 + 10);
    const auto term = peer.cipher.GetReceiveGarbageTerminator();
    EXPECT_TRUE(std::equal(rest.begin(), rest.begin() + 16, reinterpret_cast<const uint8_t*>(term.data())));
    rest = rest.subspan(16);
    // The version packet authenticates only with the transport's own garbage as associated data.
    const auto version = peer.Read(rest, Garbage(10, 3));
    ASSERT_TRUE(version);
    EXPECT_TRUE(version->empty());
    ASSERT_TRUE(Send(*transport, "ping", Payload(8)));
    auto ping = Drain(*transport);
    std::span<const uint8_t> ping_span{ping};
    EXPECT_EQ(peer.Read(ping_span), Concat({{18}, Payload(8)}));
    ASSERT_TRUE(Send(*transport, "version", Payload(4)));
    auto ver = Drain(*transport);
    std::span<const uint8_t> ver_span{ver};
    // The long form is a zero byte and then the name padded with zeros to 12 bytes, 13 in all:
    // here 1 + 7 + 5.
    std::vector<uint8_t> long_form{0, 'v', 'e', 'r', 's', 'i', 'o', 'n', 0, 0, 0, 0, 0};
    EXPECT_EQ(peer.Read(ver_span), Concat({long_form, Payload(4)}));
    // The reserved ids have no type of their own: an empty type is sent in
    // the long form, never as one of them.
    ASSERT_TRUE(Send(*transport, "", Payload(2)));
    auto empty = Drain(*transport);
    std::span<const uint8_t> empty_span{empty};
    EXPECT_EQ(peer.Read(empty_span), Concat({std::vector<uint8_t>(13, 0), Payload(2)}));
}

TEST_F(V2TransportTest, FlippedBitFails)
{
    // A bit of the length, of the contents and of the tag.
    for (const size_t bit : {size_t{1}, size_t{20 * 8 + 5}, size_t{39 * 8 - 1}}) {
        // A fresh pair for each bit, since a failed connection cannot be used again. In the
        // 39-byte packet, bit 1 lies in the length, bit 165 in byte 20, which is payload, and bit
        // 311 in the last byte of the tag.
        auto a = MakeTransport(true, 4, 0), b = MakeTransport(false, 5, 0);
        std::vector<Message> got;
        for (int round = 0; round < 3; ++round) {
            ASSERT_TRUE(Feed(*b, Drain(*a), got));
            ASSERT_TRUE(Feed(*a, Drain(*b), got));
        }
        ASSERT_TRUE(Send(*a, "tx", Payload(18)));
        auto packet = Drain(*a);
        // One type byte and 18 payload bytes make contents of 19, plus the 20 bytes every packet
        // adds.
        ASSERT_EQ(packet.size(), 1 + 18 + 20u);
        // The length is encrypted by XOR with a key stream, so a flipped bit flips the same
        // plaintext bit: 19 (binary 10011) becomes 17 (10001), and the tag is then looked for two
        // bytes too early.
        packet[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
        // A changed length waits for bytes that never come, or is too large.
        bool failed = !Feed(*b, packet, got);
        // Bits below 24 lie in the 3 length bytes. If the transport is still waiting for a longer
        // packet, the zeros supply the bytes it waits for and force a verdict.
        if (!failed && bit < 24) failed = !Feed(*b, std::vector<uint8_t>(5000000, 0), got);
        EXPECT_TRUE(failed) << bit;
        EXPECT_TRUE(got.empty());
    }
}

TEST_F(V2TransportTest, ResponderDetectsV1)
{
    auto transport = MakeTransport(false, 6, 20);
    const auto stream = Concat({V1Frame("version", Payload(30)), V1Frame("verack", {})});
    std::span<const uint8_t> bytes{stream};
    ASSERT_TRUE(transport->ProcessReceivedBytes(bytes));
    // Exactly the 16-byte prefix was taken; the rest is the fallback's.
    EXPECT_EQ(bytes.size(), stream.size() - 16);
    EXPECT_EQ(transport->GetTransportInfo().type, TransportProtocolType::V1);
    std::vector<Message> got;
    // The span now starts after the prefix. The transport keeps the 16 bytes it took, so the
    // remainder must be fed without repeating them for the first message to come out whole.
    ASSERT_TRUE(Feed(*transport, std::vector<uint8_t>(bytes.begin(), bytes.end()), got));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Message{"version", Payload(30), false}));
    EXPECT_EQ(got[1], (Message{"verack", {}, false}));
    // And it answers in v1.
    ASSERT_TRUE(Send(*transport, "verack", {}));
    // The reply is a bare v1 frame: no v2 key was queued before it.
    EXPECT_EQ(Drain(*transport), V1Frame("verack", {}));
    EXPECT_FALSE(transport->ShouldRetryAsV1());
}

TEST_F(V2TransportTest, OtherNetworksV1Header)
{
    const auto foreign = V1Frame("version", Payload(100), MessageStartChars{0xc3, 0x5e, 0x91, 0x0b});
    auto responder = MakeTransport(false, 7, 0);
    std::vector<Message> got;
    // The 4th byte differs: the responder queues its key at once...
    std::span<const uint8_t> first4{foreign.data(), 4};
    ASSERT_TRUE(responder->ProcessReceivedBytes(first4));
    EXPECT_EQ(responder->PeekBytesToSend(false).bytes.size(), 64u);
    // ...and fails once the 16th byte shows a v1 version header.
    std::span<const uint8_t> next{foreign.data() + 4, 11};
    // 4 + 11 = 15 bytes are still accepted, because the version header can only be recognised with
    // all 16: 4 message start bytes and the 12-byte command.
    ASSERT_TRUE(responder->ProcessReceivedBytes(next));
    std::span<const uint8_t> sixteenth{foreign.data() + 15, 1};
    EXPECT_FALSE(responder->ProcessReceivedBytes(sixteenth));
    // The same 16 bytes in one call fail in that call.
    auto at_once = MakeTransport(false, 7, 0);
    std::span<const uint8_t> header{foreign.data(), 16};
    EXPECT_FALSE(at_once->ProcessReceivedBytes(header));

    // An initiator takes the same bytes as key bytes.
    auto initiator = MakeTransport(true, 8, 0);
    std::span<const uint8_t> some{foreign.data(), 40};
    // An initiator does not look for a v1 header, and 40 bytes are still short of the 64-byte key,
    // so it just keeps waiting.
    EXPECT_TRUE(initiator->ProcessReceivedBytes(some));
}

// The terminator must be found after at most 4095 garbage bytes. One byte more fails the
// connection, although the rest of the stream is well formed.
TEST_F(V2TransportTest, GarbageLimit)
{
    for (const bool too_long : {false, true}) {
        auto transport = MakeTransport(true, 9, 0);
        ScriptedPeer peer{false, Garbage(too_long ? 4096 : 4095, 1)};
        std::vector<Message> got;
        // The peer needs the transport's key before it can compute the terminator and encrypt
        // packets.
        peer.Start(Drain(*transport));
        const auto stream = Concat({peer.KeyAndGarbage(), peer.Terminator(), peer.Version(),
                                    peer.Packet(Concat({{19}, Payload(8)}))});
        // The good stream yields one message, short id 19 with its payload; the long one fails
        // before any message is complete.
        EXPECT_EQ(Feed(*transport, stream, got), !too_long);
        EXPECT_EQ(got.size(), too_long ? 0u : 1u);
    }
}

TEST_F(V2TransportTest, PacketLengthLimitAndBadAssociatedData)
{
    struct Case
    {
        uint32_t contents;
        bool bad_aad;
        bool ok;
    };
    for (const Case c : {Case{V2Transport::MAX_PACKET_CONTENTS, false, true},
                         Case{V2Transport::MAX_PACKET_CONTENTS + 1, false, false}, Case{0, true, false}}) {
        auto transport = MakeTransport(true, 10, 0);
        ScriptedPeer peer{false, Garbage(7, 2)};
        peer.Start(Drain(*transport));
        std::vector<Message> got;
        // Garbage is not authenticated yet at this point, so the stream is accepted up to the
        // terminator in all three cases.
        ASSERT_TRUE(Feed(*transport, Concat({peer.KeyAndGarbage(), peer.Terminator()}), got));
        if (c.bad_aad) {
            // The packet is bound to 6 of the 7 garbage bytes that were sent, so its tag does not
            // match what the transport received.
            EXPECT_FALSE(Feed(*transport, peer.Packet({}, false, Garbage(6, 2)), got));
            continue;
        }
        ASSERT_TRUE(Feed(*transport, peer.Version(), got));
        // The packet is encrypted in full to get a properly encrypted length, even for contents
        // one byte over the limit.
        const auto packet = peer.Packet(std::vector<uint8_t>(c.contents, 0));
        // Only the length decides: the three length bytes alone.
        EXPECT_EQ(Feed(*transport, std::vector<uint8_t>(packet.begin(), packet.begin() + 3), got), c.ok);
    }
}

TEST_F(V2TransportTest, InvalidTypeIsRejectedAndTheConnectionStays)
{
    auto transport = MakeTransport(true, 11, 0);
    // Without garbage the terminator follows the key directly, and the version packet has empty
    // associated data.
    ScriptedPeer peer{false, {}};
    peer.Start(Drain(*transport));
    // The name has a letter after a zero byte, which is not valid padding. The final 1 is payload.
    std::vector<uint8_t> bad_long{0, 'a', 0, 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const auto stream = Concat({peer.KeyAndGarbage(), peer.Terminator(), peer.Version(), peer.Packet({38, 1}),
                                peer.Packet(bad_long), peer.Packet({29, 5}), peer.Packet({37})});
    std::vector<Message> got;
    ASSERT_TRUE(Feed(*transport, stream, got));
    // Packets with an undecodable type authenticate correctly, so they come out as rejected
    // messages and the cipher stays in step for the packets behind them.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(got[0].reject);
    EXPECT_TRUE(got[1].reject);
    // Id 29 is reserved: it decodes to an empty type and is not rejected, unlike 38, which lies
    // past the last id.
    EXPECT_EQ(got[2], (Message{"", {5}, false}));
    EXPECT_EQ(got[3], (Message{"feature", {}, false}));
}

TEST_F(V2TransportTest, DecodeMessageType)
{
    struct Case
    {
        std::vector<uint8_t> contents;
        std::optional<std::string> type;
        // Bytes remaining in the span after the call.
        size_t left;
    };
    // On success the type is cut off the front and the payload is left: {1, 9} leaves 1 byte. On
    // failure the span stays whole, so the 12-byte long form, one byte short, leaves 12. A name
    // filling all 12 bytes needs no zero after it, while a letter behind a zero or a control
    // character such as 0x1f makes the name invalid.
    const Case cases[] = {
        {{}, std::nullopt, 0},
        {{1, 9}, "addr", 1},
        {{28}, "addrv2", 0},
        {{29, 1, 2}, "", 2},
        {{36}, "", 0},
        {{37}, "feature", 0},
        {{38}, std::nullopt, 1},
        {{255}, std::nullopt, 1},
        {{0, 'v', 'e', 'r', 's', 'i', 'o', 'n', 0, 0, 0, 0, 0, 7}, "version", 1},
        {{0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'}, "abcdefghijkl", 0},
        {{0, 'v', 'e', 'r', 's', 'i', 'o', 'n', 0, 0, 0, 0}, std::nullopt, 12},
        {{0, 'v', 0, 'r', 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt, 13},
        {{0, 'v', 0x1f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt, 13},
    };
    for (const auto& c : cases) {
        std::span<const uint8_t> span{c.contents};
        EXPECT_EQ(DecodeV2MessageType(span), c.type);
        EXPECT_EQ(span.size(), c.left);
    }
}

// A retry in v1 makes sense for an initiator that has sent at least 24 bytes and received nothing.
TEST_F(V2TransportTest, ShouldRetryAsV1)
{
    auto initiator = MakeTransport(true, 12, 0);
    EXPECT_FALSE(initiator->ShouldRetryAsV1());
    initiator->MarkBytesSent(23);
    EXPECT_FALSE(initiator->ShouldRetryAsV1());
    // The 24th byte tips the answer; 23 were not enough.
    initiator->MarkBytesSent(1);
    EXPECT_TRUE(initiator->ShouldRetryAsV1());
    const uint8_t one = 0x42;
    std::span<const uint8_t> byte{&one, 1};
    // A single received byte is enough to withdraw the suggestion.
    ASSERT_TRUE(initiator->ProcessReceivedBytes(byte));
    EXPECT_FALSE(initiator->ShouldRetryAsV1());

    auto responder = MakeTransport(false, 13, 0);
    std::span<const uint8_t> byte2{&one, 1};
    ASSERT_TRUE(responder->ProcessReceivedBytes(byte2));
    responder->MarkBytesSent(64);
    // A responder does not ask for a retry, even with 64 bytes sent.
    EXPECT_FALSE(responder->ShouldRetryAsV1());
}

TEST_F(V2TransportTest, RandomConstructorHandshakes)
{
    // The selected network's message start and fresh keys and garbage.
    SelectChainParams(ChainType::Regtest);
    // This constructor takes its message start from the selected chain, so the selection has to
    // come first.
    V2Transport a{1, true}, b{2, false};
    std::vector<Message> got;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(Feed(b, Drain(a), got));
        ASSERT_TRUE(Feed(a, Drain(b), got));
    }
    ASSERT_TRUE(Send(a, "getdata", Payload(37)));
    ASSERT_TRUE(Feed(b, Drain(a), got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Message{"getdata", Payload(37), false}));
    // After everything is written, only the vector object itself is counted, so the send buffer
    // holds no heap memory any more.
    EXPECT_EQ(a.SendMemoryUsage(), sizeof(std::vector<uint8_t>));
}
