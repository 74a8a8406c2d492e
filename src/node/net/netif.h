// The default gateway (the router that port mapping talks to) and the
// machine's own unicast addresses, as addresses of the address model.
#ifndef ZARNOCK_NODE_NET_NETIF_H
#define ZARNOCK_NODE_NET_NETIF_H

#include <common/net/netaddress.h>

#include <optional>
#include <vector>

/** The next hop of the best default route of the family (AF_INET or
 *  AF_INET6); failures are logged and give nothing. */
std::optional<CNetAddr> QueryDefaultGatewayImpl(int family);

/** The default gateway of NET_IPV4 or NET_IPV6; nothing for other networks
 *  and when the route's next hop is the all-zero address (no gateway). */
std::optional<CNetAddr> FindDefaultGateway(Network network);

/** Unicast addresses of the interfaces that are up, loopback excluded; empty
 *  when they cannot be read (logged). */
std::vector<CNetAddr> GetLocalAddresses();

#endif // ZARNOCK_NODE_NET_NETIF_H
