// The socket handler over real loopback connections: many peers at once,
// large messages that arrive in pieces, peers that go away in the middle of
// a message or while their socket holds unread data, queued data left by
// another thread, and sockets the persistent readiness set cannot watch.
#include <node/net/connman.h>

#include <test/fixtures/child_scripts.h>
#include <test/fixtures/connman_fixture.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/transport_helpers.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

/** The v1 bytes of one message on this chain. */
std::vector<uint8_t> RegtestFrame(const std::string& type, const std::vector<uint8_t>& payload)
{
    return test::V1Frame(type, payload, GetChainParams().MessageStart());
}

/** Writes all of bytes, waiting while the socket is full. */
bool SendAll(const Sock& sock, std::span<const uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t n{sock.Send(bytes.data(), bytes.size(), 0)};
        if (n > 0) {
            bytes = bytes.subspan(static_cast<size_t>(n));
        } else if (n < 0 && IsTransientSocketError(compat::LastSocketError())) {
            sock.WaitOne(100ms, Sock::EV_SEND);
        } else {
            return false;
        }
    }
    return true;
}

size_t CountSeen(const std::vector<SeenMessage>& seen, const std::string& type)
{
    return static_cast<size_t>(std::ranges::count(seen, type, &SeenMessage::type));
}

TEST(ConnmanSocketsTest, EveryOneOfManyPeersIsServedBesideABusyOne)
{
    ConnmanHarness h;
    ASSERT_TRUE(h.Start(h.DefaultOptions()));
    constexpr int IDLE{150};
    std::vector<std::unique_ptr<TestPeer>> idle;
    for (int i = 0; i < IDLE; ++i) {
        idle.push_back(HandshakenPeer(h, false));
        ASSERT_TRUE(idle.back()) << i;
    }
    auto busy{HandshakenPeer(h, false)};
    ASSERT_TRUE(busy);
    // The busy peer streams large messages while every idle one pings once.
    constexpr int BLOCKS{12};
    std::thread streamer{[&] {
        for (int i = 0; i < BLOCKS; ++i) {
            const auto frame{RegtestFrame("block", Bytes(700 * 1000, static_cast<uint8_t>(i)))};
            if (!SendAll(busy->Socket(), frame)) return;
        }
    }};
    for (int i = 0; i < IDLE; ++i)
        idle[i]->Queue("ping", Bytes(8, static_cast<uint8_t>(i)));
    for (int i = 0; i < IDLE; ++i) {
        ASSERT_TRUE(idle[i]->Pump(10s, [](const auto& got) { return got.size() >= 2; })) << i;
        ASSERT_EQ(idle[i]->Received().size(), 2u) << i;
        EXPECT_EQ(idle[i]->Received()[1].type, "pong");
        EXPECT_EQ(idle[i]->Received()[1].payload, Bytes(8, static_cast<uint8_t>(i)));
    }
    streamer.join();
    ASSERT_TRUE(h.events.WaitSeen([&](const auto& seen) { return CountSeen(seen, "block") == BLOCKS; }, 20s));
    const auto seen{h.events.Seen()};
    size_t block{0};
    for (const SeenMessage& m : seen) {
        if (m.type != "block") continue;
        EXPECT_EQ(m.payload, Bytes(700 * 1000, static_cast<uint8_t>(block))) << block;
        ++block;
    }
    EXPECT_EQ(CountSeen(seen, "ping"), static_cast<size_t>(IDLE));
    h.Stop();
}

TEST(ConnmanSocketsTest, AMessageSentInPiecesArrivesWhole)
{
    ConnmanHarness h;
    ASSERT_TRUE(h.Start(h.DefaultOptions()));
    auto peer{HandshakenPeer(h, false)};
    ASSERT_TRUE(peer);
    const std::vector<uint8_t> payload{Bytes(3 * 1000 * 1000 + 17, 7)};
    const std::vector<uint8_t> frame{RegtestFrame("block", payload)};
    // Pieces of every size class: a byte, part of the header, less than a
    // read, exactly a read, more than many reads; a pause between some.
    const std::vector<size_t> sizes{1, 5, 18, 100, 65536, 65535, 1, 300000, 1 << 20, 4096};
    size_t off{0};
    for (size_t i = 0; off < frame.size(); ++i) {
        const size_t n{std::min(sizes[i % sizes.size()], frame.size() - off)};
        ASSERT_TRUE(SendAll(peer->Socket(), std::span{frame}.subspan(off, n)));
        off += n;
        if (i % 3 == 0) std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(h.events.WaitSeen([](const auto& seen) { return CountSeen(seen, "block") == 1; }, 20s));
    const auto seen{h.events.Seen()};
    const auto it{std::ranges::find(seen, std::string{"block"}, &SeenMessage::type)};
    ASSERT_NE(it, seen.end());
    EXPECT_EQ(it->payload, payload);
    // The connection goes on: a ping after it is answered.
    peer->Queue("ping", Bytes(8, 3));
    ASSERT_TRUE(peer->Pump(10s, [](const auto& got) { return got.size() >= 2; }));
    EXPECT_EQ(peer->Received().back().type, "pong");
    h.Stop();
}

TEST(ConnmanSocketsTest, PeerThatClosesMidMessageIsRetired)
{
    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::NET);
    ConnmanHarness h;
    ASSERT_TRUE(h.Start(h.DefaultOptions()));
    auto peer{HandshakenPeer(h, false)};
    ASSERT_TRUE(peer);
    auto other{HandshakenPeer(h, false)};
    ASSERT_TRUE(other);
    const std::vector<uint8_t> frame{RegtestFrame("block", Bytes(2 * 1000 * 1000, 1))};
    ASSERT_TRUE(SendAll(peer->Socket(), std::span{frame}.first(frame.size() / 2)));
    peer.reset();
    ASSERT_TRUE(WaitFor([&] { return h.InboundCount() == 1; }));
    EXPECT_TRUE(HasLineContaining(log.Lines(), "socket closed, disconnecting peer=0"));
    EXPECT_EQ(CountSeen(h.events.Seen(), "block"), 0u);
    // The node leaves the count at its disconnection and is finalized once
    // its last reference goes, on the network thread: waited for.
    EXPECT_TRUE(WaitFor([&] { return h.events.finalized == 1; }));
    // The other peer is still served.
    other->Queue("ping", Bytes(8, 4));
    ASSERT_TRUE(other->Pump(10s, [](const auto& got) { return got.size() >= 2; }));
    EXPECT_EQ(other->Received().back().type, "pong");
    h.Stop();
}

TEST(ConnmanSocketsTest, DisconnectWhileTheSocketHoldsUnreadData)
{
    const std::vector<int> fds_before{OpenDescriptors()};
    {
        ConnmanHarness h;
        ASSERT_TRUE(h.Start(h.DefaultOptions()));
        auto peer{HandshakenPeer(h, false)};
        ASSERT_TRUE(peer);
        // Nothing is processed, so the receive queue fills and pauses, and
        // the peer's socket keeps data the manager has not read.
        h.events.processing = false;
        std::atomic<bool> stop{false};
        std::thread writer{[&] {
            const auto frame{RegtestFrame("inv", Bytes(200 * 1000, 2))};
            size_t off{0};
            while (!stop) {
                const ssize_t n{peer->Socket().Send(frame.data() + off, frame.size() - off, 0)};
                if (n < 0 && !IsTransientSocketError(compat::LastSocketError())) return;
                if (n > 0) off = (off + static_cast<size_t>(n)) % frame.size();
                if (n <= 0) peer->Socket().WaitOne(20ms, Sock::EV_SEND);
            }
        }};
        struct Join
        {
            std::atomic<bool>& stop;
            std::thread& thread;
            ~Join()
            {
                stop = true;
                if (thread.joinable()) thread.join();
            }
        } join{stop, writer};
        ASSERT_TRUE(WaitFor([&] { return FirstNodeReceivePaused(h); }));
        EXPECT_TRUE(h.connman->DisconnectNode(NodeId{0}));
        ASSERT_TRUE(WaitFor([&] { return h.InboundCount() == 0; }));
        ASSERT_TRUE(WaitFor([&] { return h.events.finalized == 1; }));
        stop = true;
        writer.join();
        EXPECT_TRUE(peer->ClosedWithin(5s));
        // A closed socket leaves no trace in the readiness set: a new peer
        // (likely given the same descriptor number) is served normally.
        h.events.processing = true;
        auto next{HandshakenPeer(h, false)};
        ASSERT_TRUE(next);
        next->Queue("ping", Bytes(8, 5));
        ASSERT_TRUE(next->Pump(10s, [](const auto& got) { return got.size() >= 2; }));
        EXPECT_EQ(next->Received().back().type, "pong");
        h.Stop();
    }
    EXPECT_EQ(OpenDescriptors(), fds_before);
}

TEST(ConnmanSocketsTest, APassAfterTheStopTouchesNoDestroyedNode)
{
    ConnmanHarness h;
    CConnman::Options o{h.DefaultOptions()};
    o.receive_flood_bytes = 20000;
    ASSERT_TRUE(h.Start(o));
    auto peer{HandshakenPeer(h, false)};
    ASSERT_TRUE(peer);
    // A node whose receiving paused is remembered by the socket handler.
    ASSERT_TRUE(FloodUntilReceivePaused(h, *peer, 100));
    h.Stop();
    EXPECT_EQ(h.events.finalized, 1);
    // Passes driven by hand after the stop (as benchmarks and tests do)
    // find no node, and none that was destroyed (the address sanitizer
    // build reports any such read).
    h.connman->SocketHandlerRound();
    h.connman->SocketHandlerRound();
    EXPECT_EQ(h.InboundCount(), 0u);
}

TEST(ConnmanSocketsTest, DataLeftByAnotherThreadsSendIsDelivered)
{
    ConnmanHarness h;
    ASSERT_TRUE(h.Start(h.DefaultOptions()));
    auto peer{HandshakenPeer(h, false)};
    ASSERT_TRUE(peer);
    // Pushed from this thread: the first push fills the socket, and what it
    // leaves is the socket thread's to send, with no receive to wake it.
    constexpr size_t MESSAGES{24};
    constexpr size_t PAYLOAD{256 * 1024};
    h.WithNodes([&](const auto& nodes) {
        for (size_t i = 0; i < MESSAGES; ++i) {
            CSerializedNetMsg msg;
            msg.msg_type = "block";
            msg.payload = Bytes(PAYLOAD, static_cast<uint8_t>(i));
            h.connman->PushMessage(nodes[0], std::move(msg));
        }
    });
    ASSERT_TRUE(peer->Pump(20s, [&](const auto& got) { return got.size() >= 1 + MESSAGES; }));
    ASSERT_EQ(peer->Received().size(), 1 + MESSAGES);
    for (size_t i = 0; i < MESSAGES; ++i)
        EXPECT_EQ(peer->Received()[1 + i].payload, Bytes(PAYLOAD, static_cast<uint8_t>(i))) << i;
    h.Stop();
}

/** A socket type the readiness set does not watch (it could replace the
 *  wait); its reads are counted. */
class CountingSock final : public Sock
{
public:
    explicit CountingSock(Sock&& real, std::atomic<int>& reads) : Sock{std::move(real)}, m_reads{reads} {}
    ssize_t Recv(void* buf, size_t len, int flags) const override
    {
        ++m_reads;
        return Sock::Recv(buf, len, flags);
    }

private:
    std::atomic<int>& m_reads;
};

TEST(ConnmanSocketsTest, ASocketTheSetCannotWatchIsServedBesidePlainOnes)
{
    ConnmanHarness h;
    ASSERT_TRUE(h.Start(h.DefaultOptions()));
    auto plain{HandshakenPeer(h, false)};
    ASSERT_TRUE(plain);
    // The far end of a connection whose near end the manager takes as an
    // accepted socket of its own type.
    uint16_t port;
    const auto listener{MakeLoopbackListener(port)};
    TestPeer odd{port, false};
    ASSERT_TRUE(odd.Connected());
    auto accepted{AcceptWithin(*listener, 5s)};
    ASSERT_TRUE(accepted);
    std::atomic<int> reads{0};
    h.connman->CreateNodeFromAcceptedSocket(std::make_unique<CountingSock>(std::move(*accepted), reads),
                                            NetPermissionFlags::None, LoopbackService(h.port),
                                            LoopbackService(port));
    ASSERT_TRUE(WaitFor([&] { return h.InboundCount() == 2; }));
    odd.Queue("version", Bytes(20, 1));
    odd.Queue("ping", Bytes(8, 6));
    plain->Queue("ping", Bytes(8, 7));
    ASSERT_TRUE(odd.Pump(10s, [](const auto& got) { return got.size() >= 2; }));
    ASSERT_TRUE(plain->Pump(10s, [](const auto& got) { return got.size() >= 2; }));
    EXPECT_EQ(odd.Received().back().payload, Bytes(8, 6));
    EXPECT_EQ(plain->Received().back().payload, Bytes(8, 7));
    EXPECT_GT(reads.load(), 0);
    // Once it is gone the plain peer is still served.
    EXPECT_TRUE(h.connman->DisconnectNode(NodeId{1}));
    EXPECT_TRUE(odd.ClosedWithin(5s));
    ASSERT_TRUE(WaitFor([&] { return h.InboundCount() == 1; }));
    plain->Queue("ping", Bytes(8, 8));
    ASSERT_TRUE(plain->Pump(10s, [](const auto& got) { return got.size() >= 3; }));
    EXPECT_EQ(plain->Received().back().payload, Bytes(8, 8));
    h.Stop();
}

} // namespace
