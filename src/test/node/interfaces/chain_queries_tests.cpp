/*
 * Checks the block queries of interfaces::Chain against a small chain whose shape is known
 * exactly. The fixture mines an active chain with one block out of time order and a shorter side
 * branch; the tests then ask for blocks, ancestors, forks, times and stored data, and compare the
 * answers with the block index entries. Callers describe what they want in a FoundBlock that
 * refers to their own variables, which are read after the call. Later tests alter the chain
 * itself, by a header without a block, cleared data flags, a longer branch or an invalidated
 * block, and check that the answers follow.
 */
#include <node/interfaces/chain.h>

#include <consensus/chain/chain.h>
#include <node/blockstorage/blockmanager.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/chainstate.h>
#include <test/fixtures/chain_interface_node.h>
#include <util/base/check.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

using interfaces::FoundBlock;
using test_chainiface::InterfaceNode;

namespace {

/**
 * A chain of 20 blocks whose times are not monotonic (block 12 is older
 * than its parent), and a three-block side branch from block 15 that stays
 * inactive (it has less work).
 */
class ChainQueriesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each block is 600 s later than its parent, except block 12, which is 300 s earlier.
        for (int h = 1; h <= 20; ++h)
            m_node.Mine(*m_node.Tip(), 0, h == 12 ? -300 : 600);
        // The branch holds heights 16 to 18, so its tip stays two blocks short of the active one.
        m_fork_tip = m_node.Branch(Active(15), 3, /*extra=*/1);
        ASSERT_EQ(m_node.Tip()->nHeight, 20);
    }

    // Takes cs_main itself, yet the prune test calls it with cs_main already held, so the lock has
    // to be one the same thread can take again.
    CBlockIndex* Active(int height) const
    {
        MainLock lock{cs_main};
        return m_node.Current().m_chain[height];
    }
    // The height must be on the active chain, as the entry is dereferenced without a test.
    uint256 Hash(int height) const { return Active(height)->GetBlockHash(); }

    InterfaceNode m_node;
    interfaces::Chain& m_chain{m_node.Chain()};
    CBlockIndex* m_fork_tip{nullptr};
};

TEST_F(ChainQueriesTest, TipHeightBlockHashesAndBlockDataFollowTheActiveChain)
{
    EXPECT_EQ(m_chain.getTipHeight(), 20);
    for (int h = 0; h <= 20; ++h) {
        EXPECT_EQ(m_chain.getBlockHash(h), Hash(h)) << h;
        EXPECT_TRUE(m_chain.hasBlockDataAtHeight(h)) << h;
    }
    // Heights outside the chain simply give false here, whereas getBlockHash throws for them.
    EXPECT_FALSE(m_chain.hasBlockDataAtHeight(-1));
    EXPECT_FALSE(m_chain.hasBlockDataAtHeight(21));
}

TEST_F(ChainQueriesTest, FindBlockFillsEveryRequestedFact)
{
    const CBlockIndex* block{Active(12)};
    uint256 hash;
    int height{-1};
    int64_t time{0}, max_time{0}, mtp{0};
    bool in_active{false};
    CBlockLocator locator;
    CBlock data;
    uint256 next_hash;
    // A nested request describing the successor. It has to be a named object, because its found
    // flag is read after the outer call.
    FoundBlock next{FoundBlock().hash(next_hash)};
    FoundBlock request{FoundBlock()
                           .hash(hash)
                           .height(height)
                           .time(time)
                           .maxTime(max_time)
                           .mtpTime(mtp)
                           .inActiveChain(in_active)
                           .locator(locator)
                           .nextBlock(next)
                           .data(data)};
    ASSERT_TRUE(m_chain.findBlock(block->GetBlockHash(), request));
    EXPECT_TRUE(request.found);
    EXPECT_EQ(hash, block->GetBlockHash());
    EXPECT_EQ(height, 12);
    EXPECT_EQ(time, block->nTime);
    // Block 12 is 300 s older than its parent, whose time is the maximum.
    EXPECT_EQ(max_time, Active(11)->nTime);
    EXPECT_LT(time, max_time);
    std::vector<int64_t> times;
    // The median covers the block and its ten predecessors, heights 2 to 12. Sorting is needed
    // because block 12 falls between blocks 10 and 11 in time; the middle of the eleven, index 5,
    // is then block 7's time.
    for (int h = 2; h <= 12; ++h)
        times.push_back(Active(h)->nTime);
    std::sort(times.begin(), times.end());
    EXPECT_EQ(mtp, times[5]);
    EXPECT_TRUE(in_active);
    ASSERT_FALSE(locator.vHave.empty());
    EXPECT_EQ(locator.vHave.front(), block->GetBlockHash());
    // However long the chain, a locator ends with the genesis block.
    EXPECT_EQ(locator.vHave.back(), Hash(0));
    EXPECT_TRUE(next.found);
    EXPECT_EQ(next_hash, Hash(13));
    EXPECT_EQ(data.GetHash(), block->GetBlockHash());
    ASSERT_FALSE(data.vtx.empty());
}

TEST_F(ChainQueriesTest, MedianTimePastNearGenesisUsesTheTimesThereAre)
{
    int64_t mtp{0};
    ASSERT_TRUE(m_chain.findBlock(Hash(5), FoundBlock().mtpTime(mtp)));
    // Six times, ascending on this part of the chain: the element at index 3.
    EXPECT_EQ(mtp, Active(3)->nTime);
}

TEST_F(ChainQueriesTest, SideBranchAndTipLeaveTheNestedRequestUntouched)
{
    bool in_active{true};
    uint256 next_hash;
    FoundBlock next{FoundBlock().hash(next_hash)};
    // This is side block 17. It does have a child, the fork tip, but only a successor on the
    // active chain counts as the next block.
    ASSERT_TRUE(m_chain.findBlock(m_fork_tip->pprev->GetBlockHash(),
                                  FoundBlock().inActiveChain(in_active).nextBlock(next)));
    EXPECT_FALSE(in_active);
    EXPECT_FALSE(next.found);
    // The variable was never written, because the nested request found nothing.
    EXPECT_TRUE(next_hash.IsNull());

    FoundBlock tip_next{FoundBlock().hash(next_hash)};
    FoundBlock outer{FoundBlock().nextBlock(tip_next)};
    ASSERT_TRUE(m_chain.findBlock(Hash(20), outer));
    EXPECT_TRUE(outer.found);
    // The active tip has no successor. The outer request succeeds all the same.
    EXPECT_FALSE(tip_next.found);
}

TEST_F(ChainQueriesTest, EmptyRequestReportsOnlyWhetherTheBlockExists)
{
    FoundBlock known;
    EXPECT_TRUE(m_chain.findBlock(Hash(7), known));
    EXPECT_TRUE(known.found);
    FoundBlock unknown;
    uint256 missing;
    // One non-zero byte is enough for a hash that belongs to no block of this chain.
    missing.data()[0] = 0x42;
    EXPECT_FALSE(m_chain.findBlock(missing, unknown));
    EXPECT_FALSE(unknown.found);
}

TEST_F(ChainQueriesTest, FirstBlockAtOrAfterATimeAndAHeight)
{
    int height{-1};
    // Block 12 is older than block 11, so the first block reaching block
    // 12's time is 11 (its maximum time counts, not its own).
    ASSERT_TRUE(m_chain.findFirstBlockAtOrAfter(Active(12)->nTime, 0, FoundBlock().height(height)));
    EXPECT_EQ(height, 11);
    ASSERT_TRUE(m_chain.findFirstBlockAtOrAfter(Active(7)->nTime, 0, FoundBlock().height(height)));
    EXPECT_EQ(height, 7);
    // Both conditions must hold: the time is already reached at block 7, but the search may not
    // answer below height 16.
    ASSERT_TRUE(m_chain.findFirstBlockAtOrAfter(Active(7)->nTime, 16, FoundBlock().height(height)));
    EXPECT_EQ(height, 16);
    // One second past the latest time on the chain, so no block qualifies. The time is widened to
    // 64 bits before adding.
    EXPECT_FALSE(
        m_chain.findFirstBlockAtOrAfter(int64_t{Active(20)->nTime} + 1, 0, FoundBlock().height(height)));
}

TEST_F(ChainQueriesTest, AncestorsByHeightAndByHash)
{
    uint256 found;
    const uint256 fork_tip{m_fork_tip->GetBlockHash()};
    ASSERT_TRUE(m_chain.findAncestorByHeight(fork_tip, 15, FoundBlock().hash(found)));
    EXPECT_EQ(found, Hash(15));
    // Height 17 lies on the side branch, so the ancestor comes from the given block's own history
    // and not from the active chain.
    ASSERT_TRUE(m_chain.findAncestorByHeight(fork_tip, 17, FoundBlock().hash(found)));
    EXPECT_EQ(found, m_fork_tip->pprev->GetBlockHash());
    // The fork tip is at height 18; a block has no ancestor above itself, and none at a negative
    // height.
    EXPECT_FALSE(m_chain.findAncestorByHeight(fork_tip, 19));
    EXPECT_FALSE(m_chain.findAncestorByHeight(fork_tip, -1));

    uint256 unknown;
    unknown.data()[0] = 0x17;
    EXPECT_TRUE(m_chain.lookupAncestorByHash(Hash(20), Hash(5)));
    EXPECT_FALSE(m_chain.lookupAncestorByHash(Hash(20), fork_tip));
    EXPECT_FALSE(m_chain.lookupAncestorByHash(Hash(20), unknown));
    // Both blocks are on the same chain, but the order counts: block 6 comes after block 5.
    EXPECT_FALSE(m_chain.lookupAncestorByHash(Hash(5), Hash(6)));
    // An unknown block cannot disown a known ancestor.
    EXPECT_TRUE(m_chain.lookupAncestorByHash(unknown, Hash(5), FoundBlock().hash(found)));
    EXPECT_EQ(found, Hash(5));
}

TEST_F(ChainQueriesTest, CommonAncestorFillsAllThreeRequests)
{
    uint256 ancestor, first, second;
    ASSERT_TRUE(m_chain.lookupCommonAncestor(m_fork_tip->GetBlockHash(), Hash(20),
                                             FoundBlock().hash(ancestor), FoundBlock().hash(first),
                                             FoundBlock().hash(second)));
    EXPECT_EQ(ancestor, Hash(15));
    EXPECT_EQ(first, m_fork_tip->GetBlockHash());
    EXPECT_EQ(second, Hash(20));

    uint256 unknown;
    unknown.data()[0] = 0x99;
    FoundBlock ancestor_out, first_out;
    int second_height{-1};
    FoundBlock second_out{FoundBlock().height(second_height)};
    // With one block unknown there is no common ancestor and the call returns false, yet the
    // request for the known block is still filled.
    EXPECT_FALSE(m_chain.lookupCommonAncestor(unknown, Hash(9), ancestor_out, first_out, second_out));
    EXPECT_FALSE(ancestor_out.found);
    EXPECT_FALSE(first_out.found);
    EXPECT_TRUE(second_out.found);
    EXPECT_EQ(second_height, 9);
}

TEST_F(ChainQueriesTest, LocatorForkHeight)
{
    // The side tip's locator lists 18, 17 and 16, which are not on the active chain, and then 15,
    // the first entry that is.
    EXPECT_EQ(m_chain.findLocatorForkHeight(CChain::MakeBlockLocator(m_fork_tip)), 15);
    EXPECT_EQ(m_chain.findLocatorForkHeight(CChain::MakeBlockLocator(Active(10))), 10);
    uint256 unknown;
    unknown.data()[0] = 0x01;
    // When no entry is recognised, the answer falls back to the genesis height.
    EXPECT_EQ(m_chain.findLocatorForkHeight(CBlockLocator{std::vector<uint256>{unknown}}), 0);
}

TEST_F(ChainQueriesTest, CoinConfirmationBlocksOfConfirmedCoinsOnly)
{
    CBlock block;
    ASSERT_TRUE(m_node.BlockMan().ReadBlock(block, *Active(4)));
    const COutPoint coinbase_out{block.vtx[0]->GetHash(), 0};
    // The transaction exists but has no output 7, so this outpoint is left out of the result. The
    // coinbase output is passed twice and still gives one entry.
    COutPoint unknown{coinbase_out.hash, 7};
    const auto blocks{m_chain.findCoinConfirmationBlocks({coinbase_out, unknown, coinbase_out})};
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks.at(coinbase_out).hash, Hash(4));
    EXPECT_EQ(blocks.at(coinbase_out).height, 4);
}

TEST_F(ChainQueriesTest, BlockDataInRangeStopsAtTheFirstBlockWithoutData)
{
    EXPECT_TRUE(m_chain.hasBlockDataInRange(Hash(20), 0, std::nullopt));
    // The minimum height lies above the block itself, so the range is empty and nothing can be
    // missing.
    EXPECT_TRUE(m_chain.hasBlockDataInRange(Hash(5), 9, std::nullopt));
    // The range lies below the fork at 15, so it is reached from the side tip through blocks
    // shared with the active chain.
    EXPECT_TRUE(m_chain.hasBlockDataInRange(m_fork_tip->GetBlockHash(), 10, 12));

    // A header whose block never arrived: its entry has no data.
    const CBlock child{m_node.TestNode().Make(*m_node.Tip())};
    BlockValidationState state;
    // Only the header is submitted. The index gains an entry at height 21 while the active tip
    // stays at 20.
    const CBlockHeader header{child.GetBlockHeader()};
    ASSERT_TRUE(m_node.Context().chainman->ProcessNewBlockHeaders(std::span{&header, 1}, true, state));
    EXPECT_FALSE(m_chain.hasBlockDataInRange(child.GetHash(), 0, std::nullopt));
    // From the ancestor at the maximum height on, everything has data.
    EXPECT_TRUE(m_chain.hasBlockDataInRange(child.GetHash(), 0, 20));
    uint256 unknown;
    unknown.data()[0] = 0x33;
    EXPECT_FALSE(m_chain.hasBlockDataInRange(unknown, 0, std::nullopt));
}

TEST_F(ChainQueriesTest, VerificationProgressAndPruneState)
{
    uint256 unknown;
    unknown.data()[0] = 0x55;
    // An unknown block counts as no progress rather than as an error.
    EXPECT_EQ(m_chain.estimateVerificationProgress(unknown), 0.0);
    const double progress{m_chain.estimateVerificationProgress(Hash(20))};
    EXPECT_GT(progress, 0.0);
    EXPECT_LE(progress, 1.0);
    EXPECT_LT(m_chain.estimateVerificationProgress(Hash(10)), progress);

    EXPECT_FALSE(m_chain.hasPrunedBlocks());
    EXPECT_EQ(m_chain.getPrunedHeight(), std::nullopt);
    {
        // As a prune leaves them: blocks 1 to 7 without their data.
        MainLock lock{cs_main};
        for (int h = 1; h <= 7; ++h)
            Active(h)->nStatus &= ~uint32_t{BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO};
    }
    // The result is the highest block lacking data, not the number of such blocks or the first one
    // kept.
    EXPECT_EQ(m_chain.getPrunedHeight(), 7);
    EXPECT_FALSE(m_chain.hasBlockDataInRange(Hash(20), 0, std::nullopt));
    // Starting at height 8 leaves the stripped blocks out of the range.
    EXPECT_TRUE(m_chain.hasBlockDataInRange(Hash(20), 8, std::nullopt));
    {
        MainLock lock{cs_main};
        // The block data stays and only the undo data goes, yet that is enough for the block to
        // count as pruned.
        Active(20)->nStatus &= ~uint32_t{BLOCK_HAVE_UNDO};
    }
    EXPECT_EQ(m_chain.getPrunedHeight(), 20);
    {
        MainLock lock{cs_main};
        // Gives the stripped blocks their flags back, so the index matches the stored files again
        // before the node is torn down.
        for (int h = 1; h <= 7; ++h)
            Active(h)->nStatus |= BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO;
        Active(20)->nStatus |= BLOCK_HAVE_UNDO;
    }
}

TEST_F(ChainQueriesTest, NoBlockFilterIndexMeansNoAnswer)
{
    EXPECT_FALSE(m_chain.hasBlockFilterIndexFor(BlockFilterType::Basic));
    // An empty optional means there is no index to ask, which is different from false, a filter
    // that does not match.
    EXPECT_EQ(m_chain.blockFilterMatchesAnyElement(BlockFilterType::Basic, Hash(3), {}), std::nullopt);
}

TEST_F(ChainQueriesTest, QueriesFollowAReorganisation)
{
    // Taken before the branch grows, because Hash(20) names a different block afterwards.
    const uint256 old_tip{Hash(20)};
    // The side branch overtakes: 15 + 6 blocks.
    CBlockIndex* new_tip{m_node.Branch(m_fork_tip, 3, /*extra=*/1)};
    ASSERT_EQ(m_node.Tip(), new_tip);
    EXPECT_EQ(m_chain.getTipHeight(), 21);
    CBlockIndex* walk{new_tip};
    // Follows the parent links from the new tip at 21 down to 16, the first block after the fork.
    for (int h = 21; h > 15; --h, walk = walk->pprev)
        EXPECT_EQ(m_chain.getBlockHash(h), walk->GetBlockHash()) << h;
    bool in_active{true};
    ASSERT_TRUE(m_chain.findBlock(old_tip, FoundBlock().inActiveChain(in_active)));
    EXPECT_FALSE(in_active);
    // The old tip's locator now begins with stale blocks 20 to 16, so the fork is again found at
    // 15.
    EXPECT_EQ(m_chain.findLocatorForkHeight(CChain::MakeBlockLocator(m_node.Lookup(old_tip))), 15);
}

TEST_F(ChainQueriesTest, BlockHashOfAHeightJustRemovedIsANonFatalError)
{
    BlockValidationState state;
    // Invalidating block 19 also takes out block 20 built on it, which leaves 18 as the tip.
    ASSERT_TRUE(m_node.Current().InvalidateBlock(state, Active(19)));
    ASSERT_EQ(m_chain.getTipHeight(), 18);
    // A caller can hold a height that has since vanished in a reorganisation, so this has to be an
    // exception it can catch and not an abort.
    EXPECT_THROW(m_chain.getBlockHash(19), NonFatalCheckError);
    EXPECT_THROW(m_chain.getBlockHash(-1), NonFatalCheckError);
    // The node goes on answering.
    EXPECT_EQ(m_chain.getBlockHash(18), Hash(18));
}

TEST(ChainInterface, ChainWithOnlyGenesisHasHeightZero)
{
    InterfaceNode node;
    EXPECT_EQ(node.Chain().getTipHeight(), 0);
    EXPECT_EQ(node.Chain().getPrunedHeight(), std::nullopt);
    // An empty locator has nothing to match and gives the genesis height as well.
    EXPECT_EQ(node.Chain().findLocatorForkHeight(CBlockLocator{}), 0);
}

} // namespace
