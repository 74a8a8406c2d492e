/*
 * Runs the automatic recycle index check against regtest nodes and compares its result with the
 * traces it leaves: the corruption flag on the chainstate manager, the marker file in the data
 * directory and the fatal notifications. Nodes within a test share one data directory, so closing
 * a node and loading another carries the databases over, while removing the directory starts
 * afresh. The check is called without cs_main held; the tests take that lock only around their own
 * look at the chainstate. The last test moves the check to a second thread while the main thread
 * extends the chain.
 */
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
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using test_chainstate::Node;
using test_chainstate::NodeSettings;
using Result = ChainstateManager::RecycleCheckResult;

// The error_code overload keeps a filesystem error from throwing; such an error reads as "does not
// exist".
bool Exists(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

// Counts lines, not occurrences: a line that holds the text twice counts once.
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

    // Static because it runs as the initializer of m_params, while the fixture is still being
    // built.
    static std::unique_ptr<const CChainParams> RecyclingParams()
    {
        CChainParams::RegTestOptions options;
        options.recycle = true;
        return CChainParams::MakeRegTest(options);
    }

    fs::path DataDir() const { return m_dir.Path() / "node"; }
    fs::path Marker() const { return DataDir() / node::RECYCLE_CORRUPT_MARKER_FILE; }

    // A failed load is recorded with EXPECT, since ASSERT cannot be used in a function that
    // returns a value; the test then goes on with the node it gets.
    std::unique_ptr<Node> LoadedNode(const CChainParams& params, NodeSettings settings = {})
    {
        auto node{std::make_unique<Node>(DataDir(), params, settings)};
        const auto [status, message]{node->Load(/*level=*/3)};
        EXPECT_EQ(status, node::ChainstateLoadStatus::OK) << message.untranslated;
        return node;
    }

    // Any fatal notification fails this, whatever its cause, so a test that provokes a failed
    // flush has to check the flag and the marker separately.
    void ExpectNoFailureHandled(const Node& node) const
    {
        EXPECT_FALSE(node.chainman->m_recycle_corrupted.load());
        EXPECT_FALSE(Exists(Marker()));
        EXPECT_TRUE(node.notifications.fatal.empty());
    }
};

TEST_F(RecycleCheckTest, NothingToCheckIsOkWithoutScanning)
{
    // One capture spans all three cases, so the zero count at the end shows that none of the OK
    // results came from a logged check.
    LogCapture log;
    {
        auto plain{CChainParams::MakeRegTest({})};
        auto node{LoadedNode(*plain)};
        node->Extend(3);
        EXPECT_EQ(node->chainman->CheckRecycleIndexAutomatically(), Result::OK);
        ExpectNoFailureHandled(*node);
    }
    // The node of the previous case is destroyed at its closing brace, before its directory goes;
    // the next case then starts without the blocks of a chain with other settings.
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
        // Declared outside the lock's scope so that the scan outlives the lock: the check must be
        // postponed because of the scan, not because cs_main is taken.
        std::unique_ptr<RecycleIndexScan> other;
        {
            MainLock lock{cs_main};
            node->Current().ForceFlushStateToDisk();
            other = node->Current().CoinsDB().StartRecycleIndexScan();
            ASSERT_NE(other, nullptr);
        }
        EXPECT_EQ(node->chainman->CheckRecycleIndexAutomatically(), Result::POSTPONED);
    }
    // The other scan ended with its block, so the same node passes at once: a postponed check
    // leaves nothing behind that blocks the next.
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
    // These five blocks come after the forced flush at height 10, so the check has coins to write
    // before the database can stand at height 15.
    node->Extend(5);
    // Lives outside the limited scope so that the assertions, and the closing of the node, run
    // after file writes work again.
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
        // This node must be gone before the store below opens the same chainstate directory, and
        // the store in turn before the node is loaded again.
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
        // The outpoint is output 3 of a txid with the value one, which no transaction in these
        // blocks has, so the index entry has no coin to match.
        batch.PutSerialized(coindb::RecycleIndexKey(4, COutPoint{Txid::FromUint256(uint256::ONE), 3}), value);
        store.WriteBatch(batch, /*fSync=*/true);
    }
    // Loading is expected to succeed in spite of the planted entry; it is the check that has to
    // find it.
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
    // Accepting still works after the failure: the block gets an index entry and can be read from
    // disk. Only connecting it is refused.
    CBlockIndex* next{node->Accept(node->Make(*node->Tip()), state)};
    ASSERT_NE(next, nullptr) << state.Describe();
    MainLock lock{cs_main};
    CBlock block;
    ASSERT_TRUE(node->blockman->ReadBlock(block, *next));
    // A cache layered over the tip's coins, so the attempt works on this local view.
    CCoinsViewCache view{&node->Current().CoinsTip()};
    EXPECT_FALSE(node->Current().ConnectBlock(block, state, next, view));
    // The reason shows that the stop refused the block, not a fault in the block itself.
    EXPECT_EQ(state.GetRejectReason(), "Recycle index corruption; validation stopped until recovery");
}

/** Checks run one after another on a thread of their own, while the test
 *  connects blocks; the test waits for the first check begun after a block. */
class BackgroundChecks
{
public:
    explicit BackgroundChecks(ChainstateManager& chainman) : m_thread{[this, &chainman] { Run(chainman); }} {}
    // Covers a test that leaves early on a failed ASSERT: destroying a thread that is still
    // joinable would terminate the process. After an explicit Stop the join is skipped.
    ~BackgroundChecks() { Stop(); }

    /** Waits until a check that began after this call has ended; false when
     *  none did in minutes (the checker is stuck). */
    bool WaitForAFreshCheck()
    {
        std::unique_lock lock{m_mutex};
        // A check already running may have begun before the latest block, so its result does not
        // count. With 7 begun and the seventh still running, fresh is 8, and the wait ends once 8
        // results are stored.
        const size_t fresh{m_started + 1};
        return m_cv.wait_for(lock, std::chrono::minutes{5}, [&] { return m_results.size() >= fresh; });
    }
    /** Stops the checks; their results in order. */
    std::vector<Result> Stop()
    {
        {
            // The lock is released before the join, because Run needs the mutex to store its last
            // result and to see m_done; joining with it held would deadlock.
            std::lock_guard lock{m_mutex};
            m_done = true;
        }
        if (m_thread.joinable()) m_thread.join();
        std::lock_guard lock{m_mutex};
        return m_results;
    }

private:
    void Run(ChainstateManager& chainman)
    {
        std::unique_lock lock{m_mutex};
        while (!m_done) {
            ++m_started;
            // Unlocked during the check so that the test thread can start waiting or ask for a
            // stop meanwhile. A check under way when the stop comes still finishes and adds its
            // result.
            lock.unlock();
            const Result result{chainman.CheckRecycleIndexAutomatically()};
            lock.lock();
            m_results.push_back(result);
            m_cv.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    size_t m_started{0};
    bool m_done{false};
    std::vector<Result> m_results;
    // Declared last, so the mutex, the counters and the results are initialized before the thread
    // starts using them, whatever the constructor's list shows.
    std::thread m_thread;
};

TEST_F(RecycleCheckTest, CheckRunsWhileBlocksAreConnected)
{
    auto node{LoadedNode(*m_params)};
    node->Extend(20);
    std::vector<Result> results;
    {
        // The checker never waits for the blocks, so with a core to spare
        // its walks run while they are connected. The test waits for a check
        // begun after each block: on one core too the checks interleave
        // with the connections, and every new tip is checked.
        BackgroundChecks checks{*node->chainman};
        for (int i = 0; i < 40; ++i) {
            node->Extend(1);
            ASSERT_TRUE(checks.WaitForAFreshCheck()) << "a check after block " << 21 + i;
        }
        results = checks.Stop();
    }
    ASSERT_FALSE(results.empty());
    // A postponed check would fail this too: the single checker runs its checks one by one, so
    // none may meet another's scan.
    EXPECT_TRUE(std::ranges::all_of(results, [](Result r) { return r == Result::OK; }));
    EXPECT_EQ(node->chainman->CheckRecycleIndexAutomatically(), Result::OK);
    ExpectNoFailureHandled(*node);
    // 20 blocks before the checker started and 40 beside it.
    EXPECT_EQ(node->Tip()->nHeight, 60);
}

} // namespace
