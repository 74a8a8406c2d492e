/*
 * Stores orphan announcements in one container with two orderings, by peer and by wtxid, and keeps
 * running totals beside it so that limit checks need no scan. InsertAnnouncement is the single way
 * in and EraseAnnouncement the single way out; the per-peer charges, deduplicated totals and
 * lookup indexes must stay in step with both. Public methods that change which announcements are
 * held finish with LimitOrphans, which evicts until the global limits hold again.
 * AddChildrenToWorkSet finds children through the outpoint index and flags one announcement of
 * each, and TakeTxToReconsider clears that flag.
 */
#include <node/p2p/txorphanage.h>

#include <common/policy/policy.h>
#include <util/base/check.h>
#include <util/logging/logging.h>
#include <util/random/hasher.h>

#include <boost/multi_index/indexed_by.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include <algorithm>
#include <compare>
#include <iterator>
#include <limits>
#include <map>
#include <queue>
#include <tuple>
#include <unordered_map>

namespace node {

int32_t OrphanWeight(const CTransaction& tx) { return static_cast<int32_t>(TransactionWeight(tx)); }

namespace {

//! Inputs / 10: the part of an orphan's latency cost that grows with its size.
uint32_t InputScore(const CTransaction& tx) { return static_cast<uint32_t>(tx.vin.size() / 10); }

//! 1 for the announcement itself, plus the input score of its transaction.
uint32_t LatencyScore(const CTransaction& tx) { return 1 + InputScore(tx); }

// One row of the container. After insertion only m_reconsider is modified, which moves the row
// within the by-peer index.
struct OrphanAnnouncement
{
    CTransactionRef m_tx;
    NodeId m_announcer;
    // Taken from a counter that only grows, so a lower value means an older announcement and no
    // two rows share one.
    uint64_t m_sequence;
    // Set on at most one announcement per wtxid. m_reconsiderable_wtxids lists the wtxids that
    // have it set, so the two must change together.
    bool m_reconsider{false};

    int32_t Weight() const { return OrphanWeight(*m_tx); }
};

// This type and ByWtxid are empty tags that select an index in get<>() and project<>().
struct ByPeer
{
};
struct ByWtxid
{
};

//! Announcer, then outside-work-set before inside, then oldest first.
struct ByPeerKey
{
    using result_type = std::tuple<NodeId, bool, uint64_t>;
    result_type operator()(const OrphanAnnouncement& a) const
    {
        // False sorts before true: if a peer has sequences 3 and 9 outside its work set and 5
        // inside, the order is 3, 9, 5. A lower_bound on {peer, true, 0} then lands on 5, the
        // oldest work-set entry.
        return {a.m_announcer, a.m_reconsider, a.m_sequence};
    }
};

// Keeps all announcers of one transaction adjacent. The uniqueness of this key is what rejects a
// second announcement of a transaction by the same peer.
struct ByWtxidKey
{
    using result_type = std::pair<Wtxid, NodeId>;
    result_type operator()(const OrphanAnnouncement& a) const
    {
        return {a.m_tx->GetWitnessHash(), a.m_announcer};
    }
};

using AnnouncementMap = boost::multi_index_container<
    OrphanAnnouncement,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<boost::multi_index::tag<ByPeer>, ByPeerKey>,
        boost::multi_index::ordered_unique<boost::multi_index::tag<ByWtxid>, ByWtxidKey>>>;

// What one peer is charged. An entry exists only while the peer has at least one announcement, so
// the size of the map is the peer count behind the limits.
struct PeerOrphanageInfo
{
    int64_t m_usage{0};
    uint32_t m_announcements{0};
    uint32_t m_latency_score{0};

    bool operator==(const PeerOrphanageInfo&) const = default;

    // EraseAnnouncement subtracts the same three amounts, so a charge added here must be given
    // back there. CheckInvariants rebuilds its totals with this method too.
    void Add(const OrphanAnnouncement& a)
    {
        m_usage += a.Weight();
        m_announcements += 1;
        m_latency_score += LatencyScore(*a.m_tx);
    }
};

//! An exact non-negative fraction; ordered by value, and of two equal values
//! the one with the larger denominator is the smaller.
struct Fraction
{
    int64_t num;
    // Must be positive, since the comparison multiplies by it without looking at its sign.
    int64_t den;

    friend std::strong_ordering operator<=>(const Fraction& a, const Fraction& b)
    {
        // Cross-multiplying avoids rounding, and 128 bits hold the product of two 64-bit values.
        // For 45/30 against 500000/404000 it compares 18180000 with 15000000, so the first is
        // larger.
        const __int128 lhs{__int128{a.num} * b.den};
        const __int128 rhs{__int128{b.num} * a.den};
        if (lhs != rhs) return lhs <=> rhs;
        // By this rule 30/30 is smaller than 1/1, so a peer exactly at its share does not exceed
        // the 1/1 threshold in LimitOrphans.
        return b.den <=> a.den;
    }
    bool AboveOne() const { return num > den; }
};

//! A peer up for eviction: the larger score (then the larger id) goes first.
struct EvictionCandidate
{
    NodeId peer;
    Fraction score;

    // std::priority_queue keeps its greatest element on top, so ascending order puts the worst
    // peer there. The id makes the choice deterministic between equal scores.
    friend bool operator<(const EvictionCandidate& a, const EvictionCandidate& b)
    {
        const auto order{a.score <=> b.score};
        if (order != 0) return order < 0;
        return a.peer < b.peer;
    }
};

class TxOrphanageImpl final : public TxOrphanage
{
public:
    TxOrphanageImpl(uint32_t max_global_latency_score, int64_t max_peer_memory)
        : m_global_latency_limit{max_global_latency_score}, m_max_peer_memory{max_peer_memory}
    {}

    bool AddTx(const CTransactionRef& tx, NodeId peer) override;
    bool AddAnnouncer(const Wtxid& wtxid, NodeId peer) override;
    CTransactionRef FindOrphan(const Wtxid& wtxid) const override;
    bool HasOrphan(const Wtxid& wtxid) const override { return FirstOf(wtxid) != nullptr; }
    bool HasAnnouncement(const Wtxid& wtxid, NodeId peer) const override
    {
        return m_orphans.get<ByWtxid>().count(ByWtxidKey::result_type{wtxid, peer}) != 0;
    }
    CTransactionRef TakeTxToReconsider(NodeId peer) override;
    bool EraseOrphan(const Wtxid& wtxid) override;
    void EraseForPeer(NodeId peer) override;
    void EraseForBlock(const CBlock& block) override;
    std::vector<std::pair<Wtxid, NodeId>> AddChildrenToWorkSet(const CTransaction& tx,
                                                               FastRandomContext& rng) override;
    bool HasTxToReconsider(NodeId peer) const override;
    std::vector<CTransactionRef> ChildrenFromPeer(const CTransactionRef& parent, NodeId peer) const override;
    std::vector<OrphanEntryInfo> ListOrphans() const override;
    int64_t TotalOrphanUsage() const override { return m_unique_orphan_usage; }
    int64_t UsageByPeer(NodeId peer) const override;
    void CheckInvariants() const override;
    uint32_t AnnouncementCount() const override { return static_cast<uint32_t>(m_orphans.size()); }
    uint32_t CountUniqueOrphans() const override { return m_unique_orphans; }
    uint32_t PeerAnnouncementCount(NodeId peer) const override;
    uint32_t PeerLatencyScore(NodeId peer) const override;
    uint32_t GlobalLatencyScoreLimit() const override { return m_global_latency_limit; }
    // A transaction with 25 inputs announced by three peers adds 2 + 3 = 5 here, while each of the
    // three is charged 1 + 2 = 3.
    uint32_t TotalLatencyScore() const override
    {
        return static_cast<uint32_t>(m_unique_rounded_input_scores + m_orphans.size());
    }
    int64_t MaxPeerMemory() const override { return m_max_peer_memory; }
    uint32_t MaxPeerLatencyScore() const override;
    // Moves with the number of peers that have announcements. With a reserve of 404000, three
    // peers allow 1212000 and an empty orphanage 404000.
    int64_t GlobalMemoryLimit() const override
    {
        return std::max<int64_t>(1, static_cast<int64_t>(m_peer_orphanage_info.size())) * m_max_peer_memory;
    }

private:
    using PeerIter = AnnouncementMap::index<ByPeer>::type::iterator;
    using WtxidIter = AnnouncementMap::index<ByWtxid>::type::iterator;

    uint64_t m_next_sequence{0};
    AnnouncementMap m_orphans;
    const uint32_t m_global_latency_limit;
    const int64_t m_max_peer_memory;
    // This and the next two totals count each distinct transaction once: AddTx adds its share with
    // the first announcement, and EraseAnnouncement takes it back with the last.
    uint32_t m_unique_orphans{0};
    int64_t m_unique_orphan_usage{0};
    uint32_t m_unique_rounded_input_scores{0};
    // Maps each spent outpoint to the stored orphans that spend it. A key goes away with its last
    // spender, so no empty set is left behind.
    std::unordered_map<COutPoint, std::set<Wtxid>, SaltedSipHasherState> m_outpoint_to_orphan_wtxids;
    std::set<Wtxid> m_reconsiderable_wtxids;
    std::unordered_map<NodeId, PeerOrphanageInfo> m_peer_orphanage_info;

    // The result points into the container and dangles once that announcement is erased.
    const OrphanAnnouncement* FirstOf(const Wtxid& wtxid) const;
    //! Inserts a fresh announcement and charges it to its peer; false when
    //! the peer had announced the transaction already.
    bool InsertAnnouncement(const CTransactionRef& tx, NodeId peer);
    bool NeedsTrim() const;
    void LimitOrphans();
    bool EraseTxInternal(const Wtxid& wtxid);
    void EraseAnnouncement(PeerIter it);
    bool IsUniqueAnnouncement(const OrphanAnnouncement& a) const;
    Fraction EvictionScore(const PeerOrphanageInfo& info, uint32_t latency_limit) const;
};

const OrphanAnnouncement* TxOrphanageImpl::FirstOf(const Wtxid& wtxid) const
{
    const auto& index{m_orphans.get<ByWtxid>()};
    // The smallest NodeId makes lower_bound land on the wtxid's first announcement, whichever peer
    // made it. If the wtxid is absent, it lands on a later wtxid or the end, hence the check
    // below.
    const auto it{index.lower_bound(ByWtxidKey::result_type{wtxid, std::numeric_limits<NodeId>::min()})};
    if (it == index.end() || it->m_tx->GetWitnessHash() != wtxid) return nullptr;
    return &*it;
}

bool TxOrphanageImpl::InsertAnnouncement(const CTransactionRef& tx, NodeId peer)
{
    // The row must be unique in both indexes. Its sequence is fresh, so only the (wtxid,
    // announcer) key can collide, and then nothing is stored.
    const auto [it, inserted]{
        m_orphans.get<ByPeer>().insert(OrphanAnnouncement{tx, peer, m_next_sequence, false})};
    if (!inserted) return false;
    ++m_next_sequence;
    m_peer_orphanage_info[peer].Add(*it);
    return true;
}

bool TxOrphanageImpl::AddTx(const CTransactionRef& tx, NodeId peer)
{
    const Txid& txid{tx->GetHash()};
    const Wtxid& wtxid{tx->GetWitnessHash()};
    const int32_t weight{OrphanWeight(*tx)};
    // A weight of exactly 400000 is still accepted. The check comes before any state changes.
    if (weight > MAX_ORPHAN_WEIGHT) {
        LogAtDebug(KzLog::TXPACKAGES, "ignoring large orphan tx (size: %u, txid: %s, wtxid: %s)\n", weight,
                   txid.ToReversedHex(), wtxid.ToReversedHex());
        return false;
    }
    // Must be read before the insertion, after which the orphan would be found in either case.
    const bool known{HasOrphan(wtxid)};
    if (!InsertAnnouncement(tx, peer)) return false;
    // Later announcements of the same transaction skip this block; each costs the global score
    // just 1, through the size of the container.
    if (!known) {
        for (const CTxIn& in : tx->vin)
            m_outpoint_to_orphan_wtxids[in.prevout].insert(wtxid);
        ++m_unique_orphans;
        m_unique_orphan_usage += weight;
        m_unique_rounded_input_scores += InputScore(*tx);
        LogAtDebug(KzLog::TXPACKAGES, "stored orphan tx %s (wtxid=%s), weight: %u (mapsz %u outsz %u)\n",
                   txid.ToReversedHex(), wtxid.ToReversedHex(), weight, m_orphans.size(),
                   m_outpoint_to_orphan_wtxids.size());
    } else {
        LogAtDebug(KzLog::TXPACKAGES, "added peer=%d as announcer of orphan tx %s (wtxid=%s)\n", peer,
                   txid.ToReversedHex(), wtxid.ToReversedHex());
    }
    // Comes last because the trim reads the totals and the outpoint index updated above.
    LimitOrphans();
    return !known;
}

bool TxOrphanageImpl::AddAnnouncer(const Wtxid& wtxid, NodeId peer)
{
    const OrphanAnnouncement* first{FirstOf(wtxid)};
    if (first == nullptr) return false;
    // Share the stored transaction object: the copy of the reference is
    // taken before the insertion can move anything.
    const CTransactionRef tx{first->m_tx};
    if (!InsertAnnouncement(tx, peer)) return false;
    LogAtDebug(KzLog::TXPACKAGES, "added peer=%d as announcer of orphan tx %s (wtxid=%s)\n", peer,
               tx->GetHash().ToReversedHex(), wtxid.ToReversedHex());
    LimitOrphans();
    return true;
}

CTransactionRef TxOrphanageImpl::FindOrphan(const Wtxid& wtxid) const
{
    const OrphanAnnouncement* first{FirstOf(wtxid)};
    return first == nullptr ? nullptr : first->m_tx;
}

// Tells whether erasing this announcement removes the transaction altogether. Looking at both
// neighbours settles it without counting the announcers.
bool TxOrphanageImpl::IsUniqueAnnouncement(const OrphanAnnouncement& a) const
{
    // Announcements of one wtxid are neighbours in the by-wtxid index.
    const Wtxid& wtxid{a.m_tx->GetWitnessHash()};
    const auto& index{m_orphans.get<ByWtxid>()};
    // iterator_to needs a reference to the element inside the container; a copy of the
    // announcement would not do.
    const auto it{index.iterator_to(a)};
    if (it != index.begin() && std::prev(it)->m_tx->GetWitnessHash() == wtxid) return false;
    const auto next{std::next(it)};
    return next == index.end() || next->m_tx->GetWitnessHash() != wtxid;
}

// Removes one announcement with everything derived from it. The bookkeeping comes first because it
// reads the element that the last line destroys. It does not trim, since LimitOrphans itself calls
// it.
void TxOrphanageImpl::EraseAnnouncement(PeerIter it)
{
    const OrphanAnnouncement& a{*it};
    const auto info{m_peer_orphanage_info.find(a.m_announcer)};
    if (Assert(info != m_peer_orphanage_info.end())) {
        info->second.m_usage -= a.Weight();
        info->second.m_latency_score -= LatencyScore(*a.m_tx);
        info->second.m_announcements -= 1;
        // Dropping the entry lowers the peer count, which raises or keeps the latency share of the
        // others but can shrink the global memory limit.
        if (info->second.m_announcements == 0) m_peer_orphanage_info.erase(info);
    }
    const Wtxid& wtxid{a.m_tx->GetWitnessHash()};
    // Asked while the element is still in the container, because the test looks at its neighbours
    // there.
    if (IsUniqueAnnouncement(a)) {
        --m_unique_orphans;
        m_unique_rounded_input_scores -= InputScore(*a.m_tx);
        m_unique_orphan_usage -= a.Weight();
        for (const CTxIn& in : a.m_tx->vin) {
            const auto spenders{m_outpoint_to_orphan_wtxids.find(in.prevout)};
            // Reached when a transaction lists the same outpoint twice and the first pass has
            // already removed the entry.
            if (spenders == m_outpoint_to_orphan_wtxids.end()) continue;
            spenders->second.erase(wtxid);
            if (spenders->second.empty()) m_outpoint_to_orphan_wtxids.erase(spenders);
        }
    }
    // No other announcement of this wtxid can carry the flag, so the wtxid leaves the set with
    // this one.
    if (a.m_reconsider) m_reconsiderable_wtxids.erase(wtxid);
    m_orphans.get<ByPeer>().erase(it);
}

bool TxOrphanageImpl::EraseTxInternal(const Wtxid& wtxid)
{
    // This reference keeps the transaction alive for the log line after its last announcement is
    // gone.
    const CTransactionRef tx{FindOrphan(wtxid)};
    if (!tx) return false;
    uint32_t count{0};
    auto& by_wtxid{m_orphans.get<ByWtxid>()};
    // Looks the wtxid up afresh on each pass, because the announcement found before has just been
    // erased.
    for (const OrphanAnnouncement* a{FirstOf(wtxid)}; a != nullptr; a = FirstOf(wtxid)) {
        EraseAnnouncement(m_orphans.project<ByPeer>(by_wtxid.iterator_to(*a)));
        ++count;
    }
    LogAtDebug(KzLog::TXPACKAGES, "removed orphan tx %s (wtxid=%s) (%u announcements)\n",
               tx->GetHash().ToReversedHex(), wtxid.ToReversedHex(), count);
    return true;
}

bool TxOrphanageImpl::EraseOrphan(const Wtxid& wtxid)
{
    const bool erased{EraseTxInternal(wtxid)};
    // Erasing can make a trim necessary: when one of two peers loses its last announcement, a
    // memory limit of 808000 drops to 404000, while the other peer may hold 700000.
    LimitOrphans();
    return erased;
}

void TxOrphanageImpl::EraseForPeer(NodeId peer)
{
    if (!m_peer_orphanage_info.contains(peer)) return;
    auto& index{m_orphans.get<ByPeer>()};
    int count{0};
    // The lowest key the peer can have, so the walk covers its entries outside the work set and
    // then those inside.
    for (auto it{index.lower_bound(ByPeerKey::result_type{peer, false, 0})};
         it != index.end() && it->m_announcer == peer;) {
        // The iterator steps on before the erase invalidates the element it pointed to.
        EraseAnnouncement(it++);
        ++count;
    }
    LogAtDebug(KzLog::TXPACKAGES, "Erased %d orphan transaction(s) from peer=%d\n", count, peer);
    LimitOrphans();
}

void TxOrphanageImpl::EraseForBlock(const CBlock& block)
{
    if (m_orphans.empty()) return;
    // Collected first, because EraseTxInternal changes the sets read below. It also merges an
    // orphan that is found through several inputs.
    std::set<Wtxid> to_erase;
    for (const CTransactionRef& tx : block.vtx) {
        // Matching on spent outpoints covers both cases: a confirmed orphan spends the same inputs
        // as its copy in the block, and a conflicting one shares at least one.
        for (const CTxIn& in : tx->vin) {
            const auto spenders{m_outpoint_to_orphan_wtxids.find(in.prevout)};
            if (spenders != m_outpoint_to_orphan_wtxids.end()) {
                to_erase.insert(spenders->second.begin(), spenders->second.end());
            }
        }
    }
    int erased{0};
    for (const Wtxid& wtxid : to_erase)
        erased += EraseTxInternal(wtxid) ? 1 : 0;
    if (erased != 0) {
        LogAtDebug(KzLog::TXPACKAGES, "Erased %d orphan transaction(s) included or conflicted by block\n",
                   erased);
    }
    LimitOrphans();
}

uint32_t TxOrphanageImpl::MaxPeerLatencyScore() const
{
    // Never 0: with more peers than the global limit every peer still gets
    // a share of 1, so scoring (and trimming) stays defined.
    const uint32_t peers{static_cast<uint32_t>(std::max<size_t>(1, m_peer_orphanage_info.size()))};
    // The division rounds down: a limit of 3000 among 7 peers gives 428 each, 2996 in all.
    return std::max<uint32_t>(1, m_global_latency_limit / peers);
}

// The deduplicated totals never exceed the sum of the peers' charges. So while every peer is
// within its share, neither limit can be exceeded, unless the latency share was raised to the
// floor of 1.
bool TxOrphanageImpl::NeedsTrim() const
{
    return TotalLatencyScore() > m_global_latency_limit || m_unique_orphan_usage > GlobalMemoryLimit();
}

// The worse of the two resources decides. With a latency share of 30, a score of 45 and a usage of
// 202000 out of 404000, the result is 45/30 and not the memory half.
Fraction TxOrphanageImpl::EvictionScore(const PeerOrphanageInfo& info, uint32_t latency_limit) const
{
    const Fraction latency{info.m_latency_score, latency_limit};
    const Fraction memory{info.m_usage, m_max_peer_memory};
    return std::max(latency, memory);
}

void TxOrphanageImpl::LimitOrphans()
{
    if (!NeedsTrim()) return;
    const uint32_t unique_before{m_unique_orphans};
    // Fixed for the whole trim, although peers may vanish meanwhile, so that scores already in the
    // heap and new ones are measured alike.
    const uint32_t latency_limit{MaxPeerLatencyScore()};
    Assert(latency_limit > 0);
    Assert(m_max_peer_memory > 0);

    // Holds each peer at most once. Only the popped peer loses announcements, so the scores left
    // in the heap stay current.
    std::priority_queue<EvictionCandidate> heap;
    // Normally only peers above their share are candidates. When every
    // share is the floor of 1 (more peers than the latency limit), the limit
    // can be exceeded with no peer above its share; then every peer is a
    // candidate, the heaviest first.
    const auto fill{[&](bool everyone) {
        for (const auto& [peer, info] : m_peer_orphanage_info) {
            const Fraction score{EvictionScore(info, latency_limit)};
            if (everyone || score.AboveOne()) heap.push({peer, score});
        }
    }};
    fill(false);

    uint32_t total_erased{0};
    auto& index{m_orphans.get<ByPeer>()};
    while (NeedsTrim()) {
        // Take a limit of 3000 and 3001 peers, each with one orphan of fewer than ten inputs and
        // the default memory reserve: every score is 1/1, the first fill adds nobody, and this one
        // adds all. The highest peer id then loses its announcement.
        if (heap.empty()) fill(true);
        if (heap.empty()) break;
        const EvictionCandidate worst{heap.top()};
        heap.pop();
        // At the runner-up's score this peer stops being the worst; without a runner-up, its own
        // share is the mark. This spreads eviction over several heavy peers instead of emptying
        // the first.
        const Fraction threshold{heap.empty() ? Fraction{1, 1} : heap.top().score};
        const uint32_t starting_count{m_peer_orphanage_info.at(worst.peer).m_announcements};
        uint32_t erased{0};
        // Starts outside the work set, so announcements waiting for a retry are the last to go.
        auto it{index.lower_bound(ByPeerKey::result_type{worst.peer, false, 0})};
        while (NeedsTrim() && it != index.end() && it->m_announcer == worst.peer) {
            // One announcement goes before the threshold is tested, so each round of the outer
            // loop makes progress.
            EraseAnnouncement(it++);
            ++erased;
            const auto info{m_peer_orphanage_info.find(worst.peer)};
            // The entry disappears with the peer's last announcement, which leaves no score to
            // compute.
            if (info == m_peer_orphanage_info.end()) break;
            if (!(EvictionScore(info->second, latency_limit) > threshold)) break;
        }
        total_erased += erased;
        LogAtDebug(KzLog::TXPACKAGES, "peer=%d orphanage overflow, removed %u of %u announcements\n",
                   worst.peer, erased, starting_count);
        if (!NeedsTrim()) break;
        const auto info{m_peer_orphanage_info.find(worst.peer)};
        // Goes back with its reduced score, so the peer can be picked again if it is still the
        // worst.
        if (info != m_peer_orphanage_info.end())
            heap.push({worst.peer, EvictionScore(info->second, latency_limit)});
    }
    LogAtDebug(KzLog::TXPACKAGES, "orphanage overflow, removed %u tx (%u announcements)\n",
               unique_before - m_unique_orphans, total_erased);
}

std::vector<std::pair<Wtxid, NodeId>> TxOrphanageImpl::AddChildrenToWorkSet(const CTransaction& tx,
                                                                            FastRandomContext& rng)
{
    std::vector<std::pair<Wtxid, NodeId>> result;
    if (m_orphans.empty()) return result;
    auto& by_wtxid{m_orphans.get<ByWtxid>()};
    for (uint32_t n{0}; n < tx.vout.size(); ++n) {
        const auto spenders{m_outpoint_to_orphan_wtxids.find(COutPoint{tx.GetHash(), n})};
        if (spenders == m_outpoint_to_orphan_wtxids.end()) continue;
        for (const Wtxid& wtxid : spenders->second) {
            // Keeps the flag unique per wtxid. It also skips an orphan that spends several outputs
            // of tx once the first of them has been handled.
            if (m_reconsiderable_wtxids.contains(wtxid)) continue;
            const OrphanAnnouncement* first{FirstOf(wtxid)};
            if (first == nullptr) continue;
            auto begin{by_wtxid.iterator_to(*first)};
            auto end{begin};
            size_t count{0};
            while (end != by_wtxid.end() && end->m_tx->GetWitnessHash() == wtxid) {
                ++end;
                ++count;
            }
            // count is at least 1, because begin itself matches, and each announcer is equally
            // likely to be picked.
            auto chosen{std::next(begin, static_cast<std::ptrdiff_t>(rng.UniformBelow(count)))};
            // The flag is part of the by-peer key, so it must change through modify, which
            // repositions the element. The by-wtxid order does not depend on it, and the sequence
            // keeps the new key unique.
            by_wtxid.modify(chosen, [](OrphanAnnouncement& a) { a.m_reconsider = true; });
            result.emplace_back(wtxid, chosen->m_announcer);
            m_reconsiderable_wtxids.insert(wtxid);
            LogAtDebug(KzLog::TXPACKAGES, "added %s (wtxid=%s) to peer %d workset\n",
                       chosen->m_tx->GetHash().ToReversedHex(), wtxid.ToReversedHex(), chosen->m_announcer);
        }
    }
    return result;
}

CTransactionRef TxOrphanageImpl::TakeTxToReconsider(NodeId peer)
{
    auto& index{m_orphans.get<ByPeer>()};
    // Without a work-set entry this lands on a later peer's entry or the end, and the next line
    // returns null.
    const auto it{index.lower_bound(ByPeerKey::result_type{peer, true, 0})};
    if (it == index.end() || it->m_announcer != peer) return nullptr;
    // The element moves back among the entries outside the work set, but the iterator stays valid
    // for the lines below. Another accepted parent can flag the orphan again.
    index.modify(it, [](OrphanAnnouncement& a) { a.m_reconsider = false; });
    m_reconsiderable_wtxids.erase(it->m_tx->GetWitnessHash());
    return it->m_tx;
}

bool TxOrphanageImpl::HasTxToReconsider(NodeId peer) const
{
    const auto& index{m_orphans.get<ByPeer>()};
    const auto it{index.lower_bound(ByPeerKey::result_type{peer, true, 0})};
    return it != index.end() && it->m_announcer == peer;
}

std::vector<CTransactionRef> TxOrphanageImpl::ChildrenFromPeer(const CTransactionRef& parent,
                                                               NodeId peer) const
{
    std::vector<CTransactionRef> children;
    const auto& index{m_orphans.get<ByPeer>()};
    const auto begin{index.lower_bound(ByPeerKey::result_type{peer, false, 0})};
    // Just past the peer's last possible key; stepping back from here to begin gives the promised
    // order without sorting.
    auto it{index.upper_bound(ByPeerKey::result_type{peer, true, std::numeric_limits<uint64_t>::max()})};
    while (it != begin) {
        --it;
        // Compares the parent's txid alone, so the output index does not matter, and an orphan
        // spending several outputs is listed once.
        const bool spends_parent{std::ranges::any_of(
            it->m_tx->vin, [&](const CTxIn& in) { return in.prevout.hash == parent->GetHash(); })};
        if (spends_parent) children.push_back(it->m_tx);
    }
    return children;
}

std::vector<OrphanEntryInfo> TxOrphanageImpl::ListOrphans() const
{
    std::vector<OrphanEntryInfo> result;
    result.reserve(m_unique_orphans);
    // Announcements of one wtxid are adjacent in this index, so comparing with the last entry is
    // enough to group them.
    for (const OrphanAnnouncement& a : m_orphans.get<ByWtxid>()) {
        if (result.empty() || result.back().m_tx->GetWitnessHash() != a.m_tx->GetWitnessHash()) {
            result.push_back(OrphanEntryInfo{a.m_tx, {}});
        }
        result.back().m_announcer_ids.insert(a.m_announcer);
    }
    return result;
}

int64_t TxOrphanageImpl::UsageByPeer(NodeId peer) const
{
    const auto it{m_peer_orphanage_info.find(peer)};
    return it == m_peer_orphanage_info.end() ? 0 : it->second.m_usage;
}

uint32_t TxOrphanageImpl::PeerAnnouncementCount(NodeId peer) const
{
    const auto it{m_peer_orphanage_info.find(peer)};
    return it == m_peer_orphanage_info.end() ? 0 : it->second.m_announcements;
}

uint32_t TxOrphanageImpl::PeerLatencyScore(NodeId peer) const
{
    const auto it{m_peer_orphanage_info.find(peer)};
    return it == m_peer_orphanage_info.end() ? 0 : it->second.m_latency_score;
}

// Holds between public calls only: inside one, the totals may be over the limits until
// LimitOrphans has run.
void TxOrphanageImpl::CheckInvariants() const
{
    std::unordered_map<NodeId, PeerOrphanageInfo> reconstructed_peer_info;
    std::set<COutPoint> all_outpoints;
    std::map<Wtxid, std::pair<int32_t, uint32_t>> unique_wtxids_to_scores;
    std::set<Wtxid> reconstructed_reconsiderable_wtxids;
    for (const OrphanAnnouncement& a : m_orphans) {
        reconstructed_peer_info[a.m_announcer].Add(a);
        for (const CTxIn& in : a.m_tx->vin)
            all_outpoints.insert(in.prevout);
        // emplace ignores a wtxid it already has, so a shared transaction is counted once.
        unique_wtxids_to_scores.emplace(a.m_tx->GetWitnessHash(), std::pair{a.Weight(), InputScore(*a.m_tx)});
        if (a.m_reconsider) {
            const bool added{reconstructed_reconsiderable_wtxids.insert(a.m_tx->GetWitnessHash()).second};
            // Fails when two announcements of one wtxid are flagged.
            Assert(added);
        }
    }
    Assert(reconstructed_peer_info.size() == m_peer_orphanage_info.size());
    Assert(reconstructed_peer_info == m_peer_orphanage_info);
    Assert(m_reconsiderable_wtxids == reconstructed_reconsiderable_wtxids);
    // Equal sizes, together with the containment check below, prove that both hold the same
    // outpoints.
    Assert(all_outpoints.size() == m_outpoint_to_orphan_wtxids.size());
    for (const auto& [outpoint, wtxids] : m_outpoint_to_orphan_wtxids) {
        Assert(all_outpoints.contains(outpoint));
        for (const Wtxid& wtxid : wtxids)
            Assert(unique_wtxids_to_scores.contains(wtxid));
    }
    Assert(m_orphans.size() >= m_unique_orphans);
    // A peer announces a given transaction at most once, so peers times distinct orphans is the
    // ceiling.
    Assert(m_orphans.size() <= m_peer_orphanage_info.size() * m_unique_orphans);
    Assert(unique_wtxids_to_scores.size() == m_unique_orphans);
    int64_t calculated_dedup_usage{0};
    uint32_t calculated_total_latency_score{0};
    for (const auto& [wtxid, scores] : unique_wtxids_to_scores) {
        calculated_dedup_usage += scores.first;
        calculated_total_latency_score += scores.second;
    }
    Assert(calculated_dedup_usage == m_unique_orphan_usage);
    int64_t summed_peer_usage{0};
    uint64_t summed_peer_latency_score{0};
    for (const auto& [peer, info] : m_peer_orphanage_info) {
        summed_peer_usage += info.m_usage;
        summed_peer_latency_score += info.m_latency_score;
    }
    Assert(summed_peer_usage >= m_unique_orphan_usage);
    Assert(calculated_total_latency_score == m_unique_rounded_input_scores);
    // The container's size stands for the 1 per announcement. The left side is larger only when a
    // transaction with ten or more inputs has several announcers.
    Assert(summed_peer_latency_score >= m_unique_rounded_input_scores + m_orphans.size());
    Assert(!NeedsTrim());
}

} // namespace

std::unique_ptr<TxOrphanage> MakeTxOrphanage()
{
    return MakeTxOrphanage(DEFAULT_MAX_ORPHANAGE_LATENCY_SCORE, DEFAULT_RESERVED_ORPHAN_WEIGHT_PER_PEER);
}

std::unique_ptr<TxOrphanage> MakeTxOrphanage(uint32_t max_global_latency_score, int64_t max_peer_memory)
{
    return std::make_unique<TxOrphanageImpl>(max_global_latency_score, max_peer_memory);
}

} // namespace node
