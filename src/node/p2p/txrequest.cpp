/*
 * Holds every announcement once in a Boost multi-index container and moves it between states by
 * relying on three sort orders: by peer, by transaction hash and by time. A call finds its entry
 * in one order, and helpers working in the hash order keep at most one selected entry per hash and
 * the per-peer counts in step. The clock advances only in GetRequestable, which first settles
 * expiries and due candidates and then lists the peer's chosen ones. The caller reports a request
 * with MarkRequested and its end with MarkResponseReceived; both act on entries that already
 * exist.
 */
#include <node/p2p/txrequest.h>

#include <crypto/hash/siphash.h>
#include <util/base/check.h>
#include <util/random/random.h>

#include <boost/multi_index/indexed_by.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/tuple/tuple.hpp>

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_map>

namespace {

/** The states of an announcement; their order sorts the announcements of
 *  one hash in the ByTxHash index. */
enum class State : uint8_t {
    //! A candidate whose request time has not come (as of the last time update).
    CANDIDATE_DELAYED,
    //! A candidate whose request time has passed, not the chosen one.
    CANDIDATE_READY,
    //! The chosen candidate of its hash; only while none is requested.
    CANDIDATE_BEST,
    //! Requested from this peer; m_time is the expiry.
    REQUESTED,
    //! Answered, failed or expired; kept while the hash has other live ones.
    COMPLETED,
};

using SequenceNumber = uint64_t;
using Priority = uint64_t;

/** One (peer, transaction hash) pair. */
struct Announcement
{
    // The const members are the identity and the inputs of the priority. Only m_time and m_state
    // change, and they do so through the container's modify, because index keys are computed from
    // them.
    const GenTxid m_id;
    /** Request time for candidates, expiry for requests. */
    std::chrono::microseconds m_time;
    const NodeId m_peer;
    // The bit-fields take 59 + 1 + 3 = 63 bits, so they can share one 64-bit word. A sequence
    // number of 2^59 or more would lose its high bits.
    const SequenceNumber m_sequence : 59;
    const bool m_preferred : 1;
    // Five states, 0 to 4, fit in three bits; there is room for values up to 7. An entry starts
    // delayed even when its request time has already passed, and is promoted at the next
    // AdvanceTime.
    State m_state : 3 {State::CANDIDATE_DELAYED};

    Announcement(const GenTxid& id, NodeId peer, bool preferred, std::chrono::microseconds reqtime,
                 SequenceNumber sequence)
        : m_id{id}, m_time{reqtime}, m_peer{peer}, m_sequence{sequence}, m_preferred{preferred}
    {}

    const uint256& TxHash() const { return m_id.ToUint256(); }
    // A hash has at most one selected announcement, and the ByTxHash order places it directly
    // after the ready ones.
    bool IsSelected() const { return m_state == State::CANDIDATE_BEST || m_state == State::REQUESTED; }
    bool IsWaiting() const { return m_state == State::REQUESTED || m_state == State::CANDIDATE_DELAYED; }
    bool IsSelectable() const
    {
        return m_state == State::CANDIDATE_READY || m_state == State::CANDIDATE_BEST;
    }
};

/** The salted priority of announcements. */
class PriorityComputer
{
    const uint64_t m_k0, m_k1;

public:
    PriorityComputer(uint64_t k0, uint64_t k1) : m_k0{k0}, m_k1{k1} {}

    // The result must depend on nothing but the keys and arguments: the ByTxHash index recomputes
    // it while comparing, and a changing value would break the sort order.
    Priority operator()(const uint256& txhash, NodeId peer, bool preferred) const
    {
        // The shift by one clears bit 63 for the preferred flag. A digest of 0xF000000000000000
        // becomes 0x7800000000000000, or 0xF800000000000000 for a preferred peer, so a preferred
        // announcement outranks any that is not.
        const uint64_t low_bits{SipHasher{m_k0, m_k1}
                                    .Append(std::span<const unsigned char>{txhash.data(), 32})
                                    .AppendWord(static_cast<uint64_t>(peer))
                                    .Digest() >>
                                1};
        return low_bits | (Priority{preferred} << 63);
    }
    Priority operator()(const Announcement& ann) const
    {
        return (*this)(ann.TxHash(), ann.m_peer, ann.m_preferred);
    }
};

// ByPeer: (peer, is chosen candidate, hash). Finds a peer's announcement of
// a hash and lists a peer's chosen candidates.
struct ByPeer
{
};
using ByPeerView = std::tuple<NodeId, bool, const uint256&>;
// The view refers to the hash inside the announcement instead of copying it, so it may not outlive
// the element it was made from.
struct ByPeerViewExtractor
{
    using result_type = ByPeerView;
    result_type operator()(const Announcement& ann) const
    {
        return ByPeerView{ann.m_peer, ann.m_state == State::CANDIDATE_BEST, ann.TxHash()};
    }
};

// ByTxHash: (hash, state, priority if ready else 0). The announcements of a
// hash lie together: delayed, ready by rising priority, best, requested,
// completed.
struct ByTxHash
{
};
using ByTxHashView = std::tuple<const uint256&, State, Priority>;
// Keeps a reference to the computer, which must therefore outlive the container that holds this
// extractor.
class ByTxHashViewExtractor
{
    const PriorityComputer& m_computer;

public:
    explicit ByTxHashViewExtractor(const PriorityComputer& computer) : m_computer{computer} {}
    using result_type = ByTxHashView;
    result_type operator()(const Announcement& ann) const
    {
        // Outside the ready state the priority is 0, which saves the hashing and lets a lookup
        // with priority 0 land on the first entry of a given hash and state.
        const Priority priority{ann.m_state == State::CANDIDATE_READY ? m_computer(ann) : 0};
        return ByTxHashView{ann.TxHash(), ann.m_state, priority};
    }
};

// ByTime: (wait class, time). Due candidates and expired requests sit at
// the front, selectable ones dated after "now" (the clock went back) at the
// back.
enum class WaitState : uint8_t {
    WAITING = 0,    //!< delayed candidates and requests: their time is to come
    IDLE = 1,       //!< completed: no time
    SELECTABLE = 2, //!< ready and best candidates: their time has passed
};
// The class is compared before the time, so AdvanceTime needs only the two ends of the index. At
// now = 100, a request expiring at 90 and a candidate due at 95 lie in front of one due at 105 and
// of every completed entry.
WaitState GetWaitState(const Announcement& ann)
{
    if (ann.IsWaiting()) return WaitState::WAITING;
    if (ann.IsSelectable()) return WaitState::SELECTABLE;
    return WaitState::IDLE;
}
struct ByTime
{
};
using ByTimeView = std::pair<WaitState, std::chrono::microseconds>;
struct ByTimeViewExtractor
{
    using result_type = ByTimeView;
    result_type operator()(const Announcement& ann) const
    {
        return ByTimeView{GetWaitState(ann), ann.m_time};
    }
};

using Index = boost::multi_index_container<
    Announcement,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<boost::multi_index::tag<ByPeer>, ByPeerViewExtractor>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<ByTxHash>, ByTxHashViewExtractor>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<ByTime>, ByTimeViewExtractor>>>;

// An iterator into one of the three orders. It stays valid while its own element is modified and
// while other elements are erased, which the helpers below depend on.
template<typename Tag> using Iter = typename Index::index<Tag>::type::iterator;

/** Counts of one peer's announcements. */
struct PeerInfo
{
    // Covers all states, so the candidates are what remains after taking away the completed and
    // requested ones.
    size_t m_total{0};
    size_t m_completed{0};
    size_t m_requested{0};
    friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

/** Per-hash statistics for the invariant check. */
struct TxHashInfo
{
    size_t m_candidate_delayed{0};
    size_t m_candidate_ready{0};
    size_t m_candidate_best{0};
    size_t m_requested{0};
    // These two starting values let the comparison "best is at least the highest ready" hold when
    // either kind is absent.
    Priority m_priority_candidate_best{std::numeric_limits<Priority>::max()};
    Priority m_priority_best_candidate_ready{std::numeric_limits<Priority>::min()};
    std::vector<NodeId> m_peers;
};

// Counts from scratch, to be compared with the counts that Erase and Modify maintain step by step.
// A peer without announcements gets no entry, matching Erase, which drops a peer at zero.
std::unordered_map<NodeId, PeerInfo> RecomputePeerInfo(const Index& index)
{
    std::unordered_map<NodeId, PeerInfo> ret;
    for (const Announcement& ann : index) {
        PeerInfo& info{ret[ann.m_peer]};
        ++info.m_total;
        info.m_requested += ann.m_state == State::REQUESTED;
        info.m_completed += ann.m_state == State::COMPLETED;
    }
    return ret;
}

// Gathers completed announcements too: they add to no state count, but their peers are listed for
// the duplicate check, and a hash that has only completed ones shows up with four zero counts.
std::map<uint256, TxHashInfo> ComputeTxHashInfo(const Index& index, const PriorityComputer& computer)
{
    std::map<uint256, TxHashInfo> ret;
    for (const Announcement& ann : index) {
        TxHashInfo& info{ret[ann.TxHash()]};
        info.m_candidate_delayed += ann.m_state == State::CANDIDATE_DELAYED;
        info.m_candidate_ready += ann.m_state == State::CANDIDATE_READY;
        info.m_candidate_best += ann.m_state == State::CANDIDATE_BEST;
        info.m_requested += ann.m_state == State::REQUESTED;
        if (ann.m_state == State::CANDIDATE_BEST) info.m_priority_candidate_best = computer(ann);
        if (ann.m_state == State::CANDIDATE_READY) {
            info.m_priority_best_candidate_ready =
                std::max(info.m_priority_best_candidate_ready, computer(ann));
        }
        info.m_peers.push_back(ann.m_peer);
    }
    return ret;
}

} // namespace

// The state behind the tracker. Members are initialised in the order declared, so the keys must
// come before the computer and the computer before the index, whose extractor refers to it.
class TxRequestTracker::Impl
{
    // Rises only when an announcement is really inserted; GetRequestable sorts by it to restore
    // the announcement order, which the indexes do not keep.
    SequenceNumber m_current_sequence{0};
    const uint64_t m_k0;
    const uint64_t m_k1;
    const PriorityComputer m_computer;
    Index m_index;
    // Has an entry for a peer exactly while that peer has an announcement. Erase and Modify use
    // the result of their lookup without testing it and rely on this.
    std::unordered_map<NodeId, PeerInfo> m_peerinfo;

    // Called once for each key, so a random tracker draws two separate values.
    static uint64_t DrawKey(bool deterministic)
    {
        if (deterministic) return 0;
        FastRandomContext rng;
        return rng.Next64();
    }

    /** Erases an announcement, keeping the peer counts in step. */
    template<typename Tag> Iter<Tag> Erase(Iter<Tag> it)
    {
        // The counts are adjusted first because erasing destroys the announcement they are read
        // from. The returned iterator is the next entry in the same order, so loops can carry on
        // from it.
        auto peerit{m_peerinfo.find(it->m_peer)};
        peerit->second.m_completed -= it->m_state == State::COMPLETED;
        peerit->second.m_requested -= it->m_state == State::REQUESTED;
        if (--peerit->second.m_total == 0) m_peerinfo.erase(peerit);
        return m_index.get<Tag>().erase(it);
    }

    /** Changes an announcement, keeping the peer counts in step. */
    template<typename Tag, typename Modifier> void Modify(Iter<Tag> it, Modifier modifier)
    {
        // Takes the old state out of the counts and adds the new one: REQUESTED to COMPLETED
        // lowers m_requested by one and raises m_completed by one. Boost's modify would erase an
        // element whose new key collides in the unique ByPeer index, so reading `it` afterwards
        // depends on there being one announcement per peer and hash.
        auto peerit{m_peerinfo.find(it->m_peer)};
        peerit->second.m_completed -= it->m_state == State::COMPLETED;
        peerit->second.m_requested -= it->m_state == State::REQUESTED;
        m_index.get<Tag>().modify(it, std::move(modifier));
        peerit->second.m_completed += it->m_state == State::COMPLETED;
        peerit->second.m_requested += it->m_state == State::REQUESTED;
    }

    // The entry may move in all three orders, so a neighbour found before the call need not be a
    // neighbour after it.
    template<typename Tag> void SetState(Iter<Tag> it, State state)
    {
        Modify<Tag>(it, [state](Announcement& ann) { ann.m_state = state; });
    }

    /** A delayed candidate's time has come: it is ready, and chosen when no
     *  other is chosen or requested or when it beats the chosen one. */
    void PromoteToReady(Iter<ByTxHash> it)
    {
        Assert(it != m_index.get<ByTxHash>().end());
        // Made ready before anything is compared, so that the index sorts it among the ready ones
        // by priority and a look at the single following entry is enough.
        SetState<ByTxHash>(it, State::CANDIDATE_READY);
        auto it_next{std::next(it)};
        // Nothing ready, chosen or requested follows, so the hash has no selected entry yet. If
        // another ready entry follows instead, that one ranks at least as high and this one just
        // waits, as it does behind a request.
        if (it_next == m_index.get<ByTxHash>().end() || it_next->TxHash() != it->TxHash() ||
            it_next->m_state == State::COMPLETED) {
            SetState<ByTxHash>(it, State::CANDIDATE_BEST);
        } else if (it_next->m_state == State::CANDIDATE_BEST) {
            // The old choice steps down first, so that the hash never has two chosen entries. With
            // a chosen priority of 5 and a new one of 7, the 5 becomes ready and the 7 chosen;
            // equal priorities change nothing.
            if (m_computer(*it) > m_computer(*it_next)) {
                SetState<ByTxHash>(it_next, State::CANDIDATE_READY);
                SetState<ByTxHash>(it, State::CANDIDATE_BEST);
            }
        }
    }

    /** Moves an announcement to COMPLETED or CANDIDATE_DELAYED; when it was
     *  the chosen or requested one, the best ready one takes its place. */
    void ChangeAndReselect(Iter<ByTxHash> it, State new_state)
    {
        Assert(new_state == State::COMPLETED || new_state == State::CANDIDATE_DELAYED);
        Assert(it != m_index.get<ByTxHash>().end());
        // The entry just before the selected one is the ready one with the highest priority, if
        // there is a ready one. With ready priorities 3 and 8 before a request, completing the
        // request chooses 8. This has to be looked up before `it` changes state and leaves its
        // place.
        if (it->IsSelected() && it != m_index.get<ByTxHash>().begin()) {
            auto it_prev{std::prev(it)};
            if (it_prev->TxHash() == it->TxHash() && it_prev->m_state == State::CANDIDATE_READY) {
                SetState<ByTxHash>(it_prev, State::CANDIDATE_BEST);
            }
        }
        SetState<ByTxHash>(it, new_state);
    }

    /** Whether `it` (not completed) is its hash's only non-completed
     *  announcement. */
    bool IsOnlyNonCompleted(Iter<ByTxHash> it)
    {
        Assert(it != m_index.get<ByTxHash>().end());
        Assert(it->m_state != State::COMPLETED);
        // Completed entries sort last within a hash, so a predecessor with the same hash is
        // certain to be live and its state needs no test.
        if (it != m_index.get<ByTxHash>().begin() && std::prev(it)->TxHash() == it->TxHash()) return false;
        auto it_next{std::next(it)};
        if (it_next != m_index.get<ByTxHash>().end() && it_next->TxHash() == it->TxHash() &&
            it_next->m_state != State::COMPLETED) {
            return false;
        }
        return true;
    }

    /** Completes an announcement. A hash left with only completed ones is
     *  forgotten entirely; returns whether `it` still exists. */
    bool MarkCompleted(Iter<ByTxHash> it)
    {
        Assert(it != m_index.get<ByTxHash>().end());
        if (it->m_state == State::COMPLETED) return true;
        // Here `it` is the first entry of its hash and only completed ones can follow, so erasing
        // forward from it removes the whole hash.
        if (IsOnlyNonCompleted(it)) {
            // A copy, because TxHash() refers into the announcement that the first Erase destroys.
            const uint256 txhash{it->TxHash()};
            do {
                it = Erase<ByTxHash>(it);
            } while (it != m_index.get<ByTxHash>().end() && it->TxHash() == txhash);
            return false;
        }
        ChangeAndReselect(it, State::COMPLETED);
        return true;
    }

    /** Brings every announcement's state in line with `now`. */
    void AdvanceTime(std::chrono::microseconds now, std::vector<std::pair<NodeId, GenTxid>>* expired)
    {
        if (expired) expired->clear();
        while (!m_index.empty()) {
            // The front is fetched anew each time, since every step moves or erases it. A promoted
            // entry changes to the SELECTABLE class and a finished request to IDLE, so the loop
            // ends.
            auto it{m_index.get<ByTime>().begin()};
            // The limit is inclusive: at now = 100, entries timed 90 and 100 are handled and one
            // timed 101 ends the loop.
            if (it->m_state == State::CANDIDATE_DELAYED && it->m_time <= now) {
                PromoteToReady(m_index.project<ByTxHash>(it));
            } else if (it->m_state == State::REQUESTED && it->m_time <= now) {
                // Recorded before MarkCompleted, which may erase the announcement.
                if (expired) expired->emplace_back(it->m_peer, it->m_id);
                MarkCompleted(m_index.project<ByTxHash>(it));
            } else {
                break;
            }
        }
        // The clock went back: candidates dated after now wait again.
        while (!m_index.empty()) {
            auto it{std::prev(m_index.get<ByTime>().end())};
            // The last entry is the selectable one with the latest time, so once it is not after
            // `now`, none is. A candidate timed 120 that became ready at 130 is delayed again at
            // 110. Its successor may also be dated too late and is then handled on a later pass.
            if (it->IsSelectable() && it->m_time > now) {
                ChangeAndReselect(m_index.project<ByTxHash>(it), State::CANDIDATE_DELAYED);
            } else {
                break;
            }
        }
    }

public:
    // Each inner tuple gives the key extractor and comparison of one index, in the order the
    // container type lists them.
    explicit Impl(bool deterministic)
        : m_k0{DrawKey(deterministic)}, m_k1{DrawKey(deterministic)}, m_computer{m_k0, m_k1},
          m_index{boost::make_tuple(
              boost::make_tuple(ByPeerViewExtractor(), std::less<ByPeerView>()),
              boost::make_tuple(ByTxHashViewExtractor(m_computer), std::less<ByTxHashView>()),
              boost::make_tuple(ByTimeViewExtractor(), std::less<ByTimeView>()))}
    {}

    // Needs no current time: the entry is stored as delayed, and choosing is left to the next
    // GetRequestable.
    void AddAnnouncement(NodeId peer, const GenTxid& gtxid, bool preferred, std::chrono::microseconds reqtime)
    {
        // A chosen candidate sits under another ByPeer key than a new one
        // would, so uniqueness alone does not catch it.
        if (m_index.get<ByPeer>().count(ByPeerView{peer, true, gtxid.ToUint256()})) return;
        auto ret{m_index.get<ByPeer>().emplace(gtxid, peer, preferred, reqtime, m_current_sequence)};
        // The peer already has an entry for this hash, perhaps a completed one. Leaving here keeps
        // the counts right and stops a repeated announcement from reviving it.
        if (!ret.second) return;
        ++m_peerinfo[peer].m_total;
        ++m_current_sequence;
    }

    void MarkRequested(NodeId peer, const uint256& txhash, std::chrono::microseconds expiry)
    {
        // The usual case is a candidate that GetRequestable has just offered. Being the chosen
        // one, it has no selected rival and can go straight to REQUESTED.
        auto it{m_index.get<ByPeer>().find(ByPeerView{peer, true, txhash})};
        if (it == m_index.get<ByPeer>().end()) {
            it = m_index.get<ByPeer>().find(ByPeerView{peer, false, txhash});
            // An unknown pair, or one already requested or completed, is left alone without an
            // error.
            if (it == m_index.get<ByPeer>().end() ||
                (it->m_state != State::CANDIDATE_DELAYED && it->m_state != State::CANDIDATE_READY)) {
                return;
            }
            // Another announcement may be chosen or requested: demote it, so
            // that this one is the hash's only selected one.
            auto it_old{m_index.get<ByTxHash>().lower_bound(ByTxHashView{txhash, State::CANDIDATE_BEST, 0})};
            // The search skips delayed and ready entries, so it lands on the selected one if there
            // is one, or else on a completed one, which neither branch touches.
            if (it_old != m_index.get<ByTxHash>().end() && it_old->TxHash() == txhash) {
                if (it_old->m_state == State::CANDIDATE_BEST) {
                    SetState<ByTxHash>(it_old, State::CANDIDATE_READY);
                } else if (it_old->m_state == State::REQUESTED) {
                    // Set directly instead of through MarkCompleted, which would choose a
                    // successor although `it` is about to take the place. The abandoned peer is
                    // not offered this hash again while the completed entry remains.
                    SetState<ByTxHash>(it_old, State::COMPLETED);
                }
            }
        }
        // State and time change in one step because m_time turns from request time into expiry;
        // each index then sees only the finished pair.
        Modify<ByPeer>(it, [expiry](Announcement& ann) {
            ann.m_state = State::REQUESTED;
            ann.m_time = expiry;
        });
    }

    // Either value of the chosen flag may apply, since a candidate can be completed without having
    // been requested. Unknown pairs and completed entries are left unchanged.
    void MarkResponseReceived(NodeId peer, const uint256& txhash)
    {
        auto it{m_index.get<ByPeer>().find(ByPeerView{peer, false, txhash})};
        if (it == m_index.get<ByPeer>().end())
            it = m_index.get<ByPeer>().find(ByPeerView{peer, true, txhash});
        if (it != m_index.get<ByPeer>().end()) MarkCompleted(m_index.project<ByTxHash>(it));
    }

    void RemovePeer(NodeId peer)
    {
        auto& index{m_index.get<ByPeer>()};
        // The flag false sorts first, so the walk takes the peer's other announcements before its
        // chosen ones.
        auto it{index.lower_bound(ByPeerView{peer, false, uint256::ZERO})};
        while (it != index.end() && it->m_peer == peer) {
            // Completing this one changes only other peers' announcements
            // and its own position, so the next one of the peer stays valid.
            auto it_next{std::next(it)};
            // An announcement of another peer may be erased together with a hash that dies here,
            // so the loop must not hold an iterator to one; the end iterator is not affected.
            if (it_next != index.end() && it_next->m_peer != peer) it_next = index.end();
            // Completing first hands the hash over to another peer's ready candidate. A result of
            // false means the entry went with its whole hash and must not be erased twice.
            if (MarkCompleted(m_index.project<ByTxHash>(it))) Erase<ByPeer>(it);
            it = it_next;
        }
    }

    // No successor is chosen along the way, because all entries of the hash go, whatever their
    // state.
    void ForgetTxHash(const uint256& txhash)
    {
        auto it{m_index.get<ByTxHash>().lower_bound(ByTxHashView{txhash, State::CANDIDATE_DELAYED, 0})};
        while (it != m_index.get<ByTxHash>().end() && it->TxHash() == txhash) {
            it = Erase<ByTxHash>(it);
        }
    }

    std::vector<GenTxid> GetRequestable(NodeId peer, std::chrono::microseconds now,
                                        std::vector<std::pair<NodeId, GenTxid>>* expired)
    {
        // Must come first: it decides which candidates are chosen, and nothing below changes the
        // container, so the pointers collected next stay valid.
        AdvanceTime(now, expired);
        std::vector<const Announcement*> selected;
        // The chosen candidates form the last part of the peer's range, so the loop meets no
        // others. They stay chosen after being returned and are offered again on the next call
        // unless something changes them.
        auto it{m_index.get<ByPeer>().lower_bound(ByPeerView{peer, true, uint256::ZERO})};
        while (it != m_index.get<ByPeer>().end() && it->m_peer == peer &&
               it->m_state == State::CANDIDATE_BEST) {
            selected.push_back(&*it);
            ++it;
        }
        // In the order the peer announced them.
        std::sort(selected.begin(), selected.end(),
                  [](const Announcement* a, const Announcement* b) { return a->m_sequence < b->m_sequence; });
        std::vector<GenTxid> ret;
        ret.reserve(selected.size());
        for (const Announcement* ann : selected)
            ret.push_back(ann->m_id);
        return ret;
    }

    void GetAnnouncingPeers(const uint256& txhash, std::vector<NodeId>& peers) const
    {
        auto it{m_index.get<ByTxHash>().lower_bound(ByTxHashView{txhash, State::CANDIDATE_DELAYED, 0})};
        // Completed entries sort last within the hash, so the first one ends the walk.
        while (it != m_index.get<ByTxHash>().end() && it->TxHash() == txhash &&
               it->m_state != State::COMPLETED) {
            peers.push_back(it->m_peer);
            ++it;
        }
    }

    size_t CountRequested(NodeId peer) const
    {
        auto it{m_peerinfo.find(peer)};
        return it == m_peerinfo.end() ? 0 : it->second.m_requested;
    }
    // With 7 announcements, 2 completed and 1 requested, the result is 4: the delayed, ready and
    // chosen ones together.
    size_t CountCandidates(NodeId peer) const
    {
        auto it{m_peerinfo.find(peer)};
        return it == m_peerinfo.end() ? 0
                                      : it->second.m_total - it->second.m_completed - it->second.m_requested;
    }
    size_t Count(NodeId peer) const
    {
        auto it{m_peerinfo.find(peer)};
        return it == m_peerinfo.end() ? 0 : it->second.m_total;
    }
    size_t Size() const { return m_index.size(); }

    uint64_t ComputePriority(const uint256& txhash, NodeId peer, bool preferred) const
    {
        return m_computer(txhash, peer, preferred);
    }

    void CheckInvariants() const
    {
        // The maps are compared whole, so a leftover entry with zero counts fails as much as a
        // wrong count does.
        Assert(m_peerinfo == RecomputePeerInfo(m_index));
        for (auto& [txhash, info] : ComputeTxHashInfo(m_index, m_computer)) {
            // Only completed announcements would have been forgotten.
            Assert(info.m_candidate_delayed + info.m_candidate_ready + info.m_candidate_best +
                       info.m_requested >
                   0);
            Assert(info.m_candidate_best + info.m_requested <= 1);
            // Ready entries without a selected one would be stuck: promotion and reselection
            // should have chosen one of them.
            if (info.m_candidate_ready > 0) Assert(info.m_candidate_best + info.m_requested == 1);
            if (info.m_candidate_ready && info.m_candidate_best) {
                // Equality is allowed, since PromoteToReady replaces the chosen one only for a
                // strictly higher priority.
                Assert(info.m_priority_candidate_best >= info.m_priority_best_candidate_ready);
            }
            // adjacent_find compares neighbours only: peers 4, 2, 4 must become 2, 4, 4 before the
            // repeat is seen.
            std::sort(info.m_peers.begin(), info.m_peers.end());
            Assert(std::adjacent_find(info.m_peers.begin(), info.m_peers.end()) == info.m_peers.end());
        }
    }

    // An announcement added with a past request time, or a request marked with a past expiry,
    // breaks these rules until the next GetRequestable. Completed entries have no time rule.
    void CheckTimeInvariants(std::chrono::microseconds now) const
    {
        for (const Announcement& ann : m_index) {
            if (ann.IsWaiting()) {
                Assert(ann.m_time > now);
            } else if (ann.IsSelectable()) {
                Assert(ann.m_time <= now);
            }
        }
    }
};

TxRequestTracker::TxRequestTracker(bool deterministic) : m_impl{std::make_unique<Impl>(deterministic)} {}
// Defined here because destroying the unique_ptr needs the complete Impl type.
TxRequestTracker::~TxRequestTracker() = default;

void TxRequestTracker::AddAnnouncement(NodeId peer, const GenTxid& gtxid, bool preferred,
                                       std::chrono::microseconds reqtime)
{
    m_impl->AddAnnouncement(peer, gtxid, preferred, reqtime);
}
void TxRequestTracker::MarkRequested(NodeId peer, const uint256& txhash, std::chrono::microseconds expiry)
{
    m_impl->MarkRequested(peer, txhash, expiry);
}
void TxRequestTracker::MarkResponseReceived(NodeId peer, const uint256& txhash)
{
    m_impl->MarkResponseReceived(peer, txhash);
}
void TxRequestTracker::RemovePeer(NodeId peer) { m_impl->RemovePeer(peer); }
void TxRequestTracker::ForgetTxHash(const uint256& txhash) { m_impl->ForgetTxHash(txhash); }
std::vector<GenTxid> TxRequestTracker::GetRequestable(NodeId peer, std::chrono::microseconds now,
                                                      std::vector<std::pair<NodeId, GenTxid>>* expired)
{
    return m_impl->GetRequestable(peer, now, expired);
}
void TxRequestTracker::GetAnnouncingPeers(const uint256& txhash, std::vector<NodeId>& peers) const
{
    m_impl->GetAnnouncingPeers(txhash, peers);
}
size_t TxRequestTracker::CountRequested(NodeId peer) const { return m_impl->CountRequested(peer); }
size_t TxRequestTracker::CountCandidates(NodeId peer) const { return m_impl->CountCandidates(peer); }
size_t TxRequestTracker::Count(NodeId peer) const { return m_impl->Count(peer); }
size_t TxRequestTracker::Size() const { return m_impl->Size(); }
uint64_t TxRequestTracker::ComputePriority(const uint256& txhash, NodeId peer, bool preferred) const
{
    return m_impl->ComputePriority(txhash, peer, preferred);
}
void TxRequestTracker::CheckInvariants() const { m_impl->CheckInvariants(); }
void TxRequestTracker::CheckTimeInvariants(std::chrono::microseconds now) const
{
    m_impl->CheckTimeInvariants(now);
}
