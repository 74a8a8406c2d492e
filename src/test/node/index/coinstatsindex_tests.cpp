#include <node/index/coinstatsindex.h>

#include <consensus/primitives/block.h>
#include <node/coins/coinstats.h>
#include <node/index/db_key.h>
#include <node/validation/chainstate.h>
#include <node/validation/contextual_checks.h>
#include <node/validation/recycle.h>
#include <test/fixtures/index_node.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace {

using test_index::IndexNode;

std::unique_ptr<CoinStatsIndex> StartedIndex(IndexNode& node)
{
    auto index{std::make_unique<CoinStatsIndex>(node.NewChain(), 0)};
    EXPECT_TRUE(index->Initialize());
    EXPECT_TRUE(index->StartBackgroundSync());
    return index;
}

/** The statistics of the coins database at the tip, computed by walking it
 *  after a flush. */
kernel::CCoinsStats WalkedStats(IndexNode& node)
{
    {
        MainLock lock{cs_main};
        node.Current().ForceFlushStateToDisk();
    }
    const auto stats{kernel::ComputeUTXOStats(kernel::CoinStatsHashType::MUHASH, &node.Current().CoinsDB(),
                                              node.BlockMan())};
    EXPECT_TRUE(stats.has_value());
    return stats.value_or(kernel::CCoinsStats{});
}

/** The index's statistics of the tip equal the walk of the coins, and its
 *  totals balance; `recycle_rewards` is what the coinbases claimed of the
 *  recycle pool (the statistics do not carry that total). */
void ExpectTipStats(IndexNode& node, const CoinStatsIndex& index, CAmount recycle_rewards = 0)
{
    const kernel::CCoinsStats walked{WalkedStats(node)};
    const auto stats{index.ReadStatsForBlock(*node.Tip())};
    ASSERT_TRUE(stats.has_value());
    EXPECT_TRUE(stats->from_index);
    EXPECT_EQ(stats->height, node.Tip()->nHeight);
    EXPECT_EQ(stats->hashBlock, node.Tip()->GetBlockHash());
    EXPECT_EQ(stats->set_hash, walked.set_hash);
    EXPECT_EQ(stats->output_count, walked.output_count);
    EXPECT_EQ(stats->bogo_size, walked.bogo_size);
    EXPECT_EQ(stats->total_amount, walked.total_amount);

    CAmount subsidies{0};
    for (int h = 0; h <= node.Tip()->nHeight; ++h)
        subsidies += ComputeBlockSubsidy(h, node.Context().chainman->GetConsensus());
    EXPECT_EQ(stats->total_subsidy, subsidies);
    EXPECT_EQ(stats->total_unspendables_genesis_block, ComputeBlockSubsidy(0, node.Context().chainman->GetConsensus()));
    const arith_uint256 in{stats->total_prevout_spent_amount +
                           arith_uint256{static_cast<uint64_t>(subsidies + recycle_rewards)}};
    const arith_uint256 out{stats->total_new_outputs_ex_coinbase_amount + stats->total_coinbase_amount +
                            arith_uint256{static_cast<uint64_t>(stats->total_unspendables_genesis_block +
                                                                stats->total_unspendables_vip30 +
                                                                stats->total_unspendables_scripts +
                                                                stats->total_unspendables_unclaimed_rewards)}};
    EXPECT_EQ(in, out);
}

TEST(CoinStatsIndexTest, StatisticsEqualAWalkOfTheCoins)
{
    IndexNode node;
    node.Extend(105);
    auto index{StartedIndex(node)};
    IndexNode::WaitSynced(*index);
    ExpectTipStats(node, *index);

    // A block whose coinbase claims less than it may: the rest is unclaimed.
    const auto before{index->ReadStatsForBlock(*node.Tip())};
    ASSERT_TRUE(before.has_value());
    node.Branch(node.Tip(), 1, /*extra=*/12345);
    ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
    ExpectTipStats(node, *index);
    const auto after{index->ReadStatsForBlock(*node.Tip())};
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->total_unspendables_unclaimed_rewards - before->total_unspendables_unclaimed_rewards, 12345);

    // The genesis record: the empty set, the genesis subsidy counted twice.
    const auto genesis{index->ReadStatsForBlock(*node.ActiveEntries().front())};
    ASSERT_TRUE(genesis.has_value());
    EXPECT_EQ(genesis->output_count, 0u);
    EXPECT_EQ(genesis->total_amount, 0);
    EXPECT_EQ(genesis->total_subsidy, genesis->total_unspendables_genesis_block);
    MuHash3072 empty;
    uint256 empty_digest;
    empty.Digest(empty_digest.data());
    EXPECT_EQ(genesis->set_hash, empty_digest);
}

TEST(CoinStatsIndexTest, RecyclingNetworkStatisticsEqualAWalkOfTheCoins)
{
    IndexNode node{/*recycle=*/true};
    const Consensus::Params& consensus{node.Context().chainman->GetConsensus()};
    ASSERT_TRUE(consensus.recycling_enabled);
    const int lifetime{consensus.expiry_blocks};
    node.Extend(100);
    // The next block spends nothing, so the coinbase of height 1 stays
    // unspent until it expires, a lifetime after its own block.
    node.MineWith(*node.Tip(), {});
    node.Extend(lifetime - 101);
    ASSERT_EQ(node.Tip()->nHeight, lifetime);
    const CTransactionRef first_coinbase{node.ReadBlock(*node.ActiveEntries().at(1)).vtx.at(0)};
    const COutPoint first_output{first_coinbase->GetHash(), 0};

    auto index{StartedIndex(node)};
    IndexNode::WaitSynced(*index);
    EXPECT_TRUE(fs::is_directory(gArgs.GetNetworkDataDir() / "indexes" / "coinstatsindex-recycle-v1"));
    EXPECT_FALSE(fs::exists(gArgs.GetNetworkDataDir() / "indexes" / "coinstatsindex"));
    ExpectTipStats(node, *index);
    const auto before{index->ReadStatsForBlock(*node.Tip())};
    ASSERT_TRUE(before.has_value());

    // The first block with expiries: the coin leaves the set, its hash and
    // the counts. The block adds a coinbase output and a spend's two outputs
    // and spends one coin.
    node.Extend(1);
    ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
    {
        MainLock lock{cs_main};
        EXPECT_FALSE(node.Current().CoinsTip().HaveCoin(first_output));
    }
    ExpectTipStats(node, *index);
    const auto expired{index->ReadStatsForBlock(*node.Tip())};
    ASSERT_TRUE(expired.has_value());
    EXPECT_EQ(expired->output_count, before->output_count + 3 - 1 - 1);
    ASSERT_TRUE(before->total_amount && expired->total_amount);
    EXPECT_EQ(*expired->total_amount,
              *before->total_amount + test_chainstate::Subsidy(lifetime + 1) - first_coinbase->vout[0].nValue);
    EXPECT_EQ(expired->total_unspendables_unclaimed_rewards, before->total_unspendables_unclaimed_rewards);

    // A coinbase that claims part of the pool: nothing goes unclaimed, the
    // claim balances the totals.
    constexpr CAmount CLAIM{node::recycle::MAX_RECYCLE_REWARD / 2};
    node.Branch(node.Tip(), 1, /*extra=*/-CLAIM);
    ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
    ExpectTipStats(node, *index, CLAIM);
    const auto claimed{index->ReadStatsForBlock(*node.Tip())};
    ASSERT_TRUE(claimed.has_value());
    EXPECT_EQ(claimed->total_unspendables_unclaimed_rewards, expired->total_unspendables_unclaimed_rewards);

    // A coinbase that takes less than subsidy and fees claims nothing of
    // the pool; the shortfall is unclaimed.
    node.Branch(node.Tip(), 1, /*extra=*/4321);
    ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
    ExpectTipStats(node, *index, CLAIM);
    const auto short_paid{index->ReadStatsForBlock(*node.Tip())};
    ASSERT_TRUE(short_paid.has_value());
    EXPECT_EQ(short_paid->total_unspendables_unclaimed_rewards -
                  claimed->total_unspendables_unclaimed_rewards,
              4321);

    // A longer branch from below the first expiry: the index takes the
    // three blocks back (the expired coin returns to its hash) and follows
    // a chain on which nothing was claimed.
    CBlockIndex* fork{node.Lookup(node.ActiveEntries().at(lifetime)->GetBlockHash())};
    ASSERT_NE(fork, nullptr);
    CBlockIndex* new_tip{node.Branch(fork, 4, /*extra=*/5)};
    node.SyncQueue();
    ASSERT_EQ(node.Tip(), new_tip);
    ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
    ExpectTipStats(node, *index);
    const auto reorganised{index->ReadStatsForBlock(*node.Tip())};
    ASSERT_TRUE(reorganised.has_value());
    EXPECT_EQ(reorganised->total_unspendables_unclaimed_rewards -
                  before->total_unspendables_unclaimed_rewards,
              4 * 5);
}

TEST(CoinStatsIndexTest, FollowsReorganisationsAndKeepsStaleRecords)
{
    IndexNode node;
    node.Extend(104);
    auto index{StartedIndex(node)};
    IndexNode::WaitSynced(*index);

    CBlockIndex* fork{node.Tip()};
    CBlockIndex* stale{node.Extend(2)};
    ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
    const auto stale_stats{index->ReadStatsForBlock(*stale)};
    ASSERT_TRUE(stale_stats.has_value());
    EXPECT_EQ(stale_stats->set_hash, WalkedStats(node).set_hash);

    CBlockIndex* new_tip{node.Branch(fork, 3, /*extra=*/77)};
    node.SyncQueue();
    ASSERT_EQ(node.Tip(), new_tip);
    ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
    ExpectTipStats(node, *index);

    // The stale block's statistics stay readable through its hash record.
    const auto again{index->ReadStatsForBlock(*stale)};
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->set_hash, stale_stats->set_hash);
    EXPECT_EQ(again->total_amount, stale_stats->total_amount);
}

TEST(CoinStatsIndexTest, RestartsAfterAReorganisationThatWasNotCommitted)
{
    // {blocks taken off the committed branch, blocks of the new branch}.
    for (const auto& [depth, length] : {std::pair{1, 2}, std::pair{4, 6}}) {
        SCOPED_TRACE(depth);
        IndexNode node;
        node.Extend(106);
        CBlockIndex* old_tip{node.Tip()};
        std::optional<kernel::CCoinsStats> old_stats;
        CBlockIndex* new_tip;
        {
            auto index{StartedIndex(node)};
            IndexNode::WaitSynced(*index);
            node.FlushAndNotify();
            old_stats = index->ReadStatsForBlock(*old_tip);
            ASSERT_TRUE(old_stats.has_value());
            // Gone without a commit after the reorganisation, as after a kill.
            new_tip = node.Branch(old_tip->GetAncestor(106 - depth), length, /*extra=*/29);
            node.SyncQueue();
            ASSERT_EQ(node.Tip(), new_tip);
            ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
        }
        auto index{std::make_unique<CoinStatsIndex>(node.NewChain(), 0)};
        ASSERT_TRUE(index->Initialize());
        EXPECT_EQ(index->GetSyncSummary().best_block_hash, old_tip->GetBlockHash());
        ASSERT_TRUE(index->StartBackgroundSync());
        IndexNode::WaitSynced(*index);
        EXPECT_EQ(index->GetSyncSummary().best_block_hash, new_tip->GetBlockHash());
        ExpectTipStats(node, *index);
        const auto again{index->ReadStatsForBlock(*old_tip)};
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->set_hash, old_stats->set_hash);
        EXPECT_EQ(again->total_amount, old_stats->total_amount);
        // Hash records are kept for the blocks taken off the chain alone:
        // the rewind at start-up meets the new branch's records at the old
        // blocks' heights and leaves them where they are.
        index.reset();
        std::set<uint256> removed;
        for (const CBlockIndex* e{old_tip}; e->nHeight > 106 - depth; e = e->pprev)
            removed.insert(e->GetBlockHash());
        EXPECT_EQ(test_index::HashRecordBlocks(CoinStatsIndex::Folder() / "db"), removed);
    }
}

TEST(CoinStatsIndexTest, ResumesAfterRestartAndRefusesALostHashState)
{
    IndexNode node;
    node.Extend(103);
    {
        auto index{StartedIndex(node)};
        IndexNode::WaitSynced(*index);
        node.FlushAndNotify();
        node.Extend(2);
        ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
    }
    node.Extend(2);
    {
        auto index{std::make_unique<CoinStatsIndex>(node.NewChain(), 0)};
        ASSERT_TRUE(index->Initialize());
        EXPECT_EQ(index->GetSyncSummary().best_block_height, 103);
        ASSERT_TRUE(index->StartBackgroundSync());
        IndexNode::WaitSynced(*index);
        ExpectTipStats(node, *index);
        // Above the index's best block there is nothing.
        index->Interrupt();
        index->Stop();
        node.Extend(1);
        EXPECT_FALSE(index->ReadStatsForBlock(*node.Tip()).has_value());
    }
    {
        BaseIndex::DB db{IndexesDirectory() / "coinstatsindex" / "db", 1 << 20};
        db.Erase(uint8_t{'M'});
    }
    LogCapture log;
    CoinStatsIndex index{node.NewChain(), 0};
    EXPECT_FALSE(index.Initialize());
    EXPECT_TRUE(test_index::LogHas(log, "Cannot read current coinstatsindex state; index may be corrupted"));
}

} // namespace
