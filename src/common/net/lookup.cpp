/*
 * Turns text into network addresses, services and subnets. LookupAddresses is the shared core: it
 * answers special names itself and passes the rest to the resolver it was given. The host and
 * service functions take off brackets or a port first, and the single-result forms ask for one
 * address and turn an empty list into nullopt. ParseSubnet resolves strict address text through
 * g_lookup_function with name lookup off, and its result also depends on whether
 * g_reachable_networks contains CJDNS.
 */
#include <common/net/lookup.h>

#include <common/net/address_text.h>
#include <compat/resolve.h>
#include <util/base/check.h>
#include <util/names/reachable_networks.h>
#include <util/strings/strencodings.h>

#include <algorithm>
#include <cstring>

NameLookupFn g_lookup_function{SystemNameLookup};
bool g_name_lookup_allowed{true};

namespace {

// A std::string can hold a NUL in the middle, where a C-string interface would stop and see a
// shorter name.
bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

/** One pair of enclosing brackets removed. */
std::string_view WithoutBrackets(std::string_view text)
{
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') return text.substr(1, text.size() - 2);
    return text;
}

bool IsDottedQuad(std::string_view text)
{
    int parts = 0;
    while (true) {
        const size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        if (part.find_first_not_of("0123456789") != std::string_view::npos) return false;
        if (!ParseIntegerExact<uint8_t>(part)) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts == 4;
}

/**
 * Whether masking the IPv6 address with a netmask whose first byte is given
 * makes it start with FC while CJDNS is reachable. The subnet would keep that
 * masked address, and its text would read back as a CJDNS address, for which
 * no prefix or netmask is valid: a ban or whitelist entry saved in that form
 * would be lost on the next read.
 */
bool MasksIntoCJDNS(const CNetAddr& addr, uint8_t mask_first_byte)
{
    return addr.IsIPv6() && (addr.AddressBytes()[0] & mask_first_byte) == 0xFC &&
           g_reachable_networks.Contains(NET_CJDNS);
}

} // namespace

std::vector<CNetAddr> SystemNameLookup(const std::string& name, bool allow_lookup)
{
    std::vector<CNetAddr> addresses;
    for (const compat::ResolvedEntry& ai_trav : compat::ResolveHost(name, allow_lookup)) {
        if (ai_trav.ai_family == AF_INET) {
            Assert(ai_trav.ai_addrlen >= sizeof(sockaddr_in));
            sockaddr_in in;
            std::memcpy(&in, &ai_trav.ai_addr, sizeof(in));
            addresses.emplace_back(in.sin_addr);
        } else if (ai_trav.ai_family == AF_INET6) {
            Assert(ai_trav.ai_addrlen >= sizeof(sockaddr_in6));
            sockaddr_in6 in6;
            std::memcpy(&in6, &ai_trav.ai_addr, sizeof(in6));
            addresses.emplace_back(in6.sin6_addr, in6.sin6_scope_id);
        }
    }
    return addresses;
}

std::vector<CNetAddr> LookupAddresses(const std::string& name, unsigned max_results, bool allow_lookup,
                                      NameLookupFn& lookup_function)
{
    if (HasNul(name)) return {};
    CNetAddr special;
    // A name accepted here never reaches the resolver, whatever allow_lookup says.
    if (special.SetSpecialName(name)) return {special};

    std::vector<CNetAddr> addresses;
    for (const CNetAddr& addr : lookup_function(name, allow_lookup)) {
        // Zero means no limit. The count is of kept addresses, so with a limit of 1 an internal
        // address listed first is skipped and the second one is still returned.
        if (max_results != 0 && addresses.size() >= max_results) break;
        // Internal addresses stand for names; no resolver may hand one out.
        if (addr.IsInternalNetwork()) continue;
        addresses.push_back(addr);
    }
    return addresses;
}

std::vector<CNetAddr> ResolveHostAddresses(const std::string& name, unsigned max_results, bool allow_lookup,
                                           NameLookupFn& lookup_function)
{
    if (name.empty() || HasNul(name)) return {};
    return LookupAddresses(std::string{WithoutBrackets(name)}, max_results, allow_lookup, lookup_function);
}

std::optional<CNetAddr> ResolveHostAddress(const std::string& name, bool allow_lookup,
                                           NameLookupFn& lookup_function)
{
    const std::vector<CNetAddr> addresses = ResolveHostAddresses(name, 1, allow_lookup, lookup_function);
    if (addresses.empty()) return std::nullopt;
    return addresses.front();
}

std::vector<CService> ResolveServiceAddresses(const std::string& name, uint16_t default_port,
                                              bool allow_lookup, unsigned max_results,
                                              NameLookupFn& lookup_function)
{
    if (name.empty() || HasNul(name)) return {};
    uint16_t port = default_port;
    std::string host;
    // A text with a bad port is looked up whole, which finds nothing.
    (void)ParseHostPort(name, port, host);

    std::vector<CService> services;
    for (const CNetAddr& addr : LookupAddresses(host, max_results, allow_lookup, lookup_function)) {
        services.emplace_back(addr, port);
    }
    return services;
}

std::optional<CService> ResolveServiceAddress(const std::string& name, uint16_t default_port,
                                              bool allow_lookup, NameLookupFn& lookup_function)
{
    const std::vector<CService> services =
        ResolveServiceAddresses(name, default_port, allow_lookup, 1, lookup_function);
    if (services.empty()) return std::nullopt;
    return services.front();
}

CService ResolveNumericService(const std::string& name, uint16_t default_port, NameLookupFn& lookup_function)
{
    if (HasNul(name)) return {};
    return ResolveServiceAddress(name, default_port, /*allow_lookup=*/false, lookup_function)
        .value_or(CService{});
}

bool IsStrictAddressText(std::string_view text)
{
    text = WithoutBrackets(text);
    if (HasNul(text)) return false;
    // A colon is enough at this point; this is a filter on the form of the text, and ParseSubnet
    // still has to resolve it.
    if (text.find(':') != std::string_view::npos) return true;
    if (text.ends_with(ONION_SUFFIX) || ToLowerAscii(text).ends_with(I2P_SUFFIX)) return true;
    return IsDottedQuad(text);
}

CSubNet ParseSubnet(const std::string& text)
{
    CSubNet subnet;
    // Every early return below hands back this default object as the failure value, so it has to
    // be invalid.
    Assert(!subnet.IsValid());
    if (HasNul(text)) return subnet;

    const size_t slash = text.rfind('/');
    // Without a slash, substr takes the whole text. The suffix is cut only after the npos test,
    // because npos + 1 wraps to 0.
    const std::string addr_text = text.substr(0, slash);
    if (!IsStrictAddressText(addr_text)) return subnet;
    const std::optional<CNetAddr> found =
        ResolveHostAddress(addr_text, /*allow_lookup=*/false, g_lookup_function);
    if (!found) return subnet;
    // Done before any mask is applied, so that an FC address already counts as CJDNS when the
    // subnet is built; the port 0 is only a filler.
    const CNetAddr addr = ReinterpretIPv6AsCJDNS(CService{*found, 0});

    if (slash == std::string::npos) return CSubNet{addr};
    const std::string suffix = text.substr(slash + 1);
    if (const std::optional<uint8_t> prefix = ParseIntegerExact<uint8_t>(suffix)) {
        // The shift yields the first mask byte: 7 gives 0x1FE, cut to 0xFE, and 8 or more gives
        // 0xFF. For fd00::/7, 0xFD & 0xFE is 0xFC, so it is refused while CJDNS is reachable.
        if (MasksIntoCJDNS(addr, static_cast<uint8_t>(0xFF00 >> std::min<int>(*prefix, 8)))) return subnet;
        return CSubNet{addr, *prefix};
    }
    if (!IsStrictAddressText(suffix)) return subnet;
    const std::optional<CNetAddr> mask =
        ResolveHostAddress(suffix, /*allow_lookup=*/false, g_lookup_function);
    if (!mask) return subnet;
    if (MasksIntoCJDNS(addr, mask->AddressBytes()[0])) return subnet;
    return CSubNet{addr, *mask};
}

CService ReinterpretIPv6AsCJDNS(const CService& service)
{
    CService copy = service;
    // Only the network label changes, not the address bytes; an address starting with FD stays
    // IPv6.
    if (copy.IsIPv6() && copy.m_addr[0] == 0xFC && g_reachable_networks.Contains(NET_CJDNS))
        copy.m_net = NET_CJDNS;
    return copy;
}

// The argument is ignored: no text counts as a socket path.
bool IsLocalSocketPath(const std::string&) { return false; }
