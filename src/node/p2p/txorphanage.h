// The orphanage: transactions that spend outputs the node does not know yet,
// kept with the peers that announced them until the parents arrive, a block
// confirms or conflicts them, their announcers leave, or room is needed.
//
// Each (transaction, announcer) pair is one announcement. A transaction
// announced by several peers is stored once and counts once in the global
// totals, but is charged to every announcer. Two global limits bound the
// orphanage: a latency score (one per announcement plus one per ten inputs of
// each distinct orphan) and a memory use in weight units that grows with the
// number of peers. When either is exceeded, announcements of the peers above
// their fair share are evicted, the heaviest user first and its oldest
// announcements first, so that a flooding peer loses only its own.
//
// A peer's work set holds announcements whose transaction just had a parent
// accepted; the caller takes them back one at a time to retry them.
//
// Not thread-safe: the owner serialises every call.
#ifndef ZARNOCK_NODE_P2P_TXORPHANAGE_H
#define ZARNOCK_NODE_P2P_TXORPHANAGE_H

#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>
#include <consensus/primitives/transaction_identifier.h>
#include <node/net/transport.h>
#include <util/random/random.h>

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace node {

//! The weight above which a transaction is never kept as an orphan.
static constexpr int32_t MAX_ORPHAN_WEIGHT{400000};
//! Default global latency-score limit.
static constexpr uint32_t DEFAULT_MAX_ORPHANAGE_LATENCY_SCORE{3000};
//! Default memory reserved for each peer, in weight units.
static constexpr int64_t DEFAULT_RESERVED_ORPHAN_WEIGHT_PER_PEER{404000};

//! Serialized size without witness × 3 + serialized size with witness.
int32_t OrphanWeight(const CTransaction& tx);

//! One distinct orphan with every peer that announced it.
struct OrphanEntryInfo
{
    CTransactionRef m_tx;
    std::set<NodeId> m_announcer_ids;
};

class TxOrphanage
{
public:
    virtual ~TxOrphanage() = default;

    /** Adds `peer`'s announcement of `tx`. True when the orphanage did not
     *  hold the transaction before (even if trimming evicts it again); false
     *  for a transaction above MAX_ORPHAN_WEIGHT or a repeated announcement. */
    virtual bool AddTx(const CTransactionRef& tx, NodeId peer) = 0;
    /** Adds `peer` as an announcer of a stored orphan; true when added. */
    virtual bool AddAnnouncer(const Wtxid& wtxid, NodeId peer) = 0;
    //! The stored orphan with that wtxid, or null.
    virtual CTransactionRef FindOrphan(const Wtxid& wtxid) const = 0;
    virtual bool HasOrphan(const Wtxid& wtxid) const = 0;
    virtual bool HasAnnouncement(const Wtxid& wtxid, NodeId peer) const = 0;
    /** Takes the oldest orphan out of the peer's work set (it stays in the
     *  orphanage); null when the work set is empty. */
    virtual CTransactionRef TakeTxToReconsider(NodeId peer) = 0;
    //! Erases every announcement of the orphan; true when one existed.
    virtual bool EraseOrphan(const Wtxid& wtxid) = 0;
    //! Erases every announcement of the peer.
    virtual void EraseForPeer(NodeId peer) = 0;
    //! Erases the orphans that the block includes or conflicts with.
    virtual void EraseForBlock(const CBlock& block) = 0;
    /** Puts each orphan spending an output of `tx` into the work set of one
     *  of its announcers, chosen at random, unless it is in a work set
     *  already. Returns the (orphan, peer) pairs moved. */
    virtual std::vector<std::pair<Wtxid, NodeId>> AddChildrenToWorkSet(const CTransaction& tx,
                                                                       FastRandomContext& rng) = 0;
    virtual bool HasTxToReconsider(NodeId peer) const = 0;
    /** The peer's orphans that spend an output of `parent`: work-set ones
     *  first, newest first within each group. */
    virtual std::vector<CTransactionRef> ChildrenFromPeer(const CTransactionRef& parent,
                                                          NodeId peer) const = 0;
    //! One entry per distinct orphan, by ascending wtxid.
    virtual std::vector<OrphanEntryInfo> ListOrphans() const = 0;
    //! Weight of the distinct orphans.
    virtual int64_t TotalOrphanUsage() const = 0;
    //! Weight charged to the peer (0 without announcements).
    virtual int64_t UsageByPeer(NodeId peer) const = 0;
    //! Recomputes every total from the announcements; stops the program on a mismatch.
    virtual void CheckInvariants() const = 0;
    virtual uint32_t AnnouncementCount() const = 0;
    virtual uint32_t CountUniqueOrphans() const = 0;
    virtual uint32_t PeerAnnouncementCount(NodeId peer) const = 0;
    virtual uint32_t PeerLatencyScore(NodeId peer) const = 0;
    virtual uint32_t GlobalLatencyScoreLimit() const = 0;
    virtual uint32_t TotalLatencyScore() const = 0;
    virtual int64_t MaxPeerMemory() const = 0;
    //! The global latency limit shared among the peers; never below 1.
    virtual uint32_t MaxPeerLatencyScore() const = 0;
    virtual int64_t GlobalMemoryLimit() const = 0;
};

//! An empty orphanage with the default limits.
std::unique_ptr<TxOrphanage> MakeTxOrphanage();
//! An empty orphanage with the given limits; `max_peer_memory` must be positive.
std::unique_ptr<TxOrphanage> MakeTxOrphanage(uint32_t max_global_latency_score, int64_t max_peer_memory);

} // namespace node

#endif // ZARNOCK_NODE_P2P_TXORPHANAGE_H
