// Extra rights of chosen peers: the permission bits, their names, and the
// parsers of the -whitebind and -whitelist values that grant them.
#ifndef ZARNOCK_COMMON_NET_NET_PERMISSIONS_H
#define ZARNOCK_COMMON_NET_NET_PERMISSIONS_H

#include <common/net/netaddress.h>
#include <common/net/subnet.h>
#include <util/strings/translation.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/** A peer holds a permission when every bit of its value is set. */
enum class NetPermissionFlags : uint32_t {
    None = 0,
    /** May request filtered blocks and transactions. */
    BloomFilter = (1U << 1),
    /** Relays even in blocks-only mode, without announcement limits. */
    Relay = (1U << 3),
    /** Relays transactions that are already in the mempool; implies Relay. */
    ForceRelay = (1U << 2) | Relay,
    /** May ask for the mempool's contents. */
    Mempool = (1U << 5),
    /** May download during IBD and past the upload target. */
    Download = (1U << 6),
    /** Never banned for misbehaviour; implies Download. */
    NoBan = (1U << 4) | Download,
    /** Address replies bypass the cache. */
    Addr = (1U << 7),
    All = BloomFilter | ForceRelay | Relay | NoBan | Mempool | Download | Addr,
    /** The option value named no permissions: the defaults apply. */
    Implicit = (1U << 31),
};

constexpr NetPermissionFlags operator|(NetPermissionFlags a, NetPermissionFlags b)
{
    return static_cast<NetPermissionFlags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

/** Whether `flags` holds every bit of `permission`. */
constexpr bool HasPermission(NetPermissionFlags flags, NetPermissionFlags permission)
{
    return (static_cast<uint32_t>(flags) & static_cast<uint32_t>(permission)) ==
           static_cast<uint32_t>(permission);
}

/** Bit set: which connections a -whitelist entry applies to. */
enum WhitelistDirection : uint8_t {
    WHITELIST_NONE = 0,
    WHITELIST_IN = (1U << 0),  //!< incoming connections
    WHITELIST_OUT = (1U << 1), //!< outgoing manual connections
};

struct WhitebindPermissions
{
    NetPermissionFlags m_flags{NetPermissionFlags::None};
    CService m_service;
};

struct WhitelistPermissions
{
    NetPermissionFlags m_flags{NetPermissionFlags::None};
    CSubNet m_subnet;
};

/**
 * The permissions before the first '@' of an option value, comma separated
 * ("noban,relay@..."); empty items are ignored, names are case-sensitive,
 * "bloom" is "bloomfilter", and "in"/"out" name directions (only when
 * `direction` is given; "out" fails otherwise, for -whitebind). Without an
 * '@' the flags are Implicit. `consumed` becomes the length up to and past
 * the '@'; the direction defaults to in. On failure `error` says why; on
 * success it is empty.
 */
bool ParsePermissionFlags(const std::string& text, NetPermissionFlags& flags, WhitelistDirection* direction,
                          size_t& consumed, bilingual_str& error);

/** "[permissions@]addr:port": the address must be numeric, written in full,
 *  and have a port. */
bool ParseWhitebindOption(const std::string& text, WhitebindPermissions& output, bilingual_str& error);

/** "[permissions@]subnet", the subnet as ParseSubnet reads it (never DNS). */
bool ParseWhitelistOption(const std::string& text, WhitelistPermissions& output,
                          WhitelistDirection& direction, bilingual_str& error);

/**
 * Adds the flags of every entry whose subnet contains `addr` (none without
 * an address), then resolves Implicit: it is replaced by noban and mempool,
 * plus forcerelay when `force_relay` and relay when `relay` (the
 * -whitelistforcerelay and -whitelistrelay settings). The connection
 * manager's ApplyWhitelistPermissions passes its own settings here.
 */
void ApplyWhitelistPermissions(NetPermissionFlags& flags, const std::optional<CNetAddr>& addr,
                               const std::vector<WhitelistPermissions>& ranges, bool force_relay, bool relay);

/** The names of the held permissions: "bloomfilter", "noban", "forcerelay",
 *  "relay", "mempool", "download", "addr", in this order; a permission that
 *  implies another lists both. */
std::vector<std::string> PermissionFlagNames(NetPermissionFlags flags);

#endif // ZARNOCK_COMMON_NET_NET_PERMISSIONS_H
