// Inbound admission: accepted TCP and I2P connections are refused, admitted,
// or admitted after another inbound peer was chosen for eviction.
#include <node/net/connman.h>

#include <common/net/lookup.h>
#include <node/net/banman.h>
#include <node/net/connect.h>
#include <node/net/eviction.h>
#include <node/net/local_addresses.h>
#include <util/logging/logging.h>
#include <util/random/random.h>

#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <util/threads/sync.h>

namespace {

/** How long the listening sockets rest after accept ran out of descriptors
 *  or memory: the pending connection stays readable, so waiting on the
 *  listener again at once would turn the thread into a busy loop. */
constexpr std::chrono::seconds ACCEPT_RESOURCE_BACKOFF{1};

// EMFILE and ENFILE report exhausted descriptors, ENOBUFS and ENOMEM exhausted memory. Such a
// shortage outlasts a single call, which is why AcceptConnection pauses for it.
bool IsResourceExhaustion(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Feeds the value least significant byte first, so the hash input is the same on every host:
// 0x1234 becomes 34 12 followed by six zero bytes.
void AppendLE64(SipHasher& hasher, uint64_t value)
{
    std::array<unsigned char, 8> bytes;
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    hasher.Append(bytes);
}

} // namespace

void CConnman::AcceptConnection(const ListenSocket& listen_socket)
{
    sockaddr_storage storage{};
    socklen_t len{sizeof(storage)};
    std::unique_ptr<Sock> sock{listen_socket.sock->Accept(reinterpret_cast<sockaddr*>(&storage), &len)};
    if (!sock) {
        // The error code is read before anything else, because a later socket call could overwrite
        // it.
        const int err{compat::LastSocketError()};
        if (!IsTransientSocketError(err)) LogAtInfo("socket error accept failed: %s\n", SocketErrorText(err));
        if (IsResourceExhaustion(err))
            m_accept_paused_until = std::chrono::steady_clock::now() + ACCEPT_RESOURCE_BACKOFF;
        return;
    }
    CService peer;
    if (peer.AssignFromSockAddr(reinterpret_cast<const sockaddr*>(&storage), len)) {
        peer = ReinterpretIPv6AsCJDNS(peer);
    } else {
        // The connection is not refused here; it goes on with a default-constructed peer address.
        LogAtWarning("Unknown socket family\n");
    }
    // The accepted socket is asked for its local address because the listener may be bound to the
    // any address, which does not tell where the peer connected.
    const CService bind{ReinterpretIPv6AsCJDNS(GetBindAddress(*sock))};
    CreateNodeFromAcceptedSocket(std::move(sock), listen_socket.permissions, bind, peer);
}

// Shared by AcceptConnection and I2PAcceptThread. The refusals come first and eviction last, so
// that no existing peer is given up for a connection that would be dropped anyway.
void CConnman::CreateNodeFromAcceptedSocket(std::unique_ptr<Sock>&& sock_in, NetPermissionFlags permissions,
                                            const CService& bind_address, const CService& peer_address)
{
    // Whatever path returns early, the socket closes with this owner.
    std::unique_ptr<Sock> sock{std::move(sock_in)};
    // Connections reaching a Tor bind address are forwarded by the Tor daemon, so their source
    // address does not identify the peer. For that reason no address is passed to the whitelist
    // match below.
    const bool inbound_onion{std::ranges::find(m_tor_bind_addresses, bind_address) !=
                             m_tor_bind_addresses.end()};
    ApplyWhitelistPermissions(permissions,
                              inbound_onion ? std::nullopt : std::optional<CNetAddr>{peer_address},
                              m_inbound_whitelist, m_force_relay_whitelisted, m_relay_whitelisted);
    // Counted in a scope of its own, since AttemptToEvictConnection locks the same mutex later.
    // Nodes already marked for disconnect still count.
    int inbound_count{0};
    {
        LockGuard lock{m_connected_nodes_mutex};
        inbound_count = static_cast<int>(
            std::ranges::count_if(m_connected_nodes, [](const CNode* n) { return n->IsInbound(); }));
    }
    const std::string peer_text{peer_address.FormatAddressPort()};
    if (!m_network_active) {
        LogAtDebug(KzLog::NET, "connection from %s dropped: not accepting new connections\n", peer_text);
        return;
    }
    if (!sock->IsSelectable()) {
        LogAtInfo("connection from %s dropped: non-selectable socket\n", peer_text);
        return;
    }
    // TCP_NODELAY sends small messages without waiting to merge them. Failing to set it costs only
    // latency, so the connection goes on.
    const int on{1};
    if (sock->SetSockOpt(IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
        LogAtDebug(KzLog::NET, "connection from %s: unable to set TCP_NODELAY, continuing anyway\n",
                   peer_text);
    }
    const bool noban{HasPermission(permissions, NetPermissionFlags::NoBan)};
    bool discouraged{false};
    if (m_ban_manager) {
        // The NoBan permission overrides both the ban here and the discouragement check below.
        if (m_ban_manager->IsAddressBanned(peer_address) && !noban) {
            LogAtDebug(KzLog::NET, "connection from %s dropped (banned)\n", peer_text);
            return;
        }
        discouraged = m_ban_manager->IsAddressDiscouraged(peer_address);
        // A discouraged peer may not take the last free slot. With a limit of 10 it is admitted at
        // 8 inbound peers (9 < 10) but dropped at 9 (10 >= 10), where another peer would still get
        // in.
        if (discouraged && !noban && inbound_count + 1 >= m_inbound_limit) {
            LogAtDebug(KzLog::NET, "connection from %s dropped (discouraged)\n", peer_text);
            return;
        }
    }
    // Eviction only marks the chosen node, so the list can exceed the limit until that node is
    // removed.
    if (inbound_count >= m_inbound_limit && !AttemptToEvictConnection(false, std::nullopt)) {
        LogAtDebug(KzLog::NET, "failed to find an eviction candidate - connection dropped (full)\n");
        return;
    }

    const NodeId id{NextNodeId()};
    const uint64_t nonce{
        KeyedRandomizer(RANDOMIZER_ID_LOCALNONCE).AppendWord(static_cast<uint64_t>(id)).Digest()};
    const NodeServices services{LocalServiceFlags()};
    const bool use_v2{(services & NODE_P2P_V2) != 0};
    SipHasher net_key_hasher{KeyedRandomizer(RANDOMIZER_ID_NETKEY)};
    // An onion peer is hashed as NET_ONION, because its visible address would put it in the wrong
    // network class.
    net_key_hasher.AppendWord(
        static_cast<uint64_t>(inbound_onion ? NET_ONION : peer_address.NetClassForGrouping()));
    net_key_hasher.Append(bind_address.AddressBytes());
    // The listening port is fixed and belongs in the key; ConnectNode hashes 0 in its place for
    // outbound sockets.
    AppendLE64(net_key_hasher, bind_address.PortNumber());
    const uint64_t net_key{net_key_hasher.Digest()};

    CNodeOptions options;
    options.permissions = permissions;
    // A discouraged peer that was let in while there was room is flagged as a preferred choice for
    // later evictions.
    options.prefer_eviction = discouraged;
    options.receive_flood_size = m_receive_flood_bytes;
    options.use_v2 = use_v2;
    CNode* node{new CNode{id, std::shared_ptr<Sock>{std::move(sock)}, CAddress{peer_address, NODE_NONE},
                          KeyedNetGroup(peer_address), nonce, bind_address, /*destination=*/"",
                          ConnectionType::INBOUND, inbound_onion, net_key, std::move(options)}};
    // The reference is taken before the node is listed, so no other thread can meet it without
    // one.
    node->TakeReference();
    // The message thread picks its nodes from m_connected_nodes, so the processing state must
    // exist before the node is added there.
    m_msgproc->InitializeNode(*node, services);
    {
        LockGuard lock{m_connected_nodes_mutex};
        m_connected_nodes.push_back(node);
        WatchNewNode(*node);
    }
    LogAtDebug(KzLog::NET, "connection from %s accepted\n", peer_text);
    RecordRandomEvent(static_cast<uint32_t>(id));
}

// Works in three steps: copy the candidates' data under the lock, choose without the lock, then
// lock again to mark the choice. With relay_only set, only transaction-relaying nodes are
// candidates; exclude shields one node.
bool CConnman::AttemptToEvictConnection(bool relay_only, std::optional<NodeId> exclude)
{
    std::vector<NodeEvictionCandidate> candidates;
    {
        LockGuard lock{m_connected_nodes_mutex};
        for (const CNode* node : m_connected_nodes) {
            // A marked node is leaving already, so choosing it again would free no further slot.
            if (node->m_marked_for_disconnect) continue;
            if (exclude && *exclude == node->m_id) continue;
            if (relay_only && !node->m_relays_transactions) continue;
            NodeEvictionCandidate c;
            c.id = node->m_id;
            c.connected_time = node->m_connect_time.time_since_epoch().count();
            c.min_ping_time = node->m_min_ping;
            c.last_block_time = node->m_last_new_block_time;
            c.last_tx_time = node->m_last_new_tx_time;
            c.has_desirable_services = node->m_has_wanted_services;
            c.relays_txs = node->m_relays_transactions;
            c.has_bloom_filter = node->m_has_bloom_filter;
            c.keyed_net_group = node->m_netgroup_key;
            c.prefer_eviction = node->m_eviction_preferred;
            c.is_loopback = node->m_address.IsLoopback();
            c.network = node->ConnectedNetwork();
            c.has_noban_permission = HasPermission(node->m_permissions, NetPermissionFlags::NoBan);
            c.connection_type = node->m_connection_type;
            candidates.push_back(c);
        }
    }
    const std::optional<int64_t> chosen{SelectNodeToEvict(std::move(candidates))};
    if (!chosen) return false;
    // The node may have left the list while the lock was released, so it is looked up again by id;
    // if it is gone, the result is false.
    LockGuard lock{m_connected_nodes_mutex};
    for (CNode* node : m_connected_nodes) {
        if (node->m_id != *chosen) continue;
        LogAtDebug(KzLog::NET, "selected %s connection for eviction, %s",
                   ConnectionTypeToText(node->m_connection_type), node->DisconnectLogText());
        node->m_marked_for_disconnect = true;
        return true;
    }
    return false;
}

// Evicts only when the count is above the limit: with a limit of 50, 50 relaying peers return true
// at once, while 51 trigger an eviction. Nodes marked for disconnect are not counted, so an
// eviction in progress is not repeated.
bool CConnman::MakeRoomForTxRelayPeer(std::optional<NodeId> exclude)
{
    int relaying{0};
    {
        LockGuard lock{m_connected_nodes_mutex};
        relaying = static_cast<int>(std::ranges::count_if(m_connected_nodes, [](const CNode* n) {
            return !n->m_marked_for_disconnect && n->IsInbound() && n->m_relays_transactions;
        }));
    }
    if (relaying > m_inbound_relay_limit) return AttemptToEvictConnection(true, exclude);
    return true;
}

void CConnman::I2PAcceptThread()
{
    i2p::Connection conn;
    bool advertising{false};
    std::chrono::seconds wait{1};
    // Waits longer after each failure: 1 second, then 2, then 3, up to 300. False means the wait
    // was interrupted by shutdown, and the thread must return.
    const auto back_off = [&]() {
        if (m_net_interrupt->wait_for(wait)) {
            if (wait < std::chrono::seconds{300}) wait += std::chrono::seconds{1};
            return true;
        }
        return false;
    };
    while (!*m_net_interrupt) {
        if (!m_i2p_session->Listen(conn)) {
            // Once listening fails, the address no longer leads to this node, so it is withdrawn.
            // The flag makes sure this happens once per outage, and that the address is added
            // again after recovery.
            if (advertising && conn.local_addr.IsValid()) {
                RemoveLocal(conn.local_addr);
                advertising = false;
            }
            if (!back_off()) return;
            continue;
        }
        if (!advertising) {
            AddLocal(conn.local_addr, LOCAL_MANUAL, /*force=*/false);
            advertising = true;
        }
        if (!m_i2p_session->Accept(conn)) {
            if (!back_off()) return;
            continue;
        }
        // I2P peers pass the same admission checks as TCP peers and start without any listener
        // permissions.
        CreateNodeFromAcceptedSocket(std::move(conn.sock), NetPermissionFlags::None, conn.local_addr,
                                     conn.peer_addr);
        // Only an accepted connection resets the wait. A session that listens but keeps failing to
        // accept therefore continues to back off.
        wait = std::chrono::seconds{1};
    }
}
