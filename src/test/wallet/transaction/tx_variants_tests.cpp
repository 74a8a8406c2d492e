#include <wallet/transaction/tx_variants.h>

#include <test/fixtures/wallet_tx_builders.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

//! Four witness variants of one transaction, with distinct wtxids.
std::vector<CTransactionRef> FourVariants()
{
    std::vector<CTransactionRef> variants{VariantTx({}), VariantTx({{0x01}}), VariantTx({{0x02, 0x02}}),
                                          VariantTx({{0x03}, {0x04}})};
    for (const auto& v : variants)
        EXPECT_EQ(v->GetHash(), variants.front()->GetHash());
    return variants;
}

//! The entries as a map iterates them.
std::vector<std::pair<Wtxid, CTransactionRef>> Listed(const TxVariants& variants)
{
    std::vector<std::pair<Wtxid, CTransactionRef>> out;
    for (const auto& [wtxid, variant] : variants)
        out.emplace_back(wtxid, variant);
    return out;
}
std::vector<std::pair<Wtxid, CTransactionRef>> Listed(const std::map<Wtxid, CTransactionRef>& map)
{
    return {map.begin(), map.end()};
}

/** Every order of insertion of the four variants, with repeats and
 *  removals, against a map given the same operations: same answers to
 *  every lookup and the same iteration in wtxid order. */
TEST(TxVariants, AnswersAsAMapInEveryInsertionOrder)
{
    const auto variants = FourVariants();
    std::vector<size_t> order{0, 1, 2, 3};
    do {
        TxVariants held;
        std::map<Wtxid, CTransactionRef> map;
        for (const size_t i : order) {
            const CTransactionRef& v = variants[i];
            EXPECT_EQ(held.emplace(v->GetWitnessHash(), v), map.emplace(v->GetWitnessHash(), v).second);
            // Again: an entry present is kept, as a map keeps it.
            EXPECT_FALSE(held.try_emplace(v->GetWitnessHash(), v));
            EXPECT_EQ(held.size(), map.size());
            EXPECT_EQ(Listed(held), Listed(map));
        }
        for (const auto& v : variants) {
            EXPECT_TRUE(held.contains(v->GetWitnessHash()));
            EXPECT_EQ(held.at(v->GetWitnessHash()), v);
            EXPECT_EQ((*held.find(v->GetWitnessHash())).second, v);
            EXPECT_EQ(held.find(v->GetWitnessHash())->first, v->GetWitnessHash());
        }
        // Removed in the order they came: after each, the same as the map.
        for (const size_t i : order) {
            const Wtxid& wtxid = variants[i]->GetWitnessHash();
            EXPECT_EQ(held.erase(wtxid), 1u);
            EXPECT_EQ(held.erase(wtxid), 0u);
            map.erase(wtxid);
            EXPECT_FALSE(held.contains(wtxid));
            EXPECT_EQ(held.find(wtxid), held.end());
            EXPECT_EQ(Listed(held), Listed(map));
        }
        EXPECT_TRUE(held.empty());
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST(TxVariants, MissingEntryThrowsAsAMapDoes)
{
    const auto variants = FourVariants();
    TxVariants held;
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(held.begin(), held.end());
    EXPECT_FALSE(held.contains(variants[0]->GetWitnessHash()));
    for (const size_t count : {0u, 1u, 3u}) {
        held.clear();
        for (size_t i = 0; i < count; ++i)
            held.emplace(variants[i]->GetWitnessHash(), variants[i]);
        try {
            (void)held.at(variants[3]->GetWitnessHash());
            ADD_FAILURE() << "no exception with " << count << " variants";
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(std::string{e.what()}, "map::at");
        }
    }
}

/** A copy holds its own list: changes to either side leave the other as it
 *  was, for one variant held in place and for several on the heap. */
TEST(TxVariants, CopiesAreIndependent)
{
    const auto variants = FourVariants();
    for (const size_t count : {1u, 2u, 4u}) {
        TxVariants original;
        for (size_t i = 0; i < count; ++i)
            original.emplace(variants[i]->GetWitnessHash(), variants[i]);
        const auto before = Listed(original);

        TxVariants copy{original};
        EXPECT_EQ(Listed(copy), before);
        copy.erase(variants[0]->GetWitnessHash());
        if (count < 4) copy.emplace(variants[3]->GetWitnessHash(), variants[3]);
        EXPECT_EQ(Listed(original), before);

        TxVariants assigned;
        assigned.emplace(variants[3]->GetWitnessHash(), variants[3]);
        assigned = original;
        EXPECT_EQ(Listed(assigned), before);
        original.clear();
        EXPECT_EQ(Listed(assigned), before);

        TxVariants moved{std::move(assigned)};
        EXPECT_EQ(Listed(moved), before);
    }
}

} // namespace
