// Transaction announcement: the send backlogs and their rate limiter, the
// per-peer trickle of "inv" messages (with the "mempool" answer, fee filter,
// bloom filter and known inventory), the relay-control messages peers send
// ("mempool", "filterload", "filteradd", "filterclear", "feefilter"), the
// fee filter we send, the transaction-relay capacity check of inbound
// connections and the periodic re-announcement of unbroadcast transactions.
#include <node/p2p/peerman_impl.h>

#include <common/policy/feerate.h>
#include <consensus/amount/amount.h>
#include <node/mempool/txmempool.h>
#include <node/validation/chainstate.h>
#include <util/logging/logging.h>
#include <util/threads/scheduler.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>
#include <span>
#include <vector>

namespace {

//! Mean interval between transaction announcements to inbound peers (shared
//! per network key) and to each outbound peer.
constexpr std::chrono::microseconds INBOUND_INVENTORY_BROADCAST_INTERVAL{5000000};
constexpr std::chrono::microseconds OUTBOUND_INVENTORY_BROADCAST_INTERVAL{2000000};
//! The limiter runs at most this often without force.
constexpr std::chrono::milliseconds BACKLOG_RUN_INTERVAL{100};
//! A queue of this length starts the backlog log; while logging, one line
//! at most this often.
constexpr size_t BACKLOG_LOG_THRESHOLD{100};
constexpr std::chrono::seconds BACKLOG_LOG_INTERVAL{2};
//! Peers below this protocol version do not understand "feefilter".
constexpr int FEEFILTER_VERSION{70013};
//! Mean interval between fee filter updates, and the window within which a
//! large change of the minimum fee brings the next one forward.
constexpr std::chrono::microseconds AVG_FEEFILTER_BROADCAST_INTERVAL{600000000};
constexpr int64_t MAX_FEEFILTER_CHANGE_DELAY{300000000};
//! Largest data item a "filteradd" may carry.
constexpr size_t MAX_FILTERADD_SIZE{520};
//! Unbroadcast transactions are announced again after this long plus a
//! random part of up to the second value.
constexpr std::chrono::seconds UNBROADCAST_REATTEMPT_INTERVAL{600};
constexpr uint64_t UNBROADCAST_REATTEMPT_SPREAD_MS{300000};

//! The hash of a transaction as a peer wants it announced.
CInv TxInv(const CTransaction& tx, bool wtxid_relay)
{
    return wtxid_relay ? CInv{INV_WTX, tx.GetWitnessHash().ToUint256()} : CInv{INV_TX, tx.GetHash().ToUint256()};
}

} // namespace

void PeerManagerImpl::InitiateTxBroadcastToAll(const Wtxid& wtxid) { QueueTxBroadcast({&wtxid, 1}); }

bool PeerManagerImpl::OnePassTakesAll(std::span<const Wtxid> wtxids) const
{
    // With empty queues and both budgets of each direction above zero until
    // the last id is taken, a pass per id takes each id at once; one pass
    // for all of them takes the same ids and spends the same tokens. Refills
    // only add tokens, so the budgets before the refill are enough to tell.
    // A list that could start the backlog log, or a log already running,
    // goes one id at a time so that the log lines stay the same.
    if (wtxids.size() >= BACKLOG_LOG_THRESHOLD || m_backlog_logging) return false;
    for (const TxSendBacklog* backlog : {&m_inbound_send_backlog, &m_outbound_send_backlog}) {
        if (!backlog->m_queue.empty()) return false;
        if (backlog->m_count_bucket.m_tokens <= static_cast<double>(wtxids.size() - 1)) return false;
    }
    double bytes{0};
    {
        LockGuard pool_lock{m_mempool.m_mutex};
        for (const Wtxid& wtxid : wtxids) {
            if (const auto it{m_mempool.FindEntryIter(wtxid)})
                bytes += static_cast<double>((*it)->GetTx().ComputeTotalSize());
        }
    }
    return m_inbound_send_backlog.m_size_bucket.m_tokens > bytes &&
           m_outbound_send_backlog.m_size_bucket.m_tokens > bytes;
}

void PeerManagerImpl::InitiateTxBroadcastToAll(std::span<const Wtxid> wtxids)
{
    if (wtxids.empty()) return;
    bool one_pass{false};
    {
        // The test and the appending under one hold of the lock, so that no
        // other caller changes the backlogs in between.
        LockGuard lock{m_tx_send_limiter_mutex};
        one_pass = OnePassTakesAll(wtxids);
        if (one_pass) {
            m_inbound_send_backlog.m_queue.insert(m_inbound_send_backlog.m_queue.end(), wtxids.begin(), wtxids.end());
            m_outbound_send_backlog.m_queue.insert(m_outbound_send_backlog.m_queue.end(), wtxids.begin(),
                                                   wtxids.end());
        } else if (AppendWhileBlocked(wtxids, NodeClock::now())) {
            return;
        }
    }
    if (one_pass) {
        ProcessInvBacklog(NodeClock::now(), /*force=*/true);
        return;
    }
    for (const Wtxid& wtxid : wtxids)
        QueueTxBroadcast({&wtxid, 1});
}

bool PeerManagerImpl::AppendWhileBlocked(std::span<const Wtxid> wtxids, NodeClock::time_point now)
{
    // The calls of the id-by-id path, taken at one instant: the first pass
    // refills the buckets, the later ones find them refilled already, and
    // appending adds no tokens, so a direction out of tokens stays
    // undrainable through the list. With both directions so, every pass
    // only appends its id and takes its backlog-log step, which is done
    // here for each id in turn, under one hold of the lock. A bucket is
    // tried on a copy first, so that a direction that could drain leaves
    // everything as it was for that path.
    for (const TxSendBacklog* backlog : {&m_inbound_send_backlog, &m_outbound_send_backlog}) {
        TokenBucket size{backlog->m_size_bucket};
        TokenBucket count{backlog->m_count_bucket};
        RefillBucket(size, now);
        RefillBucket(count, now);
        if (size.m_tokens > 0 && count.m_tokens > 0) return false;
    }
    m_next_backlog_run.exchange(now + BACKLOG_RUN_INTERVAL);
    RefillBuckets(now);
    for (const Wtxid& wtxid : wtxids) {
        m_inbound_send_backlog.m_queue.push_back(wtxid);
        m_outbound_send_backlog.m_queue.push_back(wtxid);
        // Both queues hold an id now, so the step never ends a pass here.
        StepBacklogLog(now);
    }
    return true;
}

void PeerManagerImpl::RefillBuckets(NodeClock::time_point now)
{
    RefillBucket(m_inbound_send_backlog.m_size_bucket, now);
    RefillBucket(m_inbound_send_backlog.m_count_bucket, now);
    RefillBucket(m_outbound_send_backlog.m_size_bucket, now);
    RefillBucket(m_outbound_send_backlog.m_count_bucket, now);
}

bool PeerManagerImpl::StepBacklogLog(NodeClock::time_point now)
{
    bool log_now{false};
    if (!m_backlog_logging) {
        if (m_inbound_send_backlog.m_queue.size() >= BACKLOG_LOG_THRESHOLD ||
            m_outbound_send_backlog.m_queue.size() >= BACKLOG_LOG_THRESHOLD) {
            m_backlog_log_time = now;
            m_backlog_logging = true;
            log_now = true;
        }
    } else {
        log_now = now >= m_backlog_log_time;
    }
    if (!log_now) return true;
    LogAtDebug(KzLog::NET,
               "Transaction rate-limiting backlog inbound=%d itok=%.1f isz=%.1f outbound=%d otok=%.1f osz=%.1f",
               m_inbound_send_backlog.m_queue.size(), m_inbound_send_backlog.m_count_bucket.m_tokens,
               m_inbound_send_backlog.m_size_bucket.m_tokens, m_outbound_send_backlog.m_queue.size(),
               m_outbound_send_backlog.m_count_bucket.m_tokens, m_outbound_send_backlog.m_size_bucket.m_tokens);
    if (m_inbound_send_backlog.m_queue.empty() && m_outbound_send_backlog.m_queue.empty()) {
        m_backlog_logging = false;
        return false;
    }
    m_backlog_log_time = now + BACKLOG_LOG_INTERVAL;
    m_backlog_logging = true;
    return true;
}

void PeerManagerImpl::QueueTxBroadcast(std::span<const Wtxid> wtxids)
{
    {
        LockGuard lock{m_tx_send_limiter_mutex};
        m_inbound_send_backlog.m_queue.insert(m_inbound_send_backlog.m_queue.end(), wtxids.begin(), wtxids.end());
        m_outbound_send_backlog.m_queue.insert(m_outbound_send_backlog.m_queue.end(), wtxids.begin(),
                                               wtxids.end());
    }
    ProcessInvBacklog(NodeClock::now(), /*force=*/true);
}

void PeerManagerImpl::ProcessInvBacklog(NodeClock::time_point now, bool force)
{
    if (!force && now <= m_next_backlog_run.load()) return;
    m_next_backlog_run.exchange(now + BACKLOG_RUN_INTERVAL);

    LockGuard limiter_lock{m_tx_send_limiter_mutex};
    RefillBuckets(now);
    if (!StepBacklogLog(now)) return;

    const bool drain_inbound{BacklogDrainable(m_inbound_send_backlog)};
    const bool drain_outbound{BacklogDrainable(m_outbound_send_backlog)};
    if (!drain_inbound && !drain_outbound) return;

    std::vector<Wtxid> inbound_batch;
    std::vector<Wtxid> outbound_batch;
    {
        LockGuard pool_lock{m_mempool.m_mutex};
        if (drain_inbound) inbound_batch = TakeFromBacklog(m_inbound_send_backlog, m_mempool);
        if (drain_outbound) outbound_batch = TakeFromBacklog(m_outbound_send_backlog, m_mempool);
    }
    if (inbound_batch.empty() && outbound_batch.empty()) return;

    std::vector<PeerRef> peers;
    {
        LockGuard lock{m_peer_mutex};
        peers.reserve(m_peer_map.size());
        for (const auto& [id, peer] : m_peer_map)
            peers.push_back(peer);
    }

    bool inbound_met{false};
    bool outbound_met{false};
    for (const PeerRef& peer : peers) {
        TxRelayState* const tx_relay{peer->GetTxRelay()};
        if (tx_relay == nullptr) continue;
        LockGuard lock{tx_relay->m_inventory_mutex};
        // Only peers whose trickle started (after the handshake) take
        // batches; the others would hold them without sending.
        if (tx_relay->m_next_inv_send.count() == 0) continue;
        const std::vector<Wtxid>& batch{peer->m_inbound ? inbound_batch : outbound_batch};
        (peer->m_inbound ? inbound_met : outbound_met) = true;
        tx_relay->m_inventory_to_send.insert(tx_relay->m_inventory_to_send.end(), batch.begin(), batch.end());
    }
    // Nobody of a direction could take what waits there: drop it rather
    // than let it pile up for peers that are not connected.
    if (!inbound_met) m_inbound_send_backlog.m_queue.clear();
    if (!outbound_met) m_outbound_send_backlog.m_queue.clear();
}

void PeerManagerImpl::PushTxInv(CNode& node, std::vector<CInv>& invs, const CInv& inv)
{
    invs.push_back(inv);
    if (invs.size() == MAX_INV_SZ) {
        MakeAndPushMessage(node, "inv", invs);
        invs.clear();
    }
}

void PeerManagerImpl::AppendMempoolInventory(CNode& node, Peer& peer, TxRelayState& tx_relay,
                                             std::vector<CInv>& invs)
{
    const std::vector<MempoolTxInfo> infos{m_mempool.AllInfos()};
    {
        LockGuard pool_lock{m_mempool.m_mutex};
        tx_relay.m_last_inv_sequence = m_mempool.CurrentSequence();
    }
    tx_relay.m_send_mempool = false;
    const CFeeRate filter_rate{tx_relay.m_fee_filter_received.load(), 1000};
    // The answer replaces whatever was queued: it covers the whole mempool.
    tx_relay.m_inventory_to_send.clear();

    LockGuard bloom_lock{tx_relay.m_bloom_filter_mutex};
    for (const MempoolTxInfo& info : infos) {
        const CInv inv{TxInv(*info.tx, peer.m_wtxid_relay)};
        if (info.fee < filter_rate.FeeForSize(info.vsize)) continue;
        if (tx_relay.m_bloom_filter && !tx_relay.m_bloom_filter->MatchAndUpdate(*info.tx)) continue;
        tx_relay.m_known_inventory.AddKey(inv.hash);
        PushTxInv(node, invs, inv);
    }
}

void PeerManagerImpl::SendTxInventory(CNode& node, Peer& peer, std::vector<CInv>& invs,
                                      std::chrono::microseconds now)
{
    TxRelayState* const tx_relay{peer.GetTxRelay()};
    if (tx_relay != nullptr) {
        LockGuard inv_lock{tx_relay->m_inventory_mutex};
        bool trickle{false};
        if (tx_relay->m_next_inv_send < now) {
            trickle = true;
            if (peer.m_inbound) {
                // Inbound peers that share a network key share one timer, so
                // that several connections of one spy see announcements at
                // the same moments and learn nothing more from their number.
                auto [it, inserted]{m_next_inv_to_inbounds.try_emplace(node.m_net_key, std::chrono::microseconds{0})};
                if (it->second < now) {
                    it->second = now + m_random.ExponentialDuration(INBOUND_INVENTORY_BROADCAST_INTERVAL);
                }
                tx_relay->m_next_inv_send = it->second;
            } else {
                tx_relay->m_next_inv_send = now + m_random.ExponentialDuration(OUTBOUND_INVENTORY_BROADCAST_INTERVAL);
            }
        } else if (HasPermission(node.m_permissions, NetPermissionFlags::NoBan)) {
            trickle = true;
        }

        if (trickle) {
            {
                LockGuard bloom_lock{tx_relay->m_bloom_filter_mutex};
                if (!tx_relay->m_relay_txs) tx_relay->m_inventory_to_send.clear();
            }
            if (tx_relay->m_send_mempool) AppendMempoolInventory(node, peer, *tx_relay, invs);

            const CFeeRate filter_rate{tx_relay->m_fee_filter_received.load(), 1000};
            std::vector<CTransactionRef> candidates;
            std::vector<Wtxid>& queue{tx_relay->m_inventory_to_send};
            if (!queue.empty()) {
                if (2 * queue.size() < queue.capacity()) queue.shrink_to_fit();
                LockGuard pool_lock{m_mempool.m_mutex};
                const std::vector<CTxMemPool::txiter> entries{m_mempool.SelectForRelay(queue, queue.size())};
                candidates.reserve(entries.size());
                for (const CTxMemPool::txiter& it : entries) {
                    if (it->GetFee() < filter_rate.FeeForSize(it->GetTxSize())) continue;
                    candidates.push_back(it->GetSharedTx());
                }
                tx_relay->m_last_inv_sequence = m_mempool.CurrentSequence();
            }

            LockGuard bloom_lock{tx_relay->m_bloom_filter_mutex};
            invs.reserve(std::min(invs.size() + candidates.size(), MAX_INV_SZ));
            for (const CTransactionRef& tx : candidates) {
                const CInv inv{TxInv(*tx, peer.m_wtxid_relay)};
                if (tx_relay->m_known_inventory.HasKey(inv.hash)) continue;
                if (tx_relay->m_bloom_filter && !tx_relay->m_bloom_filter->MatchAndUpdate(*tx)) continue;
                PushTxInv(node, invs, inv);
                tx_relay->m_known_inventory.AddKey(inv.hash);
            }
        }
    }
    if (!invs.empty()) MakeAndPushMessage(node, "inv", invs);
}

void PeerManagerImpl::MaybeSendFeefilter(CNode& node, Peer& peer, std::chrono::microseconds now)
{
    if (m_opts.ignore_incoming_txs) return;
    if (node.m_common_version < FEEFILTER_VERSION) return;
    if (HasPermission(node.m_permissions, NetPermissionFlags::ForceRelay)) return;
    if (node.m_connection_type == ConnectionType::BLOCK_RELAY_ONLY) return;

    CAmount current{m_mempool.RollingMinimumFeeRate(static_cast<uint64_t>(m_mempool.Options().size_limit_bytes))
                        .FeePerKvb()};
    if (!m_feefilter_max_rounded) m_feefilter_max_rounded = m_feefilter_rounder.Quantize(MAX_MONEY);
    if (m_chainman.IsInitialBlockDownloadCached()) {
        // Nothing is wanted while the chain is far behind.
        current = MAX_MONEY;
    } else if (peer.m_feefilter_sent == *m_feefilter_max_rounded) {
        // Out of initial download: replace the maximum at once.
        peer.m_next_feefilter = std::chrono::microseconds{0};
    }

    if (peer.m_next_feefilter < now) {
        const CAmount to_send{
            std::max(m_feefilter_rounder.Quantize(current), m_mempool.Options().min_relay_fee_rate.FeePerKvb())};
        if (to_send != peer.m_feefilter_sent) {
            MakeAndPushMessage(node, "feefilter", to_send);
            peer.m_feefilter_sent = to_send;
        }
        peer.m_next_feefilter = now + m_random.ExponentialDuration(AVG_FEEFILTER_BROADCAST_INTERVAL);
    } else if (peer.m_next_feefilter.count() > now.count() + MAX_FEEFILTER_CHANGE_DELAY &&
               (current < (3 * peer.m_feefilter_sent) / 4 || current > (4 * peer.m_feefilter_sent) / 3)) {
        // A large move of the minimum fee goes out within the window.
        peer.m_next_feefilter = now + std::chrono::microseconds{
                                          static_cast<int64_t>(m_random.UniformBelow(MAX_FEEFILTER_CHANGE_DELAY))};
    }
}

void PeerManagerImpl::ProcessMempoolRequest(CNode& node, Peer& peer)
{
    const bool may_ask{HasPermission(node.m_permissions, NetPermissionFlags::Mempool)};
    const bool noban{HasPermission(node.m_permissions, NetPermissionFlags::NoBan)};
    if (!(peer.m_offered_services & NODE_BLOOM) && !may_ask) {
        if (!noban) {
            LogAtDebug(KzLog::NET, "mempool request with bloom filters disabled, %s", node.DisconnectLogText());
            node.m_marked_for_disconnect = true;
        }
        return;
    }
    if (m_connman.OutboundLimitReached(/*keep_reserve=*/false) && !may_ask) {
        if (!noban) {
            LogAtDebug(KzLog::NET, "mempool request with bandwidth limit reached, %s", node.DisconnectLogText());
            node.m_marked_for_disconnect = true;
        }
        return;
    }
    if (TxRelayState* const tx_relay{peer.GetTxRelay()}) {
        LockGuard lock{tx_relay->m_inventory_mutex};
        tx_relay->m_send_mempool = true;
    }
}

bool PeerManagerImpl::BloomServiceOffered(CNode& node, const Peer& peer, std::string_view msg_type)
{
    if (peer.m_offered_services & NODE_BLOOM) return true;
    LogAtDebug(KzLog::NET, "%s received despite not offering bloom services, %s", msg_type,
               node.DisconnectLogText());
    node.m_marked_for_disconnect = true;
    return false;
}

void PeerManagerImpl::ProcessFilterLoad(CNode& node, Peer& peer, DataStream& payload)
{
    if (!BloomServiceOffered(node, peer, "filterload")) return;
    auto filter{std::make_unique<PeerBloomFilter>()};
    payload >> *filter;
    if (!filter->IsWithinLimits()) {
        Misbehaving(peer, "too-large bloom filter");
        return;
    }
    TxRelayState* const tx_relay{peer.GetTxRelay()};
    if (tx_relay == nullptr) return;
    {
        LockGuard lock{tx_relay->m_bloom_filter_mutex};
        tx_relay->m_bloom_filter = std::move(filter);
        tx_relay->m_relay_txs = true;
    }
    node.m_has_bloom_filter = true;
    node.m_relays_transactions = true;
    MaybeDisconnectForTxRelayCapacity(node, "filterload", std::nullopt);
}

void PeerManagerImpl::ProcessFilterAdd(CNode& node, Peer& peer, DataStream& payload)
{
    if (!BloomServiceOffered(node, peer, "filteradd")) return;
    std::vector<unsigned char> data;
    payload >> data;
    bool bad{data.size() > MAX_FILTERADD_SIZE};
    if (!bad) {
        TxRelayState* const tx_relay{peer.GetTxRelay()};
        if (tx_relay == nullptr) return;
        LockGuard lock{tx_relay->m_bloom_filter_mutex};
        if (tx_relay->m_bloom_filter) {
            tx_relay->m_bloom_filter->AddKey(data);
        } else {
            bad = true;
        }
    }
    if (bad) Misbehaving(peer, "bad filteradd message");
}

void PeerManagerImpl::ProcessFilterClear(CNode& node, Peer& peer)
{
    if (!BloomServiceOffered(node, peer, "filterclear")) return;
    TxRelayState* const tx_relay{peer.GetTxRelay()};
    if (tx_relay == nullptr) return;
    {
        LockGuard lock{tx_relay->m_bloom_filter_mutex};
        tx_relay->m_bloom_filter.reset();
        tx_relay->m_relay_txs = true;
    }
    node.m_has_bloom_filter = false;
    node.m_relays_transactions = true;
    MaybeDisconnectForTxRelayCapacity(node, "filterclear", std::nullopt);
}

void PeerManagerImpl::ProcessFeeFilter(CNode& node, Peer& peer, DataStream& payload)
{
    CAmount amount{0};
    payload >> amount;
    if (amount < 0 || amount > MAX_MONEY) return;
    if (TxRelayState* const tx_relay{peer.GetTxRelay()}) tx_relay->m_fee_filter_received = amount;
    LogAtDebug(KzLog::NET, "received: feefilter of %s from peer=%d\n", CFeeRate{amount}.FormatText(), node.m_id);
}

bool PeerManagerImpl::MaybeDisconnectForTxRelayCapacity(CNode& node, const std::string& msg_type,
                                                        std::optional<NodeId> exclude)
{
    if (!node.IsInbound() || !node.m_relays_transactions) return false;
    if (m_connman.MakeRoomForTxRelayPeer(exclude)) return false;
    LogAtDebug(KzLog::NET,
               "failed to find a tx-relaying eviction candidate - connection dropped after %s message, peer=%d\n",
               msg_type, node.m_id);
    node.m_marked_for_disconnect = true;
    return true;
}

void PeerManagerImpl::ReattemptInitialBroadcast(CScheduler& scheduler)
{
    const std::set<Txid> unbroadcast{m_mempool.GetUnbroadcastTxs()};
    // One limiter run for all of them: each run sorts the whole backlog.
    std::vector<Wtxid> wtxids;
    for (const Txid& txid : unbroadcast) {
        if (const CTransactionRef tx{m_mempool.get(txid)}) {
            wtxids.push_back(tx->GetWitnessHash());
        } else {
            m_mempool.RemoveUnbroadcastTx(txid, /*unchecked=*/true);
        }
    }
    if (!wtxids.empty()) QueueTxBroadcast(wtxids);
    const std::chrono::milliseconds spread{FastRandomContext{}.UniformBelow(UNBROADCAST_REATTEMPT_SPREAD_MS)};
    scheduler.scheduleAfter([this, &scheduler] { ReattemptInitialBroadcast(scheduler); },
                            UNBROADCAST_REATTEMPT_INTERVAL + spread);
}
