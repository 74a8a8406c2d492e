/*
 * Tests the node's recurring jobs: the background loop that checks the recycle index, the disk
 * space task and the raw block reader. The loop tests replace the check with a callback whose
 * return code steers the loop: 0 is a finished check, 1 a postponed one, 2 an interrupted one and
 * 3 a failed one. They then observe the number of calls and of shutdown requests. The loop runs on
 * its own thread, which is joined either through Stop or directly where the loop must end by
 * itself.
 */
#include <node/init/periodic_tasks.h>

#include <common/chainparams/chainparams.h>
#include <consensus/serialize/streams.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/chainstate.h>
#include <test/fixtures/chainstate_node.h>
#include <test/fixtures/log_capture.h>
#include <util/files/fs_helpers.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(PeriodicTasksTest, RecycleCheckWaitGrowsWithSlowChecks)
{
    struct Case
    {
        std::chrono::seconds interval;
        std::chrono::milliseconds duration;
        std::chrono::milliseconds wait;
    };
    // The expected wait is a thousand times the duration of the check, but never less than the
    // interval. 5000 ms gives 5000 s, above the hour; 2000 ms gives 2000 s, so the hour holds;
    // 3600 ms meets it exactly.
    for (const Case& c : {Case{3600s, 5000ms, 5000s}, Case{3600s, 2000ms, 3600s}, Case{3600s, 3600ms, 3600s},
                          Case{1s, 0ms, 1s}, Case{1s, 7ms, 7s}}) {
        EXPECT_EQ(node::NextRecycleCheckWait(c.interval, c.duration), c.wait);
    }
}

/** A chainstate manager (nothing loaded) whose check interval is one
 *  second, and a context whose shutdown request is counted. */
class RecycleLoopTest : public ::testing::Test
{
protected:
    RecycleLoopTest()
    {
        m_chain.chainman = std::make_unique<ChainstateManager>(
            *m_chain.blockman, m_chain.validation_cache,
            ChainstateManager::Options{.recycle_check_interval = 1s, .datadir = m_dir.Path()});
        // The comma expression counts the request and then returns true, as a request that was
        // accepted.
        m_node.shutdown_request = [this] { return ++m_shutdown_requests, true; };
    }

    // The flag is set under the mutex that goes with the condition variable, so a loop about to
    // wait cannot miss the wake-up. The join makes plain counters written by the callback readable
    // afterwards.
    void Stop()
    {
        {
            std::lock_guard lock{m_node.recycle_check_mutex};
            m_node.recycle_check_stop = true;
        }
        m_node.recycle_check_cv.notify_all();
        if (m_node.recycle_check_thread.joinable()) m_node.recycle_check_thread.join();
    }

    // Members are built in this order, and the chain needs both the folder and the parameters, so
    // they have to stay above it.
    TempLogDir m_dir;
    const std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest({})};
    test_chainstate::Node m_chain{m_dir.Path() / "node", *m_params};
    node::NodeContext m_node;
    std::atomic<int> m_shutdown_requests{0};
};

TEST_F(RecycleLoopTest, StopDuringACheckEndsTheLoopAfterIt)
{
    std::mutex mutex;
    std::condition_variable cv;
    int calls{0};
    const auto start{std::chrono::steady_clock::now()};
    node::StartRecycleCheckThread(m_node, *m_chain.chainman, [&] {
        {
            std::lock_guard lock{mutex};
            ++calls;
        }
        cv.notify_all();
        // Keeps the check busy while the test calls Stop, so the request arrives in the middle of
        // a check.
        std::this_thread::sleep_for(300ms);
        return int32_t{0};
    });
    {
        std::unique_lock lock{mutex};
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return calls == 1; }));
    }
    // The first check runs only after the interval.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    Stop();
    // Read without the lock because Stop has joined the thread.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(m_shutdown_requests.load(), 0);
}

TEST_F(RecycleLoopTest, FailedIndexRequestsShutdownAndEnds)
{
    int calls{0};
    node::StartRecycleCheckThread(m_node, *m_chain.chainman, [&] {
        ++calls;
        m_chain.chainman->m_recycle_corrupted = true;
        return int32_t{3};
    });
    // Joins without asking the loop to stop, so this returns only if the failure itself ended the
    // loop.
    m_node.recycle_check_thread.join();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(m_shutdown_requests.load(), 1);
}

TEST_F(RecycleLoopTest, InterruptedCheckEndsWithoutShutdownRequest)
{
    int calls{0};
    // Code 2 ends the loop like a failure does, but must not bring the node down.
    node::StartRecycleCheckThread(m_node, *m_chain.chainman, [&] { return ++calls, int32_t{2}; });
    m_node.recycle_check_thread.join();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(m_shutdown_requests.load(), 0);
}

TEST_F(RecycleLoopTest, PostponedCheckIsRetried)
{
    // Created before the thread starts, so that the first postponement is captured too.
    LogCapture log;
    std::atomic<int> calls{0};
    node::StartRecycleCheckThread(m_node, *m_chain.chainman, [&] { return ++calls, int32_t{1}; });
    const auto deadline{std::chrono::steady_clock::now() + 20s};
    while (calls.load() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    Stop();
    // A lower bound, since another check may begin before Stop takes effect.
    EXPECT_GE(calls.load(), 2);
    EXPECT_TRUE(
        HasLineContaining(log.Lines(), "Automatic recycle index check postponed; it will be retried"));
}

TEST(PeriodicTasksTest, DiskSpaceTaskMeasuresTheLockedBlocksFolderAfterItMoved)
{
    TempLogDir dir;
    const fs::path blocks{fs::path{dir.Path()} / "blocks"};
    const fs::path moved{fs::path{dir.Path()} / "moved"};
    fs::create_directories(blocks);
    // The lock is taken before the rename, so it belongs to the folder itself and goes with it to
    // the new name.
    ASSERT_EQ(util::LockDirectory(blocks, ".lock"), util::LockResult::Success);
    fs::rename(blocks, moved);
    // The folder moved away (nothing at its name), and a path that leads
    // nowhere at all: neither stops the node, which has room on its disk.
    for (const fs::path& folder : {blocks, fs::path{dir.Path()} / "nowhere"}) {
        node::NodeContext node;
        bool stop_asked{false};
        // The assignment records the call and also yields the true that the callback returns.
        node.shutdown_request = [&stop_asked] { return stop_asked = true; };
        node::CheckDiskSpaceTask(node, folder);
        EXPECT_FALSE(stop_asked) << fs::PathToUtf8(folder);
        EXPECT_EQ(node.exit_status.load(), 0) << fs::PathToUtf8(folder);
    }
    // Released by the path it was taken under, although nothing stands at that name any more.
    util::ReleaseDirectoryLock(blocks, ".lock");
}

TEST(PeriodicTasksTest, RawBlockReaderReturnsTheStoredBytes)
{
    TempLogDir dir;
    const auto params{CChainParams::MakeRegTest({})};
    test_chainstate::Node chain{dir.Path(), *params};
    ASSERT_EQ(std::get<0>(chain.Load()), node::ChainstateLoadStatus::OK);
    chain.Extend(3);
    CBlockIndex* tip{chain.Tip()};
    CBlock block;
    ASSERT_TRUE(chain.blockman->ReadBlock(block, *tip));
    DataStream expected;
    // The block is parsed from disk and written again with its witness data; the raw reader must
    // deliver the same bytes without that detour.
    expected << TX_FORM_WITNESS(block);
    std::vector<std::byte> raw;
    ASSERT_TRUE(node::ReadRawBlockFromIndex(*chain.chainman, raw, *tip));
    EXPECT_EQ(raw, std::vector<std::byte>(expected.data(), expected.data() + expected.size()));

    // An entry without block data gives nothing and leaves the bytes alone.
    CBlockIndex header_only;
    const uint256 hash{uint256::ONE};
    // The entry keeps a pointer, not a copy, so the hash has to live as long as the entry is used.
    header_only.phashBlock = &hash;
    // The buffer still holds the tip's bytes, so clearing or overwriting it on failure would be
    // noticed.
    const std::vector<std::byte> before{raw};
    EXPECT_FALSE(node::ReadRawBlockFromIndex(*chain.chainman, raw, header_only));
    EXPECT_EQ(raw, before);
}

} // namespace
