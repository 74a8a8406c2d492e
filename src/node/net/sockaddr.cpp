/*
 * Converts between the node's address objects, the system's socket records and text. AddressBytes
 * is the common base: the record filler, the formatters and the validity test read an address
 * through it. In the other direction, IPv4 input is first laid out in the 16-byte legacy form,
 * behind the IPv4-in-IPv6 prefix, and the address class recognises the network from those bytes.
 * I2P has its own pair of text functions, because its 32-byte hash has no socket record. The
 * functions keep no state.
 */
#include <node/net/sockaddr.h>

#include <compat/socket.h>
#include <consensus/serialize/streams.h>
#include <crypto/bytes/hex_base.h>
#include <util/format/tinyformat.h>
#include <util/strings/strencodings.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <netinet/in.h>

std::vector<uint8_t> AddressBytes(const CNetAddr& addr)
{
    // An internal name is read from its legacy form: the part behind the prefix is the name, and
    // the prefix itself is dropped.
    if (addr.IsInternalNetwork()) {
        std::array<uint8_t, 16> arr;
        addr.ToLegacyArray16(arr);
        return {arr.begin() + INTERNAL_IN_IPV6_PREFIX.size(), arr.end()};
    }
    DataStream s;
    s << CNetAddr::VIP155(addr);
    // Network id, a one-byte CompactSize length (every length is below 253),
    // then the bytes.
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    // Skipping two bytes is right only while the length takes one byte. An IPv4 address serializes
    // to 6 bytes, of which the last 4 are returned.
    return {p + 2, p + s.size()};
}

int SocketAddressFamily(const CNetAddr& addr)
{
    if (addr.IsIPv4()) return AF_INET;
    if (addr.IsIPv6() || addr.IsCJDNS()) return AF_INET6;
    return AF_UNSPEC;
}

bool FillSockAddr(const CService& service, sockaddr* addr, socklen_t* len)
{
    // On a false return neither the caller's buffer nor len has been written.
    const std::vector<uint8_t> bytes = AddressBytes(service);
    if (service.IsIPv4()) {
        if (*len < static_cast<socklen_t>(sizeof(sockaddr_in))) return false;
        // Zero-initialising clears the fields not set below. The record is built locally and
        // copied as bytes, so the caller's buffer needs no particular type or alignment.
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        // Ports are in network byte order inside the record: port 80 is stored as the bytes 0 and
        // 80.
        sin.sin_port = htons(service.PortNumber());
        std::memcpy(&sin.sin_addr, bytes.data(), 4);
        std::memcpy(addr, &sin, sizeof(sin));
        *len = sizeof(sin);
        return true;
    }
    if (service.IsIPv6() || service.IsCJDNS()) {
        if (*len < static_cast<socklen_t>(sizeof(sockaddr_in6))) return false;
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(service.PortNumber());
        std::memcpy(&sin6.sin6_addr, bytes.data(), 16);
        std::memcpy(addr, &sin6, sizeof(sin6));
        *len = sizeof(sin6);
        return true;
    }
    return false;
}

std::optional<CService> ServiceFromSockAddr(const sockaddr* addr, socklen_t len)
{
    std::array<uint8_t, 16> legacy{};
    if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in sin;
        std::memcpy(&sin, addr, sizeof(sin));
        // The prefix fills bytes 0 to 11 and the IPv4 address bytes 12 to 15, which is the layout
        // that makes the setter produce an IPv4 address.
        std::copy(IPV4_IN_IPV6_PREFIX.begin(), IPV4_IN_IPV6_PREFIX.end(), legacy.begin());
        std::memcpy(legacy.data() + 12, &sin.sin_addr, 4);
        CNetAddr net;
        net.SetFromLegacyIPv6Bytes(legacy);
        return CService{net, ntohs(sin.sin_port)};
    }
    if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, addr, sizeof(sin6));
        // An IPv6 record holding an IPv4-mapped address has the same 16 bytes as the branch above
        // builds, so it too comes back as IPv4.
        std::memcpy(legacy.data(), &sin6.sin6_addr, 16);
        CNetAddr net;
        net.SetFromLegacyIPv6Bytes(legacy);
        return CService{net, ntohs(sin6.sin6_port)};
    }
    return std::nullopt;
}

std::string FormatAddressPort(const CService& service)
{
    const std::vector<uint8_t> b = AddressBytes(service);
    if (service.IsIPv4())
        return tinyformat::FormatToString("%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], service.PortNumber());
    if (service.IsIPv6() || service.IsCJDNS()) {
        std::string text = "[";
        for (size_t i = 0; i < 16; i += 2) {
            if (i) text += ':';
            // Two bytes form one group, high byte first, without leading zeros: 0x20 0x01 gives
            // "2001" and 0x00 0x01 gives "1". Runs of zero groups are written out, not shortened
            // to "::".
            text += tinyformat::FormatToString("%x", (b[i] << 8) | b[i + 1]);
        }
        return text + tinyformat::FormatToString("]:%u", service.PortNumber());
    }
    if (service.IsI2P())
        return tinyformat::FormatToString("%s:%u", FormatI2PAddress(service), service.PortNumber());
    return tinyformat::FormatToString("%s:%u", BytesToHex(b), service.PortNumber());
}

CService MakeIPv4Service(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port)
{
    std::array<uint8_t, 16> legacy{};
    std::copy(IPV4_IN_IPV6_PREFIX.begin(), IPV4_IN_IPV6_PREFIX.end(), legacy.begin());
    legacy[12] = a;
    legacy[13] = b;
    legacy[14] = c;
    legacy[15] = d;
    CNetAddr net;
    net.SetFromLegacyIPv6Bytes(legacy);
    return CService{net, port};
}

bool IsValidAddress(const CNetAddr& addr)
{
    const std::vector<uint8_t> b = AddressBytes(addr);
    // An address with no bytes would also be refused here, since all_of is true for an empty
    // range.
    if (std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; })) return false;
    if (addr.IsIPv4() && std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0xff; })) return false;
    return true;
}

std::optional<CService> ParseNumericService(const std::string& text, uint16_t default_port)
{
    // The port starts as the default, and the parser overwrites it when the text names one.
    uint16_t port = default_port;
    std::string host;
    if (!ParseHostPort(text, port, host)) return std::nullopt;
    int family;
    std::array<uint8_t, 16> bytes;
    if (!compat::ParseNumericHost(host, family, bytes)) return std::nullopt;
    // For IPv4 the address is in the first four bytes of the array; the rest is not read.
    if (family == AF_INET) return MakeIPv4Service(bytes[0], bytes[1], bytes[2], bytes[3], port);
    CNetAddr addr;
    addr.SetFromLegacyIPv6Bytes(bytes);
    return CService{addr, port};
}

CNetAddr MakeI2PAddress(std::span<const uint8_t> hash)
{
    // The length byte below is fixed, so a hash of another size would give a malformed record.
    assert(hash.size() == ADDR_I2P_SIZE);
    std::vector<uint8_t> record{CNetAddr::I2P, static_cast<uint8_t>(ADDR_I2P_SIZE)};
    record.insert(record.end(), hash.begin(), hash.end());
    CNetAddr addr;
    SpanReader{std::span<const uint8_t>{record}} >> CNetAddr::VIP155(addr);
    return addr;
}

std::string FormatI2PAddress(const CNetAddr& addr)
{
    return Base32Encode(std::span<const unsigned char>{AddressBytes(addr)}, /*pad=*/false) + ".b32.i2p";
}

std::optional<CNetAddr> ParseI2PAddress(const std::string& text)
{
    static constexpr std::string_view SUFFIX{".b32.i2p"};
    // The full text is 52 + 8 = 60 characters. The suffix is compared as it stands; the lowering
    // below covers just the 52 characters before it.
    if (text.size() != 52 + SUFFIX.size() || !std::string_view{text}.ends_with(SUFFIX)) return std::nullopt;
    // 52 characters carry 260 bits; padding to a whole group lets the
    // decoder check that the 4 bits beyond the 32 bytes are zero.
    const auto bytes = Base32Decode(ToLowerAscii(text.substr(0, 52)) + "====");
    if (!bytes || bytes->size() != ADDR_I2P_SIZE) return std::nullopt;
    return MakeI2PAddress(*bytes);
}
