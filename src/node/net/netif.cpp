#include <node/net/netif.h>

#include <compat/netif.h>
#include <node/net/sockaddr.h>
#include <util/logging/logging.h>

#include <algorithm>
#include <sys/socket.h>

namespace {

/** The address of a system record. The IPv6 scope stays with the system
 *  record: the address model takes it through its socket-address
 *  conversion, which lands apart. */
CNetAddr ToNetAddr(const compat::SystemAddress& a)
{
    if (a.family == AF_INET) return MakeIPv4Service(a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3], 0);
    CNetAddr addr;
    addr.SetFromLegacyIPv6Bytes(a.bytes);
    return addr;
}

bool IsAnyAddress(const CNetAddr& addr)
{
    const auto bytes = AddressBytes(addr);
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

} // namespace

std::optional<CNetAddr> QueryDefaultGatewayImpl(int family)
{
    std::string error;
    const auto gateway = compat::DefaultGateway(family, error);
    if (!gateway) {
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
    if (!gateway || IsAnyAddress(*gateway)) return std::nullopt;
    return gateway;
}

std::vector<CNetAddr> GetLocalAddresses()
{
    std::string error;
    const auto list = compat::LocalAddresses(error);
    if (!list) {
        LogAtError("Could not get local adapter addresses: %s\n", error);
        return {};
    }
    std::vector<CNetAddr> out;
    for (const auto& a : *list)
        out.push_back(ToNetAddr(a));
    return out;
}
