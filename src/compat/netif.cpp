/*
 * Finds the default gateway in the kernel's route tables and lists interface addresses through
 * getifaddrs. DefaultGateway picks the table by family, reads it whole and hands the text to the
 * matching parser; the parsers open nothing themselves, and the IPv6 one receives its interface
 * lookup as a function. Both keep the route with the lowest metric among the default routes that
 * are up and have a gateway.
 */
#include <compat/netif.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#include <limits>
#include <net/if.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>

namespace compat {
namespace {

bool ReadText(const char* path, std::string& out)
{
    std::ifstream in{path};
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

// Reads two hex digits of either case starting at pos; "fe" gives 15 * 16 + 14 = 254. The text
// must reach to pos + 2, which the parsers ensure by checking the field's length first. On a bad
// digit out keeps its value.
bool HexByte(const std::string& text, size_t pos, uint8_t& out)
{
    unsigned value = 0;
    for (size_t i = pos; i < pos + 2; ++i) {
        const char c = text[i];
        value <<= 4;
        if (c >= '0' && c <= '9')
            value |= static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            value |= static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            value |= static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
    }
    out = static_cast<uint8_t>(value);
    return true;
}

uint32_t IndexOfInterface(const std::string& name) { return ::if_nametoindex(name.c_str()); }

constexpr unsigned RTF_UP_FLAG = 0x0001;
constexpr unsigned RTF_GATEWAY_FLAG = 0x0002;

} // namespace

std::optional<SystemAddress> ParseIPv4RouteTable(const std::string& text)
{
    std::istringstream in{text};
    std::string line;
    std::getline(in, line); // the header
    std::optional<SystemAddress> best;
    unsigned long best_metric = std::numeric_limits<unsigned long>::max();
    while (std::getline(in, line)) {
        std::istringstream f{line};
        std::string iface, dest, gateway, flags_text, refcnt, use, metric_text, mask;
        if (!(f >> iface >> dest >> gateway >> flags_text >> refcnt >> use >> metric_text >> mask)) continue;
        if (dest != "00000000" || mask != "00000000" || gateway.size() != 8) continue;
        const unsigned flags = static_cast<unsigned>(std::strtoul(flags_text.c_str(), nullptr, 16));
        if (!(flags & RTF_UP_FLAG) || !(flags & RTF_GATEWAY_FLAG)) continue;
        const unsigned long metric = std::strtoul(metric_text.c_str(), nullptr, 10);
        // The kernel prints the address as a host-order (little-endian) word.
        SystemAddress addr;
        addr.family = AF_INET;
        bool ok = true;
        // The last pair of digits is the first byte: "0101A8C0" is read as C0, A8, 01, 01, which
        // is 192.168.1.1.
        for (size_t i = 0; i < 4 && ok; ++i)
            ok = HexByte(gateway, 2 * (3 - i), addr.bytes[i]);
        // The comparison is strict, so of two routes with equal metrics the one listed first
        // stays.
        if (ok && metric < best_metric) {
            best = addr;
            best_metric = metric;
        }
    }
    return best;
}

std::optional<SystemAddress> ParseIPv6RouteTable(const std::string& text,
                                                 uint32_t (*index_of)(const std::string&))
{
    std::istringstream in{text};
    std::string line;
    std::optional<SystemAddress> best;
    unsigned long best_metric = std::numeric_limits<unsigned long>::max();
    while (std::getline(in, line)) {
        std::istringstream f{line};
        std::string dest, dest_len, src, src_len, next_hop, metric_text, refcnt, use, flags_text, iface;
        if (!(f >> dest >> dest_len >> src >> src_len >> next_hop >> metric_text >> refcnt >> use >>
              flags_text >> iface)) {
            continue;
        }
        if (dest != std::string(32, '0') || dest_len != "00" || next_hop.size() != 32) continue;
        const unsigned flags = static_cast<unsigned>(std::strtoul(flags_text.c_str(), nullptr, 16));
        if (!(flags & RTF_UP_FLAG) || !(flags & RTF_GATEWAY_FLAG)) continue;
        // This table prints the metric in hexadecimal, the IPv4 one in decimal: "00000400" is 1024
        // here.
        const unsigned long metric = std::strtoul(metric_text.c_str(), nullptr, 16);
        SystemAddress addr;
        addr.family = AF_INET6;
        bool ok = true;
        // The digits are already in network order, so the pairs are taken from left to right.
        for (size_t i = 0; i < 16 && ok; ++i)
            ok = HexByte(next_hop, 2 * i, addr.bytes[i]);
        if (!ok) continue;
        // Matches fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf
        // qualify. Such an address means nothing without its interface, so the index is looked up
        // for these alone.
        if (addr.bytes[0] == 0xfe && (addr.bytes[1] & 0xc0) == 0x80) addr.scope_id = index_of(iface);
        if (metric < best_metric) {
            best = addr;
            best_metric = metric;
        }
    }
    return best;
}

std::optional<SystemAddress> DefaultGateway(int family, std::string& error)
{
    const char* path = family == AF_INET ? "/proc/net/route" : "/proc/net/ipv6_route";
    std::string text;
    if (!ReadText(path, text)) {
        error = std::string{"cannot read "} + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // Any family other than AF_INET is treated as IPv6, here and in the choice of path.
    return family == AF_INET ? ParseIPv4RouteTable(text) : ParseIPv6RouteTable(text, IndexOfInterface);
}

std::optional<std::vector<SystemAddress>> LocalAddresses(std::string& error)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    std::vector<SystemAddress> out;
    for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        // getifaddrs also lists interfaces that have no address, with a null pointer here.
        if (ifa->ifa_addr == nullptr) continue;
        if (!(ifa->ifa_flags & IFF_UP) || !(ifa->ifa_flags & IFF_RUNNING) || (ifa->ifa_flags & IFF_LOOPBACK))
            continue;
        SystemAddress addr;
        if (ifa->ifa_addr->sa_family == AF_INET) {
            // Copied into a structure of the right type instead of read through a cast pointer;
            // the result then also outlives the list, which is freed below.
            sockaddr_in sin;
            std::memcpy(&sin, ifa->ifa_addr, sizeof(sin));
            addr.family = AF_INET;
            std::memcpy(addr.bytes.data(), &sin.sin_addr, 4);
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 sin6;
            std::memcpy(&sin6, ifa->ifa_addr, sizeof(sin6));
            addr.family = AF_INET6;
            std::memcpy(addr.bytes.data(), &sin6.sin6_addr, 16);
            addr.scope_id = sin6.sin6_scope_id;
        } else {
            continue;
        }
        out.push_back(addr);
    }
    ::freeifaddrs(list);
    return out;
}

} // namespace compat
