/*
 * Stores the ban map as a JSON array and reads it back. Each entry writes its own members and
 * BanMapToJson adds the subnet text beside them. BanMapFromJson checks version and address first,
 * and only then hands the same object to BanEntry::FromJson, which does not look at the address.
 */
#include <common/net/ban_entry.h>

#include <common/net/lookup.h>
#include <util/logging/logging.h>

UniValue BanEntry::ToJson() const
{
    UniValue json{UniValue::JOBJ};
    json.append_pair("version", m_version);
    json.append_pair("ban_created", m_create_time);
    json.append_pair("banned_until", m_ban_until);
    return json;
}

BanEntry BanEntry::FromJson(const UniValue& json)
{
    BanEntry entry;
    entry.m_version = json["version"].read_int<int>();
    entry.m_create_time = json["ban_created"].read_int<int64_t>();
    entry.m_ban_until = json["banned_until"].read_int<int64_t>();
    return entry;
}

UniValue BanMapToJson(const banmap_t& bans)
{
    UniValue json{UniValue::JARR};
    for (const auto& [subnet, entry] : bans) {
        UniValue item = entry.ToJson();
        item.append_pair("address", subnet.FormatSubnet());
        json.append(std::move(item));
    }
    return json;
}

void BanMapFromJson(const UniValue& bans_json, banmap_t& bans)
{
    for (const UniValue& item : bans_json.element_values()) {
        const int version = item["version"].read_int<int>();
        // Tested before the other members are read, so an entry of another version may lack or
        // retype them without making the whole load throw.
        if (version != BanEntry::CURRENT_VERSION) {
            LogAtInfo("Dropping entry with unknown version (%s) from ban list\n", version);
            continue;
        }
        const std::string& address = item["address"].get_str();
        const CSubNet subnet = ParseSubnet(address);
        if (!subnet.IsValid()) {
            LogAtInfo("Dropping entry with unparseable address or subnet (%s) from ban list\n", address);
            continue;
        }
        bans.insert_or_assign(subnet, BanEntry::FromJson(item));
    }
}
