/*
 * Checks the texts of seven connection types and three transport types by casting numbers, so the
 * tables here must follow the numeric order of the enums, and checks that the next number past
 * either range stops the process.
 */
#include <node/net/connection_types.h>

#include <gtest/gtest.h>

namespace {

TEST(ConnectionTypesTest, Texts)
{
    const char* const conn[] = {"inbound",          "outbound-full-relay", "manual",           "feeler",
                                "block-relay-only", "addr-fetch",          "private-broadcast"};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(ConnectionTypeToText(static_cast<ConnectionType>(i)), conn[i]);
    }
    const char* const transport[] = {"detecting", "v1", "v2"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(TransportProtocolTypeToText(static_cast<TransportProtocolType>(i)), transport[i]);
    }
}

TEST(ConnectionTypesDeathTest, ValuesOutsideTheTablesStop)
{
    EXPECT_DEATH(ConnectionTypeToText(static_cast<ConnectionType>(7)), "false");
    EXPECT_DEATH(TransportProtocolTypeToText(static_cast<TransportProtocolType>(3)), "false");
}

} // namespace
