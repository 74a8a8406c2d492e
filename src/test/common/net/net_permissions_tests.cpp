/*
 * Checks the parsing of permission options of the form names@address, and how parsed entries apply
 * to a connection. ParsePermissionFlags reads the part up to the first @ and reports how many
 * characters it used; the whitebind and whitelist options end in a service or a subnet. An option
 * without an @ gets a special implicit bit, which ApplyWhitelistPermissions later replaces with
 * real permissions according to the relay settings. Flags are compared as raw numbers, because
 * some permissions include the bits of others.
 */
#include <common/net/net_permissions.h>

#include <test/fixtures/address_builders.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using test_addr::IPv4;
using test_addr::IPv6;
using Names = std::vector<std::string>;

uint32_t Bits(NetPermissionFlags flags) { return static_cast<uint32_t>(flags); }

struct Parsed
{
    bool ok;
    uint32_t flags;
    WhitelistDirection direction;
    size_t consumed;
    std::string error;
};

Parsed Parse(const std::string& text, bool with_direction = true)
{
    NetPermissionFlags flags = NetPermissionFlags::None;
    WhitelistDirection direction = WHITELIST_NONE;
    // Deliberately odd start values, here and in error below: an output that was not written shows
    // up in the checks.
    size_t consumed = 99;
    bilingual_str error{"stale", "stale"};
    const bool ok = ParsePermissionFlags(text, flags, with_direction ? &direction : nullptr, consumed, error);
    return {ok, Bits(flags), direction, consumed, error.untranslated};
}

TEST(NetPermissions, FlagValues)
{
    // noban is 0x10 plus download 0x40, so with relay 0x08 it gives 0x58; forcerelay is 0x04 plus
    // relay, 0x0C. Empty names between commas are skipped.
    const struct
    {
        std::string text;
        uint32_t flags;
    } cases[] = {
        {"noban,relay@1.2.3.4", 0x58},   {"forcerelay@1.2.3.4", 0x0C},  {"all@1.2.3.4", 0xFE},
        {"bloom@1.2.3.4", 0x02},         {"bloomfilter@1.2.3.4", 0x02}, {",,mempool,,@1.2.3.4", 0x20},
        {"download,addr@1.2.3.4", 0xC0}, {"noban@1.2.3.4@x", 0x50},
    };
    for (const auto& c : cases) {
        const Parsed p = Parse(c.text);
        EXPECT_TRUE(p.ok) << c.text;
        EXPECT_EQ(p.flags, c.flags) << c.text;
        EXPECT_EQ(p.direction, WHITELIST_IN) << c.text;
        EXPECT_EQ(p.consumed, c.text.find('@') + 1) << c.text;
        EXPECT_EQ(p.error, "") << c.text;
    }
}

TEST(NetPermissions, BareAndEmptyPermissions)
{
    const Parsed bare = Parse("1.2.3.4");
    EXPECT_TRUE(bare.ok);
    // No @ at all means implicit permissions, and 0 characters used leaves the whole text as the
    // address.
    EXPECT_EQ(bare.flags, 0x80000000u);
    EXPECT_EQ(bare.direction, WHITELIST_IN);
    EXPECT_EQ(bare.consumed, 0u);

    const Parsed empty = Parse("@1.2.3.4");
    EXPECT_TRUE(empty.ok);
    // An @ with nothing before it asks for no permissions, which differs from leaving the @ out.
    EXPECT_EQ(empty.flags, 0u);
    EXPECT_EQ(empty.direction, WHITELIST_IN);
    EXPECT_EQ(empty.consumed, 1u);
}

TEST(NetPermissions, Directions)
{
    const Parsed out = Parse("out,mempool@1.2.3.4");
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.flags, 0x20u);
    EXPECT_EQ(out.direction, WHITELIST_OUT);
    EXPECT_EQ(Parse("in,out,noban@1.2.3.4").direction, WHITELIST_IN | WHITELIST_OUT);

    const Parsed only = Parse("in,out@1.2.3.4");
    EXPECT_FALSE(only.ok);
    EXPECT_EQ(only.error, "Only direction was set, no permissions: 'in,out@1.2.3.4'");

    // A null direction pointer allows incoming only: out is an error, while in is accepted below.
    const Parsed bind = Parse("out,noban@1.2.3.4:8333", false);
    EXPECT_FALSE(bind.ok);
    EXPECT_EQ(bind.error, "whitebind may only be used for incoming connections (\"out\" was passed)");
    EXPECT_TRUE(Parse("in,noban@1.2.3.4:8333", false).ok);
}

TEST(NetPermissions, UnknownNamesFail)
{
    // Names must match exactly: case counts, spaces are not trimmed, and the implicit bit cannot
    // be asked for by name.
    for (const auto& [text, item] :
         {std::pair{"Noban@1.2.3.4", "Noban"}, std::pair{"noban, relay@1.2.3.4", " relay"},
          std::pair{"nobanx@1.2.3.4", "nobanx"}, std::pair{"implicit@1.2.3.4", "implicit"}}) {
        const Parsed p = Parse(text);
        EXPECT_FALSE(p.ok) << text;
        EXPECT_EQ(p.error, std::string{"Invalid P2P permission: '"} + item + "'");
    }
}

TEST(NetPermissions, Names)
{
    // A name is listed when all its bits are set, so NoBan also lists download, because 0x50
    // contains 0x40.
    EXPECT_EQ(PermissionFlagNames(NetPermissionFlags::NoBan), (Names{"noban", "download"}));
    EXPECT_EQ(PermissionFlagNames(NetPermissionFlags::ForceRelay), (Names{"forcerelay", "relay"}));
    EXPECT_EQ(PermissionFlagNames(NetPermissionFlags::All),
              (Names{"bloomfilter", "noban", "forcerelay", "relay", "mempool", "download", "addr"}));
    EXPECT_EQ(PermissionFlagNames(NetPermissionFlags::Implicit), Names{});
    // 0x10 alone is not noban; 0x04 alone is not forcerelay.
    EXPECT_EQ(PermissionFlagNames(static_cast<NetPermissionFlags>(0x14)), Names{});
}

TEST(NetPermissions, Whitebind)
{
    WhitebindPermissions bind;
    bilingual_str error;
    ASSERT_TRUE(ParseWhitebindOption("noban@[::1]:8333", bind, error));
    EXPECT_EQ(Bits(bind.m_flags), 0x50u);
    EXPECT_EQ(bind.m_service, CService(IPv6("00000000000000000000000000000001"), 8333));
    EXPECT_TRUE(error.empty());

    // The object is reused, so a result of exactly 0x80000000 also shows that the earlier 0x50 was
    // replaced and not added to.
    ASSERT_TRUE(ParseWhitebindOption("127.0.0.1:1", bind, error));
    EXPECT_EQ(Bits(bind.m_flags), 0x80000000u);

    EXPECT_FALSE(ParseWhitebindOption("noban@1.2.3.4", bind, error));
    EXPECT_EQ(error.untranslated, "Need to specify a port with -whitebind: '1.2.3.4'");
    // localhost would need a name lookup and the other two are shorthand; all are refused although
    // they have a port.
    for (const std::string addr : {"localhost:8333", "10.1:8333", "127.1:8333"}) {
        EXPECT_FALSE(ParseWhitebindOption("noban@" + addr, bind, error)) << addr;
        EXPECT_EQ(error.untranslated, "Cannot resolve -whitebind address: '" + addr + "'");
    }
}

TEST(NetPermissions, Whitelist)
{
    WhitelistPermissions entry;
    WhitelistDirection direction;
    bilingual_str error;
    ASSERT_TRUE(ParseWhitelistOption("out,relay@10.0.0.0/8", entry, direction, error));
    EXPECT_EQ(Bits(entry.m_flags), 0x08u);
    EXPECT_EQ(direction, WHITELIST_OUT);
    EXPECT_EQ(entry.m_subnet.FormatSubnet(), "10.0.0.0/8");

    // DNS names and shorthand never make a whitelist entry.
    for (const std::string subnet : {"localhost", "example.com", "10.1", "10.0.0.0/255.0"}) {
        EXPECT_FALSE(ParseWhitelistOption("noban@" + subnet, entry, direction, error)) << subnet;
        EXPECT_EQ(error.untranslated, "Invalid netmask specified in -whitelist: '" + subnet + "'");
    }
}

TEST(NetPermissions, ApplyWhitelist)
{
    std::vector<WhitelistPermissions> ranges(2);
    bilingual_str error;
    WhitelistDirection direction;
    ASSERT_TRUE(ParseWhitelistOption("10.0.0.0/8", ranges[0], direction, error));
    ASSERT_TRUE(ParseWhitelistOption("bloom@10.1.0.0/16", ranges[1], direction, error));

    // start is taken by value and changed in place, so each call begins afresh.
    const auto apply = [&](NetPermissionFlags start, std::optional<CNetAddr> addr, bool force_relay,
                           bool relay) {
        ApplyWhitelistPermissions(start, addr, ranges, force_relay, relay);
        return Bits(start);
    };
    // Implicit resolves to noban 0x50, mempool 0x20 and relay 0x08, together 0x78. Forced relay
    // adds 0x04, and without relay 0x70 is left.
    EXPECT_EQ(apply(NetPermissionFlags::None, IPv4(10, 2, 0, 1), false, true), 0x78u);
    EXPECT_EQ(apply(NetPermissionFlags::None, IPv4(10, 2, 0, 1), true, true), 0x7Cu);
    EXPECT_EQ(apply(NetPermissionFlags::None, IPv4(10, 2, 0, 1), false, false), 0x70u);
    // Both entries match: their flags add up, and the implicit bit resolves.
    EXPECT_EQ(apply(NetPermissionFlags::None, IPv4(10, 1, 0, 1), false, true), 0x7Au);
    // Outside both ranges nothing is added; the 0x7A above is 0x78 plus bloom 0x02.
    EXPECT_EQ(apply(NetPermissionFlags::None, IPv4(11, 0, 0, 1), false, true), 0u);
    // Without an address no range can match, and the flags passed in stay as they are.
    EXPECT_EQ(apply(NetPermissionFlags::Mempool, std::nullopt, false, true), 0x20u);
    // A listening socket's own implicit flags resolve without any match.
    EXPECT_EQ(apply(NetPermissionFlags::Implicit, std::nullopt, false, false), 0x70u);
}

} // namespace
