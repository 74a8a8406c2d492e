// The kinds of network an address can belong to.
//
// Kept apart from the address types so that small users (the reachable-network
// registry, option parsing, RPC texts) need not pull in the whole address code.
// Each network has a fixed text, which options such as -onlynet name.
#ifndef ZARNOCK_UTIL_NAMES_NETWORK_KIND_H
#define ZARNOCK_UTIL_NAMES_NETWORK_KIND_H

#include <util/base/check.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/// Stored as a 32-bit signed integer; the order is also the primary sort key
/// of addresses.
enum Network : int32_t {
    /// Not publicly routable: only ever the result of a query, never the
    /// network stored in an address.
    NET_UNROUTABLE = 0,
    NET_IPV4,
    NET_IPV6,
    /// Tor v3 onion services.
    NET_ONION,
    NET_I2P,
    NET_CJDNS,
    /// Pseudo-addresses derived from a name (the source of addresses learnt
    /// from seeds).
    NET_INTERNAL,
    /// One past the last network; never stored.
    NET_MAX,
};

/// The text of a network as options, log lines and RPC results show it.
/// `NET_MAX` or a value outside the enumeration is a programming error and
/// aborts.
inline std::string NetworkNameText(Network net)
{
    static constexpr std::string_view NAMES[NET_MAX]{
        "not_publicly_routable", "ipv4", "ipv6", "onion", "i2p", "cjdns", "internal",
    };
    Assert(net >= NET_UNROUTABLE && net < NET_MAX);
    return std::string{NAMES[net]};
}

/// The network an option names: "ipv4", "ipv6", "onion", "i2p" or "cjdns"
/// in any case; anything else (also "internal" and "not_publicly_routable")
/// gives `NET_UNROUTABLE`.
Network ParseNetworkName(std::string_view text);

/// "ipv4", "ipv6", "onion", "i2p", "cjdns", then "not_publicly_routable"
/// when `append_unroutable` is set: the names that help texts list.
std::vector<std::string> ListNetworkNames(bool append_unroutable = false);

#endif // ZARNOCK_UTIL_NAMES_NETWORK_KIND_H
