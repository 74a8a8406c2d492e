// The process-wide set of network kinds the node may reach.
//
// Start-up narrows it from the options that restrict or enable networks, the
// Tor controller adds the onion network once it has a proxy, and outbound
// connections, local-address choice, address conversion and RPC consult it.
#ifndef ZARNOCK_UTIL_NAMES_REACHABLE_NETWORKS_H
#define ZARNOCK_UTIL_NAMES_REACHABLE_NETWORKS_H

#include <util/names/network_kind.h>
#include <util/threads/sync.h>

#include <concepts>
#include <mutex>
#include <unordered_set>

/// A set of `Network` values under one mutex. Every operation holds the mutex
/// for its whole duration and nothing else: it is a leaf lock, taken with no
/// other lock acquired inside it and no callback run under it. A caller that
/// tests several networks takes the lock once per test; one that needs a
/// consistent view works on `All`. A failure to lock throws `std::system_error`.
class ReachableNetworks
{
public:
    /// Starts with every network from `NET_UNROUTABLE` through `NET_INTERNAL`.
    ReachableNetworks();

    ReachableNetworks(const ReachableNetworks&) = delete;
    ReachableNetworks& operator=(const ReachableNetworks&) = delete;

    /// Insert `net`; no effect when present.
    void Add(Network net);
    /// Erase `net`; no effect when absent.
    void Remove(Network net);
    /// Empty the set.
    void RemoveAll();
    /// Whether `net` is in the set.
    bool Contains(Network net) const;
    /// Whether the address's effective network is in the set: a network
    /// address that is not publicly routable counts as `NET_UNROUTABLE`.
    /// (A template so that this layer needs no address type.)
    template<typename Address>
        requires requires(const Address& a) {
            { a.EffectiveNetwork() } -> std::same_as<Network>;
        }
    bool Contains(const Address& addr) const
    {
        return Contains(addr.EffectiveNetwork());
    }
    /// A copy of the current members, to iterate without the lock.
    std::unordered_set<Network> All() const;

private:
    mutable Mutex m_mutex;
    std::unordered_set<Network> m_reachable GUARDED_BY(m_mutex);
};

/// Built before `main` runs, with every network reachable.
extern ReachableNetworks g_reachable_networks;

#endif // ZARNOCK_UTIL_NAMES_REACHABLE_NETWORKS_H
