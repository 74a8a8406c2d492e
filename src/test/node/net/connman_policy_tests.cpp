/*
 * Checks which peers the connection manager chooses by itself: full-relay and block-relay targets,
 * feelers and extra peers on timers, anchors, seed nodes, listed and added nodes, DNS and fixed
 * seeds, and private broadcast. The threaded tests prepare addresses and options, call Start and
 * poll with WaitFor, because connections are made on other threads. Timers are reached by moving
 * the mock clock, while the DNS retry test passes times in directly. Reachable networks, the
 * lookup permission and the options set by name are shared between tests, so those that change
 * them set them back.
 */
#include <node/net/connman.h>

#include <common/chainparams/chainparams.h>
#include <common/net/lookup.h>
#include <node/net/addrdb.h>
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

CAddress Addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return PublicAddr(a, b, c, d); }

// Builds a 32-byte onion address from one number. Byte i has the high digit (fill + i) % 16 and
// the low digit fill % 16, so fill 1 gives 11, 21, 31 and so on. Fills that differ modulo 16 give
// different addresses.
CAddress Onion(uint8_t fill, uint16_t port = 8000)
{
    std::string hex;
    for (int i = 0; i < 32; ++i)
        hex += "0123456789abcdef"[(fill + i) % 16], hex += "0123456789abcdef"[fill % 16];
    return CAddress{CService{test_addr::FromBytes(CNetAddr::TORV3, hex), port}, FULL_SERVICES, AddrManNow() - 1h};
}

// A snapshot: nodes may come or go right after it, so the tests wrap it in WaitFor while a count
// is still changing.
size_t CountType(ConnmanHarness& h, ConnectionType type)
{
    size_t n{0};
    h.WithNodes([&](const std::vector<CNode*>& nodes) {
        n = static_cast<size_t>(
            std::ranges::count_if(nodes, [&](const CNode* node) { return node->m_connection_type == type; }));
    });
    return n;
}

// Returns copies of address and port, which stay valid after the nodes are gone, in the order of
// the node list.
std::vector<CService> AddressesOfType(ConnmanHarness& h, ConnectionType type)
{
    std::vector<CService> out;
    h.WithNodes([&](const std::vector<CNode*>& nodes) {
        for (const CNode* node : nodes) {
            if (node->m_connection_type == type) out.push_back(node->m_address);
        }
    });
    return out;
}

// NodeClock follows the mock time once that is set, so repeated SetMockTime(Now() + 1h) calls add
// up: three of them move the clock three hours.
std::chrono::seconds Now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(NodeClock::now().time_since_epoch());
}

/** Waits until the outbound thread has finished `passes` whole passes that
 *  began after the call. */
bool WaitForPasses(ConnmanHarness& h, uint64_t passes)
{
    const uint64_t start{h.connman->OpenConnectionPasses()};
    // The extra 1 covers a pass already under way when start was read. With start 7 and passes 3
    // the wait is for 11: pass 8 may have begun before the call, while 9, 10 and 11 began after
    // it.
    return WaitFor([&] { return h.connman->OpenConnectionPasses() >= start + passes + 1; }, 30s);
}

/** Mock time for one test, switched off again at its end. */
struct ScopedMockTime
{
    explicit ScopedMockTime(std::chrono::seconds t) { SetMockTime(t); }
    // Done in the destructor so that a failed ASSERT, which leaves the test early, still restores
    // the real clock.
    ~ScopedMockTime() { SetMockTime(0s); }
};

} // namespace

TEST(OutboundPolicyTest, FillsTheTargetsThenTheTimersAddFeelersExtraAndNetworkPeers)
{
    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::NET);
    // Freezing the clock at the present keeps mocked timers from coming due while the targets
    // fill; from here time moves by explicit jumps.
    ScopedMockTime mock{Now()};
    RedirectedConnman r;
    auto& [peer, redirect, h] = r;
    CConnman::Options o{h.DefaultOptions()};
    o.use_address_manager = true;
    o.peer_timeout = 1000000; // the mocked jumps must not end the idle test peers
    std::vector<CAddress> known;
    for (uint8_t i = 1; i <= 60; ++i)
        known.push_back(Addr(30, i, 1, 1));
    ASSERT_TRUE(h.addrman.Add(known, test_addr::IPv4(9, 9, 9, 9)));
    ASSERT_TRUE(h.Start(o));

    // Eight full-relay and two block-relay-only peers are the targets, which makes the ten
    // destinations counted below.
    ASSERT_TRUE(WaitFor([&] {
        return CountType(h, ConnectionType::OUTBOUND_FULL_RELAY) == 8 &&
               CountType(h, ConnectionType::BLOCK_RELAY_ONLY) == 2;
    }, 30s));
    // Every automatic peer is in a network group of its own.
    std::set<std::vector<unsigned char>> groups;
    for (const CService& s : redirect.Destinations())
        groups.insert(h.netgroup.NetGroupOf(s));
    // The set drops duplicates, so equal sizes mean that no two destinations shared a group.
    EXPECT_EQ(groups.size(), redirect.Destinations().size());
    // With the targets met and no timer due, passes open nothing.
    ASSERT_TRUE(WaitForPasses(h, 3));
    EXPECT_EQ(redirect.Destinations().size(), 10u);
    EXPECT_FALSE(LogHas(log, "Making feeler connection to"));

    SetMockTime(Now() + 1h);
    ASSERT_TRUE(WaitFor([&] { return LogHas(log, "Making feeler connection to"); }, 10s));
    ASSERT_TRUE(WaitFor([&] { return CountType(h, ConnectionType::FEELER) == 1; }));
    // The jump brought a feeler and not a third block-relay-only peer; extra peers of that kind
    // are not started until further down.
    EXPECT_EQ(CountType(h, ConnectionType::BLOCK_RELAY_ONLY), 2u);
    // The peer manager ends a feeler after its handshake; its slot is the
    // one that the extra connections below use.
    h.WithNodes([&](const std::vector<CNode*>& nodes) {
        for (CNode* n : nodes) {
            if (n->m_connection_type == ConnectionType::FEELER) n->m_marked_for_disconnect = true;
        }
    });
    ASSERT_TRUE(WaitFor([&] { return CountType(h, ConnectionType::FEELER) == 0; }));

    // The peer manager would end every feeler after its handshake.
    const auto end_feelers = [&] {
        h.WithNodes([&](const std::vector<CNode*>& nodes) {
            for (CNode* n : nodes) {
                if (n->m_connection_type == ConnectionType::FEELER) n->m_marked_for_disconnect = true;
            }
        });
    };
    const auto has_v6_full = [&] {
        const auto full{AddressesOfType(h, ConnectionType::OUTBOUND_FULL_RELAY)};
        return std::ranges::any_of(full, [](const CService& s) { return s.EffectiveNetwork() == NET_IPV6; });
    };

    // IPv6 has addresses now and no outbound peer: one network-specific peer.
    std::vector<CAddress> v6;
    for (int i = 1; i <= 5; ++i) {
        // The first 32 hex digits are kept, so i = 3 gives 2a01:1430::. The varying digit falls in
        // the first 32 bits, which puts the five addresses in different /32 ranges.
        const std::string hex{"2a0114" + std::string(1, "0123456789"[i]) + "0000000000000000000000000000001"};
        v6.emplace_back(CService{test_addr::IPv6(hex.substr(0, 32)), 8000}, FULL_SERVICES, AddrManNow() - 1h);
    }
    ASSERT_TRUE(h.addrman.Add(v6, test_addr::IPv4(9, 9, 9, 9)));
    SetMockTime(Now() + 1h);
    // A feeler may come due first and take the shared slot, so each poll ends the feelers until
    // the IPv6 peer gets through.
    ASSERT_TRUE(WaitFor([&] {
        end_feelers();
        return LogHas(log, "Making network specific connection to") && has_v6_full();
    }, 15s));
    EXPECT_TRUE(LogHas(log, "on ipv6."));
    // Eight from the target plus the IPv6 one: the network-specific peer comes on top instead of
    // replacing another.
    EXPECT_EQ(CountType(h, ConnectionType::OUTBOUND_FULL_RELAY), 9u);
    // The peer manager would evict that extra full-relay peer again.
    h.WithNodes([&](const std::vector<CNode*>& nodes) {
        for (CNode* n : nodes) {
            if (n->m_address.EffectiveNetwork() == NET_IPV6) n->m_marked_for_disconnect = true;
        }
    });
    ASSERT_TRUE(WaitFor([&] { return !has_v6_full(); }));

    // Until this call the block-relay-only count stayed at two, even after a timer jump.
    h.connman->StartExtraBlockRelayPeers();
    SetMockTime(Now() + 1h);
    ASSERT_TRUE(WaitFor([&] {
        end_feelers();
        return CountType(h, ConnectionType::BLOCK_RELAY_ONLY) == 3;
    }, 15s));

    // At a clean stop at most two block-relay-only peers become anchors.
    const std::vector<CService> block{AddressesOfType(h, ConnectionType::BLOCK_RELAY_ONLY)};
    ASSERT_GE(block.size(), 3u);
    // The anchors file is written during Stop, so it is read afterwards, whereas the list of peers
    // had to be taken while they were connected.
    h.Stop();
    const std::vector<CAddress> anchors{ReadAnchors(gArgs.GetNetworkDataDir() / "anchors.dat")};
    ASSERT_EQ(anchors.size(), 2u);
    // Which two of the three are kept is left open; an anchor just has to be one of them.
    for (const CAddress& a : anchors)
        EXPECT_NE(std::ranges::find(block, static_cast<const CService&>(a)), block.end());
    GetGlobalLogger().DisableCategory(KzLog::NET);
}

TEST(OutboundPolicyTest, AnchorsAndSeedNodesComeFirst)
{
    LogCapture log;
    test::ScopedLookupTable lookup;
    lookup.table["seed1.example"] = {test_addr::IPv4(1, 9, 9, 9)};
    const bool saved_allowed{g_name_lookup_allowed};
    g_name_lookup_allowed = true;
    RedirectedConnman r;
    auto& [peer, redirect, h] = r;
    const fs::path anchors_path{gArgs.GetNetworkDataDir() / "anchors.dat"};
    const std::vector<CAddress> anchors{Addr(44, 1, 1, 1), Addr(45, 1, 1, 1)};
    // The file has to exist before Start, which reads it.
    DumpAnchors(anchors_path, anchors);
    ASSERT_TRUE(std::filesystem::exists(anchors_path));
    CConnman::Options o{h.DefaultOptions()};
    o.use_address_manager = true;
    o.seed_nodes = {"seed1.example:8000"};
    ASSERT_TRUE(h.Start(o));
    // Read and deleted at start: a run that is killed leaves no anchors.
    EXPECT_FALSE(std::filesystem::exists(anchors_path));

    // Nothing was put in the address manager, so these two peers come from the anchors file.
    ASSERT_TRUE(WaitFor([&] { return CountType(h, ConnectionType::BLOCK_RELAY_ONLY) == 2; }, 15s));
    std::vector<CService> block{AddressesOfType(h, ConnectionType::BLOCK_RELAY_ONLY)};
    std::sort(block.begin(), block.end());
    EXPECT_EQ(block, (std::vector<CService>{anchors[0], anchors[1]}));
    EXPECT_TRUE(LogHas(log, "Empty addrman, adding seednode (seed1.example:8000) to addrfetch"));
    // The log line tells that the seed node was queued; this waits for the connection that the
    // queue leads to.
    ASSERT_TRUE(WaitFor([&] { return CountType(h, ConnectionType::ADDR_FETCH) == 1; }, 10s));
    EXPECT_EQ(AddressesOfType(h, ConnectionType::ADDR_FETCH), std::vector<CService>{CService(test_addr::IPv4(1, 9, 9, 9), 8000)});
    g_name_lookup_allowed = saved_allowed;
    h.Stop();
}

TEST(OutboundPolicyTest, ConnectListOnlyOpensTheListedDestinations)
{
    RedirectedConnman r;
    auto& [peer, redirect, h] = r;
    // Known addresses that automatic selection could use; with a connect list neither may appear
    // among the destinations.
    ASSERT_TRUE(h.addrman.Add({Addr(30, 1, 1, 1), Addr(31, 1, 1, 1)}, test_addr::IPv4(9, 9, 9, 9)));
    CConnman::Options o{h.DefaultOptions()};
    o.connect_targets = {"7.7.7.7:8000", "7.7.7.8:8000"};
    ASSERT_TRUE(h.Start(o));
    ASSERT_TRUE(WaitFor([&] { return CountType(h, ConnectionType::MANUAL) == 2; }, 10s));
    // Further rounds over the list open nothing else.
    ASSERT_TRUE(WaitForPasses(h, 2));
    std::vector<CService> dests{redirect.Destinations()};
    std::sort(dests.begin(), dests.end());
    EXPECT_EQ(dests, (std::vector<CService>{CService(test_addr::IPv4(7, 7, 7, 7), 8000),
                                            CService(test_addr::IPv4(7, 7, 7, 8), 8000)}));
    h.Stop();
}

TEST(SeedsTest, AddedNodesAreDeduplicatedConnectedAndReported)
{
    RedirectedConnman r;
    auto& [peer, redirect, h] = r;
    // An entry without a port gets the network's default one, so the first two spellings below
    // name the same destination.
    const uint16_t port{GetChainParams().DefaultPort()};
    EXPECT_TRUE(h.connman->AddManualNode({"1.2.3.4", false}));
    EXPECT_FALSE(h.connman->AddManualNode({"1.2.3.4:" + std::to_string(port), false}));
    // Another port on the same address makes a separate entry.
    EXPECT_TRUE(h.connman->AddManualNode({"1.2.3.4:9", false}));
    EXPECT_TRUE(h.connman->AddManualNode({"unresolvable.example", false}));
    // The changed flag does not make a new entry: the name decides, even when it does not resolve.
    EXPECT_FALSE(h.connman->AddManualNode({"unresolvable.example", true}));
    EXPECT_TRUE(h.connman->RemoveManualNode("unresolvable.example"));
    EXPECT_FALSE(h.connman->RemoveManualNode("unresolvable.example"));
    EXPECT_TRUE(h.connman->RemoveManualNode("1.2.3.4:9"));
    EXPECT_TRUE(h.connman->IsAddedNodeAddress(CAddress{CService{test_addr::IPv4(1, 2, 3, 4), 8000}, NODE_NONE}));

    // Three entries were accepted and two removed again, so one node is left to open.
    ASSERT_TRUE(h.Start(h.DefaultOptions()));
    ASSERT_TRUE(WaitFor([&] { return CountType(h, ConnectionType::MANUAL) == 1; }, 10s));
    EXPECT_EQ(redirect.Destinations(), std::vector<CService>{CService(test_addr::IPv4(1, 2, 3, 4), port)});
    // False asks for the nodes that are not connected, true for the connected ones as well, so the
    // single connected entry shows up in the second list alone.
    EXPECT_TRUE(h.connman->AddedNodeStatuses(false).empty());
    const auto all{h.connman->AddedNodeStatuses(true)};
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].connected);
    EXPECT_FALSE(all[0].inbound);
    EXPECT_EQ(all[0].resolved, CService(test_addr::IPv4(1, 2, 3, 4), port));
    h.Stop();

    // From 24 entries on, the list is no longer searched.
    ConnmanHarness big;
    for (int i = 0; i < 24; ++i)
        ASSERT_TRUE(big.connman->AddManualNode({"9.9.9." + std::to_string(i), false}));
    EXPECT_FALSE(big.connman->IsAddedNodeAddress(CAddress{CService{test_addr::IPv4(9, 9, 9, 0), 8000}, NODE_NONE}));
    ASSERT_TRUE(big.connman->RemoveManualNode("9.9.9.23"));
    EXPECT_TRUE(big.connman->IsAddedNodeAddress(CAddress{CService{test_addr::IPv4(9, 9, 9, 0), 8000}, NODE_NONE}));
}

TEST(SeedsTest, DnsSeedsAnswerFromTheLookupTable)
{
    test::ScopedLookupTable lookup;
    std::vector<CNetAddr> many;
    // Forty answers, more than are taken from one seed, so that the limit shows below as 32 stored
    // addresses.
    for (uint8_t i = 1; i <= 40; ++i)
        many.push_back(test_addr::IPv4(50, i, 1, 1));
    const auto main_params{CChainParams::MakeMain({})};
    const std::vector<std::string> seeds{main_params->SeedHostNames()};
    ASSERT_GE(seeds.size(), 2u);
    // The lookup asks for the seed's name with x9. in front. The other seeds get no table entry
    // and so no answer.
    lookup.table["x9." + seeds[0]] = many;
    // The harness receives a plain pointer, so main_params is declared before it and destroyed
    // after it.
    ConnmanHarness h{main_params.get()};
    ConnmanHarness::SetOption("-dnsseed", "1");
    EXPECT_TRUE(h.connman->DnsSeedingEnabled());
    ASSERT_TRUE(h.Start(h.DefaultOptions()));
    // An empty address manager queries every seed at once.
    ASSERT_TRUE(WaitFor([&] { return h.connman->AddrFetchQueue().size() == seeds.size() - 1; }, 10s));
    EXPECT_EQ(h.addrman.Count(), 32u);
    std::vector<std::string> queued{h.connman->AddrFetchQueue()};
    std::ranges::sort(queued);
    // The first seed answered and is not queued; the others fall back to the address-fetch queue.
    std::vector<std::string> expected{seeds.begin() + 1, seeds.end()};
    std::ranges::sort(expected);
    EXPECT_EQ(queued, expected);
    std::set<std::string> asked;
    for (const auto& [name, allowed] : lookup.calls) {
        // The opposite of the proxy case: seeding needs a real lookup, so the flag must be true.
        // The set then counts different names, and a seed that was never asked would make it too
        // small.
        EXPECT_TRUE(allowed);
        asked.insert(name);
    }
    EXPECT_EQ(asked.size(), seeds.size());
    for (const auto& [info, slot] : h.addrman.ListEntries(false)) {
        // A DNS answer carries addresses alone, so services and port are filled in on this side.
        EXPECT_EQ(info.m_services, NODE_NETWORK | NODE_WITNESS | NODE_P2P_V2);
        EXPECT_EQ(info.PortNumber(), main_params->DefaultPort());
    }
    h.Stop();
    ConnmanHarness::SetOption("-dnsseed", "0");

    // Only the main network serves retry requests.
    ConnmanHarness regtest;
    ConnmanHarness::SetOption("-dnsseed", "1");
    EXPECT_FALSE(regtest.connman->DnsSeedingEnabled());
    ConnmanHarness::SetOption("-dnsseed", "0");
}

TEST(SeedsTest, FixedSeedsAfterTheDelayForEmptyReachableNetworksOnly)
{
    LogCapture log;
    const auto params{CChainParams::MakeTestNet({})};
    const std::vector<CAddress> all{ConvertSeeds(params->FixedSeedData())};
    ASSERT_FALSE(all.empty());
    ConnmanHarness h{params.get()};
    // The start time is an argument of the call, so shifting it back simulates the delay without
    // any waiting.
    const auto start{std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch())};
    const std::unordered_set<Network> only_v4{NET_IPV4};
    // Not yet: DNS seeds are on and the delay has not passed.
    EXPECT_FALSE(h.connman->MaybeAddFixedSeeds(true, true, start, only_v4));
    // More than the delay has passed, but with no network to fill there is nothing to add.
    EXPECT_FALSE(h.connman->MaybeAddFixedSeeds(true, true, start - 61s, {}));
    EXPECT_TRUE(h.connman->MaybeAddFixedSeeds(true, true, start - 61s, only_v4));
    // The expected number is counted from the seed data itself, so the check does not depend on
    // the length of the list.
    const size_t v4{static_cast<size_t>(std::ranges::count_if(
        all, [](const CAddress& a) { return a.EffectiveNetwork() == NET_IPV4; }))};
    EXPECT_TRUE(LogHas(log, "Added " + std::to_string(v4) + " fixed seeds from reachable networks."));
    EXPECT_EQ(h.addrman.Count(NET_IPV6), 0u);
    EXPECT_EQ(h.addrman.Count(NET_ONION), 0u);
    // Without DNS seeds, seed nodes and added nodes they come at once.
    ConnmanHarness at_once{params.get()};
    // A fresh harness is used, since the first one now has IPv4 addresses. The first argument says
    // that DNS seeds are off, which lifts the delay.
    EXPECT_TRUE(at_once.connman->MaybeAddFixedSeeds(false, true, start, only_v4));
    ConnmanHarness with_added{params.get()};
    ASSERT_TRUE(with_added.connman->AddManualNode({"1.2.3.4", false}));
    // One added node is enough to bring the delay back.
    EXPECT_FALSE(with_added.connman->MaybeAddFixedSeeds(false, true, start, only_v4));

    std::vector<uint8_t> cut{params->FixedSeedData()};
    ASSERT_GT(cut.size(), 3u);
    // Without its last byte the data ends inside a record, and the reader has to throw rather than
    // return a partial address.
    cut.pop_back();
    try {
        ConvertSeeds(cut);
        ADD_FAILURE() << "a record cut short was accepted";
    } catch (const std::ios_base::failure& e) {
        EXPECT_NE(std::string{e.what()}.find("SpanReader::read(): end of data"), std::string::npos);
    }
}

TEST(PrivateBroadcastConnectionTest, OnlyOnionUntilTorWorkedAndWithinTheCount)
{
    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::PRIVATEBROADCAST);
    std::mutex mutex;
    std::vector<std::string> names;
    // Three handlers for two expected connections: a surplus third would be accepted and recorded,
    // and the count of names would show it.
    FakeServer proxy{{AcceptingSocks5(mutex, names), AcceptingSocks5(mutex, names), AcceptingSocks5(mutex, names)}};
    ASSERT_TRUE(SetNetworkProxy(NET_ONION, Proxy{LoopbackService(proxy.Port())}));
    g_reachable_networks.Remove(NET_I2P);
    ConnmanHarness h;
    // The IPv4 entries make the choice of onion a decision and not a lack of other addresses.
    std::vector<CAddress> known{Addr(30, 1, 1, 1), Addr(31, 1, 1, 1), Addr(32, 1, 1, 1)};
    for (uint8_t i = 1; i <= 3; ++i)
        known.push_back(Onion(i));
    ASSERT_TRUE(h.addrman.Add(known, test_addr::IPv4(9, 9, 9, 9)));
    ASSERT_EQ(h.addrman.Count(NET_ONION), 3u);

    // Before any onion peer took our "verack", only onion is a candidate.
    std::optional<Proxy> override_proxy;
    // One pick could be onion by chance, so the choice is repeated 50 times.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(h.connman->PickPrivateBroadcastNetwork(override_proxy), NET_ONION);
        EXPECT_FALSE(override_proxy);
    }
    ConnmanHarness::SetOption("-privatebroadcast", "1");
    ASSERT_TRUE(h.Start(h.DefaultOptions()));
    h.connman->AddPrivateBroadcastPending(2);
    ASSERT_TRUE(WaitFor([&] { return CountType(h, ConnectionType::PRIVATE_BROADCAST) == 2; }, 15s));
    ASSERT_TRUE(WaitFor([&] { return h.connman->PrivateBroadcastPending() == 0; }));
    // A count that has reached two could still grow; the pause gives an extra connection time to
    // show up.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(CountType(h, ConnectionType::PRIVATE_BROADCAST), 2u);
    {
        std::lock_guard lock{mutex};
        ASSERT_EQ(names.size(), 2u);
        for (const std::string& n : names)
            EXPECT_NE(n.find(".onion:"), std::string::npos) << n;
    }
    EXPECT_TRUE(LogHas(log, "remaining connections to open: 0"));

    // A "verack" to an outbound onion peer proves the proxy: IPv4 through it.
    h.WithNodes([&](const std::vector<CNode*>& nodes) {
        CSerializedNetMsg verack;
        verack.msg_type = "verack";
        // The open nodes are the two onion connections, so the first one serves as well as the
        // other.
        h.connman->PushMessage(nodes[0], std::move(verack));
    });
    bool saw_ipv4{false};
    // IPv4 has become one candidate among others, so up to 200 picks are made until it turns up.
    for (int i = 0; i < 200 && !saw_ipv4; ++i) {
        const auto net{h.connman->PickPrivateBroadcastNetwork(override_proxy)};
        if (net == NET_IPV4) {
            saw_ipv4 = true;
            ASSERT_TRUE(override_proxy);
            // The override is the onion proxy, so an IPv4 connection would leave through it as
            // well.
            EXPECT_EQ(override_proxy->address, LoopbackService(proxy.Port()));
        }
    }
    EXPECT_TRUE(saw_ipv4);

    // Neither Tor nor I2P reachable: a warning and nothing opened.
    g_reachable_networks.Remove(NET_ONION);
    h.connman->AddPrivateBroadcastPending(1);
    ASSERT_TRUE(WaitFor([&] {
        return LogHas(log, "Unable to open -privatebroadcast connections: neither Tor nor I2P is reachable");
    }));
    EXPECT_EQ(CountType(h, ConnectionType::PRIVATE_BROADCAST), 2u);
    h.Stop();
    ConnmanHarness::SetOption("-privatebroadcast", "0");
    // The set of reachable networks is shared, so both networks are put back for the tests that
    // follow.
    g_reachable_networks.Add(NET_ONION);
    g_reachable_networks.Add(NET_I2P);
    GetGlobalLogger().DisableCategory(KzLog::PRIVATEBROADCAST);
}

TEST(OutboundPolicyTest, DnsRetryRequestsBackOffAndRestart)
{
    LogCapture log;
    ConnmanHarness h;
    // The check takes the time as an argument, so minutes of back-off are stepped through without
    // waiting and without Start.
    const auto t0{std::chrono::steady_clock::now()};
    CConnman::DnsRetryState state{t0 + 60s, 60s, false};
    // One second before the due time nothing is requested; at exactly t0 + 60s the check is due.
    h.connman->DnsRetryCheck(state, t0 + 59s);
    EXPECT_FALSE(h.connman->DnsRetryRequested());
    h.connman->DnsRetryCheck(state, t0 + 60s);
    EXPECT_TRUE(h.connman->DnsRetryRequested());
    EXPECT_EQ(CountLogLines(log, "Retrying DNS seed address fetches: no established automatic outbound peers"), 1u);
    // The interval doubles first and then sets the next check: 60 + 120 = 180.
    EXPECT_EQ(state.interval, 120s);
    EXPECT_EQ(state.next_check, t0 + 180s);
    // A request the DNS thread has not served yet is not repeated, and the
    // interval does not grow.
    h.connman->DnsRetryCheck(state, t0 + 180s);
    EXPECT_EQ(state.interval, 120s);
    // The schedule still moves on by the unchanged interval, 180 + 120 = 300.
    EXPECT_EQ(state.next_check, t0 + 300s);
    EXPECT_EQ(CountLogLines(log, "Retrying DNS seed address fetches"), 1u);
    // The interval never exceeds 900 s.
    state.interval = 600s;
    // A new harness has no request outstanding, so the interval may grow again: 600 doubled is
    // 1200, which is cut to 900.
    ConnmanHarness fresh;
    fresh.connman->DnsRetryCheck(state, t0 + 300s);
    EXPECT_EQ(state.interval, 900s);
    // With the network switched off the back-off starts again at 60 s.
    fresh.connman->SetNetworkActive(false);
    // The long interval put the next check well past 400 s, yet this call has an effect: an
    // inactive network is dealt with before the due time is considered. The new check lies at 400
    // + 60 = 460.
    fresh.connman->DnsRetryCheck(state, t0 + 400s);
    EXPECT_EQ(state.interval, 60s);
    EXPECT_EQ(state.next_check, t0 + 460s);
}
