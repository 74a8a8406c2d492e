/*
 * Reduces an address to a group key. NetGroupOf first asks MappedASNumber, and only when that
 * returns 0 does it build a key from the network class and leading address bits. ASMapHealthCheck
 * uses the same lookup to report coverage.
 */
#include <node/net/netgroup.h>

#include <common/net/asmap.h>
#include <util/base/check.h>
#include <util/logging/logging.h>

#include <array>
#include <set>

// Moving the vector keeps its buffer, so the span into it stays valid; a copy would not. With an
// empty vector, the caller must keep the map bytes alive.
NetGroupManager::NetGroupManager(std::span<const std::byte> asmap, std::vector<std::byte> loaded_asmap)
    : m_asmap{asmap}, m_loaded_asmap{std::move(loaded_asmap)}, m_asmap_version{AsmapDataHash(m_asmap)}
{
    Assert(m_loaded_asmap.empty() || m_asmap.data() == m_loaded_asmap.data());
}

uint32_t NetGroupManager::MappedASNumber(const CNetAddr& address) const
{
    // 0 doubles as "no AS", so callers fall back to prefixes.
    if (m_asmap.empty()) return 0;
    const Network net_class = address.NetClassForGrouping();
    if (net_class != NET_IPV4 && net_class != NET_IPV6) return 0;

    std::array<std::byte, 16> key{};
    if (address.HasEmbeddedIPv4()) {
        const uint32_t ipv4 = address.EmbeddedIPv4();
        key[10] = key[11] = std::byte{0xff};
        for (int i = 0; i < 4; ++i) {
            key[12 + i] = std::byte(ipv4 >> (24 - 8 * i));
        }
    } else {
        Assert(address.IsIPv6());
        const std::vector<unsigned char> addr_bytes = address.AddressBytes();
        Assert(addr_bytes.size() == key.size());
        for (size_t i = 0; i < key.size(); ++i) {
            key[i] = std::byte{addr_bytes[i]};
        }
    }
    return InterpretAsmap(m_asmap, key);
}

std::vector<unsigned char> NetGroupManager::NetGroupOf(const CNetAddr& address) const
{
    if (const uint32_t asn = MappedASNumber(address); asn != 0) {
        // IPv4 takes the IPv6 class too, so both families of one AS share a group.
        std::vector<unsigned char> key{static_cast<unsigned char>(NET_IPV6)};
        // AS 65550 (0x1000E) gives the bytes 0E 00 01 00 after the class.
        for (int i = 0; i < 4; ++i) {
            key.push_back(static_cast<unsigned char>(asn >> (8 * i)));
        }
        return key;
    }

    const Network net_class = address.NetClassForGrouping();
    std::vector<unsigned char> key{static_cast<unsigned char>(net_class)};
    // Such addresses share one group per class. Internal ones are exempt and go on to their own
    // prefix below.
    if (address.IsLoopback() || (!address.IsInternalNetwork() && !address.IsPubliclyRoutable())) {
        return key;
    }
    if (address.HasEmbeddedIPv4()) {
        // The /16 of the IPv4 address itself, wherever it is embedded (the
        // 16-byte form of plain IPv4 starts with the mapping prefix).
        const uint32_t ipv4 = address.EmbeddedIPv4();
        key.push_back(static_cast<unsigned char>(ipv4 >> 24));
        key.push_back(static_cast<unsigned char>(ipv4 >> 16));
        return key;
    }

    size_t start_byte = 0;
    int bits = 0;
    if (address.IsInternalNetwork()) {
        // Takes bytes 6 to 15, the ten after the prefix that internal addresses have in common.
        start_byte = 6;
        bits = 80;
    } else if (address.IsOnion() || address.IsI2P()) {
        bits = 4;
    } else if (address.IsCJDNS()) {
        // CJDNS addresses all begin with the byte fc, so only the last 4 of these bits tell groups
        // apart.
        bits = 12;
    } else if (address.InPrefix2001_470()) {
        bits = 36;
    } else {
        bits = 32;
    }

    const std::vector<unsigned char> addr_bytes = address.AddressBytes();
    size_t pos = start_byte;
    // Whole bytes first: 36 bits push four bytes and leave 4 bits for the step below.
    for (; bits >= 8; bits -= 8, ++pos) {
        key.push_back(addr_bytes.at(pos));
    }
    if (bits > 0) {
        Assert(pos < addr_bytes.size());
        // The bits beyond the prefix are set to one, so they cannot split a group: with 4 bits
        // left, a3 and a7 both become af.
        key.push_back(addr_bytes[pos] | static_cast<unsigned char>((1 << (8 - bits)) - 1));
    }
    return key;
}

void NetGroupManager::ASMapHealthCheck(const std::vector<CNetAddr>& clearnet_addrs) const
{
    std::set<uint32_t> clearnet_asns;
    int unmapped_count{0};
    for (const CNetAddr& addr : clearnet_addrs) {
        const uint32_t asn = MappedASNumber(addr);
        if (asn == 0) {
            ++unmapped_count;
        } else {
            // The set counts an AS once, however many peers are in it.
            clearnet_asns.insert(asn);
        }
    }
    LogAtInfo("ASMap Health Check: %i clearnet peers are mapped to %i ASNs with %i peers being unmapped\n",
              clearnet_addrs.size(), clearnet_asns.size(), unmapped_count);
}
