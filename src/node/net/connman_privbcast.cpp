// The "privbcast" thread: short-lived connections that carry the node's own
// transactions only through Tor or I2P, one at a time, each to a fresh
// address.
#include <node/net/connman.h>

#include <node/net/addrman.h>
#include <node/net/local_addresses.h>
#include <node/net/proxy.h>
#include <util/logging/logging.h>
#include <util/names/reachable_networks.h>
#include <util/random/random.h>

namespace {

using namespace std::chrono_literals;

constexpr int MAX_BAD_DRAWS{100};

std::string DescribeTarget(const CAddress& addr, const std::optional<Proxy>& proxy)
{
    std::string text{addr.FormatAddressPort()};
    if (proxy) {
        text += " through the proxy at ";
        text += proxy->is_local_socket ? proxy->local_socket_path : proxy->address.FormatAddressPort();
    }
    return text;
}

} // namespace

std::optional<Proxy> CConnman::ClearnetProxyForPrivateBroadcast() const
{
    if (!m_tor_outbound_ok) return std::nullopt;
    return ProxyForNetwork(NET_ONION);
}

std::optional<Network> CConnman::PickPrivateBroadcastNetwork(std::optional<Proxy>& proxy_override) const
{
    proxy_override.reset();
    std::vector<Network> candidates;
    std::optional<Proxy> clearnet_proxy;
    if (g_reachable_networks.Contains(NET_ONION)) {
        candidates.push_back(NET_ONION);
        clearnet_proxy = ClearnetProxyForPrivateBroadcast();
        if (clearnet_proxy) {
            if (g_reachable_networks.Contains(NET_IPV4)) candidates.push_back(NET_IPV4);
            if (g_reachable_networks.Contains(NET_IPV6)) candidates.push_back(NET_IPV6);
        }
    }
    if (g_reachable_networks.Contains(NET_I2P)) candidates.push_back(NET_I2P);
    if (candidates.empty()) return std::nullopt;
    FastRandomContext rng;
    const Network net{candidates[rng.UniformBelow(candidates.size())]};
    if (net == NET_IPV4 || net == NET_IPV6) proxy_override = clearnet_proxy;
    return net;
}

void CConnman::ThreadPrivateBroadcast()
{
    int tries{0};
    while (!m_net_interrupt->is_interrupted()) {
        if (!m_network_active) {
            if (!m_net_interrupt->wait_for(5s)) return;
            continue;
        }
        m_private_broadcast_slots.acquire();
        SlotGrant grant{m_private_broadcast_slots};
        WaitPrivateBroadcastPending();
        if (m_net_interrupt->is_interrupted()) return;
        std::optional<Proxy> proxy_override;
        const std::optional<Network> net{PickPrivateBroadcastNetwork(proxy_override)};
        if (!net) {
            LogAtWarning("Unable to open -privatebroadcast connections: neither Tor nor I2P is reachable");
            if (!m_net_interrupt->wait_for(5s)) return;
            continue;
        }
        const CAddress addr{m_address_manager.Select(false, {*net}).first};
        if (!addr.IsValid() || IsLocalAddress(addr)) {
            if (++tries > MAX_BAD_DRAWS) {
                LogAtDebug(KzLog::PRIVATEBROADCAST,
                           "Connections needed but addrman keeps returning bad addresses, will retry");
                if (!m_net_interrupt->wait_for(500ms)) return;
            }
            continue;
        }
        const std::string target{DescribeTarget(addr, proxy_override)};
        const uint64_t ours{m_local_service_flags.load()};
        const bool use_v2{(addr.m_services & NODE_P2P_V2) != 0 && (ours & NODE_P2P_V2) != 0};
        if (OpenOutboundConnection(addr, true, std::move(grant), nullptr, ConnectionType::PRIVATE_BROADCAST,
                                   use_v2, proxy_override)) {
            const size_t remaining{TakePrivateBroadcastPending(1)};
            LogAtDebug(KzLog::PRIVATEBROADCAST, "Socket connected to %s; remaining connections to open: %d",
                       target, remaining);
        } else if (const size_t pending{PrivateBroadcastPending()}; pending != 0) {
            LogAtDebug(KzLog::PRIVATEBROADCAST,
                       "Failed to connect to %s, will retry to a different address; remaining connections to "
                       "open: %d",
                       target, pending);
            if (!m_net_interrupt->wait_for(100ms)) return;
        } else {
            LogAtDebug(KzLog::PRIVATEBROADCAST, "Failed to connect to %s, will not retry, no more connections needed",
                       target);
        }
        tries = 0;
    }
}
