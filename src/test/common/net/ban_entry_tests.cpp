/*
 * Checks how ban records turn into JSON and back, singly and as a whole list keyed by subnet. The
 * list reader refuses entries in two ways: an unknown version or an unreadable subnet costs only
 * that entry and one log line, while a malformed field throws. Because a dropped entry leaves its
 * trace in the log, several tests hold a LogCapture around the read and compare its lines as well
 * as the resulting map.
 */
#include <common/net/ban_entry.h>

#include <common/net/lookup.h>
#include <test/fixtures/log_capture.h>
#include <util/json/univalue.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A parse failure records a test failure with the text but still returns the value, so the
// caller's own checks run too.
UniValue Json(const std::string& text)
{
    UniValue value;
    EXPECT_TRUE(value.parse_json(text)) << text;
    return value;
}

TEST(BanEntry, JsonForm)
{
    const BanEntry entry{1700000000, 1700086400};
    EXPECT_EQ(entry.ToJson().to_json(),
              R"({"version":1,"ban_created":1700000000,"banned_until":1700086400})");
    EXPECT_EQ(BanEntry::FromJson(entry.ToJson()), entry);
    EXPECT_EQ(BanEntry{}.m_version, 1);
}

TEST(BanEntry, ListRoundTrip)
{
    banmap_t bans;
    bans[ParseSubnet("10.0.0.0/8")] = BanEntry{1, 2};
    bans[ParseSubnet("2a00::1")] = BanEntry{3, 4};
    bans[ParseSubnet("aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion")] = BanEntry{5, 6};
    // A negative time and the largest signed 64-bit value must survive the text form digit for
    // digit, which a detour through a double would not allow.
    bans[ParseSubnet("1.2.3.4")] = BanEntry{-7, 9223372036854775807};
    const UniValue json = BanMapToJson(bans);
    ASSERT_EQ(json.size(), 4u);
    // Map order: IPv4 first, the single address before the /8 network.
    EXPECT_EQ(json[0].to_json(),
              R"({"version":1,"ban_created":-7,"banned_until":9223372036854775807,"address":"1.2.3.4/32"})");
    EXPECT_EQ(json[1]["address"].get_str(), "10.0.0.0/8");
    EXPECT_EQ(json[3]["address"].get_str(), "aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion");

    banmap_t back;
    {
        // Silence here shows that none of the four entries was dropped.
        LogCapture capture;
        BanMapFromJson(Json(json.to_json()), back);
        EXPECT_TRUE(capture.Lines().empty());
    }
    EXPECT_EQ(back, bans);
}

TEST(BanEntry, UnusableEntriesAreDropped)
{
    const UniValue json = Json(R"([
        {"version":2,"ban_created":1,"banned_until":2,"address":"1.1.1.1"},
        {"version":1,"ban_created":3,"banned_until":4,"address":"example.com"},
        {"version":1,"ban_created":5,"banned_until":6,"address":"10.1"},
        {"version":1,"ban_created":7,"banned_until":8,"address":"2.2.2.2/24"},
        {"version":1,"ban_created":9,"banned_until":10,"address":"2.2.2.0/255.255.255.0"}
    ])");
    LogCapture capture;
    banmap_t bans;
    BanMapFromJson(json, bans);
    EXPECT_EQ(capture.Lines(),
              (std::vector<std::string>{
                  "Dropping entry with unknown version (2) from ban list\n",
                  "Dropping entry with unparseable address or subnet (example.com) from ban list\n",
                  "Dropping entry with unparseable address or subnet (10.1) from ban list\n",
              }));
    // Two entries for one subnet: the later one wins.
    ASSERT_EQ(bans.size(), 1u);
    EXPECT_EQ(bans.begin()->first.FormatSubnet(), "2.2.2.0/24");
    EXPECT_EQ(bans.begin()->second, (BanEntry{9, 10}));
}

TEST(BanEntry, EmptyListLogsNothing)
{
    LogCapture capture;
    banmap_t bans;
    BanMapFromJson(Json("[]"), bans);
    EXPECT_TRUE(bans.empty());
    EXPECT_TRUE(capture.Lines().empty());
}

TEST(BanEntry, StructuralErrorsThrowKeepingEarlierEntries)
{
    const std::string good = R"({"version":1,"ban_created":1,"banned_until":2,"address":"1.1.1.1"})";
    // These break the form of an entry rather than its content, so the read throws. The last
    // version is 2^32 + 1, which would pass as 1 if it were cut to 32 bits.
    for (const std::string bad :
         {R"({"version":"1","ban_created":1,"banned_until":2,"address":"3.3.3.3"})",
          R"({"ban_created":1,"banned_until":2,"address":"3.3.3.3"})",
          R"({"version":1,"ban_created":1,"banned_until":2,"address":3})",
          R"({"version":1,"ban_created":1,"address":"3.3.3.3"})",
          R"({"version":1,"ban_created":1.5,"banned_until":2,"address":"3.3.3.3"})",
          R"({"version":4294967297,"ban_created":1,"banned_until":2,"address":"3.3.3.3"})"}) {
        banmap_t bans;
        EXPECT_THROW(BanMapFromJson(Json("[" + good + "," + bad + "]"), bans), std::runtime_error) << bad;
        // Entries go into the map as they are read, and the throw does not take the good one out
        // again.
        EXPECT_EQ(bans.size(), 1u) << bad;
    }
    banmap_t bans;
    EXPECT_THROW(BanMapFromJson(UniValue{"text"}, bans), std::runtime_error);
    // An object's member values are entries too.
    BanMapFromJson(Json(R"({"a":)" + good + "}"), bans);
    EXPECT_EQ(bans.size(), 1u);
}

} // namespace
