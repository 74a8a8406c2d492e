// The send backlogs of transaction relay: every transaction to announce waits
// in one backlog per direction (inbound, outbound) until two token buckets,
// one counting bytes of serialized transaction and one counting
// transactions, allow it out to the peers of that direction.
#ifndef ZARNOCK_NODE_P2P_TX_SEND_BACKLOG_H
#define ZARNOCK_NODE_P2P_TX_SEND_BACKLOG_H

#include <consensus/primitives/transaction_identifier.h>
#include <node/mempool/txmempool.h>
#include <util/time/time.h>

#include <cstddef>
#include <cstdint>
#include <vector>


/** A budget refilled at a fixed rate up to a ceiling; it may go negative. */
struct TokenBucket
{
    double m_rate;
    double m_capacity;
    //! The smallest time point means never refilled.
    NodeClock::time_point m_refill_time{NodeClock::time_point::min()};
    double m_tokens;
};

/** One direction's transactions waiting for announcement. */
struct TxSendBacklog
{
    //! Lowest value the count tokens may reach while a batch is taken.
    double m_count_floor;
    //! In arrival order; duplicates are allowed and removed when drained.
    std::vector<Wtxid> m_queue;
    TokenBucket m_size_bucket;
    TokenBucket m_count_bucket;
};

//! A batch stops once the size tokens fall to this value (bytes).
inline constexpr double BACKLOG_SIZE_FLOOR{-50000.0};
//! An emptied queue whose storage grew beyond this many entries is given
//! storage of exactly this size again.
inline constexpr size_t BACKLOG_QUEUE_RESET_CAPACITY{300};

/** The initial backlog of one direction for a -txsendrate of `rate`
 *  transactions per second: outbound peers get 2.5 times the inbound count
 *  rate and a larger byte rate. */
TxSendBacklog MakeSendBacklog(int32_t rate, bool inbound);

/** Adds the tokens earned since the last refill (up to the capacity; a
 *  bucket that was never refilled or is full earns nothing) and stamps the
 *  refill time with `now`. */
void RefillBucket(TokenBucket& bucket, NodeClock::time_point now);

/** Whether a batch may be taken: something waits and both buckets hold
 *  tokens. */
bool BacklogDrainable(const TxSendBacklog& backlog);

/**
 * Takes the next batch of the backlog, best transactions first as the
 * mempool orders them: as many as the count tokens allow down to the count
 * floor, and fewer when the sizes spend the size tokens first (the batch
 * ends with the transaction that crossed a floor). Ids no longer in the
 * mempool and duplicates leave the queue; the rest stay once each: those
 * beyond the count in their queue order, then those the batch ended before,
 * in mempool order.
 * The caller holds the mempool lock.
 */
std::vector<Wtxid> TakeFromBacklog(TxSendBacklog& backlog, const CTxMemPool& pool) EXCLUSIVE_LOCKS_REQUIRED(pool.m_mutex);

#endif // ZARNOCK_NODE_P2P_TX_SEND_BACKLOG_H
