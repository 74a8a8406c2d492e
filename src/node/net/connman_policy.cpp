// The outbound connection policy of the "opencon" thread and the operations
// through which the peer manager steers it: which automatic connections to
// open, of which type, to which address, and when.
#include <node/net/connman.h>

#include <common/net/lookup.h>
#include <common/net/ports.h>
#include <common/options/args.h>
#include <node/net/addrman.h>
#include <node/net/local_addresses.h>
#include <node/net/netgroup.h>
#include <util/logging/logging.h>
#include <util/names/network_kind.h>
#include <util/names/reachable_networks.h>
#include <util/random/random.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <atomic>
#include <set>

namespace {

using namespace std::chrono_literals;

constexpr auto FEELER_INTERVAL{120s};
constexpr auto EXTRA_BLOCK_RELAY_INTERVAL{300s};
constexpr auto EXTRA_NETWORK_PEER_INTERVAL{300s};
constexpr auto PASS_PAUSE{500ms};
constexpr int MAX_ADDRESS_DRAWS{100};
constexpr int RECENT_TRY_DRAWS{30};
constexpr int DISALLOWED_PORT_DRAWS{50};
constexpr auto RECENT_TRY_WINDOW{10min};
constexpr auto SEED_NODE_STEP{10s};
constexpr auto DNS_RETRY_START{60s};
constexpr auto DNS_RETRY_MAX{900s};
constexpr size_t ADDED_NODE_SEARCH_LIMIT{24};
constexpr NodeSeconds NAME_TARGET_TIME{std::chrono::seconds{100000000}};

std::chrono::microseconds NowMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch());
}

bool HasV2(uint64_t services) { return (services & NODE_P2P_V2) != 0; }

//! Adds one to the pass count when the pass ends, by whatever way.
class PassCounter
{
public:
    explicit PassCounter(std::atomic<uint64_t>& passes) : m_passes{passes} {}
    ~PassCounter() { ++m_passes; }
    PassCounter(const PassCounter&) = delete;
    PassCounter& operator=(const PassCounter&) = delete;

private:
    std::atomic<uint64_t>& m_passes;
};

} // namespace

void CConnman::StartExtraBlockRelayPeers()
{
    LogAtDebug(KzLog::NET, "enabling extra block-relay-only peers\n");
    m_extra_block_relay_enabled = true;
}

int CConnman::CountUsableOfType(ConnectionType type) const
{
    LockGuard lock{m_connected_nodes_mutex};
    return static_cast<int>(std::ranges::count_if(m_connected_nodes, [&](const CNode* n) {
        return n->m_handshake_done && !n->m_marked_for_disconnect && n->m_connection_type == type;
    }));
}

int CConnman::ExtraFullRelayCount() const
{
    return std::max(CountUsableOfType(ConnectionType::OUTBOUND_FULL_RELAY) - m_full_relay_target, 0);
}

int CConnman::ExtraBlockRelayCount() const
{
    return std::max(CountUsableOfType(ConnectionType::BLOCK_RELAY_ONLY) - m_block_relay_target, 0);
}

bool CConnman::HasAutomaticOutbound() const
{
    return CountUsableOfType(ConnectionType::OUTBOUND_FULL_RELAY) > 0 ||
           CountUsableOfType(ConnectionType::BLOCK_RELAY_ONLY) > 0;
}

void CConnman::QueueAddrFetch(const std::string& destination)
{
    LockGuard lock{m_addr_fetch_queue_mutex};
    if (std::ranges::find(m_addr_fetch_queue, destination) == m_addr_fetch_queue.end())
        m_addr_fetch_queue.push_back(destination);
}

std::vector<std::string> CConnman::AddrFetchQueue()
{
    LockGuard lock{m_addr_fetch_queue_mutex};
    return {m_addr_fetch_queue.begin(), m_addr_fetch_queue.end()};
}

void CConnman::OpenNextAddrFetch()
{
    std::string destination;
    SlotGrant grant;
    {
        LockGuard lock{m_addr_fetch_queue_mutex};
        if (m_addr_fetch_queue.empty() || !m_outbound_slots || !m_outbound_slots->try_acquire()) return;
        grant = SlotGrant{*m_outbound_slots};
        destination = m_addr_fetch_queue.front();
        m_addr_fetch_queue.pop_front();
    }
    OpenOutboundConnection(CAddress{CService{}, NODE_NONE, NAME_TARGET_TIME}, false, std::move(grant),
                           destination.c_str(), ConnectionType::ADDR_FETCH, HasV2(m_local_service_flags),
                           std::nullopt);
}

void CConnman::ProcessRetryQueue()
{
    while (true) {
        RetryRequest request;
        {
            LockGuard lock{m_retry_queue_mutex};
            if (m_retry_queue.empty()) return;
            request = std::move(m_retry_queue.front());
            m_retry_queue.pop_front();
        }
        OpenOutboundConnection(request.target, false, std::move(request.grant),
                               request.destination.empty() ? nullptr : request.destination.c_str(),
                               request.conn_type, request.use_v2, request.proxy_override);
    }
}

void CConnman::QueueOutboundAttempt(const std::string& destination, ConnectionType conn_type, bool use_v2,
                                    SlotGrant&& grant)
{
    RetryRequest request;
    request.target = CAddress{CService{}, NODE_NONE, NAME_TARGET_TIME};
    request.grant = std::move(grant);
    request.destination = destination;
    request.conn_type = conn_type;
    request.use_v2 = use_v2;
    LockGuard lock{m_retry_queue_mutex};
    m_retry_queue.push_back(std::move(request));
}

bool CConnman::OpenConnectionOfType(const std::string& destination, ConnectionType conn_type, bool use_v2,
                                    bool defer)
{
    std::optional<int> limit;
    switch (conn_type) {
    case ConnectionType::INBOUND:
    case ConnectionType::MANUAL:
    case ConnectionType::PRIVATE_BROADCAST:
        return false;
    case ConnectionType::OUTBOUND_FULL_RELAY:
        limit = m_full_relay_target;
        break;
    case ConnectionType::BLOCK_RELAY_ONLY:
        limit = m_block_relay_target;
        break;
    case ConnectionType::FEELER:
    case ConnectionType::ADDR_FETCH:
        break;
    }
    if (limit) {
        LockGuard lock{m_connected_nodes_mutex};
        const auto count{std::ranges::count_if(m_connected_nodes,
                                               [&](const CNode* n) { return n->m_connection_type == conn_type; })};
        if (count >= *limit) return false;
    }
    if (!m_outbound_slots || !m_outbound_slots->try_acquire()) return false;
    if (defer) {
        QueueOutboundAttempt(destination, conn_type, use_v2, SlotGrant{*m_outbound_slots});
        return true;
    }
    OpenOutboundConnection(CAddress{CService{}, NODE_NONE, NAME_TARGET_TIME}, false, SlotGrant{*m_outbound_slots},
                           destination.c_str(), conn_type, use_v2, std::nullopt);
    return true;
}

bool CConnman::IsAddedNodeAddress(const CAddress& address)
{
    const std::string without_port{address.FormatAddress()};
    const std::string with_port{address.FormatAddressPort()};
    LockGuard lock{m_added_node_entries_mutex};
    if (m_added_node_entries.size() >= ADDED_NODE_SEARCH_LIMIT) return false;
    return std::ranges::any_of(m_added_node_entries, [&](const AddedNodeEntry& e) {
        return e.m_added_node == without_port || e.m_added_node == with_port;
    });
}

bool CConnman::PickUnderservedNetwork(std::optional<Network>& network) const
{
    std::array<Network, 5> nets{NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS};
    FastRandomContext rng;
    for (size_t i = nets.size() - 1; i > 0; --i)
        std::swap(nets[i], nets[rng.UniformBelow(i + 1)]);
    LockGuard lock{m_connected_nodes_mutex};
    for (const Network net : nets) {
        if (g_reachable_networks.Contains(net) && m_outbound_per_network[net] == 0 &&
            m_address_manager.Count(net) != 0) {
            network = net;
            return true;
        }
    }
    return false;
}

std::unordered_set<Network> CConnman::ReachableNetworksWithoutAddresses() const
{
    std::unordered_set<Network> out;
    for (const Network net : g_reachable_networks.All()) {
        if (net == NET_UNROUTABLE || net == NET_INTERNAL) continue;
        if (m_address_manager.Count(net) == 0) out.insert(net);
    }
    return out;
}

void CConnman::ConnectListLoop(const std::vector<std::string>& connect)
{
    const bool use_v2{HasV2(m_local_service_flags)};
    for (int64_t pass = 0;; ++pass) {
        for (const std::string& destination : connect) {
            OpenOutboundConnection(CAddress{CService{}, NODE_NONE, NAME_TARGET_TIME}, false, SlotGrant{},
                                   destination.c_str(), ConnectionType::MANUAL, use_v2, std::nullopt);
            for (int64_t i = 0; i < std::min<int64_t>(pass, 10); ++i) {
                if (!m_net_interrupt->wait_for(PASS_PAUSE)) return;
            }
        }
        if (!m_net_interrupt->wait_for(PASS_PAUSE)) return;
        ProcessRetryQueue();
        ++m_open_connection_passes;
    }
}

void CConnman::DnsRetryCheck(DnsRetryState& state, std::chrono::steady_clock::time_point now)
{
    const bool automatic{HasAutomaticOutbound()};
    if (!m_network_active || automatic || state.had_automatic) {
        state.had_automatic = automatic;
        state.interval = DNS_RETRY_START;
        state.next_check = now + DNS_RETRY_START;
        return;
    }
    if (now < state.next_check) return;
    if (!m_dns_retry_requested.exchange(true)) {
        LogAtInfo("Retrying DNS seed address fetches: no established automatic outbound peers\n");
        state.interval = std::min<std::chrono::steady_clock::duration>(2 * state.interval, DNS_RETRY_MAX);
    }
    state.next_check = now + state.interval;
}

OutboundScan CConnman::ScanOutbound() const
{
    OutboundScan scan;
    LockGuard lock{m_connected_nodes_mutex};
    for (const CNode* node : m_connected_nodes) {
        switch (node->m_connection_type) {
        case ConnectionType::OUTBOUND_FULL_RELAY:
            ++scan.full;
            break;
        case ConnectionType::BLOCK_RELAY_ONLY:
            ++scan.block;
            break;
        case ConnectionType::MANUAL:
            break;
        default:
            continue;
        }
        const CNetAddr& addr{node->m_address};
        if (addr.IsOnion() || addr.IsI2P() || addr.IsCJDNS()) {
            ++scan.privacy_peers;
        } else {
            scan.groups.insert(m_netgroup_manager.NetGroupOf(addr));
        }
    }
    return scan;
}

std::optional<CAddress> CConnman::PickOutboundAddress(ConnectionType type, bool anchor_pass,
                                                      const std::optional<Network>& preferred_net,
                                                      const OutboundScan& scan)
{
    const NodeSeconds pass_time{AddrManNow()};
    const std::unordered_set<Network> reachable{g_reachable_networks.All()};
    const bool feeler{type == ConnectionType::FEELER};
    int tries{0};
    while (!m_net_interrupt->is_interrupted()) {
        if (anchor_pass && !m_anchor_addresses.empty()) {
            const CAddress anchor{m_anchor_addresses.back()};
            m_anchor_addresses.pop_back();
            if (!anchor.IsValid() || IsLocalAddress(anchor) || !g_reachable_networks.Contains(anchor) ||
                !m_msgproc->HasDesiredServices(anchor.m_services) ||
                scan.groups.contains(m_netgroup_manager.NetGroupOf(anchor))) {
                continue;
            }
            LogAtDebug(KzLog::NET, "Trying to make an anchor connection to %s\n", anchor.FormatAddressPort());
            return anchor;
        }
        if (++tries > MAX_ADDRESS_DRAWS) return std::nullopt;
        CAddress addr;
        NodeSeconds last_try{};
        if (feeler) {
            auto [collision, collision_try] = m_address_manager.PickCollisionToTest();
            if (collision.IsValid() && IsConnectedToAddress(collision)) {
                m_address_manager.Good(collision, AddrManNow());
                std::tie(addr, last_try) = m_address_manager.Select(true, reachable);
            } else if (!collision.IsValid()) {
                std::tie(addr, last_try) = m_address_manager.Select(true, reachable);
            } else {
                addr = collision;
                last_try = collision_try;
            }
        } else {
            const std::unordered_set<Network> nets{preferred_net ? std::unordered_set<Network>{*preferred_net}
                                                                 : reachable};
            std::tie(addr, last_try) = m_address_manager.Select(false, nets);
            if (scan.groups.contains(m_netgroup_manager.NetGroupOf(addr))) continue;
        }
        if (!addr.IsValid() || IsLocalAddress(addr)) return std::nullopt;
        if (!g_reachable_networks.Contains(addr)) continue;
        if (pass_time - last_try < RECENT_TRY_WINDOW && tries < RECENT_TRY_DRAWS) continue;
        if (feeler) {
            if ((addr.m_services & (NODE_NETWORK | NODE_NETWORK_LIMITED)) == 0) continue;
        } else if (!m_msgproc->HasDesiredServices(addr.m_services)) {
            continue;
        }
        const Network net{addr.EffectiveNetwork()};
        if ((net == NET_IPV4 || net == NET_IPV6) && IsDisallowedPort(addr.PortNumber()) &&
            tries < DISALLOWED_PORT_DRAWS) {
            continue;
        }
        if (IsAddedNodeAddress(addr)) {
            LogAtDebug(KzLog::NET,
                       "Not making automatic %s%s connection to %s peer selected for manual (addnode) "
                       "connection%s\n",
                       preferred_net ? "network-specific " : "", ConnectionTypeToText(type), NetworkNameText(net),
                       g_log_ips ? ": " + addr.FormatAddressPort() : std::string{});
            continue;
        }
        return addr;
    }
    return std::nullopt;
}

void CConnman::ThreadOpenConnections(std::vector<std::string> connect, std::span<const std::string> seed_nodes)
{
    if (!connect.empty()) {
        ConnectListLoop(connect);
        return;
    }
    FastRandomContext rng;
    const auto start{NowMicros()};
    auto next_feeler{start + rng.ExponentialDuration(std::chrono::microseconds{FEELER_INTERVAL})};
    auto next_extra_block_relay{start + rng.ExponentialDuration(std::chrono::microseconds{EXTRA_BLOCK_RELAY_INTERVAL})};
    auto next_extra_network{start + rng.ExponentialDuration(std::chrono::microseconds{EXTRA_NETWORK_PEER_INTERVAL})};
    const bool dnsseed_option{gArgs.GetBoolOption("-dnsseed", true)};
    bool add_fixed_seeds{gArgs.GetBoolOption("-fixedseeds", true)};
    const bool no_seednode_option{gArgs.GetStringOptionList("-seednode").empty()};
    auto seed_timer{NodeClock::now()};
    bool add_addr_fetch{m_address_manager.Count() == 0 && !seed_nodes.empty()};
    const bool dns_seeding{DnsSeedingEnabled()};
    DnsRetryState dns_state{std::chrono::steady_clock::now() + DNS_RETRY_START, DNS_RETRY_START, false};
    if (!add_fixed_seeds) LogAtInfo("Fixed seeds are disabled\n");

    while (!m_net_interrupt->is_interrupted()) {
        // Counted however the pass ends (it has several early ends).
        const PassCounter counted{m_open_connection_passes};
        if (add_addr_fetch) {
            const std::string seed{seed_nodes.back()};
            seed_nodes = seed_nodes.first(seed_nodes.size() - 1);
            QueueAddrFetch(seed);
            if (m_address_manager.Count() != 0) {
                LogAtInfo("Couldn't connect to peers from addrman after %d seconds. Adding seednode (%s) to "
                          "addrfetch\n",
                          10, seed);
            } else {
                LogAtInfo("Empty addrman, adding seednode (%s) to addrfetch\n", seed);
            }
        }
        OpenNextAddrFetch();
        if (dns_seeding) DnsRetryCheck(dns_state, std::chrono::steady_clock::now());
        if (!m_net_interrupt->wait_for(PASS_PAUSE)) return;
        ProcessRetryQueue();

        SlotGrant grant;
        if (dns_seeding) {
            if (!m_outbound_slots->try_acquire()) {
                add_addr_fetch = false;
                continue;
            }
        } else {
            m_outbound_slots->acquire();
        }
        grant = SlotGrant{*m_outbound_slots};
        if (m_net_interrupt->is_interrupted()) return;

        if (add_fixed_seeds &&
            MaybeAddFixedSeeds(dnsseed_option, no_seednode_option, start, ReachableNetworksWithoutAddresses())) {
            add_fixed_seeds = false;
        }

        const OutboundScan scan{ScanOutbound()};
        if (scan.full < 2 && !seed_nodes.empty() && NodeClock::now() - seed_timer > SEED_NODE_STEP) {
            seed_timer = NodeClock::now();
            add_addr_fetch = true;
        } else {
            add_addr_fetch = false;
        }

        const auto now{NowMicros()};
        std::optional<Network> preferred_net;
        std::optional<ConnectionType> type;
        bool anchor_pass{false};
        if (!m_anchor_addresses.empty() && scan.block < m_block_relay_target) {
            type = ConnectionType::BLOCK_RELAY_ONLY;
            anchor_pass = true;
        } else if (scan.full < m_full_relay_target) {
            type = ConnectionType::OUTBOUND_FULL_RELAY;
        } else if (scan.block < m_block_relay_target) {
            type = ConnectionType::BLOCK_RELAY_ONLY;
        } else if (m_try_extra_full_relay) {
            type = ConnectionType::OUTBOUND_FULL_RELAY;
        } else if (now > next_extra_block_relay && m_extra_block_relay_enabled) {
            next_extra_block_relay = now + rng.ExponentialDuration(std::chrono::microseconds{EXTRA_BLOCK_RELAY_INTERVAL});
            type = ConnectionType::BLOCK_RELAY_ONLY;
        } else if (now > next_feeler) {
            next_feeler = now + rng.ExponentialDuration(std::chrono::microseconds{FEELER_INTERVAL});
            type = ConnectionType::FEELER;
        } else if (m_full_relay_target == 8 && now > next_extra_network && scan.full == m_full_relay_target &&
                   PickUnderservedNetwork(preferred_net)) {
            next_extra_network = now + rng.ExponentialDuration(std::chrono::microseconds{EXTRA_NETWORK_PEER_INTERVAL});
            type = ConnectionType::OUTBOUND_FULL_RELAY;
        }
        if (!type) continue;

        m_address_manager.ResolveCollisions();
        const std::optional<CAddress> choice{PickOutboundAddress(*type, anchor_pass, preferred_net, scan)};
        if (!choice) continue;
        if (*type == ConnectionType::FEELER) {
            const auto jitter{std::chrono::microseconds{rng.UniformBelow(1000000)}};
            if (!m_net_interrupt->wait_for(jitter)) return;
            LogAtDebug(KzLog::NET, "Making feeler connection to %s\n", choice->FormatAddressPort());
        }
        if (preferred_net) {
            LogAtDebug(KzLog::NET, "Making network specific connection to %s on %s.\n", choice->FormatAddressPort(),
                       NetworkNameText(*preferred_net));
        }
        const int threshold{std::min(m_automatic_target - 1, 2)};
        const bool count_failure{scan.privacy_peers + static_cast<int>(scan.groups.size()) >= threshold};
        const bool use_v2{HasV2(choice->m_services) && HasV2(m_local_service_flags)};
        OpenOutboundConnection(*choice, count_failure, std::move(grant), nullptr, *type, use_v2, std::nullopt);
    }
}
