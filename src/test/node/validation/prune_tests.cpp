#include <node/blockstorage/blockmanager.h>

#include <common/chainparams/chainparams.h>
#include <node/blockstorage/blockmanager_opts.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/chainstate.h>
#include <test/fixtures/chainstate_node.h>
#include <test/fixtures/log_capture.h>
#include <util/format/tinyformat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using test_chainstate::Node;
using test_chainstate::NodeSettings;

constexpr int HEIGHT{310};

class PruneTest : public ::testing::Test
{
protected:
    TempLogDir m_dir;
    std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest({})};

    NodeSettings Settings(uint64_t target = node::MANUAL_PRUNE_TARGET) const
    {
        return NodeSettings{.prune_target_bytes = target, .fastprune = true, .pad_bytes = 6000};
    }
    fs::path DataDir() const { return fs::path{m_dir.Path()} / "node"; }

    /** The files whose blocks all lie at or below `height`. */
    std::set<int> FilesUpTo(const node::BlockManager& blockman, int height) const
    {
        std::set<int> files;
        for (int n = 0; n < blockman.HighestCursorFile(); ++n) {
            const CBlockFileInfo& info{blockman.m_blockfile_info[static_cast<size_t>(n)]};
            if (info.nSize > 0 && info.nHeightLast <= static_cast<uint32_t>(height)) files.insert(n);
        }
        return files;
    }
};

TEST_F(PruneTest, ManualPruningHonoursTheRangeAndLocksThenSurvivesRestart)
{
    auto node{std::make_unique<Node>(DataDir(), *m_params, Settings())};
    ASSERT_EQ(std::get<0>(node->Load()), node::ChainstateLoadStatus::OK);
    node->Extend(HEIGHT);
    uint256 utxo;
    uint256 tip;
    {
        MainLock lock{cs_main};
        node::BlockManager& blockman{*node->blockman};
        ASSERT_GT(blockman.HighestCursorFile(), 5) << "the test needs many small block files";
        const int last{HEIGHT - MIN_BLOCKS_TO_KEEP};

        // A prune lock at height 15 keeps everything above 4.
        blockman.SetPruneLock("index", PruneLockInfo{.height_first = 15});
        const std::set<int> locked_expected{FilesUpTo(blockman, 4)};
        {
            LogCapture log;
            PruneBlockFilesManual(node->Current(), 1000);
            const auto lines{log.Lines()};
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
                return l.find("[normal] Prune (Manual): prune_height=4 ") != l.npos;
            }));
        }
        for (const int n : locked_expected)
            EXPECT_FALSE(fs::exists(blockman.BlockFilePathFor(FlatFilePos{n, 0}))) << n;

        // Without the lock everything up to the range's end goes, nothing above.
        blockman.SetPruneLock("index", PruneLockInfo{.height_first = INT_MAX});
        const std::set<int> expected{FilesUpTo(blockman, last)};
        ASSERT_FALSE(expected.empty());
        PruneBlockFilesManual(node->Current(), 1000);
        EXPECT_TRUE(blockman.m_have_pruned);
        bool flag{false};
        EXPECT_TRUE(blockman.m_tree_db->ReadFlagValue("prunedblockfiles", flag) && flag);
        for (int n = 0; n < blockman.HighestCursorFile(); ++n) {
            const bool gone{!fs::exists(blockman.BlockFilePathFor(FlatFilePos{n, 0}))};
            EXPECT_EQ(gone, expected.contains(n) || locked_expected.contains(n)) << n;
        }
        for (int h = 1; h <= HEIGHT; ++h) {
            const CBlockIndex* entry{node->Current().m_chain[h]};
            const bool pruned{entry->nFile == 0 && !(entry->nStatus & BLOCK_HAVE_DATA)};
            if (h > last) {
                EXPECT_TRUE(entry->nStatus & BLOCK_HAVE_DATA) << h;
            }
            if (pruned) {
                EXPECT_FALSE(entry->nStatus & BLOCK_HAVE_UNDO) << h;
            }
        }
        EXPECT_FALSE(node->Current().m_chain[1]->nStatus & BLOCK_HAVE_DATA);
        node->chainman->CheckBlockIndex();
        utxo = node->UtxoHash();
        tip = node->Tip()->GetBlockHash();
    }
    node.reset();

    // Restarting in prune mode loads; verification stops at missing data.
    {
        Node again{DataDir(), *m_params, Settings()};
        const auto [status, message]{again.Load(4, 0)};
        ASSERT_EQ(status, node::ChainstateLoadStatus::OK) << message.untranslated;
        MainLock relock{cs_main};
        EXPECT_EQ(again.Tip()->GetBlockHash(), tip);
        EXPECT_EQ(again.UtxoHash(), utxo);
    }
    // Without pruning the node refuses to start.
    Node unpruned{DataDir(), *m_params, NodeSettings{.pad_bytes = 6000}};
    const auto [status, message]{unpruned.Load()};
    EXPECT_EQ(status, node::ChainstateLoadStatus::FAILED);
    EXPECT_EQ(message.untranslated,
              "You need to rebuild the database using -reindex to go back to unpruned mode.  "
              "This will redownload the entire blockchain");
}

// A holder whose first block lies within the lock's buffer of the start
// (an index that holds nothing yet reads from the genesis block on) keeps
// every file, the one of the first blocks too; from the buffer on, the
// files below it go as before.
TEST_F(PruneTest, AHolderThatReadsFromTheFirstBlocksKeepsEveryFile)
{
    // A block to a file, nearly: the first file holds the blocks 0 and 1.
    Node node{
        DataDir(), *m_params,
        NodeSettings{.prune_target_bytes = node::MANUAL_PRUNE_TARGET, .fastprune = true, .pad_bytes = 60000}};
    ASSERT_EQ(std::get<0>(node.Load()), node::ChainstateLoadStatus::OK);
    node.Extend(300);
    MainLock lock{cs_main};
    node::BlockManager& blockman{*node.blockman};
    const std::set<int> first_files{FilesUpTo(blockman, 1)};
    ASSERT_FALSE(first_files.empty()) << "the test needs a file of the first blocks alone";
    for (const int height_first : {0, 5, 11}) {
        blockman.SetPruneLock("index", PruneLockInfo{.height_first = height_first});
        PruneBlockFilesManual(node.Current(), 1000);
        for (int n = 0; n < blockman.HighestCursorFile(); ++n)
            EXPECT_TRUE(fs::exists(blockman.BlockFilePathFor(FlatFilePos{n, 0}))) << height_first << " " << n;
    }
    // A holder that has read past the place it wrote gets a flush, that it
    // write its place, though nothing is pruned: else pruning would wait for
    // a flush of another cause, which an index that follows the tip block by
    // block may never get.
    for (const int height_first : {0, 12}) {
        blockman.SetPruneLock("index", PruneLockInfo{.height_first = height_first});
        PruneBlockFilesManual(node.Current(), height_first + 1);
        node.Extend(2);
        PruneBlockFilesManual(node.Current(), height_first + 1);
        ASSERT_NE(node.Current().m_last_flushed_block, node.Tip()) << height_first;
        blockman.SetPruneLock("index", PruneLockInfo{.height_first = height_first, .height_reached = 300});
        PruneBlockFilesManual(node.Current(), height_first + 1);
        EXPECT_EQ(node.Current().m_last_flushed_block, node.Tip()) << height_first;
    }
    blockman.SetPruneLock("index", PruneLockInfo{.height_first = 12});
    PruneBlockFilesManual(node.Current(), 1000);
    for (const int n : first_files)
        EXPECT_FALSE(fs::exists(blockman.BlockFilePathFor(FlatFilePos{n, 0}))) << n;
}

// A data directory whose block index says blocks were pruned that the coins
// database still needs to reach the tip (what a crash between the index's
// prune marks and the coins left in earlier builds) is refused at start with
// the way out; a rightly pruned one loads.
TEST_F(PruneTest, CoinsBelowPrunedBlocksAreRefusedAtStart)
{
    struct Case
    {
        const char* name;
        //! The height whose coins reach the disk; -1: none.
        int coins_height;
        //! The files marked pruned hold blocks within this range only.
        int first;
        int last;
        //! Whether the start is refused.
        bool refused;
    };
    const Case cases[]{
        {"no coins written", -1, 0, 20, true},
        {"coins at the genesis block", 0, 0, 20, true},
        {"coins below the pruned files", 100, 101, 250, true},
        {"coins above the pruned files", HEIGHT, 0, 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path datadir{fs::path{m_dir.Path()} / std::to_string(c.coins_height)};
        std::string tip_hash;
        int lowest_pruned{INT_MAX};
        {
            Node node{datadir, *m_params, Settings()};
            ASSERT_EQ(std::get<0>(node.Load()), node::ChainstateLoadStatus::OK);
            if (c.coins_height >= 0) {
                node.Extend(c.coins_height);
                MainLock lock{cs_main};
                node.Current().ForceFlushStateToDisk(/*wipe_cache=*/false);
                tip_hash = node.Tip()->GetBlockHash().HexText();
            }
            node.Extend(HEIGHT - std::max(c.coins_height, 0));
            MainLock lock{cs_main};
            node::BlockManager& blockman{*node.blockman};
            std::set<int> files;
            for (int n = 0; n < blockman.HighestCursorFile(); ++n) {
                const CBlockFileInfo& info{blockman.m_blockfile_info[static_cast<size_t>(n)]};
                if (info.nSize == 0 || info.nHeightFirst < static_cast<uint32_t>(c.first) ||
                    info.nHeightLast > static_cast<uint32_t>(c.last))
                    continue;
                files.insert(n);
                lowest_pruned = std::min(lowest_pruned, static_cast<int>(info.nHeightFirst));
            }
            ASSERT_FALSE(files.empty());
            // The prune marks reach the index; the coins stay where they are.
            blockman.MarkFilesPruned(files);
            blockman.WriteBlockIndexDB();
            node.Close(/*flush=*/false);
        }
        Node again{datadir, *m_params, Settings()};
        const auto [status, message]{again.Load(0)};
        if (!c.refused) {
            EXPECT_EQ(status, node::ChainstateLoadStatus::OK) << message.untranslated;
            MainLock lock{cs_main};
            EXPECT_EQ(again.Tip()->nHeight, HEIGHT);
            continue;
        }
        EXPECT_EQ(status, node::ChainstateLoadStatus::FAILED);
        const int from{std::max(lowest_pruned, c.coins_height + 1)};
        const std::string expected{
            c.coins_height < 0
                ? tinyformat::FormatToString("The coins database holds no block yet, but blocks from %d on",
                                             from)
                : tinyformat::FormatToString("The coins database is at block %d (%s), but blocks from %d on",
                                             c.coins_height, tip_hash, from)};
        EXPECT_EQ(message.untranslated,
                  expected +
                      " that it needs to reach the chain tip were pruned: they must be downloaded again "
                      "and the database rebuilt");
    }
}

// A manual prune that a holder's lock keeps below the height asked logs the
// holder and the first block it keeps, for every height of the hold (also
// the lowest ones, where pruning's own limit stops at height 1), a wallet's
// hold or an index's alike.
TEST_F(PruneTest, TheHolderOfAManualPruneIsLoggedWithTheFirstBlockItKeeps)
{
    Node node{DataDir(), *m_params, Settings()};
    ASSERT_EQ(std::get<0>(node.Load()), node::ChainstateLoadStatus::OK);
    node.Extend(HEIGHT);
    MainLock lock{cs_main};
    node::BlockManager& blockman{*node.blockman};
    struct Case
    {
        std::string holder;
        int hold;
    };
    // Ascending holds: each prune reaches only what the next hold allows too.
    const std::vector<Case> cases{
        {"wallet early", 0},   {"basic block filter index", 0},
        {"wallet early", 1},   {"basic block filter index", 1},
        {"wallet early", 2},   {"basic block filter index", 11},
        {"wallet early", 12},  {"basic block filter index", 100},
        {"wallet early", 200},
    };
    for (const Case& c : cases) {
        blockman.SetPruneLock(c.holder, PruneLockInfo{.height_first = c.hold});
        LogCapture log;
        PruneBlockFilesManual(node.Current(), 1000);
        const std::string expected{"Pruning up to height 1000 was asked; " + c.holder +
                                   " keeps the blocks from " + "height " + std::to_string(c.hold) +
                                   " on until it has read them"};
        const auto lines{log.Lines()};
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(expected) != l.npos; }))
            << c.holder << " from " << c.hold;
        blockman.SetPruneLock(c.holder, PruneLockInfo{.height_first = INT_MAX});
        // The hold kept its first block.
        EXPECT_TRUE(node.Current().m_chain[std::max(c.hold, 1)]->nStatus & BLOCK_HAVE_DATA)
            << c.holder << " from " << c.hold;
    }
    // An index that has read past the place it last wrote (one whose writes
    // fail) is named as waiting for that write, not for its reads.
    blockman.SetPruneLock("basic block filter index",
                          PruneLockInfo{.height_first = 250, .height_reached = 300});
    LogCapture log;
    PruneBlockFilesManual(node.Current(), 1000);
    const auto lines{log.Lines()};
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find(
                   "Pruning up to height 1000 was asked; basic block filter index keeps the blocks from "
                   "height "
                   "250 on until it has written its place past them (it has read them up to height 300)") !=
               l.npos;
    }));
}

TEST_F(PruneTest, DisconnectingMovesTheTipAndPruneLocksBack)
{
    Node node{DataDir(), *m_params, NodeSettings{}};
    ASSERT_EQ(std::get<0>(node.Load()), node::ChainstateLoadStatus::OK);
    node.Extend(110);
    MainLock lock{cs_main};
    Chainstate& cs{node.Current()};
    node.blockman->SetPruneLock("high", PruneLockInfo{.height_first = 500});
    node.blockman->SetPruneLock("low", PruneLockInfo{.height_first = 50});
    CBlockIndex* old_tip{node.Tip()};
    BlockValidationState state;
    ASSERT_TRUE(cs.DisconnectTip(state, nullptr));
    EXPECT_EQ(node.Tip(), old_tip->pprev);
    EXPECT_EQ(cs.CoinsTip().GetBestBlock(), old_tip->pprev->GetBlockHash());
    EXPECT_EQ(node.blockman->m_named_prune_locks.at("high").height_first, old_tip->nHeight - 1);
    EXPECT_EQ(node.blockman->m_named_prune_locks.at("low").height_first, 50);
    // The disconnected block is still a candidate to connect again.
    cs.setBlockIndexCandidates.insert(old_tip);
    EXPECT_EQ(cs.FindBestCandidate(), old_tip);
    ASSERT_TRUE(node.ConnectTip(old_tip));
    EXPECT_EQ(node.Tip(), old_tip);
}

TEST_F(PruneTest, InvalidationDownToPrunedBlocksIsRefusedBeforeAnythingMoves)
{
    // Disconnecting a block needs its block and undo data: an invalidation
    // that would reach a pruned block is refused before the chain moves or
    // a block is marked, and one that stays above the pruned blocks works.
    Node node{DataDir(), *m_params, Settings()};
    ASSERT_EQ(std::get<0>(node.Load()), node::ChainstateLoadStatus::OK);
    node.Extend(HEIGHT);
    int highest_pruned{0};
    {
        MainLock lock{cs_main};
        PruneBlockFilesManual(node.Current(), 1000);
        for (int height = 1; height <= HEIGHT; ++height) {
            if (!(node.Current().m_chain[height]->nStatus & BLOCK_HAVE_DATA)) highest_pruned = height;
        }
    }
    ASSERT_GT(highest_pruned, 1);
    const auto at = [&](int height) {
        MainLock lock{cs_main};
        return node.Current().m_chain[height];
    };
    const auto failed_entries = [&] {
        MainLock lock{cs_main};
        int failed{0};
        for (const auto& [hash, entry] : node.blockman->m_block_index) {
            if (entry.nStatus & BLOCK_FAILED_VALID) ++failed;
        }
        return failed;
    };
    const CBlockIndex* pruned{at(highest_pruned)};
    for (const int height : {1, highest_pruned - 1, highest_pruned}) {
        CBlockIndex* block{at(height)};
        BlockValidationState state;
        EXPECT_FALSE(node.Current().InvalidateBlock(state, block)) << height;
        EXPECT_TRUE(state.IsError()) << height;
        EXPECT_EQ(state.Describe(),
                  tinyformat::FormatToString(
                      "Cannot invalidate block %s at height %d: the chain would have to be disconnected down "
                      "to it, but the node has no block data or undo data of block %s at height %d (pruned). "
                      "Only blocks above height %d can be invalidated with the blocks this node keeps.",
                      block->GetBlockHash().HexText(), height, pruned->GetBlockHash().HexText(),
                      highest_pruned, highest_pruned));
        EXPECT_EQ(node.Tip()->nHeight, HEIGHT) << height;
        EXPECT_EQ(failed_entries(), 0) << height;
    }
    BlockValidationState state;
    ASSERT_TRUE(node.Current().InvalidateBlock(state, at(highest_pruned + 1))) << state.Describe();
    EXPECT_EQ(node.Tip()->nHeight, highest_pruned);
    EXPECT_EQ(failed_entries(), HEIGHT - highest_pruned);
}

} // namespace
