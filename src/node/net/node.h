// The record of one peer connection: its socket and transport, the names and
// addresses it is known by, its queues with their memory accounting, its
// counters and the flags that the network threads and the peer manager share.
#ifndef ZARNOCK_NODE_NET_NODE_H
#define ZARNOCK_NODE_NET_NODE_H

#include <common/net/net_permissions.h>
#include <common/net/netaddress.h>
#include <common/net/protocol.h>
#include <node/net/connection_types.h>
#include <node/net/i2p.h>
#include <node/net/proxy.h>
#include <node/net/sock.h>
#include <node/net/socket_events.h>
#include <node/net/transport.h>
#include <util/threads/sync.h>
#include <util/time/time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <utility>

/** The semaphores that bound outbound, manual and private-broadcast
 *  connections. */
using ConnectionSlots = std::counting_semaphore<>;

/** A held or empty claim on one unit of a connection-slot semaphore; the unit
 *  goes back when the grant is released or destroyed. Move-only. */
class SlotGrant
{
public:
    SlotGrant() = default;
    explicit SlotGrant(ConnectionSlots& slots) : m_slots{&slots} {}
    SlotGrant(SlotGrant&& other) noexcept : m_slots{std::exchange(other.m_slots, nullptr)} {}
    SlotGrant& operator=(SlotGrant&& other) noexcept
    {
        if (this != &other) {
            Release();
            m_slots = std::exchange(other.m_slots, nullptr);
        }
        return *this;
    }
    SlotGrant(const SlotGrant&) = delete;
    SlotGrant& operator=(const SlotGrant&) = delete;
    ~SlotGrant() { Release(); }

    bool Held() const { return m_slots != nullptr; }
    void Release()
    {
        if (m_slots) std::exchange(m_slots, nullptr)->release();
    }

private:
    ConnectionSlots* m_slots{nullptr};
};

/** What the opener of a connection decides about it. */
struct CNodeOptions
{
    NetPermissionFlags permissions{NetPermissionFlags::None};
    std::optional<Proxy> proxy_override;
    std::unique_ptr<i2p::sam::Session> i2p_session;
    bool prefer_eviction{false};
    size_t receive_flood_size{0};
    bool use_v2{false};
};

/** The statistics of one connection ("getpeerinfo"). */
struct PeerStats
{
    NodeId id{0};
    NodeClock::time_point last_send{};
    NodeClock::time_point last_recv{};
    int64_t last_tx_time{0};
    int64_t last_block_time{0};
    NodeClock::time_point connect_time{};
    std::string peer_name;
    int protocol_version{0};
    std::string user_agent;
    bool is_inbound{false};
    bool hb_compact_to{false};
    bool hb_compact_from{false};
    uint64_t bytes_sent{0};
    std::map<std::string, uint64_t> sent_per_type;
    uint64_t bytes_received{0};
    std::map<std::string, uint64_t> received_per_type;
    NetPermissionFlags permissions{NetPermissionFlags::None};
    int64_t last_ping{0};
    int64_t min_ping{0};
    std::string local_address;
    CAddress address;
    CService bind_address;
    Network network{NET_UNROUTABLE};
    uint32_t mapped_as{0};
    ConnectionType connection_type{ConnectionType::INBOUND};
    TransportProtocolType transport_type{TransportProtocolType::DETECTING};
    std::string session_id;
};

/** The counter of received bytes whose type has no counter of its own. */
inline const std::string NET_MESSAGE_TYPE_OTHER{"*other*"};

/**
 * One peer connection. Created with no reference; the creator takes one
 * and keeps it until the socket handler retires the node. Lock order inside
 * a node: m_send_queue_mutex before m_socket_mutex; m_receive_mutex before
 * the transport's receive mutex; m_process_queue_mutex, m_user_agent_mutex
 * and m_reported_local_mutex are leaves.
 */
class CNode
{
public:
    CNode(NodeId id, std::shared_ptr<Sock> sock, const CAddress& addr, uint64_t netgroup_key,
          uint64_t local_nonce, const CService& bind_address, const std::string& destination,
          ConnectionType conn_type_in, bool inbound_onion, uint64_t net_key, CNodeOptions&& node_opts);
    CNode(const CNode&) = delete;
    CNode& operator=(const CNode&) = delete;
    ~CNode();

    const std::unique_ptr<Transport> m_transport_impl;
    const NetPermissionFlags m_permissions;

    Mutex m_send_queue_mutex;
    Mutex m_socket_mutex;
    Mutex m_receive_mutex;
    /** Null once closed. */
    std::shared_ptr<Sock> m_socket GUARDED_BY(m_socket_mutex);
    size_t m_send_memusage GUARDED_BY(m_send_queue_mutex){0};
    uint64_t m_total_sent GUARDED_BY(m_send_queue_mutex){0};
    std::deque<CSerializedNetMsg> m_send_queue GUARDED_BY(m_send_queue_mutex);
    std::map<std::string, uint64_t> m_sent_bytes_per_type GUARDED_BY(m_send_queue_mutex);
    uint64_t m_total_received GUARDED_BY(m_receive_mutex){0};
    std::map<std::string, uint64_t> mapRecvBytesPerMsgType GUARDED_BY(m_receive_mutex);

    std::atomic<NodeClock::time_point> m_last_send_time{NodeClock::time_point{}};
    std::atomic<NodeClock::time_point> m_last_receive_time{NodeClock::time_point{}};
    const NodeClock::time_point m_connect_time;
    const std::optional<Proxy> m_proxy_override;
    const CAddress m_address;
    const CService m_bind_address;
    const std::string m_peer_name;
    const std::string m_destination;
    const bool m_is_inbound_onion;
    std::atomic<int> m_protocol_version{0};
    Mutex m_user_agent_mutex;
    std::string m_user_agent GUARDED_BY(m_user_agent_mutex);
    const bool m_eviction_preferred;
    std::atomic<bool> m_handshake_done{false};
    std::atomic<bool> m_marked_for_disconnect{false};
    /** Touched by the opener and by the socket handler's disconnect step. */
    SlotGrant m_slot_grant;
    const uint64_t m_netgroup_key;
    std::atomic<bool> m_receive_paused{false};
    std::atomic<bool> m_send_paused{false};
    std::atomic<NodeClock::time_point> m_send_paused_since{NodeClock::time_point{}};
    const uint64_t m_net_key;
    const ConnectionType m_connection_type;
    std::atomic<bool> m_hb_compact_to{false};
    std::atomic<bool> m_hb_compact_from{false};
    std::atomic<bool> m_has_wanted_services{false};
    std::atomic<bool> m_relays_transactions{false};
    std::atomic<bool> m_has_bloom_filter{false};
    std::atomic<int64_t> m_last_new_block_time{0};
    std::atomic<int64_t> m_last_new_tx_time{0};
    std::atomic<int64_t> m_last_ping{0};
    std::atomic<int64_t> m_min_ping{std::numeric_limits<int64_t>::max()};
    const NodeId m_id;
    const uint64_t m_local_nonce;
    std::atomic<int> m_common_version{209};
    const size_t m_receive_flood_size;

    bool IsInbound() const { return m_connection_type == ConnectionType::INBOUND; }

    void TakeReference() { ++nRefCount; }
    void DropReference() { --nRefCount; }
    /** The references held; asserts that the count is not negative. */
    int ReferenceCount() const;

    /** The network the connection came through (onion for an inbound onion
     *  connection). Takes no lock. */
    Network ConnectedNetwork() const;
    std::string DescribeForLog() const;
    std::string DisconnectLogText() const;
    void FillStats(PeerStats& stats);

    /** Marks the node and closes its socket (and its transient I2P session);
     *  the socket leaves the readiness set first. */
    void CloseSocketDisconnect();

    /** Joins the socket to the socket handler's readiness set, waiting to
     *  read unless receiving is paused and to write when `want_send`; the
     *  node's address is its tag. False, with no membership, when the socket
     *  is gone or its type cannot be watched (the handler then falls back
     *  to its wait over every socket). Once, when the node is registered. */
    bool JoinWatchSet(SocketEventSet& set, bool want_send);
    /** Whether the socket waits to read in the readiness set: off while
     *  receiving is paused. No effect outside a set. */
    void WatchReceive(bool want);
    /** Whether the socket waits to write: while the transport or the send
     *  queue holds data the socket did not take. No effect outside a set. */
    void WatchSend(bool want);
    /** Whether the socket handler should wait to write: the transport has
     *  bytes to send, or more once the queue's next message is taken. */
    bool SendWanted() const EXCLUSIVE_LOCKS_REQUIRED(m_send_queue_mutex)
    {
        const SendableBytes peek{m_transport_impl->PeekBytesToSend(!m_send_queue.empty())};
        return !peek.bytes.empty() || peek.more;
    }
    /** Whether the socket joined the readiness set when the node was
     *  registered; set once, before the node is published. */
    bool m_watched{false};

    /** Socket handler only: feeds read bytes to the transport; completed
     *  messages go to the completed list. False when the peer broke the
     *  protocol. */
    bool AcceptReceivedBytes(std::span<const uint8_t> bytes, bool& complete);
    /** Socket handler only: moves the completed list to the processing
     *  queue and recomputes the receive pause. */
    void QueueReceivedForProcessing();
    /** The oldest queued message and whether more remain. */
    std::optional<std::pair<CNetMessage, bool>> TakeNextMessage();

    CService ReportedLocalAddress() const;
    /** Stores addr only while no valid address is stored: the first valid
     *  report wins. */
    void SetReportedLocalAddress(const CService& addr);

private:
    std::atomic<int> nRefCount{0};
    /** Socket handler thread only. */
    std::list<CNetMessage> m_completed_messages;
    Mutex m_process_queue_mutex;
    std::list<CNetMessage> m_process_queue GUARDED_BY(m_process_queue_mutex);
    size_t m_process_queue_bytes GUARDED_BY(m_process_queue_mutex){0};
    mutable Mutex m_reported_local_mutex;
    CService m_reported_local GUARDED_BY(m_reported_local_mutex);
    /** Closed together with the socket. */
    std::unique_ptr<i2p::sam::Session> m_transient_i2p_session GUARDED_BY(m_socket_mutex);
    /** The readiness set the socket belongs to (null: none), what it should
     *  wait for there and what it waits for now. */
    SocketEventSet* m_watch_set GUARDED_BY(m_socket_mutex){nullptr};
    Sock::Event m_watch_wanted GUARDED_BY(m_socket_mutex){0};
    Sock::Event m_watch_current GUARDED_BY(m_socket_mutex){0};
    void ApplyWatch() EXCLUSIVE_LOCKS_REQUIRED(m_socket_mutex);
};

/** Not null, handshake done and not marked for disconnection. */
bool NodeUsable(const CNode* node);

#endif // ZARNOCK_NODE_NET_NODE_H
