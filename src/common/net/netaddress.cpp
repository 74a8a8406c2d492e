#include <common/net/netaddress.h>

#include <crypto/hash/sha256.h>
#include <util/format/tinyformat.h>
#include <util/base/check.h>

#include <algorithm>
#include <cstring>

namespace {

template<size_t N>
bool HasPrefix(const prevector<ADDR_IPV6_SIZE, uint8_t>& addr, const std::array<uint8_t, N>& prefix)
{
    return addr.size() >= N && std::equal(prefix.begin(), prefix.end(), addr.begin());
}

template<size_t N>
bool HasPrefix(std::span<const uint8_t> bytes, const std::array<uint8_t, N>& prefix)
{
    return bytes.size() >= N && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

} // namespace

void CNetAddr::SetFromLegacyIPv6Bytes(std::span<const uint8_t> bytes)
{
    Assert(bytes.size() == ADDR_IPV6_SIZE);
    if (HasPrefix(bytes, IPV4_IN_IPV6_PREFIX)) {
        m_net = NET_IPV4;
        const auto rest = bytes.subspan(IPV4_IN_IPV6_PREFIX.size());
        m_addr.assign(rest.begin(), rest.end());
    } else if (HasPrefix(bytes, RETIRED_ONION_IN_IPV6_PREFIX)) {
        SetDefault();
    } else if (HasPrefix(bytes, INTERNAL_IN_IPV6_PREFIX)) {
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
        if (length != k.size) {
            throw std::ios_base::failure(
                tinyformat::FormatToString("VIP155 %s address with length %u (should be %u)", k.name, length, k.size));
        }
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
    if (HasPrefix(m_addr, INTERNAL_IN_IPV6_PREFIX)) {
        m_net = NET_INTERNAL;
        m_addr.erase(m_addr.begin(), m_addr.begin() + INTERNAL_IN_IPV6_PREFIX.size());
        return true;
    }
    // IPv4 and retired onion addresses have VIP155 ids of their own; these
    // forms inside an IPv6 entry are not taken.
    return !HasPrefix(m_addr, IPV4_IN_IPV6_PREFIX) && !HasPrefix(m_addr, RETIRED_ONION_IN_IPV6_PREFIX);
}

void CNetAddr::SetDefault()
{
    m_net = NET_IPV6;
    m_addr.assign(ADDR_IPV6_SIZE, 0);
}

bool operator==(const CNetAddr& a, const CNetAddr& b)
{
    return a.m_net == b.m_net && a.m_addr.size() == b.m_addr.size() &&
           std::equal(a.m_addr.begin(), a.m_addr.end(), b.m_addr.begin());
}

bool operator<(const CNetAddr& a, const CNetAddr& b)
{
    if (a.m_net != b.m_net) return a.m_net < b.m_net;
    if (a.m_addr.size() != b.m_addr.size()) return a.m_addr.size() < b.m_addr.size();
    return std::lexicographical_compare(a.m_addr.begin(), a.m_addr.end(), b.m_addr.begin(), b.m_addr.end());
}
