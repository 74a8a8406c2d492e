/*
 * Compares gateway and local address discovery with whatever the machine running the tests really
 * has. Nothing is faked, so the checks are properties that hold on any host, and a missing gateway
 * is accepted.
 */
#include <node/net/netif.h>

#include <compat/inet_types.h>
#include <compat/netif.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

TEST(GatewayTest, OnlyIPNetworksHaveGateways)
{
    EXPECT_FALSE(FindDefaultGateway(NET_ONION));
    EXPECT_FALSE(FindDefaultGateway(NET_I2P));
    // A gateway found is never the all-zero address.
    for (const Network net : {NET_IPV4, NET_IPV6}) {
        if (const auto gw = FindDefaultGateway(net)) {
            EXPECT_EQ(net == NET_IPV4, gw->IsIPv4());
            EXPECT_TRUE(gw->IsValid());
        }
    }
    for (const CNetAddr& addr : GetLocalAddresses()) {
        EXPECT_TRUE(addr.IsIPv4() || addr.IsIPv6());
        EXPECT_FALSE(CService(addr, 0).FormatAddressPort().starts_with("127.0.0.1:"));
    }
}

TEST(LocalAddressTest, IPv6AddressesKeepTheirScope)
{
    std::string error;
    const auto system = compat::LocalAddresses(error);
    ASSERT_TRUE(system) << error;
    const std::vector<CNetAddr> local = GetLocalAddresses();
    // The loop below pairs both lists by index, so a size mismatch has to stop the test before it
    // reads past an end.
    ASSERT_EQ(local.size(), system->size());
    for (size_t i = 0; i < local.size(); ++i) {
        const compat::SystemAddress& record = (*system)[i];
        // Scope ids exist only in IPv6 socket addresses.
        if (record.family != AF_INET6) continue;
        // A link-local address is only usable with its interface.
        sockaddr_in6 in6{};
        socklen_t len = sizeof(in6);
        ASSERT_TRUE(CService(local[i], 0).FillSockAddr(reinterpret_cast<sockaddr*>(&in6), len));
        EXPECT_EQ(in6.sin6_family, AF_INET6);
        EXPECT_EQ(std::memcmp(&in6.sin6_addr, record.bytes.data(), sizeof(in6.sin6_addr)), 0);
        EXPECT_EQ(in6.sin6_scope_id, record.scope_id) << local[i].FormatAddress();
    }
}
