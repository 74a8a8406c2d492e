/*
 * Checks looking up a block's transactions by txid or by wtxid. Each test wraps hand-made
 * transactions in a block, builds the index from it and compares the pointers that Find returns,
 * so a match means the very object stored in the block, and a miss is null.
 */
#include <node/p2p/block_tx_index.h>

#include <test/fixtures/mempool_builders.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using test_mempool::ConfirmedOutpoint;
using test_mempool::MakeTx;

/** `tx` with a one-element witness on its first input: its wtxid differs
 *  from its txid. */
CTransactionRef WithWitness(const CTransactionRef& tx)
{
    // A finished transaction is immutable, so a mutable copy is changed and a new one made from it
    // with fresh hashes. The transaction must have at least one input.
    CMutableTransaction copy{*tx};
    copy.vin[0].scriptWitness.stack = {{0x01, 0x02}};
    return MakeTransactionRef(std::move(copy));
}

std::shared_ptr<const CBlock> BlockOf(std::vector<CTransactionRef> txs)
{
    auto block{std::make_shared<CBlock>()};
    block->vtx = std::move(txs);
    return block;
}

TEST(BlockTxIndexTest, FindsEveryTransactionByEitherIdOfItsKind)
{
    std::vector<CTransactionRef> txs;
    for (uint32_t i = 0; i < 50; ++i) {
        // A different outpoint for each i keeps the ids distinct. Odd ones get a witness; for even
        // ones txid and wtxid have the same value and differ only in kind.
        const CTransactionRef plain{MakeTx({ConfirmedOutpoint(i)}, 2, i)};
        txs.push_back(i % 2 ? WithWitness(plain) : plain);
    }
    BlockTxIndex index{BlockOf(txs)};
    for (const CTransactionRef& tx : txs) {
        EXPECT_EQ(index.Find(GenTxid{tx->GetHash()}), tx);
        EXPECT_EQ(index.Find(GenTxid{tx->GetWitnessHash()}), tx);
    }
}

TEST(BlockTxIndexTest, TheKindOfTheIdCounts)
{
    const CTransactionRef tx{WithWitness(MakeTx({ConfirmedOutpoint(1)}, 1))};
    // With equal hashes the lookups below would say nothing about the kind.
    ASSERT_NE(tx->GetHash().ToUint256(), tx->GetWitnessHash().ToUint256());
    BlockTxIndex index{BlockOf({MakeTx({ConfirmedOutpoint(2)}, 1), tx})};
    // The witness hash asked for as a txid, and the txid as a wtxid.
    EXPECT_EQ(index.Find(GenTxid{Txid::FromUint256(tx->GetWitnessHash().ToUint256())}), nullptr);
    EXPECT_EQ(index.Find(GenTxid{Wtxid::FromUint256(tx->GetHash().ToUint256())}), nullptr);
}

TEST(BlockTxIndexTest, UnknownIdsAndAnEmptyIndexFindNothing)
{
    const CTransactionRef inside{MakeTx({ConfirmedOutpoint(1)}, 1)};
    const CTransactionRef outside{MakeTx({ConfirmedOutpoint(2)}, 1)};
    BlockTxIndex index{BlockOf({inside})};
    EXPECT_EQ(index.Find(GenTxid{outside->GetHash()}), nullptr);
    EXPECT_EQ(index.Find(GenTxid{outside->GetWitnessHash()}), nullptr);
    // A default-constructed index has no block and must still answer with null.
    EXPECT_EQ(BlockTxIndex{}.Find(GenTxid{inside->GetHash()}), nullptr);
}

TEST(BlockTxIndexTest, ARepeatedTransactionIsFoundAtItsFirstPosition)
{
    const CTransactionRef other{MakeTx({ConfirmedOutpoint(1)}, 1)};
    const CTransactionRef first{MakeTx({ConfirmedOutpoint(2)}, 1)};
    // Same contents in a separate object: the ids are equal but the pointers are not, which shows
    // which position Find chose.
    const CTransactionRef again{MakeTransactionRef(CMutableTransaction{*first})};
    ASSERT_EQ(first->GetHash(), again->GetHash());
    ASSERT_NE(first, again);
    // The repeated transaction sits at positions 1 and 3; the one at 1 must be returned for both
    // kinds of id.
    BlockTxIndex index{BlockOf({other, first, other, again})};
    EXPECT_EQ(index.Find(GenTxid{first->GetHash()}), first);
    EXPECT_EQ(index.Find(GenTxid{first->GetWitnessHash()}), first);
    EXPECT_EQ(index.Find(GenTxid{other->GetHash()}), other);
}

} // namespace
