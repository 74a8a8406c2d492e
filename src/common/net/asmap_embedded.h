// The map carried inside the program for -asmap given as a plain switch.
//
// It is a small stand-in, not routing data: it maps the private address
// ranges to private-use AS numbers (RFC 6996) and leaves every other address
// unmapped, so that a node using it groups its peers as without a map. A
// real map is loaded from a file with -asmap=<file>.
#ifndef ZARNOCK_COMMON_NET_ASMAP_EMBEDDED_H
#define ZARNOCK_COMMON_NET_ASMAP_EMBEDDED_H

#include <cstddef>
#include <span>

/**
 * The embedded map, which passes CheckStandardAsmap. Its table:
 *   ::ffff:10.0.0.0/104 (10.0.0.0/8)         AS64512
 *   ::ffff:172.16.0.0/108 (172.16.0.0/12)    AS64513
 *   ::ffff:192.168.0.0/112 (192.168.0.0/16)  AS64514
 *   fc00::/7                                 AS64515
 */
std::span<const std::byte> EmbeddedAsmap();

#endif // ZARNOCK_COMMON_NET_ASMAP_EMBEDDED_H
