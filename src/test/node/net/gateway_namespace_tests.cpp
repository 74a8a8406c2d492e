// The default gateway and the local addresses as the system reports them,
// inside a network namespace whose routes the test sets up itself (a veth
// pair with an IPv4 and an IPv6 default route). Skipped where unprivileged
// user namespaces are refused.
#include <node/net/netif.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <string>

namespace {

TEST(GatewayNamespaceTest, GatewayAndAddressesInsideANamespace)
{
    if (std::system("unshare -rn true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "user namespaces are refused here";
    const std::string self{std::filesystem::read_symlink("/proc/self/exe").string()};
    const std::string script{
        "ip link add v0 type veth peer name v1 && ip addr add 10.9.9.2/24 dev v0 && ip link set v1 up && "
        "ip link set v0 up && ip route add default via 10.9.9.1 && ip -6 route add default via fe80::1 dev "
        "v0 && "
        "V0_INDEX=$(ip -o link show v0 | cut -d: -f1) exec \"" +
        self + "\" --gtest_also_run_disabled_tests --gtest_filter=GatewayNamespaceChild.* >/dev/null 2>&1"};
    // Single quotes: the index is read inside the namespace, not before.
    const std::string command{"unshare -rn sh -c '" + script + "'"};
    EXPECT_EQ(std::system(command.c_str()), 0);
}

// Runs only inside the namespace that the test above builds.
TEST(GatewayNamespaceChild, DISABLED_ReportsTheNamespaceRoutes)
{
    const char* index_text{std::getenv("V0_INDEX")};
    ASSERT_NE(index_text, nullptr);
    const uint32_t index{static_cast<uint32_t>(std::stoul(index_text))};

    in_addr v4{};
    ASSERT_EQ(inet_pton(AF_INET, "10.9.9.1", &v4), 1);
    EXPECT_EQ(FindDefaultGateway(NET_IPV4), CNetAddr{v4});

    in6_addr v6{};
    ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &v6), 1);
    const std::optional<CNetAddr> gateway6{FindDefaultGateway(NET_IPV6)};
    ASSERT_TRUE(gateway6);
    EXPECT_EQ(*gateway6, CNetAddr{v6});
    // A link-local gateway needs its interface: the scope id is the index.
    sockaddr_in6 sin6{};
    socklen_t len{sizeof(sin6)};
    ASSERT_TRUE(CService(*gateway6, 0).FillSockAddr(reinterpret_cast<sockaddr*>(&sin6), len));
    EXPECT_EQ(sin6.sin6_scope_id, index);
    EXPECT_FALSE(FindDefaultGateway(NET_ONION));

    in_addr own{};
    ASSERT_EQ(inet_pton(AF_INET, "10.9.9.2", &own), 1);
    const std::vector<CNetAddr> local{GetLocalAddresses()};
    EXPECT_NE(std::ranges::find(local, CNetAddr{own}), local.end());
    EXPECT_TRUE(std::ranges::none_of(local, [](const CNetAddr& a) { return a.IsLoopback(); }));
}

} // namespace
