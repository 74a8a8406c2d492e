/*
 * Pins the numbers of the network kinds, the text of each, and the parsing and listing of names.
 * Texts exist for every kind below NET_MAX, while parsing and the default listing cover the five
 * that can be named as a choice.
 */
#include <util/names/network_kind.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    // Checked while compiling, so a change of the enum's size stops the build instead of failing a
    // run.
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
    // Each call dies in a child process, whose error output must match the text. NET_MAX is the
    // first value past the upper bound, and -1 lies just under the lower one.
    EXPECT_DEATH(NetworkNameText(NET_MAX), "Assertion `net >= NET_UNROUTABLE && net < NET_MAX' failed");
    EXPECT_DEATH(NetworkNameText(static_cast<Network>(-1)), "Assertion `net >= NET_UNROUTABLE");
    EXPECT_DEATH(NetworkNameText(static_cast<Network>(100)), "Assertion `net >= NET_UNROUTABLE");
}

TEST(NetworkNames, ParseAndList)
{
    EXPECT_EQ(ParseNetworkName("IPv4"), NET_IPV4);
    EXPECT_EQ(ParseNetworkName("ONION"), NET_ONION);
    EXPECT_EQ(ParseNetworkName("cjdns"), NET_CJDNS);
    // NET_UNROUTABLE doubles as the answer for a name that is not accepted, so "internal" gives it
    // although NET_INTERNAL has that text.
    EXPECT_EQ(ParseNetworkName("internal"), NET_UNROUTABLE);
    EXPECT_EQ(ParseNetworkName("not_publicly_routable"), NET_UNROUTABLE);
    EXPECT_EQ(ParseNetworkName(""), NET_UNROUTABLE);
    EXPECT_EQ(ListNetworkNames(), (std::vector<std::string>{"ipv4", "ipv6", "onion", "i2p", "cjdns"}));
    // Passing true appends the unroutable entry to the five names, making six.
    const std::vector<std::string> with = ListNetworkNames(true);
    ASSERT_EQ(with.size(), 6u);
    EXPECT_EQ(with.back(), "not_publicly_routable");
    // Every listed name must parse to the network whose text it is.
    for (const std::string& name : ListNetworkNames()) EXPECT_EQ(NetworkNameText(ParseNetworkName(name)), name);
}

} // namespace
