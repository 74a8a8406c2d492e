/*
 * Compares the help lines for peer connection types and transport types with their full expected
 * texts, in order.
 */
#include <node/rpc/net_help_lines.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(NetHelpLines, ConnectionAndTransportTypesInHelpOrder)
{
    // Comparing whole vectors makes a missing, extra or moved line fail as well as a changed word.
    // The last two literals have no comma between them and form one line, so seven are expected.
    EXPECT_EQ(ConnectionTypeHelpLines(),
              (std::vector<std::string>{
                  "outbound-full-relay (default automatic connections)",
                  "block-relay-only (does not relay transactions or addresses)",
                  "inbound (initiated by the peer)",
                  "manual (added via addnode RPC or -addnode/-connect configuration options)",
                  "addr-fetch (short-lived automatic connection for soliciting addresses)",
                  "feeler (short-lived automatic connection for testing addresses)",
                  "private-broadcast (short-lived automatic connection for broadcasting privacy-sensitive "
                  "transactions)",
              }));
    // Three lines are expected, with the undecided state ahead of the two versions.
    EXPECT_EQ(TransportTypeHelpLines(), (std::vector<std::string>{
                                            "detecting (peer could be v1 or v2)",
                                            "v1 (plaintext transport protocol)",
                                            "v2 (VIP324 encrypted transport protocol)",
                                        }));
}

} // namespace
