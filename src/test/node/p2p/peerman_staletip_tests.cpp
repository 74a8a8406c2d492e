// Stale-tip detection and the eviction of surplus outbound peers, against
// the real peer manager and connection manager over loopback, under mock
// time: the periodic check asks for an extra outbound peer when the tip
// stops moving, and drops one surplus full-relay or block-relay-only peer
// by the rules that keep the useful ones.
#include <test/fixtures/chain_sync_node.h>

#include <util/threads/scheduler.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace test_sync;
using namespace std::chrono_literals;

class StaleTipTest : public PeermanTest
{
};

/** Opens outbound connections of the node to fake peers that complete the
 *  handshake, past the connection manager's own limits. */
class OutboundPeers
{
public:
    explicit OutboundPeers(SyncNode& node) : m_node{node} {}

    /** The far end of a new connection of `type`, with its node id. */
    std::pair<std::unique_ptr<TestPeer>, NodeId> Open(ConnectionType type)
    {
        uint16_t port{0};
        auto listener{MakeLoopbackListener(port)};
        const std::string destination{"127.0.0.1:" + std::to_string(port)};
        const auto before{m_node.NodeIds()};
        if (!m_node.net.connman->OpenOutboundConnection(CAddress{}, false, SlotGrant{}, destination.c_str(), type,
                                                         /*use_v2=*/false, std::nullopt)) {
            return {nullptr, -1};
        }
        auto peer{std::make_unique<TestPeer>(AcceptWithin(*listener, 5s))};
        m_listeners.push_back(std::move(listener));
        NodeId id{-1};
        for (NodeId n : m_node.NodeIds()) {
            if (std::ranges::find(before, n) == before.end()) id = n;
        }
        peer->Pump(5s, [](const auto& got) { return HasType(got, "version"); });
        peer->Queue("version", VersionPayload({}));
        peer->Queue("verack", {});
        peer->Flush();
        if (!WaitFor([&] { return m_node.HandshakeDone(id); })) return {nullptr, -1};
        return {std::move(peer), id};
    }

private:
    SyncNode& m_node;
    std::vector<std::unique_ptr<Sock>> m_listeners;
};

/** Sends what is queued followed by a ping and waits for the pong: the node
 *  handles a peer's messages in order, so by then it has handled all of
 *  them (a block's bookkeeping included, not only the move of the tip). */
void DeliverAndSettle(TestPeer& peer)
{
    const size_t pongs{CountType(peer, "pong")};
    peer.Queue("ping", Payload(uint64_t{11}));
    peer.Pump(30s, [&](const auto&) { return CountType(peer, "pong") > pongs; });
}

SyncNode::Adjust Targets(int automatic_connections)
{
    return [automatic_connections](CConnman::Options& o) {
        o.automatic_connections = automatic_connections;
        o.peer_timeout = 1000000; // mocked jumps must not end idle test peers
    };
}

std::string Keeping(const char* kind, NodeId id, std::chrono::seconds connected, size_t in_flight)
{
    return tinyformat::FormatToString("keeping %speer=%d chosen for eviction (connect time: %d, blocks_in_flight: %d)\n",
                                      kind, id, connected.count(), in_flight);
}

TEST_F(StaleTipTest, SurplusFullRelayPeerWithOldestAnnouncementIsDropped)
{
    const auto start{FreezeClock()};
    // One full-relay connection is wanted; four are open.
    SyncNode node{{}, Targets(1)};
    ASSERT_EQ(node.net.connman->FullRelayTarget(), 1);
    OutboundPeers out{node};
    auto [a, a_id] = out.Open(ConnectionType::OUTBOUND_FULL_RELAY);
    auto [b, b_id] = out.Open(ConnectionType::OUTBOUND_FULL_RELAY);
    auto [c, c_id] = out.Open(ConnectionType::OUTBOUND_FULL_RELAY);
    auto [d, d_id] = out.Open(ConnectionType::OUTBOUND_FULL_RELAY);
    ASSERT_TRUE(a && b && c && d);
    EXPECT_EQ(node.net.connman->ExtraFullRelayCount(), 3);

    // Peer a shows a chain as good as ours and is protected; the block it
    // announced is then asked of peer b, which keeps it in flight.
    const auto blocks{BuildOnGenesis(node, 1)};
    a->Queue("headers", HeadersPayload(HeadersOf(blocks)));
    a->Flush();
    ASSERT_TRUE(WaitLine(log, tinyformat::FormatToString("Protecting outbound peer=%d from eviction", a_id)));
    const CBlockIndex* block{nullptr};
    ASSERT_TRUE(WaitFor([&] { return (block = node.Lookup(blocks[0].GetHash())) != nullptr; }));
    ASSERT_TRUE(node.peerman->FetchBlock(b_id, *block).has_value());
    b->Pump(30s, [&](const auto&) { return !RequestedBlocks(*b).empty(); });
    ASSERT_EQ(RequestedBlocks(*b).size(), 1u);

    // a announced least recently but is protected; b and c tie, and the
    // newer connection (c) is the one chosen; d, newer still, announced
    // more recently than both.
    node.peerman->SetLastBlockAnnouncement(a_id, 10);
    node.peerman->SetLastBlockAnnouncement(b_id, 50);
    node.peerman->SetLastBlockAnnouncement(c_id, 50);
    node.peerman->SetLastBlockAnnouncement(d_id, 70);

    // Too young: kept, also when connected exactly 30 s ago.
    for (const auto t : {10s, 30s}) {
        SetMockTime(start + t);
        node.peerman->CheckForStaleTipAndEvictPeers();
    }
    EXPECT_EQ(CountLines(log, Keeping("outbound ", c_id, start, 0)), 2u);
    EXPECT_FALSE(c->ClosedWithin(100ms));

    // Past 30 s it goes, and the extra peer asked for is no longer wanted.
    node.net.connman->SetTryNewOutboundPeer(true);
    SetMockTime(start + 31s);
    node.peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_EQ(CountLines(log, tinyformat::FormatToString(
                                  "disconnecting extra outbound peer=%d (last block announcement received at time 50)\n",
                                  c_id)),
              1u);
    EXPECT_FALSE(node.net.connman->WantsNewOutboundPeer());
    EXPECT_TRUE(c->ClosedWithin(5s));
    EXPECT_EQ(node.net.connman->ExtraFullRelayCount(), 2);

    // Still surplus: b is chosen now, but a block is in flight from it.
    SetMockTime(start + 32s);
    node.peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_EQ(CountLines(log, Keeping("outbound ", b_id, start, 1)), 1u);
    EXPECT_FALSE(b->ClosedWithin(100ms));

    // Once b delivered it, b goes; the protected a and the more recent
    // announcer d stay.
    b->Queue("block", BlockPayload(blocks[0]));
    DeliverAndSettle(*b);
    ASSERT_TRUE(WaitFor([&] { return node.TipHeight() == 1; }));
    SetMockTime(start + 33s);
    node.peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_EQ(CountLines(log, tinyformat::FormatToString("disconnecting extra outbound peer=%d (", b_id)), 1u);
    EXPECT_TRUE(b->ClosedWithin(5s));
    EXPECT_FALSE(a->ClosedWithin(100ms));
    EXPECT_FALSE(d->ClosedWithin(100ms));
    EXPECT_EQ(node.net.connman->ExtraFullRelayCount(), 1);
    for (const NodeId kept : {a_id, d_id})
        EXPECT_EQ(CountLines(log, tinyformat::FormatToString("peer=%d chosen for eviction", kept)), 0u);
}

TEST_F(StaleTipTest, OnlyOutboundPeerOnItsNetworkIsNeverSurplus)
{
    const auto start{FreezeClock()};
    // No full-relay connection is wanted at all.
    SyncNode node{{}, Targets(0)};
    OutboundPeers out{node};
    auto [full, full_id] = out.Open(ConnectionType::OUTBOUND_FULL_RELAY);
    ASSERT_TRUE(full);
    EXPECT_EQ(node.net.connman->ExtraFullRelayCount(), 1);

    // It is the only outbound connection to its network: kept, and not even
    // chosen.
    SetMockTime(start + 60s);
    node.peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_EQ(CountLines(log, "chosen for eviction"), 0u);
    EXPECT_EQ(CountLines(log, "disconnecting extra outbound"), 0u);
    EXPECT_FALSE(full->ClosedWithin(100ms));

    // A manual connection to the same network counts as another one; the
    // manual peer itself is never a candidate.
    auto [manual, manual_id] = out.Open(ConnectionType::MANUAL);
    ASSERT_TRUE(manual);
    SetMockTime(start + 120s);
    node.peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_EQ(CountLines(log, tinyformat::FormatToString("disconnecting extra outbound peer=%d (", full_id)), 1u);
    EXPECT_TRUE(full->ClosedWithin(5s));
    EXPECT_FALSE(manual->ClosedWithin(100ms));
    EXPECT_EQ(CountLines(log, tinyformat::FormatToString("peer=%d chosen for eviction", manual_id)), 0u);
}

TEST_F(StaleTipTest, SurplusBlockRelayPeerIsTheNewestUnlessItBroughtTheLatestBlock)
{
    const auto start{FreezeClock()};
    // Nine automatic connections: eight full-relay, one block-relay-only.
    SyncNode node{{}, Targets(9)};
    ASSERT_EQ(node.net.connman->BlockRelayTarget(), 1);
    OutboundPeers out{node};
    auto [older, older_id] = out.Open(ConnectionType::BLOCK_RELAY_ONLY);
    auto [newer, newer_id] = out.Open(ConnectionType::BLOCK_RELAY_ONLY);
    ASSERT_TRUE(older && newer);
    ASSERT_GT(newer_id, older_id);
    EXPECT_EQ(node.net.connman->ExtraBlockRelayCount(), 1);

    // The newest connection is chosen; 29 s old, it is kept.
    SetMockTime(start + 29s);
    node.peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_EQ(CountLines(log, Keeping("block-relay-only ", newer_id, start, 0)), 1u);
    EXPECT_FALSE(newer->ClosedWithin(100ms));

    // The newest delivers a new block ...
    const auto blocks{BuildOnGenesis(node, 1)};
    newer->Queue("headers", HeadersPayload(HeadersOf(blocks)));
    newer->Pump(30s, [&](const auto&) { return !RequestedBlocks(*newer).empty(); });
    ASSERT_EQ(RequestedBlocks(*newer).size(), 1u);
    newer->Queue("block", BlockPayload(blocks[0]));
    DeliverAndSettle(*newer);
    ASSERT_TRUE(WaitFor([&] { return node.TipHeight() == 1; }));

    // ... so the one before it goes instead, at exactly 30 s.
    SetMockTime(start + 30s);
    node.peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_EQ(CountLines(log, tinyformat::FormatToString(
                                  "disconnecting extra block-relay-only peer=%d (last block received at time 0)\n",
                                  older_id)),
              1u);
    EXPECT_TRUE(older->ClosedWithin(5s));
    EXPECT_FALSE(newer->ClosedWithin(100ms));
    EXPECT_EQ(node.net.connman->ExtraBlockRelayCount(), 0);
}

TEST_F(StaleTipTest, StaleTipAsksForAnExtraOutboundPeer)
{
    const auto start{FreezeClock()};
    SyncNode node{{}, [](CConnman::Options& o) {
                      o.use_address_manager = true;
                      o.peer_timeout = 1000000;
                  }};
    CConnman& connman{*node.net.connman};
    const std::string stale{"Potential stale tip detected, will try using extra outbound peer"};
    const auto check_at{[&](std::chrono::seconds t) {
        SetMockTime(start + t);
        node.peerman->CheckForStaleTipAndEvictPeers();
    }};

    // The first check starts the clock of the tip.
    check_at(0s);
    EXPECT_FALSE(connman.WantsNewOutboundPeer());
    // Three target spacings (1800 s here) without a new tip: an extra peer.
    check_at(1801s);
    EXPECT_EQ(CountLines(log, stale + " (last tip update: 1801 seconds ago)\n"), 1u);
    EXPECT_TRUE(connman.WantsNewOutboundPeer());
    // The test runs at most once per 600 s.
    check_at(1846s);
    check_at(2401s);
    EXPECT_EQ(CountLines(log, stale), 1u);
    check_at(2402s);
    EXPECT_EQ(CountLines(log, stale + " (last tip update: 2402 seconds ago)\n"), 1u);

    // A new tip from a peer: the next test finds it fresh and withdraws the
    // request.
    const auto blocks{BuildOnGenesis(node, 1)};
    auto peer{HandshakenPeer(node)};
    ASSERT_TRUE(peer);
    peer->Queue("block", BlockPayload(blocks[0]));
    DeliverAndSettle(*peer);
    ASSERT_TRUE(WaitFor([&] { return node.TipHeight() == 1; }));
    // The peer manager hears of the new tip through the notification queue,
    // which may still hold it when the tip moves.
    node.signals.SyncWithValidationInterfaceQueue();
    check_at(3003s);
    EXPECT_FALSE(connman.WantsNewOutboundPeer());
    EXPECT_EQ(CountLines(log, stale), 2u);

    // With the network off, a stale tip asks for nothing and a standing
    // request is withdrawn.
    connman.SetTryNewOutboundPeer(true);
    connman.SetNetworkActive(false);
    check_at(5000s);
    EXPECT_FALSE(connman.WantsNewOutboundPeer());
    EXPECT_EQ(CountLines(log, stale), 2u);
    connman.SetNetworkActive(true);
    check_at(5601s);
    EXPECT_TRUE(connman.WantsNewOutboundPeer());
    EXPECT_EQ(CountLines(log, stale), 3u);

    // A block in flight means a new tip is on its way: not stale, however
    // old the tip.
    SetMockTime(start + 6000s);
    auto fetcher{HandshakenPeer(node)};
    ASSERT_TRUE(fetcher);
    const auto next{BuildBlocks(node.params->GetConsensus(), blocks[0].GetHash(), 1, blocks[0].nTime,
                                blocks[0].nBits, 1)};
    fetcher->Queue("headers", HeadersPayload(HeadersOf(next)));
    fetcher->Pump(30s, [&](const auto&) { return !RequestedBlocks(*fetcher).empty(); });
    ASSERT_EQ(RequestedBlocks(*fetcher).size(), 1u);
    check_at(6202s);
    EXPECT_FALSE(connman.WantsNewOutboundPeer());
    EXPECT_EQ(CountLines(log, stale), 3u);

    // The tip is old: extra block-relay-only peers are not enabled yet.
    EXPECT_EQ(CountLines(log, "enabling extra block-relay-only peers"), 0u);
}

TEST_F(StaleTipTest, StaleTipTestNeedsOutboundPeersFromTheAddressManager)
{
    const auto start{FreezeClock()};
    SyncNode node; // outbound connections are not chosen from the address manager
    ASSERT_FALSE(node.net.connman->GetUseAddrmanOutgoing());
    node.peerman->CheckForStaleTipAndEvictPeers();
    SetMockTime(start + 1801s);
    node.peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_FALSE(node.net.connman->WantsNewOutboundPeer());
    EXPECT_EQ(CountLines(log, "Potential stale tip detected"), 0u);
}

TEST_F(StaleTipTest, RecentTipEnablesExtraBlockRelayPeersOnce)
{
    SyncNode node;
    node.chain->Extend(1);
    std::chrono::seconds tip_time;
    {
        MainLock lock{cs_main};
        tip_time = std::chrono::seconds{node.chain->Tip()->nTime};
    }
    // Twenty target spacings after the tip it is too old ...
    SetMockTime(tip_time + 20 * 600s);
    node.peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_EQ(CountLines(log, "enabling extra block-relay-only peers"), 0u);
    // ... just inside that window it is recent, once and for all.
    SetMockTime(tip_time + 20 * 600s - 1s);
    node.peerman->CheckForStaleTipAndEvictPeers();
    node.peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_EQ(CountLines(log, "enabling extra block-relay-only peers"), 1u);
}

TEST_F(StaleTipTest, ScheduledCheckRunsEvery45Seconds)
{
    FreezeClock();
    SyncNode node{{}, Targets(1)};
    OutboundPeers out{node};
    auto [a, a_id] = out.Open(ConnectionType::OUTBOUND_FULL_RELAY);
    auto [b, b_id] = out.Open(ConnectionType::OUTBOUND_FULL_RELAY);
    ASSERT_TRUE(a && b);
    // Each run of the check chooses the newer, still young peer and logs
    // that it keeps it.
    const std::string keeping{tinyformat::FormatToString("keeping outbound peer=%d chosen for eviction", b_id)};

    CScheduler scheduler;
    scheduler.m_service_thread = std::thread{[&] { scheduler.ServiceLoop(); }};
    // The scheduler runs its tasks in time order: once a marker queued for
    // now has run, so has every task that was due.
    const auto ran_what_was_due{[&] {
        const auto marker{std::make_shared<std::promise<void>>()};
        auto ran{marker->get_future()};
        scheduler.scheduleAt([marker] { marker->set_value(); }, CScheduler::Clock::now());
        return ran.wait_for(10s) == std::future_status::ready;
    }};
    node.peerman->StartScheduledTasks(scheduler);
    scheduler.ForwardMockTime(44s);
    EXPECT_TRUE(ran_what_was_due());
    EXPECT_EQ(CountLines(log, keeping), 0u);
    scheduler.ForwardMockTime(1s);
    EXPECT_TRUE(WaitFor([&] { return CountLines(log, keeping) == 1; }));
    scheduler.ForwardMockTime(44s);
    EXPECT_TRUE(ran_what_was_due());
    EXPECT_EQ(CountLines(log, keeping), 1u);
    scheduler.ForwardMockTime(1s);
    EXPECT_TRUE(WaitFor([&] { return CountLines(log, keeping) == 2; }));
    scheduler.stop();
    EXPECT_FALSE(b->ClosedWithin(100ms));
}

} // namespace
