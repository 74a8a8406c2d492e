// The kinds of network an address can belong to.
//
// Kept apart from the address types so that small users (the reachable-network
// registry, option parsing, RPC texts) need not pull in the whole address code.
#ifndef ZARNOCK_NETWORK_KIND_H
#define ZARNOCK_NETWORK_KIND_H

#include <cstdint>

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

#endif // ZARNOCK_NETWORK_KIND_H
