// A child writes wallet transactions and reports each commit; it is killed
// with SIGKILL at random moments. After each kill the file must pass
// SQLite's integrity check, hold every reported transaction whole and no
// part of a transaction that was never committed.
#include <wallet/sqlite/sqlite.h>

#include <compat/spawn.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/sqlite_cli.h>
#include <test/fixtures/wallet_db_setup.h>
#include <util/random/random.h>
#include <wallet/db/dbfiles.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace wallet;
using namespace wallet_test;
using namespace compat;

namespace {

struct Child {
    int pid{-1};
    std::FILE* out{nullptr};
};

Child StartChild(const fs::path& dir, int round, uint64_t seed)
{
    int fds[2];
    EXPECT_TRUE(CreatePipe(fds));
    const int devnull = ::open("/dev/null", O_RDWR);
    Child child;
    EXPECT_EQ(SpawnProcess({WALLET_CRASH_CHILD, dir.string(), std::to_string(round), std::to_string(seed)}, devnull,
                           fds[1], STDERR_FILENO, child.pid),
              0);
    ::close(fds[1]);
    ::close(devnull);
    child.out = ::fdopen(fds[0], "r");
    return child;
}

TEST(SQLiteCrash, KilledWriterLosesNoCommit)
{
    SelectNetwork();
    TempLogDir dir;
    const fs::path wallet_dir = dir.Path() / "crash";
    FastRandomContext rng;
    constexpr int ROUNDS = 30;
    // Per round: the transactions reported committed, with their sizes.
    std::map<int, std::map<uint32_t, int>> reported;
    for (int round = 0; round < ROUNDS; ++round) {
        Child child = StartChild(wallet_dir, round, rng.Next64() % 1000);
        ASSERT_TRUE(child.out);
        char line[128];
        ASSERT_TRUE(std::fgets(line, sizeof(line), child.out)) << "round " << round;
        ASSERT_EQ(std::string(line), "R\n");
        // Kill after a random number of reported commits and a random pause,
        // so that the kill lands before, inside and after commits.
        const int commits_before_kill = static_cast<int>(rng.UniformBelow(6));
        for (int i = 0; i < commits_before_kill && std::fgets(line, sizeof(line), child.out); ++i) {
            unsigned txn;
            int count;
            ASSERT_EQ(std::sscanf(line, "C %u %d", &txn, &count), 2) << line;
            reported[round][txn] = count;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng.UniformBelow(20000)));
        ASSERT_TRUE(KillProcess(child.pid));
        // Commits reported before the kill took effect are still in the pipe.
        while (std::fgets(line, sizeof(line), child.out)) {
            unsigned txn;
            int count;
            if (std::sscanf(line, "C %u %d", &txn, &count) == 2) reported[round][txn] = count;
        }
        std::fclose(child.out);
        EXPECT_EQ(WaitForProcess(child.pid).exit_code, 128 + 9);

        const auto check = RunSqlite3(SQLiteFilePath(wallet_dir), "PRAGMA integrity_check;");
        ASSERT_EQ(check.output, "ok\n") << "round " << round;

        // Every reported transaction of every round is whole; any other
        // transaction of this round is either whole (committed, killed
        // before it could report) and the next one after the last report,
        // or absent.
        DatabaseStatus status;
        bilingual_str error;
        auto db = OpenSQLiteDatabase(wallet_dir, DatabaseOptions{}, status, error);
        ASSERT_TRUE(db) << error.untranslated;
        std::map<std::pair<int, uint32_t>, int> found;
        {
            auto batch = db->NewBatch();
            auto cursor = batch->GetNewCursor();
            DataStream key, value;
            while (cursor->Next(key, value) == DatabaseCursor::Status::Record) {
                ASSERT_EQ(key.size(), 7u);
                const auto* k = reinterpret_cast<const unsigned char*>(key.data());
                const uint32_t txn = uint32_t{k[1]} << 24 | uint32_t{k[2]} << 16 | uint32_t{k[3]} << 8 | k[4];
                ++found[{k[0], txn}];
                EXPECT_EQ(value.size(), 100u);
            }
        }
        for (const auto& [r, txns] : reported) {
            for (const auto& [txn, count] : txns) {
                EXPECT_EQ((found[{r, txn}]), count) << "round " << r << " txn " << txn;
            }
        }
        const uint32_t next = reported[round].empty() ? 0 : reported[round].rbegin()->first + 1;
        for (const auto& [where, count] : found) {
            if (where.first != round || reported[round].count(where.second)) continue;
            // Only the one transaction after the last report may have
            // committed unreported; a part of one never appears.
            EXPECT_EQ(where.second, next) << "round " << round;
        }
    }
}

} // namespace
