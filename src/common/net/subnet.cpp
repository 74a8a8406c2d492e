#include <common/net/subnet.h>

#include <common/net/address_text.h>
#include <crypto/bytes/common.h>
#include <util/base/check.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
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

namespace {

/** "/" and the digits of a prefix length, as the characters of a word (the
 *  first in the lowest byte) and their number. */
struct PrefixSuffix
{
    uint32_t chars;
    uint32_t length;
};

constexpr std::array<PrefixSuffix, ADDR_IPV6_SIZE * 8 + 1> PREFIX_SUFFIXES{[] {
    std::array<PrefixSuffix, ADDR_IPV6_SIZE * 8 + 1> suffixes{};
    for (unsigned prefix = 0; prefix < suffixes.size(); ++prefix) {
        PrefixSuffix& s{suffixes[prefix]};
        s.chars = '/';
        s.length = 1;
        if (prefix >= 100) s.chars |= static_cast<uint32_t>('0' + prefix / 100) << (8 * s.length++);
        if (prefix >= 10) s.chars |= static_cast<uint32_t>('0' + prefix / 10 % 10) << (8 * s.length++);
        s.chars |= static_cast<uint32_t>('0' + prefix % 10) << (8 * s.length++);
    }
    return suffixes;
}()};

bool OnesThenZeros(uint64_t bits)
{
    const uint64_t inverse{~bits};
    return (inverse & (inverse + 1)) == 0;
}

/** The prefix length a netmask reads as: the leading ones of each byte up
 *  to the first zero byte, a byte that is not ones then zeros adding none.
 *  A mask of ones then zeros (every mask a valid subnet has) is the count
 *  of its leading ones, taken a word at a time. */
unsigned PrefixLength(const uint8_t (&netmask)[ADDR_IPV6_SIZE])
{
    const uint64_t high{ReadBE64(netmask)};
    const uint64_t low{ReadBE64(netmask + 8)};
    if (high == ~uint64_t{0} ? OnesThenZeros(low) : OnesThenZeros(high) && low == 0) {
        return static_cast<unsigned>(std::countl_one(high) + std::countl_one(low));
    }
    unsigned prefix{0};
    for (const uint8_t byte : netmask) {
        if (byte == 0) break;
        prefix += LeadingOnes(byte).value_or(0);
    }
    return prefix;
}

/** "<dotted address>/<prefix>". The text is made in two words; when it fits
 *  a short string's inline room (nearly every IPv4 subnet), the string gets
 *  room of a fixed size, which the compiler fills inline, two whole-word
 *  stores and its length: no library call and no copy of bytes just
 *  written one at a time, which stalled on them. Ban lists print thousands
 *  of these at a time. */
std::string FormatIPv4Subnet(std::span<const uint8_t, 4> bytes, unsigned prefix)
{
    std::array<uint64_t, 2> words;
    const unsigned address_length{IPv4TextWords(bytes, words)};
    const uint32_t suffix{PREFIX_SUFFIXES[prefix].chars};
    const unsigned suffix_length{PREFIX_SUFFIXES[prefix].length};
    constexpr size_t ROOM{15};
    const unsigned length{address_length + suffix_length};
    // One string for both ways, so that it is made in the caller's place.
    std::string text;
    if (std::endian::native == std::endian::little && length <= ROOM) {
        const unsigned at{address_length}; // 7 to 13 here
        if (at < 8) {
            words[0] |= static_cast<uint64_t>(suffix) << (8 * at);
            if (at > 4) words[1] |= static_cast<uint64_t>(suffix) >> (64 - 8 * at);
        } else {
            words[1] |= static_cast<uint64_t>(suffix) << (8 * (at - 8));
        }
        AssignTextWords(text, words, length);
    } else {
        text.reserve(length);
        for (unsigned i = 0; i < address_length; ++i)
            text.push_back(static_cast<char>(words[i / 8] >> (8 * (i % 8))));
        for (unsigned i = 0; i < suffix_length; ++i)
            text.push_back(static_cast<char>(suffix >> (8 * i)));
    }
    return text;
}

} // namespace

std::string CSubNet::FormatSubnet() const
{
    if (!network.IsIPv4() && !network.IsIPv6()) return network.FormatAddress();
    const unsigned prefix{PrefixLength(netmask)};
    if (network.IsIPv4()) return FormatIPv4Subnet(std::span<const uint8_t, 4>{network.m_addr.data(), 4}, prefix);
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
