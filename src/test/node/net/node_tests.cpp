/*
 * Drives CNode records without sockets: received bytes are handed in directly and come out as
 * queued messages, counters and a pause flag. The path under test runs from AcceptReceivedBytes
 * through QueueReceivedForProcessing to TakeNextMessage, and a message cannot be taken before it
 * has been queued. A second fixture mocks the clock and asks CConnman which inactivity rule ends a
 * connection, moving one timestamp or flag at a time so that a single rule decides each answer.
 * Chain parameters, the mocked time and the IP logging switch are global, so the fixtures set them
 * up and restore the latter two.
 */
#include <node/net/node.h>

#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <node/net/connman.h>
#include <test/fixtures/connman_fixture.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/transport_helpers.h>
#include <util/logging/logging.h>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;

// Takes the address in host byte order, so 0x01020304 reads as 1.2.3.4.
CService V4(uint32_t ip, uint16_t port) { return CService{in_addr{htonl(ip)}, port}; }

std::unique_ptr<CNode> MakeNode(NodeId id, const CService& addr,
                                ConnectionType type = ConnectionType::INBOUND, bool inbound_onion = false,
                                size_t flood = 1000000, std::string destination = {})
{
    CNodeOptions options;
    // Upper limit for the processing queue; the large default keeps the pause out of tests that do
    // not ask for a smaller one.
    options.receive_flood_size = flood;
    return std::make_unique<CNode>(id, nullptr, CAddress{addr, NODE_NONE}, 0, 0, CService{}, destination,
                                   type, inbound_onion, 0, std::move(options));
}

// Frames carry the message start of the selected chain, so the chain must be chosen before Frame
// is called or a node is built to parse them.
class NodeTest : public ::testing::Test
{
protected:
    void SetUp() override { SelectChainParams(ChainType::Regtest); }
    void TearDown() override { g_log_ips = false; }
    std::vector<uint8_t> Frame(const std::string& type, const std::vector<uint8_t>& payload)
    {
        return test::V1Frame(type, payload, GetChainParams().MessageStart());
    }
};

TEST_F(NodeTest, FreshRecordNamesAndCounters)
{
    auto node{MakeNode(7, CService{CNetAddr{in6addr_loopback}, 9000})};
    EXPECT_EQ(node->m_peer_name, "[::1]:9000");
    EXPECT_TRUE(node->m_destination.empty());
    // The counters exist from construction on, with value zero, so lookups with at() below work
    // for types that have not arrived yet.
    EXPECT_EQ(node->mapRecvBytesPerMsgType.size(), 37u);
    for (const auto& [type, bytes] : node->mapRecvBytesPerMsgType)
        EXPECT_EQ(bytes, 0u) << type;
    // The largest value is the neutral start for a minimum: the first measured ping replaces it.
    EXPECT_EQ(node->m_min_ping.load(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(node->m_common_version.load(), 209);
    EXPECT_EQ(node->DescribeForLog(), "peer=7");
    // The address joins the log text only while this switch is on; the peer id is printed either
    // way.
    g_log_ips = true;
    EXPECT_EQ(node->DescribeForLog(), "peer=7, peeraddr=[::1]:9000");
    EXPECT_EQ(node->DisconnectLogText(), "disconnecting peer=7, peeraddr=[::1]:9000");
    // A non-empty destination string takes the place of the numeric address as the peer name.
    auto named{MakeNode(8, V4(0x01020304, 1), ConnectionType::MANUAL, false, 1000, "seed.example:8333")};
    EXPECT_EQ(named->m_peer_name, "seed.example:8333");
    EXPECT_EQ(named->m_destination, "seed.example:8333");
}

TEST_F(NodeTest, StatsOfAFreshNode)
{
    auto onion{MakeNode(1, V4(0x01020304, 5), ConnectionType::INBOUND, /*inbound_onion=*/true)};
    PeerStats stats;
    onion->FillStats(stats);
    // The address itself is plain IPv4; the inbound_onion flag decides the reported network.
    EXPECT_EQ(stats.network, NET_ONION);
    EXPECT_TRUE(stats.local_address.empty());
    EXPECT_TRUE(stats.session_id.empty());
    EXPECT_EQ(stats.transport_type, TransportProtocolType::V1);
    EXPECT_TRUE(stats.is_inbound);
    onion->SetReportedLocalAddress(V4(0x05060708, 9));
    onion->SetReportedLocalAddress(V4(0x0a0b0c0d, 9)); // the first valid report wins
    onion->FillStats(stats);
    EXPECT_EQ(stats.local_address, "5.6.7.8:9");

    auto lan{MakeNode(2, V4(0xc0a80001, 5))};
    lan->FillStats(stats);
    EXPECT_EQ(stats.network, NET_UNROUTABLE);
}

TEST_F(NodeTest, ReceivedBytesBecomeMessagesWithCounters)
{
    auto node{MakeNode(3, V4(0x01020304, 5))};
    const auto ping{Frame("ping", Bytes(8, 1))};
    const auto bad_sum{[&] {
        auto f{Frame("pong", Bytes(8, 2))};
        // Offset 20 is the first checksum byte of a v1 header, after 4 bytes of message start, 12
        // of type and 4 of length. Only the checksum breaks, so the parser can still find the next
        // frame.
        f[20] ^= 0xff;
        return f;
    }()};
    const auto unknown{Frame("zzz", Bytes(3, 3))};
    const auto third{Frame("tx", Bytes(50, 4))};
    std::vector<uint8_t> bytes{test::Concat({ping, bad_sum, unknown})};
    // 30 bytes are the 24-byte header and 6 of the 50 payload bytes, which leaves the message open
    // at the end of the chunk.
    bytes.insert(bytes.end(), third.begin(), third.begin() + 30);
    bool complete{false};
    ASSERT_TRUE(node->AcceptReceivedBytes(bytes, complete));
    EXPECT_TRUE(complete);
    EXPECT_EQ(node->mapRecvBytesPerMsgType.at("ping"), ping.size());
    // The frame with the broken checksum is not charged to its claimed type but to the catch-all
    // entry, together with the unknown type.
    EXPECT_EQ(node->mapRecvBytesPerMsgType.at("pong"), 0u);
    EXPECT_EQ(node->mapRecvBytesPerMsgType.at(NET_MESSAGE_TYPE_OTHER), bad_sum.size() + unknown.size());
    node->QueueReceivedForProcessing();
    auto first{node->TakeNextMessage()};
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first.msg_type, "ping");
    // The second value tells whether more messages wait. The damaged pong was dropped, so zzz is
    // next and the last one.
    EXPECT_TRUE(first->second);
    auto second{node->TakeNextMessage()};
    ASSERT_TRUE(second);
    EXPECT_EQ(second->first.msg_type, "zzz");
    EXPECT_FALSE(second->second);
    EXPECT_FALSE(node->TakeNextMessage());

    // The rest of the half message completes it.
    ASSERT_TRUE(node->AcceptReceivedBytes(std::span{third}.subspan(30), complete));
    EXPECT_TRUE(complete);
    EXPECT_EQ(node->m_total_received, bytes.size() + third.size() - 30);
    // A broken header is a protocol violation.
    std::vector<uint8_t> garbage(24, 0x55);
    EXPECT_FALSE(node->AcceptReceivedBytes(garbage, complete));
}

TEST_F(NodeTest, ReceivePauseFollowsTheProcessingQueue)
{
    auto node{MakeNode(4, V4(0x01020304, 5), ConnectionType::INBOUND, false, /*flood=*/3000)};
    bool complete{false};
    // Three payloads of 1000 bytes only equal the limit of 3000; what each message counts beyond
    // its payload pushes the queue over it and sets the pause.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(node->AcceptReceivedBytes(Frame("inv", Bytes(1000, 1)), complete));
        node->QueueReceivedForProcessing();
    }
    EXPECT_TRUE(node->m_receive_paused);
    // Cannot spin forever: with an empty queue the ASSERT fails and leaves the test.
    while (node->m_receive_paused)
        ASSERT_TRUE(node->TakeNextMessage());
    // Off as soon as the queue is at the flood size or below.
    EXPECT_TRUE(node->TakeNextMessage());
    EXPECT_FALSE(node->m_receive_paused);
}

TEST_F(NodeTest, ConnectedNetworkOfInboundOnionOnlyForInbound)
{
    EXPECT_DEATH(MakeNode(5, V4(0x01020304, 5), ConnectionType::MANUAL, /*inbound_onion=*/true),
                 "conn_type_in == ConnectionType::INBOUND");
}

/** Inactivity rules on a node record without a socket. */
class InactivityTest : public NodeTest
{
protected:
    void SetUp() override
    {
        NodeTest::SetUp();
        // Must come before a node is made, since the node's connection time is read from this
        // clock and At() counts from the same start.
        SetMockTime(m_start);
        GetGlobalLogger().EnableCategory(KzLog::NET);
    }
    void TearDown() override
    {
        SetMockTime(0s);
        NodeTest::TearDown();
    }
    NodeClock::time_point At(std::chrono::nanoseconds d) const { return NodeClock::time_point{m_start} + d; }

    const std::chrono::seconds m_start{1800000000};
    LogCapture m_log;
    ConnmanHarness m_harness;
};

TEST_F(InactivityTest, RulesInOrder)
{
    CConnman& connman{*m_harness.connman};
    auto node{MakeNode(9, V4(0x01020304, 5))};
    EXPECT_FALSE(connman.InactivityCheck(*node, At(59s)));
    // The limit has to be exceeded: at 60 seconds the silent peer still stays, at 61 it goes.
    EXPECT_FALSE(connman.InactivityCheck(*node, At(60s)));
    EXPECT_TRUE(connman.InactivityCheck(*node, At(61s)));
    node->m_last_receive_time = At(1s);
    EXPECT_TRUE(connman.InactivityCheck(*node, At(61s)));
    node->m_last_send_time = At(1s);
    // Without this flag the version handshake rule would fire at 61 seconds and hide that the
    // first-message rule is now satisfied.
    node->m_handshake_done = true;
    EXPECT_FALSE(connman.InactivityCheck(*node, At(61s)));
    // A send time in the future keeps the send side quiet, so only the receive rule can answer.
    // Last receipt at 1s plus 1200s gives 1201s, which still passes; one nanosecond more does not.
    node->m_last_send_time = At(2000s);
    EXPECT_FALSE(connman.InactivityCheck(*node, At(1201s)));
    EXPECT_TRUE(connman.InactivityCheck(*node, At(1201s) + 1ns));
    node->m_last_receive_time = At(2000s);
    node->m_send_paused = true;
    // At 3200s the buffer has been full for 1201 seconds, while the last send and receipt at 2000s
    // are exactly 1200 seconds old and so not yet over their limit. Clearing the pause at that
    // same moment shows that it alone caused the disconnect.
    node->m_send_paused_since = At(1999s);
    EXPECT_FALSE(connman.InactivityCheck(*node, At(3199s)));
    EXPECT_TRUE(connman.InactivityCheck(*node, At(3200s)));
    node->m_send_paused = false;
    EXPECT_FALSE(connman.InactivityCheck(*node, At(3200s)));
    node->m_handshake_done = false;
    EXPECT_TRUE(connman.InactivityCheck(*node, At(3200s)));

    const auto lines{m_log.Lines()};
    const std::vector<std::string> wanted{
        "socket no message in first 60 seconds, never received from peer, never sent to peer, disconnecting "
        "peer=9",
        "socket no message in first 60 seconds, never sent to peer, disconnecting peer=9",
        "socket receive timeout: 1200s, disconnecting peer=9",
        "send buffer full for 1201s, disconnecting peer=9",
        "version handshake timeout, disconnecting peer=9",
    };
    // Matched as substrings, so prefixes the logger adds do not matter.
    for (const std::string& text : wanted) {
        EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        })) << text;
    }
}

TEST_F(InactivityTest, DetectingTransportTimesOutAsV2Handshake)
{
    CNodeOptions options;
    // An inbound node with v2 enabled and no bytes parsed has not settled on a transport yet.
    // MakeNode offers no way to set this option, hence the direct construction.
    options.use_v2 = true;
    CNode node{11,
               nullptr,
               CAddress{V4(0x01020304, 5), NODE_NONE},
               0,
               0,
               CService{},
               "",
               ConnectionType::INBOUND,
               false,
               0,
               std::move(options)};
    // Both times are set so that the first-message rule passes and the handshake rule is reached.
    node.m_last_send_time = At(1s);
    node.m_last_receive_time = At(1s);
    EXPECT_TRUE(m_harness.connman->InactivityCheck(node, At(100s)));
    const auto lines{m_log.Lines()};
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
        return l.find("V2 handshake timeout, disconnecting peer=11") != std::string::npos;
    }));
}

} // namespace
