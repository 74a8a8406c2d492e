/*
 * Rations transaction announcements with two token budgets, one for bytes and one for count. The
 * buckets are refilled first, then the backlog is checked for drainability, and only then is a
 * batch taken and charged to both. A batch may leave a bucket in debt, which later refills must
 * pay off before the next batch is allowed.
 */
#include <node/p2p/tx_send_backlog.h>

#include <node/mempool/txmempool.h>

#include <algorithm>
#include <cstdint>

// With a rate of 14, inbound earns 14 count tokens a second and outbound 35; both start at 420 and
// may fall to -70.
TxSendBacklog MakeSendBacklog(int32_t rate, bool inbound)
{
    const double n{static_cast<double>(rate)};
    return TxSendBacklog{
        .m_count_floor = -5 * n,
        .m_queue = {},
        .m_size_bucket = TokenBucket{.m_rate = inbound ? 20000.0 : 50000.0, .m_capacity = 50000000.0,
                                     .m_tokens = 12000000.0},
        .m_count_bucket = TokenBucket{.m_rate = inbound ? n : 2.5 * n, .m_capacity = 30 * n, .m_tokens = 30 * n},
    };
}

void RefillBucket(TokenBucket& bucket, NodeClock::time_point now)
{
    if (bucket.m_refill_time != NodeClock::time_point::min() && bucket.m_refill_time < now &&
        bucket.m_tokens < bucket.m_capacity) {
        const double seconds{static_cast<double>((now - bucket.m_refill_time).count()) / 1000000000.0};
        bucket.m_tokens = std::min(bucket.m_capacity, bucket.m_tokens + seconds * bucket.m_rate);
    }
    bucket.m_refill_time = now;
}

bool BacklogDrainable(const TxSendBacklog& backlog)
{
    return !backlog.m_queue.empty() && backlog.m_size_bucket.m_tokens > 0 && backlog.m_count_bucket.m_tokens > 0;
}

std::vector<Wtxid> TakeFromBacklog(TxSendBacklog& backlog, const CTxMemPool& pool)
{
    const double room{backlog.m_count_bucket.m_tokens - backlog.m_count_floor};
    // Converting a negative double to size_t is undefined, hence the zero case. With 10.5 tokens
    // and a floor of -70, the limit is 80.
    const size_t limit{room < 0 ? size_t{0} : static_cast<size_t>(room)};

    // Deduplicates the whole queue and orders the found ids: the selection
    // needs the mempool's order, and the queue is appended to without
    // lookups.
    const std::vector<CTxMemPool::txiter> selected{pool.SelectForRelay(backlog.m_queue, limit)};

    std::vector<Wtxid> batch;
    batch.reserve(selected.size());
    bool more{true};
    for (const CTxMemPool::txiter& it : selected) {
        const Wtxid& wtxid{it->GetTx().GetWitnessHash()};
        // Ids selected after a floor was crossed return to the queue, or they would never be
        // announced.
        if (!more) {
            backlog.m_queue.push_back(wtxid);
            continue;
        }
        batch.push_back(wtxid);
        backlog.m_size_bucket.m_tokens -= static_cast<double>(it->GetTx().ComputeTotalSize());
        backlog.m_count_bucket.m_tokens -= 1;
        more = backlog.m_size_bucket.m_tokens > BACKLOG_SIZE_FLOOR &&
               backlog.m_count_bucket.m_tokens > backlog.m_count_floor;
    }

    // An emptied vector keeps its storage; after the swap, the large block is freed with fresh.
    if (backlog.m_queue.empty() && backlog.m_queue.capacity() > BACKLOG_QUEUE_RESET_CAPACITY) {
        std::vector<Wtxid> fresh;
        fresh.reserve(BACKLOG_QUEUE_RESET_CAPACITY);
        backlog.m_queue.swap(fresh);
    }
    return batch;
}
