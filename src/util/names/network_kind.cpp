#include <util/names/network_kind.h>

#include <util/strings/strencodings.h>

namespace {

/// The networks an option may name, in the order help texts list them.
constexpr Network NAMED_NETWORKS[]{NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS};

} // namespace

Network ParseNetworkName(std::string_view text)
{
    const std::string lower = ToLowerAscii(text);
    for (const Network net : NAMED_NETWORKS) {
        if (lower == NetworkNameText(net)) return net;
    }
    return NET_UNROUTABLE;
}

std::vector<std::string> ListNetworkNames(bool append_unroutable)
{
    std::vector<std::string> names;
    for (const Network net : NAMED_NETWORKS)
        names.push_back(NetworkNameText(net));
    if (append_unroutable) names.push_back(NetworkNameText(NET_UNROUTABLE));
    return names;
}
