// One ban of the ban list and the JSON form in which the ban list is stored:
// an array of objects {"version", "ban_created", "banned_until", "address"}.
// The ban manager owns the file around it.
#ifndef ZARNOCK_COMMON_NET_BAN_ENTRY_H
#define ZARNOCK_COMMON_NET_BAN_ENTRY_H

#include <common/net/subnet.h>
#include <util/json/univalue.h>

#include <cstdint>
#include <map>

class BanEntry
{
public:
    static constexpr int CURRENT_VERSION = 1;

    int m_version{CURRENT_VERSION};
    /** When the ban was made, seconds since the epoch. */
    int64_t m_create_time{0};
    /** When it ends, seconds since the epoch. */
    int64_t m_ban_until{0};

    BanEntry() = default;
    BanEntry(int64_t create_time, int64_t ban_until) : m_create_time{create_time}, m_ban_until{ban_until} {}

    /** {"version", "ban_created", "banned_until"}, in this order. */
    UniValue ToJson() const;
    /** Reads the three members; a missing or non-numeric one, or a number
     *  out of range, throws. */
    static BanEntry FromJson(const UniValue& json);

    friend bool operator==(const BanEntry&, const BanEntry&) = default;
};

/** Bans by subnet, in the subnet order. */
using banmap_t = std::map<CSubNet, BanEntry>;

/** One object per entry, in map order, each with "address" (the subnet's
 *  text) after the entry's members. */
UniValue BanMapToJson(const banmap_t& bans);

/**
 * Adds the usable entries of `bans_json` (an array, or an object whose
 * member values are taken in order) to `bans`; a later entry for the same
 * subnet replaces an earlier one. Entries of another version, and entries
 * whose address is not a subnet in full (ParseSubnet), are dropped with an
 * info line. A structural error (a value that is neither array nor object, a
 * missing or mistyped member) throws and leaves the entries added so far.
 */
void BanMapFromJson(const UniValue& bans_json, banmap_t& bans);

#endif // ZARNOCK_COMMON_NET_BAN_ENTRY_H
