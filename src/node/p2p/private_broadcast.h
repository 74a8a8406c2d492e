// The book-keeping of private broadcast: the node's own transactions that
// travel only over short-lived private-broadcast connections, one
// transaction per connection. The queue decides which transaction a new
// connection carries, records each peer a transaction was given to and
// whether it confirmed reception, limits the send attempts, and reports
// transactions that look stuck. It logs nothing; its caller does.
//
// Thread-safe: one mutex guards the entries for the whole of each call.
// Times come from NodeClock, so mock time applies.
#ifndef ZARNOCK_NODE_P2P_PRIVATE_BROADCAST_H
#define ZARNOCK_NODE_P2P_PRIVATE_BROADCAST_H

#include <common/net/netaddress.h>
#include <consensus/primitives/transaction.h>
#include <node/net/transport.h>
#include <util/threads/sync.h>
#include <util/time/time.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

class PrivateBroadcastQueue
{
public:
    /** Attempts a transaction is allowed when scheduled. */
    static constexpr uint64_t INITIAL_ALLOWANCE{3};
    /** Unconfirmed this long after scheduling, a transaction is stale. */
    static constexpr std::chrono::seconds STALE_UNCONFIRMED{300};
    /** Without a new confirmation this long, a confirmed one is stale. */
    static constexpr std::chrono::seconds STALE_AFTER_CONFIRMATION{60};

    enum class ScheduleResult { Scheduled = 0, AlreadyScheduled = 1, QueueFull = 2 };

    struct PeerSendInfo
    {
        CService address;
        NodeClock::time_point sent;
        std::optional<NodeClock::time_point> received;
    };

    struct PrivateBroadcastInfo
    {
        CTransactionRef tx;
        NodeClock::time_point time_added;
        uint64_t attempts_remaining;
        std::vector<PeerSendInfo> peers;
    };

    /** At most `capacity` transactions, each sent at most `attempt_limit`
     *  times. */
    PrivateBroadcastQueue(uint64_t capacity, uint64_t attempt_limit)
        : m_capacity{capacity}, m_attempt_limit{attempt_limit}
    {}

    /** Queues `tx` with the initial allowance, first dropping finished
     *  entries. A queued one is AlreadyScheduled (unchanged) unless it
     *  reached the attempt limit, in which case it starts over. */
    ScheduleResult Schedule(const CTransactionRef& tx);

    /** Drops `tx`; returns the part of its allowance not yet taken, or
     *  nothing when it was not queued. */
    std::optional<uint64_t> Remove(const CTransactionRef& tx);

    /** The transaction for a new connection: the one with attempts left
     *  that was sent least (then confirmed least, then picked and confirmed
     *  longest ago). Nothing when the connection already has one. */
    std::optional<CTransactionRef> PickForPeer(NodeId node, const CService& address);

    /** The transaction picked for `node`, if any. */
    std::optional<CTransactionRef> GetPickedForPeer(NodeId node) const;

    /** The peer of `node` confirmed reception (its "pong"). */
    void MarkReceptionConfirmed(NodeId node);

    /** The connection `node` was cleaned up. */
    void MarkConnectionClosed(NodeId node);

    /** Whether some transaction has attempts left. */
    bool HasPendingAttempts() const;

    /** Transactions neither done nor at the attempt limit that had no
     *  confirmation within 5 minutes of scheduling, or none for a minute
     *  since the last one. */
    std::vector<CTransactionRef> GetStale() const;

    /** `tx` came back from the network or is given up: no more reattempts
     *  (remaining allowed attempts are still used). Returns whether it was
     *  queued. */
    bool MarkDone(const CTransactionRef& tx);

    /** Allows one more attempt of a stale `tx` whose allowance is used up;
     *  false when it is not queued, done, has attempts left, or reached the
     *  attempt limit. */
    bool AllowReattempt(const CTransactionRef& tx);

    /** Every entry not done, for the RPC commands. */
    std::vector<PrivateBroadcastInfo> GetInfo() const;

private:
    struct SendRecord
    {
        NodeId m_nodeid;
        CService m_address;
        NodeClock::time_point m_picked;
        std::optional<NodeClock::time_point> m_confirmed;
        bool m_closed{false};
    };

    struct QueuedTx
    {
        NodeClock::time_point m_time_added;
        std::vector<SendRecord> m_sends;
        uint64_t m_allowance{INITIAL_ALLOWANCE};
        bool m_done{false};
    };

    /** Hashes by the first 8 bytes of the wtxid; transactions that differ
     *  only in witness are separate entries. */
    struct WtxidHasher
    {
        size_t operator()(const CTransactionRef& tx) const noexcept;
    };
    struct WtxidEqual
    {
        bool operator()(const CTransactionRef& a, const CTransactionRef& b) const noexcept
        {
            return a->GetWitnessHash() == b->GetWitnessHash();
        }
    };
    using Entries = std::unordered_map<CTransactionRef, QueuedTx, WtxidHasher, WtxidEqual>;

    bool HasAttemptsLeft(const QueuedTx& entry) const;
    /** The first entry with a send record of `node` (end() when none), and
     *  that record in `record` (null when none). */
    Entries::iterator FindSend(NodeId node, SendRecord*& record) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);

    const uint64_t m_capacity;
    const uint64_t m_attempt_limit;
    mutable Mutex m_mutex;
    Entries m_entries GUARDED_BY(m_mutex);
};

#endif // ZARNOCK_NODE_P2P_PRIVATE_BROADCAST_H
