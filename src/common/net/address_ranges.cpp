// The classification of addresses: special-purpose ranges, validity, public
// routability, embedded IPv4 addresses, grouping classes and reachability.
// Each test is a network check and a few byte compares, with no allocation:
// these run on every peer event and in the address manager's tables.
#include <common/net/netaddress.h>

#include <common/net/address_prefix.h>
#include <util/base/check.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace {

using address_prefix::HasPrefix;

/** The four bytes at `pos` of the address, big-endian, as one number. */
template<typename Bytes> uint32_t ReadBE32At(const Bytes& bytes, size_t pos)
{
    return (uint32_t{bytes[pos]} << 24) | (uint32_t{bytes[pos + 1]} << 16) | (uint32_t{bytes[pos + 2]} << 8) |
           uint32_t{bytes[pos + 3]};
}

/** Whether an IPv4 address, as a big-endian number, lies in one of the
 *  ranges below that are never publicly routable: "this network" and
 *  loopback (0/8, 127/8), RFC 1918, RFC 2544, RFC 3927, RFC 6598 and
 *  RFC 5737. The same ranges as the tests of each, in a few compares of
 *  one number. */
bool InNonRoutableIPv4Range(uint32_t value)
{
    const uint32_t first{value >> 24};
    return first == 0 || first == 127 || first == 10 ||        // this network, loopback, RFC 1918
           value >> 20 == 0xAC1 || value >> 16 == 0xC0A8 ||    // RFC 1918: 172.16/12, 192.168/16
           value >> 17 == 0xC612 >> 1 ||                       // RFC 2544: 198.18/15
           value >> 16 == 0xA9FE ||                            // RFC 3927: 169.254/16
           value >> 22 == 0x6440 >> 6 ||                       // RFC 6598: 100.64/10
           value >> 8 == 0xC00002 || value >> 8 == 0xC63364 || // RFC 5737: 192.0.2/24, 198.51.100/24
           value >> 8 == 0xCB0071;                             // RFC 5737: 203.0.113/24
}

/** Public routability of an IPv4 address given as a big-endian number: of
 *  the validity tests only the all-zero and all-one addresses apply to
 *  IPv4 (the first lies in 0/8). */
bool IsRoutableIPv4(uint32_t value) { return value != 0xFFFFFFFF && !InNonRoutableIPv4Range(value); }

} // namespace

bool CNetAddr::InRFC1918() const
{
    return IsIPv4() && (m_addr[0] == 10 || (m_addr[0] == 192 && m_addr[1] == 168) ||
                        (m_addr[0] == 172 && m_addr[1] >= 16 && m_addr[1] <= 31));
}

bool CNetAddr::InRFC2544() const
{
    return IsIPv4() && m_addr[0] == 198 && (m_addr[1] == 18 || m_addr[1] == 19);
}

bool CNetAddr::InRFC3927() const { return IsIPv4() && HasPrefix(m_addr, std::array<uint8_t, 2>{169, 254}); }

bool CNetAddr::InRFC6598() const
{
    return IsIPv4() && m_addr[0] == 100 && m_addr[1] >= 64 && m_addr[1] <= 127;
}

bool CNetAddr::InRFC5737() const
{
    return IsIPv4() && (HasPrefix(m_addr, std::array<uint8_t, 3>{192, 0, 2}) ||
                        HasPrefix(m_addr, std::array<uint8_t, 3>{198, 51, 100}) ||
                        HasPrefix(m_addr, std::array<uint8_t, 3>{203, 0, 113}));
}

bool CNetAddr::InRFC3849() const
{
    return IsIPv6() && HasPrefix(m_addr, std::array<uint8_t, 4>{0x20, 0x01, 0x0D, 0xB8});
}

bool CNetAddr::InRFC9637() const
{
    return IsIPv6() && m_addr.size() >= 3 && HasPrefix(m_addr, std::array<uint8_t, 2>{0x3F, 0xFF}) &&
           m_addr[2] <= 0x0F;
}

bool CNetAddr::InRFC3964() const { return IsIPv6() && HasPrefix(m_addr, std::array<uint8_t, 2>{0x20, 0x02}); }

bool CNetAddr::InRFC6052() const
{
    return IsIPv6() && HasPrefix(m_addr, std::array<uint8_t, 12>{0x00, 0x64, 0xFF, 0x9B, 0x00, 0x00, 0x00,
                                                                 0x00, 0x00, 0x00, 0x00, 0x00});
}

bool CNetAddr::InRFC4380() const
{
    return IsIPv6() && HasPrefix(m_addr, std::array<uint8_t, 4>{0x20, 0x01, 0x00, 0x00});
}

bool CNetAddr::InRFC4862() const
{
    return IsIPv6() &&
           HasPrefix(m_addr, std::array<uint8_t, 8>{0xFE, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
}

bool CNetAddr::InRFC4193() const { return IsIPv6() && !m_addr.empty() && (m_addr[0] & 0xFE) == 0xFC; }

bool CNetAddr::InRFC6145() const
{
    return IsIPv6() && HasPrefix(m_addr, std::array<uint8_t, 12>{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                                 0x00, 0xFF, 0xFF, 0x00, 0x00});
}

bool CNetAddr::InRFC4843() const
{
    return IsIPv6() && m_addr.size() >= 4 && HasPrefix(m_addr, std::array<uint8_t, 3>{0x20, 0x01, 0x00}) &&
           (m_addr[3] & 0xF0) == 0x10;
}

bool CNetAddr::InRFC7343() const
{
    return IsIPv6() && m_addr.size() >= 4 && HasPrefix(m_addr, std::array<uint8_t, 3>{0x20, 0x01, 0x00}) &&
           (m_addr[3] & 0xF0) == 0x20;
}

bool CNetAddr::InPrefix2001_470() const
{
    return IsIPv6() && HasPrefix(m_addr, std::array<uint8_t, 4>{0x20, 0x01, 0x04, 0x70});
}

bool CNetAddr::IsAnyAddress() const
{
    return (IsIPv4() || IsIPv6()) &&
           std::all_of(m_addr.begin(), m_addr.end(), [](uint8_t b) { return b == 0; });
}

bool CNetAddr::IsLoopback() const
{
    if (IsIPv4()) return m_addr[0] == 0 || m_addr[0] == 127;
    static constexpr std::array<uint8_t, 16> IPV6_LOOPBACK{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return IsIPv6() && m_addr.size() == IPV6_LOOPBACK.size() && HasPrefix(m_addr, IPV6_LOOPBACK);
}

bool CNetAddr::IsValid() const
{
    if (IsIPv6() && std::all_of(m_addr.begin(), m_addr.end(), [](uint8_t b) { return b == 0; })) return false;
    if (IsCJDNS() && m_addr[0] != 0xFC) return false;
    // Documentation ranges never name a real host.
    if (InRFC3849() || InRFC9637()) return false;
    if (IsInternalNetwork()) return false;
    if (IsIPv4()) {
        const uint32_t value = ReadBE32At(m_addr, 0);
        if (value == 0 || value == 0xFFFFFFFF) return false;
    }
    return true;
}

bool CNetAddr::IsPubliclyRoutable() const
{
    // IPv4 takes one read of its four bytes: address lists classify every
    // entry and its source, and IPv4 is most of them.
    if (IsIPv4()) return IsRoutableIPv4(ReadBE32At(m_addr.data(), 0));
    return IsValid() &&
           !(InRFC1918() || InRFC2544() || InRFC3927() || InRFC4862() || InRFC6598() || InRFC5737() ||
             InRFC4193() || InRFC4843() || InRFC7343() || IsLoopback() || IsInternalNetwork());
}

bool CNetAddr::FitsLegacyAddrFormat() const
{
    switch (m_net) {
    case NET_IPV4:
    case NET_IPV6:
    case NET_INTERNAL:
        return true;
    case NET_ONION:
    case NET_I2P:
    case NET_CJDNS:
        return false;
    case NET_UNROUTABLE:
    case NET_MAX:
        break;
    }
    Assert(false);
    return false;
}

bool CNetAddr::HasEmbeddedIPv4() const
{
    return IsPubliclyRoutable() && (IsIPv4() || InRFC6145() || InRFC6052() || InRFC3964() || InRFC4380());
}

uint32_t CNetAddr::EmbeddedIPv4() const
{
    if (IsIPv4()) return ReadBE32At(m_addr, 0);
    if (InRFC6052() || InRFC6145()) return ReadBE32At(m_addr, m_addr.size() - 4);
    if (InRFC3964()) return ReadBE32At(m_addr, 2);
    // Teredo keeps the client's address with every bit inverted.
    if (InRFC4380()) return ~ReadBE32At(m_addr, m_addr.size() - 4);
    Assert(false);
    return 0;
}

Network CNetAddr::EffectiveNetwork() const
{
    if (IsInternalNetwork()) return NET_INTERNAL;
    if (!IsPubliclyRoutable()) return NET_UNROUTABLE;
    return m_net;
}

Network CNetAddr::NetClassForGrouping() const
{
    // An IPv4 address is its own class when routable.
    if (IsIPv4()) return IsRoutableIPv4(ReadBE32At(m_addr.data(), 0)) ? NET_IPV4 : NET_UNROUTABLE;
    if (IsInternalNetwork()) return NET_INTERNAL;
    if (!IsPubliclyRoutable()) return NET_UNROUTABLE;
    // HasEmbeddedIPv4 without its second routability test: address lists
    // classify every entry and its source.
    if (IsIPv4() || InRFC6145() || InRFC6052() || InRFC3964() || InRFC4380()) return NET_IPV4;
    return m_net;
}

int CNetAddr::ReachabilityFrom(const CNetAddr& partner) const
{
    // The classes of the scoring table: the stored networks, plus Teredo and
    // an unknown partner.
    constexpr int TEREDO = NET_MAX;
    constexpr int UNKNOWN = NET_MAX + 1;
    if (!IsPubliclyRoutable() || IsInternalNetwork()) return REACH_UNREACHABLE;

    const int ours = InRFC4380() ? TEREDO : int{m_net};
    int theirs;
    if (partner.InRFC4380()) {
        theirs = TEREDO;
    } else if (partner.IsInternalNetwork() || !partner.IsPubliclyRoutable()) {
        theirs = UNKNOWN;
    } else {
        theirs = int{partner.m_net};
    }
    const bool tunnel = InRFC3964() || InRFC6052() || InRFC6145();

    switch (theirs) {
    case NET_IPV4:
        if (ours == NET_IPV4) return REACH_IPV4;
        break;
    case NET_IPV6:
        if (ours == TEREDO) return REACH_TEREDO;
        if (ours == NET_IPV4) return REACH_IPV4;
        if (ours == NET_IPV6) return tunnel ? REACH_IPV6_WEAK : REACH_IPV6_STRONG;
        break;
    case NET_ONION:
        if (ours == NET_IPV4) return REACH_IPV4;
        if (ours == NET_ONION) return REACH_PRIVATE;
        break;
    case NET_I2P:
        if (ours == NET_I2P) return REACH_PRIVATE;
        break;
    case NET_CJDNS:
        if (ours == NET_CJDNS) return REACH_PRIVATE;
        break;
    case TEREDO:
        if (ours == TEREDO) return REACH_TEREDO;
        if (ours == NET_IPV6) return REACH_IPV6_WEAK;
        if (ours == NET_IPV4) return REACH_IPV4;
        break;
    case UNKNOWN:
        if (ours == TEREDO) return REACH_TEREDO;
        if (ours == NET_IPV6) return REACH_IPV6_WEAK;
        if (ours == NET_IPV4) return REACH_IPV4;
        if (ours == NET_ONION) return REACH_PRIVATE;
        break;
    default:
        break;
    }
    return REACH_DEFAULT;
}
