/*
 * Parses IPv4 and IPv6 route tables given as text to find the default gateway, then asks the real
 * system for its gateway and local addresses. The text cases have fixed answers; the system
 * queries can only be checked for properties that hold on any machine.
 */
#include <compat/netif.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <sys/socket.h>

namespace {

// Replaces the system's lookup of an interface index, so the expected scope does not depend on the
// interfaces of the machine.
uint32_t TwelveForEth0(const std::string& name) { return name == "eth0" ? 12 : 0; }

std::string Text(const compat::SystemAddress& a)
{
    // Sized for the longest IPv6 text, which leaves room for IPv4 too.
    char buf[INET6_ADDRSTRLEN];
    return inet_ntop(a.family, a.bytes.data(), buf, sizeof(buf));
}

} // namespace

TEST(NetIfTest, IPv4RouteTable)
{
    const std::string header =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    // Little-endian words: 0101A8C0 is 192.168.1.1, FE01A8C0 192.168.1.254.
    const std::string table = header + "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
                                       "eth0\t00000000\tFE01A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                                       "eth1\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
    // The first row is a subnet route, not a default one. The other two have destination and mask
    // zero, with metrics 600 and 100, so the later row must win over the earlier.
    const auto gw = compat::ParseIPv4RouteTable(table);
    ASSERT_TRUE(gw);
    EXPECT_EQ(gw->family, AF_INET);
    EXPECT_EQ(Text(*gw), "192.168.1.1"); // the lower metric wins

    // A default route without a gateway (on-link) and a route that is down give none.
    EXPECT_FALSE(
        compat::ParseIPv4RouteTable(header + "eth0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"));
    EXPECT_FALSE(
        compat::ParseIPv4RouteTable(header + "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"));
    EXPECT_FALSE(compat::ParseIPv4RouteTable(header));
}

TEST(NetIfTest, IPv6RouteTable)
{
    const std::string zero(32, '0');
    const std::string table =
        "20010db8000000000000000000000000 40 " + zero + " 00 " + zero +
        " 00000100 00000001 00000000 00000001 eth0\n" + zero + " 00 " + zero +
        " 00 fe800000000000000000000000000001 00000400 00000001 00000000 00000003 eth0\n" + zero + " 00 " +
        zero + " 00 20010db8000000000000000000000002 00000800 00000001 00000000 00000003 eth1\n";
    // The first row has prefix length 40 in hex, 64 bits, and is no default route. Of the two with
    // length 00, the one by eth0 has metric 0x400 against 0x800.
    const auto gw = compat::ParseIPv6RouteTable(table, TwelveForEth0);
    ASSERT_TRUE(gw);
    EXPECT_EQ(gw->family, AF_INET6);
    EXPECT_EQ(Text(*gw), "fe80::1");
    EXPECT_EQ(gw->scope_id, 12u); // link-local: the interface's index
}

TEST(NetIfTest, SystemQueries)
{
    std::string error;
    // Whatever the machine's routes, the call answers without failing.
    const auto gw = compat::DefaultGateway(AF_INET, error);
    // Having no gateway is fine as long as no error is reported with it.
    EXPECT_TRUE(gw || error.empty()) << error;
    const auto local = compat::LocalAddresses(error);
    ASSERT_TRUE(local) << error;
    for (const auto& a : *local) {
        EXPECT_NE(Text(a), "127.0.0.1");
        EXPECT_NE(Text(a), "::1");
    }
}
