/*
 * Each operation takes the one mutex for a single step on the set, so calls from several threads
 * are serialised, but a sequence of calls is not atomic.
 */
#include <util/names/reachable_networks.h>

ReachableNetworks g_reachable_networks;

ReachableNetworks::ReachableNetworks()
    : m_reachable{NET_UNROUTABLE, NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS, NET_INTERNAL}
{
}

void ReachableNetworks::Add(Network net)
{
    LockGuard lock{m_mutex};
    m_reachable.insert(net);
}

void ReachableNetworks::Remove(Network net)
{
    LockGuard lock{m_mutex};
    m_reachable.erase(net);
}

void ReachableNetworks::RemoveAll()
{
    LockGuard lock{m_mutex};
    m_reachable.clear();
}

bool ReachableNetworks::Contains(Network net) const
{
    LockGuard lock{m_mutex};
    return m_reachable.contains(net);
}

std::unordered_set<Network> ReachableNetworks::All() const
{
    LockGuard lock{m_mutex};
    // The copy is made before `lock` is released.
    return m_reachable;
}
