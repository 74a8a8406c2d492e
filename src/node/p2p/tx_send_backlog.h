// The send backlogs of transaction relay: every transaction to announce waits
// in one backlog per direction (inbound, outbound) until two token buckets,
// one counting bytes of serialized transaction and one counting
// transactions, allow it out to the peers of that direction.
#ifndef ZARNOCK_NODE_P2P_TX_SEND_BACKLOG_H
#define ZARNOCK_NODE_P2P_TX_SEND_BACKLOG_H

#include <consensus/primitives/transaction_identifier.h>
#include <util/time/time.h>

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

/** The initial backlog of one direction for a -txsendrate of `rate`
 *  transactions per second: outbound peers get 2.5 times the inbound count
 *  rate and a larger byte rate. */
TxSendBacklog MakeSendBacklog(int32_t rate, bool inbound);

#endif // ZARNOCK_NODE_P2P_TX_SEND_BACKLOG_H
