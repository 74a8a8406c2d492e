/*
 * Converts what the compat layer reports about routes and adapters into CNetAddr values. Failures
 * are logged here, and callers see only an empty result.
 */
#include <node/net/netif.h>

#include <compat/inet_types.h>
#include <compat/netif.h>
#include <util/logging/logging.h>

#include <cstring>
#include <sys/socket.h>

namespace {

/** The address of a system record, IPv6 with its scope (the interface of
 *  a link-local gateway). */
CNetAddr ToNetAddr(const compat::SystemAddress& a)
{
    if (a.family == AF_INET) {
        in_addr in;
        // Copied rather than cast, as the byte buffer need not be aligned for in_addr.
        std::memcpy(&in, a.bytes.data(), sizeof(in));
        return CNetAddr{in};
    }
    in6_addr in6;
    std::memcpy(&in6, a.bytes.data(), sizeof(in6));
    return CNetAddr{in6, a.scope_id};
}

} // namespace

std::optional<CNetAddr> QueryDefaultGatewayImpl(int family)
{
    std::string error;
    const auto gateway = compat::DefaultGateway(family, error);
    if (!gateway) {
        // An empty error text means there is simply no default route, which is not logged.
        if (!error.empty()) LogAtError("Could not get best route for default route: %s\n", error);
        return std::nullopt;
    }
    return ToNetAddr(*gateway);
}

std::optional<CNetAddr> FindDefaultGateway(Network network)
{
    int family;
    if (network == NET_IPV4) {
        family = AF_INET;
    } else if (network == NET_IPV6) {
        family = AF_INET6;
    } else {
        return std::nullopt;
    }
    const auto gateway = QueryDefaultGatewayImpl(family);
    if (!gateway || gateway->IsAnyAddress()) return std::nullopt;
    return gateway;
}

std::vector<CNetAddr> GetLocalAddresses()
{
    std::string error;
    const auto list = compat::LocalAddresses(error);
    if (!list) {
        LogAtError("Could not get local adapter addresses: %s\n", error);
        // With an empty list, MapIPv6 requests nothing.
        return {};
    }
    std::vector<CNetAddr> out;
    for (const auto& a : *list)
        out.push_back(ToNetAddr(a));
    return out;
}
