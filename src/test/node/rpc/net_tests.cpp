#include <node/rpc/net.h>

#include <common/chainparams/selection.h>
#include <common/rpc/request.h>
#include <node/interfaces/node_context.h>
#include <common/net/lookup.h>
#include <common/net/subnet.h>
#include <node/net/addrman.h>
#include <node/net/banman.h>
#include <node/net/connman.h>
#include <node/net/netgroup.h>
#include <node/rpc/server.h>
#include <test/fixtures/chain_interface_node.h>
#include <test/fixtures/address_builders.h>
#include <test/fixtures/context_peerman.h>
#include <test/fixtures/log_capture.h>
#include <util/names/chaintype.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Names(const UniValue& array)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < array.size(); ++i)
        out.push_back(array[i].get_str());
    return out;
}

TEST(ServiceNamesArray, NamesEverySetBitInBitOrder)
{
    struct Case
    {
        uint64_t flags;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases{
        {0, {}},
        {0x409, {"NETWORK", "WITNESS", "NETWORK_LIMITED"}},
        {0xc09, {"NETWORK", "WITNESS", "NETWORK_LIMITED", "P2P_V2"}},
        {0x44, {"BLOOM", "COMPACT_FILTERS"}},
        // Unknown bits keep their place among the known ones.
        {(uint64_t{1} << 24) | 0x801, {"NETWORK", "P2P_V2", "UNKNOWN[2^24]"}},
        {uint64_t{1} << 63, {"UNKNOWN[2^63]"}},
        {0x2, {"UNKNOWN[2^1]"}},
    };
    for (const Case& c : cases) {
        const UniValue array{ServiceNamesArray(c.flags)};
        EXPECT_TRUE(array.is_array());
        EXPECT_EQ(Names(array), c.names) << c.flags;
    }
}

/** A node context with an address manager and a connection manager that
 *  is never started: the upload accounting is driven by hand under mock
 *  time, and getnettotals runs through its table entry. */
void EnsureNetworkCommands()
{
    static std::once_flag once;
    std::call_once(once, [] { AppendNetworkRPCCommands(g_rpc_table); });
}

UniValue CallNetworkCommand(const std::string& name, node::NodeContext& context)
{
    JSONRPCRequest request;
    request.method_name = name;
    request.params = UniValue{UniValue::JARR};
    request.context = &context;
    UniValue result;
    const CRPCCommand& command{*g_rpc_table.Commands().at(name).front()};
    if (!command.handler(request, result, true)) throw std::runtime_error{"command declined"};
    return result;
}

// getpeerinfo copies the node list and then asks the peer manager for each
// node's state; a node whose state went away in between is left out. Here
// the peer manager is told of one of two connected nodes only, which stands
// for the other one having gone after the copy.
TEST(GetPeerInfo, ANodeWithoutPeerStateIsLeftOut)
{
    EnsureNetworkCommands();
    test_chainiface::InterfaceNode chain;
    ContextPeerManager peerman{chain.Context()};
    ConnmanHarness& net{peerman.net};
    ASSERT_TRUE(net.Start(net.DefaultOptions()));
    TestPeer first{net.port, /*v2=*/false};
    TestPeer second{net.port, /*v2=*/false};
    ASSERT_TRUE(WaitFor([&] { return net.InboundCount() == 2; }));
    NodeId known{-1};
    NodeId unknown{-1};
    net.WithNodes([&](std::vector<CNode*>& nodes) {
        ASSERT_EQ(nodes.size(), 2u);
        peerman.Get().InitializeNode(*nodes[0], NODE_NONE);
        known = nodes[0]->m_id;
        unknown = nodes[1]->m_id;
    });
    node::NodeContext& context{chain.Context()};
    context.connman = std::move(net.connman);
    const UniValue peers{CallNetworkCommand("getpeerinfo", context)};
    net.connman = std::move(context.connman);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0]["id"].read_int<int64_t>(), known);
    EXPECT_NE(known, unknown);
    net.WithNodes([&](std::vector<CNode*>& nodes) {
        for (CNode* node : nodes) {
            if (node->m_id == known) peerman.Get().FinalizeNode(*node);
        }
    });
    net.Stop();
}

//! A regtest context's group manager without an ASMap, deterministic address
//! tables and a connection manager over them, not started.
void MakeAddressTablesAndConnman(node::NodeContext& node)
{
    node.netgroupman = std::make_unique<NetGroupManager>(std::span<const std::byte>{}, std::vector<std::byte>{});
    node.addrman = std::make_unique<AddrMan>(*node.netgroupman, /*deterministic=*/true, 0);
    node.connman = std::make_unique<CConnman>(1, 2, *node.addrman, *node.netgroupman, GetChainParams(), true,
                                              std::make_shared<CThreadInterrupt>());
}

class UploadCycleTest : public ::testing::Test
{
protected:
    static constexpr uint64_t TARGET{500000000};
    static constexpr int64_t START{1700000000};
    static constexpr int64_t CYCLE{86400};
    //! The reserve kept for recent blocks per whole 10 minutes left.
    static constexpr uint64_t RESERVE_PER_10_MIN{4000000};

    void SetUp() override
    {
        SelectChainParams(ChainType::Regtest);
        MakeAddressTablesAndConnman(m_node);
        CConnman::Options options;
        options.upload_target = TARGET;
        m_node.connman->ApplyOptions(options);
        EnsureNetworkCommands();
        SetMockTime(std::chrono::seconds{START});
    }
    void TearDown() override
    {
        SetMockTime(std::chrono::seconds{0});
        m_node.connman.reset();
        m_node.addrman.reset();
        m_node.netgroupman.reset();
    }

    UniValue Totals() { return CallNetworkCommand("getnettotals", m_node); }

    struct Upload
    {
        bool target_reached;
        bool serve_historical_blocks;
        int64_t bytes_left_in_cycle;
        int64_t time_left_in_cycle;
    };
    void ExpectUpload(const Upload& expected)
    {
        const UniValue totals{Totals()};
        const UniValue& upload{totals["uploadtarget"]};
        EXPECT_EQ(upload["timeframe"].read_int<int64_t>(), CYCLE);
        EXPECT_EQ(upload["target"].read_int<int64_t>(), static_cast<int64_t>(TARGET));
        EXPECT_EQ(upload["target_reached"].read_bool(), expected.target_reached);
        EXPECT_EQ(upload["serve_historical_blocks"].read_bool(), expected.serve_historical_blocks);
        EXPECT_EQ(upload["bytes_left_in_cycle"].read_int<int64_t>(), expected.bytes_left_in_cycle);
        EXPECT_EQ(upload["time_left_in_cycle"].read_int<int64_t>(), expected.time_left_in_cycle);
        EXPECT_EQ(totals["totalbytessent"].read_int<int64_t>(), static_cast<int64_t>(m_sent));
    }
    void Send(uint64_t bytes)
    {
        m_node.connman->AddBytesSent(bytes);
        m_sent += bytes;
    }
    void At(int64_t seconds) { SetMockTime(std::chrono::seconds{seconds}); }

    node::NodeContext m_node;
    uint64_t m_sent{0};
};

TEST_F(UploadCycleTest, RowsBeforeInsideAndPastACycle)
{
    const int64_t target{static_cast<int64_t>(TARGET)};
    // No cycle yet: the whole day left, and a day's reserve (576 MB) covers
    // the target, so no historical blocks are served.
    ExpectUpload({false, false, target, CYCLE});

    // The first bytes start the cycle at the node clock's second.
    Send(1000);
    ExpectUpload({false, false, target - 1000, CYCLE});

    // 50 minutes before the end the reserve is five periods, 20 MB.
    At(START + CYCLE - 3000);
    const uint64_t reserve{5 * RESERVE_PER_10_MIN};
    Send(TARGET - reserve - 1 - 1000);
    ExpectUpload({false, true, static_cast<int64_t>(reserve) + 1, 3000});
    // One byte more reaches the limit with the reserve kept.
    Send(1);
    ExpectUpload({false, false, static_cast<int64_t>(reserve), 3000});
    // A period less: four periods of reserve, so serving resumes.
    At(START + CYCLE - 2399);
    ExpectUpload({false, true, static_cast<int64_t>(reserve), 2399});
    Send(reserve);
    ExpectUpload({true, false, 0, 2399});
    // Sending past the target leaves nothing, never a negative count.
    Send(5000);
    ExpectUpload({true, false, 0, 2399});

    // The cycle's end: no time and no reserve left, so serving is the
    // negation of the target being reached, until the next bytes go out.
    At(START + CYCLE);
    ExpectUpload({true, false, 0, 0});
    At(START + CYCLE + 1);
    ExpectUpload({true, false, 0, 0});
    // The next bytes open a new cycle at the node clock's second.
    Send(10);
    ExpectUpload({false, false, target - 10, CYCLE});
    At(START + 2 * CYCLE + 1 - 599);
    ExpectUpload({false, true, target - 10, 599});
}

/** A node context with groups without asmap data, an address manager, a
 *  connection manager that is never started and a ban manager on a scratch
 *  file, under mock time. */
class AddressAndBanCommandsTest : public ::testing::Test
{
protected:
    static constexpr int64_t NOW{1800000000};

    void SetUp() override
    {
        SelectChainParams(ChainType::Regtest);
        SetMockTime(std::chrono::seconds{NOW});
        MakeAddressTablesAndConnman(m_node);
        m_node.banman = std::make_unique<BanMan>(m_dir.Path() / "banlist", nullptr, 86400);
        EnsureNetworkCommands();
    }
    void TearDown() override
    {
        m_node.banman.reset();
        m_node.connman.reset();
        m_node.addrman.reset();
        m_node.netgroupman.reset();
        SetMockTime(std::chrono::seconds{0});
    }

    TempLogDir m_dir;
    node::NodeContext m_node;
};

// One table of getrawaddrman against its text put together here from the
// entries the address manager lists: keys "<bucket>/<position>" in list
// order, each entry's members in their order, with the texts each case
// states.
struct RawEntryCase
{
    CNetAddr address;
    uint16_t port;
    uint64_t services;
    int64_t time;
    bool tried;
    std::string address_text;
    std::string network;
    CNetAddr source;
    std::string source_text;
    std::string source_network;
};

std::string ExpectedTable(const std::vector<std::pair<AddrInfo, AddressSlot>>& entries,
                          const std::vector<RawEntryCase>& cases)
{
    std::string text{"{"};
    for (const auto& [info, slot] : entries) {
        const auto found{std::ranges::find_if(cases, [&](const RawEntryCase& c) {
            return static_cast<const CNetAddr&>(info) == c.address;
        })};
        if (found == cases.end()) {
            ADD_FAILURE() << "an entry of no case: " << info.FormatAddress();
            continue;
        }
        if (text.size() > 1) text += ',';
        text += '"' + std::to_string(slot.bucket) + '/' + std::to_string(slot.position) + "\":{";
        text += "\"address\":\"" + found->address_text + "\",";
        text += "\"port\":" + std::to_string(info.PortNumber()) + ',';
        text += "\"services\":" + std::to_string(static_cast<uint64_t>(info.m_services)) + ',';
        text += "\"time\":" + std::to_string(info.m_time.time_since_epoch().count()) + ',';
        text += "\"network\":\"" + found->network + "\",";
        text += "\"source\":\"" + found->source_text + "\",";
        text += "\"source_network\":\"" + found->source_network + "\"}";
    }
    return text + '}';
}

TEST_F(AddressAndBanCommandsTest, RawAddrmanTablesMatchTheirEntries)
{
    using test_addr::IPv4;
    using test_addr::IPv6;
    const CNetAddr routable_source{IPv4(80, 1, 2, 3)};
    const CNetAddr private_source{IPv4(10, 0, 0, 1)};
    const CNetAddr v6_source{IPv6("2a0104f8000000000000000000000002")};
    const std::vector<RawEntryCase> cases{
        {IPv4(1, 2, 3, 4), 8333, 9, NOW - 60, false, "1.2.3.4", "ipv4", routable_source, "80.1.2.3", "ipv4"},
        {IPv4(255, 254, 253, 1), 1, 0, NOW - 7, false, "255.254.253.1", "ipv4", private_source, "10.0.0.1",
         "not_publicly_routable"},
        {IPv4(8, 8, 8, 8), 65535, (uint64_t{1} << 63) | 0x409, NOW - 86400, true, "8.8.8.8", "ipv4",
         v6_source, "2a01:4f8::2", "ipv6"},
        // Just past the shared address space (100.64/10).
        {IPv4(100, 128, 0, 1), 18444, 1, NOW - 3600, false, "100.128.0.1", "ipv4", routable_source,
         "80.1.2.3", "ipv4"},
        {IPv6("2a0104f8000000000000000000000001"), 8333, 1033, NOW - 1, false, "2a01:4f8::1", "ipv6",
         routable_source, "80.1.2.3", "ipv4"},
        // A 6to4 address groups with the IPv4 address it carries.
        {IPv6("20020102030400000000000000000001"), 8334, 8, NOW - 100000, true, "2002:102:304::1", "ipv4",
         v6_source, "2a01:4f8::2", "ipv6"},
        {IPv4(123, 45, 67, 89), 80, 1024, NOW - 5, true, "123.45.67.89", "ipv4", private_source, "10.0.0.1",
         "not_publicly_routable"},
    };
    for (const RawEntryCase& c : cases) {
        const CAddress address{CService{c.address, c.port}, NodeServices{c.services},
                               NodeSeconds{std::chrono::seconds{c.time}}};
        ASSERT_TRUE(m_node.addrman->Add({address}, c.source)) << c.address_text;
        if (c.tried) {
            ASSERT_TRUE(m_node.addrman->Good(address)) << c.address_text;
        }
    }
    const auto new_entries{m_node.addrman->ListEntries(false)};
    const auto tried_entries{m_node.addrman->ListEntries(true)};
    ASSERT_EQ(new_entries.size(), 4u);
    ASSERT_EQ(tried_entries.size(), 3u);

    const UniValue raw{CallNetworkCommand("getrawaddrman", m_node)};
    EXPECT_EQ(raw.member_names(), (std::vector<std::string>{"new", "tried"}));
    EXPECT_EQ(raw["new"].to_json(), ExpectedTable(new_entries, cases));
    EXPECT_EQ(raw["tried"].to_json(), ExpectedTable(tried_entries, cases));
}

// listbanned against its text put together here: the bans in the ban map's
// order, each with its address text as the case states and its times; the
// ban that ended before now is gone and the one that ends now is kept.
TEST_F(AddressAndBanCommandsTest, ListBannedMatchesTheBanMap)
{
    using test_addr::IPv4;
    using test_addr::IPv6;
    struct BanCase
    {
        CSubNet subnet;
        int64_t duration;
        std::string text;
    };
    const CNetAddr onion{test_addr::FromBytes(CNetAddr::TORV3, std::string(64, 'c'))};
    const std::vector<BanCase> cases{
        {ParseSubnet("10.1.2.0/24"), 3600, "10.1.2.0/24"},
        {CSubNet{IPv4(192, 168, 255, 255)}, 86400, "192.168.255.255/32"},
        {ParseSubnet("1.0.0.0/8"), 1'000'000'000, "1.0.0.0/8"},
        {ParseSubnet("0.0.0.0/0"), 200, "0.0.0.0/0"},
        {ParseSubnet("2001:db8:1::/48"), 7 * 86400, "2001:db8:1::/48"},
        {CSubNet{IPv6("2a0104f8000000000000000000000001")}, 100, "2a01:4f8::1/128"},
        {CSubNet{onion}, 12345, onion.FormatAddress()},
    };
    for (const BanCase& c : cases) {
        ASSERT_TRUE(c.subnet.IsValid()) << c.text;
        m_node.banman->BanSubnet(c.subnet, c.duration);
    }
    // Ended 50 seconds before the listing.
    m_node.banman->BanSubnet(ParseSubnet("11.0.0.0/16"), 50);
    SetMockTime(std::chrono::seconds{NOW + 100});

    const UniValue listed{CallNetworkCommand("listbanned", m_node)};
    banmap_t bans;
    m_node.banman->CopyBanMap(bans);
    ASSERT_EQ(bans.size(), cases.size());
    std::string expected{"["};
    for (const auto& [subnet, record] : bans) {
        const auto found{std::ranges::find_if(cases, [&](const BanCase& c) { return c.subnet == subnet; })};
        ASSERT_NE(found, cases.end());
        if (expected.size() > 1) expected += ',';
        expected += "{\"address\":\"" + found->text + "\",";
        expected += "\"ban_created\":" + std::to_string(NOW) + ',';
        expected += "\"banned_until\":" + std::to_string(NOW + found->duration) + ',';
        expected += "\"ban_duration\":" + std::to_string(found->duration) + ',';
        expected += "\"time_remaining\":" + std::to_string(found->duration - 100) + '}';
    }
    expected += ']';
    EXPECT_EQ(listed.to_json(), expected);
}

} // namespace
