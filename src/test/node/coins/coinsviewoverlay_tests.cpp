#include <node/coins/coinsviewoverlay.h>

#include <node/coins/txdb.h>

#include <test/fixtures/coins_block_builder.h>
#include <test/fixtures/coins_test_util.h>
#include <test/fixtures/log_capture.h>
#include <util/threads/threadpool.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace coins_test;

std::shared_ptr<ThreadPool> StartedPool(int workers)
{
    auto pool{std::make_shared<ThreadPool>("prevout")};
    if (workers > 0) pool->Start(workers);
    return pool;
}

size_t CountLines(const LogCapture& capture, const std::string& text)
{
    size_t n{0};
    for (const auto& line : capture.Lines())
        n += line.find(text) != std::string::npos;
    return n;
}

const std::string NOT_CONSUMED{"input prevout prefetch queue was not fully consumed"};

/** A base with `count` coins of transactions 0 .. count - 1, output 0. */
std::vector<COutPoint> FillBase(CoinsViewMap& base, size_t count)
{
    std::vector<COutPoint> outpoints;
    for (size_t i = 0; i < count; ++i) {
        outpoints.push_back(OutpointOf(i, 0));
        base.coins.emplace(outpoints.back(), MakeCoin(static_cast<CAmount>(i), 1));
    }
    return outpoints;
}

/** Connects a block on the overlay the way validation does. */
bool ConnectOnOverlay(CoinsViewOverlay& overlay, const CBlock& block, uint32_t height, bool succeed = true)
{
    const auto guard{overlay.StartFetching(block)};
    const bool ok{ApplyBlock(overlay, block, height)};
    if (ok && succeed) {
        overlay.SetBestBlockHash(HashOf(height));
        overlay.Flush(/*reallocate=*/false);
    }
    return ok;
}

TEST(CoinsViewOverlayTest, SameResultsWithAndWithoutWorkers)
{
    std::map<COutPoint, Coin> results[2];
    for (const int workers : {0, 8}) {
        CoinsViewMap base;
        const std::vector<COutPoint> outpoints{FillBase(base, 3000)};
        CCoinsViewCache tip{&base};
        CoinsViewOverlay overlay{&tip, StartedPool(workers)};
        LogCapture capture;
        // Blocks 2 and 3 spend what 1 and 2 created, and coins of the base.
        CBlock block{MakeSpendingBlock({outpoints.begin(), outpoints.begin() + 1000}, 3, 2)};
        ASSERT_TRUE(ConnectOnOverlay(overlay, block, 2));
        std::vector<COutPoint> next{outpoints.begin() + 1000, outpoints.end()};
        for (size_t i = 1; i < block.vtx.size(); ++i)
            next.emplace_back(block.vtx[i]->GetHash(), 0);
        ASSERT_TRUE(ConnectOnOverlay(overlay, MakeSpendingBlock(next, 5, 3), 3));
        EXPECT_EQ(CountLines(capture, NOT_CONSUMED), 0u);
        tip.Flush();
        results[workers == 0 ? 0 : 1] = base.coins;
        EXPECT_EQ(base.best_block, HashOf(3));
    }
    EXPECT_EQ(results[0].size(), results[1].size());
    EXPECT_TRUE(results[0] == results[1]);
}

TEST(CoinsViewOverlayTest, LooksUpWithoutLoadingTheTip)
{
    CoinsViewMap base;
    const std::vector<COutPoint> outpoints{FillBase(base, 50)};
    CCoinsViewCache tip{&base};
    CoinsViewOverlay overlay{&tip, StartedPool(4)};
    const CBlock block{MakeSpendingBlock(outpoints, 2, 2)};
    // A failed block: the guard clears the overlay; the tip holds nothing.
    ASSERT_TRUE(ConnectOnOverlay(overlay, block, 2, /*succeed=*/false));
    EXPECT_EQ(overlay.CachedCoinCount(), 0u);
    EXPECT_EQ(tip.CachedCoinCount(), 0u);
    // Idle again: the same block connects now, and only its changes reach
    // the tip (the 50 spends and 26 new outputs).
    ASSERT_TRUE(ConnectOnOverlay(overlay, block, 2));
    EXPECT_EQ(tip.CachedCoinCount(), 76u);
    EXPECT_EQ(overlay.CachedCoinCount(), 0u);
}

TEST(CoinsViewOverlayTest, InputsOfTheBlockItself)
{
    CoinsViewMap base;
    const std::vector<COutPoint> outpoints{FillBase(base, 4)};
    CCoinsViewCache tip{&base};
    CoinsViewOverlay overlay{&tip, StartedPool(2)};
    LogCapture capture;
    // Transaction 2 spends transaction 1 (earlier: not queued), transaction
    // 1 spends transaction 3 (later: queued, found nowhere).
    const CTransactionRef later{MakeSpend({outpoints[2]}, 7)};
    const CTransactionRef first{MakeSpend({outpoints[0], COutPoint{later->GetHash(), 0}}, 5)};
    const CTransactionRef second{MakeSpend({COutPoint{first->GetHash(), 0}, outpoints[1]}, 6)};
    CBlock block;
    block.vtx = {MakeCoinbase(2), first, second, later};
    {
        const auto guard{overlay.StartFetching(block)};
        EXPECT_TRUE(overlay.SpendCoin(outpoints[0]));
        EXPECT_FALSE(overlay.HaveCoin(COutPoint{later->GetHash(), 0}));
        AddTransactionCoins(overlay, *first, 2);
        EXPECT_TRUE(overlay.SpendCoin(COutPoint{first->GetHash(), 0}));
        EXPECT_TRUE(overlay.SpendCoin(outpoints[1]));
        EXPECT_TRUE(overlay.SpendCoin(outpoints[2]));
        overlay.SetBestBlockHash(HashOf(2));
        overlay.Flush(false);
    }
    EXPECT_EQ(CountLines(capture, NOT_CONSUMED), 0u);

    // A coinbase-only block queues nothing: every miss is a serial lookup.
    CBlock lone;
    lone.vtx = {MakeCoinbase(3)};
    const auto guard{overlay.StartFetching(lone)};
    EXPECT_TRUE(overlay.HaveCoin(outpoints[3]));
    overlay.SetBestBlockHash(HashOf(3));
    overlay.Flush(false);
    EXPECT_EQ(CountLines(capture, NOT_CONSUMED), 0u);
}

TEST(CoinsViewOverlayTest, OutOfOrderUseTurnsSerialAndIsReported)
{
    CoinsViewMap base;
    const std::vector<COutPoint> outpoints{FillBase(base, 10)};
    CCoinsViewCache tip{&base};
    CoinsViewOverlay overlay{&tip, StartedPool(3)};
    LogCapture capture;
    const CBlock block{MakeSpendingBlock(outpoints, 1, 2)};
    const auto guard{overlay.StartFetching(block)};
    // Ask for a later input first: a serial lookup; the tail stays.
    EXPECT_TRUE(overlay.HaveCoin(outpoints[5]));
    // The inputs before it are served from the queue; from the one already
    // loaded on, the queued lookup at the tail is never asked for again.
    for (const auto& outpoint : outpoints)
        EXPECT_TRUE(overlay.SpendCoin(outpoint));
    overlay.SetBestBlockHash(HashOf(2));
    overlay.Flush(false);
    EXPECT_EQ(CountLines(capture, "Block " + HashOf(2).ToReversedHex() + " " + NOT_CONSUMED), 1u);

    // A block whose first queued input is never asked for.
    const CBlock skipped{
        MakeSpendingBlock(std::vector<COutPoint>{OutpointOf(1000, 0), OutpointOf(1001, 0)}, 1, 3)};
    const auto guard2{overlay.StartFetching(skipped)};
    overlay.SetBestBlockHash(HashOf(3));
    overlay.Flush(false);
    EXPECT_EQ(CountLines(capture, "Block " + HashOf(3).ToReversedHex() + " " + NOT_CONSUMED), 1u);
}

TEST(CoinsViewOverlayTest, RefusedSubmissionFallsBackToSerial)
{
    CoinsViewMap base;
    const std::vector<COutPoint> outpoints{FillBase(base, 6)};
    CCoinsViewCache tip{&base};
    auto pool{StartedPool(2)};
    pool->Interrupt();
    CoinsViewOverlay overlay{&tip, pool};
    pool.reset();
    LogCapture capture;
    ASSERT_TRUE(ConnectOnOverlay(overlay, MakeSpendingBlock(outpoints, 2, 2), 2));
    EXPECT_EQ(CountLines(capture, "Failed to submit prevout fetch tasks (Interrupted); falling back to "
                                  "single-threaded fetching for this block."),
              1u);
    EXPECT_EQ(CountLines(capture, NOT_CONSUMED), 0u);
    EXPECT_EQ(tip.CachedCoinCount(), 10u);
}

TEST(CoinsViewOverlayTest, WorkersReadThroughTheDatabase)
{
    TempLogDir dir;
    CCoinsViewDB db{DBParams{.path = dir.Path() / "chainstate", .cache_size = 1 << 20, .obfuscate = true},
                    CoinsDBOptions{.recycle_mode = coindb::RECYCLE_MODE_INDEX}};
    CCoinsViewErrorCatcher catcher{&db};
    std::vector<COutPoint> outpoints;
    {
        CCoinsViewCache fill{&catcher};
        for (uint32_t i = 0; i < 2000; ++i) {
            outpoints.push_back(OutpointOf(i, 1));
            fill.InsertCoin(outpoints.back(), MakeCoin(i, 1), false);
        }
        fill.SetBestBlockHash(HashOf(1));
        fill.Flush();
    }
    CCoinsViewCache tip{&catcher};
    CoinsViewOverlay overlay{&tip, StartedPool(8)};
    ASSERT_TRUE(ConnectOnOverlay(overlay, MakeSpendingBlock(outpoints, 4, 2), 2));
    tip.Flush();
    EXPECT_EQ(db.GetBestBlock(), HashOf(2));
    for (const auto& outpoint : outpoints)
        EXPECT_FALSE(db.HaveCoin(outpoint));
    EXPECT_EQ(db.GetCoinsByHeight(2).size(), 501u);
}

} // namespace
