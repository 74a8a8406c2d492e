/*
 * Checks the limits on version 3 transactions in the mempool: their size, how many unconfirmed
 * relatives they may have, and the ban on mixing versions between parent and child. The fixture
 * puts parents into a real pool, builds the candidate without adding it, and hands it to
 * TrucSingleCheck or TrucPackageCheck with a virtual size picked by the test. An empty result
 * means the candidate passes. Otherwise the exact message is usually compared, and where a
 * candidate breaks two rules at once the expected text also fixes which rule is reported first.
 */
#include <node/mempool/truc_policy.h>

#include <test/fixtures/mempool_builders.h>
#include <test/fixtures/policy_builders.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace test_mempool;
using test_policy::BuildTx;
using test_policy::Out;

namespace {

// Rebuilds the way the policy messages write a transaction, so the expected texts follow from the
// transaction itself and need no fixed hashes.
std::string Ids(const CTransactionRef& tx)
{
    return tx->GetHash().ToReversedHex() + " (wtxid=" + tx->GetWitnessHash().ToReversedHex() + ")";
}

class TrucPolicy : public testing::Test
{
protected:
    // The result stays outside the pool. Each call takes the next salt, so two calls with the same
    // inputs and version still ask for different transactions.
    CTransactionRef Tx(const std::vector<COutPoint>& inputs, uint32_t version = 3, uint32_t outputs = 1)
    {
        return BuildTx({.inputs = inputs,
                        .outputs = std::vector<CAmount>(outputs, 1000),
                        .version = version,
                        .salt = ++m_salt});
    }
    // Adds the transaction without asking the policy. That lets a test set up families the rules
    // would refuse, such as a parent with two children.
    CTransactionRef Pooled(const std::vector<COutPoint>& inputs, uint32_t version = 3, uint32_t outputs = 1)
    {
        const auto tx{Tx(inputs, version, outputs)};
        AddToPool(pool, tx, 1000);
        return tx;
    }
    // The result of GetEntry is dereferenced unchecked, so each transaction listed here must have
    // gone through Pooled first.
    std::vector<CTxMemPool::EntryRef> Entries(const std::vector<CTransactionRef>& txs)
    {
        std::vector<CTxMemPool::EntryRef> out;
        for (const auto& tx : txs)
            out.emplace_back(*pool.GetEntry(tx->GetHash()));
        return out;
    }
    // The size comes from the caller and is not measured, so one small transaction can stand in at
    // 10000 or at 10001. The second half of a result is a sibling that could be evicted to make
    // room, or null when there is none to offer.
    std::optional<std::pair<std::string, CTransactionRef>> Single(const CTransactionRef& tx,
                                                                  const std::vector<CTransactionRef>& parents,
                                                                  int64_t vsize,
                                                                  std::set<Txid> conflicts = {})
    {
        return TrucSingleCheck(pool, tx, Entries(parents), conflicts, vsize);
    }

    // The order of these members matters. The pool's constructor takes error, and the guard locks
    // a mutex inside the pool. Destruction runs in reverse, so the mutex is released before the
    // pool goes away.
    bilingual_str error;
    CTxMemPool pool{TestOptions(), error};
    // Held for the whole test. The mutex is recursive, so code on the same thread can lock it
    // again in the meantime.
    LockGuard<RecursiveMutex> lock{pool.m_mutex};
    uint32_t m_salt{0};
};

TEST_F(TrucPolicy, SizeLimitsAtTheirBoundaries)
{
    const auto lone{Tx({ConfirmedOutpoint(1)})};
    // The limit itself is allowed: 10000 passes and 10001 fails. Without an unconfirmed parent
    // only this larger limit applies.
    EXPECT_FALSE(Single(lone, {}, 10000));
    const auto too_big{Single(lone, {}, 10001)};
    ASSERT_TRUE(too_big);
    EXPECT_EQ(too_big->first, "version=3 tx " + lone->GetHash().ToReversedHex() +
                                  " (wtxid=" + lone->GetWitnessHash().ToReversedHex() +
                                  ") is too big: 10001 > 10000 virtual bytes");
    // No sibling is named, since evicting another transaction would not make this one smaller.
    EXPECT_EQ(too_big->second, nullptr);

    const auto parent{Pooled({ConfirmedOutpoint(2)})};
    const auto child{Tx({Out(parent)})};
    // An unconfirmed parent lowers the limit to 1000, which is again allowed itself.
    EXPECT_FALSE(Single(child, {parent}, 1000));
    const auto big_child{Single(child, {parent}, 1001)};
    ASSERT_TRUE(big_child);
    EXPECT_EQ(big_child->first, "version=3 child tx " + child->GetHash().ToReversedHex() +
                                    " (wtxid=" + child->GetWitnessHash().ToReversedHex() +
                                    ") is too big: 1001 > 1000 virtual bytes");
    // Other versions are not held to the sizes.
    EXPECT_FALSE(Single(Tx({ConfirmedOutpoint(3)}, 2), {}, 500000));
}

TEST_F(TrucPolicy, AncestorRulesComeBeforeTheChildSize)
{
    const auto a{Pooled({ConfirmedOutpoint(1)})};
    const auto b{Pooled({ConfirmedOutpoint(2)})};
    const auto two_parents{Tx({Out(a), Out(b)})};
    // 5000 is also over the 1000 allowed for a child, yet the ancestor message is the one
    // expected. This fixes the order of the two rules.
    const auto result{Single(two_parents, {a, b}, 5000)};
    ASSERT_TRUE(result);
    EXPECT_EQ(result->first, "tx " + Ids(two_parents) + " would have too many ancestors");

    // The pool now holds a and its child, so the grandchild makes a third generation. It has just
    // one direct parent, which means that counting direct parents alone would let it through.
    const auto child{Pooled({Out(a)})};
    const auto grandchild{Tx({Out(child)})};
    const auto deep{Single(grandchild, {child}, 100)};
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->first, "tx " + Ids(grandchild) + " would have too many ancestors");
}

TEST_F(TrucPolicy, VersionsDoNotMix)
{
    const auto v3_parent{Pooled({ConfirmedOutpoint(1)})};
    const auto v2_parent{Pooled({ConfirmedOutpoint(2)}, 2)};
    // The ban works in both directions: first a version 2 child of a version 3 parent, then the
    // reverse. The size of 100 keeps the size rules out of the way.
    const auto v2_child{Tx({Out(v3_parent)}, 2)};
    const auto a{Single(v2_child, {v3_parent}, 100)};
    ASSERT_TRUE(a);
    EXPECT_EQ(a->first,
              "non-version=3 tx " + Ids(v2_child) + " cannot spend from version=3 tx " + Ids(v3_parent));
    EXPECT_EQ(a->second, nullptr);
    const auto v3_child{Tx({Out(v2_parent)})};
    const auto b{Single(v3_child, {v2_parent}, 100)};
    ASSERT_TRUE(b);
    EXPECT_EQ(b->first,
              "version=3 tx " + Ids(v3_child) + " cannot spend from non-version=3 tx " + Ids(v2_parent));
    // The version rule comes first, even for an oversized transaction.
    const auto c{Single(v3_child, {v2_parent}, 20000)};
    ASSERT_TRUE(c);
    EXPECT_NE(c->first.find("cannot spend from"), std::string::npos);
    // A version 2 pair is left alone by the version rule.
    EXPECT_FALSE(Single(Tx({Out(v2_parent)}, 2), {v2_parent}, 100));
}

TEST_F(TrucPolicy, SecondChildNamesTheSiblingUnlessItReplacesIt)
{
    // Two outputs let both children spend the parent without conflicting with each other, so the
    // descendant limit is the only rule in play.
    const auto parent{Pooled({ConfirmedOutpoint(1)}, 3, 2)};
    const auto first{Pooled({Out(parent, 0)})};
    const auto second{Tx({Out(parent, 1)})};
    const auto result{Single(second, {parent}, 200)};
    ASSERT_TRUE(result);
    // The message names the parent, whose count is exceeded, and not the new child.
    EXPECT_EQ(result->first, "tx " + Ids(parent) + " would exceed descendant count limit");
    // Transaction references compare by address, so the sibling must be the same object as first
    // and not an equal copy.
    EXPECT_EQ(result->second, first);
    // With first listed as a conflict it counts as already gone, so the parent is back to one
    // child.
    EXPECT_FALSE(Single(second, {parent}, 200, {first->GetHash()}));
}

TEST_F(TrucPolicy, NoSiblingWhenEvictingOneChildIsNotEnough)
{
    // Two children already (possible only without the rules, after a
    // reorganisation): no single sibling makes room.
    const auto parent{Pooled({ConfirmedOutpoint(1)}, 3, 3)};
    Pooled({Out(parent, 0)});
    Pooled({Out(parent, 1)});
    // Evicting one of the two children would still leave one, and the third would bring the count
    // to two again.
    const auto third{Tx({Out(parent, 2)})};
    const auto result{Single(third, {parent}, 200)};
    ASSERT_TRUE(result);
    EXPECT_EQ(result->second, nullptr);

    // A child with a second ancestor is not offered either.
    const auto other{Pooled({ConfirmedOutpoint(2)})};
    const auto parent2{Pooled({ConfirmedOutpoint(3)}, 3, 2)};
    // parent2 has just this one child, so the count alone would allow an offer. The child also
    // spends other, and that second ancestor rules it out.
    Pooled({Out(parent2, 0), Out(other)});
    const auto result2{Single(Tx({Out(parent2, 1)}), {parent2}, 200)};
    ASSERT_TRUE(result2);
    EXPECT_EQ(result2->second, nullptr);
}

TEST_F(TrucPolicy, InPackageParentsInPackageOrderUpToTheTransaction)
{
    const auto a{Tx({ConfirmedOutpoint(1)})};
    const auto b{Tx({ConfirmedOutpoint(2)})};
    const auto c{Tx({Out(b), Out(a)})};
    const auto d{Tx({Out(c)})};
    const Package package{a, b, c, d};
    // c spends b before a, but the answer is {0, 1}: indices follow the package and not the
    // inputs.
    EXPECT_EQ(InPackageParents(package, c), (std::vector<size_t>{0, 1}));
    // Only direct parents are listed. a and b are ancestors of d through c and do not appear.
    EXPECT_EQ(InPackageParents(package, d), (std::vector<size_t>{2}));
    EXPECT_TRUE(InPackageParents(package, a).empty());
    // A parent after the transaction is not looked at.
    EXPECT_TRUE(InPackageParents(Package{c, a, b}, c).empty());
}

TEST_F(TrucPolicy, PackageChainOfThreeFailsAtTheMiddle)
{
    const auto parent{Tx({ConfirmedOutpoint(1)})};
    const auto child{Tx({Out(parent)})};
    const auto grandchild{Tx({Out(child)})};
    const Package package{parent, child, grandchild};
    // Nothing is pooled here, so the list of mempool parents is empty. The first transaction
    // passes, as having one child is allowed.
    EXPECT_EQ(TrucPackageCheck(pool, parent, 200, package, {}), std::nullopt);
    // The middle transaction has both a parent and a child in the package. The failure shows up
    // while checking it, though the text names the grandchild as the one with too many ancestors.
    EXPECT_EQ(TrucPackageCheck(pool, child, 200, package, {}),
              "tx " + Ids(grandchild) + " would have too many ancestors");
}

TEST_F(TrucPolicy, PackageWithTwoChildrenFailsAtTheFirst)
{
    const auto parent{Tx({ConfirmedOutpoint(1)}, 3, 2)};
    const auto child1{Tx({Out(parent, 0)})};
    const auto child2{Tx({Out(parent, 1)})};
    const Package package{parent, child1, child2};
    // child2 comes after child1 in the package and still counts against the shared parent, so the
    // check must look past the transaction's own position.
    EXPECT_EQ(TrucPackageCheck(pool, child1, 200, package, {}),
              "tx " + Ids(parent) + " would exceed descendant count limit");
}

TEST_F(TrucPolicy, PackageRulesAgainstMempoolParents)
{
    const auto parent{Pooled({ConfirmedOutpoint(1)}, 3, 2)};
    const auto child{Tx({Out(parent, 0)})};
    const Package package{child};
    EXPECT_EQ(TrucPackageCheck(pool, child, 1000, package, Entries({parent})), std::nullopt);
    EXPECT_EQ(TrucPackageCheck(pool, child, 1001, package, Entries({parent})),
              "version=3 child tx " + child->GetHash().ToReversedHex() + " (wtxid=" +
                  child->GetWitnessHash().ToReversedHex() + ") is too big: 1001 > 1000 virtual bytes");
    // 10001 breaks both size limits and the general one is reported, so that one is tested before
    // the child limit.
    EXPECT_EQ(TrucPackageCheck(pool, child, 10001, package, Entries({parent})),
              "version=3 tx " + child->GetHash().ToReversedHex() + " (wtxid=" +
                  child->GetWitnessHash().ToReversedHex() + ") is too big: 10001 > 10000 virtual bytes");
    // The parent already has a child in the mempool.
    Pooled({Out(parent, 1)});
    // The same package passed at size 1000 above; only the pool has changed.
    EXPECT_EQ(TrucPackageCheck(pool, child, 200, package, Entries({parent})),
              "tx " + Ids(parent) + " would exceed descendant count limit");

    // A mempool parent plus an in-package parent is one ancestor too many.
    const auto pooled{Pooled({ConfirmedOutpoint(2)})};
    const auto in_package{Tx({ConfirmedOutpoint(3)})};
    const auto joint{Tx({Out(pooled), Out(in_package)})};
    // The mempool parent is handed over as an entry, while the other parent is found in the
    // package. Each is fine alone, and only their sum breaks the limit.
    EXPECT_EQ(TrucPackageCheck(pool, joint, 200, Package{in_package, joint}, Entries({pooled})),
              "tx " + Ids(joint) + " would have too many ancestors");
    // A mempool parent that has a parent of its own.
    const auto grand{Pooled({Out(pooled)})};
    const auto deep{Tx({Out(grand)})};
    EXPECT_EQ(TrucPackageCheck(pool, deep, 200, Package{deep}, Entries({grand})),
              "tx " + Ids(deep) + " would have too many ancestors");
}

TEST_F(TrucPolicy, PackageVersionsDoNotMix)
{
    const auto v3_parent{Tx({ConfirmedOutpoint(1)})};
    const auto v2_child{Tx({Out(v3_parent)}, 2)};
    EXPECT_EQ(TrucPackageCheck(pool, v2_child, 200, Package{v3_parent, v2_child}, {}),
              "non-version=3 tx " + Ids(v2_child) + " cannot spend from version=3 tx " + Ids(v3_parent));
    const auto v2_parent{Tx({ConfirmedOutpoint(2)}, 2)};
    const auto v3_child{Tx({Out(v2_parent)})};
    EXPECT_EQ(TrucPackageCheck(pool, v3_child, 200, Package{v2_parent, v3_child}, {}),
              "version=3 tx " + Ids(v3_child) + " cannot spend from non-version=3 tx " + Ids(v2_parent));
    // The mempool parent is named before an in-package one.
    const auto pooled_v3{Pooled({ConfirmedOutpoint(3)})};
    // Both parents are version 3, so either could be named for this version 2 child.
    const auto mixed{Tx({Out(pooled_v3), Out(v3_parent)}, 2)};
    EXPECT_EQ(TrucPackageCheck(pool, mixed, 200, Package{v3_parent, mixed}, Entries({pooled_v3})),
              "non-version=3 tx " + Ids(mixed) + " cannot spend from version=3 tx " + Ids(pooled_v3));
    EXPECT_EQ(TrucPackageCheck(pool, Tx({Out(v2_parent)}, 2), 200, Package{v2_parent}, {}), std::nullopt);
}

} // namespace
