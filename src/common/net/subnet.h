// A set of addresses given by a network address and a netmask (CSubNet), as
// bans, whitelist entries and allowed RPC sources name them.
#ifndef ZARNOCK_COMMON_NET_SUBNET_H
#define ZARNOCK_COMMON_NET_SUBNET_H

#include <common/net/netaddress.h>

#include <cstdint>
#include <string>

/**
 * An IP network (address and netmask), or a single onion, I2P or CJDNS
 * address (zero netmask, matched by equality). The network address is kept
 * already masked. The default subnet is invalid and contains nothing.
 */
class CSubNet
{
    /** Masked network address. */
    CNetAddr network;
    /** For IPv4 only the first 4 bytes are used; all zero for the networks
     *  matched by equality. */
    uint8_t netmask[16]{};
    bool valid{false};

public:
    /** Invalid: the default address, a zero netmask. */
    CSubNet() = default;
    /** IPv4 with a prefix of at most 32 bits, IPv6 with at most 128; any
     *  other combination stays invalid. Prefix 0 is the whole network. */
    CSubNet(const CNetAddr& addr, uint8_t prefix);
    /** An IPv4 or IPv6 address and a netmask of the same network whose one
     *  bits are contiguous from the top; anything else is invalid. */
    CSubNet(const CNetAddr& addr, const CNetAddr& mask);
    /** The single address: a full netmask for IPv4 and IPv6, equality for
     *  onion, I2P and CJDNS; an internal address gives an invalid subnet. */
    explicit CSubNet(const CNetAddr& addr);

    /** False for an invalid subnet, an invalid address, or another network. */
    bool ContainsAddress(const CNetAddr& addr) const;
    bool IsValid() const { return valid; }

    /** The network address and, for IP subnets, "/" and the prefix length;
     *  the other networks print the address alone. The default, invalid
     *  subnet prints as "::/0". */
    std::string FormatSubnet() const;

    friend bool operator==(const CSubNet& a, const CSubNet& b);
    /** By network address, then netmask bytes; the valid flag takes no part.
     *  This order keys the ban map. */
    friend bool operator<(const CSubNet& a, const CSubNet& b);
};

#endif // ZARNOCK_COMMON_NET_SUBNET_H
