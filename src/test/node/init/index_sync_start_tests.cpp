// The start of the indexes' background sync over a real regtest chainstate
// with real indexes on disk: which blocks are checked for data and undo
// data, the messages when they are gone, and which threads are started.
#include <node/init/index_sync_start.h>

#include <consensus/chain/chain.h>
#include <consensus/rules/validation.h>
#include <node/index/blockfilterindex.h>
#include <node/index/coinstatsindex.h>
#include <node/index/txindex.h>
#include <node/index/txospenderindex.h>
#include <node/kernel/ui_interface.h>
#include <node/kernel/validation_lock.h>
#include <test/fixtures/index_node.h>
#include <test/fixtures/log_capture.h>

#include <util/format/tinyformat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using test_index::IndexNode;
using test_index::LogHas;

using IndexMaker = std::function<std::unique_ptr<BaseIndex>(IndexNode&)>;

std::unique_ptr<BaseIndex> MakeTxIndex(IndexNode& node)
{
    return std::make_unique<TxIndex>(node.NewChain(), 1 << 20);
}
std::unique_ptr<BaseIndex> MakeSpenderIndex(IndexNode& node)
{
    return std::make_unique<TxoSpenderIndex>(node.NewChain(), 1 << 20);
}
std::unique_ptr<BaseIndex> MakeCoinStatsIndex(IndexNode& node)
{
    return std::make_unique<CoinStatsIndex>(node.NewChain(), 0);
}
std::unique_ptr<BaseIndex> MakeFilterIndex(IndexNode& node)
{
    return std::make_unique<BlockFilterIndex>(node.NewChain(), BlockFilterType::Basic, 1 << 20);
}

/** Collects the init errors reported while it lives. */
class InitErrors
{
public:
    InitErrors()
    {
        m_slot = g_ui_signals.ThreadSafeMessageBox.attach_slot(
            [this](const bilingual_str& message, unsigned style) {
                if (style & UserInterfaceSignals::ICON_ERROR) m_errors.push_back(message.untranslated);
            });
    }
    ~InitErrors() { m_slot.disconnect(); }
    InitErrors(const InitErrors&) = delete;
    InitErrors& operator=(const InitErrors&) = delete;
    const std::vector<std::string>& Errors() const { return m_errors; }
    void Clear() { m_errors.clear(); }

private:
    kzqsignals::connection m_slot;
    std::vector<std::string> m_errors;
};

/** A regtest node with the indexes that start-up would have opened. */
class Harness
{
public:
    ~Harness()
    {
        for (const auto& index : m_indexes)
            index->Stop();
        m_node.Context().indexes.clear();
    }

    /** Syncs a new index from `make` up to the current tip, commits it there
     *  and closes it, so that it reopens at this height. */
    void CommitIndexAtTip(const IndexMaker& make)
    {
        auto index{make(m_node)};
        ASSERT_TRUE(index->Initialize());
        ASSERT_TRUE(index->StartBackgroundSync());
        IndexNode::WaitSynced(*index);
        m_node.FlushAndNotify();
        index->Stop();
    }

    /** Opens an index from `make` (resuming where it committed) and adds it
     *  to the node's list. */
    BaseIndex& Open(const IndexMaker& make)
    {
        m_indexes.push_back(make(m_node));
        EXPECT_TRUE(m_indexes.back()->Initialize());
        m_node.Context().indexes.push_back(m_indexes.back().get());
        return *m_indexes.back();
    }

    /** Takes `bits` from the status of the active block at `height`, as
     *  pruning does when it deletes the block's files. */
    void DropStatus(int height, uint32_t bits)
    {
        MainLock lock{cs_main};
        m_node.Current().m_chain[height]->nStatus &= ~bits;
    }

    CBlockIndex* Active(int height)
    {
        MainLock lock{cs_main};
        return m_node.Current().m_chain[height];
    }

    /** Takes `bits` from the status of `entry`, on the active chain or not. */
    void DropEntryStatus(CBlockIndex* entry, uint32_t bits)
    {
        MainLock lock{cs_main};
        entry->nStatus &= ~bits;
    }

    /** Takes block data and undo data from the active blocks 1 to `height`,
     *  as pruning up to there does. */
    void PruneUpTo(int height)
    {
        {
            MainLock lock{cs_main};
            m_node.BlockMan().m_have_pruned = true;
        }
        for (int h = 1; h <= height; ++h)
            DropStatus(h, BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO);
    }

    /** Invalidates the active block at `height`: the tip moves to its parent. */
    void Invalidate(int height)
    {
        CBlockIndex* entry{Active(height)};
        BlockValidationState state;
        ASSERT_TRUE(m_node.Current().InvalidateBlock(state, entry)) << state.Describe();
        ASSERT_EQ(m_node.Tip()->nHeight, height - 1);
    }

    bool Start() { return node::StartIndexBackgroundSync(m_node.Context()); }

    IndexNode m_node;
    std::vector<std::unique_ptr<BaseIndex>> m_indexes;
};

bool AnyThreadStarted(const LogCapture& log)
{
    const auto lines{log.Lines()};
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find(" thread start") != std::string::npos;
    });
}

const std::string DATA_MSG{
    " best block of the index goes beyond pruned data. Please disable the index or reindex "
    "(which will download the whole blockchain again)"};
const std::string UNDO_MSG{" best block of the index goes beyond pruned data (including undo data). Please "
                           "disable the index or reindex (which will download the whole blockchain again)"};

//! The way out the refusal ends with: the index's option turned off.
std::string Off(const std::string& option)
{
    return ": to start the node without this index, start with -" + option + "=0";
}

TEST(IndexSyncStartTest, NoIndexesStartsNothing)
{
    Harness h;
    h.m_node.Extend(5);
    h.DropStatus(2, BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO);
    LogCapture log;
    InitErrors errors;
    EXPECT_TRUE(h.Start());
    EXPECT_TRUE(errors.Errors().empty());
    EXPECT_FALSE(AnyThreadStarted(log));
}

TEST(IndexSyncStartTest, GenesisOnlyChainSkipsTheChecks)
{
    Harness h;
    BaseIndex& index{h.Open(MakeCoinStatsIndex)};
    LogCapture log;
    InitErrors errors;
    EXPECT_TRUE(h.Start());
    EXPECT_TRUE(errors.Errors().empty());
    IndexNode::WaitSynced(index);
    EXPECT_TRUE(LogHas(log, "coinstatsidx thread start"));
}

// Each case commits the first index at height 3 and the second at height 6
// of a chain of 10 blocks, then takes data or undo data from one block.
struct RangeCase
{
    const char* label;
    IndexMaker low;  //!< committed at height 3
    IndexMaker high; //!< committed at height 6
    int dropped_height;
    uint32_t dropped_bits;
    //! The reported message; empty when start-up goes on.
    std::string error;
};

TEST(IndexSyncStartTest, RangesOfDataAndUndoCandidates)
{
    const std::vector<RangeCase> cases{
        // Two data-only indexes: the lower one sets the range.
        {"data at 3 and 6, data gone at 4", MakeSpenderIndex, MakeTxIndex, 4, BLOCK_HAVE_DATA,
         "txospenderindex" + DATA_MSG + Off("txospenderindex")},
        {"data at 3 and 6, data gone at 7", MakeSpenderIndex, MakeTxIndex, 7, BLOCK_HAVE_DATA,
         "txospenderindex" + DATA_MSG + Off("txospenderindex")},
        {"data at 3 and 6, undo gone at 4", MakeSpenderIndex, MakeTxIndex, 4, BLOCK_HAVE_UNDO, ""},
        {"data at 3 and 6, data gone at 2", MakeSpenderIndex, MakeTxIndex, 2, BLOCK_HAVE_DATA, ""},
        // A data index below an undo index: undo data from the tip down to
        // 6, block data down to 3.
        {"data at 3, undo at 6, undo gone at 4", MakeTxIndex, MakeCoinStatsIndex, 4, BLOCK_HAVE_UNDO, ""},
        {"data at 3, undo at 6, undo gone at 7", MakeTxIndex, MakeCoinStatsIndex, 7, BLOCK_HAVE_UNDO,
         "coinstatsindex" + UNDO_MSG + Off("coinstatsindex")},
        {"data at 3, undo at 6, data gone at 4", MakeTxIndex, MakeCoinStatsIndex, 4, BLOCK_HAVE_DATA,
         "txindex" + DATA_MSG + Off("txindex")},
        // A data index above an undo index: the undo check covers its range.
        {"undo at 3, data at 6, undo gone at 4", MakeFilterIndex, MakeTxIndex, 4, BLOCK_HAVE_UNDO,
         "basic block filter index" + UNDO_MSG + Off("blockfilterindex")},
        {"undo at 3, data at 6, undo gone at 2", MakeFilterIndex, MakeTxIndex, 2, BLOCK_HAVE_UNDO, ""},
        // Two undo indexes: the lower one sets the range.
        {"undo at 3 and 6, undo gone at 4", MakeCoinStatsIndex, MakeFilterIndex, 4, BLOCK_HAVE_UNDO,
         "coinstatsindex" + UNDO_MSG + Off("coinstatsindex")},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.label);
        Harness h;
        h.m_node.Extend(3);
        h.CommitIndexAtTip(c.low);
        h.m_node.Extend(3);
        h.CommitIndexAtTip(c.high);
        h.m_node.Extend(4);
        BaseIndex& low{h.Open(c.low)};
        BaseIndex& high{h.Open(c.high)};
        ASSERT_EQ(low.GetSyncSummary().best_block_height, 3);
        ASSERT_EQ(high.GetSyncSummary().best_block_height, 6);
        h.DropStatus(c.dropped_height, c.dropped_bits);

        LogCapture log;
        InitErrors errors;
        const bool started{h.Start()};
        if (c.error.empty()) {
            EXPECT_TRUE(started);
            EXPECT_TRUE(errors.Errors().empty());
            IndexNode::WaitSynced(low);
            IndexNode::WaitSynced(high);
            EXPECT_EQ(low.GetSyncSummary().best_block_height, 10);
            EXPECT_EQ(high.GetSyncSummary().best_block_height, 10);
        } else {
            EXPECT_FALSE(started);
            ASSERT_EQ(errors.Errors().size(), 1U);
            EXPECT_TRUE(errors.Errors()[0].starts_with(c.error + ". ")) << errors.Errors()[0];
            EXPECT_NE(errors.Errors()[0].find(
                          tinyformat::FormatToString("Block %d (%s) lacks", c.dropped_height,
                                                     h.Active(c.dropped_height)->GetBlockHash().HexText())),
                      std::string::npos)
                << errors.Errors()[0];
            EXPECT_FALSE(AnyThreadStarted(log));
            EXPECT_FALSE(low.GetSyncSummary().synced);
            EXPECT_FALSE(high.GetSyncSummary().synced);
        }
    }
}

TEST(IndexSyncStartTest, UnknownBestBlockChecksFromGenesis)
{
    Harness h;
    h.m_node.Extend(5);
    h.CommitIndexAtTip(MakeTxIndex);
    h.m_node.Extend(5);
    BaseIndex& index{h.Open(MakeTxIndex)};
    h.DropStatus(2, BLOCK_HAVE_DATA);

    // The index's best block leaves the block index (as after a rebuild of
    // it); the entry itself stays alive in the handle for the chain.
    const uint256 best{index.GetSyncSummary().best_block_hash};
    auto handle{[&] {
        MainLock lock{cs_main};
        return h.m_node.BlockMan().m_block_index.extract(best);
    }()};
    ASSERT_FALSE(handle.empty());

    LogCapture log;
    InitErrors errors;
    EXPECT_FALSE(h.Start());
    EXPECT_TRUE(LogHas(log, "Failed to find block manager entry for best block " + best.HexText() +
                                " from txindex, falling back to genesis for index sync"));
    ASSERT_EQ(errors.Errors().size(), 1U);
    EXPECT_TRUE(errors.Errors()[0].starts_with("txindex" + DATA_MSG + Off("txindex") + ". "))
        << errors.Errors()[0];
    EXPECT_FALSE(AnyThreadStarted(log));
    {
        MainLock lock{cs_main};
        h.m_node.BlockMan().m_block_index.insert(std::move(handle));
    }
    // With its entry back, the index resumes from height 5, above the gap.
    errors.Clear();
    EXPECT_TRUE(h.Start());
    EXPECT_TRUE(errors.Errors().empty());
    IndexNode::WaitSynced(index);
    EXPECT_EQ(index.GetSyncSummary().best_block_height, 10);
}

// A filter index committed on a branch the chain then left at a fork point
// whose data is pruned (as after a kill that came before the index's commit
// of the reorganisation): the index removes its blocks above the fork point
// without reading them, holds its own filter of the fork point, and syncs
// the new branch from above it.
TEST(IndexSyncStartTest, FilterIndexWindsBackOverAPrunedForkPoint)
{
    Harness h;
    h.m_node.Extend(10);
    h.CommitIndexAtTip(MakeFilterIndex);
    CBlockIndex* old_tip{h.m_node.Tip()};
    CBlockIndex* left{h.Active(8)};
    CBlockIndex* new_tip{h.m_node.Branch(h.Active(5), 7, 1)};
    ASSERT_EQ(h.m_node.Tip(), new_tip);
    h.PruneUpTo(5);
    // The removal of the left blocks reads neither their data nor undo data.
    h.DropEntryStatus(left, BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO);
    BaseIndex& index{h.Open(MakeFilterIndex)};
    ASSERT_EQ(index.GetSyncSummary().best_block_hash, old_tip->GetBlockHash());

    InitErrors errors;
    EXPECT_TRUE(h.Start());
    EXPECT_EQ(errors.Errors(), std::vector<std::string>{});
    IndexNode::WaitSynced(index);
    EXPECT_EQ(index.GetSyncSummary().best_block_hash, new_tip->GetBlockHash());
    EXPECT_EQ(index.GetSyncSummary().best_block_height, 12);
}

// invalidateblock of the lowest kept block leaves the tip on a pruned block
// below the filter index's best block: the index winds back to the tip,
// whose filter it holds, and indexes a block mined on it.
TEST(IndexSyncStartTest, FilterIndexWindsBackToAPrunedTipLeftByInvalidateblock)
{
    Harness h;
    h.m_node.Extend(10);
    h.CommitIndexAtTip(MakeFilterIndex);
    h.Invalidate(6);
    h.PruneUpTo(5);
    BaseIndex& index{h.Open(MakeFilterIndex)};
    ASSERT_EQ(index.GetSyncSummary().best_block_height, 10);

    InitErrors errors;
    EXPECT_TRUE(h.Start());
    EXPECT_EQ(errors.Errors(), std::vector<std::string>{});
    IndexNode::WaitSynced(index);
    EXPECT_EQ(index.GetSyncSummary().best_block_hash, h.Active(5)->GetBlockHash());

    const CBlockIndex* next{h.m_node.Mine(*h.m_node.Tip(), 2)};
    h.m_node.SyncQueue();
    EXPECT_EQ(index.GetSyncSummary().best_block_hash, next->GetBlockHash());
}

// A new index on a node that has pruned (its genesis block's file too) is
// told as one that holds no block and is built from the genesis block up,
// and the genesis block, which never has undo data, is said to lack only
// its block data.
TEST(IndexSyncStartTest, ANewIndexOnAPrunedNodeIsToldAsEmpty)
{
    Harness h;
    h.m_node.Extend(6);
    h.PruneUpTo(3);
    h.DropStatus(0, BLOCK_HAVE_DATA);
    h.Open(MakeCoinStatsIndex);

    LogCapture log;
    InitErrors errors;
    EXPECT_FALSE(h.Start());
    const std::string expected{
        "coinstatsindex" + UNDO_MSG + Off("coinstatsindex") +
        tinyformat::FormatToString(
            ". The index holds no block past the genesis block yet (a new index, or one whose folder was "
            "removed) and is built from the genesis block up, which needs every block this node has pruned; "
            "the active tip is at height 6 (%s). Block 0 (%s) lacks its block data, which the index reads to "
            "sync up to the active tip. Ways out: start with -coinstatsindex=0 to go on without the index, "
            "or "
            "start with -reindex, which removes the block files and downloads the whole chain again",
            h.m_node.Tip()->GetBlockHash().HexText(), h.Active(0)->GetBlockHash().HexText())};
    EXPECT_EQ(errors.Errors(), std::vector<std::string>{expected});
    EXPECT_FALSE(AnyThreadStarted(log));
}

// The coin statistics index reads the undo data of each block it removes:
// one missing on the left branch refuses the start with the index's place,
// the fork point and the missing block.
TEST(IndexSyncStartTest, CoinStatsIndexNeedsTheUndoDataOfTheBlocksItRemoves)
{
    Harness h;
    h.m_node.Extend(10);
    h.CommitIndexAtTip(MakeCoinStatsIndex);
    const CBlockIndex* old_tip{h.m_node.Tip()};
    CBlockIndex* left{h.Active(8)};
    const CBlockIndex* fork{h.Active(5)};
    const CBlockIndex* new_tip{h.m_node.Branch(h.Active(5), 7, 1)};
    h.DropEntryStatus(left, BLOCK_HAVE_UNDO);
    BaseIndex& index{h.Open(MakeCoinStatsIndex)};

    LogCapture log;
    InitErrors errors;
    EXPECT_FALSE(h.Start());
    const std::string expected{
        "coinstatsindex" + UNDO_MSG + Off("coinstatsindex") +
        tinyformat::FormatToString(
            ". The index's best block is at height 10 (%s), on a branch the active chain left at height 5 "
            "(%s); "
            "the active tip is at height 12 (%s). Block 8 (%s) lacks its undo data, which the index reads to "
            "wind back to height 5. Ways out: start with -coinstatsindex=0 to go on without the index, or "
            "start "
            "with -reindex, which removes the block files and downloads the whole chain again",
            old_tip->GetBlockHash().HexText(), fork->GetBlockHash().HexText(),
            new_tip->GetBlockHash().HexText(), left->GetBlockHash().HexText())};
    EXPECT_EQ(errors.Errors(), std::vector<std::string>{expected});
    EXPECT_FALSE(AnyThreadStarted(log));
    EXPECT_FALSE(index.GetSyncSummary().synced);
}

// A block the filter index must sync on the active chain lacks undo data
// while the index's own branch, left through invalidateblock, is stored and
// has more work: the refusal names reconsiderblock of the invalidated block.
TEST(IndexSyncStartTest, RefusalNamesReconsiderblockForAnInvalidatedBranch)
{
    Harness h;
    h.m_node.Extend(10);
    h.CommitIndexAtTip(MakeFilterIndex);
    const CBlockIndex* old_tip{h.m_node.Tip()};
    const CBlockIndex* invalid{h.Active(6)};
    h.Invalidate(6);
    const CBlockIndex* fork{h.m_node.Tip()};
    CBlockIndex* new_tip{h.m_node.Branch(h.m_node.Tip(), 3, 1)};
    CBlockIndex* missing{new_tip->pprev};
    h.DropEntryStatus(missing, BLOCK_HAVE_UNDO);
    h.Open(MakeFilterIndex);

    InitErrors errors;
    EXPECT_FALSE(h.Start());
    const std::string expected{
        "basic block filter index" + UNDO_MSG + Off("blockfilterindex") +
        tinyformat::FormatToString(
            ". The index's best block is at height 10 (%s), on a branch the active chain left at height 5 "
            "(%s); "
            "the active tip is at height 8 (%s). Block 7 (%s) lacks its undo data, which the index reads to "
            "sync "
            "up to the active tip. Ways out: start with -blockfilterindex=0 to go on without the index, or "
            "start "
            "with -reindex, which removes the block files and downloads the whole chain again; as the "
            "index's "
            "branch was left because block 6 (%s) was marked invalid (invalidateblock), starting with "
            "-blockfilterindex=0, running reconsiderblock %s and starting with the index again brings the "
            "chain "
            "back to the index's branch",
            old_tip->GetBlockHash().HexText(), fork->GetBlockHash().HexText(),
            new_tip->GetBlockHash().HexText(), missing->GetBlockHash().HexText(),
            invalid->GetBlockHash().HexText(), invalid->GetBlockHash().HexText())};
    EXPECT_EQ(errors.Errors(), std::vector<std::string>{expected});
}

// An index opened (as at a restart, with no prune lock yet) with its best
// block on a branch the chain left keeps the active blocks above the fork
// point from pruning before its sync thread has rewound: it reads them next.
TEST(IndexSyncStartTest, AnIndexOffTheActiveChainKeepsTheBlocksAboveTheForkPoint)
{
    const std::string name{"basic block filter index"};
    Harness h;
    h.m_node.Extend(10);
    h.CommitIndexAtTip(MakeFilterIndex);
    h.m_node.Branch(h.Active(5), 7, 1);
    {
        MainLock lock{cs_main};
        h.m_node.BlockMan().m_named_prune_locks.erase(name);
    }
    BaseIndex& index{h.Open(MakeFilterIndex)};
    ASSERT_EQ(index.GetSyncSummary().best_block_height, 10);
    MainLock lock{cs_main};
    EXPECT_EQ(h.m_node.BlockMan().m_named_prune_locks.at(name).height_first, 5);
}

} // namespace
