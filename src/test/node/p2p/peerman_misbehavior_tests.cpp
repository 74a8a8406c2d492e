// Misbehaviour and its consequences, and the ping and pong cases under mock
// time, against the real peer manager over loopback. Discouragement of a
// routable address runs inside a network namespace where the node and the
// fake peers share a public address (loopback peers are never discouraged).
#include <node/p2p/peerman.h>

#include <test/fixtures/peerman_node.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace test_peerman;
using namespace std::chrono_literals;

class PeermanMisbehaviorTest : public PeermanTest
{
};

/** The nonce of the last "ping" the peer received. */
uint64_t LastPingNonce(const TestPeer& peer)
{
    uint64_t nonce{0};
    for (const SeenMessage& m : peer.Received()) {
        if (m.type == "ping" && m.payload.size() == 8) SpanReader{m.payload} >> nonce;
    }
    return nonce;
}

/** A handshaken peer and the nonce of the ping that the first send pass
 *  after the handshake sends it at once. */
std::unique_ptr<TestPeer> PingedPeer(PeerNode& node, uint64_t& nonce)
{
    auto peer{HandshakenPeer(node)};
    if (!peer) return nullptr;
    peer->Pump(5s, [](const auto& got) { return HasType(got, "ping"); });
    nonce = LastPingNonce(*peer);
    return peer;
}

size_t PingCount(const TestPeer& peer)
{
    return static_cast<size_t>(
        std::ranges::count_if(peer.Received(), [](const SeenMessage& m) { return m.type == "ping"; }));
}

TEST_F(PeermanMisbehaviorTest, LoopbackPeerIsDisconnectedOnceNotDiscouraged)
{
    PeerNode node;
    auto peer{HandshakenPeer(node)};
    ASSERT_TRUE(peer);
    node.peerman->UnitTestMisbehaving(0);
    node.peerman->UnitTestMisbehaving(0);
    EXPECT_TRUE(peer->ClosedWithin(5s));
    EXPECT_EQ(CountLines(log, "Misbehaving: peer=0\n"), 2u);
    EXPECT_TRUE(WaitLine(log, "Warning: disconnecting but not discouraging local peer 0!"));
    EXPECT_EQ(CountLines(log, "disconnecting but not discouraging"), 1u);
    EXPECT_FALSE(node.banman->IsAddressDiscouraged(LoopbackService(0)));
}

TEST_F(PeermanMisbehaviorTest, NobanPeerIsForgiven)
{
    PeerNode node{{}, [](CConnman::Options& o) {
                      o.binds.clear();
                      o.whitebinds = {WhitebindPermissions{NetPermissionFlags::NoBan, LoopbackService(0)}};
                  }};
    auto peer{HandshakenPeer(node)};
    ASSERT_TRUE(peer);
    node.peerman->UnitTestMisbehaving(0);
    EXPECT_TRUE(WaitLine(log, "Not punishing noban peer 0!"));
    EXPECT_FALSE(peer->ClosedWithin(300ms));
}

TEST_F(PeermanMisbehaviorTest, PingPongUnderMockTime)
{
    const auto start{FreezeClock()};
    PeerNode node;
    uint64_t first{0};
    auto peer{PingedPeer(node, first)};
    ASSERT_TRUE(peer);
    ASSERT_NE(first, 0u);
    PeerProcessingStats stats;
    ASSERT_TRUE(node.peerman->GetPeerStats(0, stats));

    // A wrong nonce is only logged: the ping stays outstanding.
    peer->Queue("pong", Payload(first + 1));
    peer->Flush();
    EXPECT_TRUE(WaitLine(log, "pong peer=0: Nonce mismatch"));
    SetMockTime(start + 3s);
    ASSERT_TRUE(node.peerman->GetPeerStats(0, stats));
    EXPECT_EQ(stats.ping_wait, std::chrono::seconds{3});

    // The right nonce ends it and records the round trip.
    peer->Queue("pong", Payload(first));
    peer->Flush();
    EXPECT_TRUE(
        WaitFor([&] { return node.peerman->GetPeerStats(0, stats) && stats.ping_wait.count() == 0; }));
    std::vector<PeerStats> conn_stats;
    node.net.connman->CollectNodeStats(conn_stats);
    ASSERT_EQ(conn_stats.size(), 1u);
    EXPECT_EQ(conn_stats[0].last_ping, std::chrono::nanoseconds{3s}.count());
    EXPECT_EQ(conn_stats[0].min_ping, std::chrono::nanoseconds{3s}.count());

    // No ping outstanding: an answer is unsolicited.
    peer->Queue("pong", Payload(first));
    peer->Flush();
    EXPECT_TRUE(WaitLine(log, "pong peer=0: Unsolicited pong without ping"));

    // Not before the interval; then a new one, which a zero nonce ends.
    SetMockTime(start + 100s);
    peer->Pump(300ms, [&](const auto&) { return PingCount(*peer) > 1; });
    EXPECT_EQ(PingCount(*peer), 1u);
    SetMockTime(start + 124s);
    peer->Pump(5s, [&](const auto&) { return PingCount(*peer) == 2; });
    ASSERT_EQ(PingCount(*peer), 2u);
    peer->Queue("pong", Payload(uint64_t{0}));
    peer->Flush();
    EXPECT_TRUE(WaitLine(log, "pong peer=0: Nonce zero"));
    EXPECT_TRUE(
        WaitFor([&] { return node.peerman->GetPeerStats(0, stats) && stats.ping_wait.count() == 0; }));

    // A short pong also ends the next one.
    SetMockTime(start + 250s);
    peer->Pump(5s, [&](const auto&) { return PingCount(*peer) == 3; });
    peer->Queue("pong", {1, 2, 3});
    peer->Flush();
    EXPECT_TRUE(WaitLine(log, "pong peer=0: Short payload"));
}

TEST_F(PeermanMisbehaviorTest, PongBeforeItsPingEndsThePingWithoutATime)
{
    const auto start{FreezeClock()};
    PeerNode node;
    uint64_t nonce{0};
    auto peer{PingedPeer(node, nonce)};
    ASSERT_TRUE(peer);
    // The clock went back: the round trip would be negative.
    SetMockTime(start - 5s);
    peer->Queue("pong", Payload(nonce));
    peer->Flush();
    EXPECT_TRUE(WaitLine(log, "pong peer=0: Timing mishap"));
    PeerProcessingStats stats;
    EXPECT_TRUE(
        WaitFor([&] { return node.peerman->GetPeerStats(0, stats) && stats.ping_wait.count() == 0; }));
    std::vector<PeerStats> conn_stats;
    node.net.connman->CollectNodeStats(conn_stats);
    ASSERT_EQ(conn_stats.size(), 1u);
    EXPECT_EQ(conn_stats[0].last_ping, 0);
}

TEST_F(PeermanMisbehaviorTest, UnansweredPingTimesOut)
{
    const auto start{FreezeClock()};
    PeerNode node;
    uint64_t nonce{0};
    auto peer{PingedPeer(node, nonce)};
    ASSERT_TRUE(peer);
    // Traffic both ways keeps the connection manager's own inactivity check
    // quiet; wrong answers never end the ping.
    size_t answers{0};
    for (const auto t : {600s, 1150s}) {
        SetMockTime(start + t);
        peer->Queue("pong", Payload(nonce ^ 1));
        peer->Queue("ping", Payload(static_cast<uint64_t>(t.count())));
        ++answers;
        peer->Pump(5s, [&](const auto& got) {
            return static_cast<size_t>(std::ranges::count_if(
                       got, [](const SeenMessage& m) { return m.type == "pong"; })) == answers;
        });
    }
    EXPECT_FALSE(peer->ClosedWithin(300ms));
    SetMockTime(start + 1201s);
    EXPECT_TRUE(peer->ClosedWithin(5s));
    EXPECT_TRUE(WaitLine(log, "ping timeout: 1201.000000s, disconnecting peer=0"));
}

TEST_F(PeermanMisbehaviorTest, PingsAreAnsweredAndRequestedPingsGoOutAtOnce)
{
    PeerNode node;
    auto peer{HandshakenPeer(node)};
    ASSERT_TRUE(peer);
    peer->Queue("ping", Payload(uint64_t{0x1122334455667788}));
    peer->Pump(5s, [](const auto& got) { return HasType(got, "pong"); });
    const auto pong{
        std::ranges::find_if(peer->Received(), [](const SeenMessage& m) { return m.type == "pong"; })};
    ASSERT_NE(pong, peer->Received().end());
    EXPECT_EQ(pong->payload, Payload(uint64_t{0x1122334455667788}));
    peer->Pump(5s, [](const auto& got) { return HasType(got, "ping"); });
    const size_t before{PingCount(*peer)};
    node.peerman->SendPings();
    peer->Pump(5s, [&](const auto&) { return PingCount(*peer) > before; });
    EXPECT_EQ(PingCount(*peer), before + 1);
}

// The routable-address case: run in a namespace of its own.
TEST(PeermanNamespaceTest, RoutablePeerIsDiscouragedWithEveryConnectionAtItsAddress)
{
    if (std::system("unshare -rn true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "user namespaces are refused here";
    const std::string self{std::filesystem::read_symlink("/proc/self/exe").string()};
    const std::string command{
        "unshare -rn sh -c 'ip link set lo up && ip addr add 11.7.7.7/32 dev lo && exec \"" + self +
        "\" --gtest_also_run_disabled_tests "
        "--gtest_filter=PeermanNamespaceChild.* >/dev/null 2>&1'"};
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(PeermanNamespaceChild, DISABLED_DiscouragesRoutablePeer)
{
    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::NET);
    in_addr ip{};
    ip.s_addr = htonl(0x0b070707);
    const CNetAddr public_addr{ip};
    PeerNode node{{}, [&](CConnman::Options& o) { o.binds = {CService{public_addr, 0}}; }};
    ASSERT_TRUE(node.started);
    const CService target{public_addr, node.net.port};
    auto first{HandshakenPeer(node, {}, &target)};
    auto second{HandshakenPeer(node, {.nonce = 77}, &target)};
    ASSERT_TRUE(first && second);
    ASSERT_EQ(node.NodeIds(true).size(), 2u);
    node.peerman->UnitTestMisbehaving(node.NodeIds(true)[0]);
    EXPECT_TRUE(first->ClosedWithin(5s));
    EXPECT_TRUE(second->ClosedWithin(5s));
    EXPECT_TRUE(WaitLine(log, "Disconnecting and discouraging peer "));
    EXPECT_TRUE(node.banman->IsAddressDiscouraged(public_addr));
}

} // namespace
