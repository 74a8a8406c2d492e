/*
 * Checks the ways in which transactions leave the mempool or change places in it: blocks,
 * conflicts, expiry, reorgs, replacement and trimming to cluster limits. The fixture connects a
 * pool to validation signals and a recorder, so a test changes the pool and then calls Removals to
 * deliver the queued notifications and compare their order, reason and sequence. Change sets stage
 * additions and removals beside the main graph; Apply commits them, and destroying the set without
 * it drops them. The death tests build their own pools inside helper functions, because those are
 * expected to abort.
 */
#include <node/mempool/txmempool.h>

#include <common/policy/policy.h>
#include <consensus/chain/chain.h>
#include <test/fixtures/mempool_builders.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace test_mempool;

namespace {

class MempoolChanges : public testing::Test
{
protected:
    // Members are built in declaration order, so the signals already exist when Options passes
    // their address to the pool. Destruction runs the other way: the pool goes before the signals,
    // and the signals before the recorder.
    explicit MempoolChanges(uint32_t max_cluster_count = 64)
        : signals{std::make_unique<ManualTaskRunner>()}, pool{Options(max_cluster_count), error}
    {
        signals.RegisterValidationInterface(&recorder);
    }
    ~MempoolChanges() override { signals.RemoveValidationInterface(&recorder); }

    kernel::MemPoolOptions Options(uint32_t max_cluster_count)
    {
        auto opts{TestOptions(&signals)};
        opts.cluster_limits.max_cluster_count = max_cluster_count;
        return opts;
    }

    // Returns what was removed since the last call. The drain must come first, as notifications
    // wait in a queue until it runs, and the recorder is emptied so that no removal is reported
    // twice.
    std::vector<Removal> Removals()
    {
        signals.DrainValidationInterfaceQueue();
        auto out{recorder.removals};
        recorder.removals.clear();
        return out;
    }
    static std::vector<Txid> Ids(const std::vector<Removal>& removals)
    {
        std::vector<Txid> out;
        for (const auto& r : removals)
            out.push_back(r.txid);
        return out;
    }
    // Builds a transaction with a fresh salt and adds it at once. The inputs need not exist in the
    // pool, which some tests use to add children before or without their parent.
    CTransactionRef Add(const std::vector<COutPoint>& inputs, uint32_t outputs, CAmount fee, int64_t time = 0)
    {
        const auto tx{MakeTx(inputs, outputs, ++m_salt)};
        AddToPool(pool, tx, fee, time);
        return tx;
    }
    static COutPoint Out(const CTransactionRef& tx, uint32_t n = 0) { return COutPoint{tx->GetHash(), n}; }

    RemovalRecorder recorder;
    ValidationSignals signals;
    bilingual_str error;
    CTxMemPool pool;
    uint32_t m_salt{0};
};

TEST_F(MempoolChanges, BlockTransactionsGoUnnotifiedButTakeASequence)
{
    LockGuard lock{pool.m_mutex};
    const auto a{Add({ConfirmedOutpoint(1)}, 1, 1000)};
    const auto b{Add({ConfirmedOutpoint(2)}, 1, 1000)};
    // Adding two transactions has not moved the sequence; removals do.
    EXPECT_EQ(pool.CurrentSequence(), 1u);
    const auto removed{pool.removeForBlock({a})};
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].m_tx, a);
    EXPECT_EQ(removed[0].m_fee, 1000);
    EXPECT_EQ(removed[0].m_entry_height, 1u);
    EXPECT_EQ(removed[0].m_vsize, static_cast<int64_t>(TransactionSerializeSize(*a, false)));
    // The mined transaction used up sequence 1 although nobody is notified of it, so the replaced
    // one below is reported with 2.
    EXPECT_EQ(pool.CurrentSequence(), 2u);
    EXPECT_TRUE(Removals().empty());
    pool.RemoveWithDescendants(*b, MemPoolRemovalReason::REPLACED);
    const auto removals{Removals()};
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_EQ(removals[0].sequence, 2u);
    EXPECT_EQ(removals[0].reason, MemPoolRemovalReason::REPLACED);
    // Returns the current number and then steps on, which is why the next line reads 4.
    EXPECT_EQ(pool.NextSequence(), 3u);
    EXPECT_EQ(pool.CurrentSequence(), 4u);
}

TEST_F(MempoolChanges, BlockConflictsGoWithDescendantsAndLoseTheirDeltas)
{
    LockGuard lock{pool.m_mutex};
    const auto p1{Add({ConfirmedOutpoint(1)}, 1, 1000)};
    const auto p2{Add({Out(p1)}, 1, 1000)};
    const auto other{Add({ConfirmedOutpoint(3)}, 1, 1000)};
    // Spends the same outpoint as p1 but is not in the pool itself. The block therefore returns no
    // removed entries, while p1 and its child p2 go as conflicts.
    const auto block_tx{MakeTx({ConfirmedOutpoint(1)}, 1, 999)};
    pool.PrioritiseTransaction(p1->GetHash(), 50);
    pool.PrioritiseTransaction(block_tx->GetHash(), 70);
    pool.PrioritiseTransaction(other->GetHash(), 90);

    EXPECT_TRUE(pool.removeForBlock({block_tx}).empty());
    const auto removals{Removals()};
    ASSERT_EQ(removals.size(), 2u);
    // The graph gives descendants parent first.
    EXPECT_EQ(Ids(removals), (std::vector<Txid>{p1->GetHash(), p2->GetHash()}));
    EXPECT_EQ(removals[0].reason, MemPoolRemovalReason::CONFLICT);
    EXPECT_EQ(removals[1].reason, MemPoolRemovalReason::CONFLICT);
    EXPECT_LT(removals[0].sequence, removals[1].sequence);
    // The deltas of the mined transaction and of the conflicting p1 are gone. Only the one for the
    // untouched transaction is left.
    const auto deltas{pool.ListDeltas()};
    ASSERT_EQ(deltas.size(), 1u);
    EXPECT_EQ(deltas[0].txid, other->GetHash());
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_TRUE(pool.BlockSinceBump());
}

TEST_F(MempoolChanges, EmptyBlockOnEmptyMempoolStillResetsTheFeeClock)
{
    SetMockTime(std::chrono::seconds{1700000000});
    LockGuard lock{pool.m_mutex};
    EXPECT_FALSE(pool.BlockSinceBump());
    EXPECT_TRUE(pool.removeForBlock({}).empty());
    EXPECT_EQ(pool.RollingFeeTime(), 1700000000);
    EXPECT_TRUE(pool.BlockSinceBump());
    // Mock time outlives the test. The checks above are EXPECTs, so this reset is reached even
    // when one fails, whereas a failed ASSERT would return before it.
    SetMockTime(std::chrono::seconds{0});
}

TEST_F(MempoolChanges, ConflictCheckSparesTheTransactionItself)
{
    LockGuard lock{pool.m_mutex};
    const auto a{Add({ConfirmedOutpoint(1)}, 1, 1000)};
    // The recorded spender of the outpoint is the transaction itself, so it must not count as its
    // own conflict.
    pool.RemoveConflictsOf(*a);
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_TRUE(Removals().empty());
}

TEST_F(MempoolChanges, ExpiryCutOffAndDescendants)
{
    LockGuard lock{pool.m_mutex};
    const auto old1{Add({ConfirmedOutpoint(1)}, 1, 1000, 100)};
    const auto old2{Add({ConfirmedOutpoint(2)}, 1, 1000, 150)};
    const auto young_child{Add({Out(old1)}, 1, 1000, 500)};
    const auto at_cutoff{Add({ConfirmedOutpoint(3)}, 1, 1000, 200)};
    // The cut-off is exclusive: times 100 and 150 are expired, 200 stays. The child from time 500
    // goes because its parent does, and it is included in the returned 3.
    EXPECT_EQ(pool.ExpireOlderThan(200), 3);
    const auto removals{Removals()};
    // An entry set goes in ascending txid order.
    std::vector<Txid> expected{old1->GetHash(), old2->GetHash(), young_child->GetHash()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Ids(removals), expected);
    for (const auto& r : removals)
        EXPECT_EQ(r.reason, MemPoolRemovalReason::EXPIRY);
    EXPECT_TRUE(pool.exists(at_cutoff->GetHash()));
    EXPECT_EQ(pool.size(), 1u);
}

TEST_F(MempoolChanges, RemoveWithDescendantsOfAnAbsentParent)
{
    LockGuard lock{pool.m_mutex};
    // Never added, yet two pool entries spend its outputs. Removal has to find them through the
    // spent outpoints, since there is no entry to start from.
    const auto absent{MakeTx({ConfirmedOutpoint(1)}, 2, 77)};
    const auto c1{Add({Out(absent, 0)}, 1, 1000)};
    const auto c2{Add({Out(absent, 1), Out(c1)}, 1, 1000)};
    const auto g{Add({Out(c2)}, 1, 1000)};
    const auto bystander{Add({ConfirmedOutpoint(2)}, 1, 1000)};
    pool.RemoveWithDescendants(*absent, MemPoolRemovalReason::REORG);
    // c2 is reached both directly and through c1, but is removed only once.
    EXPECT_EQ(Ids(Removals()), (std::vector<Txid>{c1->GetHash(), c2->GetHash(), g->GetHash()}));
    EXPECT_EQ(pool.size(), 1u);
    // Neither in the pool nor spent by anything in it, so nothing happens.
    pool.RemoveWithDescendants(*MakeTx({ConfirmedOutpoint(5)}, 1, 78), MemPoolRemovalReason::REORG);
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_TRUE(pool.exists(bystander->GetHash()));
}

TEST_F(MempoolChanges, WtxidListStaysDenseAndShrinks)
{
    LockGuard lock{pool.m_mutex};
    std::vector<CTransactionRef> txs;
    for (uint32_t i = 0; i < 64; ++i)
        txs.push_back(Add({ConfirmedOutpoint(i)}, 1, 100));
    ASSERT_GE(pool.WtxidListCapacity(), 64u);
    // Removing in insertion order opens gaps inside the list. Records must move to close them, and
    // the index stored in each moved entry has to follow.
    for (size_t i = 0; i < txs.size(); ++i) {
        pool.RemoveWithDescendants(*txs[i], MemPoolRemovalReason::EXPIRY);
        const size_t left{pool.WtxidListSize()};
        EXPECT_EQ(left, txs.size() - i - 1);
        // The capacity may be at most twice the records left, for example 64 for 32. The bound is
        // not tested for an empty list, where it would demand a capacity of 0.
        if (left > 0) {
            EXPECT_LE(pool.WtxidListCapacity(), 2 * left);
        }
        for (size_t k = 0; k < left; ++k) {
            const auto [wtxid, it]{pool.WtxidListRecord(k)};
            EXPECT_EQ(it->GetListIndex(), k);
            EXPECT_EQ(it->GetTx().GetWitnessHash(), wtxid);
        }
    }
    EXPECT_EQ(pool.WtxidListSize(), 0u);
}

TEST_F(MempoolChanges, ReplacementThroughAChangeSet)
{
    LockGuard lock{pool.m_mutex};
    const auto original{Add({ConfirmedOutpoint(1)}, 1, 1000)};
    const auto original_child{Add({Out(original)}, 1, 1000)};
    const auto replacement{MakeTx({ConfirmedOutpoint(1)}, 1, 555)};
    pool.PrioritiseTransaction(replacement->GetHash(), 400);
    {
        const auto changeset{pool.OpenChangeSet()};
        changeset->RemoveTx(*pool.FindEntryIter(original->GetHash()));
        changeset->RemoveTx(*pool.FindEntryIter(original_child->GetHash()));
        // The stored delta is added during staging already: 5000 + 400 = 5400.
        const auto staged{changeset->AddTx(replacement, 5000, 10, 2, pool.CurrentSequence(), false, 0, {})};
        EXPECT_EQ(staged->GetModifiedFee(), 5400);
        const auto diagrams{changeset->FeerateDiagrams()};
        ASSERT_TRUE(diagrams);
        // Main: the original cluster's chunks; staging: the replacement.
        ASSERT_FALSE(diagrams->second.empty());
        EXPECT_EQ(diagrams->second.back().fee, 5400);
        // Staging leaves the pool itself alone. The original is still present until Apply, while
        // the graph holds main and staging side by side.
        EXPECT_TRUE(pool.exists(original->GetHash()));
        EXPECT_TRUE(pool.Graph().HasStaging());
        changeset->Apply();
        EXPECT_EQ(changeset->size(), 0u);
    }
    EXPECT_FALSE(pool.Graph().HasStaging());
    const auto removals{Removals()};
    std::vector<Txid> expected{original->GetHash(), original_child->GetHash()};
    // Removals from a change set arrive in ascending txid order, so the child may be reported
    // before its parent.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Ids(removals), expected);
    for (const auto& r : removals)
        EXPECT_EQ(r.reason, MemPoolRemovalReason::REPLACED);
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool.SpenderOfOutpoint(ConfirmedOutpoint(1)), replacement.get());
    EXPECT_EQ(pool.GetEntry(replacement->GetHash())->GetModifiedFee(), 5400);
    // Counts the base fee only; the delta of 400 shows in the modified fee alone.
    EXPECT_EQ(pool.GetTotalFee(), 5000);
}

TEST_F(MempoolChanges, ADiscardedChangeSetLeavesNoTrace)
{
    LockGuard lock{pool.m_mutex};
    const auto a{Add({ConfirmedOutpoint(1)}, 1, 1000)};
    const auto before{pool.FeerateDiagram()};
    {
        // Leaves its scope without Apply, which must drop the staged removal, the staged child and
        // the graph's staging level.
        const auto changeset{pool.OpenChangeSet()};
        changeset->RemoveTx(*pool.FindEntryIter(a->GetHash()));
        const auto child{changeset->AddTx(MakeTx({Out(a)}, 1, 9), 10, 0, 0, 0, false, 0, {})};
        // The parent is counted even though the same set stages its removal, as ancestors are
        // looked up in the pool.
        EXPECT_EQ(changeset->AncestorsOf(child).size(), 1u);
    }
    EXPECT_FALSE(pool.Graph().HasStaging());
    EXPECT_EQ(pool.FeerateDiagram(), before);
    EXPECT_EQ(pool.Graph().CountTransactions(TxGraph::Level::MAIN), 1u);
    EXPECT_TRUE(Removals().empty());
}

TEST_F(MempoolChanges, ChainedStagedTransactionsLinkToEachOther)
{
    LockGuard lock{pool.m_mutex};
    const auto base{Add({ConfirmedOutpoint(1)}, 1, 1000)};
    const auto mid{MakeTx({Out(base)}, 1, 50)};
    const auto top{MakeTx({Out(mid)}, 1, 51)};
    {
        const auto changeset{pool.OpenChangeSet()};
        changeset->AddTx(mid, 100, 0, 0, 0, false, 0, {});
        const auto staged_top{changeset->AddTx(top, 100, 0, 0, 0, false, 0, {})};
        // Ancestors in the mempool only: the staged parent is not one yet.
        EXPECT_EQ(changeset->AncestorsOf(staged_top).size(), 0u);
        // Links between the staged transactions take effect here. Afterwards top has 3 ancestors,
        // counting itself: base, mid and top.
        changeset->Apply();
    }
    EXPECT_EQ(pool.AncestorCount(*pool.GetEntry(top->GetHash())), 3u);
    EXPECT_EQ(pool.ClusterOf(base->GetHash()).size(), 3u);
}

// The same fixture with at most 3 transactions in a cluster, so the limit is reached with a short
// chain.
class SmallClusterPool : public MempoolChanges
{
protected:
    SmallClusterPool() : MempoolChanges{3} {}
};

TEST_F(SmallClusterPool, ClusterLimitsAreCheckedWithoutChange)
{
    LockGuard lock{pool.m_mutex};
    const auto a{Add({ConfirmedOutpoint(1)}, 1, 1000)};
    const auto b{Add({Out(a)}, 1, 1000)};
    // Would be the third in the cluster and fits. The call only asks and adds nothing, so c can
    // take that place next.
    EXPECT_TRUE(pool.FitsClusterLimits(MakeTx({Out(b)}, 1, 40)));
    const auto c{Add({Out(b)}, 1, 1000)};
    const auto before{pool.FeerateDiagram()};
    // Would be the fourth. The refusal must leave no staging level and the same diagram behind.
    EXPECT_FALSE(pool.FitsClusterLimits(MakeTx({Out(c)}, 1, 41)));
    EXPECT_FALSE(pool.Graph().HasStaging());
    EXPECT_EQ(pool.FeerateDiagram(), before);
    EXPECT_EQ(pool.Graph().CountTransactions(TxGraph::Level::MAIN), 3u);

    // Declared after the lock, so it is destroyed while the mutex is still held.
    const auto changeset{pool.OpenChangeSet()};
    changeset->AddTx(MakeTx({Out(c)}, 1, 42), 10, 0, 0, 0, false, 0, {});
    const auto diagrams{changeset->FeerateDiagrams()};
    // Adding to the set does not refuse the fourth transaction; the exceeded limit comes out when
    // the diagrams are asked for.
    ASSERT_FALSE(diagrams);
    EXPECT_EQ(ResultErrorMessage(diagrams).untranslated, "cluster size limit exceeded");
}

TEST_F(SmallClusterPool, RelinkAfterDisconnectTrimsToTheLimits)
{
    LockGuard lock{pool.m_mutex};
    // Descendants stayed while their block parents were disconnected.
    const auto p1{MakeTx({ConfirmedOutpoint(1)}, 1, 1)};
    const auto p2{MakeTx({COutPoint{p1->GetHash(), 0}}, 2, 2)};
    // The children enter first, so they have no parent in the pool to link to.
    const auto c1{Add({COutPoint{p2->GetHash(), 0}}, 1, 1000)};
    const auto c2{Add({COutPoint{p2->GetHash(), 1}}, 1, 10)};
    // The block's transactions come back in block order.
    AddToPool(pool, p1, 500);
    AddToPool(pool, p2, 500);
    // Adding a parent does not link it to children that are already there. c1 stays alone in its
    // cluster until RelinkAfterDisconnect is given the returned txids.
    EXPECT_EQ(pool.ClusterOf(c1->GetHash()).size(), 1u);
    pool.RelinkAfterDisconnect({p1->GetHash(), p2->GetHash()});
    // Linked, the four form one cluster against a limit of 3, so at least one has to go. Which one
    // is left open; the checks below hold for any choice that keeps p1.
    const auto removals{Removals()};
    ASSERT_FALSE(removals.empty());
    for (const auto& r : removals)
        EXPECT_EQ(r.reason, MemPoolRemovalReason::SIZELIMIT);
    EXPECT_FALSE(pool.Graph().IsOversized(TxGraph::Level::MAIN));
    EXPECT_LE(pool.size(), 3u);
    EXPECT_EQ(pool.size(), 4u - removals.size());
    // What is left is linked: p1 is an ancestor of every survivor.
    const auto p1_entry{pool.FindEntryIter(p1->GetHash())};
    ASSERT_TRUE(p1_entry);
    for (const auto& entry : pool.AllEntries()) {
        // An entry is not among its own collected ancestors, so p1 is skipped.
        if (&entry.get() == &**p1_entry) continue;
        EXPECT_TRUE(pool.CollectAncestors(entry.get()).count(*p1_entry));
    }
}

TEST_F(MempoolChanges, ReorgRemovesSelectedWithDescendants)
{
    CBlockIndex genesis;
    genesis.nHeight = 0;
    CChain chain;
    chain.AssignTip(genesis);
    LockGuard lock{pool.m_mutex};
    const auto a{Add({ConfirmedOutpoint(1)}, 1, 1000)};
    const auto b{Add({Out(a)}, 1, 1000)};
    const auto keep{Add({ConfirmedOutpoint(2)}, 1, 1000)};
    LockPoints on_chain;
    on_chain.maxInputBlock = &genesis;
    // Gives the survivor a lock point on the active chain. Entries that stay after a reorg must
    // have valid ones, or removeForReorg aborts, as the death test below shows.
    pool.UpdateLockPoints(*pool.FindEntryIter(keep->GetHash()), on_chain);
    // The predicate selects only a; b follows as its descendant.
    pool.removeForReorg(chain, [&](CTxMemPool::txiter it) { return it->GetTx().GetHash() == a->GetHash(); });
    EXPECT_EQ(Ids(Removals()), (std::vector<Txid>{a->GetHash(), b->GetHash()}));
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool.GetEntry(keep->GetHash())->GetLockPoints().maxInputBlock, &genesis);
}

// Runs inside the death test's child process. The predicate selects nothing, so the entry survives
// the reorg and its stale lock point is what stops the program.
void ReorgWithStaleLockPoints(const CChain& chain, const LockPoints& lp)
{
    bilingual_str error;
    CTxMemPool pool{TestOptions(), error};
    AddToPool(pool, MakeTx({ConfirmedOutpoint(1)}, 1), 10, 0, 1, 0, lp);
    LockGuard lock{pool.m_mutex};
    pool.removeForReorg(chain, [](CTxMemPool::txiter) { return false; });
}

// The salts make these two different transactions that spend one outpoint. The second addition is
// the one expected to abort.
void AddDoubleSpend()
{
    bilingual_str error;
    CTxMemPool pool{TestOptions(), error};
    AddToPool(pool, MakeTx({ConfirmedOutpoint(1)}, 1, 1), 10);
    AddToPool(pool, MakeTx({ConfirmedOutpoint(1)}, 1, 2), 10);
}

TEST(MempoolChangesDeath, LockPointsOffTheChainAbort)
{
    // In this style the child process runs the test again from its start, so the setup before
    // EXPECT_DEATH is executed there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CBlockIndex genesis, stray;
    stray.nHeight = 0;
    CChain chain;
    chain.AssignTip(genesis);
    // Lock points that name no block are valid on any chain.
    EXPECT_TRUE(TestLockPointValidity(chain, LockPoints{}));
    LockPoints lp;
    lp.maxInputBlock = &genesis;
    EXPECT_TRUE(TestLockPointValidity(chain, lp));
    // The stray block was never put into the chain. Its height of 0 does not help: the block
    // itself has to be part of the chain.
    lp.maxInputBlock = &stray;
    EXPECT_FALSE(TestLockPointValidity(chain, lp));
    EXPECT_DEATH(ReorgWithStaleLockPoints(chain, lp),
                 "TestLockPointValidity\\(chain, it->GetLockPoints\\(\\)\\)");
}

TEST(MempoolChangesDeath, TwoEntriesSpendingOneOutpointAbort)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The text is matched against the child's error output, so it is tied to the name used in the
    // failing assertion.
    EXPECT_DEATH(AddDoubleSpend(), "spend_recorded");
}

} // namespace
