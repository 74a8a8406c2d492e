#include <node/net/transport.h>

#include <crypto/hash/sha256.h>
#include <test/fixtures/transport_helpers.h>
#include <util/base/memusage.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const MessageStartChars MAGIC = test::TEST_MAGIC;

std::vector<uint8_t> Payload(size_t n, uint8_t seed = 1)
{
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<uint8_t>(seed + i * 7);
    return p;
}

/** A v1 message built byte by byte. */
std::vector<uint8_t> Frame(const std::string& type_field, const std::vector<uint8_t>& payload,
                           const MessageStartChars& magic = MAGIC)
{
    return test::V1Frame(type_field, payload, magic);
}

struct Received
{
    std::string type;
    std::vector<uint8_t> payload;
    uint32_t payload_size;
    uint32_t wire_size;
    bool reject;
    bool operator==(const Received&) const = default;
};

/** Feeds bytes in pieces of `step` (0: all at once), taking every message that completes. */
std::vector<Received> Feed(Transport& t, const std::vector<uint8_t>& bytes, size_t step, bool& ok)
{
    std::vector<Received> out;
    ok = true;
    size_t pos = 0;
    while (pos < bytes.size() && ok) {
        const size_t n = step ? std::min(step, bytes.size() - pos) : bytes.size() - pos;
        std::span<const uint8_t> piece{bytes.data() + pos, n};
        while (!piece.empty()) {
            if (!t.ProcessReceivedBytes(piece)) {
                ok = false;
                break;
            }
            if (t.HasCompleteMessage()) {
                bool reject = false;
                CNetMessage msg =
                    t.GetReceivedMessage(NodeClock::time_point{std::chrono::seconds{7}}, reject);
                std::vector<uint8_t> p(msg.payload.size());
                if (!p.empty()) std::memcpy(p.data(), msg.payload.data(), p.size());
                EXPECT_EQ(msg.receive_time, NodeClock::time_point{std::chrono::seconds{7}});
                out.push_back({msg.msg_type, p, msg.payload_size, msg.wire_size, reject});
            }
        }
        pos += n;
    }
    return out;
}

using test::Concat;

} // namespace

TEST(V1TransportTest, ByteAtATimeEqualsOneSpan)
{
    // An empty payload, a small one, and one past the 256 KiB growth step.
    const auto stream =
        Concat({Frame("verack", {}), Frame("ping", Payload(8)), Frame("block", Payload(300000, 5)),
                Frame(std::string("a\0b", 3), Payload(3)), Frame("tx", Payload(10))});
    bool ok_whole, ok_bytes, ok_odd;
    V1Transport whole{1, MAGIC}, bytewise{1, MAGIC}, odd{1, MAGIC};
    const auto a = Feed(whole, stream, 0, ok_whole);
    const auto b = Feed(bytewise, stream, 1, ok_bytes);
    const auto c = Feed(odd, stream, 977, ok_odd);
    ASSERT_TRUE(ok_whole && ok_bytes && ok_odd);
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(a[0], (Received{"verack", {}, 0, 24, false}));
    EXPECT_EQ(a[1], (Received{"ping", Payload(8), 8, 32, false}));
    EXPECT_EQ(a[2].payload, Payload(300000, 5));
    EXPECT_EQ(a[2].wire_size, 300024u);
    // A non-zero byte after a zero byte: rejected, and the next message is intact.
    EXPECT_EQ(a[3].type, "a");
    EXPECT_TRUE(a[3].reject);
    EXPECT_EQ(a[4], (Received{"tx", Payload(10), 10, 34, false}));
}

TEST(V1TransportTest, EmptyPayloadChecksum)
{
    const auto frame = Frame("verack", {});
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 20, frame.end()),
              (std::vector<uint8_t>{0x5d, 0xf6, 0xe0, 0xe2}));
    V1Transport t{0, MAGIC};
    std::span<const uint8_t> bytes{frame};
    ASSERT_TRUE(t.ProcessReceivedBytes(bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_TRUE(t.HasCompleteMessage());
}

TEST(V1TransportTest, HeaderErrorsAndLimits)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> header;
        bool ok;
    };
    auto with_length = [](uint32_t len) {
        auto h = Frame("block", {});
        for (int i = 0; i < 4; ++i)
            h[16 + i] = static_cast<uint8_t>(len >> (8 * i));
        return h;
    };
    const Case cases[] = {
        {"largest payload", with_length(4000000), true},
        {"one byte too many", with_length(4000001), false},
        {"other network", Frame("version", {}, MessageStartChars{0xc3, 0x5e, 0x91, 0x0b}), false},
    };
    for (const auto& c : cases) {
        V1Transport t{0, MAGIC};
        // The header is accepted until its 24th byte arrives.
        for (size_t i = 0; i + 1 < c.header.size(); ++i) {
            std::span<const uint8_t> one{&c.header[i], 1};
            ASSERT_TRUE(t.ProcessReceivedBytes(one)) << c.name;
        }
        std::span<const uint8_t> last{&c.header.back(), 1};
        EXPECT_EQ(t.ProcessReceivedBytes(last), c.ok) << c.name;
        EXPECT_FALSE(t.HasCompleteMessage()) << c.name;
    }
}

TEST(V1TransportTest, WrongChecksumIsRejectedAndTheStreamGoesOn)
{
    auto bad = Frame("ping", Payload(8));
    bad[20] ^= 1;
    bool ok;
    V1Transport t{0, MAGIC};
    const auto got = Feed(t, Concat({bad, Frame("pong", Payload(8))}), 0, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].reject);
    EXPECT_EQ(got[1], (Received{"pong", Payload(8), 8, 32, false}));
}

TEST(V1TransportTest, StepsOfConsumption)
{
    const auto stream = Concat({Frame("ping", Payload(8)), Frame("pong", Payload(8))});
    V1Transport t{0, MAGIC};
    std::span<const uint8_t> bytes{stream};
    ASSERT_TRUE(t.ProcessReceivedBytes(bytes));
    EXPECT_EQ(bytes.size(), stream.size() - 24);
    ASSERT_TRUE(t.ProcessReceivedBytes(bytes));
    EXPECT_EQ(bytes.size(), stream.size() - 32);
    ASSERT_TRUE(t.HasCompleteMessage());
    ASSERT_TRUE(t.ProcessReceivedBytes(bytes)); // complete and not taken: nothing consumed
    EXPECT_EQ(bytes.size(), stream.size() - 32);
    bool reject;
    EXPECT_EQ(t.GetReceivedMessage({}, reject).msg_type, "ping");
    ASSERT_TRUE(t.ProcessReceivedBytes(bytes));
    ASSERT_TRUE(t.ProcessReceivedBytes(bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(t.GetReceivedMessage({}, reject).msg_type, "pong");
}

TEST(V1TransportTest, SendSide)
{
    V1Transport t{0, MAGIC};
    EXPECT_TRUE(t.PeekBytesToSend(false).bytes.empty());
    EXPECT_EQ(t.PeekBytesToSend(false).msg_type, "");

    CSerializedNetMsg msg;
    msg.msg_type = "ping";
    msg.payload = Payload(8);
    ASSERT_TRUE(t.TakeMessageToSend(msg));
    EXPECT_TRUE(msg.payload.empty());
    EXPECT_EQ(t.SendMemoryUsage(), sizeof(CSerializedNetMsg) + memusage::MallocUsage(8));

    auto peek = t.PeekBytesToSend(false);
    const auto expected = Frame("ping", Payload(8));
    EXPECT_EQ(std::vector<uint8_t>(peek.bytes.begin(), peek.bytes.end()),
              std::vector<uint8_t>(expected.begin(), expected.begin() + 24));
    EXPECT_TRUE(peek.more); // the payload follows
    EXPECT_EQ(peek.msg_type, "ping");
    t.MarkBytesSent(10);
    EXPECT_EQ(t.PeekBytesToSend(false).bytes.size(), 14u);
    t.MarkBytesSent(14);

    CSerializedNetMsg next;
    next.msg_type = "pong";
    next.payload = Payload(8, 9);
    EXPECT_FALSE(t.TakeMessageToSend(next)); // the payload is not yet written
    EXPECT_EQ(next.payload, Payload(8, 9));

    peek = t.PeekBytesToSend(false);
    EXPECT_EQ(std::vector<uint8_t>(peek.bytes.begin(), peek.bytes.end()), Payload(8));
    EXPECT_FALSE(peek.more);
    EXPECT_TRUE(t.PeekBytesToSend(true).more);
    t.MarkBytesSent(8);
    EXPECT_EQ(t.SendMemoryUsage(), sizeof(CSerializedNetMsg));
    EXPECT_TRUE(t.TakeMessageToSend(next));

    // What one transport writes, another reads.
    std::vector<uint8_t> wire;
    for (auto p = t.PeekBytesToSend(false); !p.bytes.empty(); p = t.PeekBytesToSend(false)) {
        wire.insert(wire.end(), p.bytes.begin(), p.bytes.end());
        t.MarkBytesSent(p.bytes.size());
    }
    bool ok;
    V1Transport reader{1, MAGIC};
    const auto got = Feed(reader, wire, 0, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Received{"pong", Payload(8, 9), 8, 32, false}));
}

TEST(V1TransportTest, InfoAndMemoryAccounting)
{
    V1Transport t{0, MAGIC};
    EXPECT_EQ(t.GetTransportInfo().type, TransportProtocolType::V1);
    EXPECT_FALSE(t.GetTransportInfo().session_id);
    EXPECT_FALSE(t.ShouldRetryAsV1());
    EXPECT_EQ(TransportProtocolTypeToText(TransportProtocolType::DETECTING), "detecting");
    EXPECT_EQ(TransportProtocolTypeToText(TransportProtocolType::V2), "v2");

    CNetMessage msg{DataStream{}};
    msg.payload.resize(100);
    msg.msg_type = std::string(40, 't'); // on the heap
    EXPECT_EQ(msg.MemoryUsage(), sizeof(CNetMessage) + memusage::MallocUsage(msg.msg_type.capacity() + 1) +
                                     sizeof(DataStream) + memusage::MallocUsage(msg.payload.capacity()));
    msg.msg_type = "tx";
    msg.msg_type.shrink_to_fit();
    EXPECT_EQ(msg.MemoryUsage(),
              sizeof(CNetMessage) + sizeof(DataStream) + memusage::MallocUsage(msg.payload.capacity()));
}
