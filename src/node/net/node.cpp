#include <node/net/node.h>

#include <crypto/bytes/hex_base.h>
#include <node/net/v2_transport.h>
#include <util/logging/logging.h>
#include <util/names/message_types.h>
#include <util/threads/sync.h>

#include <cassert>

namespace {

std::unique_ptr<Transport> MakeTransport(NodeId id, bool use_v2, ConnectionType type)
{
    if (use_v2) return std::make_unique<V2Transport>(id, /*initiating=*/type != ConnectionType::INBOUND);
    return std::make_unique<V1Transport>(id);
}

} // namespace

CNode::CNode(NodeId id, std::shared_ptr<Sock> sock, const CAddress& addr, uint64_t netgroup_key,
             uint64_t local_nonce, const CService& bind_address, const std::string& destination,
             ConnectionType conn_type_in, bool inbound_onion, uint64_t net_key, CNodeOptions&& node_opts)
    : m_transport_impl{MakeTransport(id, node_opts.use_v2, conn_type_in)},
      m_permissions{node_opts.permissions}, m_socket{std::move(sock)}, m_connect_time{NodeClock::now()},
      m_proxy_override{std::move(node_opts.proxy_override)}, m_address{addr}, m_bind_address{bind_address},
      m_peer_name{destination.empty() ? addr.FormatAddressPort() : destination}, m_destination{destination},
      m_is_inbound_onion{inbound_onion}, m_eviction_preferred{node_opts.prefer_eviction},
      m_netgroup_key{netgroup_key}, m_net_key{net_key}, m_connection_type{conn_type_in}, m_id{id},
      m_local_nonce{local_nonce}, m_receive_flood_size{node_opts.receive_flood_size},
      m_transient_i2p_session{std::move(node_opts.i2p_session)}
{
    if (inbound_onion)
        assert(conn_type_in == ConnectionType::INBOUND && "conn_type_in == ConnectionType::INBOUND");
    for (const std::string& type : NetMessageTypeList)
        mapRecvBytesPerMsgType[type] = 0;
    mapRecvBytesPerMsgType[NET_MESSAGE_TYPE_OTHER] = 0;
    if (g_log_ips) {
        LogAtDebug(KzLog::NET, "Added connection to %s peer=%d\n", m_peer_name, m_id);
    } else {
        LogAtDebug(KzLog::NET, "Added connection peer=%d\n", m_id);
    }
}

CNode::~CNode()
{
    // The transient session goes before the socket it controls.
    m_transient_i2p_session.reset();
}

int CNode::ReferenceCount() const
{
    const int count{nRefCount.load()};
    assert(count >= 0 && "nRefCount >= 0");
    return count;
}

Network CNode::ConnectedNetwork() const
{
    if (m_is_inbound_onion) return NET_ONION;
    return m_address.NetClassForGrouping();
}

std::string CNode::DescribeForLog() const
{
    std::string text{tinyformat::FormatToString("peer=%d", m_id)};
    if (g_log_ips) text = tinyformat::FormatToString("%s, peeraddr=%s", text, m_address.FormatAddressPort());
    return text;
}

std::string CNode::DisconnectLogText() const { return "disconnecting " + DescribeForLog(); }

void CNode::FillStats(PeerStats& stats)
{
    stats.id = m_id;
    stats.address = m_address;
    stats.bind_address = m_bind_address;
    stats.network = ConnectedNetwork();
    stats.last_send = m_last_send_time.load();
    stats.last_recv = m_last_receive_time.load();
    stats.last_tx_time = m_last_new_tx_time.load();
    stats.last_block_time = m_last_new_block_time.load();
    stats.connect_time = m_connect_time;
    stats.peer_name = m_peer_name;
    stats.protocol_version = m_protocol_version.load();
    {
        LockGuard lock{m_user_agent_mutex};
        stats.user_agent = m_user_agent;
    }
    stats.is_inbound = IsInbound();
    stats.hb_compact_to = m_hb_compact_to.load();
    stats.hb_compact_from = m_hb_compact_from.load();
    {
        LockGuard lock{m_send_queue_mutex};
        stats.sent_per_type = m_sent_bytes_per_type;
        stats.bytes_sent = m_total_sent;
    }
    {
        LockGuard lock{m_receive_mutex};
        stats.received_per_type = mapRecvBytesPerMsgType;
        stats.bytes_received = m_total_received;
        const TransportInfo info{m_transport_impl->GetTransportInfo()};
        stats.transport_type = info.type;
        if (info.session_id)
            stats.session_id = BytesToHex(std::span<const uint8_t>{info.session_id->data(), 32});
    }
    stats.permissions = m_permissions;
    stats.last_ping = m_last_ping.load();
    stats.min_ping = m_min_ping.load();
    const CService reported{ReportedLocalAddress()};
    stats.local_address = reported.IsValid() ? reported.FormatAddressPort() : std::string{};
    stats.connection_type = m_connection_type;
}

void CNode::CloseSocketDisconnect()
{
    m_marked_for_disconnect = true;
    LockGuard lock{m_socket_mutex};
    if (m_socket) {
        LogAtDebug(KzLog::NET, "Resetting socket for %s", DescribeForLog());
        // Leave the set while the handle is still ours: another holder may
        // keep the socket open for a while, and a closed handle's number can
        // be reused by a new socket.
        m_watch_wanted = 0;
        ApplyWatch();
        m_socket.reset();
    }
    m_watch_set = nullptr;
    m_transient_i2p_session.reset();
}

bool CNode::JoinWatchSet(SocketEventSet& set, bool want_send)
{
    LockGuard lock{m_socket_mutex};
    if (!m_socket || !SocketEventSet::CanWatch(*m_socket) || !set.IsValid()) return false;
    m_watch_set = &set;
    m_watch_wanted =
        static_cast<Sock::Event>((m_receive_paused ? 0 : Sock::EV_RECV) | (want_send ? Sock::EV_SEND : 0));
    ApplyWatch();
    return true;
}

void CNode::WatchReceive(bool want)
{
    LockGuard lock{m_socket_mutex};
    m_watch_wanted =
        static_cast<Sock::Event>(want ? m_watch_wanted | Sock::EV_RECV : m_watch_wanted & ~Sock::EV_RECV);
    ApplyWatch();
}

void CNode::WatchSend(bool want)
{
    LockGuard lock{m_socket_mutex};
    m_watch_wanted =
        static_cast<Sock::Event>(want ? m_watch_wanted | Sock::EV_SEND : m_watch_wanted & ~Sock::EV_SEND);
    ApplyWatch();
}

void CNode::ApplyWatch()
{
    if (m_watch_set == nullptr || !m_socket || m_watch_wanted == m_watch_current) return;
    m_watch_set->Update(*m_socket, reinterpret_cast<uintptr_t>(this), m_watch_wanted, m_watch_current);
}

CService CNode::ReportedLocalAddress() const
{
    LockGuard lock{m_reported_local_mutex};
    return m_reported_local;
}

void CNode::SetReportedLocalAddress(const CService& addr)
{
    LockGuard lock{m_reported_local_mutex};
    if (!m_reported_local.IsValid()) m_reported_local = addr;
}

bool NodeUsable(const CNode* node)
{
    return node != nullptr && node->m_handshake_done && !node->m_marked_for_disconnect;
}
