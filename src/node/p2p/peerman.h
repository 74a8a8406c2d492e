// The peer manager: the node's peer-to-peer protocol engine. It keeps the
// protocol state of every connection, takes each received message from the
// connection manager and answers it, and runs one send pass per connection.
// The connection manager sees it through NetEventsInterface; validation
// reaches it through CValidationInterface.
#ifndef ZARNOCK_NODE_P2P_PEERMAN_H
#define ZARNOCK_NODE_P2P_PEERMAN_H

#include <common/net/service_flags.h>
#include <common/texts/types.h>
#include <consensus/amount/amount.h>
#include <consensus/primitives/transaction.h>
#include <consensus/primitives/transaction_identifier.h>
#include <node/kernel/daemon_defaults.h>
#include <node/kernel/signals.h>
#include <node/net/net_events.h>
#include <node/net/transport.h>
#include <node/p2p/private_broadcast.h>
#include <node/p2p/txorphanage.h>
#include <util/base/expected.h>
#include <util/time/time.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

class AddrMan;
class CBlockIndex;
class ArgsManager;
class BanMan;
class CConnman;
class CScheduler;
class ChainstateManager;
class CTxMemPool;
namespace node {
class Warnings;
}

//! The protocol version this node speaks.
inline constexpr int PROTOCOL_VERSION{70017};
//! The version announced on private-broadcast connections.
inline constexpr int PRIVATE_BROADCAST_PROTOCOL_VERSION{70016};
//! Peers below this version are refused.
inline constexpr int MIN_PEER_PROTO_VERSION{31800};
//! From this common version on, "sendheaders" is understood.
inline constexpr int SENDHEADERS_VERSION{70012};
//! From this common version on, compact blocks are understood.
inline constexpr int SHORT_IDS_BLOCKS_VERSION{70014};
//! From this common version on, "wtxidrelay", "sendaddrv2" and "sendtxrcncl".
inline constexpr int WTXID_RELAY_VERSION{70016};
//! "feature" needs more than this common version.
inline constexpr int FEATURE_NEGOTIATION_VERSION{70017};
//! Up to this common version, pings carry no nonce and get no answer.
inline constexpr int NONCELESS_PING_VERSION{60000};
//! Peers at this common version or below get the final alert.
inline constexpr int FINAL_ALERT_VERSION{70012};

/** The peer manager's view of one connection, for the peer-information
 *  command. */
struct PeerProcessingStats
{
    int sync_height{-1};
    int common_height{-1};
    NodeClock::duration ping_wait{0};
    std::vector<int> heights_in_flight;
    bool relay_txs{false};
    int inv_to_send{0};
    uint64_t last_inv_sequence{0};
    CAmount fee_filter_received{0};
    uint64_t addr_processed{0};
    uint64_t addr_rate_limited{0};
    bool addr_relay_enabled{false};
    NodeServices their_services{NODE_NONE};
    int64_t presync_height{-1};
    std::chrono::seconds time_offset{0};
};

/** The peer manager's state for the network-information commands. */
struct PeerManagerStatus
{
    /** One direction's transaction send backlog: its queue length and the
     *  tokens of its two buckets. */
    struct Backlog
    {
        uint64_t queue_length{0};
        double count_tokens{0};
        double size_tokens{0};
    };

    std::chrono::seconds median_outbound_time_offset{0};
    bool ignores_incoming_txs{false};
    bool private_broadcast{false};
    int32_t tx_send_rate{0};
    Backlog inbound;
    Backlog outbound;
};

class PeerManager : public CValidationInterface, public NetEventsInterface
{
public:
    struct Options
    {
        //! -blocksonly: transactions from peers are not wanted.
        bool ignore_incoming_txs{node::DEFAULT_BLOCKSONLY};
        //! -txreconciliation
        bool reconcile_txs{node::DEFAULT_TXRECONCILIATION_ENABLE};
        //! -blockreconstructionextratxn
        uint32_t max_extra_txs{node::DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN};
        //! -capturemessages
        bool capture_messages{false};
        //! Fixed random choices, for tests.
        bool deterministic_rng{false};
        uint32_t max_headers_result{2000};
        //! -privatebroadcast
        bool private_broadcast{node::DEFAULT_PRIVATE_BROADCAST};
        //! -txsendrate, within [1, 1000].
        int32_t tx_send_rate{static_cast<int32_t>(node::DEFAULT_TX_SEND_RATE)};
    };

    /** The one way to make a peer manager. The ban manager may be null; the
     *  other references must outlive the result. */
    static std::unique_ptr<PeerManager> make(CConnman& connman, AddrMan& addrman, BanMan* banman,
                                             ChainstateManager& chainman, CTxMemPool& pool,
                                             node::Warnings& warnings, Options opts);
    virtual ~PeerManager() = default;

    /** Fills `stats` for the node; false when the peer is unknown. */
    virtual bool GetPeerStats(NodeId node_id, PeerProcessingStats& stats) const = 0;
    virtual std::vector<node::OrphanEntryInfo> ListOrphanTransactions() = 0;
    virtual PeerManagerStatus GetStatus() const = 0;
    /** The private-broadcast transactions not done yet, with their sends. */
    virtual std::vector<PrivateBroadcastQueue::PrivateBroadcastInfo> GetPrivateBroadcastQueue() const = 0;
    /** Drops every queued private-broadcast transaction whose txid or wtxid
     *  is `id`; returns the dropped ones. */
    virtual std::vector<CTransactionRef> AbortPrivateBroadcast(const uint256& id) = 0;
    /** Queues a mempool transaction for announcement to every peer. */
    virtual void InitiateTxBroadcastToAll(const Wtxid& wtxid) = 0;
    /** Queues mempool transactions for announcement to every peer with the
     *  effect of a call per id in order (the calls at one instant): one pass
     *  of the send limiter for all of them when that takes the same ids,
     *  the ids appended under one lock hold when no direction has tokens to
     *  drain any, a pass per id otherwise; nothing for an empty list. */
    virtual void InitiateTxBroadcastToAll(std::span<const Wtxid> wtxids) = 0;
    /** Queues a transaction for sending over private-broadcast connections. */
    virtual node::TransactionError InitiateTxBroadcastPrivate(const CTransactionRef& tx) = 0;
    /** Asks for a ping to every peer at its next send pass. */
    virtual void SendPings() = 0;
    /** The height and block time of the best chain tip. */
    virtual void SetBestBlock(int height, std::chrono::seconds time) = 0;
    /** Marks a known peer as misbehaving (tests). */
    virtual void UnitTestMisbehaving(NodeId peer_id) = 0;
    virtual void SetLastBlockAnnouncement(NodeId node, int64_t time_in_seconds) = 0;
    /** The service bits wanted from a peer that offers `services`. */
    virtual NodeServices DesiredServices(NodeServices services) const = 0;
    /** Asks the peer for the block, taking the request away from any other
     *  peer; the error text says why it could not be asked. */
    virtual util::Expected<void, std::string> FetchBlock(NodeId peer_id, const CBlockIndex& block_index) = 0;
    /** Tells the connection manager to try an extra outbound peer when the
     *  tip looks stale, and drops one surplus outbound peer. */
    virtual void CheckForStaleTipAndEvictPeers() = 0;
    /** Queues the peer manager's periodic tasks on the node's scheduler. */
    virtual void StartScheduledTasks(CScheduler& scheduler) = 0;
};

/** Reads the peer manager's options that are set; unset ones keep the
 *  values already in `options`. */
void ApplyPeerManagerArgs(const ArgsManager& args, PeerManager::Options& options);

#endif // ZARNOCK_NODE_P2P_PEERMAN_H
