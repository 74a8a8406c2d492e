#include <util/names/network_kind.h>

#include <gtest/gtest.h>

namespace {

TEST(NetworkKind, ValuesAreFixed)
{
    EXPECT_EQ(NET_UNROUTABLE, 0);
    EXPECT_EQ(NET_IPV4, 1);
    EXPECT_EQ(NET_IPV6, 2);
    EXPECT_EQ(NET_ONION, 3);
    EXPECT_EQ(NET_I2P, 4);
    EXPECT_EQ(NET_CJDNS, 5);
    EXPECT_EQ(NET_INTERNAL, 6);
    EXPECT_EQ(NET_MAX, 7);
    static_assert(sizeof(Network) == 4);
}

struct NameCase {
    Network net;
    const char* text;
};

const NameCase NAME_CASES[]{
    {NET_UNROUTABLE, "not_publicly_routable"},
    {NET_IPV4, "ipv4"},
    {NET_IPV6, "ipv6"},
    {NET_ONION, "onion"},
    {NET_I2P, "i2p"},
    {NET_CJDNS, "cjdns"},
    {NET_INTERNAL, "internal"},
};

TEST(NetworkKind, NameTexts)
{
    for (const auto& [net, text] : NAME_CASES) EXPECT_EQ(NetworkNameText(net), text) << net;
}

TEST(NetworkKind, NameTextOfNoNetworkAborts)
{
    EXPECT_DEATH(NetworkNameText(NET_MAX), "Assertion `net >= NET_UNROUTABLE && net < NET_MAX' failed");
    EXPECT_DEATH(NetworkNameText(static_cast<Network>(-1)), "Assertion `net >= NET_UNROUTABLE");
    EXPECT_DEATH(NetworkNameText(static_cast<Network>(100)), "Assertion `net >= NET_UNROUTABLE");
}

} // namespace
