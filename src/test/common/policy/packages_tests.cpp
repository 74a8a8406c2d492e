#include <common/policy/packages.h>

#include <common/policy/policy.h>
#include <crypto/hash/sha256.h>
#include <test/fixtures/policy_builders.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <vector>

using test_policy::BuildTx;
using test_policy::Out;

namespace {

COutPoint Coin(uint32_t id)
{
    uint256 hash;
    hash.data()[0] = 0xC0;
    hash.data()[1] = static_cast<uint8_t>(id);
    hash.data()[2] = static_cast<uint8_t>(id >> 8);
    return COutPoint{Txid::FromUint256(hash), 0};
}

CTransactionRef Tx(const std::vector<COutPoint>& inputs, uint32_t salt, int64_t vsize = 0)
{
    return BuildTx({.inputs = inputs, .salt = salt, .vsize = vsize});
}

//! A transaction of exactly `weight` weight units: padded to a size just
//! under a quarter of it, the rest made up by one witness item.
CTransactionRef TxOfWeight(const COutPoint& input, uint32_t salt, int64_t weight)
{
    // Marker, flag, item count and item length: 4 witness bytes before data.
    const int64_t base{(weight - 4) / 4};
    CMutableTransaction tx{*Tx({input}, salt, base)};
    const int64_t rest{weight - 4 * base - 4};
    tx.vin[0].scriptWitness.stack.push_back(std::vector<unsigned char>(static_cast<size_t>(rest), 0x01));
    return MakeTransactionRef(std::move(tx));
}

std::string Shape(const Package& package)
{
    PackageValidationState state;
    const bool ok{CheckPackageShape(package, state)};
    if (ok) return state.IsValid() ? "ok" : "ok but state changed";
    if (state.GetResult() != PackageValidationResult::PACKAGE_POLICY_FAIL) return "wrong result";
    if (!state.GetDebugMessage().empty()) return "debug message set";
    return state.GetRejectReason();
}

TEST(PackageShape, CountLimit)
{
    Package package;
    for (uint32_t i = 0; i < 25; ++i)
        package.push_back(Tx({Coin(i)}, i));
    EXPECT_EQ(Shape(package), "ok");
    package.push_back(Tx({Coin(25)}, 25));
    EXPECT_EQ(Shape(package), "package-too-many-transactions");
    // The count is judged before the weight and the order.
    package.back() = TxOfWeight(Coin(25), 25, 400000);
    std::reverse(package.begin(), package.end());
    EXPECT_EQ(Shape(package), "package-too-many-transactions");
}

TEST(PackageShape, WeightLimitForTwoOrMore)
{
    const auto a{TxOfWeight(Coin(1), 1, 202000)};
    const auto b{TxOfWeight(Coin(2), 2, 202000)};
    const auto b_heavier{TxOfWeight(Coin(2), 2, 202001)};
    ASSERT_EQ(TransactionWeight(*a), 202000);
    ASSERT_EQ(TransactionWeight(*b), 202000);
    ASSERT_EQ(TransactionWeight(*b_heavier), 202001);
    EXPECT_EQ(Shape({a, b}), "ok");
    EXPECT_EQ(Shape({a, b_heavier}), "package-too-large");
    // One transaction is not judged by weight here.
    EXPECT_EQ(Shape({TxOfWeight(Coin(3), 3, 500000)}), "ok");
    EXPECT_EQ(Shape({}), "ok");
}

TEST(PackageShape, DuplicatesOrderAndConflicts)
{
    const auto parent{Tx({Coin(1)}, 1)};
    const auto child{Tx({Out(parent)}, 2)};
    EXPECT_EQ(Shape({parent, child}), "ok");
    EXPECT_EQ(Shape({parent, parent}), "package-contains-duplicates");
    // Two witness variants of one transaction share a txid.
    CMutableTransaction variant{*parent};
    variant.vin[0].scriptWitness.stack.push_back({0x02});
    const auto witness_variant{MakeTransactionRef(std::move(variant))};
    ASSERT_EQ(witness_variant->GetHash(), parent->GetHash());
    EXPECT_EQ(Shape({parent, witness_variant}), "package-contains-duplicates");
    EXPECT_EQ(Shape({child, parent}), "package-not-sorted");
    EXPECT_EQ(Shape({Tx({Coin(5)}, 5), Tx({Coin(5)}, 6)}), "conflict-in-package");
    EXPECT_EQ(Shape({parent, BuildTx({.inputs = {}, .salt = 7})}), "conflict-in-package");
}

TEST(PackageShape, ParentsFirstEmptiesTheSet)
{
    const auto parent{Tx({Coin(1)}, 1)};
    const auto child{Tx({Out(parent)}, 2)};
    SaltedTxidSet later{parent->GetHash(), child->GetHash()};
    EXPECT_TRUE(IsParentsFirstPackage({parent, child}, later));
    EXPECT_TRUE(later.empty());
    // A transaction spending its own txid is not parents-first either.
    SaltedTxidSet again{child->GetHash(), parent->GetHash()};
    EXPECT_FALSE(IsParentsFirstPackage({child, parent}, again));
}

TEST(PackageTopology, ChildWithParents)
{
    const auto a{BuildTx({.inputs = {Coin(1)}, .outputs = {1000, 1000}, .salt = 1})};
    const auto b{BuildTx({.inputs = {Out(a, 0), Coin(2)}, .outputs = {1000, 1000}, .salt = 2})};
    const auto c{BuildTx({.inputs = {Out(a, 1), Out(b, 0)}, .salt = 3})};
    EXPECT_FALSE(IsChildAndParents({a}));
    EXPECT_FALSE(IsChildAndParents({}));
    // C spends A and B, B also spends A: child with parents, not independent.
    EXPECT_TRUE(IsChildAndParents({a, b, c}));
    EXPECT_FALSE(IsChildAndIndependentParents({a, b, c}));
    // The last transaction must spend every other one.
    const auto only_b{BuildTx({.inputs = {Out(b, 1)}, .salt = 4})};
    EXPECT_FALSE(IsChildAndParents({a, b, only_b}));
    EXPECT_FALSE(IsChildAndIndependentParents({a, b, only_b}));

    const auto p1{Tx({Coin(5)}, 5)};
    const auto p2{Tx({Coin(6)}, 6)};
    const auto child{BuildTx({.inputs = {Out(p2), Out(p1)}, .salt = 7})};
    EXPECT_TRUE(IsChildAndParents({p1, p2, child}));
    EXPECT_TRUE(IsChildAndIndependentParents({p1, p2, child}));
    EXPECT_TRUE(IsChildAndIndependentParents({p1, child}));
}

TEST(PackageTopology, RepeatedParentsAndManyChildInputs)
{
    const auto p1{Tx({Coin(5)}, 5)};
    const auto p2{Tx({Coin(6)}, 6)};
    // A parent listed twice is spent by the child as often as it is listed.
    const auto child{BuildTx({.inputs = {Out(p1), Out(p2)}, .salt = 7})};
    EXPECT_TRUE(IsChildAndParents({p1, p1, child}));
    EXPECT_TRUE(IsChildAndIndependentParents({p2, p1, p1, child}));
    // The child's other inputs change nothing; a parent it does not spend
    // does.
    std::vector<COutPoint> inputs;
    for (uint32_t i = 0; i < 300; ++i)
        inputs.push_back(Coin(100 + i));
    inputs.push_back(Out(p2));
    inputs.push_back(Out(p1));
    const auto wide{BuildTx({.inputs = inputs, .salt = 8})};
    EXPECT_TRUE(IsChildAndIndependentParents({p1, p2, wide}));
    const auto p3{Tx({Coin(9)}, 9)};
    EXPECT_FALSE(IsChildAndParents({p1, p3, p2, wide}));
    EXPECT_FALSE(IsChildAndIndependentParents({p3, p1, p2, wide}));
    // A parent spending another parent among many, whatever the order.
    const auto spends_p1{Tx({Out(p1)}, 10)};
    const auto both{BuildTx({.inputs = {Out(spends_p1), Out(p1), Out(p2)}, .salt = 11})};
    EXPECT_TRUE(IsChildAndParents({p2, spends_p1, p1, both}));
    EXPECT_FALSE(IsChildAndIndependentParents({p2, spends_p1, p1, both}));
    EXPECT_FALSE(IsChildAndIndependentParents({p1, p2, spends_p1, both}));
}

namespace {

//! The two topology rules written out from their definitions, one
//! comparison of whole txids at a time.
bool ChildSpendsEveryParent(const Package& package)
{
    return std::all_of(package.begin(), package.end() - 1, [&](const CTransactionRef& parent) {
        return std::any_of(package.back()->vin.begin(), package.back()->vin.end(),
                           [&](const CTxIn& in) { return in.prevout.hash == parent->GetHash(); });
    });
}

bool SomeParentSpendsAParent(const Package& package)
{
    return std::any_of(package.begin(), package.end() - 1, [&](const CTransactionRef& spender) {
        return std::any_of(spender->vin.begin(), spender->vin.end(), [&](const CTxIn& in) {
            return std::any_of(package.begin(), package.end() - 1,
                               [&](const CTransactionRef& parent) { return in.prevout.hash == parent->GetHash(); });
        });
    });
}

} // namespace

TEST(PackageTopology, ManyParentsAgreeWithTheDefinitions)
{
    // Parent counts on both sides of the table sizes (the stack holds up
    // to 32 distinct parents), and for each: the child spending all of
    // them, all but one, all with one listed twice, and all with one
    // parent spending another.
    uint32_t salt{1000};
    for (const size_t count : {size_t{1}, size_t{2}, size_t{3}, size_t{24}, size_t{31}, size_t{32}, size_t{33},
                               size_t{64}, size_t{65}, size_t{200}}) {
        std::vector<CTransactionRef> parents;
        for (size_t i = 0; i < count; ++i)
            parents.push_back(Tx({Coin(static_cast<uint32_t>(1000 + i))}, ++salt));
        const auto child_of{[&](const std::vector<CTransactionRef>& spent) {
            std::vector<COutPoint> inputs{Coin(9999)};
            for (const CTransactionRef& parent : spent)
                inputs.push_back(Out(parent));
            // In reverse: the child's input order is not the parents'.
            std::reverse(inputs.begin(), inputs.end());
            return BuildTx({.inputs = inputs, .salt = ++salt});
        }};
        std::vector<Package> cases;
        Package all{parents};
        all.push_back(child_of(parents));
        cases.push_back(all);
        if (count > 1) {
            Package missing{parents};
            missing.push_back(child_of({parents.begin(), parents.end() - 1}));
            cases.push_back(missing);
        }
        Package repeated{parents};
        repeated.insert(repeated.begin() + static_cast<std::ptrdiff_t>(count / 2), parents[count / 2]);
        repeated.push_back(child_of(parents));
        cases.push_back(repeated);
        if (count > 1) {
            std::vector<CTransactionRef> chained{parents};
            chained[count - 1] = Tx({Out(parents[0])}, ++salt);
            Package dependent{chained};
            dependent.push_back(child_of(chained));
            cases.push_back(dependent);
        }
        for (size_t c = 0; c < cases.size(); ++c) {
            const Package& package{cases[c]};
            const bool spends_all{ChildSpendsEveryParent(package)};
            EXPECT_EQ(IsChildAndParents(package), spends_all) << count << " " << c;
            EXPECT_EQ(IsChildAndIndependentParents(package), spends_all && !SomeParentSpendsAParent(package))
                << count << " " << c;
        }
        // All four kinds occur for every count above one.
        if (count > 1) {
            EXPECT_TRUE(IsChildAndIndependentParents(cases[0])) << count;
            EXPECT_FALSE(IsChildAndParents(cases[1])) << count;
            EXPECT_TRUE(IsChildAndIndependentParents(cases[2])) << count;
            EXPECT_TRUE(IsChildAndParents(cases[3])) << count;
            EXPECT_FALSE(IsChildAndIndependentParents(cases[3])) << count;
        }
    }
}

TEST(PackageDigest, OrderFreeSha256OfSortedWtxids)
{
    const auto a{Tx({Coin(1)}, 1)};
    const auto b{Tx({Coin(2)}, 2)};
    const auto c{Tx({Coin(3)}, 3)};
    EXPECT_EQ(PackageWtxidDigest({a, b, c}), PackageWtxidDigest({c, a, b}));
    EXPECT_NE(PackageWtxidDigest({a, b}), PackageWtxidDigest({a, c}));

    // Recomputed here: ascending as numbers, the last stored byte first.
    std::vector<Wtxid> ids{a->GetWitnessHash(), b->GetWitnessHash(), c->GetWitnessHash()};
    std::sort(ids.begin(), ids.end(), [](const Wtxid& x, const Wtxid& y) {
        return std::lexicographical_compare(
            std::make_reverse_iterator(x.end()), std::make_reverse_iterator(x.begin()),
            std::make_reverse_iterator(y.end()), std::make_reverse_iterator(y.begin()));
    });
    Sha256Hasher hasher;
    for (const Wtxid& id : ids)
        hasher.Append(id.data(), 32);
    uint256 expected;
    hasher.Digest(expected.data());
    EXPECT_EQ(PackageWtxidDigest({b, c, a}), expected);

    // No transactions: the digest of no data.
    const std::array<uint8_t, 32> empty_sha{0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
                                            0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
                                            0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
    const uint256 empty{PackageWtxidDigest({})};
    EXPECT_TRUE(std::equal(empty_sha.begin(), empty_sha.end(), empty.data()));
}

TEST(PackageTopologyDeathTest, NullTransactionStops)
{
    EXPECT_DEATH(
        IsChildAndParents({Tx({Coin(1)}, 1), nullptr}),
        "std::all_of\\(package.cbegin\\(\\), package.cend\\(\\), \\[\\]\\(const auto& tx\\)\\{return tx != "
        "nullptr;\\}\\)");
}

} // namespace
