// The index base seen through the transaction index, the simplest index:
// its summary, its interruption and restart, and the locator it commits;
// and through an index of its own that holds a notification halfway, what
// stopping waits for.
#include <node/index/base.h>
#include <node/index/txindex.h>

#include <consensus/serialize/streams.h>
#include <node/kernel/ui_interface.h>
#include <node/kvstore/dbwrapper.h>
#include <test/fixtures/index_node.h>
#include <test/fixtures/log_capture.h>
#include <util/files/fs_helpers.h>
#include <util/strings/translation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

using test_index::IndexNode;
using test_index::LogHas;

/** An index that, once armed, holds the next flush notification halfway
 *  until Stop has returned or two seconds have passed, and records which. */
class HeldFlushIndex final : public BaseIndex
{
public:
    explicit HeldFlushIndex(std::unique_ptr<interfaces::Chain> chain)
        : BaseIndex{std::move(chain), "heldflushindex", "heldflush"},
          m_db{std::make_unique<DB>(IndexesDirectory() / "heldflush", 1 << 20)}
    {}
    ~HeldFlushIndex() override
    {
        Interrupt();
        Stop();
    }

    std::future<void> Armed()
    {
        m_armed = true;
        return m_entered.get_future();
    }
    void StopReturned() { m_stop_returned.set_value(); }
    bool StoppedWhileHeld() const { return m_stopped_while_held; }

protected:
    bool AllowPrune() const override { return true; }
    DB& GetIndexDB() const override { return *m_db; }
    void ChainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator) override
    {
        if (m_armed.exchange(false)) {
            m_entered.set_value();
            m_stopped_while_held = m_stopped.wait_for(std::chrono::seconds{2}) == std::future_status::ready;
        }
        BaseIndex::ChainStateFlushed(role, locator);
    }

private:
    std::unique_ptr<DB> m_db;
    std::atomic<bool> m_armed{false};
    std::promise<void> m_entered;
    std::promise<void> m_stop_returned;
    std::shared_future<void> m_stopped{m_stop_returned.get_future()};
    std::atomic<bool> m_stopped_while_held{false};
};

TEST(BaseIndexTest, LocatorRecordLayout)
{
    DataStream stream;
    stream << StoredLocator{.hashes = {uint256::ONE}};
    ASSERT_EQ(stream.size(), 4u + 1u + 32u);
    // Version 70016, little-endian, then one hash.
    EXPECT_EQ(std::to_integer<int>(stream[0]), 0x80);
    EXPECT_EQ(std::to_integer<int>(stream[1]), 0x11);
    EXPECT_EQ(std::to_integer<int>(stream[2]), 0x01);
    EXPECT_EQ(std::to_integer<int>(stream[3]), 0x00);
    EXPECT_EQ(std::to_integer<int>(stream[4]), 1);
    // The version is ignored when read.
    stream[0] = std::byte{0x07};
    StoredLocator read;
    stream >> read;
    EXPECT_EQ(read.hashes, std::vector<uint256>{uint256::ONE});
}

TEST(BaseIndexTest, SummaryBeforeTheFirstBlock)
{
    IndexNode node;
    node.Extend(3);
    TxIndex index{node.NewChain(), 1 << 20};
    ASSERT_TRUE(index.Initialize());
    const IndexSyncSummary summary{index.GetSyncSummary()};
    EXPECT_EQ(summary.name, "txindex");
    EXPECT_FALSE(summary.synced);
    EXPECT_EQ(summary.best_block_height, 0);
    EXPECT_EQ(summary.best_block_hash, node.ActiveEntries().front()->GetBlockHash());
}

TEST(BaseIndexTest, InterruptedSyncCanBeStartedAgain)
{
    IndexNode node;
    node.Extend(20);
    TxIndex index{node.NewChain(), 1 << 20};
    ASSERT_TRUE(index.Initialize());
    {
        LogCapture log;
        index.Interrupt();
        ASSERT_TRUE(index.StartBackgroundSync());
        index.Stop();
        EXPECT_TRUE(LogHas(log, "txindex: m_interrupt set; exiting ThreadSync"));
        EXPECT_FALSE(LogHas(log, "txindex is enabled"));
        EXPECT_FALSE(index.GetSyncSummary().synced);
    }
    // Initialize clears the interrupt.
    LogCapture log;
    ASSERT_TRUE(index.Initialize());
    ASSERT_TRUE(index.StartBackgroundSync());
    IndexNode::WaitSynced(index);
    index.Stop();
    EXPECT_TRUE(LogHas(log, "txindex is enabled at height 20"));
    EXPECT_EQ(index.GetSyncSummary().best_block_height, 20);
}

//! Gives the txindex a best block no chain has.
void WriteUnknownBestBlock()
{
    CDBWrapper db{DBParams{.path = TxIndexDirectory(), .cache_size = 1 << 20}};
    db.Write(std::string{"best_block_v2"}, StoredLocator{.hashes = {uint256::ONE}});
}

//! The errors shown while a txindex over `node` fails to initialise.
std::vector<std::string> RefusedStartErrors(IndexNode& node)
{
    std::vector<std::string> errors;
    auto slot{
        g_ui_signals.ThreadSafeMessageBox.attach_slot([&](const bilingual_str& message, unsigned style) {
            if (style & UserInterfaceSignals::ICON_ERROR) errors.push_back(message.untranslated);
        })};
    {
        TxIndex index{node.NewChain(), 1 << 20};
        EXPECT_FALSE(index.Initialize());
    }
    slot.disconnect();
    return errors;
}

TEST(BaseIndexTest, UnknownBestBlockFailsInitialisation)
{
    IndexNode node;
    node.Extend(2);
    WriteUnknownBestBlock();
    const std::vector<std::string> errors{RefusedStartErrors(node)};
    // The refusal says the way out, as the one of a damaged index does.
    EXPECT_EQ(errors, std::vector<std::string>{
                          "best block of txindex not found. Please rebuild the index. Restart "
                          "with -reindex to rebuild it, or remove the folder " +
                          fs::PathToUtf8(TxIndexDirectory()) + " and restart to rebuild this index alone."});
}

// While the block index is being rebuilt from the block files (a -reindex
// stopped before it finished, once the rebuilt index holds its flag: the
// start goes on with it and keeps the indexes), no index finds its best
// block there: the refusal
// says so first and gives -reindex, not the removal of each sound index in
// turn.
TEST(BaseIndexTest, UnknownBestBlockWhileTheBlockIndexIsRebuiltTellsTheRebuild)
{
    IndexNode node;
    node.Extend(2);
    WriteUnknownBestBlock();
    node.BlockMan().m_files_indexed = false;
    const std::vector<std::string> errors{RefusedStartErrors(node)};
    node.BlockMan().m_files_indexed = true;
    EXPECT_EQ(
        errors,
        std::vector<std::string>{
            "best block of txindex not found. Please rebuild the index. This node's block index is being "
            "rebuilt from the block files (a -reindex that stopped before it finished, which this start "
            "goes on with), and does not hold that block yet, nor the best block of any other index: the "
            "index itself may be sound. Restart with -reindex to rebuild the block index and every index "
            "from the block files."});
}

// After the data folder is moved, with another folder at its old name, the
// index still works in its own folder, and the way out of a refusal names
// that folder where it lies now, never the one at the old name.
TEST(BaseIndexTest, RefusalNamesTheIndexFolderWhereItLiesNow)
{
    IndexNode node;
    node.Extend(2);
    const fs::path data{gArgs.GetNetworkDataDir()};
    ASSERT_EQ(util::LockDirectory(data, ".lock"), util::LockResult::Success);
    WriteUnknownBestBlock();
    const fs::path moved{fs::path{std::filesystem::weakly_canonical(data)}.parent_path() / "moved"};
    fs::rename(data, moved);
    // Another node's index folder, empty, under the old name.
    fs::create_directories(TxIndexDirectory());
    const std::vector<std::string> errors{RefusedStartErrors(node)};
    EXPECT_EQ(errors,
              std::vector<std::string>{"best block of txindex not found. Please rebuild the index. Restart "
                                       "with -reindex to rebuild it, or remove the folder " +
                                       fs::PathToUtf8(moved / "indexes" / "txindex") +
                                       " and restart to rebuild this index alone."});
    EXPECT_TRUE(fs::is_empty(TxIndexDirectory()));
    // So is the folder of an index not made yet.
    EXPECT_EQ(IndexRebuildWaysOut(IndexesDirectory() / "notmade"),
              "Restart with -reindex to rebuild it, or remove the folder " +
                  fs::PathToUtf8(moved / "indexes" / "notmade") +
                  " and restart to rebuild this index alone.");
    util::ReleaseDirectoryLock(data, ".lock");
    fs::remove_all(data);
    fs::rename(moved, data);
}

// After the data folder is moved, with another node's folder at its old
// name that has a plain file where the index's folder belongs, the index is
// opened (and rebuilt) in its own folder: the file of the other node is
// neither taken for its own nor removed.
TEST(BaseIndexTest, FileInPlaceOfTheIndexFolderIsLookedForInTheHeldDataFolder)
{
    IndexNode node;
    node.Extend(2);
    const fs::path data{gArgs.GetNetworkDataDir()};
    const fs::path moved{fs::path{std::filesystem::weakly_canonical(data)}.parent_path() / "moved"};
    for (const bool rebuild : {false, true}) {
        SCOPED_TRACE(rebuild ? "rebuilt" : "opened");
        ASSERT_EQ(util::LockDirectory(data, ".lock"), util::LockResult::Success);
        fs::rename(data, moved);
        fs::create_directories(IndexesDirectory());
        std::ofstream{TxIndexDirectory().c_str()} << "the other node's file";
        try {
            TxIndex index{node.NewChain(), 1 << 20, /*f_memory=*/false, /*f_wipe=*/rebuild};
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        EXPECT_EQ(ReadFileText(TxIndexDirectory()), "the other node's file");
        EXPECT_TRUE(fs::is_directory(moved / "indexes" / "txindex"));
        util::ReleaseDirectoryLock(data, ".lock");
        fs::remove_all(data);
        fs::rename(moved, data);
    }
}

TEST(BaseIndexTest, CommitsOnlyUpToTheFlushedChainstate)
{
    IndexNode node;
    node.Extend(10);
    {
        TxIndex index{node.NewChain(), 1 << 20};
        ASSERT_TRUE(index.Initialize());
        ASSERT_TRUE(index.StartBackgroundSync());
        IndexNode::WaitSynced(index);
        // Committed at 10, where the coins on disk are.
        node.FlushAndNotify();
        // Two blocks on, without a flush: a notification that names the
        // flushed block would commit 12, which is ahead of the coins on
        // disk, so nothing is written.
        node.Extend(2);
        ASSERT_TRUE(index.BlockUntilSyncedToCurrentChain());
        CBlockLocator old_locator{CChain::MakeBlockLocator(node.ActiveEntries()[10])};
        node.Context().validation_signals->ChainStateFlushed(kernel::ChainstateRole{}, old_locator);
        node.SyncQueue();
    }
    CDBWrapper db{DBParams{.path = TxIndexDirectory(), .cache_size = 1 << 20}};
    StoredLocator locator;
    ASSERT_TRUE(db.ReadOrThrow(std::string{"best_block_v2"}, locator));
    EXPECT_EQ(locator.hashes.front(), node.ActiveEntries()[10]->GetBlockHash());
}

TEST(BaseIndexTest, LateNotificationOfAnIndexedBlockKeepsTheBestBlock)
{
    // Blocks connected while the index catches up by itself can be notified
    // after it has reached the tip and handed over: it holds them already.
    IndexNode node;
    node.Extend(10);
    TxIndex index{node.NewChain(), 1 << 20};
    ASSERT_TRUE(index.Initialize());
    ASSERT_TRUE(index.StartBackgroundSync());
    IndexNode::WaitSynced(index);
    for (const int height : {10, 8}) {
        const CBlockIndex& late{*node.ActiveEntries()[height]};
        node.Context().validation_signals->BlockConnected(
            kernel::ChainstateRole{}, std::make_shared<const CBlock>(node.ReadBlock(late)), &late);
        node.SyncQueue();
        const IndexSyncSummary summary{index.GetSyncSummary()};
        EXPECT_TRUE(summary.synced) << height;
        EXPECT_EQ(summary.best_block_height, 10) << height;
        EXPECT_EQ(summary.best_block_hash, node.Tip()->GetBlockHash()) << height;
    }
}

TEST(BaseIndexTest, StopWaitsForANotificationBeingDelivered)
{
    // The owner frees an index once Stop has returned: a notification that
    // the scheduler thread is delivering to it must have returned by then.
    IndexNode node;
    node.Extend(3);
    HeldFlushIndex index{node.NewChain()};
    ASSERT_TRUE(index.Initialize());
    ASSERT_TRUE(index.StartBackgroundSync());
    IndexNode::WaitSynced(index);
    std::future<void> entered{index.Armed()};
    node.Context().validation_signals->ChainStateFlushed(kernel::ChainstateRole{},
                                                         CChain::MakeBlockLocator(node.Tip()));
    ASSERT_EQ(entered.wait_for(std::chrono::seconds{120}), std::future_status::ready);
    index.Stop();
    index.StopReturned();
    // The held delivery has returned and recorded what it saw.
    node.SyncQueue();
    EXPECT_FALSE(index.StoppedWhileHeld());
}

} // namespace
