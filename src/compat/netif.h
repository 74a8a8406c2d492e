// The machine's network configuration: the next hop of the default route
// and the unicast addresses of the interfaces that are up. Read from the
// kernel's route tables under /proc and from getifaddrs.
#ifndef ZARNOCK_COMPAT_NETIF_H
#define ZARNOCK_COMPAT_NETIF_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace compat {

//! An address as the system reports it: family AF_INET (4 bytes used) or
//! AF_INET6 (16 bytes) in network order, and the IPv6 scope (interface
//! index; 0 for none).
struct SystemAddress
{
    int family{0};
    std::array<uint8_t, 16> bytes{};
    uint32_t scope_id{0};
};

//! The gateway of the default route of the family (AF_INET or AF_INET6)
//! with the lowest metric; no value when there is none or the table cannot
//! be read (the reason in error). A link-local IPv6 gateway carries its
//! interface index as scope.
std::optional<SystemAddress> DefaultGateway(int family, std::string& error);

//! Unicast IPv4 and IPv6 addresses of the interfaces that are up and are
//! not loopback, in the order the system lists them; no value when the list
//! cannot be read (the reason in error).
std::optional<std::vector<SystemAddress>> LocalAddresses(std::string& error);

//! Parses the text of the IPv4 route table (/proc/net/route); exposed for tests.
std::optional<SystemAddress> ParseIPv4RouteTable(const std::string& text);
//! Parses the text of the IPv6 route table (/proc/net/ipv6_route); the
//! interface names map to indexes through index_of.
std::optional<SystemAddress> ParseIPv6RouteTable(const std::string& text,
                                                 uint32_t (*index_of)(const std::string&));

} // namespace compat

#endif // ZARNOCK_COMPAT_NETIF_H
