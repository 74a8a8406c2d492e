/*
 * Pins the numeric values of the network enumerators and the enum's four-byte size, so renumbering
 * fails a test.
 */
#include <network_kind.h>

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

} // namespace
