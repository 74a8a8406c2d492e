// Crash safety of the coins database with a real child process: the child
// connects blocks of the crash model and is killed at a random moment, or
// ends itself through the crash simulation after a partial batch. After
// every end the store must stand at a whole block, or be mid-flush with
// heads that name where it came from and where it was going; finishing the
// flush must give exactly the model's UTXO set with a clean recycle index.
#include <node/coins/recycle_scan.h>
#include <node/coins/txdb.h>

#include <compat/spawn.h>
#include <test/fixtures/coinsdb_crash_model.h>
#include <test/fixtures/log_capture.h>
#include <util/random/random.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#ifndef COINSDB_CRASH_CHILD
#error "the build names the crash child program"
#endif

namespace {

DBParams ParamsAt(const fs::path& path)
{
    return DBParams{.path = path, .cache_size = 1 << 20, .obfuscate = true};
}

CoinsDBOptions Options()
{
    return CoinsDBOptions{.recycle_mode = coindb::RECYCLE_MODE_INDEX, .max_batch_bytes = 1500};
}

int StartChild(const fs::path& dir, int crash_ratio, size_t batch_bytes, unsigned blocks)
{
    int pid{-1};
    const std::vector<std::string> args{COINSDB_CRASH_CHILD, fs::PathToUtf8(dir), std::to_string(crash_ratio),
                                        std::to_string(batch_bytes), std::to_string(blocks)};
    EXPECT_EQ(compat::SpawnProcess(args, 0, 1, 2, pid), 0);
    return pid;
}

/** What the child left: checks the markers, finishes an interrupted flush
 *  and compares everything with the model. Returns the block reached and
 *  whether the store was mid-flush. */
std::pair<uint32_t, bool> CheckLeftState(const fs::path& dir, uint32_t at_least)
{
    CCoinsViewDB db{ParamsAt(dir), Options()};
    const crash_model::Position pos{crash_model::ReadPosition(db)};
    EXPECT_GE(pos.block, at_least);
    if (pos.origin) {
        // A flush goes one block at a time, from the block before.
        EXPECT_EQ(*pos.origin + 1, pos.block);
        EXPECT_TRUE(db.GetBestBlock().IsNull());
    }
    const uint32_t block{crash_model::Recover(db)};
    // A child killed before its first flush leaves no best block at all.
    EXPECT_EQ(db.GetBestBlock(), block == 0 ? uint256{} : crash_model::BlockHash(block));
    EXPECT_TRUE(db.GetFlushHeads().empty());

    const std::map<COutPoint, Coin> expected{crash_model::StateAfter(block)};
    std::map<COutPoint, Coin> stored;
    for (auto cursor{db.OpenCursor()}; cursor->Valid(); cursor->Next()) {
        COutPoint key;
        Coin coin;
        EXPECT_TRUE(cursor->GetKey(key) && cursor->GetValue(coin));
        stored.emplace(key, coin);
    }
    EXPECT_EQ(stored.size(), expected.size());
    EXPECT_TRUE(stored == expected) << "block " << block;
    // Before the first flush there is no best block to scan at.
    if (block == 0) return {block, false};
    const auto scan{db.StartRecycleIndexScan()};
    EXPECT_TRUE(scan);
    if (scan) {
        const auto result{
            scan->Check([](const std::string&, const RecycleIndexCheckResult&) { return true; })};
        EXPECT_TRUE(result.IsClean())
            << "block " << block << " missing " << result.missing << " orphaned " << result.orphaned;
    }
    return {block, pos.origin.has_value()};
}

TEST(CoinsDBCrashTest, SimulatedCrashesAfterPartialBatches)
{
    TempLogDir dir;
    const fs::path path{dir.Path() / "chainstate"};
    uint32_t block{0};
    int interrupted{0};
    for (int round = 0; round < 6; ++round) {
        const int pid{StartChild(path, /*crash_ratio=*/5, /*batch_bytes=*/1500, /*blocks=*/40)};
        const compat::WaitResult result{compat::WaitForProcess(pid)};
        // The simulation ends the process with status 0, like a finished run.
        ASSERT_EQ(result.exit_code, 0);
        const auto [reached, mid_flush]{CheckLeftState(path, block)};
        interrupted += mid_flush;
        block = reached;
    }
    // With one chance in five per partial batch, runs end mid-flush.
    EXPECT_GT(interrupted, 0);
    EXPECT_GT(block, 0u);
}

TEST(CoinsDBCrashTest, KilledAtRandomMoments)
{
    TempLogDir dir;
    const fs::path path{dir.Path() / "chainstate"};
    FastRandomContext rng;
    uint32_t block{0};
    // On a loaded machine a child may be killed before it wrote its first
    // block in every one of the six rounds; keep killing at random moments,
    // with longer lives, until one got that far.
    for (int round = 0; round < 6 || (block == 0 && round < 40); ++round) {
        const int pid{StartChild(path, /*crash_ratio=*/0, /*batch_bytes=*/1500, /*blocks=*/1000000)};
        const int life_ms{50 + int(rng.UniformBelow(250)) + (round < 6 ? 0 : 100 * round)};
        std::this_thread::sleep_for(std::chrono::milliseconds{life_ms});
        ASSERT_TRUE(compat::KillProcess(pid));
        const compat::WaitResult result{compat::WaitForProcess(pid)};
        ASSERT_EQ(result.exit_code, 128 + 9);
        block = CheckLeftState(path, block).first;
    }
    EXPECT_GT(block, 0u);
    // The next write completes from where the last check left the store.
    const int pid{StartChild(path, 0, 1500, 3)};
    ASSERT_EQ(compat::WaitForProcess(pid).exit_code, 0);
    EXPECT_EQ(CheckLeftState(path, block + 3).first, block + 3);
}

} // namespace
