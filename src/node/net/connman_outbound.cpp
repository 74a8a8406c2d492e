// Opening outbound connections: the guard that refuses connections that must
// not be made, and the connect step that turns an address or a destination
// name into a connected socket (directly, through a proxy or over I2P) and a
// new node.
#include <node/net/connman.h>

#include <common/net/lookup.h>
#include <node/net/addrman.h>
#include <node/net/banman.h>
#include <node/net/connect.h>
#include <node/net/local_addresses.h>
#include <node/net/proxy.h>
#include <util/logging/logging.h>
#include <util/random/random.h>
#include <util/strings/strencodings.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <cassert>

namespace {

/** The time a destination-name target carries: no real last-seen time. */
constexpr NodeSeconds NAME_TARGET_TIME{std::chrono::seconds{100000000}};

// A proxy on a local socket has no address and port, so its path is shown.
std::string ProxyText(const Proxy& proxy)
{
    return proxy.is_local_socket ? proxy.local_socket_path : proxy.address.FormatAddressPort();
}

} // namespace

// Compares address and port, so another port on the same host counts as a different service.
// IsConnectedToAddress ignores the port.
bool CConnman::IsConnectedToService(const CService& service) const
{
    LockGuard lock{m_connected_nodes_mutex};
    return std::ranges::any_of(m_connected_nodes, [&](const CNode* n) {
        return static_cast<const CService&>(n->m_address) == service;
    });
}

bool CConnman::IsConnectedToAddress(const CNetAddr& address) const
{
    LockGuard lock{m_connected_nodes_mutex};
    return std::ranges::any_of(m_connected_nodes, [&](const CNode* n) {
        return static_cast<const CNetAddr&>(n->m_address) == address;
    });
}

bool CConnman::IsConnectedToName(std::string_view name) const
{
    LockGuard lock{m_connected_nodes_mutex};
    return std::ranges::any_of(m_connected_nodes, [&](const CNode* n) { return n->m_peer_name == name; });
}

// Runs the checks, connects, and then puts the node on the list. The grant is moved only after the
// connection exists, so on false the caller still owns its slot.
bool CConnman::OpenOutboundConnection(const CAddress& target, bool count_failure, SlotGrant&& grant,
                                      const char* destination, ConnectionType conn_type, bool use_v2,
                                      const std::optional<Proxy>& proxy_override)
{
    assert(conn_type != ConnectionType::INBOUND && "conn_type != ConnectionType::INBOUND");
    if (m_net_interrupt->is_interrupted() || !m_network_active) return false;
    // For a name only the name itself can be compared at this point; ResolveConnectTargets
    // compares the addresses once they are known.
    if (destination) {
        if (IsConnectedToName(destination)) return false;
    } else {
        if (m_ban_manager &&
            (m_ban_manager->IsAddressDiscouraged(target) || m_ban_manager->IsAddressBanned(target))) {
            return false;
        }
        // The port is ignored here, so a second connection to the same host on another port is
        // refused as well.
        if (IsLocalAddress(target) || IsConnectedToAddress(target)) return false;
    }
    CNode* node{ConnectNode(target, destination, count_failure, conn_type, use_v2, proxy_override)};
    if (!node) return false;
    // The node now owns the slot, which stays taken for as long as the node keeps the grant.
    node->m_slot_grant = std::move(grant);
    // As with inbound nodes, the processing state has to exist before the message thread can find
    // the node in the list.
    m_msgproc->InitializeNode(*node, NodeServices{m_local_service_flags.load()});
    {
        LockGuard lock{m_connected_nodes_mutex};
        m_connected_nodes.push_back(node);
        WatchNewNode(*node);
        switch (conn_type) {
        case ConnectionType::OUTBOUND_FULL_RELAY:
        case ConnectionType::MANUAL:
            // Only full-relay and manual connections enter the per-network count. Whatever lowers
            // this count on disconnect must use the same two types.
            ++m_outbound_per_network[node->m_address.EffectiveNetwork()];
            break;
        case ConnectionType::FEELER:
        case ConnectionType::BLOCK_RELAY_ONLY:
        case ConnectionType::ADDR_FETCH:
        case ConnectionType::PRIVATE_BROADCAST:
            break;
        case ConnectionType::INBOUND:
            assert(false);
        }
    }
    // Our version message goes out from the message thread's next send pass,
    // and the socket thread's current wait does not hold the new socket:
    // without the wakes both would wait out their idle sleeps.
    WakeMessageThread();
    WakeSocketThread();
    return true;
}

// Returns the addresses to try, in order. An empty result comes with abort set and means that no
// connection should be made. When a name yields no address, the target is returned unchanged,
// which leads ConnectNode to the name proxy.
std::vector<CAddress> CConnman::ResolveConnectTargets(const CAddress& target, const char* destination,
                                                      uint16_t default_port, bool& abort) const
{
    abort = false;
    if (!destination) return {target};
    // With a name proxy configured the name is not looked up locally, so the query does not reach
    // the DNS servers of this host.
    const bool allow_lookup{g_name_lookup_allowed && !HasHostnameProxy()};
    std::vector<CService> resolved{ResolveServiceAddresses(destination, default_port, allow_lookup, 256)};
    if (resolved.empty()) return {target};
    FastRandomContext rng;
    // Shuffles the addresses so that repeated attempts do not always start with the same one. The
    // emptiness check above is needed, since size() - 1 would wrap around for an empty list.
    for (size_t i = resolved.size() - 1; i > 0; --i)
        std::swap(resolved[i], resolved[rng.UniformBelow(i + 1)]);
    std::vector<CAddress> targets;
    for (const CService& service : resolved) {
        const CAddress addr{ReinterpretIPv6AsCJDNS(service), NODE_NONE, NAME_TARGET_TIME};
        if (!addr.IsValid()) {
            LogAtDebug(KzLog::NET, "Resolver returned invalid address %s for %s\n", addr.FormatAddressPort(),
                       destination);
            abort = true;
            return {};
        }
        // One address that is already connected abandons the whole name: the other addresses
        // probably belong to the same peer, and trying them could connect to it twice.
        if (IsConnectedToService(addr)) {
            LogAtInfo("Not opening a connection to %s, already connected to %s\n", destination,
                      addr.FormatAddressPort());
            abort = true;
            return {};
        }
        targets.push_back(addr);
    }
    return targets;
}

// On success the local address goes to addr_bind, and a session made or reused for this connection
// stays in transient, whose owner must keep it alive along with the socket.
std::unique_ptr<Sock> CConnman::ConnectI2P(const CAddress& target, const Proxy& proxy, ConnectionType conn_type,
                                           std::unique_ptr<i2p::sam::Session>& transient, CService& addr_bind,
                                           bool& proxy_failed)
{
    i2p::Connection conn;
    bool ok{false};
    // Private-broadcast connections do not use the main session even if there is one, which keeps
    // them apart from this node's lasting I2P address.
    if (conn_type == ConnectionType::PRIVATE_BROADCAST || !m_i2p_session) {
        {
            // The lock covers only the queue, not the slow Connect call, so other threads can
            // fetch spare sessions meanwhile.
            LockGuard lock{m_spare_i2p_sessions_mutex};
            if (!m_spare_i2p_sessions.empty()) {
                transient = std::move(m_spare_i2p_sessions.front());
                m_spare_i2p_sessions.pop();
            }
        }
        if (!transient) transient = std::make_unique<i2p::sam::Session>(proxy, m_net_interrupt);
        ok = transient->Connect(target, conn, proxy_failed);
        if (!ok) {
            // A session whose connection attempt failed is still usable, so it is kept for a later
            // call, up to the pool limit.
            LockGuard lock{m_spare_i2p_sessions_mutex};
            if (m_spare_i2p_sessions.size() < MAX_SPARE_I2P_SESSIONS) {
                m_spare_i2p_sessions.push(std::move(transient));
            }
        }
    } else {
        ok = m_i2p_session->Connect(target, conn, proxy_failed);
    }
    if (!ok) return nullptr;
    addr_bind = conn.local_addr;
    return std::move(conn.sock);
}

// Returns a new node holding one reference but not yet in m_connected_nodes, or null if no socket
// could be opened. Listing it and preparing its message state is left to OpenOutboundConnection.
CNode* CConnman::ConnectNode(CAddress target, const char* destination, bool count_failure,
                             ConnectionType conn_type, bool use_v2, const std::optional<Proxy>& proxy_override)
{
    assert(conn_type != ConnectionType::INBOUND && "conn_type != ConnectionType::INBOUND");
    if (!destination) {
        if (IsLocalAddress(target)) return nullptr;
        if (IsConnectedToService(target)) {
            LogAtInfo("Failed to open new connection to %s, already connected", target.FormatAddressPort());
            return nullptr;
        }
    }
    LogAtDebug(KzLog::NET, "trying %s connection (%s) to %s, lastseen=%.1fhrs\n", use_v2 ? "v2" : "v1",
               ConnectionTypeToText(conn_type), destination ? std::string{destination} : target.FormatAddressPort(),
               destination ? 0.0 : static_cast<double>((AddrManNow() - target.m_time).count()) / 3600.0);

    const uint16_t default_port{destination ? DefaultPortFor(std::string{destination}) : uint16_t{0}};
    bool abort{false};
    const std::vector<CAddress> targets{ResolveConnectTargets(target, destination, default_port, abort)};
    if (abort) return nullptr;

    CService addr_bind;
    assert(!addr_bind.IsValid() && "!addr_bind.IsValid()");
    std::unique_ptr<i2p::sam::Session> transient;
    std::unique_ptr<Sock> sock;
    for (const CAddress& candidate : targets) {
        // An invalid candidate is the unchanged target of a name that did not resolve. Such a name
        // can be reached only through a name proxy, in the branch further down.
        if (candidate.IsValid()) {
            // From here on target is the address actually tried, so the whitelist match, the
            // network group and the node below all refer to it.
            target = candidate;
            // An override takes precedence over the proxy configured for the candidate's network.
            const std::optional<Proxy> proxy{proxy_override ? proxy_override
                                                            : ProxyForNetwork(candidate.EffectiveNetwork())};
            bool proxy_failed{false};
            if (candidate.EffectiveNetwork() == NET_I2P && proxy) {
                sock = ConnectI2P(candidate, *proxy, conn_type, transient, addr_bind, proxy_failed);
            } else if (proxy) {
                LogAtDebug(KzLog::PROXY, "Using proxy: %s to connect to %s\n", ProxyText(*proxy),
                           candidate.FormatAddressPort());
                sock = ConnectThroughProxy(*proxy, candidate.FormatAddress(), candidate.PortNumber(), proxy_failed);
            } else if (conn_type != ConnectionType::PRIVATE_BROADCAST) {
                // Private-broadcast connections never leave without a proxy.
                sock = ConnectDirectly(candidate, conn_type == ConnectionType::MANUAL);
            }
            // If the proxy itself failed, the candidate was never reached, so the failure must not
            // count against it in the address manager.
            if (!proxy_failed) m_address_manager.RecordAttempt(candidate, count_failure, AddrManNow());
        } else if (const std::optional<Proxy> name_proxy{GetHostnameProxy()}) {
            std::string host;
            // Starts as the default so that a name given without a port keeps it. The host goes to
            // the proxy as text, and the proxy resolves it.
            uint16_t port{default_port};
            ParseHostPort(destination, port, host);
            bool proxy_failed{false};
            sock = ConnectThroughProxy(*name_proxy, host, port, proxy_failed);
        }
        // The first socket that connects ends the search; the remaining addresses are not tried.
        if (sock) break;
    }
    if (!sock) return nullptr;

    NetPermissionFlags permissions{NetPermissionFlags::None};
    // The outbound whitelist applies to manual connections only; other types start without
    // permissions.
    if (conn_type == ConnectionType::MANUAL) {
        ApplyWhitelistPermissions(permissions, std::optional<CNetAddr>{target}, m_outbound_whitelist,
                                  m_force_relay_whitelisted, m_relay_whitelisted);
    }
    const NodeId id{NextNodeId()};
    const uint64_t nonce{KeyedRandomizer(RANDOMIZER_ID_LOCALNONCE).AppendWord(static_cast<uint64_t>(id)).Digest()};
    // ConnectI2P has already supplied the local address. For other connections it is read from the
    // socket, which knows it only after connecting.
    if (!addr_bind.IsValid()) addr_bind = GetBindAddress(*sock);
    // The local port of an outbound socket is random and stays out of the key.
    const uint64_t net_key{KeyedRandomizer(RANDOMIZER_ID_NETKEY)
                               .AppendWord(static_cast<uint64_t>(target.NetClassForGrouping()))
                               .Append(addr_bind.AddressBytes())
                               .AppendWord(0)
                               .Digest()};
    CNodeOptions options;
    options.permissions = permissions;
    // The node takes over the I2P session because the connection ends if its session is destroyed.
    // For other connections this is null.
    options.i2p_session = std::move(transient);
    options.receive_flood_size = m_receive_flood_bytes;
    options.use_v2 = use_v2;
    options.proxy_override = proxy_override;
    CNode* node{new CNode(id, std::shared_ptr<Sock>{std::move(sock)}, target, KeyedNetGroup(target), nonce,
                          addr_bind, destination ? std::string{destination} : std::string{}, conn_type,
                          /*inbound_onion=*/false, net_key, std::move(options))};
    // This reference stands for the entry in m_connected_nodes that OpenOutboundConnection adds
    // next.
    node->TakeReference();
    RecordRandomEvent(static_cast<uint32_t>(id));
    return node;
}
