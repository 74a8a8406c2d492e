/*
 * Checks that the index names, for each spent output of the active chain, the spending transaction
 * and its block, and names nothing for other outputs. The tests mine on an IndexNode, run an index
 * against it and compare the answers with ActiveSpends, a list rebuilt from the node's own blocks.
 * ExpectSpendsFound shows that no record is missing; SpenderRecords then counts the raw records,
 * so that a leftover shows as well. The order matters: the index has to catch up before a lookup,
 * and has to be destroyed before the count.
 */
#include <node/index/txospenderindex.h>

#include <consensus/primitives/block.h>
#include <consensus/script/script.h>
#include <consensus/serialize/streams.h>
#include <node/kvstore/dbwrapper.h>
#include <node/validation/chainstate.h>
#include <test/fixtures/block_builders.h>
#include <test/fixtures/index_node.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace {

using test_index::IndexNode;

// Comes back while the background sync may still be running, so callers wait with WaitSynced
// before they look anything up. The checks are EXPECT because an ASSERT needs a function that
// returns void.
std::unique_ptr<TxoSpenderIndex> StartedIndex(IndexNode& node)
{
    auto index{std::make_unique<TxoSpenderIndex>(node.NewChain(), 1 << 20)};
    EXPECT_TRUE(index->Initialize());
    EXPECT_TRUE(index->StartBackgroundSync());
    return index;
}

/** Every spend of the active chain: (outpoint, spending tx, block hash). */
struct Spend
{
    COutPoint outpoint;
    CTransactionRef tx;
    uint256 block_hash;
};
std::vector<Spend> ActiveSpends(IndexNode& node)
{
    std::vector<Spend> spends;
    for (const CBlockIndex* entry : node.ActiveEntries()) {
        const CBlock block{node.ReadBlock(*entry)};
        for (const CTransactionRef& tx : block.vtx) {
            // A coinbase input has a null prevout and spends no output, so it has no place in the
            // expected list.
            if (tx->IsCoinBase()) continue;
            for (const CTxIn& txin : tx->vin) spends.push_back({txin.prevout, tx, block.GetHash()});
        }
    }
    return spends;
}

void ExpectSpendsFound(IndexNode& node, const TxoSpenderIndex& index)
{
    const std::vector<Spend> spends{ActiveSpends(node)};
    // An empty list would let the loop below pass without a single lookup.
    ASSERT_FALSE(spends.empty());
    for (const Spend& spend : spends) {
        const auto found{index.FindSpender(spend.outpoint)};
        // FindSpender answers in two layers: the outer one holds an error if the lookup failed,
        // the inner one is empty if there is no spender. An ASSERT here leaves this helper, not
        // the test that called it.
        ASSERT_TRUE(found.has_value()) << found.error();
        ASSERT_TRUE(found->has_value()) << spend.outpoint.hash.HexText();
        EXPECT_EQ((*found)->tx->GetWitnessHash(), spend.tx->GetWitnessHash());
        EXPECT_EQ((*found)->block_hash, spend.block_hash);
    }
}

/** The number of spender records; the index must be destroyed. */
size_t SpenderRecords()
{
    CDBWrapper db{DBParams{.path = IndexesDirectory() / "txospenderindex" / "db", .cache_size = 1 << 20}};
    size_t count{0};
    auto it{db.CreateIterator()};
    for (it->SeekToFirst(); it->IsValid(); it->Advance()) {
        // Keys are told apart by their raw form: a first byte of 's' and a length other than 12.
        // The example key in KeyLayout, at 13 bytes, would be counted.
        if (std::to_integer<uint8_t>(it->RawKey()[0]) == 's' && it->RawKey().size() != 12) ++count;
    }
    return count;
}

TEST(TxoSpenderIndexTest, KeyLayout)
{
    DataStream stream;
    stream << SpenderKey{.hash = 0x0807060504030201, .file = 2, .data_pos = 300, .tx_offset = 81};
    // One tag byte, the eight hash bytes with the lowest first, then three numbers of variable
    // length. 300 takes two bytes: it is 2 * 128 + 44, the high digit is stored less one with the
    // top bit set (0x81), and 44 is 0x2c. 2 and 81 fit in one byte each.
    const std::vector<std::byte> expected{std::byte{'s'},  std::byte{0x01}, std::byte{0x02}, std::byte{0x03},
                                          std::byte{0x04}, std::byte{0x05}, std::byte{0x06}, std::byte{0x07},
                                          std::byte{0x08}, std::byte{0x02}, std::byte{0x81}, std::byte{0x2c},
                                          std::byte{0x51}};
    EXPECT_EQ(std::vector<std::byte>(stream.begin(), stream.end()), expected);
    SpenderKey read;
    stream >> read;
    EXPECT_EQ(read.hash, 0x0807060504030201u);
    EXPECT_EQ(read.data_pos, 300u);
}

TEST(TxoSpenderIndexTest, FindsTheSpendersOfTheIndexedChain)
{
    IndexNode node;
    node.Extend(112);
    auto index{StartedIndex(node)};
    IndexNode::WaitSynced(*index);
    ExpectSpendsFound(node, *index);

    // Then by notifications.
    node.Extend(3);
    ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
    ExpectSpendsFound(node, *index);

    // Unspent outputs and the null outpoint have no spender.
    const CBlock tip{node.ReadBlock(*node.Tip())};
    // Nothing is mined on top of the tip, so its coinbase cannot have been spent yet.
    for (const COutPoint& outpoint : {COutPoint{tip.vtx[0]->GetHash(), 0}, COutPoint{}}) {
        const auto found{index->FindSpender(outpoint)};
        ASSERT_TRUE(found.has_value());
        EXPECT_FALSE(found->has_value());
    }
    index.reset();
    // Lookups cannot show a record too many, but the count can: there is one record for each
    // spending input of the active chain.
    EXPECT_EQ(SpenderRecords(), ActiveSpends(node).size());
}

TEST(TxoSpenderIndexTest, DisconnectedSpendsAreErased)
{
    IndexNode node;
    node.Extend(110);
    auto index{StartedIndex(node)};
    IndexNode::WaitSynced(*index);

    // A block spending both outputs of the spend at 101, then a longer
    // branch without it.
    const CTransactionRef parent{node.ConfirmedSpend(101)};
    const CTransactionRef spend{IndexNode::Spend({{parent, 0}, {parent, 1}}, 1000)};
    // Kept before the spending block is mined, so that the branch can start beneath that block.
    CBlockIndex* fork{node.Tip()};
    CBlockIndex* stale{node.MineWith(*fork, {spend}, /*extra=*/-1000)};
    ASSERT_EQ(node.Tip(), stale);
    ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
    auto found{index->FindSpender(COutPoint{parent->GetHash(), 1})};
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_EQ((*found)->block_hash, stale->GetBlockHash());

    // The stale block is at height 111. Two blocks on top of 110 reach 112, so the node switches
    // over and disconnects it.
    node.Branch(fork, 2, /*extra=*/5);
    node.SyncQueue();
    ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
    found = index->FindSpender(COutPoint{parent->GetHash(), 1});
    ASSERT_TRUE(found.has_value());
    EXPECT_FALSE(found->has_value());

    // Spent again on the active chain.
    CBlockIndex* again{node.MineWith(*node.Tip(), {spend}, /*extra=*/-1000)};
    ASSERT_EQ(node.Tip(), again);
    ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
    // Output 0 this time, output 1 above: each input of the one transaction needs its own record.
    found = index->FindSpender(COutPoint{parent->GetHash(), 0});
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_EQ((*found)->block_hash, again->GetBlockHash());
    EXPECT_EQ((*found)->tx->GetHash(), spend->GetHash());
    ExpectSpendsFound(node, *index);
    index.reset();
    // A record's key holds its block's file position, so the second spend would not overwrite what
    // the stale block left. Such leftovers would show here as two records too many.
    EXPECT_EQ(SpenderRecords(), ActiveSpends(node).size());
}

TEST(TxoSpenderIndexTest, KeyAndRecordsSurviveARestart)
{
    IndexNode node;
    node.Extend(108);
    {
        auto index{StartedIndex(node)};
        IndexNode::WaitSynced(*index);
        node.FlushAndNotify();
    }
    // No index is running now, so blocks 109 to 111 have to be picked up by the second instance
    // when it starts.
    node.Extend(3);
    auto index{StartedIndex(node)};
    IndexNode::WaitSynced(*index);
    EXPECT_EQ(index->GetSyncSummary().best_block_height, 111);
    ExpectSpendsFound(node, *index);
}

/** The spender the index names for `outpoint`: its txid and block, or
 *  nothing. */
std::optional<std::pair<Txid, uint256>> NamedSpender(const TxoSpenderIndex& index, const COutPoint& outpoint)
{
    const auto found{index.FindSpender(outpoint)};
    // A failed lookup fails the test here, so the empty result returned for it cannot pass as an
    // unspent output.
    EXPECT_TRUE(found.has_value()) << found.error();
    if (!found.has_value() || !found->has_value()) return std::nullopt;
    return std::pair{(*found)->tx->GetHash(), (*found)->block_hash};
}

TEST(TxoSpenderIndexTest, ChangesPastTheCommittedBlockAreUndoneAtStart)
{
    // A block with a spend is connected to the index past its committed
    // best block, or taken off it after the commit; the index is then gone
    // without a commit, as after a kill, and the node's chain changes while
    // it is gone: to a branch without the written block, or back to the
    // branch of the erased one.
    for (const bool erased_after_commit : {false, true}) {
        SCOPED_TRACE(erased_after_commit ? "erased after the commit" : "written after the commit");
        IndexNode node;
        node.Extend(110);
        CBlockIndex* fork{node.Tip()};
        const CTransactionRef parent{node.ConfirmedSpend(101)};
        const CTransactionRef spend{IndexNode::Spend({{parent, 0}, {parent, 1}}, 1000)};
        const COutPoint spent{parent->GetHash(), 0};
        CBlockIndex* spending;
        {
            auto index{StartedIndex(node)};
            IndexNode::WaitSynced(*index);
            // Commits at block 110, before the spending block exists, so the records written for
            // that block stay past the commit.
            if (!erased_after_commit) node.FlushAndNotify();
            spending = node.MineWith(*fork, {spend}, /*extra=*/-1000);
            ASSERT_EQ(node.Tip(), spending);
            ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
            ASSERT_EQ(NamedSpender(*index, spent), (std::pair{spend->GetHash(), spending->GetBlockHash()}));
            if (erased_after_commit) {
                node.FlushAndNotify();
                // The commit names the spending block at 111. This switch to a branch reaching 112
                // then erases its records with no further commit.
                node.Branch(fork, 2, /*extra=*/7);
                node.SyncQueue();
                ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
                ASSERT_EQ(NamedSpender(*index, spent), std::nullopt);
            }
        }
        if (erased_after_commit) {
            // Three blocks on top of the spending block reach 114 and beat the branch at 112, so
            // the spend is active again although the index had erased it.
            node.Branch(spending, 3, /*extra=*/9);
        } else {
            node.Branch(fork, 2, /*extra=*/7);
        }
        node.SyncQueue();

        // StartedIndex does not fit here: the best block has to be read between the two start
        // calls, before the sync moves it on.
        auto index{std::make_unique<TxoSpenderIndex>(node.NewChain(), 1 << 20)};
        ASSERT_TRUE(index->Initialize());
        // The index resumes from the committed block, not from where the lost instance had got to:
        // 112 in the erased case, 111 in the written one.
        EXPECT_EQ(index->GetSyncSummary().best_block_hash,
                  (erased_after_commit ? spending : fork)->GetBlockHash());
        ASSERT_TRUE(index->StartBackgroundSync());
        IndexNode::WaitSynced(*index);
        EXPECT_EQ(index->GetSyncSummary().best_block_hash, node.Tip()->GetBlockHash());
        if (erased_after_commit) {
            EXPECT_EQ(NamedSpender(*index, spent), (std::pair{spend->GetHash(), spending->GetBlockHash()}));
        } else {
            EXPECT_EQ(NamedSpender(*index, spent), std::nullopt);
        }
        ExpectSpendsFound(node, *index);
        index.reset();
        // Without the undo, the written case would keep two records of a block off the active
        // chain, and the erased case would lack two.
        EXPECT_EQ(SpenderRecords(), ActiveSpends(node).size());
    }
}

} // namespace
