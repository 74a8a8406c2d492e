#include <node/net/netif.h>

#include <node/net/sockaddr.h>

#include <gtest/gtest.h>

TEST(GatewayTest, OnlyIPNetworksHaveGateways)
{
    EXPECT_FALSE(FindDefaultGateway(NET_ONION));
    EXPECT_FALSE(FindDefaultGateway(NET_I2P));
    // A gateway found is never the all-zero address.
    for (const Network net : {NET_IPV4, NET_IPV6}) {
        if (const auto gw = FindDefaultGateway(net)) {
            EXPECT_EQ(net == NET_IPV4, gw->IsIPv4());
            EXPECT_TRUE(IsValidAddress(*gw));
        }
    }
    for (const CNetAddr& addr : GetLocalAddresses()) {
        EXPECT_TRUE(addr.IsIPv4() || addr.IsIPv6());
        EXPECT_FALSE(FormatAddressPort(CService{addr, 0}).starts_with("127.0.0.1:"));
    }
}
