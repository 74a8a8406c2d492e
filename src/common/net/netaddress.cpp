/*
 * Converts addresses between the stored pair of network code and raw bytes and the outside forms:
 * socket structures, the 16-byte legacy form and the VIP155 form. The functions here depend on the
 * byte count matching the network, and several assert it before they copy. SetNetworkFromVIP155
 * sets the network alone; the VIP155 reader then resizes and fills the bytes, and KeepReadIPv6
 * decides whether the result stays or SetDefault replaces it. CService adds the port, kept in host
 * order and swapped only at the edges.
 */
#include <common/net/netaddress.h>

#include <common/net/address_prefix.h>

#include <crypto/hash/sha256.h>
#include <util/format/tinyformat.h>
#include <util/base/check.h>

#include <algorithm>
#include <cstring>

namespace {

// Ports live in host order; socket structures hold them big-endian.
void PortToNetworkOrder(uint16_t port, in_port_t& out)
{
    // Shifting gives the high byte first whatever the host's own byte order: port 0x1234 is stored
    // as 0x12, 0x34.
    const uint8_t bytes[2]{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff)};
    std::memcpy(&out, bytes, sizeof(bytes));
}

uint16_t PortFromNetworkOrder(const in_port_t& in)
{
    uint8_t bytes[2];
    std::memcpy(bytes, &in, sizeof(bytes));
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

/** The byte count a stored network needs; 0 for the kinds never stored. */
size_t StoredSize(Network net)
{
    // Without a default label, a compiler can warn here when a network is added to the enumeration
    // and has no size yet.
    switch (net) {
    case NET_IPV4:
        return ADDR_IPV4_SIZE;
    case NET_IPV6:
        return ADDR_IPV6_SIZE;
    case NET_ONION:
        return ADDR_TORV3_SIZE;
    case NET_I2P:
        return ADDR_I2P_SIZE;
    case NET_CJDNS:
        return ADDR_CJDNS_SIZE;
    case NET_INTERNAL:
        return ADDR_INTERNAL_SIZE;
    case NET_UNROUTABLE:
    case NET_MAX:
        break;
    }
    return 0;
}

// The constructors and the socket conversions below copy these structures as plain bytes, which is
// right only while the sizes agree.
static_assert(sizeof(in_addr) == ADDR_IPV4_SIZE);
static_assert(sizeof(in6_addr) == ADDR_IPV6_SIZE);

} // namespace

CNetAddr::CNetAddr(const in_addr& addr)
{
    m_net = NET_IPV4;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&addr);
    m_addr.assign(bytes, bytes + ADDR_IPV4_SIZE);
}

CNetAddr::CNetAddr(const in6_addr& addr, uint32_t scope)
{
    SetFromLegacyIPv6Bytes(std::span{reinterpret_cast<const uint8_t*>(&addr), ADDR_IPV6_SIZE});
    m_scope_id = scope;
}

void CNetAddr::SetAddressFrom(const CNetAddr& other)
{
    const size_t size = StoredSize(other.m_net);
    Assert(size != 0 && other.m_addr.size() == size);
    m_net = other.m_net;
    m_addr = other.m_addr;
}

void CNetAddr::SetFromLegacyIPv6Bytes(std::span<const uint8_t> bytes)
{
    Assert(bytes.size() == ADDR_IPV6_SIZE);
    // Each prefix leaves exactly the bytes its network stores: 16 - 12 = 4 for IPv4 and 16 - 6 =
    // 10 for internal addresses. A prefix of another length would break the size invariant.
    if (address_prefix::HasPrefix(bytes, IPV4_IN_IPV6_PREFIX)) {
        m_net = NET_IPV4;
        const auto rest = bytes.subspan(IPV4_IN_IPV6_PREFIX.size());
        m_addr.assign(rest.begin(), rest.end());
    } else if (address_prefix::HasPrefix(bytes, RETIRED_ONION_IN_IPV6_PREFIX)) {
        SetDefault();
    } else if (address_prefix::HasPrefix(bytes, INTERNAL_IN_IPV6_PREFIX)) {
        m_net = NET_INTERNAL;
        const auto rest = bytes.subspan(INTERNAL_IN_IPV6_PREFIX.size());
        m_addr.assign(rest.begin(), rest.end());
    } else {
        m_net = NET_IPV6;
        m_addr.assign(bytes.begin(), bytes.end());
    }
}

bool CNetAddr::SetInternalName(const std::string& name)
{
    if (name.empty()) return false;
    unsigned char hash[Sha256Hasher::OUTPUT_SIZE];
    Sha256Hasher{}.Append(reinterpret_cast<const unsigned char*>(name.data()), name.size()).Digest(hash);
    // Equal names always give equal addresses, since the bytes depend on nothing but the name.
    m_net = NET_INTERNAL;
    m_addr.assign(hash, hash + ADDR_INTERNAL_SIZE);
    return true;
}

CNetAddr::VIP155Network CNetAddr::ToVIP155NetworkId() const
{
    switch (m_net) {
    case NET_IPV4:
        return IPV4;
    case NET_IPV6:
        return IPV6;
    case NET_ONION:
        return TORV3;
    case NET_I2P:
        return I2P;
    case NET_CJDNS:
        return CJDNS;
    // WriteAddrV2 has to handle internal addresses before it asks for an id, or writing one would
    // end in the assertion below.
    case NET_INTERNAL:
    case NET_UNROUTABLE:
    case NET_MAX:
        break;
    }
    Assert(false);
    return IPV6;
}

void CNetAddr::ToLegacyArray16(std::array<uint8_t, 16>& arr) const
{
    // Clearing first is what gives onion, I2P and CJDNS their 16 zero bytes. Read back, these
    // bytes match no prefix and become the default address, so the legacy form loses such an
    // address.
    arr.fill(0);
    // The address bytes behind a prefix, which together must fill the form.
    const auto behind = [&](std::span<const uint8_t> prefix) {
        const size_t prefix_size = prefix.size();
        Assert(prefix_size + m_addr.size() == sizeof(arr));
        std::copy(prefix.begin(), prefix.end(), arr.begin());
        std::copy(m_addr.begin(), m_addr.end(), arr.begin() + prefix_size);
    };
    switch (m_net) {
    case NET_IPV6:
        Assert(m_addr.size() == sizeof(arr));
        std::copy(m_addr.begin(), m_addr.end(), arr.begin());
        return;
    case NET_IPV4:
        behind(IPV4_IN_IPV6_PREFIX);
        return;
    case NET_INTERNAL:
        behind(INTERNAL_IN_IPV6_PREFIX);
        return;
    case NET_ONION:
    case NET_I2P:
    case NET_CJDNS:
        // No legacy form: 16 zero bytes.
        return;
    case NET_UNROUTABLE:
    case NET_MAX:
        Assert(false);
        return;
    }
    // A network code outside the enumeration: 16 zero bytes.
}

bool CNetAddr::SetNetworkFromVIP155(uint8_t id, uint64_t length)
{
    struct Known {
        VIP155Network id;
        Network net;
        size_t size;
        const char* name;
    };
    static constexpr Known KNOWN[]{
        {IPV4, NET_IPV4, ADDR_IPV4_SIZE, "IPv4"},     {IPV6, NET_IPV6, ADDR_IPV6_SIZE, "IPv6"},
        {TORV3, NET_ONION, ADDR_TORV3_SIZE, "TORv3"}, {I2P, NET_I2P, ADDR_I2P_SIZE, "I2P"},
        {CJDNS, NET_CJDNS, ADDR_CJDNS_SIZE, "CJDNS"},
    };
    for (const Known& k : KNOWN) {
        if (k.id != id) continue;
        // The length is checked before the network is set, so a mismatch throws with m_net
        // unchanged and none of the address bytes read.
        if (length != k.size) {
            throw std::ios_base::failure(
                tinyformat::FormatToString("VIP155 %s address with length %u (should be %u)", k.name, length, k.size));
        }
        // From here until the caller has resized and filled m_addr, the network and the bytes may
        // disagree.
        m_net = k.net;
        return true;
    }
    return false;
}

std::string CNetAddr::AddressTooLongText(uint64_t length)
{
    return tinyformat::FormatToString("Address too long: %u > %u", length, MAX_ADDRV2_SIZE);
}

bool CNetAddr::KeepReadIPv6()
{
    if (m_net != NET_IPV6) return true;
    // This undoes what WriteAddrV2 does with internal addresses: dropping the 6 prefix bytes from
    // the 16 leaves the 10 that an internal address stores.
    if (address_prefix::HasPrefix(m_addr, INTERNAL_IN_IPV6_PREFIX)) {
        m_net = NET_INTERNAL;
        m_addr.erase(m_addr.begin(), m_addr.begin() + INTERNAL_IN_IPV6_PREFIX.size());
        return true;
    }
    // IPv4 and retired onion addresses have VIP155 ids of their own; these
    // forms inside an IPv6 entry are not taken.
    return !address_prefix::HasPrefix(m_addr, IPV4_IN_IPV6_PREFIX) && !address_prefix::HasPrefix(m_addr, RETIRED_ONION_IN_IPV6_PREFIX);
}

void CNetAddr::SetDefault()
{
    // The scope id is not reset here; ReadAddrV2 clears it itself before it reads the bytes.
    m_net = NET_IPV6;
    m_addr.assign(ADDR_IPV6_SIZE, 0);
}

bool operator==(const CNetAddr& a, const CNetAddr& b)
{
    // The sizes must be compared before std::equal, which takes no end for the second range and
    // would read as many bytes from b as a has.
    return a.m_net == b.m_net && a.m_addr.size() == b.m_addr.size() &&
           std::equal(a.m_addr.begin(), a.m_addr.end(), b.m_addr.begin());
}

bool operator<(const CNetAddr& a, const CNetAddr& b)
{
    // Networks sort by their value in the enumeration, so reordering it changes the order of
    // sorted containers. Two addresses of which neither is less are equal under operator== too, as
    // both use the same three parts.
    if (a.m_net != b.m_net) return a.m_net < b.m_net;
    if (a.m_addr.size() != b.m_addr.size()) return a.m_addr.size() < b.m_addr.size();
    return std::lexicographical_compare(a.m_addr.begin(), a.m_addr.end(), b.m_addr.begin(), b.m_addr.end());
}

bool CNetAddr::ToInAddr(in_addr& out) const
{
    if (!IsIPv4()) return false;
    Assert(m_addr.size() == sizeof(out));
    std::memcpy(&out, m_addr.data(), sizeof(out));
    return true;
}

bool CNetAddr::ToIn6Addr(in6_addr& out) const
{
    // CJDNS addresses are 16 bytes long and use the IPv6 socket structure, so they are accepted
    // here as well.
    if (!IsIPv6() && !IsCJDNS()) return false;
    Assert(m_addr.size() == sizeof(out));
    std::memcpy(&out, m_addr.data(), sizeof(out));
    return true;
}

std::vector<unsigned char> CNetAddr::AddressBytes() const
{
    // Onion, I2P and CJDNS give their stored bytes, because in the legacy form they would all be
    // the same zero bytes. The network is not part of the result: an IPv6 and a CJDNS address with
    // the same 16 bytes give the same output.
    if (FitsLegacyAddrFormat()) {
        std::array<uint8_t, 16> arr;
        ToLegacyArray16(arr);
        return {arr.begin(), arr.end()};
    }
    return {m_addr.begin(), m_addr.end()};
}

CService::CService(const sockaddr_in& addr) : CNetAddr{addr.sin_addr}, port{PortFromNetworkOrder(addr.sin_port)}
{
    Assert(addr.sin_family == AF_INET);
}

CService::CService(const sockaddr_in6& addr)
    : CNetAddr{addr.sin6_addr, addr.sin6_scope_id}, port{PortFromNetworkOrder(addr.sin6_port)}
{
    Assert(addr.sin6_family == AF_INET6);
}

bool CService::AssignFromSockAddr(const sockaddr* addr, socklen_t addrlen)
{
    // The exact length test comes before the copy, which reads the full structure. Copying into a
    // local also avoids any demand on the alignment of `addr`.
    if (addr->sa_family == AF_INET && addrlen == sizeof(sockaddr_in)) {
        sockaddr_in in;
        std::memcpy(&in, addr, sizeof(in));
        *this = CService{in};
        return true;
    }
    // An AF_INET6 structure holding an IPv4-mapped address makes an IPv4 service, so FillSockAddr
    // later writes it as AF_INET.
    if (addr->sa_family == AF_INET6 && addrlen == sizeof(sockaddr_in6)) {
        sockaddr_in6 in6;
        std::memcpy(&in6, addr, sizeof(in6));
        *this = CService{in6};
        return true;
    }
    return false;
}

bool CService::FillSockAddr(sockaddr* addr, socklen_t& len) const
{
    if (IsIPv4()) {
        // With too little room, both `len` and the buffer are left as they were.
        if (len < static_cast<socklen_t>(sizeof(sockaddr_in))) return false;
        len = sizeof(sockaddr_in);
        // The braces zero the fields that are not set below, so no leftover stack bytes reach the
        // caller's buffer.
        sockaddr_in in{};
        in.sin_family = AF_INET;
        PortToNetworkOrder(port, in.sin_port);
        ToInAddr(in.sin_addr);
        std::memcpy(addr, &in, sizeof(in));
        return true;
    }
    if (IsIPv6() || IsCJDNS()) {
        if (len < static_cast<socklen_t>(sizeof(sockaddr_in6))) return false;
        len = sizeof(sockaddr_in6);
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        PortToNetworkOrder(port, in6.sin6_port);
        ToIn6Addr(in6.sin6_addr);
        // A link-local address such as fe80::1 can exist on several interfaces; without the scope
        // id the system could not tell which one is meant.
        in6.sin6_scope_id = m_scope_id;
        std::memcpy(addr, &in6, sizeof(in6));
        return true;
    }
    return false;
}

sa_family_t CService::SocketAddressFamily() const
{
    if (IsIPv4()) return AF_INET;
    if (IsIPv6() || IsCJDNS()) return AF_INET6;
    return 0;
}

std::vector<unsigned char> CService::KeyBytes() const
{
    std::vector<unsigned char> key = AddressBytes();
    key.push_back(static_cast<unsigned char>(port >> 8));
    key.push_back(static_cast<unsigned char>(port & 0xff));
    return key;
}
