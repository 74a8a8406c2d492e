// The transaction download manager: which announced transactions are
// fetched, from which peer and when. It remembers transactions recently
// rejected or confirmed so that they are not fetched again, keeps orphans
// (transactions with unknown parents) in the orphanage and asks every peer
// that could supply their parents, and finds one-parent-one-child packages
// to try when a transaction failed only for a reason a package can overcome.
//
// No lock of its own: the peer manager serialises every call.
#ifndef ZARNOCK_NODE_P2P_TXDOWNLOADMAN_H
#define ZARNOCK_NODE_P2P_TXDOWNLOADMAN_H

#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>
#include <consensus/primitives/transaction_identifier.h>
#include <consensus/rules/validation.h>
#include <node/net/transport.h>
#include <node/p2p/txorphanage.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CTxMemPool;

namespace node {

//! Most announcements tracked for a peer without the relay permission.
static constexpr size_t MAX_PEER_TX_ANNOUNCEMENTS{5000};
//! Requests in flight from which a peer without relay permission is overloaded.
static constexpr size_t MAX_PEER_TX_REQUEST_IN_FLIGHT{100};
//! Extra wait before asking a peer that is not preferred.
static constexpr std::chrono::microseconds NONPREF_PEER_TX_DELAY{std::chrono::seconds{2}};
//! Extra wait for txid announcements (and orphan parents) while wtxid-relay peers exist.
static constexpr std::chrono::microseconds TXID_RELAY_DELAY{std::chrono::seconds{2}};
//! Extra wait for an overloaded peer.
static constexpr std::chrono::microseconds OVERLOADED_PEER_TX_DELAY{std::chrono::seconds{2}};
//! How long a request may stay unanswered.
static constexpr std::chrono::microseconds GETDATA_TX_INTERVAL{std::chrono::seconds{60}};

struct TxDownloadConfig
{
    const CTxMemPool& m_mempool;
    //! Fixed random choices and tracker keys, for tests.
    bool m_deterministic{false};
};

//! What the peer manager tells about a peer once its handshake is done.
struct PeerDownloadTraits
{
    bool m_is_preferred{false};
    bool m_has_relay_permission{false};
    bool m_is_wtxid_relay{false};
};

//! A parent and one child to validate together.
struct PackageToValidate
{
    std::vector<CTransactionRef> m_package;
    std::vector<NodeId> m_announcers;

    PackageToValidate(const CTransactionRef& parent, const CTransactionRef& child, NodeId parent_sender,
                      NodeId child_sender)
        : m_package{parent, child}, m_announcers{parent_sender, child_sender}
    {}

    //! "parent <txid> (wtxid=<wtxid>, sender=<id>) + child <txid> (wtxid=<wtxid>, sender=<id>)".
    std::string ToString() const;
};

//! What the peer manager does after a mempool rejection.
struct RejectedTxTodo
{
    bool m_add_to_extra_pool{false};
    //! For an orphan kept: its unknown parents, sorted, without repeats.
    std::vector<Txid> m_missing_parents;
    std::optional<PackageToValidate> m_package_candidate;
};

class TxDownloadManagerImpl;

class TxDownloadManager
{
    const std::unique_ptr<TxDownloadManagerImpl> m_impl;

public:
    explicit TxDownloadManager(const TxDownloadConfig& config);
    ~TxDownloadManager();
    TxDownloadManager(const TxDownloadManager&) = delete;
    TxDownloadManager& operator=(const TxDownloadManager&) = delete;

    //! The active tip changed outside initial block download: forget rejections.
    void OnTipChanged();
    //! Forgets orphans the block includes or conflicts with, wakes orphans of
    //! its transactions and remembers them as confirmed.
    void OnBlockConnected(const std::shared_ptr<const CBlock>& block);
    //! Forgets which transactions were confirmed.
    void OnBlockDisconnected();
    //! Starts tracking a peer (a second call for the same id changes nothing).
    void OnPeerConnected(NodeId peer, const PeerDownloadTraits& traits);
    //! Forgets everything of the peer: orphans, announcements, traits.
    void OnPeerDisconnected(NodeId peer);

    /** One transaction entry of an "inv". True when the transaction is known
     *  already; otherwise it may be scheduled for download. */
    bool AddAnnouncement(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now);
    //! What to request from the peer now (each marked requested).
    std::vector<GenTxid> GetRequestsToSend(NodeId peer, std::chrono::microseconds now);
    //! The peer answered "notfound" for these.
    void OnNotFound(NodeId peer, const std::vector<GenTxid>& txhashes);
    /** A transaction arrived from the peer: whether to validate it alone, and
     *  a package to validate instead. */
    std::pair<bool, std::optional<PackageToValidate>> ReceivedTx(NodeId peer, const CTransactionRef& ptx);
    //! The transaction entered the mempool.
    void OnTxAccepted(const CTransactionRef& tx);
    /** The transaction failed mempool acceptance; `first_time` is false when
     *  it came from the orphanage or a package attempt. */
    RejectedTxTodo MempoolRejectedTx(const CTransactionRef& ptx, const TxValidationState& state, NodeId peer,
                                     bool first_time);
    //! The package failed as a whole.
    void OnPackageRejected(const std::vector<CTransactionRef>& package);

    bool HasOrphanWork(NodeId peer) const;
    CTransactionRef TakeOrphanToReconsider(NodeId peer);
    std::vector<OrphanEntryInfo> ListOrphans() const;

    //! Stops the program when anything of the peer is still tracked.
    void AssertPeerClear(NodeId peer) const;
    //! Stops the program when anything is still tracked.
    void AssertAllClear() const;
};

} // namespace node

#endif // ZARNOCK_NODE_P2P_TXDOWNLOADMAN_H
