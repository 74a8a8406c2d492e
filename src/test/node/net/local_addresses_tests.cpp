#include <node/net/local_addresses.h>

#include <common/chainparams/selection.h>
#include <node/net/node.h>
#include <util/names/reachable_networks.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

CService V4(uint32_t ip, uint16_t port) { return CService{in_addr{htonl(ip)}, port}; }

CNetAddr Onion()
{
    CNetAddr addr;
    EXPECT_TRUE(addr.SetSpecialName("pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion"));
    return addr;
}

std::unique_ptr<CNode> Peer(const CService& addr, ConnectionType type = ConnectionType::INBOUND,
                            bool onion = false)
{
    return std::make_unique<CNode>(1, nullptr, CAddress{addr, NODE_NONE}, 0, 0, CService{}, "", type, onion,
                                   0, CNodeOptions{});
}

/** Back to the start-up set: every network. */
void ReachEverything()
{
    for (Network net : {NET_UNROUTABLE, NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS, NET_INTERNAL}) {
        g_reachable_networks.Add(net);
    }
}

class LocalAddressTableTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectChainParams(ChainType::Regtest);
        ClearLocalAddresses();
        ReachEverything();
    }
    void TearDown() override
    {
        ClearLocalAddresses();
        g_discover = true;
        g_listen = true;
        ReachEverything();
    }
};

TEST_F(LocalAddressTableTest, AddingRules)
{
    EXPECT_FALSE(AddLocal(V4(0x0a000001, 1), LOCAL_MANUAL, true)); // not routable
    EXPECT_TRUE(AddLocal(V4(0x01020304, 100), LOCAL_IF, false));
    EXPECT_EQ(CopyLocalAddresses().at(V4(0x01020304, 0)).score, LOCAL_IF);
    EXPECT_TRUE(AddLocal(V4(0x01020304, 200), LOCAL_IF, false));
    auto table{CopyLocalAddresses()};
    EXPECT_EQ(table.at(V4(0x01020304, 0)).score, LOCAL_IF + 1);
    EXPECT_EQ(table.at(V4(0x01020304, 0)).port, 200);
    // A lower score keeps the entry as it is.
    EXPECT_TRUE(AddLocal(V4(0x01020304, 300), LOCAL_NONE, false));
    table = CopyLocalAddresses();
    EXPECT_EQ(table.at(V4(0x01020304, 0)).score, LOCAL_IF + 1);
    EXPECT_EQ(table.at(V4(0x01020304, 0)).port, 200);
    EXPECT_TRUE(MarkLocalSeen(V4(0x01020304, 1)));
    EXPECT_EQ(CopyLocalAddresses().at(V4(0x01020304, 0)).score, LOCAL_IF + 2);
    EXPECT_FALSE(MarkLocalSeen(V4(0x05060708, 1)));
    EXPECT_TRUE(IsLocalAddress(V4(0x01020304, 9)));
    RemoveLocal(V4(0x01020304, 9));
    EXPECT_FALSE(IsLocalAddress(V4(0x01020304, 9)));

    g_discover = false;
    EXPECT_FALSE(AddLocal(V4(0x01020305, 1), LOCAL_MAPPED, false));
    g_reachable_networks.Remove(NET_IPV4);
    EXPECT_FALSE(AddLocal(V4(0x01020305, 1), LOCAL_MANUAL, false));
    EXPECT_TRUE(AddLocal(V4(0x01020305, 1), LOCAL_MANUAL, true));
}

TEST_F(LocalAddressTableTest, AdvertisedAddressFollowsThePeersNetwork)
{
    ASSERT_TRUE(AddLocal(V4(0x01020304, 10), LOCAL_MANUAL, false));
    ASSERT_TRUE(AddLocal(CService{Onion(), 20}, LOCAL_MANUAL, false));
    const auto v4_peer{Peer(V4(0x05060708, 1))};
    EXPECT_EQ(BestLocalAddress(*v4_peer), V4(0x01020304, 10));
    const auto onion_peer{Peer(V4(0x7f000001, 1), ConnectionType::INBOUND, /*onion=*/true)};
    EXPECT_EQ(BestLocalAddress(*onion_peer), CService(Onion(), 20));
    g_listen = false;
    const CService unspecified{BestLocalAddress(*v4_peer)};
    EXPECT_FALSE(unspecified.IsValid());
    EXPECT_EQ(unspecified.PortNumber(), ListenPortFromOptions());
}

TEST_F(LocalAddressTableTest, PeerReportedAddressReplacesAnUnroutableOne)
{
    g_listen = false;
    const auto outbound{Peer(V4(0x05060708, 1), ConnectionType::OUTBOUND_FULL_RELAY)};
    EXPECT_FALSE(GetLocalAddrForPeer(*outbound));
    outbound->SetReportedLocalAddress(V4(0x01010101, 4444));
    const auto advertised{GetLocalAddrForPeer(*outbound)};
    ASSERT_TRUE(advertised);
    // An outbound peer's report gives the address; our port stays.
    EXPECT_EQ(*advertised, V4(0x01010101, ListenPortFromOptions()));
    const auto inbound{Peer(V4(0x05060708, 1), ConnectionType::INBOUND)};
    inbound->SetReportedLocalAddress(V4(0x01010101, 4444));
    EXPECT_EQ(GetLocalAddrForPeer(*inbound), V4(0x01010101, 4444));
}

} // namespace
