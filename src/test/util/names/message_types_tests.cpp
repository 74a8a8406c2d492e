/*
 * Pins the list of network message names, both its contents and the limits a name has to keep. A
 * new message type needs its name and the count updated here.
 */
#include <gtest/gtest.h>

#include <util/names/message_types.h>

#include <set>
#include <string>
#include <vector>

namespace {

TEST(MessageTypesTest, Contents)
{
    const std::vector<std::string> expected{
        "version",     "verack",      "addr",        "addrv2",       "sendaddrv2",  "inv",
        "getdata",     "merkleblock", "getblocks",   "getheaders",   "tx",          "headers",
        "block",       "getaddr",     "mempool",     "ping",         "pong",        "notfound",
        "filterload",  "filteradd",   "filterclear", "sendheaders",  "feefilter",   "sendcmpct",
        "cmpctblock",  "getblocktxn", "blocktxn",    "getcfilters",  "cfilter",     "getcfheaders",
        "cfheaders",   "getcfcheckpt", "cfcheckpt",  "wtxidrelay",   "sendtxrcncl", "feature",
    };
    // Vectors compare element by element, so a changed order fails as well as a changed name.
    EXPECT_EQ(std::vector<std::string>(NetMessageTypeList.begin(), NetMessageTypeList.end()), expected);
    EXPECT_EQ(NetMessageTypeList.size(), 36U);
    EXPECT_EQ(NetMessageTypeList.back(), "feature");
}

TEST(MessageTypesTest, NamesFitCommandFieldAndAreDistinct)
{
    // The set drops duplicates, so equal sizes mean that no name occurs twice.
    const std::set<std::string> distinct(NetMessageTypeList.begin(), NetMessageTypeList.end());
    EXPECT_EQ(distinct.size(), NetMessageTypeList.size());
    for (const std::string& name : NetMessageTypeList) {
        EXPECT_FALSE(name.empty());
        // The command field of a message header is 12 bytes wide; "getcfcheckpt" fills it exactly.
        EXPECT_LE(name.size(), 12U) << name;
    }
}

} // namespace
