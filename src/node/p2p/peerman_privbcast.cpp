// Private broadcast: the node's own transactions leave it only over
// short-lived "private-broadcast" connections, one transaction per
// connection. Here the peer manager accepts a transaction for it, drives
// such a connection from the end of its handshake to its close (announce,
// send on request, ping for the confirmation), notes when the transaction
// comes back from the network, retries stale transactions and answers the
// queue queries. The queue keeps its own lock; no lock of the peer manager
// is held around its calls.
#include <node/p2p/peerman_impl.h>

#include <consensus/primitives/transaction_params.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/mempool_accept.h>
#include <util/base/check.h>
#include <util/logging/logging.h>
#include <util/threads/scheduler.h>

namespace {

//! Transactions the private-broadcast queue holds at most (the first limit
//! of m_private_broadcast).
constexpr uint64_t PRIVATE_BROADCAST_MAX_TXS{10000};
//! A reattempt run is followed by the next one after this base delay plus a
//! random share below PRIVATE_BROADCAST_REATTEMPT_SPREAD.
constexpr std::chrono::seconds PRIVATE_BROADCAST_REATTEMPT_INTERVAL{120};
constexpr uint64_t PRIVATE_BROADCAST_REATTEMPT_SPREAD_MS{60000};

std::string DescribeTx(const CTransaction& tx)
{
    return tinyformat::FormatToString("txid=%s, wtxid=%s", tx.GetHash().ToReversedHex(),
                                      tx.GetWitnessHash().ToReversedHex());
}

} // namespace

node::TransactionError PeerManagerImpl::InitiateTxBroadcastPrivate(const CTransactionRef& tx)
{
    const std::string text{DescribeTx(*tx)};
    switch (m_private_broadcast.Schedule(tx)) {
    case PrivateBroadcastQueue::ScheduleResult::Scheduled:
        LogAtDebug(KzLog::PRIVATEBROADCAST, "Requesting %d new connections due to %s",
                   PrivateBroadcastQueue::INITIAL_ALLOWANCE, text);
        m_connman.AddPrivateBroadcastPending(PrivateBroadcastQueue::INITIAL_ALLOWANCE);
        return node::TransactionError::NoError;
    case PrivateBroadcastQueue::ScheduleResult::AlreadyScheduled:
        LogAtDebug(KzLog::PRIVATEBROADCAST,
                   "Ignoring unnecessary request to schedule an already scheduled transaction: %s", text);
        return node::TransactionError::NoError;
    case PrivateBroadcastQueue::ScheduleResult::QueueFull:
        LogAtDebug(KzLog::PRIVATEBROADCAST, "Rejecting private broadcast, queue full (cap=%u): %s",
                   PRIVATE_BROADCAST_MAX_TXS, text);
        return node::TransactionError::PrivateBroadcastQueueFull;
    }
    Assert(false);
    return node::TransactionError::NoError;
}

void PeerManagerImpl::PushPrivateBroadcastTx(CNode& node)
{
    const std::optional<CTransactionRef> tx{m_private_broadcast.PickForPeer(node.m_id, node.m_address)};
    if (!tx) {
        LogAtDebug(KzLog::PRIVATEBROADCAST,
                   "Disconnecting: no more transactions for private broadcast (connected in vain), %s",
                   node.DescribeForLog());
        node.m_marked_for_disconnect = true;
        return;
    }
    const CTransaction& picked{**tx};
    const std::string wtxid_text{
        picked.HasWitness() ? ", wtxid=" + picked.GetWitnessHash().ToReversedHex() : std::string{}};
    LogAtDebug(KzLog::PRIVATEBROADCAST, "P2P handshake completed, sending INV for txid=%s%s, %s",
               picked.GetHash().ToReversedHex(), wtxid_text, node.DescribeForLog());
    MakeAndPushMessage(node, "inv", std::vector<CInv>{CInv{INV_TX, picked.GetHash().ToUint256()}});
}

void PeerManagerImpl::ProcessPrivateBroadcastGetData(CNode& node, Peer& peer, const std::vector<CInv>& invs)
{
    const std::optional<CTransactionRef> tx{m_private_broadcast.GetPickedForPeer(node.m_id)};
    if (!tx) {
        LogAtDebug(KzLog::PRIVATEBROADCAST, "Disconnecting: got GETDATA without sending an INV, %s",
                   node.DescribeForLog());
        node.m_marked_for_disconnect = true;
        return;
    }
    // Only the one item we announced, by txid: anything else is not what a
    // peer that wants our transaction asks for.
    if (invs.size() != 1 || invs.front().type != INV_TX || invs.front().hash != (*tx)->GetHash().ToUint256()) {
        LogAtDebug(KzLog::PRIVATEBROADCAST, "Disconnecting: got an unexpected GETDATA message, %s",
                   node.DescribeForLog());
        node.m_marked_for_disconnect = true;
        return;
    }
    MakeAndPushMessage(node, "tx", TX_FORM_WITNESS(**tx));
    // The answer to this ping confirms that the peer took the transaction.
    peer.m_ping_requested = true;
    MaybeSendPing(node, peer, NodeClock::now());
}

bool PeerManagerImpl::NotePrivateBroadcastSeen(const CNode& node, const CTransactionRef& tx)
{
    if (!m_private_broadcast.MarkDone(tx)) return false;
    LogAtDebug(KzLog::PRIVATEBROADCAST,
               "Received our privately broadcast transaction (txid=%s) from the network from %s",
               tx->GetHash().ToReversedHex(), node.DescribeForLog());
    return true;
}

void PeerManagerImpl::ReattemptPrivateBroadcast(CScheduler& scheduler)
{
    const std::vector<CTransactionRef> stale{m_private_broadcast.GetStale()};
    if (!stale.empty()) {
        size_t granted{0};
        for (const CTransactionRef& tx : stale) {
            // cs_main for the test acceptance only: the store has its own lock.
            const MempoolAcceptResult result{[&] {
                MainLock lock{cs_main};
                return SubmitTransaction(m_chainman, tx, /*test_accept=*/true);
            }()};
            if (result.m_result_type != MempoolAcceptResult::ResultType::VALID) {
                LogAtDebug(KzLog::PRIVATEBROADCAST, "Giving up broadcast attempts for txid=%s wtxid=%s: %s",
                           tx->GetHash().ToReversedHex(), tx->GetWitnessHash().ToReversedHex(),
                           result.m_state.Describe());
                m_private_broadcast.MarkDone(tx);
            } else if (m_private_broadcast.AllowReattempt(tx)) {
                LogAtDebug(KzLog::PRIVATEBROADCAST, "Reattempting broadcast of stale txid=%s wtxid=%s",
                           tx->GetHash().ToReversedHex(), tx->GetWitnessHash().ToReversedHex());
                ++granted;
            }
        }
        m_connman.AddPrivateBroadcastPending(granted);
    }
    const std::chrono::milliseconds spread{
        static_cast<int64_t>(FastRandomContext{}.UniformBelow(PRIVATE_BROADCAST_REATTEMPT_SPREAD_MS))};
    scheduler.scheduleAfter([this, &scheduler] { ReattemptPrivateBroadcast(scheduler); },
                            PRIVATE_BROADCAST_REATTEMPT_INTERVAL + spread);
}

std::vector<PrivateBroadcastQueue::PrivateBroadcastInfo> PeerManagerImpl::GetPrivateBroadcastQueue() const
{
    return m_private_broadcast.GetInfo();
}

std::vector<CTransactionRef> PeerManagerImpl::AbortPrivateBroadcast(const uint256& id)
{
    // Done transactions are not in the snapshot: they cannot be aborted.
    std::vector<CTransactionRef> removed;
    size_t unused_requests{0};
    for (const PrivateBroadcastQueue::PrivateBroadcastInfo& entry : m_private_broadcast.GetInfo()) {
        if (entry.tx->GetHash().ToUint256() != id && entry.tx->GetWitnessHash().ToUint256() != id) continue;
        if (const std::optional<uint64_t> left{m_private_broadcast.Remove(entry.tx)}) {
            removed.push_back(entry.tx);
            unused_requests += *left;
        }
    }
    m_connman.TakePrivateBroadcastPending(unused_requests);
    return removed;
}
