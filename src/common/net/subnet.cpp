#include <common/net/subnet.h>

#include <common/net/address_text.h>
#include <util/base/check.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <span>
#include <string>

namespace {

/** The leading one bits of a netmask byte, or nothing when its one bits are
 *  not contiguous from the top. */
std::optional<int> LeadingOnes(uint8_t byte)
{
    const int bits{std::countl_one(byte)};
    if (byte == static_cast<uint8_t>(0xFF00 >> bits)) return bits;
    return std::nullopt;
}

} // namespace

CSubNet::CSubNet(const CNetAddr& addr, uint8_t prefix) : CSubNet{}
{
    const bool fits =
        (addr.IsIPv4() && prefix <= ADDR_IPV4_SIZE * 8) || (addr.IsIPv6() && prefix <= ADDR_IPV6_SIZE * 8);
    if (!fits) return;
    network = addr;
    unsigned left = prefix;
    for (size_t i = 0; i < network.m_addr.size(); ++i) {
        const unsigned bits = std::min(left, 8u);
        netmask[i] = static_cast<uint8_t>(0xFF << (8 - bits));
        network.m_addr[i] &= netmask[i];
        left -= bits;
    }
    valid = true;
}

CSubNet::CSubNet(const CNetAddr& addr, const CNetAddr& mask) : CSubNet{}
{
    if (!(addr.IsIPv4() || addr.IsIPv6()) || mask.m_net != addr.m_net) return;
    bool zeros_started = false;
    for (const uint8_t byte : mask.m_addr) {
        const std::optional<int> ones = LeadingOnes(byte);
        if (!ones || (zeros_started && byte != 0)) return;
        if (byte != 0xFF) zeros_started = true;
    }
    std::copy(mask.m_addr.begin(), mask.m_addr.end(), netmask);
    network = addr;
    for (size_t i = 0; i < network.m_addr.size(); ++i)
        network.m_addr[i] &= netmask[i];
    valid = true;
}

CSubNet::CSubNet(const CNetAddr& addr) : CSubNet{}
{
    switch (addr.m_net) {
    case NET_IPV4:
    case NET_IPV6:
        std::memset(netmask, 0xFF, addr.m_addr.size());
        break;
    case NET_ONION:
    case NET_I2P:
    case NET_CJDNS:
        break;
    case NET_INTERNAL:
    case NET_UNROUTABLE:
    case NET_MAX:
        return;
    }
    network = addr;
    valid = true;
}

bool CSubNet::ContainsAddress(const CNetAddr& addr) const
{
    if (!valid || !addr.IsValid() || network.m_net != addr.m_net) return false;
    switch (network.m_net) {
    case NET_IPV4:
    case NET_IPV6:
        Assert(network.m_addr.size() == addr.m_addr.size());
        for (size_t i = 0; i < addr.m_addr.size(); ++i) {
            if ((addr.m_addr[i] & netmask[i]) != network.m_addr[i]) return false;
        }
        return true;
    case NET_ONION:
    case NET_I2P:
    case NET_CJDNS:
    case NET_INTERNAL:
        return addr == network;
    case NET_UNROUTABLE:
    case NET_MAX:
        break;
    }
    return false;
}

std::string CSubNet::FormatSubnet() const
{
    if (!network.IsIPv4() && !network.IsIPv6()) return network.FormatAddress();
    unsigned prefix = 0;
    for (const uint8_t byte : netmask) {
        if (byte == 0) break;
        prefix += LeadingOnes(byte).value_or(0);
    }
    if (network.IsIPv4()) {
        // Written straight into the string, which starts with room of a
        // fixed size that the compiler fills inline; made in a buffer and
        // copied, the text paid a library copy that stalled on the bytes
        // just written. Ban lists print thousands of these at a time.
        constexpr size_t ADDRESS_ROOM{15};
        std::string text(ADDRESS_ROOM, '0');
        const char* const end{WriteIPv4Text(std::span<const uint8_t, 4>{network.m_addr.data(), 4}, text.data())};
        text.resize(static_cast<size_t>(end - text.data()));
        text.push_back('/');
        if (prefix >= 100) text.push_back(static_cast<char>('0' + prefix / 100));
        if (prefix >= 10) text.push_back(static_cast<char>('0' + prefix / 10 % 10));
        text.push_back(static_cast<char>('0' + prefix % 10));
        return text;
    }
    std::string text{network.FormatAddress()};
    text += '/';
    text += std::to_string(prefix);
    return text;
}

bool operator==(const CSubNet& a, const CSubNet& b)
{
    return a.valid == b.valid && a.network == b.network &&
           std::memcmp(a.netmask, b.netmask, sizeof(a.netmask)) == 0;
}

bool operator<(const CSubNet& a, const CSubNet& b)
{
    if (a.network < b.network) return true;
    return a.network == b.network && std::memcmp(a.netmask, b.netmask, sizeof(a.netmask)) < 0;
}
