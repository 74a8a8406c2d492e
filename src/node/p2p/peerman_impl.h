// The peer manager's implementation: its per-connection records (Peer,
// TxRelayState, NodeState) and PeerManagerImpl with the members that every
// unit of the peer manager shares. Each unit (state, dispatch, version,
// misbehaviour, address relay) defines its own member functions.
//
// Lock order: cs_main, then m_peer_mutex, then a peer's m_block_inv_mutex;
// cs_main before m_txdownload_mutex. The message-handler thread (holding
// g_message_processing_mutex) alone touches the members marked for it.
#ifndef ZARNOCK_NODE_P2P_PEERMAN_IMPL_H
#define ZARNOCK_NODE_P2P_PEERMAN_IMPL_H

#include <common/bloom/bloom.h>
#include <common/net/inventory.h>
#include <common/net/protocol.h>
#include <consensus/arith/arith_uint256.h>
#include <consensus/primitives/block.h>
#include <consensus/serialize/streams.h>
#include <crypto/hash/siphash.h>
#include <node/fees/fee_filter_quantizer.h>
#include <node/kernel/validation_lock.h>
#include <node/net/connman.h>
#include <node/net/node.h>
#include <node/p2p/block_tx_index.h>
#include <node/p2p/compact_block.h>
#include <node/p2p/extra_txns.h>
#include <node/p2p/headerssync.h>
#include <node/p2p/peerman.h>
#include <node/p2p/private_broadcast.h>
#include <node/p2p/timeoffsets.h>
#include <node/p2p/tx_send_backlog.h>
#include <node/p2p/txdownloadman.h>
#include <node/p2p/txreconciliation.h>
#include <util/random/hasher.h>
#include <util/random/random.h>
#include <util/threads/sync.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

class BlockFilterIndex;
class CBlockIndex;
struct PackageMempoolAcceptResult;
enum class BlockFilterType : uint8_t;

//! How often an idle connection is pinged.
inline constexpr std::chrono::seconds PING_INTERVAL{120};
//! An outstanding ping older than this drops the connection.
inline constexpr std::chrono::seconds TIMEOUT_INTERVAL{1200};
//! Largest number of addresses in one address message, send queue or answer.
inline constexpr size_t MAX_ADDR_TO_SEND{1000};
//! Share of the address manager in one "getaddr" answer, in percent.
inline constexpr size_t MAX_PCT_ADDR_TO_SEND{23};
//! Address tokens refilled per second, and the ceiling of the refill.
inline constexpr double MAX_ADDR_RATE_PER_SECOND{0.1};
inline constexpr size_t MAX_ADDR_PROCESSING_TOKEN_BUCKET{MAX_ADDR_TO_SEND};
//! Mean interval between address messages to a peer.
inline constexpr std::chrono::seconds AVG_ADDRESS_BROADCAST_INTERVAL{30};
//! Mean interval between self-announcements to a peer.
inline constexpr std::chrono::hours AVG_LOCAL_ADDRESS_BROADCAST_INTERVAL{24};
//! Address-fetch and private-broadcast connections live at most this long.
inline constexpr std::chrono::seconds ADDRFETCH_LIFETIME{300};
inline constexpr std::chrono::seconds PRIVATE_BROADCAST_LIFETIME{180};
//! The user agent of private-broadcast connections: that of a common
//! lightweight client, so that these connections stand out less.
inline constexpr const char* PRIVATE_BROADCAST_USER_AGENT{"/pynode:0.0.1/"};
//! Most block requests outstanding from one peer.
inline constexpr int MAX_BLOCKS_IN_TRANSIT_PER_PEER{16};
//! Blocks are requested at most this far beyond the last common block.
inline constexpr int BLOCK_DOWNLOAD_WINDOW{1024};
//! The adaptive stalling timeout starts at, and decays back to, this value.
inline constexpr std::chrono::seconds BLOCK_STALLING_TIMEOUT_DEFAULT{2};
inline constexpr std::chrono::seconds BLOCK_STALLING_TIMEOUT_MAX{64};
//! Blocks this deep below a limited peer's best block are not asked of it.
inline constexpr int NODE_NETWORK_LIMITED_MIN_BLOCKS{288};
inline constexpr int LIMITED_PEER_REQUEST_DEPTH{NODE_NETWORK_LIMITED_MIN_BLOCKS - 2};
//! A limited node serves no block more than this far below its tip.
inline constexpr int NODE_NETWORK_LIMITED_SERVE_DEPTH{NODE_NETWORK_LIMITED_MIN_BLOCKS + 2};
//! An unanswered "getheaders" blocks a new one to the same peer this long.
inline constexpr std::chrono::seconds HEADERS_RESPONSE_TIME{120};
//! Longest block locator accepted in "getheaders" and "getblocks".
inline constexpr size_t MAX_LOCATOR_SZ{101};
//! Version field written at the start of every locator sent.
inline constexpr int32_t LOCATOR_VERSION{70016};
//! Blocks of work below the tip that still count as near the tip.
inline constexpr int NEAR_TIP_WORK_BLOCKS{144};
//! Tip age, in target spacings, up to which new blocks are fetched directly.
inline constexpr int DIRECT_FETCH_RECENCY_SPACINGS{20};
//! Newest blocks of one tip change queued for announcement.
inline constexpr int MAX_BLOCKS_TO_ANNOUNCE{8};
//! A direct fetch walk collects at most one more entry than this.
inline constexpr int DIRECT_FETCH_WALK_LIMIT{16};
//! Outbound full-relay peers protected from chain-sync eviction.
inline constexpr int MAX_OUTBOUND_PEERS_TO_PROTECT_FROM_DISCONNECT{4};
//! Time allowed for the initial headers download: a base and a share per
//! expected header.
inline constexpr std::chrono::microseconds HEADERS_DOWNLOAD_TIMEOUT_BASE{15 * 60 * 1000000LL};
inline constexpr std::chrono::microseconds HEADERS_DOWNLOAD_TIMEOUT_PER_HEADER{1000};
//! The best header counts as recent when it is less than this old.
inline constexpr std::chrono::hours RECENT_HEADER_WINDOW{24};
//! Time a lagging outbound peer gets to reach our tip's work.
inline constexpr std::chrono::seconds CHAIN_SYNC_TIMEOUT{20 * 60};
//! Most items in one "getdata" or "inv".
inline constexpr size_t MAX_INV_SZ{50000};
//! Blocks off the active chain are served only within this age.
inline constexpr int64_t STALE_RELAY_AGE_LIMIT{30 * 24 * 60 * 60};
//! Blocks older than this count as historical for the upload limit.
inline constexpr int64_t HISTORICAL_BLOCK_AGE{7 * 24 * 60 * 60};
//! Compact blocks are sent only for blocks this close to the tip.
inline constexpr int MAX_CMPCTBLOCK_DEPTH{5};
//! Hashes announced per "getblocks".
inline constexpr int GETBLOCKS_BATCH{500};
//! High-bandwidth compact block announcers selected at once.
inline constexpr size_t MAX_HB_COMPACT_PEERS{3};
//! Longest user agent and "feature" parts accepted from a peer.
inline constexpr size_t MAX_SUBVERSION_LENGTH{256};
inline constexpr size_t MAX_FEATURE_ID_LENGTH{80};
inline constexpr size_t MAX_FEATURE_PAYLOAD_LENGTH{512};

/** What a peer wants of transaction relay; created once, in "version". */
struct TxRelayState
{
    RecursiveMutex m_bloom_filter_mutex;
    bool m_relay_txs GUARDED_BY(m_bloom_filter_mutex){false};
    std::unique_ptr<PeerBloomFilter> m_bloom_filter GUARDED_BY(m_bloom_filter_mutex);

    RecursiveMutex m_inventory_mutex;
    RollingBloomFilter m_known_inventory GUARDED_BY(m_inventory_mutex){50000, 0.000001};
    std::vector<Wtxid> m_inventory_to_send GUARDED_BY(m_inventory_mutex);
    bool m_send_mempool GUARDED_BY(m_inventory_mutex){false};
    std::chrono::microseconds m_next_inv_send GUARDED_BY(m_inventory_mutex){0};
    uint64_t m_last_inv_sequence GUARDED_BY(m_inventory_mutex){1};

    std::atomic<CAmount> m_fee_filter_received{0};
};

/** The protocol state of one connection, shared by pointer: it outlives its
 *  removal from the peer map until its last user drops it. */
struct Peer
{
    Peer(NodeId id, NodeServices offered_services, bool is_inbound)
        : m_id{id}, m_offered_services{offered_services}, m_inbound{is_inbound}
    {}

    const NodeId m_id;
    //! The services this node offers the peer.
    const NodeServices m_offered_services;
    //! The services the peer announced in "version".
    std::atomic<NodeServices> m_peer_services{NODE_NONE};
    const bool m_inbound;

    Mutex m_misbehavior_mutex;
    bool m_should_discourage GUARDED_BY(m_misbehavior_mutex){false};

    Mutex m_block_inv_mutex;
    std::vector<uint256> m_blocks_to_announce_inv GUARDED_BY(m_block_inv_mutex);
    std::vector<uint256> m_blocks_to_announce_headers GUARDED_BY(m_block_inv_mutex);
    uint256 m_continuation_block GUARDED_BY(m_block_inv_mutex);

    //! Our "version" went out on this outbound connection.
    bool m_version_sent{false};

    //! The nonce of the outstanding ping; 0 when none is (or it had none).
    std::atomic<uint64_t> m_ping_nonce{0};
    std::atomic<NodeClock::time_point> m_ping_start{NodeClock::time_point{}};
    std::atomic<bool> m_ping_requested{false};

    std::atomic<bool> m_wtxid_relay{false};
    CAmount m_feefilter_sent{0};
    std::chrono::microseconds m_next_feefilter{0};

    // Address relay (message-handler thread unless stated).
    std::vector<CAddress> m_addrs_to_send;
    std::unique_ptr<RollingBloomFilter> m_addr_known;
    std::atomic<bool> m_addr_relay_enabled{false};
    bool m_getaddr_sent{false};
    Mutex m_addr_send_times_mutex;
    std::chrono::microseconds m_next_addr_send GUARDED_BY(m_addr_send_times_mutex){0};
    std::chrono::microseconds m_next_local_addr_send GUARDED_BY(m_addr_send_times_mutex){0};
    std::atomic<bool> m_wants_addrv2{false};
    bool m_getaddr_received{false};
    double m_addr_token_bucket{1.0};
    NodeClock::time_point m_addr_token_time{NodeClock::now()};
    std::atomic<uint64_t> m_addrs_rate_limited{0};
    std::atomic<uint64_t> m_addrs_processed{0};

    bool m_inv_triggered_getheaders{false};

    Mutex m_getdata_requests_mutex;
    std::deque<CInv> m_getdata_requests GUARDED_BY(m_getdata_requests_mutex);

    NodeClock::time_point m_last_getheaders_time{};
    Mutex m_headers_sync_mutex;
    std::unique_ptr<HeadersSyncState> m_headers_sync GUARDED_BY(m_headers_sync_mutex);
    std::atomic<bool> m_sendheaders_sent{false};
    std::chrono::microseconds m_headers_sync_timeout{0};
    bool m_prefers_headers{false};

    //! The peer's clock minus ours, from its "version".
    std::atomic<std::chrono::seconds> m_time_offset{std::chrono::seconds{0}};

    /** The transaction-relay state; set at most once, so callers may use
     *  the object without the lock. */
    TxRelayState* GetTxRelay()
    {
        LockGuard lock{m_tx_relay_mutex};
        return m_tx_relay.get();
    }
    TxRelayState* SetTxRelay()
    {
        LockGuard lock{m_tx_relay_mutex};
        if (!m_tx_relay) m_tx_relay = std::make_unique<TxRelayState>();
        return m_tx_relay.get();
    }

private:
    Mutex m_tx_relay_mutex;
    std::unique_ptr<TxRelayState> m_tx_relay GUARDED_BY(m_tx_relay_mutex);
};

using PeerRef = std::shared_ptr<Peer>;

/** One block requested from a peer. */
struct BlockInFlight
{
    const CBlockIndex* m_index{nullptr};
    std::unique_ptr<PartiallyDownloadedBlock> m_partial_block;
};

/** The chain-sync deadline of an outbound peer. */
struct ChainSyncTimeout
{
    std::chrono::seconds m_timeout{0};
    const CBlockIndex* m_work_header{nullptr};
    bool m_sent_getheaders{false};
    bool m_protect{false};
};

/** The block-sync state of one connection; guarded by cs_main. */
struct NodeState
{
    const CBlockIndex* m_best_known_block{nullptr};
    uint256 m_last_unknown_block_hash;
    const CBlockIndex* m_last_common_block{nullptr};
    const CBlockIndex* m_best_header_sent{nullptr};
    bool m_sync_started{false};
    std::chrono::microseconds m_stalling_since{0};
    std::list<BlockInFlight> m_blocks_in_flight;
    std::chrono::microseconds m_downloading_since{0};
    bool m_preferred_download{false};
    bool m_wants_hb_compact{false};
    bool m_provides_compact{false};
    ChainSyncTimeout m_chain_sync;
    int64_t m_last_block_announcement{0};
};

class PeerManagerImpl final : public PeerManager
{
public:
    PeerManagerImpl(CConnman& connman, AddrMan& addrman, BanMan* banman, ChainstateManager& chainman,
                    CTxMemPool& pool, node::Warnings& warnings, Options opts);

    // NetEventsInterface
    void InitializeNode(const CNode& node, NodeServices our_services) override;
    void FinalizeNode(const CNode& node) override;
    bool HasDesiredServices(NodeServices services) override;
    bool ProcessMessages(CNode& node, std::atomic<bool>& interrupt) override;
    bool SendMessages(CNode& node) override;

    // PeerManager
    bool GetPeerStats(NodeId node_id, PeerProcessingStats& stats) const override;
    std::vector<node::OrphanEntryInfo> ListOrphanTransactions() override;
    PeerManagerStatus GetStatus() const override;
    // Private broadcast (peerman_privbcast.cpp).
    std::vector<PrivateBroadcastQueue::PrivateBroadcastInfo> GetPrivateBroadcastQueue() const override;
    std::vector<CTransactionRef> AbortPrivateBroadcast(const uint256& id) override;
    node::TransactionError InitiateTxBroadcastPrivate(const CTransactionRef& tx) override;
    // Transaction announcement (peerman_txrelay.cpp).
    void InitiateTxBroadcastToAll(const Wtxid& wtxid) override;
    void InitiateTxBroadcastToAll(std::span<const Wtxid> wtxids) override;
    void SendPings() override;
    void SetBestBlock(int height, std::chrono::seconds time) override;
    void UnitTestMisbehaving(NodeId peer_id) override;
    void SetLastBlockAnnouncement(NodeId node, int64_t time_in_seconds) override;
    NodeServices DesiredServices(NodeServices services) const override;
    util::Expected<void, std::string> FetchBlock(NodeId peer_id, const CBlockIndex& block_index) override;
    // Stale tip and surplus outbound peers (peerman_staletip.cpp).
    void CheckForStaleTipAndEvictPeers() override;
    void StartScheduledTasks(CScheduler& scheduler) override;

    // CValidationInterface (peerman_announce.cpp)
    void UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool initial_download) override;
    void BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block,
                        const CBlockIndex* index) override;
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) override;
    void ActiveTipChange(const CBlockIndex& new_tip, bool initial_download) override;
    void BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state) override;
    void NewPoWValidBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>& block) override;

private:
    // Lookups (peerman_state.cpp).
    /** Requires cs_main. */
    NodeState* State(NodeId id);
    const NodeState* State(NodeId id) const;
    PeerRef GetPeerRef(NodeId id) const;
    /** Whether transactions from the connection are unwanted. */
    bool TxsUnwantedFrom(const CNode& node) const;
    /** Inserts `hash` into the peer's known inventory, when it relays. */
    void AddKnownTx(Peer& peer, const uint256& hash);
    /** Whether a block is requested from some live outbound peer. */
    bool IsBlockRequestedFromOutbound(const uint256& hash) const;

    /** Serializes the values in order and queues the message. */
    template<typename... Args> void MakeAndPushMessage(CNode& node, std::string msg_type, const Args&... args)
    {
        CSerializedNetMsg msg;
        msg.msg_type = std::move(msg_type);
        if constexpr (sizeof...(Args) > 0) {
            ByteVectorWriter writer{msg.payload, 0};
            (writer << ... << args);
        }
        m_connman.PushMessage(&node, std::move(msg));
    }

    // The message loop (peerman_dispatch.cpp).
    void ProcessMessage(Peer& peer, CNode& node, const std::string& msg_type, DataStream& payload,
                        NodeClock::time_point received_time, const std::atomic<bool>& interrupt);
    /** The item list of an "inv" or "getdata" (`msg_type`): its count is
     *  checked against MAX_INV_SZ before anything is read, and a longer list
     *  is misbehaviour and gives nothing. */
    std::optional<std::vector<CInv>> ReadInventoryList(Peer& peer, DataStream& payload, std::string_view msg_type);
    /** `count` items of an inventory list whose count was read and bounded
     *  by the caller. */
    static std::vector<CInv> ReadInventoryItems(DataStream& payload, uint64_t count);

    // The handshake (peerman_version.cpp).
    void PushNodeVersion(CNode& node, const Peer& peer);
    void ProcessVersion(CNode& node, Peer& peer, DataStream& payload);
    void ProcessVerack(CNode& node, Peer& peer);
    void ProcessSendCmpct(CNode& node, Peer& peer, DataStream& payload);
    void ProcessWtxidRelay(CNode& node, Peer& peer);
    void ProcessSendAddrV2(CNode& node, Peer& peer);
    void ProcessFeature(CNode& node, DataStream& payload);
    void ProcessSendTxRcncl(CNode& node, Peer& peer, DataStream& payload);
    void PushFinalAlert(CNode& node);

    // Misbehaviour and ping (peerman_misbehavior.cpp).
    void Misbehaving(Peer& peer, const std::string& message);
    /** True when the peer was disconnected. */
    bool MaybeDiscourageAndDisconnect(CNode& node, Peer& peer);
    void MaybeSendPing(CNode& node, Peer& peer, NodeClock::time_point now);
    void ProcessPing(CNode& node, DataStream& payload);
    void ProcessPong(CNode& node, Peer& peer, NodeClock::time_point received_time, DataStream& payload);

    // Address relay (peerman_addr.cpp).
    bool EnableAddrRelay(const CNode& node, Peer& peer);
    void ProcessGetAddr(CNode& node, Peer& peer);
    /** A received list whose size was checked (at most MAX_ADDR_TO_SEND)
     *  from a peer whose address relay is enabled. */
    void ProcessAddrs(CNode& node, Peer& peer, std::vector<CAddress>&& addrs,
                      const std::atomic<bool>& interrupt);
    void QueueAddress(Peer& peer, const CAddress& addr);
    /** Takes m_peer_mutex. */
    void ForwardAddress(NodeId sender, const CAddress& addr, bool reachable);
    void SendQueuedAddrs(CNode& node, Peer& peer, std::chrono::microseconds now);

    // Block download bookkeeping (peerman_blockdownload.cpp); cs_main held.
    bool MarkBlockRequested(NodeId id, const CBlockIndex& block,
                            std::list<BlockInFlight>::iterator* in_flight = nullptr) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void RemoveBlockRequest(const uint256& hash, std::optional<NodeId> from_peer) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    bool IsBlockRequested(const uint256& hash) const { return mapBlocksInFlight.contains(hash); }
    void ResolveLastUnknownBlock(NodeId id) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void NoteBlockAvailability(NodeId id, const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void FindNextBlocksToDownload(const Peer& peer, unsigned int count, std::vector<const CBlockIndex*>& blocks,
                                  NodeId& staller) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void TryDownloadingHistoricalBlocks(const Peer& peer, unsigned int count,
                                        std::vector<const CBlockIndex*>& blocks, const CBlockIndex* start,
                                        const CBlockIndex* target) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void CollectBlocksToFetch(std::vector<const CBlockIndex*>& blocks, const Peer& peer, NodeState& state,
                              const CBlockIndex* start, unsigned int count, int window_end,
                              const CChain* active_chain, NodeId* staller) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The stalling check and the download timeout; true when the peer was
     *  disconnected. */
    bool CheckBlockDownloadTimeouts(CNode& node, NodeState& state, std::chrono::microseconds now);
    /** Appends the block requests of this pass to `getdata`. */
    void RequestBlocks(CNode& node, Peer& peer, NodeState& state, bool sync_from_peer,
                       std::vector<CInv>& getdata, std::chrono::microseconds now) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    bool PeerServesWitness(const Peer& peer) const { return (peer.m_peer_services & NODE_WITNESS) != 0; }
    static bool PeerServesBlocks(const Peer& peer)
    {
        return (peer.m_peer_services & (NODE_NETWORK | NODE_NETWORK_LIMITED)) != 0;
    }
    static bool IsLimitedPeer(const Peer& peer)
    {
        const NodeServices services{peer.m_peer_services};
        return !(services & NODE_NETWORK) && (services & NODE_NETWORK_LIMITED);
    }

    // Header synchronisation (peerman_headers.cpp).
    void ProcessGetHeaders(CNode& node, Peer& peer, DataStream& payload);
    void ProcessHeaders(CNode& node, Peer& peer, DataStream& payload);
    void ProcessHeadersMessage(CNode& node, Peer& peer, std::vector<CBlockHeader>&& headers,
                               bool via_compact_block);
    bool IsContinuationOfLowWorkHeadersSync(Peer& peer, CNode& node, std::vector<CBlockHeader>& headers)
        EXCLUSIVE_LOCKS_REQUIRED(peer.m_headers_sync_mutex);
    bool TryLowWorkHeadersSync(Peer& peer, CNode& node, const CBlockIndex* chain_start,
                               std::vector<CBlockHeader>& headers);
    void HandleUnconnectingHeaders(CNode& node, Peer& peer, const std::vector<CBlockHeader>& headers);
    void UpdatePeerStateForReceivedHeaders(CNode& node, const CBlockIndex& last_header, bool received_new_header,
                                           bool may_have_more_headers);
    void HeadersDirectFetchBlocks(CNode& node, const Peer& peer, const CBlockIndex& last_header);
    bool MaybeRequestHeaders(CNode& node, const CBlockLocator& locator, Peer& peer);
    arith_uint256 HeadersWorkThreshold() const;
    /** Caller holds cs_main. */
    bool TipAllowsDirectFetch() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Whether blocks may be fetched from this peer in this pass; cs_main. */
    bool ShouldSyncFromPeer(const CNode& node, const Peer& peer, const NodeState& state) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The initial "getheaders" of a send pass; cs_main held. */
    void MaybeStartHeadersSync(CNode& node, Peer& peer, NodeState& state, bool sync_from_peer,
                               std::chrono::microseconds now) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The headers download time limit; true when the peer was disconnected. */
    bool CheckHeadersDownloadTimeout(CNode& node, Peer& peer, NodeState& state, std::chrono::microseconds now);

    // Announcements and validation outcomes (peerman_announce.cpp).
    void MaybePunishNodeForBlock(NodeId id, const BlockValidationState& state, bool via_compact_block,
                                 const std::string& message = "");
    void MaybeSetPeerAsAnnouncingHeaderAndIDs(NodeId id);
    bool PeerHasBlockHeader(const NodeState& state, const CBlockIndex* block) const;
    void LogBlockHeader(const CBlockIndex& index, const CNode& node, bool via_compact_block);
    /** The block announcement step of a send pass; cs_main held. */
    void AnnounceBlocks(CNode& node, Peer& peer, NodeState& state) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The block part of the inventory step: appends to `invs`, sending
     *  full messages; cs_main held. */
    void SendBlockInventory(CNode& node, Peer& peer, std::vector<CInv>& invs) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    // Block serving and receipt (peerman_serve.cpp).
    void ProcessGetDataMessage(CNode& node, Peer& peer, DataStream& payload, const std::atomic<bool>& interrupt);
    /** Caller holds the peer's m_getdata_requests_mutex. */
    void ProcessGetData(CNode& node, Peer& peer, const std::atomic<bool>& interrupt);
    void ProcessGetBlockData(CNode& node, Peer& peer, const CInv& inv);
    /** Caller holds cs_main. */
    bool IsBlockServable(const CBlockIndex* index) const;
    void ProcessGetBlocks(CNode& node, Peer& peer, DataStream& payload);
    void ProcessBlock(CNode& node, Peer& peer, DataStream& payload);
    void ProcessReceivedBlock(CNode& node, const std::shared_ptr<const CBlock>& block, bool force_processing,
                              bool min_pow_checked);
    bool BlocksBeingLoaded() const;

    // Chain-sync eviction of outbound peers (peerman_eviction.cpp); cs_main.
    void ConsiderEviction(CNode& node, Peer& peer, std::chrono::seconds now);
    /** Drops one surplus block-relay-only and one surplus full-relay peer;
     *  cs_main held. */
    void EvictExtraOutboundPeers(NodeClock::time_point now);
    /** No block in flight and no tip change for three target spacings;
     *  cs_main held. */
    bool TipMayBeStale(std::chrono::seconds now);

    // Compact block relay (peerman_compact.cpp).
    void ProcessCompactBlock(CNode& node, Peer& peer, DataStream& payload);
    void ProcessGetBlockTxn(CNode& node, Peer& peer, DataStream& payload);
    void ProcessBlockTxn(CNode& node, Peer& peer, DataStream& payload);
    void ProcessCompactBlockTxns(CNode& node, Peer& peer, const BlockTransactions& txns);
    void SendBlockTransactions(CNode& node, Peer& peer, const CBlock& block, const BlockTransactionsRequest& request);
    /** Asks the peer for the whole block. */
    void RequestFullBlock(CNode& node, const Peer& peer, const uint256& hash);

    // Transaction announcement and relay (peerman_txrelay.cpp).
    /** Moves transactions from the send backlogs to the peers' announcement
     *  queues as far as the token buckets allow; without `force` at most
     *  every 100 ms. */
    void ProcessInvBacklog(NodeClock::time_point now, bool force);
    /** Adds the transactions to both send backlogs, then runs the limiter
     *  once for all of them. */
    void QueueTxBroadcast(std::span<const Wtxid> wtxids);
    //! Whether one limiter pass for all of `wtxids` takes what a pass per id
    //! would take.
    bool OnePassTakesAll(std::span<const Wtxid> wtxids) const EXCLUSIVE_LOCKS_REQUIRED(m_tx_send_limiter_mutex);
    /** When neither direction could drain at `now` (one of its buckets
     *  empty after the refill), appends `wtxids` with what a pass per id at
     *  `now` does for each (the refill, the backlog-log step) and returns
     *  true; otherwise changes nothing and returns false. */
    bool AppendWhileBlocked(std::span<const Wtxid> wtxids, NodeClock::time_point now)
        EXCLUSIVE_LOCKS_REQUIRED(m_tx_send_limiter_mutex);
    //! Refills the four buckets of the two directions at `now`.
    void RefillBuckets(NodeClock::time_point now) EXCLUSIVE_LOCKS_REQUIRED(m_tx_send_limiter_mutex);
    //! The backlog-log step of a limiter pass at `now`: starts, writes or
    //! ends the periodic line; false when the pass ends there (both queues
    //! found empty at a log moment).
    bool StepBacklogLog(NodeClock::time_point now) EXCLUSIVE_LOCKS_REQUIRED(m_tx_send_limiter_mutex);
    /** The transaction part of the inventory step: appends to `invs` (which
     *  holds the block items) and sends what is left. */
    void SendTxInventory(CNode& node, Peer& peer, std::vector<CInv>& invs, std::chrono::microseconds now);
    /** The fee-filter step of a send pass. */
    void MaybeSendFeefilter(CNode& node, Peer& peer, std::chrono::microseconds now);
    void ProcessMempoolRequest(CNode& node, Peer& peer);
    void ProcessFilterLoad(CNode& node, Peer& peer, DataStream& payload);
    void ProcessFilterAdd(CNode& node, Peer& peer, DataStream& payload);
    void ProcessFilterClear(CNode& node, Peer& peer);
    void ProcessFeeFilter(CNode& node, Peer& peer, DataStream& payload);
    /** True when the connection was dropped for want of room among the
     *  transaction-relaying inbound peers. */
    bool MaybeDisconnectForTxRelayCapacity(CNode& node, const std::string& msg_type, std::optional<NodeId> exclude);
    void ReattemptInitialBroadcast(CScheduler& scheduler);
    /** The bloom messages need the bloom service we offer: without it the
     *  peer is disconnected for `msg_type`. */
    bool BloomServiceOffered(CNode& node, const Peer& peer, std::string_view msg_type);
    /** Appends one transaction item to `invs`, sending a full list at once. */
    void PushTxInv(CNode& node, std::vector<CInv>& invs, const CInv& inv);
    /** The answer to a peer's "mempool": every mempool transaction that
     *  passes its fee and bloom filters. */
    void AppendMempoolInventory(CNode& node, Peer& peer, TxRelayState& tx_relay, std::vector<CInv>& invs)
        EXCLUSIVE_LOCKS_REQUIRED(tx_relay.m_inventory_mutex);

    // Transaction receipt and validation outcomes (peerman_txreceipt.cpp).
    /** Announcements from a peer: blocks and transactions to fetch. */
    void ProcessInv(CNode& node, Peer& peer, DataStream& payload, const std::atomic<bool>& interrupt);
    void ProcessTx(CNode& node, Peer& peer, DataStream& payload);
    void ProcessNotFound(CNode& node, Peer& peer, DataStream& payload);
    /** Reconsiders at most one orphan of the peer; true when one was
     *  settled. Caller holds cs_main and m_txdownload_mutex. */
    bool ProcessOrphanTx(Peer& peer) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_txdownload_mutex);
    /** The transaction request step: appends to `getdata` (which may hold
     *  block items), sending every 1000 items. */
    void RequestTransactions(CNode& node, Peer& peer, std::vector<CInv>& getdata, std::chrono::microseconds now);
    /** A transaction entered the mempool: the download manager is told, it is
     *  relayed, and what it replaced is kept for compact block rebuilds.
     *  Caller holds cs_main and m_txdownload_mutex. */
    void ProcessValidTx(NodeId node_id, const CTransactionRef& tx, const std::list<CTransactionRef>& replaced)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_txdownload_mutex);
    /** A transaction failed mempool acceptance; returns a package to try.
     *  Caller holds cs_main and m_txdownload_mutex. */
    std::optional<node::PackageToValidate> ProcessInvalidTx(NodeId node_id, const CTransactionRef& tx,
                                                            const TxValidationState& state, bool first_time)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_txdownload_mutex);
    /** Submits a parent-child package and acts on its outcome. Caller holds
     *  cs_main and m_txdownload_mutex. */
    void EvaluatePackage(const node::PackageToValidate& package)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_txdownload_mutex);
    void ProcessPackageResult(const node::PackageToValidate& package,
                              const PackageMempoolAcceptResult& result)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_txdownload_mutex);
    /** Keeps the transaction in the ring of extra transactions when its
     *  memory use is small enough; cs_main held. */
    void AddToExtraTxns(const CTransactionRef& tx);

    // Members of transaction receipt (peerman_txreceipt.cpp).
    //! Keys of the per-message duplicate sets of the "inv" handler.
    const SaltedSipHasherState m_inv_set_hasher;
    //! The block whose announcement last triggered a "getheaders" from a peer
    //! whose headers sync has not started; message-handler thread.
    uint256 m_last_inv_block_for_headers;

    // Private broadcast on its short-lived connections (peerman_privbcast.cpp).
    /** At the end of the handshake: announces the connection's transaction. */
    void PushPrivateBroadcastTx(CNode& node);
    /** A "getdata" on a private-broadcast connection. */
    void ProcessPrivateBroadcastGetData(CNode& node, Peer& peer, const std::vector<CInv>& invs);
    void ReattemptPrivateBroadcast(CScheduler& scheduler);

public:
    /** A transaction read from a "tx" message, from any connection: when it
     *  is queued for private broadcast it reached the network, so it gets no
     *  more attempts. True when the queue held it. Called by the "tx"
     *  handler; public so that tests can play a peer's "tx" without it. */
    bool NotePrivateBroadcastSeen(const CNode& node, const CTransactionRef& tx);

private:
    // Compact block filter serving (peerman_cfilters.cpp).
    /** The checks the three filter requests share: a served type, a known
     *  and servable stop block, a start at or below it and a range shorter
     *  than `max_height_diff`; a failure marks the peer for disconnection,
     *  except a missing index. On success sets the stop block and the index. */
    bool PrepareBlockFilterRequest(CNode& node, Peer& peer, BlockFilterType filter_type,
                                   uint32_t start_height, const uint256& stop_hash, uint32_t max_height_diff,
                                   const CBlockIndex*& stop_index, BlockFilterIndex*& filter_index);
    //! A "getcfilters" or "getcfheaders" request that passed those checks.
    struct BlockFilterRangeRequest
    {
        uint8_t type_ser{0};
        BlockFilterType type{};
        uint32_t start_height{0};
        uint256 stop_hash;
        const CBlockIndex* stop_index{nullptr};
        BlockFilterIndex* index{nullptr};
    };
    /** Reads a range request (type, start height, stop hash) and checks it
     *  with at most `max_height_diff` blocks; nothing when it fails. */
    std::optional<BlockFilterRangeRequest> ReadBlockFilterRangeRequest(CNode& node, Peer& peer, DataStream& payload,
                                                                       uint32_t max_height_diff);
    void ProcessGetCFilters(CNode& node, Peer& peer, DataStream& payload);
    void ProcessGetCFHeaders(CNode& node, Peer& peer, DataStream& payload);
    void ProcessGetCFCheckPt(CNode& node, Peer& peer, DataStream& payload);

    FastRandomContext m_random;
    // Members of peerman_txrelay.cpp (message-handler thread); the rounder
    // keeps a reference to m_random, so they come after it.
    //! Next transaction announcement time of inbound peers, per network key.
    std::map<uint64_t, std::chrono::microseconds> m_next_inv_to_inbounds;
    FeeFilterQuantizer m_feefilter_rounder{CFeeRate{100}, m_random};
    //! The rounded largest fee filter, computed on first use.
    std::optional<CAmount> m_feefilter_max_rounded;
    const CChainParams& m_chainparams;
    CConnman& m_connman;
    AddrMan& m_addrman;
    BanMan* const m_banman;
    ChainstateManager& m_chainman;
    CTxMemPool& m_mempool;

    mutable Mutex m_txdownload_mutex;
    node::TxDownloadManager m_txdownload GUARDED_BY(m_txdownload_mutex);
    const std::unique_ptr<TxReconciliationTracker> m_txreconciliation;

    std::atomic<int> m_best_height{-1};
    std::atomic<std::chrono::seconds> m_best_block_time{std::chrono::seconds{0}};

    node::Warnings& m_warnings;
    node::TimeOffsets m_outbound_time_offsets;
    const Options m_opts;

    mutable Mutex m_peer_mutex;
    std::map<NodeId, PeerRef> m_peer_map GUARDED_BY(m_peer_mutex);
    //! Guarded by cs_main.
    std::map<NodeId, NodeState> m_node_states;

    // Counters of peers with a flag; guarded by cs_main unless atomic.
    int m_sync_started_count{0};
    std::atomic<int> m_wtxid_relay_peers{0};
    int m_outbound_peers_with_protect_from_disconnect{0};
    int m_num_preferred_download_peers{0};
    int m_peers_downloading_from{0};
    //! Every block requested, with the peer and its place in that peer's list.
    std::multimap<uint256, std::pair<NodeId, std::list<BlockInFlight>::iterator>> mapBlocksInFlight;

    using PresyncStats = std::pair<arith_uint256, std::optional<std::pair<int64_t, uint32_t>>>;
    Mutex m_presync_mutex;
    std::map<NodeId, PresyncStats> m_presync_stats GUARDED_BY(m_presync_mutex);
    NodeId m_presync_best_peer GUARDED_BY(m_presync_mutex){-1};
    std::atomic<bool> m_presync_signal_pending{false};

    //! Adaptive stalling timeout; changed only by compare-and-swap.
    std::atomic<std::chrono::seconds> m_block_stalling_timeout{BLOCK_STALLING_TIMEOUT_DEFAULT};
    //! Wall-clock time of the last connected block.
    std::atomic<std::chrono::seconds> m_last_tip_update{std::chrono::seconds{0}};
    //! When the stale-tip test runs next; cs_main.
    std::chrono::seconds m_stale_tip_check_time{0};
    //! Extra block-relay-only peers were enabled once the tip became
    //! recent; cs_main.
    bool m_initial_sync_finished{false};
    //! Height of the last block pre-announced as a compact block; cs_main.
    int m_highest_fast_announce{0};
    //! The last pre-announced block, its compact form and its transactions.
    mutable Mutex m_recent_block_mutex;
    uint256 m_recent_block_hash GUARDED_BY(m_recent_block_mutex);
    std::shared_ptr<const CBlock> m_recent_block GUARDED_BY(m_recent_block_mutex);
    std::shared_ptr<const CBlockHeaderAndShortTxIDs> m_recent_compact_block GUARDED_BY(m_recent_block_mutex);
    BlockTxIndex m_recent_block_txs GUARDED_BY(m_recent_block_mutex);
    //! Sender of each block under validation, and whether it may be punished
    //! for it; cs_main.
    std::map<uint256, std::pair<NodeId, bool>> m_block_sources;
    //! Peers chosen to announce blocks as compact blocks, oldest first; cs_main.
    std::list<NodeId> m_hb_compact_peers;
    //! Transactions seen but not pooled, offered to compact block rebuilds;
    //! cs_main.
    node::ExtraTxnRing m_extra_txns;

    PrivateBroadcastQueue m_private_broadcast{10000, 1000};

    //! The -txsendrate limiter of transaction announcements.
    mutable Mutex m_tx_send_limiter_mutex;
    TxSendBacklog m_inbound_send_backlog GUARDED_BY(m_tx_send_limiter_mutex);
    TxSendBacklog m_outbound_send_backlog GUARDED_BY(m_tx_send_limiter_mutex);
    //! The limiter runs without force only after this time.
    std::atomic<NodeClock::time_point> m_next_backlog_run{NodeClock::time_point::min()};
    //! Guarded by m_tx_send_limiter_mutex.
    NodeClock::time_point m_backlog_log_time GUARDED_BY(m_tx_send_limiter_mutex){};
    bool m_backlog_logging GUARDED_BY(m_tx_send_limiter_mutex){false};
};

#endif // ZARNOCK_NODE_P2P_PEERMAN_IMPL_H
