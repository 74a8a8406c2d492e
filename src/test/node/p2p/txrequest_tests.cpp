/*
 * Checks the transaction request tracker in two ways: against a slow model under random
 * operations, and through short scenarios with fixed times. An announcement starts out delayed,
 * becomes ready when GetRequestable is called with a late enough time, may be chosen as the best
 * for its hash, is then marked as requested, and ends as completed by an answer or by expiry. Time
 * only advances through the `now` passed to GetRequestable. Trackers constructed with `true` use
 * fixed keys, so the priorities they compute can be recomputed here.
 */
#include <node/p2p/txrequest.h>

#include <crypto/hash/siphash.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

// The first byte is `n`, so different arguments give different hashes.
uint256 Hash(uint8_t n)
{
    uint256 h;
    h.data()[0] = n;
    h.data()[31] = 0x5a;
    return h;
}
GenTxid AsTxid(const uint256& h) { return GenTxid{Txid::FromUint256(h)}; }
GenTxid AsWtxid(const uint256& h) { return GenTxid{Wtxid::FromUint256(h)}; }

/** The priority computed from its definition, with the deterministic keys
 *  (0, 0). */
uint64_t ExpectedPriority(const uint256& txhash, NodeId peer, bool preferred)
{
    // The peer id goes in as a 64-bit word; a negative id wraps, so -3 becomes 2^64 - 3.
    const uint64_t hash{
        SipHasher{0, 0}.Append({txhash.data(), 32}).AppendWord(static_cast<uint64_t>(peer)).Digest()};
    // The shift frees the top bit for the preference. A preferred peer therefore scores at least
    // 2^63 and any other peer less than that, and the hash only decides between peers of the same
    // kind.
    return (hash >> 1) | (uint64_t{preferred} << 63);
}

/**
 * A naive model of the tracker: plain lists scanned in full. It keeps the
 * rules in their declarative form: after every change, a hash with a
 * request out has no chosen candidate, and otherwise its chosen candidate is
 * the highest-priority ready one; a hash whose announcements are all
 * completed is forgotten.
 */
class ReferenceTracker
{
public:
    // At most one announcement per hash is Best or Requested. Completed ones stay in the list
    // while another announcement of the hash is alive, so a peer that has answered or timed out
    // cannot announce the same hash again.
    enum class State { Delayed, Ready, Best, Requested, Completed };
    struct Ann
    {
        NodeId peer;
        GenTxid id;
        bool preferred;
        // Holds the earliest request time at first and the expiry time once the state is
        // Requested.
        microseconds time;
        State state;
        // Order of announcement over all peers, used to sort the requestable ids.
        uint64_t sequence;
    };

    void Add(NodeId peer, const GenTxid& id, bool preferred, microseconds reqtime)
    {
        // The key is the peer plus the 32 bytes, without the txid or wtxid kind, so a second
        // announcement of either kind is dropped and the first one keeps its time and preference.
        if (Find(peer, id.ToUint256())) return;
        // Starts as Delayed even if `reqtime` has passed; only GetRequestable looks at the time. A
        // delayed entry cannot change which candidate is chosen, so Normalize is not needed here.
        m_anns.push_back({peer, id, preferred, reqtime, State::Delayed, m_sequence++});
    }

    void MarkRequested(NodeId peer, const uint256& txhash, microseconds expiry)
    {
        Ann* ann{Find(peer, txhash)};
        if (!ann) return;
        // A request to a peer that was not the chosen one takes the hash over: a chosen candidate
        // falls back to Ready, and a request out to another peer is given up as Completed. If the
        // announcement is Best, no other request can be out, since Normalize picks no Best next to
        // a request, so this step is skipped.
        if (ann->state == State::Delayed || ann->state == State::Ready) {
            for (Ann& other : m_anns) {
                if (&other == ann || other.id.ToUint256() != txhash) continue;
                if (other.state == State::Best) other.state = State::Ready;
                if (other.state == State::Requested) other.state = State::Completed;
            }
        } else if (ann->state != State::Best) {
            // Already requested or completed: a repeated call must neither extend the expiry nor
            // revive the announcement.
            return;
        }
        ann->state = State::Requested;
        ann->time = expiry;
        // Has to come last, as it may erase entries and so invalidate `ann`.
        Normalize();
    }

    void MarkResponseReceived(NodeId peer, const uint256& txhash)
    {
        // Completes the announcement from any state, also when nothing was requested from that
        // peer.
        if (Ann * ann{Find(peer, txhash)}) ann->state = State::Completed;
        Normalize();
    }

    void RemovePeer(NodeId peer)
    {
        std::erase_if(m_anns, [&](const Ann& a) { return a.peer == peer; });
        // The removed peer may have held the request or the best candidate, or the last
        // announcement that was not completed, so the remaining ones have to be judged again.
        Normalize();
    }

    void ForgetTxHash(const uint256& txhash)
    {
        // Hashes do not influence each other, so dropping all announcements of one leaves nothing
        // to normalize.
        std::erase_if(m_anns, [&](const Ann& a) { return a.id.ToUint256() == txhash; });
    }

    /** The requestable ids of `peer`, and the expired requests with their
     *  expiry times. */
    std::vector<GenTxid> GetRequestable(NodeId peer, microseconds now,
                                        std::vector<std::tuple<NodeId, GenTxid, microseconds>>& expired)
    {
        expired.clear();
        for (Ann& a : m_anns) {
            // The expiry is inclusive: a request that expires at 50 is over when `now` is 50.
            // Expired ones are collected before Normalize runs, because that may forget the hash
            // altogether.
            if (a.state == State::Requested && a.time <= now) {
                expired.emplace_back(a.peer, a.id, a.time);
                a.state = State::Completed;
            }
        }
        for (Ann& a : m_anns) {
            if (a.state == State::Delayed && a.time <= now) a.state = State::Ready;
            // Handles a clock that went back: with a request time of 200, a candidate that was
            // ready at 300 is delayed again at 150. Requested and completed announcements are left
            // alone.
            if ((a.state == State::Ready || a.state == State::Best) && a.time > now) a.state = State::Delayed;
        }
        Normalize();
        // Pointers into the list are fine from here on, since Normalize has already done its
        // erasing and nothing below changes the list.
        std::vector<const Ann*> best;
        for (const Ann& a : m_anns) {
            if (a.peer == peer && a.state == State::Best) best.push_back(&a);
        }
        std::sort(best.begin(), best.end(),
                  [](const Ann* a, const Ann* b) { return a->sequence < b->sequence; });
        std::vector<GenTxid> ret;
        for (const Ann* a : best)
            ret.push_back(a->id);
        return ret;
    }

    std::vector<NodeId> AnnouncingPeers(const uint256& txhash) const
    {
        std::vector<NodeId> out;
        for (const Ann& a : m_anns) {
            if (a.id.ToUint256() == txhash && a.state != State::Completed) out.push_back(a.peer);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    size_t Count(NodeId peer, std::optional<State> state = std::nullopt) const
    {
        // Without a state it counts completed announcements too.
        return std::count_if(m_anns.begin(), m_anns.end(),
                             [&](const Ann& a) { return a.peer == peer && (!state || a.state == *state); });
    }
    size_t CountCandidates(NodeId peer) const
    {
        return Count(peer, State::Delayed) + Count(peer, State::Ready) + Count(peer, State::Best);
    }
    size_t Size() const { return m_anns.size(); }

private:
    // Finds at most one match, because Add refuses duplicates. The pointer is valid only until the
    // list is next changed.
    Ann* Find(NodeId peer, const uint256& txhash)
    {
        for (Ann& a : m_anns) {
            if (a.peer == peer && a.id.ToUint256() == txhash) return &a;
        }
        return nullptr;
    }

    // Restores the rules after a change by working out each hash from scratch, independent of what
    // was chosen before.
    void Normalize()
    {
        std::map<uint256, std::vector<Ann*>> by_hash;
        for (Ann& a : m_anns)
            by_hash[a.id.ToUint256()].push_back(&a);
        // Erasing is put off until the end because `by_hash` holds pointers into the list.
        std::set<uint256> forgotten;
        for (auto& [txhash, anns] : by_hash) {
            if (std::all_of(anns.begin(), anns.end(),
                            [](const Ann* a) { return a->state == State::Completed; })) {
                forgotten.insert(txhash);
                continue;
            }
            const bool requested{std::any_of(anns.begin(), anns.end(),
                                             [](const Ann* a) { return a->state == State::Requested; })};
            Ann* best{nullptr};
            for (Ann* a : anns) {
                // The previous choice is first put back among the ready ones, so it has to win
                // again against candidates that have become ready since. With a request out, it
                // simply stays Ready.
                if (a->state == State::Best) a->state = State::Ready;
                if (a->state != State::Ready || requested) continue;
                if (!best || ExpectedPriority(txhash, a->peer, a->preferred) >
                                 ExpectedPriority(txhash, best->peer, best->preferred)) {
                    best = a;
                }
            }
            if (best) best->state = State::Best;
        }
        std::erase_if(m_anns, [&](const Ann& a) { return forgotten.contains(a.id.ToUint256()); });
    }

    std::vector<Ann> m_anns;
    uint64_t m_sequence{0};
};

bool SameId(const GenTxid& a, const GenTxid& b)
{
    // ToUint256 drops the kind, so it has to be compared separately.
    return a.IsWtxid() == b.IsWtxid() && a.ToUint256() == b.ToUint256();
}

void CompareAll(const TxRequestTracker& tracker, const ReferenceTracker& ref, int peers, int hashes)
{
    ASSERT_EQ(tracker.Size(), ref.Size());
    for (NodeId peer = 0; peer < peers; ++peer) {
        ASSERT_EQ(tracker.Count(peer), ref.Count(peer)) << peer;
        ASSERT_EQ(tracker.CountRequested(peer), ref.Count(peer, ReferenceTracker::State::Requested)) << peer;
        ASSERT_EQ(tracker.CountCandidates(peer), ref.CountCandidates(peer)) << peer;
    }
    for (int h = 0; h < hashes; ++h) {
        std::vector<NodeId> got;
        tracker.GetAnnouncingPeers(Hash(static_cast<uint8_t>(h)), got);
        // The tracker's order of peers is not part of the comparison; the model returns its list
        // sorted.
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, ref.AnnouncingPeers(Hash(static_cast<uint8_t>(h)))) << h;
    }
}

TEST(TxRequestTracker, AgreesWithANaiveModelUnderRandomOperations)
{
    constexpr int PEERS{6};
    // Six peers and twelve hashes allow at most 72 distinct announcements, so 3000 steps run into
    // duplicates, competing peers and repeated requests all the time.
    constexpr int HASHES{12};
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng{seed};
        // The result is signed so that expressions such as `below(400) - 150` can go negative
        // instead of wrapping around.
        auto below = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
        TxRequestTracker tracker{true};
        ReferenceTracker ref;
        microseconds now{1'000'000'000};

        for (int step = 0; step < 3000; ++step) {
            const NodeId peer{below(PEERS)};
            const uint256 txhash{Hash(static_cast<uint8_t>(below(HASHES)))};
            // Times near now, before and after it.
            const microseconds when{now + microseconds{below(400) - 150} * 1000};
            switch (below(10)) {
            case 0:
            case 1:
            case 2: {
                const GenTxid id{below(2) ? AsWtxid(txhash) : AsTxid(txhash)};
                const bool preferred{below(3) == 0};
                tracker.AddAnnouncement(peer, id, preferred, when);
                ref.Add(peer, id, preferred, when);
                break;
            }
            case 3:
                tracker.MarkRequested(peer, txhash, when);
                ref.MarkRequested(peer, txhash, when);
                break;
            case 4:
                tracker.MarkResponseReceived(peer, txhash);
                ref.MarkResponseReceived(peer, txhash);
                break;
            case 5:
                if (below(4) == 0) {
                    tracker.RemovePeer(peer);
                    ref.RemovePeer(peer);
                } else {
                    tracker.ForgetTxHash(txhash);
                    ref.ForgetTxHash(txhash);
                }
                break;
            default: {
                // The clock moves either way, mostly forward.
                now += microseconds{below(200) - 60} * 1000;
                // The vector starts with a stale entry that the tracker has to clear; if it did
                // not, the size comparison below would fail.
                std::vector<std::pair<NodeId, GenTxid>> expired{{99, AsTxid(uint256{})}};
                std::vector<std::tuple<NodeId, GenTxid, microseconds>> ref_expired;
                const auto got{tracker.GetRequestable(peer, now, &expired)};
                const auto want{ref.GetRequestable(peer, now, ref_expired)};
                tracker.CheckTimeInvariants(now);
                ASSERT_EQ(got.size(), want.size()) << step;
                for (size_t i = 0; i < got.size(); ++i)
                    ASSERT_TRUE(SameId(got[i], want[i])) << step;
                // The same expired requests, earliest expiry first.
                ASSERT_EQ(expired.size(), ref_expired.size()) << step;
                // The model lists expired requests in order of announcement while the tracker
                // reports them by expiry, so the times are looked up by peer and hash rather than
                // compared by position.
                std::map<std::pair<NodeId, uint256>, microseconds> expiry_of;
                for (const auto& [p, id, t] : ref_expired)
                    expiry_of[{p, id.ToUint256()}] = t;
                microseconds last{microseconds::min()};
                for (const auto& [p, id] : expired) {
                    const auto found{expiry_of.find({p, id.ToUint256()})};
                    ASSERT_NE(found, expiry_of.end()) << step;
                    ASSERT_GE(found->second, last) << step;
                    last = found->second;
                }
                break;
            }
            }
            tracker.CheckInvariants();
            CompareAll(tracker, ref, PEERS, HASHES);
            // A failed ASSERT inside CompareAll only leaves that function. Without this check the
            // loop would go on with a tracker and a model that already disagree.
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

TEST(TxRequestTracker, PriorityFollowsItsDefinition)
{
    const TxRequestTracker tracker{true};
    for (uint8_t h = 0; h < 4; ++h) {
        // A negative id and one above 32 bits show that the full 64-bit id enters the hash.
        for (NodeId peer : {NodeId{0}, NodeId{7}, NodeId{-3}, NodeId{1} << 40}) {
            for (bool preferred : {false, true}) {
                EXPECT_EQ(tracker.ComputePriority(Hash(h), peer, preferred),
                          ExpectedPriority(Hash(h), peer, preferred));
            }
        }
    }
    // Random keys salt the priority.
    const TxRequestTracker salted;
    // Under random keys the two 63-bit hash parts would agree by accident about once in 2^63 runs.
    EXPECT_NE(salted.ComputePriority(Hash(1), 1, false), tracker.ComputePriority(Hash(1), 1, false));
}

TEST(TxRequestTracker, DuplicateAnnouncementsChangeNothing)
{
    TxRequestTracker tracker{true};
    const uint256 h{Hash(1)};
    tracker.AddAnnouncement(1, AsTxid(h), false, 10us);
    tracker.AddAnnouncement(1, AsWtxid(h), true, 0us); // same 32 bytes
    EXPECT_EQ(tracker.Size(), 1u);
    EXPECT_EQ(tracker.Count(1), 1u);
    auto req{tracker.GetRequestable(1, 20us)};
    ASSERT_EQ(req.size(), 1u);
    EXPECT_FALSE(req[0].IsWtxid());                     // the kind first announced
    tracker.AddAnnouncement(1, AsTxid(h), false, 10us); // while chosen
    tracker.MarkRequested(1, h, 100us);
    tracker.AddAnnouncement(1, AsTxid(h), false, 10us); // while requested
    EXPECT_EQ(tracker.Size(), 1u);
    EXPECT_EQ(tracker.CountRequested(1), 1u);
    // Requestable ones come in the order announced, not by hash.
    tracker.AddAnnouncement(1, AsTxid(Hash(3)), false, 10us);
    tracker.AddAnnouncement(1, AsTxid(Hash(2)), false, 10us);
    // Hash(1) is out as a request and therefore not listed, which leaves the two new ones.
    req = tracker.GetRequestable(1, 20us);
    ASSERT_EQ(req.size(), 2u);
    EXPECT_EQ(req[0].ToUint256(), Hash(3));
    EXPECT_EQ(req[1].ToUint256(), Hash(2));
    tracker.CheckInvariants();
}

TEST(TxRequestTracker, KindsCompeteForOneRequest)
{
    TxRequestTracker tracker{true};
    const uint256 h{Hash(4)};
    tracker.AddAnnouncement(1, AsTxid(h), false, 0us);
    tracker.AddAnnouncement(2, AsWtxid(h), true, 0us);
    // Not ready before a time update, even with a past request time.
    EXPECT_EQ(tracker.CountCandidates(2), 1u);
    const auto for1{tracker.GetRequestable(1, 1us)};
    EXPECT_TRUE(for1.empty()); // the preferred peer 2 is chosen
    const auto for2{tracker.GetRequestable(2, 1us)};
    ASSERT_EQ(for2.size(), 1u);
    EXPECT_TRUE(for2[0].IsWtxid());
    tracker.MarkRequested(2, h, 50us);
    // Peer 1 is ready but has to wait as long as the request to peer 2 is out.
    EXPECT_TRUE(tracker.GetRequestable(1, 2us).empty());

    // The request expires: reported once, and peer 1 takes over.
    std::vector<std::pair<NodeId, GenTxid>> expired;
    const auto after{tracker.GetRequestable(1, 50us, &expired)};
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].first, 2);
    EXPECT_TRUE(expired[0].second.IsWtxid());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_FALSE(after[0].IsWtxid());
    // The same vector is passed again: it comes back empty, so the earlier report is neither kept
    // nor repeated.
    tracker.GetRequestable(1, 60us, &expired);
    EXPECT_TRUE(expired.empty());
    std::vector<NodeId> peers;
    tracker.GetAnnouncingPeers(h, peers);
    // Peer 2 is completed by the expiry and no longer counts as announcing, although its entry is
    // still stored.
    EXPECT_EQ(peers, std::vector<NodeId>{1});

    // Its answer completes the last live announcement: the hash is gone.
    tracker.MarkResponseReceived(1, h);
    EXPECT_EQ(tracker.Size(), 0u);
    EXPECT_EQ(tracker.Count(2), 0u);
    tracker.CheckInvariants();
}

TEST(TxRequestTracker, ReplacementRules)
{
    const uint256 h{Hash(5)};
    TxRequestTracker tracker{true};
    // Which of the two peers ranks higher depends on the hash, so it is computed and the roles are
    // assigned to match.
    const bool two_beats_one{tracker.ComputePriority(h, 2, false) > tracker.ComputePriority(h, 1, false)};
    const NodeId low{two_beats_one ? 1 : 2};
    const NodeId high{two_beats_one ? 2 : 1};

    // The low one is ready first and chosen; the high one replaces it when
    // it becomes ready, as long as nothing was requested.
    tracker.AddAnnouncement(low, AsTxid(h), false, 10us);
    tracker.AddAnnouncement(high, AsTxid(h), false, 20us);
    EXPECT_EQ(tracker.GetRequestable(low, 15us).size(), 1u);
    EXPECT_TRUE(tracker.GetRequestable(low, 25us).empty());
    EXPECT_EQ(tracker.GetRequestable(high, 25us).size(), 1u);

    // Once requested, nothing replaces the request.
    TxRequestTracker second{true};
    second.AddAnnouncement(low, AsTxid(h), false, 10us);
    second.AddAnnouncement(high, AsTxid(h), true, 20us);
    ASSERT_EQ(second.GetRequestable(low, 15us).size(), 1u);
    second.MarkRequested(low, h, 1000us);
    // At 25 the other peer is ready and even preferred, yet the request runs until 1000 and blocks
    // it.
    EXPECT_TRUE(second.GetRequestable(high, 25us).empty());

    // Requesting from a peer that is not the chosen one (even one not yet
    // due) gives up the other request, which is not reported as expired.
    second.AddAnnouncement(3, AsTxid(h), false, 500us);
    second.MarkRequested(3, h, 2000us);
    EXPECT_EQ(second.CountRequested(low), 0u);
    EXPECT_EQ(second.CountRequested(3), 1u);
    std::vector<std::pair<NodeId, GenTxid>> expired;
    // At 1500 the expiry of 1000 for the first request has passed, but that request was already
    // given up, and the one to peer 3 runs until 2000. Hence nothing is requestable and nothing is
    // reported.
    EXPECT_TRUE(second.GetRequestable(high, 1500us, &expired).empty());
    EXPECT_TRUE(expired.empty());
    second.CheckInvariants();

    // Removing the peer with the request hands it to the best ready one.
    second.RemovePeer(3);
    EXPECT_EQ(second.GetRequestable(high, 1500us).size(), 1u);
    // Removing a peer that was never seen has no effect.
    second.RemovePeer(42);
    EXPECT_EQ(second.Count(3), 0u);
    // The given-up announcement of `low` still counts next to the live one of `high`.
    EXPECT_EQ(second.Size(), 2u);
    second.CheckInvariants();
}

TEST(TxRequestTracker, ClockGoingBackDelaysCandidatesAgain)
{
    TxRequestTracker tracker{true};
    tracker.AddAnnouncement(1, AsTxid(Hash(6)), false, 100us);
    tracker.AddAnnouncement(1, AsTxid(Hash(7)), false, 200us);
    EXPECT_EQ(tracker.GetRequestable(1, 300us).size(), 2u);
    // Of the request times 100 and 200 only the first has been reached at 150, so the second
    // announcement loses its place again.
    const auto back{tracker.GetRequestable(1, 150us)};
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].ToUint256(), Hash(6));
    tracker.CheckTimeInvariants(150us);
    EXPECT_TRUE(tracker.GetRequestable(1, 50us).empty());
    tracker.CheckTimeInvariants(50us);
    // Going back in time only delays the announcements; both are still stored as candidates.
    EXPECT_EQ(tracker.CountCandidates(1), 2u);
}

} // namespace
