#include <node/validation/recycle_check.h>

#include <common/chainparams/chainparams.h>
#include <consensus/serialize/streams.h>
#include <node/coins/recycle_scan.h>
#include <node/coins/txdb.h>
#include <node/kernel/validation_lock.h>
#include <node/kvstore/dbwrapper.h>
#include <node/validation/chainstate.h>
#include <test/fixtures/chainstate_node.h>
#include <test/fixtures/file_size_limit.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using test_chainstate::Node;
using test_chainstate::NodeSettings;
using Result = ChainstateManager::RecycleCheckResult;

bool Exists(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

size_t CountLines(const LogCapture& log, const std::string& text)
{
    const std::vector<std::string> lines{log.Lines()};
    return static_cast<size_t>(std::ranges::count_if(
        lines, [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

class RecycleCheckTest : public ::testing::Test
{
protected:
    TempLogDir m_dir;
    std::unique_ptr<const CChainParams> m_params{RecyclingParams()};

    static std::unique_ptr<const CChainParams> RecyclingParams()
    {
        CChainParams::RegTestOptions options;
        options.recycle = true;
        return CChainParams::MakeRegTest(options);
    }

    fs::path DataDir() const { return m_dir.Path() / "node"; }
    fs::path Marker() const { return DataDir() / node::RECYCLE_CORRUPT_MARKER_FILE; }

    std::unique_ptr<Node> LoadedNode(const CChainParams& params, NodeSettings settings = {})
    {
        auto node{std::make_unique<Node>(DataDir(), params, settings)};
        const auto [status, message]{node->Load(/*level=*/3)};
        EXPECT_EQ(status, node::ChainstateLoadStatus::OK) << message.untranslated;
        return node;
    }

    void ExpectNoFailureHandled(const Node& node) const
    {
        EXPECT_FALSE(node.chainman->m_recycle_corrupted.load());
        EXPECT_FALSE(Exists(Marker()));
        EXPECT_TRUE(node.notifications.fatal.empty());
    }
};

TEST_F(RecycleCheckTest, NothingToCheckIsOkWithoutScanning)
{
    LogCapture log;
    {
        auto plain{CChainParams::MakeRegTest({})};
        auto node{LoadedNode(*plain)};
        node->Extend(3);
        EXPECT_EQ(node->chainman->CheckRecycleIndexAutomatically(), Result::OK);
        ExpectNoFailureHandled(*node);
    }
    fs::remove_all(DataDir());
    {
        auto node{LoadedNode(*m_params, NodeSettings{.recycle_mode = RecycleMode::BLOCK})};
        node->Extend(3);
        EXPECT_EQ(node->chainman->CheckRecycleIndexAutomatically(), Result::OK);
        ExpectNoFailureHandled(*node);
    }
    fs::remove_all(DataDir());
    {
        // An empty chain: nothing flushed, nothing scanned.
        Node node{DataDir(), *m_params};
        {
            MainLock lock{cs_main};
            node.chainman->InitFirstChainstate(nullptr);
        }
        EXPECT_EQ(node.chainman->CheckRecycleIndexAutomatically(), Result::OK);
        ExpectNoFailureHandled(node);
        node.Close(/*flush=*/false);
    }
    EXPECT_EQ(CountLines(log, "Automatic recycle index check"), 0u);
}

TEST_F(RecycleCheckTest, ConsistentIndexIsOkAfterAFlushToTheTip)
{
    auto node{LoadedNode(*m_params)};
    node->Extend(30);
    LogCapture log;
    EXPECT_EQ(node->chainman->CheckRecycleIndexAutomatically(), Result::OK);
    ExpectNoFailureHandled(*node);
    ASSERT_EQ(CountLines(log, "Automatic recycle index check: "), 1u);
    // The check flushed the tip's coins: the database stands at the tip.
    MainLock lock{cs_main};
    EXPECT_EQ(node->Current().CoinsDB().GetBestBlock(), node->Tip()->GetBlockHash());
}

TEST_F(RecycleCheckTest, RunningScanOrInterruptEndsTheCheckWithoutFailure)
{
    auto node{LoadedNode(*m_params)};
    node->Extend(10);
    {
        std::unique_ptr<RecycleIndexScan> other;
        {
            MainLock lock{cs_main};
            node->Current().ForceFlushStateToDisk();
            other = node->Current().CoinsDB().StartRecycleIndexScan();
            ASSERT_NE(other, nullptr);
        }
        EXPECT_EQ(node->chainman->CheckRecycleIndexAutomatically(), Result::POSTPONED);
    }
    EXPECT_EQ(node->chainman->CheckRecycleIndexAutomatically(), Result::OK);
    node->interrupt.Raise();
    EXPECT_EQ(node->chainman->CheckRecycleIndexAutomatically(), Result::INTERRUPTED);
    node->interrupt.Reset();
    ExpectNoFailureHandled(*node);
}

TEST_F(RecycleCheckTest, FlushThatCannotReachTheTipPostponesWithoutMarker)
{
    auto node{LoadedNode(*m_params)};
    node->Extend(10);
    {
        MainLock lock{cs_main};
        node->Current().ForceFlushStateToDisk();
    }
    node->Extend(5);
    Result result;
    {
        // Every file write fails, as on a full disk.
        FileSizeLimit limit{1};
        result = node->chainman->CheckRecycleIndexAutomatically();
    }
    EXPECT_EQ(result, Result::POSTPONED);
    EXPECT_FALSE(node->chainman->m_recycle_corrupted.load());
    EXPECT_FALSE(Exists(Marker()));
    // The failed flush itself went the fatal-error way, as any failed flush does.
    EXPECT_FALSE(node->notifications.fatal.empty());
    node->Close(/*flush=*/false);
}

TEST_F(RecycleCheckTest, OrphanedIndexEntryFailsTheCheckAndStopsValidation)
{
    {
        auto node{LoadedNode(*m_params)};
        node->Extend(10);
    }
    {
        // An index entry whose coin does not exist.
        CDBWrapper store{
            DBParams{.path = DataDir() / "chainstate", .cache_size = 1 << 20, .obfuscate = true}};
        CDBBatch batch{store};
        DataStream value;
        const std::byte zero{0};
        value.write(std::span{&zero, 1});
        batch.PutSerialized(coindb::RecycleIndexKey(4, COutPoint{Txid::FromUint256(uint256::ONE), 3}), value);
        store.WriteBatch(batch, /*fSync=*/true);
    }
    auto node{LoadedNode(*m_params)};
    LogCapture log;
    EXPECT_EQ(node->chainman->CheckRecycleIndexAutomatically(), Result::FAILED);
    EXPECT_TRUE(node->chainman->m_recycle_corrupted.load());
    EXPECT_TRUE(Exists(Marker()));
    ASSERT_EQ(node->notifications.fatal.size(), 1u);
    EXPECT_EQ(
        node->notifications.fatal[0],
        "Recycle index inconsistency detected. Validation and mining stopped. Restart to rebuild the block "
        "index and chainstate automatically from blocks; a pruned node requires a fresh synchronization.");
    EXPECT_EQ(CountLines(log, "Automatic recycle index check: "), 1u);

    // No further block is connected.
    BlockValidationState state;
    CBlockIndex* next{node->Accept(node->Make(*node->Tip()), state)};
    ASSERT_NE(next, nullptr) << state.Describe();
    MainLock lock{cs_main};
    CBlock block;
    ASSERT_TRUE(node->blockman->ReadBlock(block, *next));
    CCoinsViewCache view{&node->Current().CoinsTip()};
    EXPECT_FALSE(node->Current().ConnectBlock(block, state, next, view));
    EXPECT_EQ(state.GetRejectReason(), "Recycle index corruption; validation stopped until recovery");
}

TEST_F(RecycleCheckTest, CheckRunsWhileBlocksAreConnected)
{
    auto node{LoadedNode(*m_params)};
    node->Extend(20);
    std::atomic<bool> done{false};
    std::vector<Result> results;
    std::thread checker{[&] {
        while (!done.load())
            results.push_back(node->chainman->CheckRecycleIndexAutomatically());
    }};
    node->Extend(40);
    done = true;
    checker.join();
    ASSERT_FALSE(results.empty());
    EXPECT_TRUE(std::ranges::all_of(results, [](Result r) { return r == Result::OK; }));
    EXPECT_EQ(node->chainman->CheckRecycleIndexAutomatically(), Result::OK);
    ExpectNoFailureHandled(*node);
    EXPECT_EQ(node->Tip()->nHeight, 60);
}

} // namespace
