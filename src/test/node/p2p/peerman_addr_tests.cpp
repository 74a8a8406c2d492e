// Address relay against the real peer manager over loopback: the size limit
// of address messages, the token bucket under mock time, the one answer to
// "getaddr", and an address travelling across three nodes.
#include <node/p2p/peerman.h>

#include <node/net/addrman.h>
#include <test/fixtures/peerman_node.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace test_peerman;
using namespace std::chrono_literals;

class PeermanAddrTest : public PeermanTest
{
};

TEST_F(PeermanAddrTest, SizeLimitOfAddressMessages)
{
    for (const bool v2 : {false, true}) {
        SCOPED_TRACE(v2);
        const std::string type{v2 ? "addrv2" : "addr"};
        log.Clear();
        PeerNode node;
        auto peer{HandshakenPeer(node)};
        ASSERT_TRUE(peer);
        peer->Queue(type, AddrPayload(RoutableAddrs(1000, Now()), v2));
        peer->Flush();
        EXPECT_TRUE(
            WaitLine(log, "Received addr: 1000 addresses (1 processed, 999 rate-limited) from peer=0"));
        EXPECT_FALSE(peer->ClosedWithin(200ms));
        peer->Queue(type, AddrPayload(RoutableAddrs(1001, Now()), v2));
        peer->Flush();
        EXPECT_TRUE(peer->ClosedWithin(5s));
        EXPECT_TRUE(WaitLine(log, "Misbehaving: peer=0: " + type + " message size = 1001"));
    }
}

TEST_F(PeermanAddrTest, OversizedCountIsRefusedBeforeTheListIsRead)
{
    PeerNode node;
    auto peer{HandshakenPeer(node)};
    ASSERT_TRUE(peer);
    // A count of 50000 with no records behind it: refused as misbehaviour,
    // not as a read error.
    std::vector<uint8_t> payload;
    ByteVectorWriter w{payload, 0};
    PutCompactSize(w, 50000);
    peer->Queue("addr", payload);
    peer->Flush();
    EXPECT_TRUE(peer->ClosedWithin(5s));
    EXPECT_TRUE(WaitLine(log, "Misbehaving: peer=0: addr message size = 50000"));
    EXPECT_EQ(CountLines(log, "Exception"), 0u);
}

TEST_F(PeermanAddrTest, TokenBucketRefillsWithTime)
{
    const auto start{FreezeClock()};
    PeerNode node;
    auto peer{HandshakenPeer(node)};
    ASSERT_TRUE(peer);
    // 1 token at creation and 0.1 per second since: 11 after 100 s.
    SetMockTime(start + 100s);
    peer->Queue("addr", AddrPayload(RoutableAddrs(20, Now())));
    peer->Flush();
    EXPECT_TRUE(WaitLine(log, "Received addr: 20 addresses (11 processed, 9 rate-limited) from peer=0"));
    // The bucket is empty now; 30 s give 3 more.
    SetMockTime(start + 130s);
    peer->Queue("addr", AddrPayload(RoutableAddrs(5, Now(), 12)));
    peer->Flush();
    EXPECT_TRUE(WaitLine(log, "Received addr: 5 addresses (3 processed, 2 rate-limited) from peer=0"));
    PeerProcessingStats stats;
    ASSERT_TRUE(node.peerman->GetPeerStats(0, stats));
    EXPECT_EQ(stats.addr_processed, 14u);
    EXPECT_EQ(stats.addr_rate_limited, 11u);
    EXPECT_TRUE(stats.addr_relay_enabled);
}

TEST_F(PeermanAddrTest, AddrPermissionBypassesTheBucket)
{
    PeerNode node{{}, [](CConnman::Options& o) {
                      o.binds.clear();
                      o.whitebinds = {WhitebindPermissions{NetPermissionFlags::Addr, LoopbackService(0)}};
                  }};
    auto peer{HandshakenPeer(node)};
    ASSERT_TRUE(peer);
    peer->Queue("addr", AddrPayload(RoutableAddrs(50, Now())));
    peer->Flush();
    EXPECT_TRUE(WaitLine(log, "Received addr: 50 addresses (50 processed, 0 rate-limited) from peer=0"));
}

TEST_F(PeermanAddrTest, GetAddrIsAnsweredOnceAndOnlyToInbound)
{
    const auto start{FreezeClock()};
    PeerNode node;
    const auto known{RoutableAddrs(40, Now() - 1h, 21)};
    node.net.addrman.Add(known, CNetAddr{known[0]});
    ASSERT_GT(node.net.addrman.Count(), 0u);
    auto peer{HandshakenPeer(node)};
    ASSERT_TRUE(peer);
    peer->Queue("getaddr", {});
    peer->Flush();
    // The answer leaves with the next address message, trickled at random
    // intervals of 30 s on average.
    for (int step = 1; step <= 40 && !HasType(peer->Received(), "addr"); ++step) {
        SetMockTime(start + step * 15s);
        peer->Pump(150ms, [](const auto& got) { return HasType(got, "addr"); });
    }
    const auto reply{
        std::ranges::find_if(peer->Received(), [](const SeenMessage& m) { return m.type == "addr"; })};
    ASSERT_NE(reply, peer->Received().end());
    std::vector<CAddress> addrs;
    SpanReader reader{reply->payload};
    WithParamsStream{reader, CAddress::LEGACY_NETWORK} >> addrs;
    EXPECT_FALSE(addrs.empty());
    // At most 23 percent of what the address manager holds, all known to it.
    EXPECT_LE(addrs.size(), node.net.addrman.Count() * 23 / 100);
    for (const CAddress& a : addrs)
        EXPECT_TRUE(node.net.addrman.LocateAddress(a).has_value());
    peer->Queue("getaddr", {});
    peer->Flush();
    EXPECT_TRUE(WaitLine(log, "Ignoring repeated \"getaddr\". peer=0"));
}

TEST_F(PeermanAddrTest, OutboundPeersGetNoAnswerToGetAddr)
{
    PeerNode node;
    OutboundPeer peer{node, ConnectionType::OUTBOUND_FULL_RELAY};
    ASSERT_TRUE(peer.ok);
    peer->Queue("version", VersionPayload({}));
    peer->Queue("verack", {});
    peer->Queue("getaddr", {});
    peer->Flush();
    EXPECT_TRUE(WaitLine(log, "Ignoring \"getaddr\" from outbound-full-relay connection. peer=0"));
}

TEST_F(PeermanAddrTest, AddressTravelsAcrossThreeNodes)
{
    const auto start{FreezeClock()};
    ChildNode first;
    ChildNode second;
    ASSERT_TRUE(first.FollowClock(start) && second.FollowClock(start));
    PeerNode third;
    ASSERT_TRUE(first.port != 0 && second.port != 0);
    // first -> second -> third: each learns from an inbound peer and forwards
    // to its outbound one. The nodes share their nonce keys, so the second
    // connection is made once the first is complete (an outbound connection
    // in its handshake would make a like nonce look like a self-connection).
    second.ConnectTo(third.net.port);
    ASSERT_TRUE(WaitFor([&] {
        return second.Read().handshakes == 1 && third.NodeIds(true).size() == 1 &&
               third.HandshakeDone(third.NodeIds(true)[0]);
    }));
    first.ConnectTo(second.port);
    ASSERT_TRUE(WaitFor([&] { return first.Read().handshakes == 1 && second.Read().handshakes == 2; }));
    TestPeer source{first.port, false};
    source.Queue("version", VersionPayload({}));
    source.Queue("verack", {});
    source.Pump(5s, [](const auto& got) { return HasType(got, "verack"); });
    // The node's verack answers our version and can arrive before our own
    // verack has left: send what is still queued.
    source.Flush();
    ASSERT_TRUE(WaitFor([&] { return first.Read().handshakes == 2; }))
        << "first node: " << first.Read().connections << " connections, " << first.Read().handshakes
        << " handshakes; the source " << (HasType(source.Received(), "verack") ? "got" : "did not get")
        << " a verack";
    const CAddress fresh{RoutableAddrs(1, Now(), 31)[0]};
    source.Queue("addr", AddrPayload({fresh}));
    source.Flush();
    // Address messages are trickled at random intervals of 30 s on average.
    // Each step starts once both child processes follow its clock, so that
    // a loaded machine slows the steps down instead of letting the clock
    // run ahead of the nodes, and gives them time to handle what the last
    // one released; the steps end before the address is ten minutes old and
    // no longer forwarded.
    bool arrived{false};
    for (int step = 1; step <= 50 && !arrived; ++step) {
        const auto now{start + step * 10s};
        ASSERT_TRUE(first.FollowClock(now) && second.FollowClock(now)) << "step " << step;
        SetMockTime(now);
        arrived = WaitFor([&] { return third.net.addrman.LocateAddress(fresh).has_value(); }, 400ms);
    }
    EXPECT_TRUE(arrived);
    EXPECT_TRUE(WaitLine(log, "Received addr: 1 addresses (1 processed, 0 rate-limited) from peer=0"));
}

/** An onion address (VIP155 only) with the given time. */
CAddress OnionAddr(NodeSeconds time)
{
    std::vector<uint8_t> bytes{Payload(uint32_t{0}, uint8_t{9}, uint8_t{4}, uint8_t{32})};
    for (uint8_t i = 0; i < 32; ++i)
        bytes.push_back(static_cast<uint8_t>(0x40 + i));
    bytes.push_back(0x21);
    bytes.push_back(0xb9);
    CAddress addr;
    SpanReader reader{bytes};
    WithParamsStream{reader, CAddress::VIP155_NETWORK} >> addr;
    addr.m_time = time;
    return addr;
}

/** The addresses of every "addr" and "addrv2" message the peer received. */
std::vector<CAddress> ReceivedAddrs(const TestPeer& peer)
{
    std::vector<CAddress> out;
    for (const SeenMessage& m : peer.Received()) {
        if (m.type != "addr" && m.type != "addrv2") continue;
        std::vector<CAddress> addrs;
        SpanReader reader{m.payload};
        WithParamsStream{reader, m.type == "addr" ? CAddress::LEGACY_NETWORK : CAddress::VIP155_NETWORK} >>
            addrs;
        out.insert(out.end(), addrs.begin(), addrs.end());
    }
    return out;
}

bool Contains(const std::vector<CAddress>& addrs, const CService& wanted)
{
    return std::ranges::any_of(addrs, [&](const CAddress& a) { return CService{a} == wanted; });
}

TEST_F(PeermanAddrTest, ForwardingRules)
{
    const auto start{FreezeClock()};
    PeerNode node;
    // Two receivers with address relay on (through their "getaddr"); the
    // second takes VIP155 addresses.
    auto legacy{HandshakenPeer(node)};
    ASSERT_TRUE(legacy);
    TestPeer modern{node.net.port, false};
    modern.Queue("version", VersionPayload({.nonce = 2}));
    modern.Queue("sendaddrv2", {});
    modern.Pump(5s, [](const auto& got) { return HasType(got, "verack"); });
    modern.Queue("verack", {});
    modern.Flush();
    auto source{HandshakenPeer(node, {.nonce = 3})};
    ASSERT_TRUE(source);
    legacy->Queue("getaddr", {});
    modern.Queue("getaddr", {});
    legacy->Flush();
    modern.Flush();
    ASSERT_TRUE(WaitFor([&] {
        PeerProcessingStats a, b;
        return node.peerman->GetPeerStats(0, a) && a.addr_relay_enabled && node.peerman->GetPeerStats(1, b) &&
               b.addr_relay_enabled;
    }));

    // Tokens for all that follows.
    SetMockTime(start + 300s);
    const auto eleven{RoutableAddrs(11, Now(), 51)};
    const CAddress timeless{RoutableAddrs(1, NodeSeconds{0s}, 52)[0]};
    const CAddress stale{RoutableAddrs(1, Now() - 601s, 53)[0]};
    const CAddress fresh{RoutableAddrs(1, Now(), 54)[0]};
    const CAddress onion{OnionAddr(Now())};
    source->Queue("addr", AddrPayload(eleven));
    source->Queue("addr", AddrPayload({timeless, stale}));
    source->Queue("addr", AddrPayload({fresh}));
    source->Queue("addrv2", AddrPayload({onion}, /*v2=*/true));
    source->Flush();
    ASSERT_TRUE(WaitFor([&] { return CountLines(log, "Received addr: ") >= 4; }));

    for (int step = 1; step <= 40; ++step) {
        SetMockTime(start + 300s + step * 10s);
        legacy->Pump(40ms, [](const auto&) { return false; });
        modern.Pump(40ms, [](const auto&) { return false; });
        if (Contains(ReceivedAddrs(*legacy), fresh) && Contains(ReceivedAddrs(modern), onion)) break;
    }
    const auto to_legacy{ReceivedAddrs(*legacy)};
    const auto to_modern{ReceivedAddrs(modern)};
    EXPECT_TRUE(Contains(to_legacy, fresh));
    EXPECT_TRUE(Contains(to_modern, fresh));
    EXPECT_TRUE(Contains(to_modern, onion));
    EXPECT_FALSE(Contains(to_legacy, onion));
    for (const auto* got : {&to_legacy, &to_modern}) {
        EXPECT_FALSE(Contains(*got, timeless));
        EXPECT_FALSE(Contains(*got, stale));
        for (const CAddress& a : eleven)
            EXPECT_FALSE(Contains(*got, a));
    }
    // Nothing goes back to where it came from.
    EXPECT_TRUE(ReceivedAddrs(*source).empty());
    // The timeless address still went to the address manager.
    EXPECT_TRUE(node.net.addrman.LocateAddress(timeless).has_value());
}

TEST_F(PeermanAddrTest, AddrFetchConnectionsEndAfterAListOrTheirLifetime)
{
    const auto start{FreezeClock()};
    PeerNode node;
    {
        OutboundPeer peer{node, ConnectionType::ADDR_FETCH};
        ASSERT_TRUE(peer.ok);
        peer->Queue("version", VersionPayload({}));
        peer->Queue("verack", {});
        peer->Pump(5s, [](const auto& got) { return HasType(got, "getaddr"); });
        ASSERT_TRUE(HasType(peer->Received(), "getaddr"));
        // A single address is not yet the answer that was asked for.
        peer->Queue("addr", AddrPayload(RoutableAddrs(1, Now(), 61)));
        peer->Flush();
        EXPECT_FALSE(peer->ClosedWithin(300ms));
        peer->Queue("addr", AddrPayload(RoutableAddrs(2, Now(), 62)));
        peer->Flush();
        EXPECT_TRUE(peer->ClosedWithin(5s));
        EXPECT_TRUE(WaitLine(log, "addrfetch connection completed, disconnecting peer=0"));
    }
    {
        OutboundPeer peer{node, ConnectionType::ADDR_FETCH};
        ASSERT_TRUE(peer.ok);
        peer->Queue("version", VersionPayload({}));
        peer->Queue("verack", {});
        peer->Pump(5s, [](const auto& got) { return HasType(got, "getaddr"); });
        // The node pings on its first send pass after it took our verack:
        // only then may the clock jump, or the jump would end a handshake
        // still in progress instead of the connection's lifetime.
        peer->Pump(5s, [](const auto& got) { return HasType(got, "ping"); });
        SetMockTime(start + 300s);
        EXPECT_FALSE(peer->ClosedWithin(300ms));
        SetMockTime(start + 301s);
        EXPECT_TRUE(peer->ClosedWithin(5s));
        EXPECT_TRUE(WaitLine(log, "addrfetch connection timeout, disconnecting peer=1"));
    }
}

} // namespace
