/*
 * Checks the connection manager by direct calls (limit arithmetic, upload accounting, counters,
 * ports) and over loopback connections to a started one. A networked test sets options on a
 * harness, starts it, connects test peers and waits with a deadline for the effect, since
 * accepting, processing and disconnecting happen on other threads. Node ids count up from 0 in a
 * harness, so tests name peers by their order of connection. Tests that move the mock clock set it
 * back to 0 as their last step. The final part measures a thread's CPU time in a child process
 * that has used up its descriptors.
 */
#include <node/net/connman.h>

#include <node/net/banman.h>
#include <test/fixtures/connman_fixture.h>
#include <test/fixtures/log_capture.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Matches text anywhere inside a captured line, so a caller need not know what the logger puts
// before or after it.
bool HasLine(const LogCapture& log, const std::string& text)
{
    const auto lines{log.Lines()};
    return std::ranges::any_of(lines,
                               [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Counts the entries of /proc/self/fd. The descriptor that the iteration itself opens is counted
// too; it cancels out when two results are compared.
size_t OpenDescriptors()
{
    size_t n{0};
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator{"/proc/self/fd"})
        ++n;
    return n;
}

// One row of the limits table: the first two fields are the options given, the others are the
// targets expected from them.
struct LimitCase
{
    int automatic;
    int percent;
    int full_relay;
    int block_relay;
    int automatic_outbound;
    int inbound;
    int inbound_relay;
};

class ConnmanLimitsTest : public ::testing::TestWithParam<LimitCase>
{
};

// The options are applied without a start, so this is the arithmetic alone and no socket is
// opened.
TEST_P(ConnmanLimitsTest, OptionsGiveTheConnectionLimits)
{
    const LimitCase c{GetParam()};
    ConnmanHarness h;
    CConnman::Options o;
    o.automatic_connections = c.automatic;
    o.inbound_relay_percent = c.percent;
    h.connman->ApplyOptions(o);
    // A negative option must read back as 0: the row with -5 expects the same limits as the row
    // with 0.
    EXPECT_EQ(h.connman->AutomaticTarget(), std::max(c.automatic, 0));
    EXPECT_EQ(h.connman->FullRelayTarget(), c.full_relay);
    EXPECT_EQ(h.connman->BlockRelayTarget(), c.block_relay);
    // The feeler slot does not depend on the option, which is why the rows with 0 automatic
    // connections still expect an outbound target of 1.
    EXPECT_EQ(h.connman->FeelerTarget(), 1);
    EXPECT_EQ(h.connman->AutomaticOutboundTarget(), c.automatic_outbound);
    EXPECT_EQ(h.connman->InboundLimit(), c.inbound);
    EXPECT_EQ(h.connman->InboundRelayLimit(), c.inbound_relay);
}

// With 200 connections, 8 full relay, 2 block relay and 1 feeler make 11 outbound and leave 189
// inbound; half of that is 94, rounded down. With 9, full relay is filled first and block relay
// gets the 1 that is left, so outbound is 10 and inbound stops at 0 instead of becoming -1. With
// 21 and 33 percent, 10 inbound slots give 3 relaying ones.
INSTANTIATE_TEST_SUITE_P(Table, ConnmanLimitsTest,
                         ::testing::Values(LimitCase{200, 50, 8, 2, 11, 189, 94},
                                           LimitCase{0, 50, 0, 0, 1, 0, 0}, LimitCase{9, 50, 8, 1, 10, 0, 0},
                                           LimitCase{125, 50, 8, 2, 11, 114, 57},
                                           LimitCase{21, 33, 8, 2, 11, 10, 3},
                                           LimitCase{200, 0, 8, 2, 11, 189, 0},
                                           LimitCase{200, 100, 8, 2, 11, 189, 189},
                                           // A negative count means none, not negative limits.
                                           LimitCase{-5, 50, 0, 0, 1, 0, 0}));

struct TransportCase
{
    bool listener_v2;
    bool client_v2;
};

class ConnmanTransportTest : public ::testing::TestWithParam<TransportCase>
{
};

TEST_P(ConnmanTransportTest, MessagesArriveInOrderAndRepliesComeBack)
{
    const TransportCase c{GetParam()};
    ConnmanHarness h;
    CConnman::Options o{h.DefaultOptions()};
    // The v2 service bit makes the listener accept v2 clients; v1 clients are still served by it,
    // as the second row of the table checks.
    if (c.listener_v2) o.local_services = NODE_P2P_V2;
    ASSERT_TRUE(h.Start(o));
    auto peer{HandshakenPeer(h, c.client_v2)};
    ASSERT_TRUE(peer);
    constexpr int PINGS{30};
    for (int i = 0; i < PINGS; ++i)
        peer->Queue("ping", Bytes(8, static_cast<uint8_t>(i)));
    // Entry 0 of what the client received comes from the handshake, so 30 pongs are complete at 31
    // messages and pong i is at index 1 + i. The manager's own list of seen messages is offset by
    // one in the same way.
    ASSERT_TRUE(peer->Pump(10s, [&](const auto& got) { return got.size() >= 1 + PINGS; }));
    ASSERT_EQ(peer->Received().size(), 1u + PINGS);
    for (int i = 0; i < PINGS; ++i) {
        EXPECT_EQ(peer->Received()[1 + i].type, "pong");
        EXPECT_EQ(peer->Received()[1 + i].payload, Bytes(8, static_cast<uint8_t>(i)));
    }
    const auto seen{h.events.Seen()};
    ASSERT_EQ(seen.size(), 1u + PINGS);
    for (int i = 0; i < PINGS; ++i)
        EXPECT_EQ(seen[1 + i].payload, Bytes(8, static_cast<uint8_t>(i)));

    std::vector<PeerStats> stats;
    h.connman->CollectNodeStats(stats);
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_TRUE(stats[0].is_inbound);
    EXPECT_EQ(stats[0].transport_type, c.client_v2 ? TransportProtocolType::V2 : TransportProtocolType::V1);
    // A session id exists only for the encrypted transport; a v1 peer must report an empty one.
    EXPECT_EQ(stats[0].session_id.empty(), !c.client_v2);
    // v1 frames carry a 24-byte header; v2 packets 20 bytes of framing
    // plus one type byte for the short ids of ping and pong.
    const uint64_t per_ping{c.client_v2 ? 8u + 20u + 1u : 8u + 24u};
    // Sizes are counted as sent on the wire, not as payload: 30 pings of 8 bytes are 30 * 32 = 960
    // bytes over v1 and 30 * 29 = 870 over v2.
    EXPECT_EQ(stats[0].received_per_type.at("ping"), PINGS * per_ping);
    EXPECT_EQ(stats[0].sent_per_type.at("pong"), PINGS * per_ping);
    // The total covers the whole manager while the stats are a snapshot of one node, so the total
    // may be equal or larger.
    EXPECT_GE(h.connman->TotalBytesReceived(), stats[0].bytes_received);
    // The sending thread adds to the total just after the bytes left, so
    // the client can hold the last pong before the total counts it.
    EXPECT_TRUE(WaitFor([&] { return h.connman->TotalBytesSent() == stats[0].bytes_sent; }))
        << h.connman->TotalBytesSent() << " against " << stats[0].bytes_sent;
    h.Stop();
    EXPECT_EQ(h.events.initialized, 1);
    // Each initialized node must be finalized once, and by the time Stop() returns; no wait is
    // needed here.
    EXPECT_EQ(h.events.finalized, 1);
}

// A v1 client is tried against both kinds of listener, a v2 client against one that offers v2.
INSTANTIATE_TEST_SUITE_P(Transports, ConnmanTransportTest,
                         ::testing::Values(TransportCase{false, false}, TransportCase{true, false},
                                           TransportCase{true, true}));

TEST(ConnmanTest, FloodingClientPausesAndResumesReceiving)
{
    ConnmanHarness h;
    CConnman::Options o{h.DefaultOptions()};
    // About twenty of the 1000-byte messages reach this limit, so the 200 sent below overrun it
    // some ten times and receiving has to pause.
    o.receive_flood_bytes = 20000;
    ASSERT_TRUE(h.Start(o));
    auto peer{HandshakenPeer(h, false)};
    ASSERT_TRUE(peer);
    constexpr int COUNT{200};
    ASSERT_TRUE(FloodUntilReceivePaused(h, *peer, COUNT));
    // Processing is switched on before the wake-up: a thread woken first could find it still off
    // and go back to sleep with the queue full.
    h.events.processing = true;
    h.connman->WakeMessageThread();
    // The client is pumped while waiting on the manager's side, because part of the flood can
    // still be queued in the client and must be sent as receiving resumes.
    ASSERT_TRUE(peer->Pump(20s, [&](const auto&) { return h.events.Seen().size() >= 1 + COUNT; }));
    h.WithNodes([&](const auto& nodes) { EXPECT_FALSE(nodes[0]->m_receive_paused); });
    const auto seen{h.events.Seen()};
    ASSERT_EQ(seen.size(), 1u + COUNT);
    // Order and content are checked for the full run, so a message lost, repeated or swapped
    // around the pause shows up as a wrong fill byte.
    for (int i = 0; i < COUNT; ++i)
        EXPECT_EQ(seen[1 + i].payload, Bytes(1000, static_cast<uint8_t>(i)));
    h.Stop();
}

TEST(ConnmanTest, ClientThatNeverReadsIsPausedThenDisconnected)
{
    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::NET);
    // The mock clock starts at the present time, in whole seconds, and then stands still, so the
    // age of the pause is set by the test and not by how long the pushes take.
    const auto start{std::chrono::duration_cast<std::chrono::seconds>(NodeClock::now().time_since_epoch())};
    SetMockTime(start);
    ConnmanHarness h;
    ASSERT_TRUE(h.Start(h.DefaultOptions()));
    auto peer{HandshakenPeer(h, false)};
    ASSERT_TRUE(peer);
    bool paused{false};
    // The bound of 400 messages of 256 KiB (100 MiB) is there to end the loop if no pause ever
    // comes; normally the pause shortens it.
    for (int i = 0; i < 400; ++i) {
        h.WithNodes([&](const auto& nodes) {
            // Once paused, 16 MB more keep the queue above the limit while
            // the client reads a little below (the socket buffers take
            // several megabytes when they move).
            if (nodes[0]->m_send_paused && !paused) {
                // The flag has to be set together with the jump: without it each later pass would
                // see the node paused, set the index back to 336 again, and the loop would not
                // end. From 336 to 399 there are 64 more messages, 16 MiB.
                paused = true;
                i = 400 - 64;
            }
            CSerializedNetMsg msg;
            msg.msg_type = "block";
            msg.payload = Bytes(256 * 1024, static_cast<uint8_t>(i));
            h.connman->PushMessage(nodes[0], std::move(msg));
        });
    }
    ASSERT_TRUE(paused);
    // Later the client reads some megabytes and speaks once: writes and reads
    // are recent, but the queue stays above the limit.
    const auto later{start + 1000s};
    SetMockTime(later);
    // Reading 8 MiB of the backlog lets the manager write again at the new time, yet leaves enough
    // queued to stay above the limit.
    EXPECT_TRUE(peer->ReadUpTo(8 * 1024 * 1024, 5s));
    peer->Queue("ping", Bytes(8, 9));
    peer->Flush();
    EXPECT_TRUE(WaitFor([&] {
        bool recent{false};
        h.WithNodes([&](const auto& nodes) {
            // Both times must have reached the later clock value before the next checks; otherwise
            // a disconnection could be explained by an idle connection instead of the full send
            // queue.
            recent = nodes[0]->m_last_send_time.load() == NodeClock::time_point{later} &&
                     nodes[0]->m_last_receive_time.load() == NodeClock::time_point{later};
        });
        return recent;
    }));
    h.WithNodes([&](const auto& nodes) { EXPECT_TRUE(nodes[0]->m_send_paused); });
    EXPECT_FALSE(HasLine(log, "send buffer full"));
    // Only 201 s have passed since the last write and read, but 1201 s since the pause began. The
    // logged duration shows that the pause is what is timed and that partial progress does not
    // restart it.
    SetMockTime(start + 1201s);
    EXPECT_TRUE(WaitFor([&] { return h.InboundCount() == 0; }));
    EXPECT_TRUE(HasLine(log, "send buffer full for 1201s, disconnecting peer=0"));
    h.Stop();
    SetMockTime(0s);
}

// The newcomer is admitted at the limit and an older peer pays for it, so the count ends at 22
// again.
TEST(ConnmanTest, InboundLimitEvictsOneOfTheExistingPeers)
{
    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::NET);
    ConnmanHarness h;
    CConnman::Options o{h.DefaultOptions()};
    o.automatic_connections = 11 + 22; // 22 inbound slots
    ASSERT_TRUE(h.Start(o));
    std::vector<std::unique_ptr<TestPeer>> peers;
    for (int i = 0; i < 22; ++i) {
        peers.push_back(HandshakenPeer(h, false));
        ASSERT_TRUE(peers.back());
    }
    ASSERT_EQ(h.InboundCount(), 22u);
    auto extra{HandshakenPeer(h, false)};
    ASSERT_TRUE(extra);
    EXPECT_TRUE(HasLine(log, "selected inbound connection for eviction"));
    EXPECT_TRUE(WaitFor([&] { return h.InboundCount() == 22; }));
    // Which peer is chosen is left open; the test asks that exactly one of the old ones closes.
    // Each open peer costs the full 200 ms wait, about 4 s for the 22.
    const auto closed{std::ranges::count_if(peers, [](auto& p) { return p->ClosedWithin(200ms); })};
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(extra->ClosedWithin(100ms));
    h.Stop();
}

// With 11 automatic connections all slots are outbound, so there is neither a free inbound slot
// nor a peer to evict.
TEST(ConnmanTest, FullWithoutCandidatesDropsTheNewConnection)
{
    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::NET);
    ConnmanHarness h;
    CConnman::Options o{h.DefaultOptions()};
    o.automatic_connections = 11; // no inbound slot
    ASSERT_TRUE(h.Start(o));
    TestPeer peer{h.port, false};
    // The connect itself succeeds because the kernel completes it for a listening socket; the
    // refusal shows as a close afterwards. No node may have been initialized for it.
    ASSERT_TRUE(peer.Connected());
    EXPECT_TRUE(peer.ClosedWithin(5s));
    EXPECT_TRUE(HasLine(log, "failed to find an eviction candidate - connection dropped (full)"));
    EXPECT_EQ(h.events.initialized, 0);
    h.Stop();
}

class ConnmanBanTest : public ::testing::Test
{
protected:
    ConnmanBanTest() : m_banman{m_dir.Path() / "banlist", nullptr, 86400} {}
    // Declared before the ban manager, whose file path is taken from it: members are constructed
    // in this order and destroyed in reverse, so the directory outlives its user.
    TempLogDir m_dir;
    BanMan m_banman;
};

TEST_F(ConnmanBanTest, BannedAndDiscouragedAddressesAndNoban)
{
    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::NET);
    const CNetAddr loopback{LoopbackService(0)};
    {
        ConnmanHarness h;
        CConnman::Options o{h.DefaultOptions()};
        o.ban_manager = &m_banman;
        ASSERT_TRUE(h.Start(o));
        // The ban is set after the start, so it has to be looked up when a connection is accepted
        // and not just once at startup.
        m_banman.BanAddress(loopback, 3600);
        TestPeer banned{h.port, false};
        EXPECT_TRUE(banned.ClosedWithin(5s));
        EXPECT_TRUE(HasLine(log, "dropped (banned)"));
        h.Stop();
    }
    {
        // The same listener with the noban permission admits the peer.
        ConnmanHarness h;
        CConnman::Options o{h.DefaultOptions()};
        o.ban_manager = &m_banman;
        // The ordinary bind is removed so that the only listener is the one with the permission.
        // The ban from the first part is still in force, as the ban manager belongs to the
        // fixture.
        o.binds.clear();
        o.whitebinds = {WhitebindPermissions{NetPermissionFlags::NoBan, LoopbackService(0)}};
        ASSERT_TRUE(h.Start(o));
        auto peer{HandshakenPeer(h, false)};
        ASSERT_TRUE(peer);
        std::vector<PeerStats> stats;
        h.connman->CollectNodeStats(stats);
        ASSERT_EQ(stats.size(), 1u);
        EXPECT_TRUE(HasPermission(stats[0].permissions, NetPermissionFlags::NoBan));
        h.Stop();
    }
    // Bans go first; a remaining ban would drop the peers for the wrong reason and hide the effect
    // of discouragement.
    m_banman.ClearAllBans();
    m_banman.DiscourageAddress(loopback);
    {
        // Discouraged: admitted while two inbound slots are free.
        ConnmanHarness h;
        CConnman::Options o{h.DefaultOptions()};
        o.ban_manager = &m_banman;
        // Two inbound slots: the first peer finds both free and is admitted, the second finds one
        // free and is dropped, although an ordinary peer would still fit.
        o.automatic_connections = 11 + 2;
        ASSERT_TRUE(h.Start(o));
        auto first{HandshakenPeer(h, false)};
        ASSERT_TRUE(first);
        TestPeer second{h.port, false};
        EXPECT_TRUE(second.ClosedWithin(5s));
        EXPECT_TRUE(HasLine(log, "dropped (discouraged)"));
        // The admitted peer is marked so that it is preferred when a slot has to be freed.
        h.WithNodes([](const auto& nodes) { EXPECT_TRUE(nodes[0]->m_eviction_preferred); });
        h.Stop();
    }
}

TEST(ConnmanTest, WhitelistedRangeGetsImplicitPermissions)
{
    ConnmanHarness h;
    CConnman::Options o{h.DefaultOptions()};
    // The range is the whole /8 around the loopback address. The implicit flag is a placeholder
    // that the manager replaces with the concrete permissions checked below.
    o.inbound_whitelist = {
        WhitelistPermissions{NetPermissionFlags::Implicit, CSubNet{CNetAddr{LoopbackService(0)}, 8}}};
    ASSERT_TRUE(h.Start(o));
    auto peer{HandshakenPeer(h, false)};
    ASSERT_TRUE(peer);
    std::vector<PeerStats> stats;
    h.connman->CollectNodeStats(stats);
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_TRUE(HasPermission(stats[0].permissions, NetPermissionFlags::NoBan));
    EXPECT_TRUE(HasPermission(stats[0].permissions, NetPermissionFlags::Mempool));
    EXPECT_TRUE(HasPermission(stats[0].permissions, NetPermissionFlags::Relay));
    h.Stop();
}

TEST(ConnmanTest, StopWithPeersInEveryStateIsQuickAndComplete)
{
    // Taken before the harness exists and compared after its block has ended, so that a socket,
    // pipe or file left open by the stop changes the count.
    const size_t fds_before{OpenDescriptors()};
    {
        ConnmanHarness h;
        CConnman::Options o{h.DefaultOptions()};
        o.local_services = NODE_P2P_V2; // both kinds of client are served
        ASSERT_TRUE(h.Start(o));
        std::vector<std::unique_ptr<TestPeer>> peers;
        for (int i = 0; i < 50; ++i) {
            switch (i % 5) {
            case 0: // connected, silent
                peers.push_back(std::make_unique<TestPeer>(h.port, false));
                break;
            case 1: // half a message sent
                peers.push_back(std::make_unique<TestPeer>(h.port, false));
                // Three bytes are less than the 24-byte v1 header, so the node is left waiting in
                // the middle of a header.
                peers.back()->Socket().Send("\xfa\xbf\xb5", 3, 0);
                break;
            case 2: // v2 handshake begun
                peers.push_back(std::make_unique<TestPeer>(h.port, true));
                // The predicate is never satisfied, so the client runs for the full 20 ms and the
                // handshake is left begun.
                peers.back()->Pump(20ms, [](const auto&) { return false; });
                break;
            default: // handshake done; some of them never read
                peers.push_back(HandshakenPeer(h, false));
                break;
            }
            ASSERT_TRUE(peers.back() && peers.back()->Connected());
        }
        // Connections still waiting to be accepted have no node yet; without this wait the counts
        // of 50 below could fall short.
        ASSERT_TRUE(WaitFor([&] { return h.InboundCount() == 50; }));
        h.WithNodes([&](const auto& nodes) {
            for (CNode* node : nodes) {
                // Handshaken nodes with an even id get 8 * 512 KiB = 4 MiB each, which their
                // clients do not read, so the stop meets queues that cannot drain. Nodes without a
                // finished handshake are left out.
                if (!node->m_handshake_done || node->m_id % 2) continue;
                for (int k = 0; k < 8; ++k) {
                    CSerializedNetMsg msg;
                    msg.msg_type = "block";
                    msg.payload = Bytes(512 * 1024, static_cast<uint8_t>(k));
                    h.connman->PushMessage(node, std::move(msg));
                }
            }
        });
        const auto begin{std::chrono::steady_clock::now()};
        h.Stop();
        const auto took{std::chrono::steady_clock::now() - begin};
        // The bound shows that the stop does not wait for unsent data or silent peers.
        EXPECT_LT(took, 1500ms);
        EXPECT_EQ(h.events.initialized, 50);
        EXPECT_EQ(h.events.finalized, 50);
        for (auto& p : peers)
            EXPECT_TRUE(p->ClosedWithin(5s));
    }
    EXPECT_EQ(OpenDescriptors(), fds_before);
}

TEST(ConnmanTest, DisconnectRequestsAndNetworkSwitch)
{
    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::NET);
    ConnmanHarness h;
    ASSERT_TRUE(h.Start(h.DefaultOptions()));
    auto a{HandshakenPeer(h, false)};
    auto b{HandshakenPeer(h, false)};
    auto c{TestPeer{h.port, false}};
    ASSERT_TRUE(a && b && c.Connected());
    // The first two peers have ids 0 and 1 because their handshakes finished in turn; the third
    // has id 2 once the count reaches 3.
    ASSERT_TRUE(WaitFor([&] { return h.InboundCount() == 3; }));
    EXPECT_EQ(h.connman->CountNodesByDirection(CONNECTIONS_OUT), 0u);
    EXPECT_EQ(h.connman->CountNodesByDirection(CONNECTIONS_ALL), 3u);

    // A node whose handshake is not done is not visited.
    EXPECT_FALSE(h.connman->VisitNodeById(2, [](CNode*) { return true; }));
    EXPECT_TRUE(h.connman->VisitNodeById(1, [](CNode* n) { return n->m_id == 1; }));
    int visited{0};
    h.connman->ForEachNode([&](CNode*) { ++visited; });
    // Three nodes are connected, but the one without a handshake is skipped here as well.
    EXPECT_EQ(visited, 2);
    // Calling an empty std::function throws; the exception has to come out to the caller.
    EXPECT_THROW(h.connman->ForEachNode({}), std::bad_function_call);

    EXPECT_FALSE(h.connman->DisconnectNode(NodeId{99}));
    EXPECT_TRUE(h.connman->DisconnectNode(NodeId{0}));
    EXPECT_TRUE(a->ClosedWithin(5s));
    EXPECT_TRUE(HasLine(log, "disconnect by id, disconnecting peer=0"));

    std::string name_b;
    h.WithNodes([&](const auto& nodes) {
        for (CNode* n : nodes) {
            if (n->m_id == 1) name_b = n->m_peer_name;
        }
    });
    // By name the whole peer name has to match. The bare address matches nothing, although the
    // remaining peers connect from it.
    EXPECT_FALSE(h.connman->DisconnectNode(std::string_view{"127.0.0.1"}));
    EXPECT_TRUE(h.connman->DisconnectNode(std::string_view{name_b}));
    EXPECT_TRUE(b->ClosedWithin(5s));

    const CNetAddr ten{in_addr{htonl(0x0a000000)}};
    EXPECT_FALSE(h.connman->DisconnectNode(CSubNet{ten, 8}, true));
    EXPECT_FALSE(h.connman->DisconnectNodesAtAddress(ten));
    // Switching the network off also closes the peer that never finished its handshake.
    h.connman->SetNetworkActive(false);
    EXPECT_TRUE(c.ClosedWithin(5s));
    EXPECT_TRUE(WaitFor([&] { return h.InboundCount() == 0; }));
    // While the network is off new connections are dropped.
    TestPeer late{h.port, false};
    EXPECT_TRUE(late.ClosedWithin(5s));
    EXPECT_TRUE(HasLine(log, "dropped: not accepting new connections"));
    // The repeated switch changes nothing and must not be announced: three calls give the two
    // notifications false and true.
    h.connman->SetNetworkActive(false);
    h.connman->SetNetworkActive(true);
    h.Stop();
    std::lock_guard lock{h.notifications.mutex};
    EXPECT_EQ(h.notifications.network_active, (std::vector<bool>{false, true}));
    ASSERT_FALSE(h.notifications.counts.empty());
    EXPECT_EQ(h.notifications.counts.back(), 0);
    EXPECT_EQ(h.notifications.init_messages, std::vector<std::string>{"Starting network threads\u2026"});
}

TEST(ConnmanTest, StartFailsWhenNothingCanBeBound)
{
    ConnmanHarness h;
    ASSERT_TRUE(h.Start(h.DefaultOptions()));
    ConnmanHarness second;
    CConnman::Options o{second.DefaultOptions()};
    // The port is held by the first harness, which is still running, so the only bind fails.
    o.binds = {LoopbackService(h.port)};
    EXPECT_FALSE(second.Start(o));
    std::lock_guard lock{second.notifications.mutex};
    // Two messages are expected in this order: the cause for the one address, then the general
    // failure because no listener remains.
    ASSERT_EQ(second.notifications.boxes.size(), 2u);
    EXPECT_NE(second.notifications.boxes[0].first.find("is probably already running"), std::string::npos);
    EXPECT_EQ(second.notifications.boxes[1].first,
              "Failed to listen on any port. Use -listen=0 if you want this.");
    EXPECT_EQ(second.notifications.boxes[1].second, UserInterfaceSignals::STYLE_ERROR);
    h.Stop();
}

TEST(ConnmanTest, ConnectTargetsWithAddressManagerFailTheStart)
{
    ConnmanHarness h;
    CConnman::Options o{h.DefaultOptions()};
    o.use_address_manager = true;
    o.connect_targets = {"127.0.0.1:1"};
    EXPECT_FALSE(h.Start(o));
    // A stop after a refused start must be harmless and add no message to the one checked below.
    h.Stop();
    std::lock_guard lock{h.notifications.mutex};
    ASSERT_EQ(h.notifications.boxes.size(), 1u);
    EXPECT_EQ(h.notifications.boxes[0].first,
              "Cannot provide specific connections and have addrman find outgoing "
              "connections at the same time.");
}

TEST(ConnmanTest, AnchorsAreReadOnceAndWrittenOnlyAfterAStart)
{
    ConnmanHarness h;
    const fs::path anchors{gArgs.GetNetworkDataDir() / "anchors.dat"};
    // Without a start, a stop writes nothing.
    h.Stop();
    EXPECT_FALSE(std::filesystem::exists(anchors));
    CConnman::Options o{h.DefaultOptions()};
    o.use_address_manager = true;
    ASSERT_TRUE(h.Start(o));
    h.Stop();
    EXPECT_TRUE(std::filesystem::exists(anchors));
    EXPECT_TRUE(std::filesystem::exists(gArgs.GetNetworkDataDir() / "peers.dat"));
    // The file is deleted so that a second write would be visible as its return.
    std::filesystem::remove(anchors);
    // The destructor repeats the stop without a second write.
    h.connman.reset();
    EXPECT_FALSE(std::filesystem::exists(anchors));
}

// One row: the target, the time and bytes already used in the cycle, and the expected answers with
// and without the reserve.
struct UploadCase
{
    uint64_t target;
    int64_t seconds_into_cycle; //!< -1: no write yet
    uint64_t sent;
    bool with_reserve;
    bool without_reserve;
};

class UploadTargetTest : public ::testing::TestWithParam<UploadCase>
{
};

TEST_P(UploadTargetTest, OutboundLimit)
{
    const UploadCase c{GetParam()};
    const std::chrono::seconds start{1800000000};
    SetMockTime(start);
    ConnmanHarness h;
    CConnman::Options o;
    o.upload_target = c.target;
    h.connman->ApplyOptions(o);
    // The write comes before the clock moves, because the first write is what begins the cycle. A
    // row with -1 leaves the manager without a cycle.
    if (c.seconds_into_cycle >= 0) {
        h.connman->AddBytesSent(c.sent);
        SetMockTime(start + std::chrono::seconds{c.seconds_into_cycle});
    }
    EXPECT_EQ(h.connman->OutboundLimitReached(true), c.with_reserve);
    EXPECT_EQ(h.connman->OutboundLimitReached(false), c.without_reserve);
    SetMockTime(0s);
}

constexpr uint64_t MB{1000000};
// 12 MB for 1800 s is 4 MB for each full 600 s. At a target of 1000 MB the limit with reserve is
// then 988 MB: 980 is below it, 990 above. Before any write a whole day is left, a reserve of 144
// * 4 = 576 MB, more than the 500 MB target, so the limit counts as reached at once. A target of 0
// means no limit.
INSTANTIATE_TEST_SUITE_P(Table, UploadTargetTest,
                         ::testing::Values(UploadCase{0, -1, 0, false, false},
                                           UploadCase{0, 100, 5000 * MB, false, false},
                                           UploadCase{500 * MB, -1, 0, true, false},
                                           // 30 minutes left: a reserve of 12 MB.
                                           UploadCase{1000 * MB, 86400 - 1800, 980 * MB, false, false},
                                           UploadCase{1000 * MB, 86400 - 1800, 990 * MB, true, false},
                                           UploadCase{1000 * MB, 86400 - 1800, 1000 * MB, true, true},
                                           // 599 s left: no reserve.
                                           UploadCase{1000 * MB, 86400 - 599, 999 * MB, false, false}));

TEST(ConnmanTest, UploadCycleRestartsAfterADay)
{
    const std::chrono::seconds start{1800000000};
    SetMockTime(start);
    ConnmanHarness h;
    CConnman::Options o;
    o.upload_target = 1000;
    h.connman->ApplyOptions(o);
    h.connman->AddBytesSent(1000);
    EXPECT_TRUE(h.connman->OutboundLimitReached(false));
    SetMockTime(start + 86400s);
    // Exactly 86400 s still belongs to the old cycle, which now holds 1010 bytes; one second later
    // a write opens a new cycle with 10 bytes.
    h.connman->AddBytesSent(10);
    EXPECT_TRUE(h.connman->OutboundLimitReached(false));
    SetMockTime(start + 86401s);
    h.connman->AddBytesSent(10);
    EXPECT_FALSE(h.connman->OutboundLimitReached(false));
    // The total is not part of the cycle and keeps counting: 1000 + 10 + 10.
    EXPECT_EQ(h.connman->TotalBytesSent(), 1020u);
    SetMockTime(0s);
}

TEST(ConnmanTest, PrivateBroadcastCounters)
{
    ConnmanHarness h;
    h.connman->AddPrivateBroadcastPending(3);
    // The result is what remains after taking, 3 - 2 = 1. Taking 5 from 1 stops at 0 instead of
    // wrapping around the unsigned count.
    EXPECT_EQ(h.connman->TakePrivateBroadcastPending(2), 1u);
    EXPECT_EQ(h.connman->TakePrivateBroadcastPending(5), 0u);
    // The thread may begin to wait before or after the addition; it has to return in both cases.
    // Waiting takes nothing, so the count is still 1 afterwards.
    std::thread waiter{[&] { h.connman->WaitPrivateBroadcastPending(); }};
    h.connman->AddPrivateBroadcastPending(1);
    waiter.join();
    EXPECT_EQ(h.connman->PrivateBroadcastPending(), 1u);
}

TEST(ConnmanTest, DefaultPortsAndKeyedGroups)
{
    ConnmanHarness h;
    const uint16_t port{GetChainParams().DefaultPort()};
    EXPECT_EQ(h.connman->DefaultPortFor(NET_IPV4), port);
    // I2P has no ports in use here, so its default is 0, both by network and by a host name with
    // the .b32.i2p ending.
    EXPECT_EQ(h.connman->DefaultPortFor(NET_I2P), 0);
    EXPECT_EQ(h.connman->DefaultPortFor(std::string{"example.org"}), port);
    EXPECT_EQ(h.connman->DefaultPortFor(
                  std::string{"ukeu3k5oycgaauneqgtnvselmt4yemvoilkln7jpvamvfx7dnkdq.b32.i2p"}),
              0);
    const CNetAddr a{in_addr{htonl(0x01020304)}};
    const CNetAddr b{in_addr{htonl(0x01020305)}};
    const CNetAddr c{in_addr{htonl(0x05060708)}};
    EXPECT_EQ(h.connman->KeyedNetGroup(a), h.connman->KeyedNetGroup(b));
    EXPECT_NE(h.connman->KeyedNetGroup(a), h.connman->KeyedNetGroup(c));
    EXPECT_EQ(h.connman->NextNodeId(), 0);
    EXPECT_EQ(h.connman->NextNodeId(), 1);
}

} // namespace

namespace {

/** The stat file of the thread with the given name; empty when there is
 *  none. */
std::filesystem::path ThreadStatPath(const std::string& name)
{
    // Linux lists one directory for each thread, with its name in comm. The kernel keeps at most
    // 15 characters of a name, so a longer one would not be found.
    for (const auto& task : std::filesystem::directory_iterator{"/proc/self/task"}) {
        std::ifstream comm{task.path() / "comm"};
        std::string text;
        std::getline(comm, text);
        if (text == name) return task.path() / "stat";
    }
    return {};
}

/** CPU time (user + system) from a thread's stat file; -1 when unreadable. */
double ThreadCpuSeconds(std::ifstream& stat)
{
    // The same open stream is rewound for each reading, because the caller has no descriptor left
    // to open the file again. The state is cleared first, since a seek fails on a stream in a
    // failed state.
    stat.clear();
    stat.seekg(0);
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return -1;
    // Fields after the name, from the third on; utime and stime are the
    // 14th and 15th.
    const std::string rest{line.substr(line.rfind(')') + 2)};
    long ticks{0};
    size_t pos{0};
    // For "7 (z-net) S 1 ..." the first field taken is "S", number 3. With 100 ticks a second,
    // fields 14 and 15 of 20 and 5 give 0.25 s.
    for (int i = 3; i <= 15 && pos < rest.size(); ++i) {
        const size_t end{std::min(rest.find(' ', pos), rest.size())};
        if (i >= 14) ticks += std::stol(rest.substr(pos, end - pos));
        pos = end + 1;
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

/** With no descriptor left, the pending connection stays readable on the
 *  listener; the socket handler must not spin on it and must keep serving
 *  the peers it has. */
void AcceptOutOfDescriptors()
{
    ConnmanHarness h;
    // Runs in a child process, so failures are reported by exit code, a different one for each
    // step. _Exit ends the process without destructors, which would otherwise stop the manager.
    if (!h.Start(h.DefaultOptions())) std::_Exit(10);
    auto peer{HandshakenPeer(h, false)};
    if (!peer) std::_Exit(11);
    // Opened now: it is read again when no descriptor is left.
    std::ifstream net_stat{ThreadStatPath("z-net")};
    if (!net_stat) std::_Exit(15);
    // Keep the descriptors in use now and a few more; then fill them.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Only the soft limit is lowered. It bounds the descriptor numbers of the whole process, so
    // client ends and accepted ends use up the same 8 places.
    limit.rlim_cur = OpenDescriptors() + 8;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(12);
    std::vector<std::unique_ptr<TestPeer>> fillers;
    while (true) {
        auto extra{std::make_unique<TestPeer>(h.port, false)};
        // A client that cannot connect shows that the descriptors are used up. The earlier ones
        // are kept in the list so that their places stay taken.
        if (!extra->Connected()) break;
        fillers.push_back(std::move(extra));
    }
    // The last connections stay pending: accept fails with EMFILE.
    std::this_thread::sleep_for(200ms);
    const double before{ThreadCpuSeconds(net_stat)};
    std::this_thread::sleep_for(1000ms);
    const double used{ThreadCpuSeconds(net_stat) - before};
    // A spinning thread would use close to 1 s of CPU in the 1 s pause; 0.3 s leaves room for
    // ordinary wake-ups.
    if (before < 0 || used > 0.3) std::_Exit(13);
    // An existing connection needs no new descriptor, so its ping must still be answered.
    peer->Queue("ping", Bytes(8, 7));
    if (!peer->Pump(5s, [](const auto& got) { return got.size() >= 2; }) || peer->Received().size() < 2)
        std::_Exit(14);
    std::_Exit(0);
}

TEST(ConnmanDeathTest, AcceptOutOfDescriptorsDoesNotSpin)
{
    // The threadsafe style runs the test program anew for the child instead of continuing from a
    // bare fork, and the lowered limit stays in that child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(AcceptOutOfDescriptors(), ::testing::ExitedWithCode(0), "");
}

} // namespace
