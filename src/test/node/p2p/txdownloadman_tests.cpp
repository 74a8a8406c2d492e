/*
 * Drives a TxDownloadManager through the events of a node's life: peers connect and announce ids,
 * transactions are rejected or accepted, blocks come and go. No transaction is really validated;
 * the tests hand the manager a made-up verdict and then look at its requests, orphans and filters.
 * The fixture holds one mempool and one manager for each test. Times are passed in as values, so
 * delays and timeouts are checked to the microsecond without waiting. Many tests end by
 * disconnecting their peers and calling AssertAllClear, which shows that nothing recorded for a
 * peer outlives it.
 */
#include <node/p2p/txdownloadman.h>

#include <common/policy/packages.h>
#include <node/mempool/txmempool.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/mempool_builders.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using node::PeerDownloadTraits;
using node::TxDownloadManager;
using std::chrono::microseconds;
using test_mempool::ConfirmedOutpoint;
using test_mempool::MakeTx;

// Announcements carry times counted from this fixed start. Parents of a rejected orphan are the
// exception, as they are stamped from the node clock.
constexpr microseconds T0{1'000'000'000'000};
// Must not be passed to OnPeerConnected, because Known relies on the manager recording nothing for
// this peer.
constexpr NodeId UNCONNECTED{99};

// Puts n, low byte first, behind a fixed leading byte, so different numbers give different hashes:
// 258 is stored as 2, 1, 0, 0.
uint256 Hash(uint32_t n)
{
    uint256 h;
    h.data()[0] = 0xA7;
    for (int i{0}; i < 4; ++i)
        h.data()[1 + i] = static_cast<uint8_t>(n >> (8 * i));
    return h;
}
GenTxid WtxidOf(uint32_t n) { return GenTxid{Wtxid::FromUint256(Hash(n))}; }

//! `MakeTx` with a witness on its first input, so that txid and wtxid differ.
CTransactionRef WithWitness(const std::vector<COutPoint>& inputs, uint32_t salt = 0)
{
    CMutableTransaction tx{*MakeTx(inputs, 2, salt)};
    // Needs at least one input. The witness enters the wtxid but not the txid, which lets a test
    // tell which of the two ids a filter holds.
    tx.vin[0].scriptWitness.stack.push_back({1, 2, 3});
    return MakeTransactionRef(std::move(tx));
}

TxValidationState Rejected(TxValidationResult result)
{
    TxValidationState state;
    state.Invalid(result, "test-reason");
    return state;
}

// Members are built in the order they are declared: the mempool writes to m_error and the
// manager's config takes m_pool, so this order must be kept.
class TxDownloadManagerTest : public ::testing::Test
{
protected:
    bilingual_str m_error;
    CTxMemPool m_pool{test_mempool::TestOptions(), m_error};
    TxDownloadManager m_man{node::TxDownloadConfig{m_pool, true}};

    //! Whether the manager knows the id (asked for a peer it never saw, so
    //! nothing is recorded).
    bool Known(const GenTxid& id) { return m_man.AddAnnouncement(UNCONNECTED, id, T0); }
    // Not a mere query: GetRequestsToSend marks what it returns as in flight, so asking again for
    // the same id and peer yields false. Other requests that are due for the peer are used up by
    // the same call.
    bool Requested(NodeId peer, const GenTxid& id, microseconds now)
    {
        const auto requests{m_man.GetRequestsToSend(peer, now)};
        return std::ranges::find(requests, id) != requests.end();
    }
    //! Announces `count` fresh wtxids from `peer`, numbered from `first`.
    void Flood(NodeId peer, uint32_t first, uint32_t count, microseconds now)
    {
        // False means that the id was not known yet. It does not mean that it was recorded:
        // announcements beyond the peer's cap are dropped with the same answer.
        for (uint32_t i{0}; i < count; ++i)
            EXPECT_FALSE(m_man.AddAnnouncement(peer, WtxidOf(first + i), now));
    }
    // The final true marks a first attempt, without which the manager would not keep the
    // transaction as an orphan.
    void Orphan(const CTransactionRef& tx, NodeId peer)
    {
        m_man.MempoolRejectedTx(tx, Rejected(TxValidationResult::TX_INPUTS_MISSING), peer, true);
    }
    // An empty set means that the transaction is not held as an orphan.
    std::set<NodeId> Announcers(const CTransactionRef& tx) const
    {
        for (const auto& entry : m_man.ListOrphans()) {
            if (entry.m_tx == tx) return entry.m_announcer_ids;
        }
        return {};
    }
};

// Three delays of 2 s add up: the peer is not preferred, the id is a txid while some wtxid peer is
// connected, or the peer is overloaded and lacks relay permission. The last case meets all three
// and waits 6 s; the one before it has permission and waits 4 s.
TEST_F(TxDownloadManagerTest, AnnouncementDelays)
{
    struct Case
    {
        bool preferred;
        bool relay_permission;
        bool by_txid;
        bool wtxid_peers;
        bool overloaded;
        microseconds delay;
    };
    const std::vector<Case> cases{
        {true, false, false, false, false, 0s}, {false, false, false, false, false, 2s},
        {true, false, true, true, false, 2s},   {true, false, true, false, false, 0s},
        {true, false, false, true, false, 0s},  {true, false, false, false, true, 2s},
        {true, true, false, false, true, 0s},   {false, true, true, true, true, 4s},
        {false, false, true, true, true, 6s},
    };
    NodeId peer{0};
    for (const Case& c : cases) {
        ++peer;
        // This is the one peer connected at the time, so its own trait decides whether any wtxid
        // peer exists.
        m_man.OnPeerConnected(peer, PeerDownloadTraits{c.preferred, c.relay_permission, c.wtxid_peers});
        microseconds now{T0};
        if (c.overloaded) {
            // Starting at peer * 1000 keeps these ids apart from those of other cases and from the
            // small number tested below.
            Flood(peer, static_cast<uint32_t>(peer) * 1000, 100, now);
            // Ten seconds outlast the delay of the flood itself but stay below the request
            // timeout, so all 100 are still in flight when the tested id is announced.
            now += 10s;
            ASSERT_EQ(m_man.GetRequestsToSend(peer, now).size(), 100u);
        }
        const GenTxid id{c.by_txid ? GenTxid{Txid::FromUint256(Hash(static_cast<uint32_t>(peer)))}
                                   : WtxidOf(static_cast<uint32_t>(peer))};
        EXPECT_FALSE(m_man.AddAnnouncement(peer, id, now));
        // Without a delay there is no earlier moment to check. Otherwise a microsecond too early
        // must give nothing, and the exact moment must give the request.
        if (c.delay > 0s) {
            EXPECT_FALSE(Requested(peer, id, now + c.delay - 1us)) << peer;
        }
        EXPECT_TRUE(Requested(peer, id, now + c.delay)) << peer;
        m_man.OnPeerDisconnected(peer);
    }
    m_man.AssertAllClear();
}

// The cap of 5000 is inclusive. All announcements are made before anything is in flight, so no
// overload delay applies and a preferred wtxid peer can be asked for everything at T0.
TEST_F(TxDownloadManagerTest, AnnouncementCapPerPeer)
{
    m_man.OnPeerConnected(1, PeerDownloadTraits{true, false, true});
    m_man.OnPeerConnected(2, PeerDownloadTraits{true, true, true});
    Flood(1, 0, 4999, T0);
    Flood(1, 4999, 1, T0); // the 5000th still counts
    Flood(1, 5000, 1, T0); // the 5001st does not
    const auto requests{m_man.GetRequestsToSend(1, T0)};
    EXPECT_EQ(requests.size(), 5000u);
    EXPECT_NE(std::ranges::find(requests, WtxidOf(4999)), requests.end());
    EXPECT_EQ(std::ranges::find(requests, WtxidOf(5000)), requests.end());
    // Relay permission: no cap.
    Flood(2, 10000, 6000, T0);
    EXPECT_EQ(m_man.GetRequestsToSend(2, T0).size(), 6000u);
    // A peer never connected gets nothing recorded.
    EXPECT_FALSE(m_man.AddAnnouncement(UNCONNECTED, WtxidOf(90000), T0));
    EXPECT_TRUE(m_man.GetRequestsToSend(UNCONNECTED, T0).empty());
}

// Resolving an orphan costs its sender one announcement per distinct missing parent, and all of
// them must fit under the same cap. If they do not, the orphan is not kept.
TEST_F(TxDownloadManagerTest, OrphanResolutionRespectsTheCap)
{
    for (const uint32_t tracked : {4997u, 4998u}) {
        TxDownloadManager man{node::TxDownloadConfig{m_pool, true}};
        man.OnPeerConnected(1, PeerDownloadTraits{true, false, true});
        for (uint32_t i{0}; i < tracked; ++i)
            man.AddAnnouncement(1, WtxidOf(i), T0);
        // Four inputs but three parents, as the last two spend outputs of the same transaction.
        // Counting inputs instead would make 4997 + 4 exceed the cap.
        const CTransactionRef orphan{MakeTx(
            {ConfirmedOutpoint(1), ConfirmedOutpoint(2), ConfirmedOutpoint(3), ConfirmedOutpoint(3, 1)}, 1)};
        const auto todo{
            man.MempoolRejectedTx(orphan, Rejected(TxValidationResult::TX_INPUTS_MISSING), 1, true)};
        EXPECT_TRUE(todo.m_add_to_extra_pool);
        const std::vector<Txid> parents{ConfirmedOutpoint(1).hash, ConfirmedOutpoint(2).hash,
                                        ConfirmedOutpoint(3).hash};
        std::vector<Txid> sorted{parents};
        std::ranges::sort(sorted);
        // The caller gets the full list, sorted and without repeats, even in the round where the
        // orphan is not stored.
        EXPECT_EQ(todo.m_missing_parents, sorted);
        // 4997 + 3 fits within 5000; 4998 + 3 does not.
        EXPECT_EQ(man.ListOrphans().size(), tracked == 4997 ? 1u : 0u) << tracked;
        man.OnPeerDisconnected(1);
        man.AssertAllClear();
    }
}

// A rejection is remembered by wtxid, since another witness might make the same transaction valid.
// Nonstandard inputs are remembered by txid too, because a new witness does not change the outputs
// being spent. A missing witness is not remembered at all.
TEST_F(TxDownloadManagerTest, RejectionBranchesAndTheirFilters)
{
    struct Case
    {
        TxValidationResult result;
        bool wtxid_known;
        bool txid_known;
        bool extra_pool;
    };
    const std::vector<Case> cases{
        {TxValidationResult::TX_CONSENSUS, true, false, true},
        {TxValidationResult::TX_NONSTANDARD, true, false, true},
        {TxValidationResult::TX_NONSTANDARD_INPUTS, true, true, true},
        {TxValidationResult::TX_NO_WITNESS, false, false, false},
        {TxValidationResult::TX_FEE_RETRYABLE, true, false, true},
    };
    uint32_t salt{0};
    for (const Case& c : cases) {
        // All cases spend the same outpoint, so the salt is what gives each its own ids. Without
        // it a filter entry from one case would show up in the next.
        const CTransactionRef tx{WithWitness({ConfirmedOutpoint(7)}, ++salt)};
        const auto todo{m_man.MempoolRejectedTx(tx, Rejected(c.result), 1, true)};
        EXPECT_EQ(todo.m_add_to_extra_pool, c.extra_pool) << static_cast<int>(c.result);
        EXPECT_TRUE(todo.m_missing_parents.empty());
        EXPECT_EQ(Known(GenTxid{tx->GetWitnessHash()}), c.wtxid_known) << static_cast<int>(c.result);
        EXPECT_EQ(Known(GenTxid{tx->GetHash()}), c.txid_known) << static_cast<int>(c.result);
        // A retried transaction is not validated alone again when rejected;
        // a transaction without witness data may come again with it.
        EXPECT_EQ(m_man.ReceivedTx(1, tx).first, !c.wtxid_known) << static_cast<int>(c.result);
    }
    // A new tip forgets both reject filters.
    m_man.OnTipChanged();
    // The same input with salt 1 rebuilds the transaction of the first case, whose wtxid was known
    // before the tip changed.
    EXPECT_FALSE(Known(GenTxid{WithWitness({ConfirmedOutpoint(7)}, 1)->GetWitnessHash()}));
}

// A final verdict removes the orphan whether or not its id is remembered: TX_NO_WITNESS leaves no
// filter entry but still erases it.
TEST_F(TxDownloadManagerTest, RejectionErasesTheOrphan)
{
    for (const auto result : {TxValidationResult::TX_NO_WITNESS, TxValidationResult::TX_CONSENSUS}) {
        m_man.OnPeerConnected(1, PeerDownloadTraits{true, false, true});
        // The numeric result serves as salt, so the second round works on a different transaction
        // from the one already rejected.
        const CTransactionRef orphan{WithWitness({ConfirmedOutpoint(40)}, static_cast<uint32_t>(result))};
        Orphan(orphan, 1);
        ASSERT_EQ(Announcers(orphan), std::set<NodeId>{1});
        const auto todo{m_man.MempoolRejectedTx(orphan, Rejected(result), 1, false)};
        EXPECT_FALSE(todo.m_add_to_extra_pool);
        EXPECT_TRUE(m_man.ListOrphans().empty());
        m_man.OnPeerDisconnected(1);
    }
    m_man.AssertAllClear();
}

TEST_F(TxDownloadManagerTest, MissingInputsCases)
{
    m_man.OnPeerConnected(1, PeerDownloadTraits{true, false, true});
    // Not a first attempt: nothing changes.
    const CTransactionRef orphan{MakeTx({ConfirmedOutpoint(1)}, 1)};
    const auto retry{
        m_man.MempoolRejectedTx(orphan, Rejected(TxValidationResult::TX_INPUTS_MISSING), 1, false)};
    EXPECT_FALSE(retry.m_add_to_extra_pool);
    EXPECT_TRUE(retry.m_missing_parents.empty());
    EXPECT_TRUE(m_man.ListOrphans().empty());

    // Already rejected: kept for compact blocks only.
    const CTransactionRef rejected{MakeTx({ConfirmedOutpoint(2)}, 1)};
    m_man.MempoolRejectedTx(rejected, Rejected(TxValidationResult::TX_CONSENSUS), 1, true);
    const auto again{
        m_man.MempoolRejectedTx(rejected, Rejected(TxValidationResult::TX_INPUTS_MISSING), 1, true)};
    EXPECT_TRUE(again.m_add_to_extra_pool);
    EXPECT_TRUE(again.m_missing_parents.empty());
    EXPECT_TRUE(m_man.ListOrphans().empty());

    // Two parents that failed on fees (and are not in the mempool) reject
    // the orphan; one is tolerated.
    const CTransactionRef p1{MakeTx({ConfirmedOutpoint(3)}, 1)};
    const CTransactionRef p2{MakeTx({ConfirmedOutpoint(4)}, 1)};
    for (const auto& p : {p1, p2})
        m_man.MempoolRejectedTx(p, Rejected(TxValidationResult::TX_FEE_RETRYABLE), 1, true);
    // The witness makes the two ids differ, so the checks below show that both were recorded. The
    // missing parents are the same whatever the witness is, which is why the txid may be rejected
    // too.
    const CTransactionRef two{WithWitness({COutPoint{p1->GetHash(), 0}, COutPoint{p2->GetHash(), 0}})};
    const auto todo_two{
        m_man.MempoolRejectedTx(two, Rejected(TxValidationResult::TX_INPUTS_MISSING), 1, true)};
    EXPECT_TRUE(todo_two.m_add_to_extra_pool);
    EXPECT_TRUE(todo_two.m_missing_parents.empty());
    EXPECT_TRUE(m_man.ListOrphans().empty());
    EXPECT_TRUE(Known(GenTxid{two->GetHash()}));
    EXPECT_TRUE(Known(GenTxid{two->GetWitnessHash()}));

    // One parent with too low a fee is no reason to give up, because it may still get in as a
    // package together with this child.
    const CTransactionRef one{MakeTx({COutPoint{p1->GetHash(), 0}, ConfirmedOutpoint(5)}, 1)};
    const auto todo_one{
        m_man.MempoolRejectedTx(one, Rejected(TxValidationResult::TX_INPUTS_MISSING), 1, true)};
    EXPECT_TRUE(todo_one.m_add_to_extra_pool);
    std::vector<Txid> parents{p1->GetHash(), ConfirmedOutpoint(5).hash};
    std::ranges::sort(parents);
    EXPECT_EQ(todo_one.m_missing_parents, parents);
    EXPECT_EQ(Announcers(one), std::set<NodeId>{1});
    // The parents are scheduled from the orphan's sender, by txid.
    // The manager stamps orphan parents with the node clock.
    const auto now{std::chrono::duration_cast<microseconds>(NodeClock::now().time_since_epoch())};
    // MempoolRejectedTx takes no time argument, so the parents became due relative to the real
    // clock. One hour is well past the 2 s that a txid waits here.
    const auto requests{m_man.GetRequestsToSend(1, now + 1h)};
    for (const Txid& parent : parents)
        EXPECT_NE(std::ranges::find(requests, GenTxid{parent}), requests.end());
    // A second time the same orphan is no longer new.
    EXPECT_FALSE(m_man.MempoolRejectedTx(one, Rejected(TxValidationResult::TX_INPUTS_MISSING), 1, true)
                     .m_add_to_extra_pool);
    m_man.OnPeerDisconnected(1);
    m_man.AssertAllClear();
}

TEST_F(TxDownloadManagerTest, OrphanAnnouncedByAnotherPeer)
{
    m_man.OnPeerConnected(1, PeerDownloadTraits{true, false, true});
    m_man.OnPeerConnected(2, PeerDownloadTraits{false, false, true});
    m_man.OnPeerConnected(3, PeerDownloadTraits{true, false, true});
    const CTransactionRef parent{MakeTx({ConfirmedOutpoint(1)}, 1)};
    const CTransactionRef orphan{WithWitness({COutPoint{parent->GetHash(), 0}})};
    const CTransactionRef plain{MakeTx({COutPoint{parent->GetHash(), 1}}, 1)};
    Orphan(orphan, 1);
    Orphan(plain, 1);

    // A txid never matches an orphan with a witness; it does one without.
    EXPECT_FALSE(Known(GenTxid{orphan->GetHash()}));
    // Without a witness the txid and the wtxid are the same value, so the txid identifies this
    // orphan exactly. For the other one a txid could mean a version with a different witness.
    EXPECT_TRUE(Known(GenTxid{plain->GetHash()}));

    // Peer 2 announces the orphan while its parent is missing: it becomes an
    // announcer and is asked for the parent.
    EXPECT_TRUE(m_man.AddAnnouncement(2, GenTxid{orphan->GetWitnessHash()}, T0));
    EXPECT_EQ(Announcers(orphan), (std::set<NodeId>{1, 2}));
    // Not preferred, and parents go by txid while wtxid peers exist: 4 s.
    EXPECT_FALSE(Requested(2, GenTxid{parent->GetHash()}, T0 + 4s - 1us));
    // Peer 1 is preferred, but its entry for this parent carries the node clock, far later than
    // T0, so it does not compete for the request here.
    EXPECT_TRUE(Requested(2, GenTxid{parent->GetHash()}, T0 + 4s));

    // Once the parent is confirmed nothing is missing: peer 3 is not added.
    CBlock block;
    block.vtx.push_back(parent);
    m_man.OnBlockConnected(std::make_shared<const CBlock>(block));
    // True because the orphan is known, so it need not be downloaded. Becoming an announcer is a
    // separate step that takes place only while parents are missing.
    EXPECT_TRUE(m_man.AddAnnouncement(3, GenTxid{orphan->GetWitnessHash()}, T0));
    EXPECT_EQ(Announcers(orphan), (std::set<NodeId>{1, 2}));
    // The block woke the orphans up.
    EXPECT_TRUE(m_man.HasOrphanWork(1) || m_man.HasOrphanWork(2));
    EXPECT_TRUE(Known(GenTxid{parent->GetHash()}));
    // A disconnected block may take the parent out of the chain again, so the memory of confirmed
    // transactions is dropped and the parent can be requested once more.
    m_man.OnBlockDisconnected();
    EXPECT_FALSE(Known(GenTxid{parent->GetHash()}));

    for (NodeId peer : {1, 2, 3})
        m_man.OnPeerDisconnected(peer);
    m_man.AssertAllClear();
}

// The child has to be an orphan before its parent fails on fees. That failure then looks up a
// waiting child and returns both as a package, parent first, with one announcer for each
// transaction.
TEST_F(TxDownloadManagerTest, ParentChildPackageAfterFeeRejection)
{
    m_man.OnPeerConnected(1, PeerDownloadTraits{true, false, true});
    const CTransactionRef parent{WithWitness({ConfirmedOutpoint(1)})};
    const CTransactionRef child{MakeTx({COutPoint{parent->GetHash(), 1}}, 1)};
    Orphan(child, 1);
    const auto todo{m_man.MempoolRejectedTx(parent, Rejected(TxValidationResult::TX_FEE_RETRYABLE), 1, true)};
    ASSERT_TRUE(todo.m_package_candidate.has_value());
    EXPECT_EQ(todo.m_package_candidate->m_package, (std::vector<CTransactionRef>{parent, child}));
    EXPECT_EQ(todo.m_package_candidate->m_announcers, (std::vector<NodeId>{1, 1}));
    EXPECT_EQ(todo.m_package_candidate->ToString(),
              "parent " + parent->GetHash().ToReversedHex() +
                  " (wtxid=" + parent->GetWitnessHash().ToReversedHex() + ", sender=1) + child " +
                  child->GetHash().ToReversedHex() + " (wtxid=" + child->GetWitnessHash().ToReversedHex() +
                  ", sender=1)");
    // A later attempt only fills the filter.
    EXPECT_FALSE(m_man.MempoolRejectedTx(parent, Rejected(TxValidationResult::TX_FEE_RETRYABLE), 1, false)
                     .m_package_candidate.has_value());

    // The parent arrives again: not alone, but with its child.
    const auto [solo, package]{m_man.ReceivedTx(1, parent)};
    EXPECT_FALSE(solo);
    ASSERT_TRUE(package.has_value());
    EXPECT_EQ(package->m_package.back(), child);
    // Once the package failed, it is not offered again.
    m_man.OnPackageRejected(package->m_package);
    // OnPackageRejected remembers the combination, so the parent now gets neither a solo try nor
    // this package. A different child could still form a new one.
    const auto [solo2, package2]{m_man.ReceivedTx(1, parent)};
    EXPECT_FALSE(solo2);
    EXPECT_FALSE(package2.has_value());
    m_man.OnPeerDisconnected(1);
    m_man.AssertAllClear();
}

TEST_F(TxDownloadManagerTest, AcceptedParentWakesOrphan)
{
    m_man.OnPeerConnected(1, PeerDownloadTraits{true, false, true});
    const CTransactionRef parent{MakeTx({ConfirmedOutpoint(1)}, 1)};
    const CTransactionRef child{MakeTx({COutPoint{parent->GetHash(), 0}}, 1)};
    Orphan(child, 1);
    EXPECT_FALSE(m_man.HasOrphanWork(1));
    // Acceptance queues work for the peers whose orphans spend this transaction. The orphan is
    // only marked for another try and is not validated here.
    m_man.OnTxAccepted(parent);
    EXPECT_TRUE(m_man.HasOrphanWork(1));
    EXPECT_EQ(m_man.TakeOrphanToReconsider(1), child);
    // Taking an orphan uses up its work item, so a second call returns null instead of the same
    // transaction.
    EXPECT_EQ(m_man.TakeOrphanToReconsider(1), nullptr);
    // Reporting the child as accepted is what finally removes it from the orphans.
    m_man.OnTxAccepted(child);
    EXPECT_TRUE(m_man.ListOrphans().empty());
    m_man.OnPeerDisconnected(1);
    m_man.AssertAllClear();
}

// A repeated connect must not raise the number of wtxid peers. If it did, one disconnect would
// leave a count of 1, and the second txid would still wait 2 s.
TEST_F(TxDownloadManagerTest, WtxidPeersCountedOnce)
{
    m_man.OnPeerConnected(1, PeerDownloadTraits{true, false, true});
    m_man.OnPeerConnected(1, PeerDownloadTraits{true, false, true});
    m_man.OnPeerConnected(2, PeerDownloadTraits{true, false, false});
    const GenTxid first{Txid::FromUint256(Hash(1))};
    EXPECT_FALSE(m_man.AddAnnouncement(2, first, T0));
    EXPECT_FALSE(Requested(2, first, T0 + 2s - 1us));
    EXPECT_TRUE(Requested(2, first, T0 + 2s));
    // One disconnection of peer 1 leaves no wtxid peer: no txid delay.
    m_man.OnPeerDisconnected(1);
    // A new id is needed, as the first is already in flight from peer 2.
    const GenTxid second{Txid::FromUint256(Hash(2))};
    EXPECT_FALSE(m_man.AddAnnouncement(2, second, T0 + 10s));
    EXPECT_TRUE(Requested(2, second, T0 + 10s));
    // A disconnection of an id never connected is harmless.
    m_man.OnPeerDisconnected(UNCONNECTED);
    m_man.OnPeerDisconnected(2);
    m_man.AssertAllClear();
}

// An id is in flight from one peer at a time. Peer 1 is preferred and asked first; peer 2, though
// ready since T0 + 2s, has to wait until peer 1 answers that it lacks the transaction.
TEST_F(TxDownloadManagerTest, NotFoundAndExpiryHandOverToAnotherPeer)
{
    m_man.OnPeerConnected(1, PeerDownloadTraits{true, false, true});
    m_man.OnPeerConnected(2, PeerDownloadTraits{false, false, true});
    const GenTxid id{WtxidOf(5)};
    m_man.AddAnnouncement(1, id, T0);
    m_man.AddAnnouncement(2, id, T0);
    EXPECT_TRUE(Requested(1, id, T0 + 3s));
    EXPECT_FALSE(Requested(2, id, T0 + 3s));
    m_man.OnNotFound(1, {id});
    EXPECT_TRUE(Requested(2, id, T0 + 4s));
    m_man.AssertPeerClear(3);
    m_man.OnPeerDisconnected(1);
    m_man.OnPeerDisconnected(2);
    m_man.AssertAllClear();
}

TEST_F(TxDownloadManagerTest, RequestAndTimeoutLogLines)
{
    LogCapture capture;
    // The request and timeout lines belong to the NET category and would not be captured with it
    // turned off.
    GetGlobalLogger().EnableCategory(KzLog::NET);
    m_man.OnPeerConnected(1, PeerDownloadTraits{true, false, true});
    const GenTxid wtx{WtxidOf(8)};
    const GenTxid tx{Txid::FromUint256(Hash(9))};
    m_man.AddAnnouncement(1, wtx, T0);
    m_man.AddAnnouncement(1, tx, T0);
    // The txid waits 2 s because peer 1 is itself a wtxid peer. Asking at T0 + 2s sends both
    // requests together, so both time out at T0 + 62s.
    ASSERT_EQ(m_man.GetRequestsToSend(1, T0 + 2s).size(), 2u);
    // Fetches the captured lines anew on each call, so it also sees what was logged after it was
    // defined.
    const auto has{[&](const std::string& text) {
        return std::ranges::any_of(
            capture.Lines(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }};
    EXPECT_TRUE(has("Requesting wtx " + Hash(8).ToReversedHex() + " peer=1"));
    EXPECT_TRUE(has("Requesting tx " + Hash(9).ToReversedHex() + " peer=1"));
    // Requests lapse after 60 s and are not asked of the same peer again.
    EXPECT_TRUE(m_man.GetRequestsToSend(1, T0 + 62s - 1us).empty());
    // The call above, one microsecond before the deadline, must not have expired anything.
    EXPECT_FALSE(has("timeout of inflight"));
    // This call has to come before the checks below, because expiry is handled, and logged, while
    // requests are being collected.
    EXPECT_TRUE(m_man.GetRequestsToSend(1, T0 + 62s).empty());
    EXPECT_TRUE(has("timeout of inflight wtx " + Hash(8).ToReversedHex() + " from peer=1"));
    EXPECT_TRUE(has("timeout of inflight tx " + Hash(9).ToReversedHex() + " from peer=1"));
    m_man.OnPeerDisconnected(1);
    m_man.AssertAllClear();
}

} // namespace
