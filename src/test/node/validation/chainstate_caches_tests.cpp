/*
 * Checks the layered coin views of a chainstate: a database view at the bottom, a tip cache over
 * it and a connect view that blocks are applied to. Coins written to an upper layer reach the
 * database only through flushes, so the tests flush from the top down and then query the database
 * view directly. The input prefetch pool is observed from outside, by counting threads by name and
 * reading captured log lines. Smaller tests cover the database path, the recycle mode and the
 * logged size of the script execution cache.
 */
#include <node/validation/coins_views.h>
#include <node/validation/script_check.h>

#include <test/fixtures/coins_block_builder.h>
#include <test/fixtures/coins_test_util.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/thread_count.h>
#include <util/threads/threadnames.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace coins_test;

// Compares only the end of each line, so whatever the logger puts before the message does not
// matter. The lambda takes its line by value because it strips the trailing newlines before
// comparing.
bool AnyLineIs(const LogCapture& log, const std::string& tail)
{
    const auto lines{log.Lines()};
    return std::any_of(lines.begin(), lines.end(), [&](std::string line) {
        while (!line.empty() && line.back() == '\n')
            line.pop_back();
        return line.ends_with(tail);
    });
}

// Matches anywhere in a line, so a message can be shown to be absent without knowing the number it
// would end with.
bool AnyLineContains(const LogCapture& log, const std::string& text)
{
    const auto lines{log.Lines()};
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

DBParams MemoryDb()
{
    DBParams params;
    params.path = "coins-in-memory";
    params.cache_size = 1 << 20;
    params.memory_only = true;
    params.obfuscate = true;
    return params;
}

//! The "prevout" pool's threads, once there are `expected` (threads name
//! themselves as they start) or after two seconds.
size_t PrevoutThreads(size_t expected = 0)
{
    for (int i = 0; i < 200 && ThreadsNamedWith(util::ThreadDescription("prevout.")) != expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    return ThreadsNamedWith(util::ThreadDescription("prevout."));
}

TEST(ChainstateCaches, DatabasePathAndRecycleMode)
{
    EXPECT_EQ(CoinsDatabasePath(fs::path{std::string{"/data"}}, false),
              fs::path{std::string{"/data/chainstate"}});
    EXPECT_EQ(CoinsDatabasePath(fs::path{std::string{"/data"}}, true),
              fs::path{std::string{"/data/chainstate_snapshot"}});
    Consensus::Params params;
    // The network's switch wins over the requested mode: BLOCK still yields NONE here, while with
    // recycling enabled the request passes through.
    params.recycling_enabled = false;
    EXPECT_EQ(CoinsDatabaseRecycleMode(params, RecycleMode::BLOCK), coindb::RECYCLE_MODE_NONE);
    params.recycling_enabled = true;
    EXPECT_EQ(CoinsDatabaseRecycleMode(params, RecycleMode::INDEX), coindb::RECYCLE_MODE_INDEX);
    EXPECT_EQ(CoinsDatabaseRecycleMode(params, RecycleMode::BLOCK), coindb::RECYCLE_MODE_BLOCK);
}

//! Puts coins of transactions 0 .. count - 1 into the database through the
//! tip cache.
std::vector<COutPoint> FillDatabase(CoinsViews& views, size_t count)
{
    std::vector<COutPoint> outpoints;
    for (size_t i = 0; i < count; ++i) {
        outpoints.push_back(OutpointOf(i, 0));
        views.m_cacheview->InsertCoin(outpoints.back(), MakeCoin(static_cast<CAmount>(1000 + i), 1), false);
    }
    // The best block is set before the flush so that it goes down with the coins; the block
    // applied later moves it on to HashOf(2).
    views.m_cacheview->SetBestBlockHash(HashOf(1));
    views.m_cacheview->Flush();
    return outpoints;
}

TEST(ChainstateCaches, BlocksConnectThroughTheConnectViewWithAndWithoutPrefetch)
{
    // A baseline, so that threads of that name already in the process do not disturb the counts.
    const size_t before{ThreadsNamedWith(util::ThreadDescription("prevout."))};
    for (const int threads : {0, 3}) {
        // Must exist before InitCache, whose log line is checked below.
        LogCapture log;
        CoinsViews views{MemoryDb(), CoinsDBOptions{}};
        EXPECT_EQ(views.m_cacheview, nullptr);
        views.InitCache(threads);
        ASSERT_NE(views.m_cacheview, nullptr);
        ASSERT_NE(views.m_connect_view, nullptr);
        EXPECT_EQ(PrevoutThreads(before + static_cast<size_t>(threads)),
                  before + static_cast<size_t>(threads));
        EXPECT_EQ(AnyLineContains(log, "Block input prevout fetching uses"), threads > 0);
        if (threads > 0) {
            EXPECT_TRUE(AnyLineIs(log, "Block input prevout fetching uses 3 additional threads"));
        }

        const auto outpoints{FillDatabase(views, 200)};
        const CBlock block{MakeSpendingBlock(outpoints, 4, 2)};
        {
            // The guard spans both applying the block and flushing the connect view into the tip
            // cache; it ends before the tip cache is flushed to the database.
            const auto guard{views.m_connect_view->StartFetching(block)};
            ASSERT_TRUE(ApplyBlock(*views.m_connect_view, block, 2));
            views.m_connect_view->SetBestBlockHash(HashOf(2));
            views.m_connect_view->Flush(false);
        }
        views.m_cacheview->Flush();
        // Every input is spent in the database, every output created.
        for (const COutPoint& spent : outpoints)
            EXPECT_FALSE(views.m_dbview.HaveCoin(spent));
        // Starts at 1 to pass over the coinbase, which spends none of the outpoints.
        for (size_t i = 1; i < block.vtx.size(); ++i)
            EXPECT_TRUE(views.m_dbview.HaveCoin(COutPoint{block.vtx[i]->GetHash(), 0}));
        EXPECT_EQ(views.m_dbview.GetBestBlock(), HashOf(2));
    }
    // The views went out of scope with each round, so their pool must be gone too.
    EXPECT_EQ(PrevoutThreads(before), before);
}

TEST(ChainstateCaches, InitCacheAgainReplacesTipCacheConnectViewAndPool)
{
    const size_t before{ThreadsNamedWith(util::ThreadDescription("prevout."))};
    CoinsViews views{MemoryDb(), CoinsDBOptions{}};
    views.InitCache(4);
    FillDatabase(views, 10);
    views.m_cacheview->InsertCoin(OutpointOf(99, 0), MakeCoin(5, 2), false); // unflushed: dropped
    EXPECT_EQ(PrevoutThreads(before + 4), before + 4);
    // The count must drop from four extra threads to two, not grow to six: the old pool ends when
    // the new one starts.
    views.InitCache(2);
    EXPECT_EQ(PrevoutThreads(before + 2), before + 2);
    EXPECT_FALSE(views.m_cacheview->HaveCoin(OutpointOf(99, 0)));
    // Coin 3 was flushed by FillDatabase, so the new connect view still finds it through the
    // layers below.
    EXPECT_TRUE(views.m_connect_view->HaveCoin(OutpointOf(3, 0)));
    views.InitCache(0);
    EXPECT_EQ(PrevoutThreads(before), before);
}

TEST(ChainstateCaches, ScriptExecutionCacheLogsItsSize)
{
    LogCapture log;
    // 32 << 20 is 33554432 bytes; at 32 bytes an element that gives the 1048576 elements in the
    // expected line.
    const ValidationCache cache{size_t{32} << 20, size_t{1} << 20};
    EXPECT_TRUE(AnyLineIs(log,
                          "Using 32 MiB out of 32 MiB requested for script execution cache, able to store "
                          "1048576 elements"));
}

} // namespace
