/*
 * Keeps, for every queued transaction, a list of send records and derives the rest from it: the
 * list's length is the number of attempts used, and priority and staleness are computed on demand.
 * Schedule adds an entry, PickForPeer appends a record for a new connection, and the confirmation
 * and closing calls find that record again by node id. GetStale and AllowReattempt let a caller
 * grant a stuck transaction one more attempt at a time, until MarkDone or the attempt limit ends
 * that. The public methods take m_mutex themselves; the private helpers expect it to be held.
 */
#include <node/p2p/private_broadcast.h>

#include <crypto/bytes/common.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <tuple>

namespace {

/** How much a transaction has been sent so far; smaller goes first. */
struct SendPriority
{
    size_t num_picked{0};
    // The default is the clock's epoch, so "not yet" compares as longest ago.
    NodeClock::time_point last_picked{};
    size_t num_confirmed{0};
    NodeClock::time_point last_confirmed{};

    /** Fewer picks, then fewer confirmations, then picked longer ago, then
     *  confirmed longer ago. */
    bool operator<(const SendPriority& other) const
    {
        // With equal picks, 0 confirmations go before 1. But 2 picks with 2 confirmations still go
        // before 3 picks with none, as picks are compared first.
        return std::tie(num_picked, num_confirmed, last_picked, last_confirmed) <
               std::tie(other.num_picked, other.num_confirmed, other.last_picked, other.last_confirmed);
    }
};

// A template because SendRecord is private to the queue and cannot be named here.
template<typename Records> SendPriority ComputeSendPriority(const Records& sends)
{
    SendPriority p;
    p.num_picked = sends.size();
    for (const auto& send : sends) {
        p.last_picked = std::max(p.last_picked, send.m_picked);
        if (send.m_confirmed) {
            ++p.num_confirmed;
            p.last_confirmed = std::max(p.last_confirmed, *send.m_confirmed);
        }
    }
    return p;
}

} // namespace

size_t PrivateBroadcastQueue::WtxidHasher::operator()(const CTransactionRef& tx) const noexcept
{
    // A wtxid is itself a hash, so eight of its bytes spread well without further mixing.
    return static_cast<size_t>(ReadLE64(tx->GetWitnessHash().data()));
}

bool PrivateBroadcastQueue::HasAttemptsLeft(const QueuedTx& entry) const
{
    // The allowance grows, the limit is fixed. With allowance 3 and limit 10 the third send is the
    // last for now; with limit 2 it is the second.
    return entry.m_sends.size() < std::min(entry.m_allowance, m_attempt_limit);
}

// Scans every record. PickForPeer refuses a node that already has one, so at most one matches and
// the map's order does not matter. The returned pointer holds only until that entry's m_sends
// changes.
PrivateBroadcastQueue::Entries::iterator PrivateBroadcastQueue::FindSend(NodeId node, SendRecord*& record)
{
    for (auto it{m_entries.begin()}; it != m_entries.end(); ++it) {
        for (SendRecord& send : it->second.m_sends) {
            if (send.m_nodeid == node) {
                record = &send;
                return it;
            }
        }
    }
    record = nullptr;
    return m_entries.end();
}

PrivateBroadcastQueue::ScheduleResult PrivateBroadcastQueue::Schedule(const CTransactionRef& tx)
{
    LockGuard lock{m_mutex};
    // Finished entries make room: done, nothing left to send, no connection
    // still open that might report on them.
    std::erase_if(m_entries, [&](const auto& item) {
        const QueuedTx& entry{item.second};
        return entry.m_done && !HasAttemptsLeft(entry) &&
               std::all_of(entry.m_sends.begin(), entry.m_sends.end(),
                           [](const SendRecord& s) { return s.m_closed; });
    });

    const auto now{NodeClock::now()};
    // The sweep above may just have removed this very transaction; it is then queued like a new
    // one.
    if (const auto it{m_entries.find(tx)}; it != m_entries.end()) {
        QueuedTx& entry{it->second};
        // Compares with the limit, not the allowance: with 3 of 3 allowed sends used and a limit
        // of 10, the answer is AlreadyScheduled, and more attempts come only through
        // AllowReattempt.
        if (entry.m_sends.size() < m_attempt_limit) return ScheduleResult::AlreadyScheduled;
        // Every attempt was spent: start over.
        entry = QueuedTx{now, {}, INITIAL_ALLOWANCE, false};
        return ScheduleResult::Scheduled;
    }
    // Only a new entry needs room; starting over reuses its slot.
    if (m_entries.size() >= m_capacity) return ScheduleResult::QueueFull;
    m_entries.emplace(tx, QueuedTx{now, {}, INITIAL_ALLOWANCE, false});
    return ScheduleResult::Scheduled;
}

std::optional<uint64_t> PrivateBroadcastQueue::Remove(const CTransactionRef& tx)
{
    LockGuard lock{m_mutex};
    const auto it{m_entries.find(tx)};
    if (it == m_entries.end()) return std::nullopt;
    const uint64_t allowed{std::min(it->second.m_allowance, m_attempt_limit)};
    const uint64_t used{it->second.m_sends.size()};
    m_entries.erase(it);
    // The values are unsigned, so the comparison guards against wrapping below zero.
    return allowed > used ? allowed - used : 0;
}

std::optional<CTransactionRef> PrivateBroadcastQueue::PickForPeer(NodeId node, const CService& address)
{
    LockGuard lock{m_mutex};
    SendRecord* existing;
    if (FindSend(node, existing) != m_entries.end()) return std::nullopt;

    QueuedTx* chosen{nullptr};
    CTransactionRef chosen_tx;
    SendPriority chosen_priority;
    for (auto& [tx, entry] : m_entries) {
        if (!HasAttemptsLeft(entry)) continue;
        const SendPriority priority{ComputeSendPriority(entry.m_sends)};
        // The strict comparison keeps the first of equal candidates, in the map's unspecified
        // order.
        if (!chosen || priority < chosen_priority) {
            chosen = &entry;
            chosen_tx = tx;
            chosen_priority = priority;
        }
    }
    if (!chosen) return std::nullopt;
    // The attempt is charged on picking, so a connection that fails before delivery still uses one
    // up.
    chosen->m_sends.push_back(SendRecord{node, address, NodeClock::now(), std::nullopt, false});
    return chosen_tx;
}

std::optional<CTransactionRef> PrivateBroadcastQueue::GetPickedForPeer(NodeId node) const
{
    LockGuard lock{m_mutex};
    SendRecord* record;
    // The cast lets a const method share FindSend; nothing is modified through the result.
    const auto it{const_cast<PrivateBroadcastQueue*>(this)->FindSend(node, record)};
    if (it == m_entries.end()) return std::nullopt;
    return it->first;
}

void PrivateBroadcastQueue::MarkReceptionConfirmed(NodeId node)
{
    LockGuard lock{m_mutex};
    SendRecord* send;
    // An unknown node is ignored, which covers a transaction removed in the meantime.
    if (FindSend(node, send) != m_entries.end()) send->m_confirmed = NodeClock::now();
}

void PrivateBroadcastQueue::MarkConnectionClosed(NodeId node)
{
    LockGuard lock{m_mutex};
    SendRecord* send;
    // Schedule does not sweep an entry while one of its records is still open.
    if (FindSend(node, send) != m_entries.end()) send->m_closed = true;
}

bool PrivateBroadcastQueue::HasPendingAttempts() const
{
    LockGuard lock{m_mutex};
    // Done entries count too, as their remaining attempts are still used.
    return std::any_of(m_entries.begin(), m_entries.end(),
                       [&](const auto& item) { return HasAttemptsLeft(item.second); });
}

std::vector<CTransactionRef> PrivateBroadcastQueue::GetStale() const
{
    LockGuard lock{m_mutex};
    const auto now{NodeClock::now()};
    std::vector<CTransactionRef> stale;
    for (const auto& [tx, entry] : m_entries) {
        // At the limit AllowReattempt could grant nothing more, so reporting the transaction would
        // be pointless.
        if (entry.m_done || entry.m_allowance >= m_attempt_limit) continue;
        const SendPriority priority{ComputeSendPriority(entry.m_sends)};
        // Added at second 0 and unconfirmed, it is stale after second 300; last confirmed at
        // second 200, after second 260.
        const bool is_stale{priority.num_confirmed == 0
                                ? entry.m_time_added + STALE_UNCONFIRMED < now
                                : priority.last_confirmed + STALE_AFTER_CONFIRMATION < now};
        if (is_stale) stale.push_back(tx);
    }
    return stale;
}

bool PrivateBroadcastQueue::MarkDone(const CTransactionRef& tx)
{
    LockGuard lock{m_mutex};
    const auto it{m_entries.find(tx)};
    if (it == m_entries.end()) return false;
    it->second.m_done = true;
    return true;
}

bool PrivateBroadcastQueue::AllowReattempt(const CTransactionRef& tx)
{
    LockGuard lock{m_mutex};
    const auto it{m_entries.find(tx)};
    if (it == m_entries.end() || it->second.m_done) return false;
    // Extra attempts do not pile up: with limit 5, allowance 3 becomes 4 only after the third
    // send, and 5 is final.
    if (HasAttemptsLeft(it->second) || it->second.m_allowance >= m_attempt_limit) return false;
    ++it->second.m_allowance;
    return true;
}

std::vector<PrivateBroadcastQueue::PrivateBroadcastInfo> PrivateBroadcastQueue::GetInfo() const
{
    LockGuard lock{m_mutex};
    std::vector<PrivateBroadcastInfo> out;
    for (const auto& [tx, entry] : m_entries) {
        if (entry.m_done) continue;
        // The remaining attempts are counted up to the hard limit, not the current allowance: 3
        // sends with limit 10 show 7.
        PrivateBroadcastInfo info{
            tx,
            entry.m_time_added,
            m_attempt_limit > entry.m_sends.size() ? m_attempt_limit - entry.m_sends.size() : 0,
            {}};
        for (const SendRecord& send : entry.m_sends) {
            info.peers.push_back(PeerSendInfo{send.m_address, send.m_picked, send.m_confirmed});
        }
        out.push_back(std::move(info));
    }
    return out;
}
