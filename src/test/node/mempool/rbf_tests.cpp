/*
 * Calls the replacement rules one at a time, on hand-built transactions, and pins both the limits
 * and the exact error texts. The fixture owns a small pool and holds its lock for the whole test,
 * so entries can be added and the rules called directly. Rules that need pool state get real
 * entries or an open changeset, while the fee and ancestor rules work on plain values and sets. A
 * rule that passes returns nullopt; a failing one returns its message, which the diagram check
 * pairs with an error kind.
 */
#include <node/mempool/rbf.h>

#include <test/fixtures/mempool_builders.h>
#include <test/fixtures/policy_builders.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace test_mempool;
using test_policy::BuildTx;
using test_policy::Out;

namespace {

class Replacement : public testing::Test
{
protected:
    // The default argument lets the test framework construct the fixture without arguments; a
    // derived fixture passes another cluster limit.
    explicit Replacement(uint32_t cluster_count = 64) : pool{Options(cluster_count), error} {}
    static kernel::MemPoolOptions Options(uint32_t cluster_count)
    {
        auto opts{TestOptions()};
        opts.cluster_limits.max_cluster_count = cluster_count;
        return opts;
    }
    CTransactionRef Tx(const std::vector<COutPoint>& inputs, uint32_t sequence = CTxIn::SEQUENCE_FINAL)
    {
        // The rising salt keeps two transactions with the same inputs from being identical.
        return BuildTx({.inputs = inputs, .salt = ++m_salt, .sequence = sequence});
    }
    CTxMemPool::txiter Pooled(const CTransactionRef& tx, CAmount fee = 1000)
    {
        return AddToPool(pool, tx, fee);
    }

    bilingual_str error;
    CTxMemPool pool;
    // Declared after the pool, so it is taken once the pool exists and released before the pool is
    // destroyed.
    LockGuard<RecursiveMutex> lock{pool.m_mutex};
    uint32_t m_salt{0};
};

TEST_F(Replacement, SignallingStartsBelow4294967294)
{
    // These are 4294967295 and 4294967294. The answer is UNKNOWN rather than FINAL because,
    // without a mempool, unconfirmed ancestors that signal cannot be ruled out.
    for (const uint32_t sequence : {0xFFFFFFFFu, 0xFFFFFFFEu})
        EXPECT_EQ(IsRBFOptInNoMempool(*Tx({ConfirmedOutpoint(1)}, sequence)), RBFTransactionState::UNKNOWN);
    // 4294967293 is the highest value that signals.
    EXPECT_EQ(IsRBFOptInNoMempool(*Tx({ConfirmedOutpoint(1)}, 0xFFFFFFFDu)),
              RBFTransactionState::REPLACEABLE);
    // One signalling input among final ones is enough.
    CMutableTransaction mixed{*Tx({ConfirmedOutpoint(1), ConfirmedOutpoint(2)})};
    mixed.vin[1].nSequence = 0xFFFFFFFD;
    EXPECT_EQ(IsRBFOptInNoMempool(CTransaction{mixed}), RBFTransactionState::REPLACEABLE);
}

TEST_F(Replacement, OptInLooksAtMempoolAncestors)
{
    // Its inputs do not signal and it is not in the pool, so its ancestry cannot be judged.
    const auto absent{Tx({ConfirmedOutpoint(1)})};
    EXPECT_EQ(IsRBFOptIn(*absent, pool), RBFTransactionState::UNKNOWN);

    const auto signalling_parent{Tx({ConfirmedOutpoint(2)}, 0xFFFFFFFD)};
    Pooled(signalling_parent);
    // Its own sequence is final, so REPLACEABLE can only come from the parent; the grandchild
    // below shows that the search goes beyond direct parents.
    const auto child{Tx({Out(signalling_parent)})};
    Pooled(child);
    const auto grandchild{Tx({Out(child)})};
    Pooled(grandchild);
    EXPECT_EQ(IsRBFOptIn(*child, pool), RBFTransactionState::REPLACEABLE);
    EXPECT_EQ(IsRBFOptIn(*grandchild, pool), RBFTransactionState::REPLACEABLE);
    EXPECT_EQ(IsRBFOptIn(*signalling_parent, pool), RBFTransactionState::REPLACEABLE);

    const auto final_parent{Tx({ConfirmedOutpoint(3)})};
    Pooled(final_parent);
    const auto final_child{Tx({Out(final_parent)})};
    Pooled(final_child);
    // FINAL needs both: the transaction is in the pool, and neither it nor an ancestor signals.
    EXPECT_EQ(IsRBFOptIn(*final_child, pool), RBFTransactionState::FINAL);
}

TEST_F(Replacement, ConflictsOverAtMostOneHundredClusters)
{
    CTxMemPool::EntrySet direct;
    std::vector<COutPoint> spent;
    // Each transaction spends its own confirmed output, so the 101 entries form 101 separate
    // clusters.
    for (uint32_t i = 0; i < 101; ++i) {
        const auto tx{Tx({ConfirmedOutpoint(i)})};
        direct.insert(Pooled(tx));
        spent.push_back(ConfirmedOutpoint(i));
    }
    // A descendant of one conflict is replaced with it.
    const auto descendant{Tx({Out((*direct.begin())->GetSharedTx())})};
    Pooled(descendant);

    const auto replacement{Tx(spent)};
    CTxMemPool::EntrySet hundred{direct};
    // Drops the last conflict and keeps the first, which has the descendant. That leaves 100
    // clusters, exactly the limit, and 100 conflicts plus one descendant make the 101 entries
    // expected below.
    hundred.erase(std::prev(hundred.end()));
    CTxMemPool::EntrySet all;
    EXPECT_EQ(CollectReplacedEntries(*replacement, pool, hundred, all), std::nullopt);
    EXPECT_EQ(all.size(), 101u);
    EXPECT_EQ(all.count(*pool.FindEntryIter(descendant->GetHash())), 1u);

    // With one cluster too many the call must fail before it fills the output set.
    CTxMemPool::EntrySet untouched;
    EXPECT_EQ(CollectReplacedEntries(*replacement, pool, direct, untouched),
              "rejecting replacement " + replacement->GetHash().ToReversedHex() +
                  "; too many conflicting clusters (101 > 100)");
    EXPECT_TRUE(untouched.empty());
}

TEST_F(Replacement, FeeRulesPassOnEquality)
{
    const Txid txid{Tx({ConfirmedOutpoint(1)})->GetHash()};
    const std::string prefix{"rejecting replacement " + txid.ToReversedHex()};
    const CFeeRate incremental{100};
    // 200 vB at 100 per 1000 vB: 20 more than the removed 1000.
    struct Case
    {
        CAmount replacement_fees;
        int32_t vsize;
        std::optional<std::string> error;
    };
    // Messages print amounts in whole coins and cut trailing zeros down to two decimals, so 20
    // appears as 0.0000002 and 0 as 0.00. The fee of 999 fails the comparison with the removed
    // fees, which comes before the relay rule.
    const Case cases[]{
        {1020, 200, std::nullopt},
        {1019, 200, prefix + ", not enough additional fees to relay; 0.00000019 < 0.0000002"},
        {1000, 200, prefix + ", not enough additional fees to relay; 0.00 < 0.0000002"},
        {999, 200, prefix + ", less fees than conflicting txs; 0.00000999 < 0.00001"},
        // A fraction of a pellion is a whole one: 201 vB needs 21.
        {1020, 201, prefix + ", not enough additional fees to relay; 0.0000002 < 0.00000021"},
        {1021, 201, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckReplacementFees(1000, c.replacement_fees, c.vsize, incremental, txid), c.error)
            << c.replacement_fees << " " << c.vsize;
    }
    // Equal fees with a zero incremental rate pass both rules.
    EXPECT_EQ(CheckReplacementFees(1000, 1000, 200, CFeeRate{0}, txid), std::nullopt);
}

TEST_F(Replacement, DiagramMustStrictlyImprove)
{
    const auto original{Tx({ConfirmedOutpoint(1)})};
    const auto original_it{Pooled(original, 1000)};
    // Same size and fee: the same diagram, which is no improvement.
    for (const auto& [fee, expected] :
         std::vector<std::pair<CAmount, bool>>{{1000, false}, {999, false}, {1001, true}}) {
        // Each round opens its own changeset and drops it unapplied, so the original stays in the
        // pool and original_it stays valid for the next fee.
        const auto changeset{pool.OpenChangeSet()};
        const auto replacement{
            BuildTx({.inputs = {ConfirmedOutpoint(1)}, .salt = 1000 + static_cast<uint32_t>(fee)})};
        // With equal sizes the fee alone decides: 1001 against 1000 improves the diagram, while
        // 1000 and 999 do not.
        ASSERT_EQ(replacement->ComputeTotalSize(), original->ComputeTotalSize());
        changeset->AddTx(replacement, fee, 0, 1, 0, false, 0, LockPoints{});
        changeset->RemoveTx(original_it);
        const auto result{CheckDiagramImproves(*changeset)};
        if (expected) {
            EXPECT_EQ(result, std::nullopt) << fee;
        } else {
            // Stops before the dereferences below if there is no error to inspect.
            ASSERT_TRUE(result) << fee;
            EXPECT_EQ(result->first, DiagramError::FAILURE);
            EXPECT_EQ(result->second, "insufficient feerate: does not improve feerate diagram");
        }
    }
}

// Allows one transaction per cluster, so any unconfirmed parent and child together exceed the
// limit.
class ReplacementSmallClusters : public Replacement
{
protected:
    ReplacementSmallClusters() : Replacement(1) {}
};

TEST_F(ReplacementSmallClusters, DiagramNotComputableOverTheClusterLimit)
{
    const auto original{Tx({ConfirmedOutpoint(1)})};
    const auto original_it{Pooled(original)};
    const auto unrelated{Tx({ConfirmedOutpoint(2)})};
    Pooled(unrelated);
    const auto changeset{pool.OpenChangeSet()};
    // Spends the unrelated transaction too: a cluster of two, over the limit.
    changeset->AddTx(Tx({ConfirmedOutpoint(1), Out(unrelated)}), 5000, 0, 1, 0, false, 0, LockPoints{});
    // Removing the original does not help, as the replacement still shares a cluster with the
    // unrelated transaction. The higher fee of 5000 does not matter either, because no diagram can
    // be compared.
    changeset->RemoveTx(original_it);
    const auto result{CheckDiagramImproves(*changeset)};
    ASSERT_TRUE(result);
    EXPECT_EQ(result->first, DiagramError::NOT_COMPUTABLE);
    EXPECT_EQ(result->second, "cluster size limit exceeded");
}

TEST_F(Replacement, AncestorsMustNotBeReplaced)
{
    const auto parent{Tx({ConfirmedOutpoint(1)})};
    const auto parent_it{Pooled(parent)};
    const auto other{Tx({ConfirmedOutpoint(2)})};
    const auto other_it{Pooled(other)};
    // Only the txid is needed, for the message; the replacement itself does not enter the pool.
    const Txid replacement{Tx({Out(parent)})->GetHash()};
    // The set is passed in as given, so `other` counts as an ancestor although the replacement
    // does not spend it.
    CTxMemPool::EntrySet ancestors{parent_it, other_it};
    // The conflicting txid matches neither ancestor, so the rule passes; below, the parent is in
    // both sets, and the message names the replacement first.
    EXPECT_EQ(CheckAncestorsNotConflicts(ancestors, {ConfirmedOutpoint(9).hash}, replacement), std::nullopt);
    EXPECT_EQ(CheckAncestorsNotConflicts(ancestors, {parent->GetHash()}, replacement),
              replacement.ToReversedHex() + " spends conflicting transaction " +
                  parent->GetHash().ToReversedHex());
}

} // namespace
