/*
 * Decides for each announced transaction whether to fetch it, and what to do once it arrives or
 * fails. An announcement passes the known-transaction checks and waits in the request tracker
 * until its delay is over; it is then requested, and the reply leads to validation alone, to a
 * parent and child package, or to nothing. The outcome of validation feeds back into three rolling
 * filters, the orphanage and the tracker, which later announcements are checked against. Blocks
 * and tip changes update or reset the same state. The public class at the end only forwards to the
 * implementation class, which holds all of it.
 */
#include <node/p2p/txdownloadman.h>

#include <common/bloom/bloom.h>
#include <common/policy/packages.h>
#include <node/mempool/txmempool.h>
#include <node/p2p/txrequest.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/random/random.h>
#include <util/time/time.h>

#include <algorithm>
#include <map>
#include <span>

namespace node {

namespace {

//! Both reject filters: room for this many keys at this false-positive rate.
constexpr uint32_t REJECT_FILTER_ELEMENTS{120000};
// A transaction with a witness takes two keys, its txid and its wtxid, so 48000 keys may cover as
// few as 24000 transactions.
constexpr uint32_t CONFIRMED_FILTER_ELEMENTS{48000};
// A false positive makes a transaction nobody rejected or confirmed look known, so it is not
// fetched while the filter keeps that state; at one in a million this is accepted.
constexpr double FILTER_FP_RATE{0.000001};

// The span does not own the bytes: the hash must live until the filter call ends, which a
// temporary in the same expression does.
std::span<const unsigned char> Key(const uint256& hash) { return {hash.data(), 32}; }

//! Creates the filter on first use.
RollingBloomFilter& Lazy(std::unique_ptr<RollingBloomFilter>& filter, uint32_t elements)
{
    // The element count matters only on the call that creates the filter; later calls return the
    // existing one unchanged.
    if (!filter) filter = std::make_unique<RollingBloomFilter>(elements, FILTER_FP_RATE);
    return *filter;
}

const char* KindText(const GenTxid& gtxid) { return gtxid.IsWtxid() ? "wtx" : "tx"; }

} // namespace

std::string PackageToValidate::ToString() const
{
    // Relies on the order set by the constructor: the parent and its sender come first, the child
    // and its sender last.
    const CTransactionRef& parent{m_package.front()};
    const CTransactionRef& child{m_package.back()};
    return tinyformat::FormatToString(
        "parent %s (wtxid=%s, sender=%d) + child %s (wtxid=%s, sender=%d)", parent->GetHash().ToReversedHex(),
        parent->GetWitnessHash().ToReversedHex(), m_announcers.front(), child->GetHash().ToReversedHex(),
        child->GetWitnessHash().ToReversedHex(), m_announcers.back());
}

// Holds the state behind the public manager. The three filters are kept apart because they expire
// differently: both reject filters are emptied when the tip changes, the confirmed filter when a
// block is disconnected.
class TxDownloadManagerImpl
{
public:
    explicit TxDownloadManagerImpl(const TxDownloadConfig& config)
        : m_config{config}, m_rng{config.m_deterministic}, m_orphanage{MakeTxOrphanage()},
          m_txrequest{config.m_deterministic}
    {}

    // Whether a transaction is valid can depend on the tip, for example through a lock time, so
    // old rejections must not outlive it. The confirmed filter stays, since a new tip does not
    // undo earlier confirmations.
    void OnTipChanged()
    {
        RejectsFilter().ResetWithNewTweak();
        ReconsiderableRejectsFilter().ResetWithNewTweak();
    }
    void OnBlockConnected(const std::shared_ptr<const CBlock>& block);
    // Single keys cannot be removed from a Bloom filter, so the whole filter is emptied to let the
    // disconnected block's transactions be fetched again.
    void OnBlockDisconnected() { ConfirmedFilter().ResetWithNewTweak(); }
    void OnPeerConnected(NodeId peer, const PeerDownloadTraits& traits);
    void OnPeerDisconnected(NodeId peer);
    bool AddAnnouncement(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now);
    std::vector<GenTxid> GetRequestsToSend(NodeId peer, std::chrono::microseconds now);
    // A "notfound" counts as an answer, just like a delivery: it makes the same tracker call as
    // ReceivedTx.
    void OnNotFound(NodeId peer, const std::vector<GenTxid>& txhashes)
    {
        for (const GenTxid& gtxid : txhashes)
            m_txrequest.MarkResponseReceived(peer, gtxid.ToUint256());
    }
    std::pair<bool, std::optional<PackageToValidate>> ReceivedTx(NodeId peer, const CTransactionRef& ptx);
    void OnTxAccepted(const CTransactionRef& tx);
    RejectedTxTodo MempoolRejectedTx(const CTransactionRef& ptx, const TxValidationState& state, NodeId peer,
                                     bool first_time);
    // Records only the combination, by its digest. Parent and child are not rejected here, so the
    // parent can still be tried with a different child.
    void OnPackageRejected(const std::vector<CTransactionRef>& package)
    {
        ReconsiderableRejectsFilter().AddKey(Key(PackageWtxidDigest(package)));
    }
    bool HasOrphanWork(NodeId peer) const { return m_orphanage->HasTxToReconsider(peer); }
    CTransactionRef TakeOrphanToReconsider(NodeId peer) { return m_orphanage->TakeTxToReconsider(peer); }
    std::vector<OrphanEntryInfo> ListOrphans() const { return m_orphanage->ListOrphans(); }
    void AssertPeerClear(NodeId peer) const
    {
        Assert(m_txrequest.Count(peer) == 0);
        Assert(m_orphanage->UsageByPeer(peer) == 0);
    }
    // The wtxid-relay counter is checked as well, which reveals a connect that was not matched by
    // a disconnect.
    void AssertAllClear() const
    {
        Assert(m_orphanage->TotalOrphanUsage() == 0);
        Assert(m_orphanage->CountUniqueOrphans() == 0);
        Assert(m_txrequest.Size() == 0);
        Assert(m_num_wtxid_peers == 0);
    }

private:
    TxDownloadConfig m_config;
    FastRandomContext m_rng;
    std::unique_ptr<TxOrphanage> m_orphanage;
    TxRequestTracker m_txrequest;
    // Txids and wtxids share this filter, so a lookup by either kind of hash can hit. Null until
    // first used, even if that use is a lookup.
    std::unique_ptr<RollingBloomFilter> m_recent_rejects;
    // Holds wtxids of transactions that failed for a reason a package can overcome, and digests of
    // packages that failed.
    std::unique_ptr<RollingBloomFilter> m_recent_reconsiderable_rejects;
    std::unique_ptr<RollingBloomFilter> m_recent_confirmed;
    std::map<NodeId, PeerDownloadTraits> m_peers;
    // Equals the number of entries in m_peers with m_is_wtxid_relay set; it spares
    // AnnouncementDelay a walk over the peers.
    uint32_t m_num_wtxid_peers{0};

    RollingBloomFilter& RejectsFilter() { return Lazy(m_recent_rejects, REJECT_FILTER_ELEMENTS); }
    RollingBloomFilter& ReconsiderableRejectsFilter()
    {
        return Lazy(m_recent_reconsiderable_rejects, REJECT_FILTER_ELEMENTS);
    }
    RollingBloomFilter& ConfirmedFilter() { return Lazy(m_recent_confirmed, CONFIRMED_FILTER_ELEMENTS); }

    // With include_reconsiderable false, a transaction that failed only on its own fee does not
    // count as known, so it can still be fetched or received as the parent of a package. Only a
    // fresh announcement passes true.
    bool AlreadyKnown(const GenTxid& gtxid, bool include_reconsiderable);
    //! The extra wait before a peer's announcement may be requested.
    std::chrono::microseconds AnnouncementDelay(const PeerDownloadTraits& traits, NodeId peer,
                                                bool by_txid) const;
    // True when the peer was accepted as a source for the orphan and the parents were scheduled.
    // The caller must then record the peer as an announcer of the orphan, since this method does
    // not.
    bool MaybeAddOrphanResolutionCandidate(const std::vector<Txid>& parents, const Wtxid& wtxid, NodeId peer,
                                           std::chrono::microseconds now);
    std::optional<PackageToValidate> FindParentChildPackage(const CTransactionRef& parent, NodeId peer);
    //! The parents not known yet, in the given order.
    std::vector<Txid> UnknownParents(std::vector<Txid> parents);
    // Peers may have announced the transaction under either id, so both are dropped.
    void ForgetTx(const CTransaction& tx)
    {
        m_txrequest.ForgetTxHash(tx.GetHash().ToUint256());
        m_txrequest.ForgetTxHash(tx.GetWitnessHash().ToUint256());
    }
};

//! The prevout txids of all inputs, ascending, without repeats.
static std::vector<Txid> UniqueParentTxids(const CTransaction& tx)
{
    std::vector<Txid> parents;
    parents.reserve(tx.vin.size());
    for (const CTxIn& in : tx.vin)
        parents.push_back(in.prevout.hash);
    // std::unique removes only adjacent repeats, so the sort must come first. Inputs spending B:0,
    // A:1 and B:2 give A, B.
    std::ranges::sort(parents);
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
    return parents;
}

bool TxDownloadManagerImpl::AlreadyKnown(const GenTxid& gtxid, bool include_reconsiderable)
{
    const uint256& hash{gtxid.ToUint256()};
    // Looked up as a wtxid whatever the kind: a txid then finds exactly the
    // orphans without witness, never one that merely shares the txid.
    if (m_orphanage->HasOrphan(Wtxid::FromUint256(hash))) return true;
    if (include_reconsiderable && ReconsiderableRejectsFilter().HasKey(Key(hash))) return true;
    if (ConfirmedFilter().HasKey(Key(hash))) return true;
    if (RejectsFilter().HasKey(Key(hash))) return true;
    return gtxid.IsWtxid() ? m_config.m_mempool.exists(Wtxid::FromUint256(hash))
                           : m_config.m_mempool.exists(Txid::FromUint256(hash));
}

std::vector<Txid> TxDownloadManagerImpl::UnknownParents(std::vector<Txid> parents)
{
    // Passing false keeps a parent that failed only for its fee in the list, so that it is fetched
    // again and can be tried together with this orphan.
    std::erase_if(parents, [&](const Txid& parent) { return AlreadyKnown(GenTxid{parent}, false); });
    return parents;
}

std::chrono::microseconds TxDownloadManagerImpl::AnnouncementDelay(const PeerDownloadTraits& traits,
                                                                   NodeId peer, bool by_txid) const
{
    // The waits add up: a non-preferred peer with 100 requests in flight that announces by txid
    // while wtxid-relay peers exist waits 2 + 2 + 2 = 6 seconds.
    std::chrono::microseconds delay{0};
    if (!traits.m_is_preferred) delay += NONPREF_PEER_TX_DELAY;
    if (by_txid && m_num_wtxid_peers != 0) delay += TXID_RELAY_DELAY;
    const bool overloaded{!traits.m_has_relay_permission &&
                          m_txrequest.CountRequested(peer) >= MAX_PEER_TX_REQUEST_IN_FLIGHT};
    if (overloaded) delay += OVERLOADED_PEER_TX_DELAY;
    return delay;
}

bool TxDownloadManagerImpl::AddAnnouncement(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now)
{
    // A peer announcing an orphan already held can probably supply its parents too, so it becomes
    // another source for them. This needs a wtxid, because a txid does not tell which witness the
    // peer has. The orphan itself is known either way, hence true even when the peer is not taken
    // on.
    if (gtxid.IsWtxid()) {
        const Wtxid wtxid{Wtxid::FromUint256(gtxid.ToUint256())};
        if (const CTransactionRef orphan{m_orphanage->FindOrphan(wtxid)}) {
            const std::vector<Txid> parents{UnknownParents(UniqueParentTxids(*orphan))};
            if (!parents.empty() && MaybeAddOrphanResolutionCandidate(parents, wtxid, peer, now)) {
                m_orphanage->AddAnnouncer(wtxid, peer);
            }
            return true;
        }
    }
    // Here reconsiderable rejects count as known: announced by itself, such a transaction would
    // just fail again.
    if (AlreadyKnown(gtxid, true)) return true;
    const auto it{m_peers.find(peer)};
    // False means only that the transaction is not known; an unregistered peer or one at its limit
    // gets the same answer although nothing was scheduled.
    if (it == m_peers.end()) return false;
    const PeerDownloadTraits& traits{it->second};
    if (!traits.m_has_relay_permission && m_txrequest.Count(peer) >= MAX_PEER_TX_ANNOUNCEMENTS) return false;
    const auto delay{AnnouncementDelay(traits, peer, !gtxid.IsWtxid())};
    // The last argument is the earliest time at which the transaction may be requested from this
    // peer.
    m_txrequest.AddAnnouncement(peer, gtxid, traits.m_is_preferred, now + delay);
    return false;
}

bool TxDownloadManagerImpl::MaybeAddOrphanResolutionCandidate(const std::vector<Txid>& parents,
                                                              const Wtxid& wtxid, NodeId peer,
                                                              std::chrono::microseconds now)
{
    const auto it{m_peers.find(peer)};
    // A peer already listed for this orphan is turned away, so its parents are not scheduled a
    // second time.
    if (it == m_peers.end() || m_orphanage->HasAnnouncement(wtxid, peer)) return false;
    const PeerDownloadTraits& traits{it->second};
    // The parents are taken all together or not at all. With 4998 announcements tracked, two
    // parents still fit (5000) but three do not.
    if (!traits.m_has_relay_permission &&
        m_txrequest.Count(peer) + parents.size() > MAX_PEER_TX_ANNOUNCEMENTS) {
        return false;
    }
    // Parents are always requested by txid.
    const auto delay{AnnouncementDelay(traits, peer, true)};
    for (const Txid& parent : parents) {
        m_txrequest.AddAnnouncement(peer, GenTxid{parent}, traits.m_is_preferred, now + delay);
    }
    LogAtDebug(KzLog::TXPACKAGES, "added peer=%d as a candidate for resolving orphan %s\n", peer,
               wtxid.ToReversedHex());
    return true;
}

std::vector<GenTxid> TxDownloadManagerImpl::GetRequestsToSend(NodeId peer, std::chrono::microseconds now)
{
    std::vector<std::pair<NodeId, GenTxid>> expired;
    const std::vector<GenTxid> requestable{m_txrequest.GetRequestable(peer, now, &expired)};
    // Expired requests are only logged here; the tracker reported them while looking for
    // requestable ones.
    for (const auto& [expired_peer, gtxid] : expired) {
        LogAtDebug(KzLog::NET, "timeout of inflight %s %s from peer=%d\n", KindText(gtxid),
                   gtxid.ToUint256().ToReversedHex(), expired_peer);
    }
    std::vector<GenTxid> requests;
    for (const GenTxid& gtxid : requestable) {
        // The transaction may have arrived or been rejected during its delay, so it is checked
        // once more. Reconsiderable rejects pass, because a low-fee parent has to be downloaded
        // again to form a package.
        if (AlreadyKnown(gtxid, false)) {
            m_txrequest.ForgetTxHash(gtxid.ToUint256());
            continue;
        }
        LogAtDebug(KzLog::NET, "Requesting %s %s peer=%d\n", KindText(gtxid),
                   gtxid.ToUint256().ToReversedHex(), peer);
        requests.push_back(gtxid);
        // Must follow each request handed out; the expiry lies 60 seconds ahead.
        m_txrequest.MarkRequested(peer, gtxid.ToUint256(), now + GETDATA_TX_INTERVAL);
    }
    return requests;
}

std::pair<bool, std::optional<PackageToValidate>>
TxDownloadManagerImpl::ReceivedTx(NodeId peer, const CTransactionRef& ptx)
{
    const Txid& txid{ptx->GetHash()};
    const Wtxid& wtxid{ptx->GetWitnessHash()};
    // The request may have gone out under either id, so both are answered. Without a witness the
    // two hashes are equal and one call is enough.
    m_txrequest.MarkResponseReceived(peer, txid.ToUint256());
    if (ptx->HasWitness()) m_txrequest.MarkResponseReceived(peer, wtxid.ToUint256());
    // Reconsiderable rejects are left out so that they reach the next check, where a child may
    // rescue them. In both of these cases the first value is false: the transaction is not
    // validated alone.
    if (AlreadyKnown(GenTxid{wtxid}, false)) return {false, std::nullopt};
    if (ReconsiderableRejectsFilter().HasKey(Key(wtxid.ToUint256()))) {
        LogAtDebug(KzLog::TXPACKAGES,
                   "found tx %s (wtxid=%s) in reconsiderable rejects, looking for child in orphanage\n",
                   txid.ToReversedHex(), wtxid.ToReversedHex());
        return {false, FindParentChildPackage(ptx, peer)};
    }
    return {true, std::nullopt};
}

std::optional<PackageToValidate> TxDownloadManagerImpl::FindParentChildPackage(const CTransactionRef& parent,
                                                                               NodeId peer)
{
    // Only orphans from the same peer are tried, which is why that peer is given as sender of both
    // transactions. The first child that passes both checks is used.
    for (const CTransactionRef& child : m_orphanage->ChildrenFromPeer(parent, peer)) {
        PackageToValidate package{parent, child, peer, peer};
        if (ReconsiderableRejectsFilter().HasKey(Key(PackageWtxidDigest(package.m_package)))) continue;
        // The child is looked up by txid, which is in the filter when the failure did not depend
        // on the witness, or when the child has none.
        if (RejectsFilter().HasKey(Key(child->GetHash().ToUint256()))) continue;
        return package;
    }
    return std::nullopt;
}

// Accepting a transaction may complete orphans that spend it, so they are queued for another try.
// It may have been an orphan itself, and is then removed from the orphanage.
void TxDownloadManagerImpl::OnTxAccepted(const CTransactionRef& tx)
{
    ForgetTx(*tx);
    m_orphanage->AddChildrenToWorkSet(*tx, m_rng);
    m_orphanage->EraseOrphan(tx->GetWitnessHash());
}

// Sorts a failure into four outcomes: missing inputs may make it an orphan, a stripped witness is
// not remembered, a fee failure stays open to packages, and other failures are rejected. Except
// for missing inputs, each path ends by removing the transaction from the orphanage.
RejectedTxTodo TxDownloadManagerImpl::MempoolRejectedTx(const CTransactionRef& ptx,
                                                        const TxValidationState& state, NodeId peer,
                                                        bool first_time)
{
    const CTransaction& tx{*ptx};
    const Txid& txid{tx.GetHash()};
    const Wtxid& wtxid{tx.GetWitnessHash()};
    RejectedTxTodo todo;
    todo.m_add_to_extra_pool = first_time;

    switch (state.GetResult()) {
    case TxValidationResult::TX_INPUTS_MISSING: {
        // A retried orphan that still lacks inputs stays as it is; its parents were dealt with
        // when it first arrived.
        if (!first_time) return {};
        if (RejectsFilter().HasKey(Key(wtxid.ToUint256()))) return todo;
        const std::vector<Txid> parents{UniqueParentTxids(tx)};
        // One parent that failed only for its fee rate may still come in a
        // package; a second such parent, or any rejected one, rejects the orphan.
        bool rejected{false};
        bool tolerated_one{false};
        for (const Txid& parent : parents) {
            if (RejectsFilter().HasKey(Key(parent.ToUint256()))) {
                rejected = true;
            } else if (ReconsiderableRejectsFilter().HasKey(Key(parent.ToUint256())) &&
                       !m_config.m_mempool.exists(parent)) {
                // Reads tolerated_one before the next line sets it, so the order matters. With two
                // low-fee parents, the first leaves rejected false and the second makes it true. A
                // parent that has since entered the mempool is not counted.
                rejected = tolerated_one;
                tolerated_one = true;
            }
            if (rejected) break;
        }
        if (rejected) {
            LogAtDebug(KzLog::MEMPOOL, "not keeping orphan with rejected parents %s (wtxid=%s)\n",
                       txid.ToReversedHex(), wtxid.ToReversedHex());
            // The txid commits to the inputs, so every witness variant has the same rejected
            // parents; both ids are therefore blocked.
            RejectsFilter().AddKey(Key(txid.ToUint256()));
            RejectsFilter().AddKey(Key(wtxid.ToUint256()));
            ForgetTx(tx);
            return todo;
        }
        std::vector<Txid> missing{UnknownParents(parents)};
        const auto now{
            std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch())};
        // Must be asked before the loop below, which may add this very orphan.
        todo.m_add_to_extra_pool = !m_orphanage->HasOrphan(wtxid);
        std::vector<NodeId> candidates{peer};
        // Other peers that announced the orphan are also candidates for its parents. They must be
        // read before ForgetTx below erases those announcements.
        m_txrequest.GetAnnouncingPeers(txid.ToUint256(), candidates);
        if (tx.HasWitness()) m_txrequest.GetAnnouncingPeers(wtxid.ToUint256(), candidates);
        for (const NodeId candidate : candidates) {
            // The orphan is stored under each candidate that was accepted, so one peer leaving
            // need not lose it while others remain.
            if (MaybeAddOrphanResolutionCandidate(missing, wtxid, candidate, now))
                m_orphanage->AddTx(ptx, candidate);
        }
        // The orphan has been downloaded, so its own announcements end; the parents are tracked
        // under their own txids and are not affected.
        ForgetTx(tx);
        todo.m_missing_parents = std::move(missing);
        return todo;
    }
    // Without its witness the transaction's wtxid equals its txid. Putting that hash in a filter
    // would also block the complete transaction when it is announced by txid, so nothing is
    // recorded.
    case TxValidationResult::TX_NO_WITNESS:
        todo.m_add_to_extra_pool = false;
        break;
    default:
        if (state.GetResult() == TxValidationResult::TX_FEE_RETRYABLE) {
            // Kept out of the ordinary reject filter, since AlreadyKnown would then hide the
            // transaction even from package attempts.
            ReconsiderableRejectsFilter().AddKey(Key(wtxid.ToUint256()));
            // A transaction from the orphanage or a package attempt does not start another package
            // search here.
            if (first_time) {
                LogAtDebug(KzLog::TXPACKAGES,
                           "tx %s (wtxid=%s) failed but reconsiderable, looking for child in orphanage\n",
                           txid.ToReversedHex(), wtxid.ToReversedHex());
                todo.m_package_candidate = FindParentChildPackage(ptx, peer);
            }
        } else {
            RejectsFilter().AddKey(Key(wtxid.ToUint256()));
        }
        // Only the wtxid is forgotten: a different witness under the same txid might still be
        // valid, so txid announcements stay.
        m_txrequest.ForgetTxHash(wtxid.ToUint256());
        // Whether the spent outputs are standard does not depend on the witness, so the txid is
        // blocked as well and no other witness is fetched. Without a witness the key was already
        // added above.
        if (state.GetResult() == TxValidationResult::TX_NONSTANDARD_INPUTS && tx.HasWitness()) {
            RejectsFilter().AddKey(Key(txid.ToUint256()));
            m_txrequest.ForgetTxHash(txid.ToUint256());
        }
        break;
    }
    if (m_orphanage->EraseOrphan(wtxid)) {
        LogAtDebug(KzLog::TXPACKAGES, "   removed orphan tx %s (wtxid=%s)\n", txid.ToReversedHex(),
                   wtxid.ToReversedHex());
    }
    return todo;
}

void TxDownloadManagerImpl::OnBlockConnected(const std::shared_ptr<const CBlock>& block)
{
    // Comes before the loop so that the loop wakes only orphans the block did not already settle.
    m_orphanage->EraseForBlock(*block);
    for (const CTransactionRef& ptx : block->vtx) {
        m_orphanage->AddChildrenToWorkSet(*ptx, m_rng);
        // Later announcements may use either id, so both are remembered; without a witness they
        // are the same key.
        ConfirmedFilter().AddKey(Key(ptx->GetHash().ToUint256()));
        if (ptx->HasWitness()) ConfirmedFilter().AddKey(Key(ptx->GetWitnessHash().ToUint256()));
        ForgetTx(*ptx);
    }
}

void TxDownloadManagerImpl::OnPeerConnected(NodeId peer, const PeerDownloadTraits& traits)
{
    // A repeated connect keeps the first traits and must not raise the counter again, as
    // disconnecting lowers it only once.
    if (!m_peers.emplace(peer, traits).second) return;
    if (traits.m_is_wtxid_relay) ++m_num_wtxid_peers;
}

void TxDownloadManagerImpl::OnPeerDisconnected(NodeId peer)
{
    // Orphans and requests are dropped even when the peer is not in m_peers.
    m_orphanage->EraseForPeer(peer);
    m_txrequest.RemovePeer(peer);
    const auto it{m_peers.find(peer)};
    if (it == m_peers.end()) return;
    // The flag is read before the entry is erased, as the iterator is invalid afterwards.
    if (it->second.m_is_wtxid_relay) --m_num_wtxid_peers;
    m_peers.erase(it);
}

TxDownloadManager::TxDownloadManager(const TxDownloadConfig& config)
    : m_impl{std::make_unique<TxDownloadManagerImpl>(config)}
{}
// Defined here because unique_ptr needs the complete implementation class to delete it, and the
// header only declares that class.
TxDownloadManager::~TxDownloadManager() = default;

void TxDownloadManager::OnTipChanged() { m_impl->OnTipChanged(); }
void TxDownloadManager::OnBlockConnected(const std::shared_ptr<const CBlock>& block)
{
    m_impl->OnBlockConnected(block);
}
void TxDownloadManager::OnBlockDisconnected() { m_impl->OnBlockDisconnected(); }
void TxDownloadManager::OnPeerConnected(NodeId peer, const PeerDownloadTraits& traits)
{
    m_impl->OnPeerConnected(peer, traits);
}
void TxDownloadManager::OnPeerDisconnected(NodeId peer) { m_impl->OnPeerDisconnected(peer); }
bool TxDownloadManager::AddAnnouncement(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now)
{
    return m_impl->AddAnnouncement(peer, gtxid, now);
}
std::vector<GenTxid> TxDownloadManager::GetRequestsToSend(NodeId peer, std::chrono::microseconds now)
{
    return m_impl->GetRequestsToSend(peer, now);
}
void TxDownloadManager::OnNotFound(NodeId peer, const std::vector<GenTxid>& txhashes)
{
    m_impl->OnNotFound(peer, txhashes);
}
std::pair<bool, std::optional<PackageToValidate>> TxDownloadManager::ReceivedTx(NodeId peer,
                                                                                const CTransactionRef& ptx)
{
    return m_impl->ReceivedTx(peer, ptx);
}
void TxDownloadManager::OnTxAccepted(const CTransactionRef& tx) { m_impl->OnTxAccepted(tx); }
RejectedTxTodo TxDownloadManager::MempoolRejectedTx(const CTransactionRef& ptx,
                                                    const TxValidationState& state, NodeId peer,
                                                    bool first_time)
{
    return m_impl->MempoolRejectedTx(ptx, state, peer, first_time);
}
void TxDownloadManager::OnPackageRejected(const std::vector<CTransactionRef>& package)
{
    m_impl->OnPackageRejected(package);
}
bool TxDownloadManager::HasOrphanWork(NodeId peer) const { return m_impl->HasOrphanWork(peer); }
CTransactionRef TxDownloadManager::TakeOrphanToReconsider(NodeId peer)
{
    return m_impl->TakeOrphanToReconsider(peer);
}
std::vector<OrphanEntryInfo> TxDownloadManager::ListOrphans() const { return m_impl->ListOrphans(); }
void TxDownloadManager::AssertPeerClear(NodeId peer) const { m_impl->AssertPeerClear(peer); }
void TxDownloadManager::AssertAllClear() const { m_impl->AssertAllClear(); }

} // namespace node
