// Random sequences of additions, removals for blocks, conflicts, expiry,
// replacements, prioritisation and re-additions after a disconnected block,
// checked after every step against the mempool's invariants and against a
// plain model of which transactions must be present.
#include <node/mempool/txmempool.h>

#include <test/fixtures/mempool_builders.h>
#include <util/random/xoroshiro.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

using namespace test_mempool;

namespace {

// Every action changes the real pool and the plain model in parallel, then Check compares the two.
// The model holds only transactions, so expected ancestors, descendants and unspent outputs are
// recomputed from inputs rather than read from the pool. Removals reach the model through
// ExpectRemovals, except for block transactions, which Block erases itself.
class RandomMempool
{
public:
    explicit RandomMempool(uint64_t seed)
        : m_rng{seed}, m_signals{std::make_unique<ManualTaskRunner>()}, m_pool{Options(), m_error}
    {
        m_signals.RegisterValidationInterface(&m_recorder);
    }
    // The recorder is a member, so it is unregistered before the members are destroyed.
    ~RandomMempool() { m_signals.RemoveValidationInterface(&m_recorder); }

    void Step()
    {
        // Held for the whole step, so the private helpers and Check see one unbroken pool state
        // and do not lock for themselves.
        LockGuard lock{m_pool.m_mutex};
        // Four draws in ten add a transaction and the other actions get one each, so the pool
        // tends to grow enough to have something to remove. Several actions return early on an
        // empty model, and Check still runs after them.
        switch (m_rng.randrange(10)) {
        case 0:
        case 1:
        case 2:
        case 3:
            Add();
            break;
        case 4:
            Block();
            break;
        case 5:
            ReAddLastBlock();
            break;
        case 6:
            Expire();
            break;
        case 7:
            Prioritise();
            break;
        case 8:
            Replace();
            break;
        case 9:
            RemoveRandom();
            break;
        }
        Check();
    }

private:
    using Model = std::map<Txid, CTransactionRef>;

    // Runs while m_pool is being initialised, so it may use only members declared before it; it
    // needs m_signals alone.
    kernel::MemPoolOptions Options()
    {
        auto opts{TestOptions(&m_signals)};
        // With eight transactions to a cluster, short random chains already reach the limit, which
        // brings Stage's refusal and the trim in ReAddLastBlock into play.
        opts.cluster_limits.max_cluster_count = 8;
        return opts;
    }

    //! The transactions of the model spending `txid`'s outputs.
    std::vector<Txid> ChildrenInModel(const Txid& txid) const
    {
        std::vector<Txid> out;
        for (const auto& [id, tx] : m_model) {
            for (const CTxIn& in : tx->vin) {
                if (in.prevout.hash == txid) {
                    out.push_back(id);
                    // A child spending two outputs of the same parent is listed once.
                    break;
                }
            }
        }
        return out;
    }
    // The result includes the roots themselves. Ids the model does not hold are skipped.
    std::set<Txid> DescendantsInModel(const std::vector<Txid>& roots) const
    {
        std::set<Txid> out;
        std::vector<Txid> todo{roots};
        while (!todo.empty()) {
            const Txid id{todo.back()};
            todo.pop_back();
            // The failed insert also stops a second visit: if B and C both spend A and D spends
            // both, D is pushed twice but expanded once.
            if (!m_model.count(id) || !out.insert(id).second) continue;
            for (const Txid& child : ChildrenInModel(id))
                todo.push_back(child);
        }
        return out;
    }
    std::set<Txid> AncestorsInModel(const Txid& txid) const
    {
        std::set<Txid> out;
        std::vector<Txid> todo{txid};
        while (!todo.empty()) {
            const Txid id{todo.back()};
            todo.pop_back();
            if (!m_model.count(id) || !out.insert(id).second) continue;
            // Inputs that spend confirmed outputs push hashes unknown to the model, and the check
            // above drops them, which ends the walk.
            for (const CTxIn& in : m_model.at(id)->vin)
                todo.push_back(in.prevout.hash);
        }
        // The start was inserted like any other node, but a transaction is not its own ancestor,
        // and Check compares this set with CollectAncestors.
        out.erase(txid);
        return out;
    }
    //! The unspent outputs of model transactions.
    std::vector<COutPoint> Unspent() const
    {
        std::set<COutPoint> spent;
        for (const auto& [id, tx] : m_model) {
            for (const CTxIn& in : tx->vin)
                spent.insert(in.prevout);
        }
        std::vector<COutPoint> out;
        for (const auto& [id, tx] : m_model) {
            for (uint32_t n = 0; n < tx->vout.size(); ++n) {
                if (!spent.count(COutPoint{id, n})) out.emplace_back(id, n);
            }
        }
        return out;
    }
    // The model must not be empty, since there is no element to draw; callers test that first.
    Txid RandomModelTxid()
    {
        auto it{m_model.begin()};
        std::advance(it, m_rng.randrange(m_model.size()));
        return it->first;
    }

    //! Delivers the queued notifications and checks that exactly `expected`
    //! left with `reason`, each once, with rising sequence values.
    void ExpectRemovals(const std::set<Txid>& expected, MemPoolRemovalReason reason)
    {
        // Notifications are queued, so without this drain the recorder would still miss the
        // removals just made.
        m_signals.DrainValidationInterfaceQueue();
        std::set<Txid> seen;
        for (const Removal& r : m_recorder.removals) {
            EXPECT_TRUE(seen.insert(r.txid).second);
            EXPECT_EQ(r.reason, reason);
            // Additions and removals are measured against the same m_last_sequence, so a removal
            // must also come after the latest addition that Stage recorded.
            EXPECT_GT(r.sequence, m_last_sequence);
            m_last_sequence = r.sequence;
        }
        m_recorder.removals.clear();
        EXPECT_EQ(seen, expected);
        // Takes the expected set out of the model, so callers must compute that set before the
        // call and must not erase it themselves. An empty set turns the call into a check that
        // nothing left the pool.
        for (const Txid& id : expected)
            m_model.erase(id);
    }

    CTransactionRef NewTx(std::vector<COutPoint> inputs)
    {
        return MakeTx(inputs, 1 + static_cast<uint32_t>(m_rng.randrange(3)), ++m_salt);
    }

    //! Stages `tx` (after removing `replaced`) and applies it when the
    //! clusters allow; returns whether it went in.
    bool Stage(const CTransactionRef& tx, const std::set<Txid>& replaced)
    {
        // All changes are collected here and reach the pool only through Apply.
        const auto changeset{m_pool.OpenChangeSet()};
        for (const Txid& id : replaced)
            changeset->RemoveTx(*m_pool.FindEntryIter(id));
        changeset->AddTx(tx, 1 + static_cast<CAmount>(m_rng.randrange(20000)), m_time, 1,
                         m_pool.CurrentSequence(), false, 0, {});
        // Leaving here destroys the changeset unapplied and takes no sequence value. Check then
        // expects the graph to have no staging left and the pool to match the unchanged model.
        if (!changeset->WithinClusterLimits()) return false;
        // Validation takes the addition's sequence value.
        const uint64_t added{m_pool.NextSequence()};
        // The value is taken before Apply, so the removals of replaced transactions, announced by
        // Apply, must carry higher ones.
        EXPECT_GT(added, m_last_sequence);
        m_last_sequence = added;
        changeset->Apply();
        return true;
    }

    void Add()
    {
        std::vector<COutPoint> inputs;
        std::vector<COutPoint> unspent{Unspent()};
        const size_t count{1 + m_rng.randrange(3)};
        for (size_t i = 0; i < count; ++i) {
            // While unspent outputs remain, two inputs in three spend one of them; the rest use a
            // new confirmed outpoint.
            if (!unspent.empty() && m_rng.randrange(3) != 0) {
                const size_t pick{m_rng.randrange(unspent.size())};
                inputs.push_back(unspent[pick]);
                // Without the erase, the same output could be picked twice and the transaction
                // would spend it twice.
                unspent.erase(unspent.begin() + pick);
            } else {
                inputs.push_back(ConfirmedOutpoint(++m_confirmed));
            }
        }
        // Time may stand still, so neighbouring entries can share a timestamp.
        m_time += static_cast<int64_t>(m_rng.randrange(10));
        const auto tx{NewTx(inputs)};
        // A refused transaction stays out of the model. In both cases the call below demands that
        // no other transaction was evicted.
        if (Stage(tx, {})) m_model.emplace(tx->GetHash(), tx);
        ExpectRemovals({}, MemPoolRemovalReason::REPLACED);
    }

    void Block()
    {
        if (m_model.empty()) return;
        // A transaction with its ancestors, in mining order, and now and then
        // an outside transaction that spends what a mempool entry spends.
        std::set<Txid> chosen{AncestorsInModel(RandomModelTxid())};
        // This draw is independent of the first, whose own transaction AncestorsInModel left out.
        // The loop below adds the ancestors of everything chosen, so no block transaction has a
        // parent left behind in the pool.
        chosen.insert(RandomModelTxid());
        // Iterates over a copy because the body inserts into the set. One pass is enough, as
        // AncestorsInModel already follows parents all the way up.
        for (const Txid& id : std::set<Txid>{chosen}) {
            for (const Txid& a : AncestorsInModel(id))
                chosen.insert(a);
        }
        std::vector<CTransactionRef> block;
        // Filtering the pool's own order keeps it in the block; iterating over `chosen` would give
        // txid order instead.
        for (const auto& it : m_pool.SortedByMainOrder()) {
            if (chosen.count(it->GetTx().GetHash())) block.push_back(it->GetSharedTx());
        }
        std::set<Txid> conflicted;
        if (m_rng.randbool()) {
            const Txid victim{RandomModelTxid()};
            // A victim already in the block cannot also be conflicted out by it, so such a draw
            // leaves the block without a conflict.
            if (!chosen.count(victim)) {
                // Spending the victim's first input is enough to evict it, and its descendants
                // lose their parent and go too.
                const auto conflict{MakeTx({m_model.at(victim)->vin[0].prevout}, 1, ++m_salt)};
                block.push_back(conflict);
                conflicted = DescendantsInModel({victim});
            }
        }
        for (const Txid& id : conflicted) {
            if (chosen.count(id)) return; // a block cannot hold both sides
        }
        // Gives the last block transaction a delta to be cleared; that may be the conflict, which
        // was never in the pool. m_deltas is not told, because the block must erase the delta. The
        // block is not empty, as `chosen` holds at least one drawn transaction.
        m_pool.PrioritiseTransaction(block.back()->GetHash(), 7);
        const auto removed{m_pool.removeForBlock(block)};
        // Counts only the pool entries that were mined, neither the outside conflict nor its
        // victims.
        EXPECT_EQ(removed.size(), chosen.size());
        // Mined transactions leave the model here, since the next check accepts notifications for
        // the conflicted ones only.
        for (const Txid& id : chosen)
            m_model.erase(id);
        ExpectRemovals(conflicted, MemPoolRemovalReason::CONFLICT);
        // A block clears the deltas of its transactions and of the conflicts.
        for (const Txid& id : conflicted) {
            EXPECT_FALSE(HasDelta(id));
            m_deltas.erase(id);
        }
        for (const CTransactionRef& tx : block) {
            EXPECT_FALSE(HasDelta(tx->GetHash()));
            m_deltas.erase(tx->GetHash());
        }
        // A later re-addition must not meet the conflict's victims' inputs again.
        m_last_block = conflicted.empty() ? block : std::vector<CTransactionRef>{};
    }

    void ReAddLastBlock()
    {
        if (m_last_block.empty()) return;
        std::vector<Txid> readded;
        for (const CTransactionRef& tx : m_last_block) {
            // The block lists parents before children, so each parent is back before a child from
            // the same block arrives.
            AddToPool(m_pool, tx, 100, m_time);
            m_model.emplace(tx->GetHash(), tx);
            readded.push_back(tx->GetHash());
        }
        // Keeps a later step from adding the same block twice.
        m_last_block.clear();
        // Children that stayed in the pool when their parent was mined have no link to it now that
        // it is back. Relinking restores those links and can join clusters beyond the limit of
        // eight, hence the trim.
        m_pool.RelinkAfterDisconnect(readded);
        // What the trim dropped is up to the graph; the notifications say it.
        m_signals.DrainValidationInterfaceQueue();
        std::set<Txid> trimmed;
        for (const Removal& r : m_recorder.removals)
            trimmed.insert(r.txid);
        for (const Txid& id : trimmed)
            EXPECT_TRUE(m_model.count(id));
        // The set comes from the recorder itself, so this call checks the reason, the uniqueness
        // and the sequence values, and updates the model.
        ExpectRemovals(trimmed, MemPoolRemovalReason::SIZELIMIT);
    }

    void Expire()
    {
        // The cutoff lies 0 to 59 before m_time. At m_time 1040 a draw of 30 gives 1010: an entry
        // from 1009 expires, one from 1010 stays unless it descends from an expired one.
        const int64_t cutoff{m_time - static_cast<int64_t>(m_rng.randrange(60))};
        std::vector<Txid> old;
        for (const auto& [id, tx] : m_model) {
            if (m_pool.GetEntry(id)->GetTime() < cutoff) old.push_back(id);
        }
        const std::set<Txid> expected{DescendantsInModel(old)};
        EXPECT_EQ(m_pool.ExpireOlderThan(cutoff), static_cast<int>(expected.size()));
        ExpectRemovals(expected, MemPoolRemovalReason::EXPIRY);
    }

    void Prioritise()
    {
        const bool present{!m_model.empty() && m_rng.randbool()};
        // The other branch takes a txid the pool has not seen, so deltas for absent transactions
        // are covered, and an empty model is not drawn from.
        const Txid id{present ? RandomModelTxid() : ConfirmedOutpoint(++m_confirmed).hash};
        const CAmount delta{static_cast<CAmount>(m_rng.randrange(20001)) - 10000};
        m_pool.PrioritiseTransaction(id, delta);
        m_deltas[id] += delta;
        // Deltas add up, so +500 followed by -500 leaves no entry; Check reads a missing entry as
        // zero.
        if (m_deltas[id] == 0) m_deltas.erase(id);
    }

    void Replace()
    {
        if (m_model.empty()) return;
        const Txid victim{RandomModelTxid()};
        const std::set<Txid> replaced{DescendantsInModel({victim})};
        // Reusing all the victim's inputs makes the two conflict while keeping the same parents.
        const auto tx{NewTx(m_model.at(victim)->vin)};
        if (Stage(tx, replaced)) {
            ExpectRemovals(replaced, MemPoolRemovalReason::REPLACED);
            m_model.emplace(tx->GetHash(), tx);
        } else {
            ExpectRemovals({}, MemPoolRemovalReason::REPLACED);
        }
    }
    CTransactionRef NewTx(const std::vector<CTxIn>& inputs)
    {
        std::vector<COutPoint> outpoints;
        for (const CTxIn& in : inputs)
            outpoints.push_back(in.prevout);
        return NewTx(outpoints);
    }

    void RemoveRandom()
    {
        if (m_model.empty()) return;
        const Txid id{RandomModelTxid()};
        const std::set<Txid> expected{DescendantsInModel({id})};
        // The model's shared pointer keeps the transaction alive during the call; it is erased
        // only afterwards, in ExpectRemovals.
        m_pool.RemoveWithDescendants(*m_model.at(id), MemPoolRemovalReason::REORG);
        ExpectRemovals(expected, MemPoolRemovalReason::REORG);
    }

    bool HasDelta(const Txid& id) const
    {
        for (const FeeDeltaInfo& info : m_pool.ListDeltas()) {
            if (info.txid == id) return true;
        }
        return false;
    }

    void Check()
    {
        TxGraph& graph{m_pool.Graph()};
        EXPECT_FALSE(graph.HasStaging());
        EXPECT_FALSE(graph.IsOversized(TxGraph::Level::MAIN));
        graph.CheckConsistency();
        // A failed ASSERT leaves only Check, and the test loop then stops on the recorded failure.
        ASSERT_EQ(m_pool.size(), m_model.size());
        EXPECT_EQ(graph.CountTransactions(TxGraph::Level::MAIN), m_model.size());
        uint64_t vsize{0}, usage{0};
        CAmount fees{0};
        size_t inputs{0};
        for (const auto& [id, tx] : m_model) {
            const CTxMemPoolEntry* entry{m_pool.GetEntry(id)};
            ASSERT_NE(entry, nullptr);
            EXPECT_TRUE(graph.Contains(*entry, TxGraph::Level::MAIN));
            vsize += entry->GetTxSize();
            usage += entry->GetMemoryUsage();
            fees += entry->GetFee();
            inputs += tx->vin.size();
            // Compares addresses, so the spend record must point at the pool's own transaction,
            // not at an equal copy.
            for (const CTxIn& in : tx->vin)
                EXPECT_EQ(m_pool.SpenderOfOutpoint(in.prevout), &entry->GetTx());
            const auto record{m_pool.WtxidListRecord(entry->GetListIndex())};
            EXPECT_EQ(&*record.second, entry);
            EXPECT_EQ(record.first, tx->GetWitnessHash());
            // Every spending relation is a graph dependency.
            std::set<Txid> ancestors;
            for (const auto& it : m_pool.CollectAncestors(*entry))
                ancestors.insert(it->GetTx().GetHash());
            EXPECT_EQ(ancestors, AncestorsInModel(id));
            const auto delta{m_deltas.find(id)};
            EXPECT_EQ(entry->GetModifiedFee(),
                      entry->GetFee() + (delta == m_deltas.end() ? 0 : delta->second));
        }
        EXPECT_EQ(m_pool.GetTotalTxSize(), vsize);
        EXPECT_EQ(m_pool.GetTotalFee(), fees);
        EXPECT_EQ(m_pool.GetInnerUsage(), usage);
        // Together with the lookups above, an equal count rules out records left behind by removed
        // transactions.
        EXPECT_EQ(m_pool.SpendRecordCount(), inputs);
        EXPECT_EQ(m_pool.WtxidListSize(), m_model.size());
        // The diagram ends at the totals of modified fee and adjusted weight.
        const auto diagram{m_pool.FeerateDiagram()};
        // With an empty pool this stays at its default, and the diagram must still have a last
        // point to compare.
        FeeFrac total;
        for (const auto& [id, tx] : m_model) {
            total += FeeFrac{m_pool.GetEntry(id)->GetModifiedFee(), m_pool.GetEntry(id)->GetAdjustedWeight()};
        }
        EXPECT_EQ(diagram.back(), total);
    }

    XoroshiroRng m_rng;
    RemovalRecorder m_recorder;
    // Declared before m_pool, whose options take its address, and therefore destroyed after it.
    ValidationSignals m_signals;
    bilingual_str m_error;
    CTxMemPool m_pool;
    Model m_model;
    // Holds ids outside the pool as well; a removal other than by a block leaves the entry in
    // place.
    std::map<Txid, CAmount> m_deltas;
    std::vector<CTransactionRef> m_last_block;
    uint64_t m_last_sequence{0};
    uint32_t m_salt{0};
    uint32_t m_confirmed{0};
    int64_t m_time{1000};
};

TEST(MempoolRandom, InvariantsHoldOverRandomSequences)
{
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        RandomMempool mempool{seed};
        for (int step = 0; step < 150; ++step) {
            mempool.Step();
            // Stops at the first bad step, since later ones would only repeat the mismatch. The
            // seed and step reproduce it, as the random choices come from the seeded generator.
            if (testing::Test::HasFailure()) {
                ADD_FAILURE() << "seed " << seed << " step " << step;
                return;
            }
        }
    }
}

} // namespace
