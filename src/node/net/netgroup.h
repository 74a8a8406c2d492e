// The network-group manager: maps a peer address to its network group, a
// short byte string; addresses with equal strings belong to one group. The
// address manager spreads its tables by group and the connection manager
// avoids several outbound peers in one group. With an asmap, IPv4 and IPv6
// addresses that the map assigns to an autonomous system are grouped by AS
// number; everything else is grouped by network class and address prefix.
#ifndef ZARNOCK_NODE_NET_NETGROUP_H
#define ZARNOCK_NODE_NET_NETGROUP_H

#include <common/net/netaddress.h>
#include <consensus/arith/uint256.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

/** Immutable after construction; every operation is const and lock-free. */
class NetGroupManager
{
public:
    /**
     * `asmap` is the map in use (empty for none); `loaded_asmap` owns it when
     * it was read from a file, in which case `asmap` must show exactly that
     * data (fatal assertion otherwise).
     */
    NetGroupManager(std::span<const std::byte> asmap, std::vector<std::byte> loaded_asmap);

    /** The group key: 5 bytes (0x02 and the AS number, least significant
     *  byte first) for a mapped address, else the grouping class followed
     *  by the address prefix of that class. */
    std::vector<unsigned char> NetGroupOf(const CNetAddr& address) const;

    /** The AS number of a routable IPv4 or IPv6 address; 0 when there is no
     *  asmap or the map assigns none. */
    uint32_t MappedASNumber(const CNetAddr& address) const;

    /** The SHA-256 of the asmap bytes; zero without an asmap. */
    const uint256& AsmapVersionHash() const { return m_asmap_version; }

    bool HasAsmap() const { return !m_asmap.empty(); }

    /** Logs how many of `clearnet_addrs` the map covers and by how many
     *  distinct AS numbers. */
    void ASMapHealthCheck(const std::vector<CNetAddr>& clearnet_addrs) const;

private:
    std::span<const std::byte> m_asmap;
    std::vector<std::byte> m_loaded_asmap;
    uint256 m_asmap_version;
};

#endif // ZARNOCK_NODE_NET_NETGROUP_H
