/*
 * Opens outbound connections against a fake peer or SOCKS5 proxy and checks which destinations are
 * dialled, what is refused beforehand, and how the slot, transport, nonce and address cache behave
 * afterwards; the last test needs no connection. Most tests unpack a RedirectedConnman into the
 * peer, the redirect that records destinations and the harness h, then call Start, open
 * connections, inspect nodes through WithNodes and finish with Stop. The names test and the cache
 * test change globals, the lookup permission and the mock clock, and put them back.
 */
#include <node/net/connman.h>

#include <common/net/lookup.h>
#include <node/net/addrdb.h>
#include <node/net/local_addresses.h>
#include <node/net/proxy.h>
#include <test/fixtures/address_builders.h>
#include <test/fixtures/connman_fixture.h>
#include <test/fixtures/fake_server.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/lookup_table.h>
#include <test/fixtures/outbound_fixture.h>
#include <util/names/reachable_networks.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace test_outbound;

CAddress Addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port,
              NodeServices services = FULL_SERVICES)
{
    return PublicAddr(a, b, c, d, port, services);
}


// Copies address and type while WithNodes runs, so the result holds no node pointers and can be
// examined after the nodes have gone.
std::vector<std::pair<CAddress, ConnectionType>> Outbound(ConnmanHarness& h)
{
    std::vector<std::pair<CAddress, ConnectionType>> out;
    h.WithNodes([&](const std::vector<CNode*>& nodes) {
        for (const CNode* n : nodes) {
            if (!n->IsInbound()) out.emplace_back(n->m_address, n->m_connection_type);
        }
    });
    return out;
}

} // namespace

TEST(OutboundConnectTest, DirectConnectionIsRegisteredAndGuarded)
{
    RedirectedConnman r;
    auto& [peer, redirect, h] = r;
    ASSERT_TRUE(h.Start(h.DefaultOptions()));

    const CAddress target{Addr(1, 2, 3, 4, 8000)};
    ASSERT_TRUE(h.addrman.Add({target}, test_addr::IPv4(9, 9, 9, 9)));
    EXPECT_TRUE(h.connman->OpenOutboundConnection(target, true, SlotGrant{}, nullptr,
                                                  ConnectionType::OUTBOUND_FULL_RELAY, false, std::nullopt));
    ASSERT_TRUE(WaitFor([&] { return peer.Accepted() == 1; }));
    // The redirect notes the address that was asked for, although the socket really ends at the
    // fake peer.
    EXPECT_EQ(redirect.Destinations(), std::vector<CService>{target});
    const auto nodes{Outbound(h)};
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(static_cast<const CService&>(nodes[0].first), target);
    EXPECT_EQ(nodes[0].second, ConnectionType::OUTBOUND_FULL_RELAY);
    EXPECT_EQ(h.events.initialized, 1);
    EXPECT_TRUE(h.connman->IsConnectedToService(target));
    EXPECT_TRUE(h.connman->IsConnectedToName(target.FormatAddressPort()));
    // The attempt is in the address manager.
    const auto entries{h.addrman.ListEntries(false)};
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_GT(entries[0].first.nLastAttempt.time_since_epoch().count(), 0);

    // The same address on another port, a local address and an inactive
    // network are refused without any connect.
    EXPECT_FALSE(h.connman->OpenOutboundConnection(Addr(1, 2, 3, 4, 8001), false, SlotGrant{}, nullptr,
                                                   ConnectionType::FEELER, false, std::nullopt));
    ASSERT_TRUE(AddLocal(CService{test_addr::IPv4(5, 6, 7, 8), 8000}, LOCAL_MANUAL, true));
    EXPECT_FALSE(h.connman->OpenOutboundConnection(Addr(5, 6, 7, 8, 9000), false, SlotGrant{}, nullptr,
                                                   ConnectionType::FEELER, false, std::nullopt));
    ClearLocalAddresses();
    h.connman->SetNetworkActive(false);
    EXPECT_FALSE(h.connman->OpenOutboundConnection(Addr(1, 2, 3, 5, 8000), false, SlotGrant{}, nullptr,
                                                   ConnectionType::FEELER, false, std::nullopt));
    h.connman->SetNetworkActive(true);
    // The one destination is from the first connection: the three refusals happened before
    // anything was dialled.
    EXPECT_EQ(redirect.Destinations().size(), 1u);
    h.Stop();
}

TEST(OutboundConnectTest, SlotGrantMovesIntoTheNodeOnlyOnSuccess)
{
    RedirectedConnman r;
    auto& [peer, redirect, h] = r;
    ASSERT_TRUE(h.Start(h.DefaultOptions()));
    ConnectionSlots slots{1};
    // The unit is taken by hand and SlotGrant{slots} then takes charge of it. With a single unit
    // in the pool, a grant that acquired its own would find none.
    ASSERT_TRUE(slots.try_acquire());
    EXPECT_TRUE(h.connman->OpenOutboundConnection(Addr(1, 2, 3, 4, 8000), false, SlotGrant{slots}, nullptr,
                                                  ConnectionType::BLOCK_RELAY_ONLY, false, std::nullopt));
    EXPECT_FALSE(slots.try_acquire()); // held by the node
    SlotGrant refused{slots};
    ASSERT_TRUE(h.connman->DisconnectNode(CSubNet{test_addr::IPv4(1, 2, 3, 4)}, false));
    // The node may go some time after the call returns, so the list is polled until it is empty
    // before the unit is looked for.
    ASSERT_TRUE(WaitFor([&] { return Outbound(h).empty(); }));
    // The node went and gave its unit back.
    EXPECT_TRUE(slots.try_acquire());
    // Returns the unit that the check just above took, as no grant was made for it.
    slots.release();
    h.Stop();
}

TEST(OutboundConnectTest, NamesResolveThroughTheLookupFunction)
{
    LogCapture log;
    test::ScopedLookupTable lookup;
    // Both names map to the same two addresses, which lets the second name run into the connection
    // made by the first.
    lookup.table["peers.example"] = {test_addr::IPv4(1, 2, 3, 4), test_addr::IPv4(1, 2, 3, 5)};
    lookup.table["again.example"] = {test_addr::IPv4(1, 2, 3, 4), test_addr::IPv4(1, 2, 3, 5)};
    // The permission is a global, so its value is kept here and restored at the end of the test.
    const bool saved_allowed{g_name_lookup_allowed};
    g_name_lookup_allowed = true;
    RedirectedConnman r;
    auto& [peer, redirect, h] = r;
    ASSERT_TRUE(h.Start(h.DefaultOptions()));

    // The address part is empty, so the name passed beside it has to supply the destination.
    const CAddress name_target{CService{}, NODE_NONE, NodeSeconds{100000000s}};
    EXPECT_TRUE(h.connman->OpenOutboundConnection(name_target, false, SlotGrant{}, "peers.example:8000",
                                                  ConnectionType::MANUAL, false, std::nullopt));
    // Two addresses were found but one connect was made: the name counts as served once one of
    // them is connected.
    ASSERT_EQ(redirect.Destinations().size(), 1u);
    // Either address may have been picked, so the later log check uses the recorded one instead of
    // assuming an order.
    const CService first{redirect.Destinations()[0]};
    EXPECT_EQ(first.PortNumber(), 8000);
    EXPECT_TRUE(first == CService(test_addr::IPv4(1, 2, 3, 4), 8000) ||
                first == CService(test_addr::IPv4(1, 2, 3, 5), 8000));
    EXPECT_TRUE(h.connman->IsConnectedToName("peers.example:8000"));
    // The same name again is refused before any lookup or connect.
    const size_t lookups{lookup.calls.size()};
    EXPECT_FALSE(h.connman->OpenOutboundConnection(name_target, false, SlotGrant{}, "peers.example:8000",
                                                   ConnectionType::MANUAL, false, std::nullopt));
    EXPECT_EQ(lookup.calls.size(), lookups);
    // Another name whose addresses include the connected one: the whole name
    // connection ends once the connected address comes up, whatever the order.
    bool opened{false};
    for (int i = 0; i < 20 && !opened; ++i) {
        opened = h.connman->OpenOutboundConnection(name_target, false, SlotGrant{}, "again.example:8000",
                                                   ConnectionType::MANUAL, false, std::nullopt);
        if (opened) break;
    }
    // A lower bound, because the loop can meet the same refusal up to 20 times and log it each
    // time.
    EXPECT_GE(CountLogLines(log, "Not opening a connection to again.example:8000, already connected to " +
                                  first.FormatAddressPort()),
              1u);
    // A name that resolves to nothing, without a name proxy, connects nowhere.
    const size_t before{redirect.Destinations().size()};
    EXPECT_FALSE(h.connman->OpenOutboundConnection(name_target, false, SlotGrant{}, "nowhere.example",
                                                   ConnectionType::MANUAL, false, std::nullopt));
    EXPECT_EQ(redirect.Destinations().size(), before);
    g_name_lookup_allowed = saved_allowed;
    h.Stop();
}

TEST(OutboundConnectTest, ProxiesPerNetworkAndForNames)
{
    // The proxy's handlers fill requests while it serves connections, so the test takes the same
    // mutex before reading it.
    std::mutex mutex;
    std::vector<std::string> requests;
    // One handler for each expected connection, first the IPv4 target and then the name.
    FakeServer proxy{{AcceptingSocks5(mutex, requests), AcceptingSocks5(mutex, requests)}};
    test::ScopedLookupTable lookup;
    ConnmanHarness h;
    ASSERT_TRUE(h.Start(h.DefaultOptions()));
    const Proxy socks{LoopbackService(proxy.Port())};
    ASSERT_TRUE(SetNetworkProxy(NET_IPV4, socks));
    // The IPv4 proxy covers numeric targets and the hostname proxy covers names; both are set
    // because the two connections below take different routes.
    ASSERT_TRUE(SetHostnameProxy(socks));

    const CAddress target{Addr(1, 2, 3, 4, 8000)};
    ASSERT_TRUE(h.addrman.Add({target}, test_addr::IPv4(9, 9, 9, 9)));
    EXPECT_TRUE(h.connman->OpenOutboundConnection(target, false, SlotGrant{}, nullptr,
                                                  ConnectionType::OUTBOUND_FULL_RELAY, false, std::nullopt));
    // With a name proxy the node looks nothing up itself: the proxy gets the name.
    const CAddress name_target{CService{}, NODE_NONE, NodeSeconds{100000000s}};
    EXPECT_TRUE(h.connman->OpenOutboundConnection(name_target, false, SlotGrant{}, "seed.example:8111",
                                                  ConnectionType::ADDR_FETCH, false, std::nullopt));
    {
        std::lock_guard lock{mutex};
        // The order is fixed, since the second open starts after the first has returned.
        EXPECT_EQ(requests, (std::vector<std::string>{"1.2.3.4:8000", "seed.example:8111"}));
    }
    // A recorded call pairs the name with a flag telling whether a real lookup was permitted.
    // Calls with the flag false are accepted here, so the test does not demand an empty list.
    for (const auto& call : lookup.calls)
        EXPECT_FALSE(call.second) << call.first;
    EXPECT_EQ(Outbound(h).size(), 2u);
    h.Stop();
}

TEST(OutboundConnectTest, PrivateBroadcastNeverConnectsDirectly)
{
    RedirectedConnman r;
    auto& [peer, redirect, h] = r;
    ASSERT_TRUE(h.Start(h.DefaultOptions()));
    const CAddress target{Addr(1, 2, 3, 4, 8000)};
    ASSERT_TRUE(h.addrman.Add({target}, test_addr::IPv4(9, 9, 9, 9)));
    // No proxy is passed in, and this type of connection fails rather than fall back to a direct
    // one.
    EXPECT_FALSE(h.connman->OpenOutboundConnection(target, true, SlotGrant{}, nullptr,
                                                   ConnectionType::PRIVATE_BROADCAST, false, std::nullopt));
    EXPECT_TRUE(redirect.Destinations().empty());
    // The attempt is still recorded.
    const auto entries{h.addrman.ListEntries(false)};
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_GT(entries[0].first.nLastAttempt.time_since_epoch().count(), 0);
    h.Stop();
}

TEST(OutboundConnectTest, PeerClosingAfterTheV2GreetingIsRetriedWithV1InTheSameSlot)
{
    RedirectedConnman r{/*close_after_greeting=*/true};
    auto& [peer, redirect, h] = r;
    CConnman::Options o{h.DefaultOptions()};
    // The v2 service bit is set on our side here and on the target's address below, and the open
    // call asks for v2 with its true flag.
    o.local_services = NODE_P2P_V2;
    ASSERT_TRUE(h.Start(o));
    ConnectionSlots slots{1};
    ASSERT_TRUE(slots.try_acquire());
    const CAddress target{Addr(1, 2, 3, 4, 8000, static_cast<NodeServices>(FULL_SERVICES | NODE_P2P_V2))};
    ASSERT_TRUE(h.connman->OpenOutboundConnection(target, false, SlotGrant{slots}, nullptr,
                                                  ConnectionType::OUTBOUND_FULL_RELAY, true, std::nullopt));
    // The added-node thread serves the retry queue every two seconds.
    ASSERT_TRUE(WaitFor([&] { return redirect.Destinations().size() == 2; }, 15s));
    EXPECT_EQ(redirect.Destinations()[1], static_cast<const CService&>(target));
    // The size of 1 matters: it shows that the first connection has been removed and that the node
    // examined is the retry, which kept the original connection type.
    ASSERT_TRUE(WaitFor([&] {
        std::vector<PeerStats> stats;
        h.connman->CollectNodeStats(stats);
        return stats.size() == 1 && stats[0].transport_type == TransportProtocolType::V1 &&
               stats[0].connection_type == ConnectionType::OUTBOUND_FULL_RELAY;
    }));
    // The first connection carried a v2 key, not a v1 header.
    const auto greetings{peer.Greetings()};
    ASSERT_GE(greetings.size(), 1u);
    EXPECT_EQ(greetings[0].size(), 64u);
    // The slot travelled with the retry: it is still taken.
    EXPECT_FALSE(slots.try_acquire());
    // Stop has to come before slots goes out of scope, since the node still holds a grant on it;
    // the check that follows shows the unit came back.
    h.Stop();
    EXPECT_TRUE(slots.try_acquire());
}

TEST(OutboundConnectTest, NonceOfOwnConnectionsUntilTheirHandshake)
{
    std::mutex mutex;
    std::vector<std::string> requests;
    FakeServer proxy{{AcceptingSocks5(mutex, requests)}};
    RedirectedConnman r;
    auto& [peer, redirect, h] = r;
    ASSERT_TRUE(h.Start(h.DefaultOptions()));
    ASSERT_TRUE(h.connman->OpenOutboundConnection(Addr(1, 2, 3, 4, 8000), false, SlotGrant{}, nullptr,
                                                  ConnectionType::OUTBOUND_FULL_RELAY, false, std::nullopt));
    // A private-broadcast connection through an explicit proxy (loopback, so
    // not redirected: the redirect sends it to the fake peer, which is fine
    // for the nonce test as long as a node is created).
    const Proxy socks{LoopbackService(proxy.Port())};
    ASSERT_TRUE(h.connman->OpenOutboundConnection(Addr(1, 2, 3, 6, 8000), false, SlotGrant{}, nullptr,
                                                  ConnectionType::PRIVATE_BROADCAST, false, socks));
    uint64_t full_nonce{0};
    uint64_t private_nonce{0};
    // Kept after the callback for the null check alone; the node itself is reached again through
    // WithNodes.
    CNode* full{nullptr};
    h.WithNodes([&](const std::vector<CNode*>& nodes) {
        for (CNode* n : nodes) {
            if (n->m_connection_type == ConnectionType::PRIVATE_BROADCAST) private_nonce = n->m_local_nonce;
            if (n->m_connection_type == ConnectionType::OUTBOUND_FULL_RELAY) {
                full_nonce = n->m_local_nonce;
                full = n;
            }
        }
    });
    ASSERT_NE(full, nullptr);
    EXPECT_NE(full_nonce, private_nonce);
    EXPECT_FALSE(h.connman->NonceUnused(full_nonce));
    // NonceUnused passes over the private-broadcast connection, so its nonce counts as unused
    // while the connection is still open.
    EXPECT_TRUE(h.connman->NonceUnused(private_nonce));
    // Flipping the lowest bit gives a value that the full-relay node does not hold, so a near miss
    // must not match.
    EXPECT_TRUE(h.connman->NonceUnused(full_nonce ^ 1));
    h.WithNodes([&](const std::vector<CNode*>& nodes) {
        for (CNode* n : nodes) {
            // Setting the flag by hand stands for a finished handshake; from then on the nonce is
            // no longer matched.
            if (n->m_local_nonce == full_nonce) n->m_handshake_done = true;
        }
    });
    EXPECT_TRUE(h.connman->NonceUnused(full_nonce));
    h.Stop();
}

TEST(OutboundConnectTest, AddressRepliesComeFromThePerNetworkCache)
{
    RedirectedConnman r;
    auto& [peer, redirect, h] = r;
    ASSERT_TRUE(h.Start(h.DefaultOptions()));
    std::vector<CAddress> known;
    for (uint8_t i = 1; i <= 50; ++i)
        known.push_back(Addr(20, i, 1, 1, 8000));
    ASSERT_TRUE(h.addrman.Add(known, test_addr::IPv4(9, 9, 9, 9)));
    ASSERT_TRUE(h.connman->OpenOutboundConnection(Addr(1, 2, 3, 4, 8000), false, SlotGrant{}, nullptr,
                                                  ConnectionType::OUTBOUND_FULL_RELAY, false, std::nullopt));
    h.WithNodes([&](const std::vector<CNode*>& nodes) {
        // A failed ASSERT in a lambda leaves the lambda alone. Those here stand before the mock
        // clock is set, so they cannot skip its reset.
        ASSERT_EQ(nodes.size(), 1u);
        const auto first{h.connman->CachedAddressReply(*nodes[0], 10, 100)};
        EXPECT_EQ(first.size(), 10u);
        // Another maximum within the expiry: the same list.
        const auto second{h.connman->CachedAddressReply(*nodes[0], 40, 100)};
        // Ten again although 40 were allowed: the first reply is reused whole, which the loop
        // checks entry by entry.
        ASSERT_EQ(second.size(), first.size());
        for (size_t i = 0; i < first.size(); ++i)
            EXPECT_EQ(static_cast<const CService&>(second[i]), static_cast<const CService&>(first[i]));
        // After the longest expiry the entry is refilled with the new maximum.
        SetMockTime(std::chrono::duration_cast<std::chrono::seconds>(NodeClock::now().time_since_epoch()) + 28h);
        // With 50 addresses known, the figure of 40 comes from the maximum and not from a shortage
        // of entries.
        EXPECT_EQ(h.connman->CachedAddressReply(*nodes[0], 40, 100).size(), 40u);
        // Zero switches back to the real clock for the tests that follow.
        SetMockTime(0s);
    });
    h.Stop();
}

// One row of the upload table: the target in bytes, then the bytes and seconds expected to be
// left.
struct UploadCase
{
    uint64_t target;
    uint64_t bytes_left;
    int64_t time_left;
};

TEST(OutboundConnectTest, UploadFiguresWithoutTraffic)
{
    // Without a target both figures are 0, which here does not mean a budget that is used up. A
    // target of 5000000 with nothing sent leaves the full 5000000 bytes and a whole cycle of 86400
    // seconds, one day.
    for (const UploadCase c : {UploadCase{0, 0, 0}, UploadCase{5000000, 5000000, 86400}}) {
        ConnmanHarness h;
        CConnman::Options o{h.DefaultOptions()};
        o.upload_target = c.target;
        // The options are applied without Start, so the figures follow from the target alone.
        h.connman->ApplyOptions(o);
        EXPECT_EQ(h.connman->UploadBytesLeft(), c.bytes_left);
        EXPECT_EQ(h.connman->UploadCycleTimeLeft().count(), c.time_left);
    }
}
