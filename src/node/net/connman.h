// The connection manager: owns every peer connection, the listening sockets,
// the network threads, the slot semaphores and the byte counters, and calls
// the peer manager through NetEventsInterface.
#ifndef ZARNOCK_NODE_NET_CONNMAN_H
#define ZARNOCK_NODE_NET_CONNMAN_H

#include <common/net/net_permissions.h>
#include <common/net/netaddress.h>
#include <common/net/protocol.h>
#include <common/net/subnet.h>
#include <crypto/hash/siphash.h>
#include <node/net/connection_types.h>
#include <node/net/net_events.h>
#include <node/net/node.h>
#include <node/net/sock.h>
#include <node/net/socket_events.h>
#include <util/threads/sync.h>
#include <util/threads/threadinterrupt.h>
#include <util/time/time.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <unordered_set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

class AddrMan;
class BanMan;
class UserInterfaceSignals;
class CChainParams;
class CScheduler;
class FastRandomContext;
class NetGroupManager;

/** A listening socket and the permissions of the peers accepted on it. */
struct ListenSocket
{
    std::shared_ptr<Sock> sock;
    NetPermissionFlags permissions{NetPermissionFlags::None};
};

/** An added node ("-addnode" or the add-node command). */
struct AddedNodeEntry
{
    std::string m_added_node;
    bool m_use_v2{false};
};

/** An outbound connection to open again with the v1 transport; keeps the
 *  slot of the failed attempt. */
struct RetryRequest
{
    std::optional<Proxy> proxy_override;
    CAddress target;
    SlotGrant grant;
    std::string destination;
    ConnectionType conn_type{ConnectionType::OUTBOUND_FULL_RELAY};
    bool use_v2{false};
};

/** One entry of the added-node report. */
struct AddedNodeStatus
{
    AddedNodeEntry entry;
    CService resolved;
    bool connected{false};
    bool inbound{false};
};

/** What the outbound policy counts in one scan of the node list. */
struct OutboundScan
{
    int full{0};
    int block{0};
    int privacy_peers{0};
    std::set<std::vector<unsigned char>> groups;
};

/** The fixed seeds of a chain: VIP155 services, each followed by its port.
 *  Throws std::ios_base::failure on a record cut short. */
std::vector<CAddress> ConvertSeeds(const std::vector<uint8_t>& data);

inline constexpr uint64_t RANDOMIZER_ID_NETGROUP{0x6c0edd8036ef4036ULL};
inline constexpr uint64_t RANDOMIZER_ID_LOCALNONCE{0xd93e69e2bbfa5735ULL};
inline constexpr uint64_t RANDOMIZER_ID_NETKEY{0xe8a2b136c592a7dULL};

/** The manual (added-node) connections open at a time. */
inline constexpr int MANUAL_CONNECTION_LIMIT{8};

/** Direction flags of CountNodesByDirection. */
inline constexpr int CONNECTIONS_IN{1};
inline constexpr int CONNECTIONS_OUT{2};
inline constexpr int CONNECTIONS_ALL{CONNECTIONS_IN | CONNECTIONS_OUT};

/** Send and receive errors that leave the connection open: the operation may
 *  be tried again, or a datagram-style size complaint. */
bool IgnoredSocketError(int err);

/** Bind flags of BindAndAdvertise. */
inline constexpr unsigned int BIND_REPORT_ERROR{1};
inline constexpr unsigned int BIND_NO_ADVERTISE{2};

/** The socket thread's wake-up: an event it waits on beside the sockets,
 *  so that a new outbound connection (or a stop) ends the 50 ms wait at
 *  once instead of waiting for it to run out. */
class SocketThreadWake : public Sock
{
public:
    //! Holds no handle when the system gives no event; then nothing wakes.
    SocketThreadWake();
    bool IsValid() const { return m_socket != INVALID_SOCKET; }
    void Signal() const;
    void Clear() const;
};

class CConnman
{
public:
    struct Options
    {
        uint64_t local_services{0};
        int automatic_connections{200};
        int inbound_relay_percent{50};
        UserInterfaceSignals* ui_interface{nullptr};
        NetEventsInterface* message_processor{nullptr};
        BanMan* ban_manager{nullptr};
        uint32_t send_buffer_limit{0};
        uint32_t receive_flood_bytes{0};
        uint64_t upload_target{0};
        int64_t peer_timeout{60};
        std::vector<std::string> seed_nodes;
        std::vector<WhitelistPermissions> inbound_whitelist;
        std::vector<WhitelistPermissions> outbound_whitelist;
        std::vector<WhitebindPermissions> whitebinds;
        std::vector<CService> binds;
        std::vector<CService> tor_binds;
        bool bind_any{false};
        bool use_address_manager{true};
        std::vector<std::string> connect_targets;
        std::vector<std::string> addnode_entries;
        bool accept_i2p{false};
        bool force_relay_whitelisted{false};
        bool relay_whitelisted{true};
        bool capture_messages{false};
    };

    /** The start-up code passes two fresh random keys, -networkactive and a
     *  new interrupt shared by every network thread. */
    CConnman(uint64_t randomizer_key0, uint64_t randomizer_key1, AddrMan& addrman,
             const NetGroupManager& netgroupman, const CChainParams& params, bool network_active,
             std::shared_ptr<CThreadInterrupt> interrupt_net);
    ~CConnman();
    CConnman(const CConnman&) = delete;
    CConnman& operator=(const CConnman&) = delete;

    /** Copies the options and derives the connection limits. Before any
     *  thread runs. */
    void ApplyOptions(const Options& options);
    /** True when every thread that should run was started. */
    bool Start(CScheduler& scheduler, const Options& options);
    /** Makes every thread leave its waits; from any thread. */
    void Interrupt();
    /** After Interrupt; each started thread is joined once. */
    void JoinThreads();
    /** Saves addresses and anchors (once per start) and destroys every node. */
    void StopNodes();

    // Node-independent queries.
    SipHasher KeyedRandomizer(uint64_t id) const;
    uint64_t KeyedNetGroup(const CNetAddr& address) const;
    NodeId NextNodeId() { return m_next_node_id.fetch_add(1); }
    uint16_t DefaultPortFor(Network network) const;
    uint16_t DefaultPortFor(const std::string& destination) const;
    uint32_t MappedASNumber(const CNetAddr& address) const;
    NodeServices LocalServiceFlags() const { return NodeServices{m_local_service_flags.load()}; }
    /** Adds service bits to those the node offers; from any thread. */
    void AddLocalServices(NodeServices services) { m_local_service_flags.fetch_or(services); }
    /** Clears `remove` and sets `add` in one atomic step, so that no reader
     *  sees the flags between the two; from any thread. */
    void ReplaceLocalServices(NodeServices remove, NodeServices add)
    {
        uint64_t expected{m_local_service_flags.load()};
        while (!m_local_service_flags.compare_exchange_weak(expected, (expected & ~uint64_t{remove}) | add)) {
        }
    }
    bool ExtraFullRelayAllowed() const { return m_try_extra_full_relay; }
    /** The caller holds m_connected_nodes_mutex. */
    bool SeveralOutboundOnNetwork(Network network) const;
    void RunAsmapHealthCheck();
    void SetTryNewOutboundPeer(bool flag);
    bool WantsNewOutboundPeer() const { return m_try_extra_full_relay; }
    bool GetUseAddrmanOutgoing() const { return m_use_address_manager; }

    // Private-broadcast counters.
    void AddPrivateBroadcastPending(size_t n);
    size_t TakePrivateBroadcastPending(size_t n);
    size_t PrivateBroadcastPending() const { return m_private_broadcast_pending.load(); }
    void WaitPrivateBroadcastPending() const;

    // The connection limits derived from the options.
    int AutomaticTarget() const { return m_automatic_target; }
    int FullRelayTarget() const { return m_full_relay_target; }
    int BlockRelayTarget() const { return m_block_relay_target; }
    int FeelerTarget() const { return m_feeler_target; }
    int ManualTarget() const { return m_manual_target; }
    int AutomaticOutboundTarget() const { return m_automatic_outbound_target; }
    int InboundLimit() const { return m_inbound_limit; }
    int InboundRelayLimit() const { return m_inbound_relay_limit; }

    // Disconnecting, network activity, counters and the upload target.
    bool DisconnectNode(NodeId id);
    bool DisconnectNode(std::string_view name);
    bool DisconnectNode(const CSubNet& subnet, bool include_private_broadcast);
    bool DisconnectNodesAtAddress(const CNetAddr& address);
    void SetNetworkActive(bool active);
    bool GetNetworkActive() const { return m_network_active; }
    void NotifyConnectionCount();
    uint64_t TotalBytesReceived() const { return m_total_bytes_received.load(); }
    void AddBytesReceived(uint64_t n) { m_total_bytes_received.fetch_add(n); }
    uint64_t TotalBytesSent() const;
    uint64_t UploadTarget() const;
    static constexpr std::chrono::seconds UploadCycleLength() { return std::chrono::seconds{86400}; }
    bool OutboundLimitReached(bool keep_reserve) const;
    size_t CountNodesByDirection(int flags) const;
    bool VisitNodeById(NodeId id, const std::function<bool(CNode*)>& func);
    /** Runs func for every node whose handshake is done and that is not
     *  marked, under the node-list lock; an empty function throws
     *  std::bad_function_call. */
    void ForEachNode(const std::function<void(CNode*)>& func);
    void CollectNodeStats(std::vector<PeerStats>& stats) const;

    /** The node list at one moment, each node held by a reference that the
     *  snapshot drops when it is destroyed. */
    class NodeListSnapshot
    {
    public:
        explicit NodeListSnapshot(CConnman& connman);
        ~NodeListSnapshot();
        NodeListSnapshot(const NodeListSnapshot&) = delete;
        NodeListSnapshot& operator=(const NodeListSnapshot&) = delete;
        const std::vector<CNode*>& Nodes() const { return m_nodes; }
        std::vector<CNode*>& Nodes() { return m_nodes; }

    private:
        std::vector<CNode*> m_nodes;
    };

    // The message path.
    /** Queues msg for the node; any thread not holding the node's send lock. */
    void PushMessage(CNode* node, CSerializedNetMsg&& msg);
    /** With the node's send lock held: (bytes written, data left). */
    std::pair<size_t, bool> SocketSendData(CNode& node) EXCLUSIVE_LOCKS_REQUIRED(node.m_send_queue_mutex);
    void AddBytesSent(uint64_t n);
    /** Lets the message handler make another pass at once. */
    void WakeMessageThread();
    /** Ends the socket thread's current wait, so its next pass includes a
     *  socket added since. */
    void WakeSocketThread();

    // The socket handler.
    bool InactivityChecksDue(const CNode& node, NodeClock::time_point now) const;
    bool PastConnectTimeout(const CNode& node, NodeClock::time_point now) const
    {
        return InactivityChecksDue(node, now);
    }
    bool InactivityCheck(const CNode& node, NodeClock::time_point now) const;

    // Inbound admission.
    /** The socket is closed on every path that does not create a node. */
    void CreateNodeFromAcceptedSocket(std::unique_ptr<Sock>&& sock, NetPermissionFlags permissions,
                                      const CService& bind_address, const CService& peer_address);
    bool AttemptToEvictConnection(bool relay_only, std::optional<NodeId> exclude);
    bool MakeRoomForTxRelayPeer(std::optional<NodeId> exclude);

    // Listening sockets.
    bool BindListenPort(const CService& address, bilingual_str& error, NetPermissionFlags permissions);
    bool BindAndAdvertise(const CService& address, unsigned int flags, NetPermissionFlags permissions);
    bool BindAll(const Options& options);
    /** The bound listening sockets, in bind order. Before Start or after
     *  the threads were joined. */
    const std::vector<ListenSocket>& ListenSockets() const { return m_listen_sockets; }

    /** Addresses the address manager knows, without banned and discouraged
     *  ones. */
    std::vector<CAddress> CollectKnownAddresses(size_t max_addresses, size_t max_pct,
                                                std::optional<Network> network, bool filtered) const;
    /** Saves the address manager to peers.dat. */
    void DumpAddresses();
    /** The addresses of the live block-relay-only connections. */
    std::vector<CAddress> BlockRelayOnlyAddresses() const;
    /** The cached reply to an address request through the requester's
     *  network key; refilled once it expired. Message handler thread only. */
    std::vector<CAddress> CachedAddressReply(const CNode& requester, size_t max_addresses, size_t max_pct);
    /** False when an outbound connection still in its handshake carries
     *  this local nonce: the peer is ourselves. */
    bool NonceUnused(uint64_t nonce) const;
    uint64_t UploadBytesLeft() const;
    std::chrono::seconds UploadCycleTimeLeft() const;

    // Opening outbound connections.
    /** Refuses connections that must not be made, then connects and
     *  registers the node; the grant moves into the node only on success. */
    bool OpenOutboundConnection(const CAddress& target, bool count_failure, SlotGrant&& grant,
                                const char* destination, ConnectionType conn_type, bool use_v2,
                                const std::optional<Proxy>& proxy_override);
    bool IsConnectedToService(const CService& service) const;
    bool IsConnectedToAddress(const CNetAddr& address) const;
    bool IsConnectedToName(std::string_view name) const;

    // The outbound policy and its steering.
    void StartExtraBlockRelayPeers();
    int ExtraFullRelayCount() const;
    int ExtraBlockRelayCount() const;
    bool HasAutomaticOutbound() const;
    void QueueAddrFetch(const std::string& destination);
    /** The queued addr-fetch destinations, front first. */
    std::vector<std::string> AddrFetchQueue();
    void OpenNextAddrFetch();
    void ProcessRetryQueue();
    /** For the add-connection command: true when a slot was taken and the
     *  attempt made, or with `defer` queued for the connection threads. */
    bool OpenConnectionOfType(const std::string& destination, ConnectionType conn_type, bool use_v2,
                              bool defer = false);
    /** Queues one attempt for the connection threads, which make it on
     *  their next pass (the interrupt drops the queue); for callers that
     *  must not wait for the attempt. */
    void QueueOutboundAttempt(const std::string& destination, ConnectionType conn_type, bool use_v2,
                              SlotGrant&& grant);
    bool IsAddedNodeAddress(const CAddress& address);
    bool PickUnderservedNetwork(std::optional<Network>& network) const;
    /** The passes the outbound thread has finished (with a -connect list, its
     *  rounds over the list); a count that moved on by two since a moment
     *  shows a whole pass that began after it. */
    uint64_t OpenConnectionPasses() const { return m_open_connection_passes.load(); }
    std::unordered_set<Network> ReachableNetworksWithoutAddresses() const;

    /** The state of the DNS retry requests of the outbound policy. */
    struct DnsRetryState
    {
        std::chrono::steady_clock::time_point next_check;
        std::chrono::steady_clock::duration interval;
        bool had_automatic{false};
    };
    /** One DNS retry check of the outbound thread at `now` (steady clock):
     *  asks the DNS seed thread to query again while no automatic peer is
     *  connected, backing off from 60 s to at most 900 s. */
    void DnsRetryCheck(DnsRetryState& state, std::chrono::steady_clock::time_point now);
    bool DnsRetryRequested() const { return m_dns_retry_requested; }

    // Seeds and added nodes.
    bool DnsSeedingEnabled() const;
    int CountFullRelayOutbound() const;
    bool AddManualNode(const AddedNodeEntry& entry);
    bool RemoveManualNode(const std::string& name);
    std::vector<AddedNodeStatus> AddedNodeStatuses(bool include_connected) const;
    /** The fixed-seed step of the outbound policy; true once seeds were added. */
    bool MaybeAddFixedSeeds(bool dnsseed_option, bool no_seednode_option, std::chrono::microseconds start,
                            const std::unordered_set<Network>& empty_networks);

    // Private broadcast.
    std::optional<Network> PickPrivateBroadcastNetwork(std::optional<Proxy>& proxy_override) const;
    std::optional<Proxy> ClearnetProxyForPrivateBroadcast() const;

    /** One wait-and-service pass of the socket handler (also for tests and
     *  benchmarks that drive the manager without its threads). */
    void SocketHandlerRound();
    /** Retires marked nodes and destroys unreferenced ones. */
    void DisconnectNodes();

private:
    struct AddrReplyCacheEntry
    {
        std::vector<CAddress> addresses;
        std::chrono::microseconds expiry{0};
    };
    static constexpr size_t MAX_SPARE_I2P_SESSIONS{10};

    CNode* ConnectNode(CAddress target, const char* destination, bool count_failure, ConnectionType conn_type,
                       bool use_v2, const std::optional<Proxy>& proxy_override);
    std::vector<CAddress> ResolveConnectTargets(const CAddress& target, const char* destination,
                                                uint16_t default_port, bool& abort) const;
    std::unique_ptr<Sock> ConnectI2P(const CAddress& target, const Proxy& proxy, ConnectionType conn_type,
                                     std::unique_ptr<i2p::sam::Session>& transient, CService& addr_bind,
                                     bool& proxy_failed);
    int CountUsableOfType(ConnectionType type) const;
    void ThreadOpenConnections(std::vector<std::string> connect, std::span<const std::string> seed_nodes);
    void ConnectListLoop(const std::vector<std::string>& connect);
    OutboundScan ScanOutbound() const;
    std::optional<CAddress> PickOutboundAddress(ConnectionType type, bool anchor_pass,
                                                const std::optional<Network>& preferred_net,
                                                const OutboundScan& scan);
    void DnsSeedThread();
    void SeedAddresses();
    int LoadDNSSeed(const std::string& seed, FastRandomContext& rng);
    void AddedNodeThread();
    void ThreadPrivateBroadcast();
    void SocketHandlerThread();
    Sock::EventsPerSock BuildWaitSet(std::span<CNode* const> nodes);
    void SocketHandlerConnected(const std::vector<CNode*>& nodes, const Sock::EventsPerSock& events);
    void SocketHandlerListening(const Sock::EventsPerSock& events);
    //! Sends to and reads from one node as the wait found its socket; false
    //! when the node has no socket any more (no inactivity check then).
    bool ServeReadyNode(CNode& node, bool recv_ready, bool send_ready, bool error);
    //! Reads what the node's socket holds (bounded) and hands it on; false
    //! when the node has no socket any more (no inactivity check then).
    bool ReceiveFromSocket(CNode& node);
    //! Whether the persistent readiness set can serve the pass: it exists
    //! and never failed, and every socket to wait on can be watched by it.
    bool WatchSetServes() const;
    //! One pass over the persistent readiness set: the ready sockets only,
    //! and an inactivity check of every node at most each wait period.
    void WatchedRound();
    //! The listening sockets wait in the set unless accepting is paused.
    void WatchListeners(bool want);
    //! Inactivity checks of every node with a socket, when SELECT_TIMEOUT
    //! passed on either clock since the last ones.
    void CheckInactivityWhenDue(NodeClock::time_point now);
    //! Takes a node whose receiving paused off the set's input until a
    //! later pass sees it resume; once per pause.
    void RememberPausedReceiver(CNode& node);
    //! Joins a node being registered to the readiness set.
    void WatchNewNode(CNode& node) EXCLUSIVE_LOCKS_REQUIRED(m_connected_nodes_mutex);
    void AcceptConnection(const ListenSocket& listen_socket);
    void MessageHandlerThread();
    void I2PAcceptThread();
    void DestroyNode(CNode* node);
    uint64_t UploadCycleTimeLeftLocked() const EXCLUSIVE_LOCKS_REQUIRED(m_sent_stats_mutex);
    void StartThread(std::thread& handle, std::string_view name, void (CConnman::*body)());

    std::atomic<bool> m_tor_outbound_ok{false};
    ConnectionSlots m_private_broadcast_slots{64};
    std::atomic<size_t> m_private_broadcast_pending{0};

    mutable Mutex m_sent_stats_mutex;
    std::atomic<uint64_t> m_total_bytes_received{0};
    uint64_t m_total_bytes_sent GUARDED_BY(m_sent_stats_mutex){0};
    uint64_t m_cycle_bytes_sent GUARDED_BY(m_sent_stats_mutex){0};
    int64_t m_cycle_start GUARDED_BY(m_sent_stats_mutex){0};
    uint64_t m_upload_target GUARDED_BY(m_sent_stats_mutex){0};

    int64_t m_peer_timeout{60};
    std::vector<WhitelistPermissions> m_inbound_whitelist;
    std::vector<WhitelistPermissions> m_outbound_whitelist;
    uint32_t m_send_buffer_limit{0};
    uint32_t m_receive_flood_bytes{0};
    std::vector<ListenSocket> m_listen_sockets;
    std::atomic<bool> m_network_active{true};
    bool m_addresses_loaded{false};
    AddrMan& m_address_manager;
    const NetGroupManager& m_netgroup_manager;
    std::deque<std::string> m_addr_fetch_queue GUARDED_BY(m_addr_fetch_queue_mutex);
    Mutex m_addr_fetch_queue_mutex;
    std::vector<AddedNodeEntry> m_added_node_entries GUARDED_BY(m_added_node_entries_mutex);
    mutable Mutex m_added_node_entries_mutex;
    /** The shuffled -seednode list that the outbound thread consumes. */
    std::vector<std::string> m_seed_nodes;
    std::map<uint64_t, AddrReplyCacheEntry> m_addr_reply_cache;
    std::vector<CNode*> m_connected_nodes GUARDED_BY(m_connected_nodes_mutex);
    std::list<CNode*> m_disconnected_nodes;
    mutable RecursiveMutex m_connected_nodes_mutex;
    std::atomic<NodeId> m_next_node_id{0};
    unsigned int m_last_node_count{0};
    std::array<int, NET_MAX> m_outbound_per_network{};
    std::atomic<uint64_t> m_local_service_flags{0};
    std::unique_ptr<ConnectionSlots> m_outbound_slots;
    std::unique_ptr<ConnectionSlots> m_manual_slots;
    int m_automatic_target{0};
    int m_full_relay_target{0};
    int m_block_relay_target{0};
    int m_manual_target{MANUAL_CONNECTION_LIMIT};
    int m_feeler_target{1};
    int m_automatic_outbound_target{0};
    int m_inbound_limit{0};
    int m_inbound_relay_limit{0};
    bool m_use_address_manager{true};
    UserInterfaceSignals* m_ui_interface{nullptr};
    NetEventsInterface* m_msgproc{nullptr};
    BanMan* m_ban_manager{nullptr};
    std::vector<CAddress> m_anchor_addresses;
    const uint64_t m_randomizer_key0;
    const uint64_t m_randomizer_key1;
    bool m_wake_flag GUARDED_BY(m_wake_mutex){false};
    std::condition_variable m_wake_cv;
    Mutex m_wake_mutex;
    std::atomic<bool> m_msghand_interrupt{false};
    const std::shared_ptr<CThreadInterrupt> m_net_interrupt;
    std::unique_ptr<i2p::sam::Session> m_i2p_session;
    std::atomic<bool> m_dns_retry_requested{false};
    std::thread m_dnsseed_thread;
    std::thread m_net_thread;
    std::thread m_addcon_thread;
    std::thread m_opencon_thread;
    std::thread m_msghand_thread;
    std::thread m_i2paccept_thread;
    std::thread m_privbcast_thread;
    std::atomic<bool> m_try_extra_full_relay{false};
    std::atomic<bool> m_extra_block_relay_enabled{false};
    std::atomic<uint64_t> m_open_connection_passes{0};
    std::vector<CService> m_tor_bind_addresses;
    bool m_force_relay_whitelisted{false};
    bool m_relay_whitelisted{true};
    bool m_capture_messages{false};
    Mutex m_spare_i2p_sessions_mutex;
    std::queue<std::unique_ptr<i2p::sam::Session>>
        m_spare_i2p_sessions GUARDED_BY(m_spare_i2p_sessions_mutex);
    Mutex m_retry_queue_mutex;
    std::list<RetryRequest> m_retry_queue GUARDED_BY(m_retry_queue_mutex);
    const CChainParams& m_chain_params;
    /** The read buffer of the socket handler, reused for every peer. */
    std::vector<uint8_t> m_recv_buffer;
    const std::shared_ptr<const SocketThreadWake> m_socket_wake{std::make_shared<SocketThreadWake>()};
    /** Every registered node's socket, the listening sockets and the wake
     *  event, each waiting for what it needs now. */
    SocketEventSet m_watch_set;
    /** Registered nodes whose socket could not join the set; while there
     *  is one, the passes wait over every socket instead. */
    std::atomic<int> m_unwatched_nodes{0};
    // Socket handler thread only: the nodes whose socket stopped waiting to
    // read for a receive pause, what each listening socket and the wake
    // event wait for, the ready sockets of the last wait, the node list of
    // the inactivity checks and when they last ran.
    std::vector<CNode*> m_paused_receivers;
    std::vector<std::pair<std::weak_ptr<Sock>, Sock::Event>> m_watched_listeners;
    Sock::Event m_wake_watched{0};
    std::vector<SocketEventSet::Ready> m_ready;
    std::vector<CNode*> m_inactivity_nodes;
    NodeClock::time_point m_last_inactivity_node{};
    std::chrono::steady_clock::time_point m_last_inactivity_steady{};
    /** Until then the listening sockets stay out of the wait set: accept
     *  ran out of descriptors or memory, and retrying at once would spin.
     *  Socket handler thread only. */
    std::chrono::steady_clock::time_point m_accept_paused_until{};
};

#endif // ZARNOCK_NODE_NET_CONNMAN_H
