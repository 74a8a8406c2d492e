// The transaction request tracker: which announcing peer a transaction is
// requested from, with at most one request out per transaction hash.
//
// Every (peer, transaction hash) pair that a peer announced is one
// announcement. Announcements wait until their request time (the caller's
// policy: later for peers it trusts less), then compete: the one with the
// highest priority (preferred peers first, then a salted hash of the hash and
// the peer, so that peers cannot arrange to be chosen) is offered for
// request. Once requested, no other peer is asked until the request is
// answered or expires. A txid announcement and a wtxid announcement with the
// same 32 bytes are one transaction hash; the kind announced is handed back.
//
// A pure data structure: no I/O, no logging, no locks. Times come from the
// caller and may move backwards. The owner serialises all calls.
#ifndef ZARNOCK_NODE_P2P_TXREQUEST_H
#define ZARNOCK_NODE_P2P_TXREQUEST_H

#include <consensus/arith/uint256.h>
#include <consensus/primitives/transaction_identifier.h>
#include <node/net/transport.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class TxRequestTracker
{
    class Impl;
    const std::unique_ptr<Impl> m_impl;

public:
    /** An empty tracker; `deterministic` sets both priority keys to 0 (for
     *  tests), otherwise they are random. */
    explicit TxRequestTracker(bool deterministic = false);
    ~TxRequestTracker();
    TxRequestTracker(const TxRequestTracker&) = delete;
    TxRequestTracker& operator=(const TxRequestTracker&) = delete;

    /** Records that `peer` announced `gtxid`; it may be requested from the
     *  peer from `reqtime` on (at the earliest at the next GetRequestable).
     *  A second announcement of the same hash by the same peer is ignored. */
    void AddAnnouncement(NodeId peer, const GenTxid& gtxid, bool preferred,
                         std::chrono::microseconds reqtime);

    /** Records that the transaction is being requested from `peer`, the
     *  request lapsing at `expiry`. Only for a candidate announcement of the
     *  peer; any other request for the hash is given up, and the hash's
     *  chosen candidate (if another) goes back to waiting its turn. */
    void MarkRequested(NodeId peer, const uint256& txhash, std::chrono::microseconds expiry);

    /** The peer answered (transaction or "notfound"), or its request is over. */
    void MarkResponseReceived(NodeId peer, const uint256& txhash);

    /** Forgets all of `peer`'s announcements; other peers take over its
     *  requests. */
    void RemovePeer(NodeId peer);

    /** Forgets every announcement of `txhash` (it arrived, or is no longer
     *  wanted). */
    void ForgetTxHash(const uint256& txhash);

    /**
     * Moves the tracker to time `now` and returns what may be requested from
     * `peer` now, in the order the peer announced it. Requests that expired
     * on the way are appended to `expired` (cleared first; may be null) as
     * (peer, id), earliest expiry first.
     */
    std::vector<GenTxid> GetRequestable(NodeId peer, std::chrono::microseconds now,
                                        std::vector<std::pair<NodeId, GenTxid>>* expired = nullptr);

    /** Appends to `peers` every peer with a non-completed announcement of
     *  `txhash`. */
    void GetAnnouncingPeers(const uint256& txhash, std::vector<NodeId>& peers) const;

    /** Announcements of `peer` that are requested; 0 for an unknown peer. */
    size_t CountRequested(NodeId peer) const;
    /** Announcements of `peer` that wait or compete for a request. */
    size_t CountCandidates(NodeId peer) const;
    /** All announcements of `peer`. */
    size_t Count(NodeId peer) const;
    /** All announcements. */
    size_t Size() const;

    /** The priority of an announcement: bit 63 the preferred flag, below it
     *  the salted hash of (txhash, peer). */
    uint64_t ComputePriority(const uint256& txhash, NodeId peer, bool preferred) const;

    /** Recomputes every count and per-hash rule from the announcements; a
     *  violation stops the program. */
    void CheckInvariants() const;
    /** Checks the time rules that hold right after GetRequestable(…, now, …);
     *  a violation stops the program. */
    void CheckTimeInvariants(std::chrono::microseconds now) const;
};

#endif // ZARNOCK_NODE_P2P_TXREQUEST_H
