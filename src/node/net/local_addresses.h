// The node's own addresses, each with a score, the choice of the address to
// advertise to a peer, and the listening port.
#ifndef ZARNOCK_NODE_NET_LOCAL_ADDRESSES_H
#define ZARNOCK_NODE_NET_LOCAL_ADDRESSES_H

#include <common/net/netaddress.h>
#include <util/threads/sync.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

class CNode;

struct LocalServiceInfo
{
    int score{0};
    uint16_t port{0};
};

enum LocalAddressScore : int {
    LOCAL_NONE = 0,
    LOCAL_IF = 1,     //!< address of a local adapter
    LOCAL_BIND = 2,   //!< address we listen on
    LOCAL_MAPPED = 3, //!< external address from port mapping
    LOCAL_MANUAL = 4, //!< -externalip, the onion service, the I2P service
};

/** -discover and -listen; set at start-up before the manager starts. */
extern bool g_discover;
extern bool g_listen;

extern Mutex g_local_addresses_mutex;
/** Keys are addresses without port. */
extern std::map<CNetAddr, LocalServiceInfo> g_local_addresses GUARDED_BY(g_local_addresses_mutex);

/** Adds or raises the entry; false when the address is refused (not
 *  publicly routable, discovery off below LOCAL_MANUAL, or an unreachable
 *  network without force). */
bool AddLocal(const CService& address, int score, bool force);
/** The same with the port of ListenPortFromOptions. */
bool AddLocal(const CNetAddr& address, int score, bool force);
void RemoveLocal(const CService& address);
/** A peer reported the address: its score goes up by one. False when it is
 *  not ours. */
bool MarkLocalSeen(const CService& address);
bool IsLocalAddress(const CService& address);
std::map<CNetAddr, LocalServiceInfo> CopyLocalAddresses();
/** Empties the table. */
void ClearLocalAddresses();

/** The local address best reachable from the peer, or the unspecified
 *  address with the listening port. */
CService BestLocalAddress(const CNode& peer);
/** The address to advertise to the peer, or nothing. */
std::optional<CService> GetLocalAddrForPeer(const CNode& peer);

/** Adds the adapter addresses with LOCAL_IF when discovery is on. */
void Discover();

/** The first -bind port, else the first -whitebind port of an entry without
 *  noban, else -port or the network's default port. */
uint16_t ListenPortFromOptions();

#endif // ZARNOCK_NODE_NET_LOCAL_ADDRESSES_H
