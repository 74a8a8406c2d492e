/*
 * Turns the values of -whitebind and -whitelist into permission bits, and works out which bits a
 * peer ends up with. ParsePermissionFlags reads the part before the '@' and reports how many
 * characters it used; the two option parsers cut the text there and read the rest as a service or
 * a subnet. Both fill `output` only after all their checks have passed. Implicit is a marker that
 * travels with the flags until ApplyWhitelistPermissions replaces it with real permissions.
 */
#include <common/net/net_permissions.h>

#include <common/net/lookup.h>
#include <common/script/quoted_input.h>
#include <common/texts/messages.h>
#include <util/format/tinyformat.h>
#include <util/strings/strencodings.h>

#include <string_view>
#include <utility>

namespace {

/** The permissions by name, in the order PermissionFlagNames lists them. */
constexpr std::pair<std::string_view, NetPermissionFlags> NAMED_PERMISSIONS[]{
    {"bloomfilter", NetPermissionFlags::BloomFilter},
    {"noban", NetPermissionFlags::NoBan},
    {"forcerelay", NetPermissionFlags::ForceRelay},
    {"relay", NetPermissionFlags::Relay},
    {"mempool", NetPermissionFlags::Mempool},
    {"download", NetPermissionFlags::Download},
    {"addr", NetPermissionFlags::Addr},
};

// The names "bloom" and "all" are matched here and kept out of the table, because
// PermissionFlagNames walks the same table and would list them as further permissions.
std::optional<NetPermissionFlags> PermissionByName(std::string_view name)
{
    if (name == "bloom") return NetPermissionFlags::BloomFilter;
    if (name == "all") return NetPermissionFlags::All;
    for (const auto& [text, flag] : NAMED_PERMISSIONS) {
        if (name == text) return flag;
    }
    return std::nullopt;
}

} // namespace

bool ParsePermissionFlags(const std::string& text, NetPermissionFlags& output,
                          WhitelistDirection* output_direction, size_t& consumed, bilingual_str& error)
{
    error.clear();
    const size_t at = text.find('@');
    if (at == std::string::npos) {
        output = NetPermissionFlags::Implicit;
        if (output_direction) *output_direction = WHITELIST_IN;
        consumed = 0;
        return true;
    }

    NetPermissionFlags flags = NetPermissionFlags::None;
    uint8_t direction = WHITELIST_NONE;
    const std::string_view permissions = std::string_view{text}.substr(0, at);
    size_t pos = 0;
    // For "noban,,in" the items are "noban", an empty one that is skipped, and "in". The last item
    // has no comma after it, so the end of the view stands in for one and pos moves past the end,
    // which stops the loop.
    while (pos < permissions.size()) {
        size_t comma = permissions.find(',', pos);
        if (comma == std::string_view::npos) comma = permissions.size();
        const std::string_view item = permissions.substr(pos, comma - pos);
        pos = comma + 1;
        if (item.empty()) continue;
        if (const std::optional<NetPermissionFlags> flag = PermissionByName(item)) {
            flags = flags | *flag;
        } else if (item == "in") {
            direction |= WHITELIST_IN;
        } else if (item == "out") {
            if (!output_direction) {
                error = BilingualFromLiteral(TranslatableLiteral{
                    "whitebind may only be used for incoming connections (\"out\" was passed)"});
                return false;
            }
            direction |= WHITELIST_OUT;
        } else {
            // A name outside the list is the user's text, whatever was pasted,
            // a key with a stray "," or "@" in its middle too: it is judged by
            // the length of the whole value.
            error = tinyformat::FormatBilingual(TranslatableFormat{"Invalid P2P permission: %s"},
                                                QuoteWordPiece(item, text));
            return false;
        }
    }
    consumed = permissions.size() + 1;

    // An empty permission list is accepted as long as no direction was named: "@addr" passes with
    // None and the direction in, while "out@addr" is refused because a direction alone grants
    // nothing.
    if (direction == WHITELIST_NONE) {
        direction = WHITELIST_IN;
    } else if (flags == NetPermissionFlags::None) {
        error = tinyformat::FormatBilingual(
            TranslatableFormat{"Only direction was set, no permissions: '%s'"}, text);
        return false;
    }
    output = flags;
    if (output_direction) *output_direction = static_cast<WhitelistDirection>(direction);
    return true;
}

bool ParseWhitebindOption(const std::string& text, WhitebindPermissions& output, bilingual_str& error)
{
    NetPermissionFlags flags;
    size_t consumed;
    if (!ParsePermissionFlags(text, flags, nullptr, consumed, error)) return false;

    const std::string addr_text = text.substr(consumed);
    // Permissions attach to the address: shorthand that the resolver would
    // read as another address is refused like a name.
    uint16_t port = 0;
    std::string host;
    (void)ParseHostPort(addr_text, port, host);
    const std::optional<CService> service = IsStrictAddressText(host)
                                                ? ResolveServiceAddress(addr_text, 0, /*allow_lookup=*/false)
                                                : std::nullopt;
    if (!service) {
        error = ResolveErrorMessage("whitebind", addr_text);
        return false;
    }
    // The lookup above was given 0 as its default port, so 0 here is how a value without a port
    // shows itself.
    if (service->PortNumber() == 0) {
        error = tinyformat::FormatBilingual(
            TranslatableFormat{"Need to specify a port with -whitebind: '%s'"}, addr_text);
        return false;
    }
    output.m_flags = flags;
    output.m_service = *service;
    error.clear();
    return true;
}

bool ParseWhitelistOption(const std::string& text, WhitelistPermissions& output,
                          WhitelistDirection& direction, bilingual_str& error)
{
    NetPermissionFlags flags;
    size_t consumed;
    if (!ParsePermissionFlags(text, flags, &direction, consumed, error)) return false;

    const std::string subnet_text = text.substr(consumed);
    const CSubNet subnet = ParseSubnet(subnet_text);
    // On this failure `output` is untouched, but `direction` has already been written by
    // ParsePermissionFlags, so callers should use it only after success.
    if (!subnet.IsValid()) {
        error = tinyformat::FormatBilingual(
            TranslatableFormat{"Invalid netmask specified in -whitelist: '%s'"}, subnet_text);
        return false;
    }
    output.m_flags = flags;
    output.m_subnet = subnet;
    error.clear();
    return true;
}

void ApplyWhitelistPermissions(NetPermissionFlags& flags, const std::optional<CNetAddr>& addr,
                               const std::vector<WhitelistPermissions>& ranges, bool force_relay, bool relay)
{
    if (addr) {
        for (const WhitelistPermissions& range : ranges) {
            if (range.m_subnet.ContainsAddress(*addr)) flags = flags | range.m_flags;
        }
    }
    // This runs after the loop and also without an address, so it resolves an Implicit that was
    // already in `flags` as well as one added by an entry.
    if (HasPermission(flags, NetPermissionFlags::Implicit)) {
        // The marker is removed so that the result holds real permissions only. NoBan contains the
        // Download bit, so the defaults grant download too.
        flags = static_cast<NetPermissionFlags>(static_cast<uint32_t>(flags) &
                                                ~static_cast<uint32_t>(NetPermissionFlags::Implicit));
        flags = flags | NetPermissionFlags::NoBan | NetPermissionFlags::Mempool;
        if (force_relay) flags = flags | NetPermissionFlags::ForceRelay;
        if (relay) flags = flags | NetPermissionFlags::Relay;
    }
}

std::vector<std::string> PermissionFlagNames(NetPermissionFlags flags)
{
    std::vector<std::string> names;
    for (const auto& [text, flag] : NAMED_PERMISSIONS) {
        // The test wants every bit of the entry, so Download alone is listed as "download" but not
        // as "noban", which needs a further bit. Implicit has no entry and adds no name.
        if (HasPermission(flags, flag)) names.emplace_back(text);
    }
    return names;
}
