/*
 * Exercises the transaction orphanage through its public interface: which peer announced which
 * orphan, what each peer is charged for it, and what is dropped once a limit is passed.
 * Transactions are built by hand and handed in with AddTx or AddAnnouncer under made-up peer ids,
 * and the outcome is read back through lookups, counters, log lines or the full listing. The
 * earlier tests pin down single rules with small numbers, later ones combine peers, work sets and
 * blocks, and the last one drives random operations. Many tests also run the orphanage's own
 * consistency check, CheckInvariants, after changing it.
 */
#include <node/p2p/txorphanage.h>

#include <consensus/script/script.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/mempool_builders.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using node::MakeTxOrphanage;
using node::OrphanWeight;
using node::TxOrphanage;
using test_mempool::ConfirmedOutpoint;
using test_mempool::MakeTx;

//! A transaction with one confirmed input whose single output script has
//! `script_len` bytes, plus an optional one-item witness of `witness_len`.
CTransactionRef SizedTx(uint32_t id, size_t script_len, size_t witness_len)
{
    CMutableTransaction tx;
    tx.version = 2;
    tx.vin.emplace_back(ConfirmedOutpoint(id), CScript{}, CTxIn::SEQUENCE_FINAL);
    // With a length of 0 the witness stack stays empty, so the transaction serializes without any
    // witness data at all; that differs from a stack holding one empty item.
    if (witness_len > 0) tx.vin[0].scriptWitness.stack.push_back(std::vector<unsigned char>(witness_len, 1));
    CScript script;
    // Each OP_1 adds exactly one byte, so the number of rounds is the script length.
    for (size_t i{0}; i < script_len; ++i)
        script << OP_1;
    tx.vout.emplace_back(1000, script);
    return MakeTransactionRef(std::move(tx));
}

//! A transaction of exactly `weight`: the script length moves the weight in
//! steps of 4, the witness length in steps of 1.
CTransactionRef TxOfWeight(uint32_t id, int32_t weight)
{
    // A step of 4 can only reach weights with the same remainder modulo 4, so several witness
    // lengths are tried until the remainder fits. Eight lengths cover every remainder.
    for (size_t witness{0}; witness < 8; ++witness) {
        const int32_t empty{OrphanWeight(*SizedTx(id, 0, witness))};
        // Dividing the missing weight by 4 only estimates the script length, because the length
        // prefix of the script grows too: a script of about 100000 bytes needs a 5-byte prefix
        // instead of 1 byte, so the estimate is 4 too high. Starting 8 below it and trying 16
        // lengths covers that shift. The clamp to 0 keeps a small weight from turning into a huge
        // unsigned length.
        const size_t start{static_cast<size_t>(std::max(0, (weight - empty) / 4 - 8))};
        for (size_t len{start}; len < start + 16; ++len) {
            const CTransactionRef tx{SizedTx(id, len, witness)};
            if (OrphanWeight(*tx) == weight) return tx;
        }
    }
    // Reached when no combination hits the weight, for example when it is below that of the empty
    // transaction. Callers have to check for null before using the result.
    return nullptr;
}

// The pair straddles the limit by one unit: 400000 is stored and 400001 is refused. Different ids
// give the two transactions different inputs, so the refusal cannot come from the first one being
// present already.
TEST(TxOrphanageTest, WeightLimitIsInclusive)
{
    const auto orphanage{MakeTxOrphanage()};
    const CTransactionRef at_limit{TxOfWeight(1, node::MAX_ORPHAN_WEIGHT)};
    const CTransactionRef above{TxOfWeight(2, node::MAX_ORPHAN_WEIGHT + 1)};
    ASSERT_TRUE(at_limit && above);
    EXPECT_TRUE(orphanage->AddTx(at_limit, 0));
    EXPECT_FALSE(orphanage->AddTx(above, 0));
    EXPECT_TRUE(orphanage->HasOrphan(at_limit->GetWitnessHash()));
    EXPECT_FALSE(orphanage->HasOrphan(above->GetWitnessHash()));
    orphanage->CheckInvariants();
}

// Matches a substring, so the expected text may leave out whatever the logger puts before or after
// the message.
bool HasLine(const LogCapture& capture, const std::string& text)
{
    return std::ranges::any_of(capture.Lines(),
                               [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST(TxOrphanageTest, LogLines)
{
    LogCapture capture;
    GetGlobalLogger().EnableCategory(KzLog::TXPACKAGES);
    // The first argument is the global latency limit and the second the memory reserved per peer.
    // With a latency limit of 2, two one-input orphans fit and a third forces a removal.
    const auto orphanage{MakeTxOrphanage(2, 404000)};
    const CTransactionRef large{TxOfWeight(9, node::MAX_ORPHAN_WEIGHT + 1)};
    ASSERT_TRUE(large);
    EXPECT_FALSE(orphanage->AddTx(large, 4));
    EXPECT_TRUE(
        HasLine(capture, "ignoring large orphan tx (size: 400001, txid: " + large->GetHash().ToReversedHex() +
                             ", wtxid: " + large->GetWitnessHash().ToReversedHex() + ")"));
    const CTransactionRef first{MakeTx({ConfirmedOutpoint(1)}, 1)};
    ASSERT_TRUE(orphanage->AddTx(first, 4));
    // The counters at the end of the line describe the state after the insertion: one orphan
    // stored, spending one outpoint.
    EXPECT_TRUE(HasLine(capture, "stored orphan tx " + first->GetHash().ToReversedHex() +
                                     " (wtxid=" + first->GetWitnessHash().ToReversedHex() + "), weight: " +
                                     std::to_string(OrphanWeight(*first)) + " (mapsz 1 outsz 1)"));
    ASSERT_TRUE(orphanage->AddTx(MakeTx({ConfirmedOutpoint(2)}, 1), 4));
    // This third announcement raises the latency score to 3, over the limit of 2. AddTx still
    // returns true, since the new transaction was stored; the oldest one, `first`, pays for it.
    ASSERT_TRUE(orphanage->AddTx(MakeTx({ConfirmedOutpoint(3)}, 1), 4));
    EXPECT_TRUE(HasLine(capture, "peer=4 orphanage overflow, removed 1 of 3 announcements"));
    EXPECT_TRUE(HasLine(capture, "orphanage overflow, removed 1 tx (1 announcements)"));
    EXPECT_FALSE(orphanage->HasOrphan(first->GetWitnessHash()));
    // Without clearing, the lines of the steps above would still be there and the check for
    // silence after erasing an unknown peer would fail.
    capture.Clear();
    orphanage->EraseForPeer(5);
    EXPECT_TRUE(capture.Lines().empty());
    orphanage->EraseForPeer(4);
    // Three orphans were stored and one was trimmed, which leaves 2 to erase.
    EXPECT_TRUE(HasLine(capture, "Erased 2 orphan transaction(s) from peer=4"));
}

// The two adding calls report different things. AddTx returns true only when the transaction
// itself is new, even though a known transaction from a new peer still gains that peer as
// announcer. AddAnnouncer returns true when the announcement is new.
TEST(TxOrphanageTest, RepeatedAnnouncements)
{
    const auto orphanage{MakeTxOrphanage()};
    const CTransactionRef tx{MakeTx({ConfirmedOutpoint(1)}, 1)};
    const int64_t weight{OrphanWeight(*tx)};
    EXPECT_TRUE(orphanage->AddTx(tx, 1));
    EXPECT_FALSE(orphanage->AddTx(tx, 1));
    EXPECT_EQ(orphanage->AnnouncementCount(), 1u);
    // False because the transaction is already stored, yet the count on the next line goes from 1
    // to 2: peer 2 has become an announcer.
    EXPECT_FALSE(orphanage->AddTx(tx, 2));
    EXPECT_EQ(orphanage->AnnouncementCount(), 2u);
    EXPECT_FALSE(orphanage->AddAnnouncer(tx->GetWitnessHash(), 2));
    EXPECT_TRUE(orphanage->AddAnnouncer(tx->GetWitnessHash(), 3));
    // Stored once, charged to every announcer.
    EXPECT_EQ(orphanage->CountUniqueOrphans(), 1u);
    EXPECT_EQ(orphanage->TotalOrphanUsage(), weight);
    for (NodeId peer : {1, 2, 3})
        EXPECT_EQ(orphanage->UsageByPeer(peer), weight);
    // One point for each of the three announcements of this one-input orphan, unlike the memory
    // total above, which counts the transaction once.
    EXPECT_EQ(orphanage->TotalLatencyScore(), 3u);
    const auto list{orphanage->ListOrphans()};
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].m_announcer_ids, (std::set<NodeId>{1, 2, 3}));
    // An announcer can only be attached to a stored orphan; this transaction was never added, so
    // the call is refused.
    EXPECT_FALSE(orphanage->AddAnnouncer(MakeTx({ConfirmedOutpoint(9)}, 1)->GetWitnessHash(), 1));
    orphanage->CheckInvariants();
}

// The score of one announcement is 1 plus the number of inputs divided by 10, rounded down: 9
// inputs give 1 + 0 = 1, 10 give 1 + 1 = 2 and 20 give 1 + 2 = 3. The cases sit on both sides of
// each step.
TEST(TxOrphanageTest, LatencyScoreCountsInputsByTens)
{
    struct Case
    {
        uint32_t inputs;
        uint32_t latency;
    };
    for (const Case c : {Case{1, 1}, Case{9, 1}, Case{10, 2}, Case{19, 2}, Case{20, 3}}) {
        // A fresh orphanage per case, as the scores of earlier cases would otherwise add up.
        const auto orphanage{MakeTxOrphanage()};
        std::vector<COutPoint> inputs;
        for (uint32_t i{0}; i < c.inputs; ++i)
            inputs.push_back(ConfirmedOutpoint(i));
        ASSERT_TRUE(orphanage->AddTx(MakeTx(inputs, 1), 7));
        EXPECT_EQ(orphanage->PeerLatencyScore(7), c.latency) << c.inputs;
        EXPECT_EQ(orphanage->TotalLatencyScore(), c.latency) << c.inputs;
    }
}

// The two limits move in opposite directions as peers join: the latency limit is global and gets
// divided among the peers, while the memory limit is a reserve per peer and gets multiplied. An
// empty orphanage answers as if it had one peer, so there is no division by zero.
TEST(TxOrphanageTest, LimitsFollowThePeerCount)
{
    const auto orphanage{MakeTxOrphanage()};
    EXPECT_EQ(orphanage->MaxPeerLatencyScore(), 3000u);
    EXPECT_EQ(orphanage->GlobalMemoryLimit(), 404000);
    ASSERT_TRUE(orphanage->AddTx(MakeTx({ConfirmedOutpoint(0)}, 1), 0));
    EXPECT_EQ(orphanage->MaxPeerLatencyScore(), 3000u);
    EXPECT_EQ(orphanage->GlobalMemoryLimit(), 404000);
    for (NodeId peer{1}; peer < 8; ++peer)
        ASSERT_TRUE(orphanage->AddTx(MakeTx({ConfirmedOutpoint(peer)}, 1), peer));
    // Eight peers hold orphans now, ids 0 to 7, so the share is 3000 / 8 = 375.
    EXPECT_EQ(orphanage->MaxPeerLatencyScore(), 375u);
    EXPECT_EQ(orphanage->GlobalMemoryLimit(), 8 * 404000);
}

// With more peers than the global latency limit, the per-peer share would be
// 0 by plain division. It stays 1, and trimming still brings the orphanage
// within its limits instead of failing its internal check.
TEST(TxOrphanageTest, ManyMorePeersThanLatencyLimit)
{
    const auto orphanage{MakeTxOrphanage(10, 404000)};
    for (NodeId peer{0}; peer < 25; ++peer) {
        // The result is ignored because from the eleventh peer on the added transaction is itself
        // the one trimmed.
        orphanage->AddTx(MakeTx({ConfirmedOutpoint(static_cast<uint32_t>(peer))}, 1), peer);
        EXPECT_GE(orphanage->MaxPeerLatencyScore(), 1u);
        EXPECT_LE(orphanage->TotalLatencyScore(), 10u);
        orphanage->CheckInvariants();
    }
    // Every peer then holds one announcement of equal score, so each new
    // peer (the larger id) is the one trimmed: the first ten stay.
    EXPECT_EQ(orphanage->AnnouncementCount(), 10u);
    for (NodeId peer{0}; peer < 25; ++peer) {
        // Rebuilds the transaction from the same arguments instead of keeping it, which relies on
        // MakeTx giving the same hash for the same input.
        const Wtxid wtxid{MakeTx({ConfirmedOutpoint(static_cast<uint32_t>(peer))}, 1)->GetWitnessHash()};
        EXPECT_EQ(orphanage->HasOrphan(wtxid), peer < 10) << peer;
    }
}

TEST(TxOrphanageTest, OnePeerLosesOldestOutsideWorkSetFirst)
{
    // Latency limit 5: one peer may hold 5 single-input orphans.
    const auto orphanage{MakeTxOrphanage(5, 404000)};
    FastRandomContext rng{true};
    const CTransactionRef parent{MakeTx({ConfirmedOutpoint(100)}, 1)};
    std::vector<CTransactionRef> txs;
    // The first orphan spends `parent`, so it can be put into the work set.
    txs.push_back(MakeTx({COutPoint{parent->GetHash(), 0}}, 1));
    for (uint32_t i{1}; i < 5; ++i)
        txs.push_back(MakeTx({ConfirmedOutpoint(i)}, 1));
    for (const auto& tx : txs)
        ASSERT_TRUE(orphanage->AddTx(tx, 3));
    // Exactly one result, because txs[0] is the only stored orphan that spends an output of
    // `parent`.
    ASSERT_EQ(orphanage->AddChildrenToWorkSet(*parent, rng).size(), 1u);
    ASSERT_TRUE(orphanage->HasTxToReconsider(3));

    // Two more: the two oldest outside the work set go (txs[1], txs[2]); the
    // older txs[0] stays because it is in the work set.
    ASSERT_TRUE(orphanage->AddTx(MakeTx({ConfirmedOutpoint(5)}, 1), 3));
    ASSERT_TRUE(orphanage->AddTx(MakeTx({ConfirmedOutpoint(6)}, 1), 3));
    orphanage->CheckInvariants();
    // Seven were added in total and two trimmed, which brings the peer back to exactly the limit
    // of 5.
    EXPECT_EQ(orphanage->AnnouncementCount(), 5u);
    EXPECT_TRUE(orphanage->HasOrphan(txs[0]->GetWitnessHash()));
    EXPECT_FALSE(orphanage->HasOrphan(txs[1]->GetWitnessHash()));
    EXPECT_FALSE(orphanage->HasOrphan(txs[2]->GetWitnessHash()));
    EXPECT_TRUE(orphanage->HasOrphan(txs[3]->GetWitnessHash()));
}

TEST(TxOrphanageTest, EqualScoresTrimTheLargerPeerIdFirst)
{
    // Two peers of equal usage; the third announcement pushes the total
    // latency over 4 and the peer with the larger id pays.
    const auto orphanage{MakeTxOrphanage(4, 404000)};
    ASSERT_TRUE(orphanage->AddTx(MakeTx({ConfirmedOutpoint(1)}, 1), 5));
    ASSERT_TRUE(orphanage->AddTx(MakeTx({ConfirmedOutpoint(2)}, 1), 9));
    ASSERT_TRUE(orphanage->AddTx(MakeTx({ConfirmedOutpoint(3)}, 1), 5));
    ASSERT_TRUE(orphanage->AddTx(MakeTx({ConfirmedOutpoint(4)}, 1), 9));
    // The four announcements before this one bring the total to exactly 4, which is still allowed.
    // This fifth one is the first to cause trimming.
    ASSERT_TRUE(orphanage->AddTx(MakeTx({ConfirmedOutpoint(5)}, 1), 5));
    // Peer 5 had 3 (score 3/2), peer 9 had 2: peer 5 trimmed to 2 first.
    EXPECT_EQ(orphanage->PeerAnnouncementCount(5), 2u);
    EXPECT_EQ(orphanage->PeerAnnouncementCount(9), 2u);
    ASSERT_TRUE(orphanage->AddTx(MakeTx({ConfirmedOutpoint(6)}, 5 + 1), 7));
    // Three peers, per-peer share 4 / 3 = 1: peers 5 and 9 both score 2/1;
    // the larger id (9) loses one, then the limits hold.
    orphanage->CheckInvariants();
    EXPECT_EQ(orphanage->PeerAnnouncementCount(9), 1u);
    EXPECT_EQ(orphanage->PeerAnnouncementCount(5), 2u);
    EXPECT_EQ(orphanage->PeerAnnouncementCount(7), 1u);
}

// Trimming has to hit the peer that exceeds its share, however many orphans it sends and even when
// it also announces the transactions of others. The four honest peers hold 20 one-input orphans
// each, a score of 20 against a share of 3000 / 5 = 600, so none of theirs may go.
TEST(TxOrphanageTest, FloodingPeerLosesOnlyItsOwnAnnouncements)
{
    const auto orphanage{MakeTxOrphanage()};
    std::vector<CTransactionRef> honest;
    for (NodeId peer{1}; peer <= 4; ++peer) {
        for (uint32_t i{0}; i < 20; ++i) {
            // The ids run from 1000 to 4019 and those of the flooder start at 100000, so no two
            // orphans share an input.
            honest.push_back(MakeTx({ConfirmedOutpoint(static_cast<uint32_t>(peer * 1000 + i))}, 1));
            ASSERT_TRUE(orphanage->AddTx(honest.back(), peer));
        }
    }
    // The flooder announces big orphans (many inputs: high latency score)
    // far beyond any share, plus the honest peers' orphans themselves.
    // Far beyond its share of memory and of latency.
    for (uint32_t i{0}; i < 600; ++i) {
        std::vector<COutPoint> inputs;
        for (uint32_t n{0}; n < 30; ++n)
            inputs.push_back(ConfirmedOutpoint(100000 + i * 100 + n));
        // Each of these scores 1 + 30 / 10 = 4, so all 600 would score 2400 against the share of
        // 600. In memory, 30 inputs of at least 41 bytes weigh 4920 or more, so all 600 would need
        // at least 2952000 while five peers together are allowed 5 * 404000 = 2020000. Some must
        // therefore be trimmed.
        orphanage->AddTx(MakeTx(inputs, 1), 66);
        // Gives the first 80 rounds a shared announcement. When the flooder's announcement of such
        // an orphan is trimmed, the orphan has to survive, because its honest announcer still
        // holds it.
        if (i < honest.size()) orphanage->AddAnnouncer(honest[i]->GetWitnessHash(), 66);
        if (i % 50 == 0) orphanage->CheckInvariants();
    }
    orphanage->CheckInvariants();
    for (const auto& tx : honest)
        EXPECT_TRUE(orphanage->HasOrphan(tx->GetWitnessHash()));
    for (NodeId peer{1}; peer <= 4; ++peer)
        EXPECT_EQ(orphanage->PeerAnnouncementCount(peer), 20u);
    EXPECT_LT(orphanage->PeerAnnouncementCount(66), 600u);
    EXPECT_GT(orphanage->PeerAnnouncementCount(66), 0u);
    EXPECT_LE(orphanage->TotalOrphanUsage(), orphanage->GlobalMemoryLimit());
}

// Follows orphans from the arrival of their parent to reconsideration. `a` spends output 0 of the
// parent and is announced by peers 1 and 2; `b` spends output 2 and is announced by peer 1 alone.
TEST(TxOrphanageTest, WorkSetAndChildren)
{
    const auto orphanage{MakeTxOrphanage()};
    FastRandomContext rng{true};
    const CTransactionRef parent{MakeTx({ConfirmedOutpoint(1)}, 3)};
    const CTransactionRef a{MakeTx({COutPoint{parent->GetHash(), 0}}, 1)};
    const CTransactionRef b{MakeTx({COutPoint{parent->GetHash(), 2}}, 1)};
    const CTransactionRef unrelated{MakeTx({ConfirmedOutpoint(2)}, 1)};
    ASSERT_TRUE(orphanage->AddTx(a, 1));
    ASSERT_TRUE(orphanage->AddTx(unrelated, 1));
    ASSERT_TRUE(orphanage->AddTx(b, 1));
    // False since `a` is already stored, but the call is needed: it makes peer 2 a second
    // announcer, which leaves a choice of work set for `a`.
    ASSERT_FALSE(orphanage->AddTx(a, 2));

    // Newest first, only the peer's own.
    EXPECT_EQ(orphanage->ChildrenFromPeer(parent, 1), (std::vector<CTransactionRef>{b, a}));
    EXPECT_EQ(orphanage->ChildrenFromPeer(parent, 2), (std::vector<CTransactionRef>{a}));
    EXPECT_TRUE(orphanage->ChildrenFromPeer(parent, 3).empty());

    const auto moved{orphanage->AddChildrenToWorkSet(*parent, rng)};
    ASSERT_EQ(moved.size(), 2u);
    // Each orphan lands in exactly one work set; a second call skips them.
    EXPECT_TRUE(orphanage->AddChildrenToWorkSet(*parent, rng).empty());
    std::map<NodeId, int> per_peer;
    for (const auto& [wtxid, peer] : moved) {
        EXPECT_TRUE(orphanage->HasAnnouncement(wtxid, peer));
        ++per_peer[peer];
    }
    // The target of `b` is fixed, as peer 1 is its only announcer. `a` may go to peer 1 or peer 2
    // depending on the random choice, so the code below accepts both.
    EXPECT_EQ(moved[1], std::make_pair(b->GetWitnessHash(), NodeId{1}));
    orphanage->CheckInvariants();

    // Work-set announcements come first in the children list.
    if (moved[0].second == 1) {
        EXPECT_EQ(orphanage->ChildrenFromPeer(parent, 1), (std::vector<CTransactionRef>{b, a}));
        // Taking goes oldest first, so `a` comes before `b`, the reverse of the newest-first order
        // of ChildrenFromPeer.
        EXPECT_EQ(orphanage->TakeTxToReconsider(1), a);
        EXPECT_EQ(orphanage->TakeTxToReconsider(1), b);
    } else {
        EXPECT_EQ(orphanage->TakeTxToReconsider(2), a);
        EXPECT_EQ(orphanage->TakeTxToReconsider(1), b);
    }
    // An empty work set yields null rather than an error.
    EXPECT_EQ(orphanage->TakeTxToReconsider(1), nullptr);
    EXPECT_FALSE(orphanage->HasTxToReconsider(1));
    EXPECT_FALSE(orphanage->HasTxToReconsider(2));
    // Taken out of the work set, still in the orphanage.
    EXPECT_TRUE(orphanage->HasOrphan(a->GetWitnessHash()));
    EXPECT_TRUE(orphanage->HasOrphan(b->GetWitnessHash()));
    orphanage->CheckInvariants();
}

TEST(TxOrphanageTest, EraseForBlockTakesIncludedAndConflicting)
{
    const auto orphanage{MakeTxOrphanage()};
    const CTransactionRef included{MakeTx({ConfirmedOutpoint(1)}, 1)};
    const CTransactionRef conflicting{MakeTx({ConfirmedOutpoint(2)}, 1, 7)};
    const CTransactionRef kept{MakeTx({ConfirmedOutpoint(3)}, 1)};
    for (const auto& tx : {included, conflicting, kept})
        ASSERT_TRUE(orphanage->AddTx(tx, 4));
    // Peer 5 becomes a second announcer of the conflicting orphan, so that the check further down
    // can show that erasing an orphan removes the announcements of every peer.
    ASSERT_FALSE(orphanage->AddTx(conflicting, 5));
    CBlock block;
    block.vtx.push_back(included);
    block.vtx.push_back(MakeTx({ConfirmedOutpoint(2)}, 2, 8)); // spends what `conflicting` spends
    orphanage->EraseForBlock(block);
    EXPECT_FALSE(orphanage->HasOrphan(included->GetWitnessHash()));
    EXPECT_FALSE(orphanage->HasOrphan(conflicting->GetWitnessHash()));
    EXPECT_TRUE(orphanage->HasOrphan(kept->GetWitnessHash()));
    EXPECT_EQ(orphanage->PeerAnnouncementCount(5), 0u);
    // Peer 4 announced all three, and its charge has to shrink to the weight of the one that is
    // left.
    EXPECT_EQ(orphanage->UsageByPeer(4), OrphanWeight(*kept));
    orphanage->CheckInvariants();

    orphanage->EraseForPeer(4);
    EXPECT_EQ(orphanage->AnnouncementCount(), 0u);
    EXPECT_EQ(orphanage->TotalOrphanUsage(), 0);
    // Erasing a peer that holds nothing is allowed and must leave the state consistent.
    orphanage->EraseForPeer(4);
    orphanage->CheckInvariants();
}

// Random operations on a small, tight orphanage; the internal check runs
// after every step, and a few answers are compared with the listing.
TEST(TxOrphanageTest, RandomOperationsKeepInvariants)
{
    // A fixed seed makes the generator repeat its sequence, so a failure can be replayed.
    std::mt19937_64 gen{20261227};
    for (int round{0}; round < 6; ++round) {
        // The limits are low on purpose for this test: latency 40 to 99 and 2000 to 7999 weight
        // per peer. A 14-input transaction weighs at least 14 * 164 = 2296, so a single orphan can
        // already exceed the smallest reserve and trimming happens often.
        const auto orphanage{MakeTxOrphanage(40 + static_cast<uint32_t>(gen() % 60), 2000 + gen() % 6000)};
        FastRandomContext rng{true};
        // A pool of transactions, each spending confirmed outputs or outputs
        // of earlier pool transactions, so that work sets come into play.
        std::vector<CTransactionRef> pool;
        for (uint32_t i{0}; i < 120; ++i) {
            std::vector<COutPoint> inputs;
            // Between 1 and 14 inputs, so both the scores 1 and 2 occur.
            const uint32_t count{1 + static_cast<uint32_t>(gen() % 14)};
            for (uint32_t n{0}; n < count; ++n) {
                if (!pool.empty() && gen() % 2 == 0) {
                    inputs.emplace_back(pool[gen() % pool.size()]->GetHash(),
                                        static_cast<uint32_t>(gen() % 3));
                } else {
                    // Drawing from just 400 ids makes transactions share inputs, which gives
                    // EraseForBlock conflicts to find.
                    inputs.push_back(ConfirmedOutpoint(static_cast<uint32_t>(gen() % 400)));
                }
            }
            pool.push_back(MakeTx(inputs, 3, i));
        }
        for (int step{0}; step < 1500; ++step) {
            const NodeId peer{static_cast<NodeId>(gen() % 8)};
            const CTransactionRef& tx{pool[gen() % pool.size()]};
            switch (gen() % 10) {
            case 0:
            case 1:
            case 2: {
                const bool had{orphanage->HasOrphan(tx->GetWitnessHash())};
                const bool added{orphanage->AddTx(tx, peer)};
                // Only this direction is checked. A transaction that was absent need not end up
                // stored, since it can be trimmed at once under the tight limits.
                if (had) {
                    EXPECT_FALSE(added);
                }
                break;
            }
            case 3:
                orphanage->AddAnnouncer(tx->GetWitnessHash(), peer);
                break;
            case 4:
                orphanage->EraseOrphan(tx->GetWitnessHash());
                EXPECT_FALSE(orphanage->HasOrphan(tx->GetWitnessHash()));
                break;
            case 5:
                if (gen() % 4 == 0) {
                    orphanage->EraseForPeer(peer);
                    EXPECT_EQ(orphanage->UsageByPeer(peer), 0);
                }
                break;
            case 6: {
                CBlock block;
                block.vtx.push_back(tx);
                orphanage->EraseForBlock(block);
                break;
            }
            case 7:
                // The parent is any pool transaction, whether or not it is an orphan itself; only
                // its outputs matter for finding children.
                for (const auto& [wtxid, to_peer] : orphanage->AddChildrenToWorkSet(*tx, rng)) {
                    EXPECT_TRUE(orphanage->HasTxToReconsider(to_peer));
                    EXPECT_TRUE(orphanage->HasAnnouncement(wtxid, to_peer));
                }
                break;
            case 8:
                // Null when the peer has nothing to reconsider, and then the body is skipped. A
                // taken transaction must still be announced by that peer.
                if (const CTransactionRef taken{orphanage->TakeTxToReconsider(peer)}) {
                    EXPECT_TRUE(orphanage->HasAnnouncement(taken->GetWitnessHash(), peer));
                }
                break;
            default:
                for (const CTransactionRef& child : orphanage->ChildrenFromPeer(tx, peer)) {
                    EXPECT_TRUE(orphanage->HasAnnouncement(child->GetWitnessHash(), peer));
                }
                break;
            }
            orphanage->CheckInvariants();
            ASSERT_LE(orphanage->TotalLatencyScore(), orphanage->GlobalLatencyScoreLimit());
            ASSERT_LE(orphanage->TotalOrphanUsage(), orphanage->GlobalMemoryLimit());
        }
        uint32_t listed{0};
        for (const auto& entry : orphanage->ListOrphans()) {
            for (NodeId peer : entry.m_announcer_ids) {
                EXPECT_TRUE(orphanage->HasAnnouncement(entry.m_tx->GetWitnessHash(), peer));
                ++listed;
            }
        }
        // The listing shows each orphan once with its set of announcers, so the sizes of those
        // sets must add up to the number of announcements.
        EXPECT_EQ(listed, orphanage->AnnouncementCount());
        // Peers are drawn from 0 to 7, so this loop covers every possible announcer and must leave
        // the orphanage empty.
        for (NodeId peer{0}; peer < 8; ++peer)
            orphanage->EraseForPeer(peer);
        EXPECT_EQ(orphanage->AnnouncementCount(), 0u);
        EXPECT_EQ(orphanage->CountUniqueOrphans(), 0u);
        orphanage->CheckInvariants();
    }
}

} // namespace
