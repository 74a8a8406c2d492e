// Crash safety of a whole chainstate with a real child process: the child
// accepts and connects blocks, flushes and (in prune mode) prunes, and is
// killed by SIGKILL at random moments. Every restart must load, verify all
// blocks at level 4 and hold exactly the UTXO set of a crash-free run at
// the same height.
#include <node/validation/chainstate.h>

#include <common/chainparams/chainparams.h>
#include <compat/spawn.h>
#include <node/blockstorage/blockmanager_opts.h>
#include <test/fixtures/chainstate_crash_runs.h>
#include <test/fixtures/chainstate_node.h>
#include <test/fixtures/framed_blocks.h>
#include <test/fixtures/log_capture.h>
#include <util/random/random.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using crash_runs::Check;
using crash_runs::Reference;
using crash_runs::Spawn;

/** `mode` is the child's run, mine or import (of the reference run's
 *  blocks); with `early_kills` every fourth child is killed
 *  within 50 ms of its start. */
void KillAtRandomMoments(const fs::path& dir, int kind, int start, int target,
                         const std::string& mode = "run", bool early_kills = false)
{
    const fs::path datadir{dir / "node"};
    const fs::path import_file{dir / "import.dat"};
    const std::map<int, std::string> reference{Reference(dir / "reference", kind, target + 30, start, datadir,
                                                         mode == "import" ? import_file : fs::path{})};
    FastRandomContext rng;
    int height{start};
    int kills{0};
    for (int round = 0; round < 60 && (height < target || kills < 3); ++round) {
        // Never beyond the heights the reference knows.
        const std::string last{mode == "import" ? fs::PathToUtf8(import_file)
                                                : std::to_string(target + 30 - height)};
        const int pid{Spawn({mode, fs::PathToUtf8(datadir), std::to_string(kind), last})};
        const bool early{early_kills && round % 4 == 0};
        std::this_thread::sleep_for(
            std::chrono::milliseconds{early ? rng.UniformBelow(50) : 20 + rng.UniformBelow(600)});
        ASSERT_TRUE(compat::KillProcess(pid));
        const compat::WaitResult result{compat::WaitForProcess(pid)};
        kills += result.exit_code == 128 + 9;
        const auto [reached, hash, recycle]{Check(datadir, kind)};
        ASSERT_GE(reached, height) << "the restart after round " << round << " lost flushed blocks";
        ASSERT_TRUE(reference.contains(reached)) << reached;
        EXPECT_EQ(hash, reference.at(reached)) << "height " << reached;
        height = reached;
    }
    EXPECT_GE(kills, 3);
    EXPECT_GE(height, target) << "the children did not get far enough";
}

TEST(ChainstateCrashTest, KilledWhileAcceptingAndFlushing)
{
    TempLogDir dir;
    KillAtRandomMoments(fs::path{dir.Path()}, /*kind=*/0, /*start=*/0, /*target=*/40);
}

TEST(ChainstateCrashTest, KilledWhileActivatingNewBlocks)
{
    TempLogDir dir;
    // The blocks a child mines are those of the plain reference run, so
    // every restart must land on the reference's coins at its height.
    KillAtRandomMoments(fs::path{dir.Path()}, /*kind=*/0, /*start=*/0, /*target=*/40, "mine",
                        /*early_kills=*/true);
}

TEST(ChainstateCrashTest, KilledWhileImportingABlockFile)
{
    TempLogDir dir;
    KillAtRandomMoments(fs::path{dir.Path()}, /*kind=*/0, /*start=*/0, /*target=*/40, "import",
                        /*early_kills=*/true);
}

TEST(ChainstateCrashTest, KilledWhilePruning)
{
    TempLogDir dir;
    // The children start just below the height from which manual pruning
    // has files to delete, and are killed while they prune.
    KillAtRandomMoments(fs::path{dir.Path()}, /*kind=*/1, /*start=*/MIN_BLOCKS_TO_KEEP + 5,
                        /*target=*/MIN_BLOCKS_TO_KEEP + 30);
}

TEST(ChainstateCrashTest, KilledBetweenTheIndexAndTheCoinsOfAPrune)
{
    TempLogDir dir;
    const fs::path base{fs::path{dir.Path()}};
    const fs::path datadir{base / "node"};
    constexpr int KIND{1};
    // Enough blocks that a prune up to the tip has whole files to delete.
    constexpr int BLOCKS{MIN_BLOCKS_TO_KEEP + 40};
    constexpr int LATER{5};
    const std::map<int, std::string> reference{
        Reference(base / "reference", KIND, BLOCKS + LATER, 0, datadir)};

    // The coins stand at the genesis block; the child connects the blocks
    // in memory only, then prunes, and is killed at the first write of the
    // coins that the prune's flush makes (the block index is written).
    const fs::path log{base / "prune.log"};
    const int pid{Spawn({"prune", fs::PathToUtf8(datadir), std::to_string(KIND), std::to_string(BLOCKS)},
                        crash_runs::ChildIo{.log = log, .fault = "kill-write:chainstate:0"})};
    EXPECT_EQ(compat::WaitForProcess(pid).exit_code, 128 + SIGKILL);
    const std::string text{ReadFileText(log)};
    EXPECT_NE(text.find("Prune (Manual): prune_height="), std::string::npos) << text;
    EXPECT_EQ(text.find("removed 0 blk/rev pairs"), std::string::npos) << text;

    // The restart loads and connects the chain again from the coins' best
    // block on, as a run without the kill has it.
    ASSERT_EQ(crash_runs::RunChild({"reindex", fs::PathToUtf8(datadir), std::to_string(KIND), "0"}), 0);
    const crash_runs::Checked after{Check(datadir, KIND)};
    EXPECT_EQ(after.height, BLOCKS);
    EXPECT_EQ(after.hash, reference.at(BLOCKS));

    // And prunes then.
    ASSERT_EQ(
        crash_runs::RunChild({"prune", fs::PathToUtf8(datadir), std::to_string(KIND), std::to_string(LATER)},
                             crash_runs::ChildIo{.log = log}),
        0);
    EXPECT_FALSE(fs::exists(datadir / "blocks" / "blk00000.dat"));
    const crash_runs::Checked later{Check(datadir, KIND)};
    EXPECT_EQ(later.height, BLOCKS + LATER);
    EXPECT_EQ(later.hash, reference.at(BLOCKS + LATER));
}

TEST(ChainstateCrashTest, EndingItselfAtRandomCoinsDatabaseWrites)
{
    TempLogDir dir;
    const fs::path datadir{fs::path{dir.Path()} / "node"};
    constexpr int TARGET{40};
    // Every round adds at most this many blocks, so that every round writes
    // (and may crash) until enough crashes have happened; the reference run
    // grows with the children.
    constexpr int STEP{10};
    crash_runs::ReferenceRun reference{fs::path{dir.Path()} / "reference", 0};
    int height{0};
    int crashes{0};
    for (int round = 0; round < 40 && (height < TARGET || crashes < 3); ++round) {
        reference.At(height + STEP);
        // One chance in ten per partial coins batch of at most 100 bytes;
        // the simulated crash ends the child with status 0.
        crash_runs::FollowedChild child{
            std::vector<std::string>{"run", fs::PathToUtf8(datadir), "0", std::to_string(STEP), "10", "100"}};
        ASSERT_EQ(child.Wait(), 0) << "round " << round;
        crashes += crash_runs::AnyLineHas(child.Lines(), "Simulating a crash. Goodbye.");
        const auto [reached, hash, recycle]{Check(datadir, 0)};
        ASSERT_GE(reached, height) << "the restart after round " << round << " lost flushed blocks";
        ASSERT_LE(reached, height + STEP) << "round " << round;
        EXPECT_EQ(hash, reference.At(reached)) << "height " << reached;
        height = reached;
    }
    EXPECT_GE(crashes, 3);
    EXPECT_GE(height, TARGET) << "the children did not get far enough";
}

TEST(ChainstateCrashTest, KilledWhileRebuildingTheRecycleIndex)
{
    TempLogDir dir;
    const fs::path base{fs::path{dir.Path()}};
    const fs::path datadir{base / "node"};
    constexpr int KIND{4};
    constexpr int HEIGHT{40};
    const std::map<int, std::string> reference{Reference(base / "reference", KIND, HEIGHT, HEIGHT, datadir)};
    ASSERT_EQ(Check(datadir, KIND).recycle_index, "clean");
    FastRandomContext rng;
    int resumed{0};
    int kills{0};
    const std::string rebuilt{"Rebuilt recycle height index from current UTXOs"};
    for (int round = 0; round < 8 || (resumed == 0 && round < 30); ++round) {
        // The child rebuilds the index over and over until it is killed:
        // after a few rebuilds and a little more, in the middle of another.
        // The kill is a power cut for the coins database: what it wrote
        // without syncing is lost.
        crash_runs::FollowedChild child{
            std::vector<std::string>{"rebuild", fs::PathToUtf8(datadir), std::to_string(KIND), "1000000"},
            crash_runs::ChildIo{.fault = "lose-unsynced:chainstate"}};
        ASSERT_TRUE(child.WaitForLine(rebuilt, 1 + static_cast<int>(rng.UniformBelow(4))));
        std::this_thread::sleep_for(std::chrono::microseconds{rng.UniformBelow(20000)});
        kills += child.Kill() == 128 + 9;
        // A rebuild cut short left its marker: the next load rebuilds.
        const fs::path log{base / "check.log"};
        const crash_runs::Checked checked{Check(datadir, KIND, log)};
        resumed += ReadFileText(log).find(rebuilt) != std::string::npos;
        EXPECT_EQ(checked.height, HEIGHT) << "round " << round;
        EXPECT_EQ(checked.hash, reference.at(HEIGHT)) << "round " << round;
        EXPECT_EQ(checked.recycle_index, "clean") << "round " << round;
    }
    EXPECT_GE(kills, 3);
    EXPECT_GE(resumed, 1) << "no kill landed inside a rebuild";
}

/** A small tmpfs of its own, unmounted at the end; skipped without the
 *  right to mount. */
class Tmpfs
{
public:
    explicit Tmpfs(const fs::path& dir) : m_dir{dir}
    {
        fs::create_directories(dir);
        const std::string cmd{"mount -t tmpfs -o size=80m tmpfs '" + fs::PathToUtf8(dir) + "' 2>/dev/null"};
        m_mounted = std::system(cmd.c_str()) == 0;
    }
    ~Tmpfs()
    {
        if (m_mounted) std::system(("umount '" + fs::PathToUtf8(m_dir) + "'").c_str());
    }
    bool Mounted() const { return m_mounted; }
    /** Fills the volume until `left` bytes remain free. */
    void FillLeaving(uint64_t left)
    {
        const uint64_t available{fs::space(m_dir).available};
        ASSERT_GT(available, left);
        std::ofstream ballast{m_dir / "ballast", std::ios::binary};
        const std::string chunk(1 << 16, 'x');
        for (uint64_t written = 0; written + chunk.size() <= available - left; written += chunk.size())
            ballast.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        ballast.close();
        ASSERT_TRUE(ballast);
    }
    void Empty() { fs::remove(m_dir / "ballast"); }

private:
    fs::path m_dir;
    bool m_mounted{false};
};

TEST(ChainstateDiskFullTest, StopsWithTheFatalErrorAndKeepsWhatWasFlushed)
{
    TempLogDir dir;
    const fs::path base{fs::path{dir.Path()}};
    Tmpfs volume{base / "volume"};
    if (!volume.Mounted()) GTEST_SKIP() << "no permission to mount a tmpfs";
    const fs::path datadir{base / "volume" / "node"};
    constexpr int KIND{2};
    const std::map<int, std::string> reference{Reference(base / "reference", KIND, 140)};

    int pid{Spawn({"run", fs::PathToUtf8(datadir), std::to_string(KIND), "20"})};
    ASSERT_EQ(compat::WaitForProcess(pid).exit_code, 0);
    const auto [flushed, flushed_hash, recycle]{Check(datadir, KIND)};
    ASSERT_EQ(flushed, 20);
    EXPECT_EQ(flushed_hash, reference.at(20));

    // Less than the 50 MiB the node keeps free: the next write must stop.
    volume.FillLeaving(uint64_t{40} << 20);
    const fs::path err_path{base / "child.err"};
    std::FILE* err{std::fopen(fs::PathToUtf8(err_path).c_str(), "w")};
    ASSERT_NE(err, nullptr);
    std::vector<std::string> argv{CHAINSTATE_CRASH_CHILD, "run", fs::PathToUtf8(datadir),
                                  std::to_string(KIND), "100"};
    const int log{crash_runs::OpenForChild(base / "child.log", /*append=*/true)};
    ASSERT_EQ(compat::SpawnProcess(argv, 0, log, fileno(err), pid), 0);
    close(log);
    const compat::WaitResult result{compat::WaitForProcess(pid)};
    std::fclose(err);
    EXPECT_EQ(result.exit_code, 1);
    std::ifstream err_in{err_path};
    const std::string text{std::istreambuf_iterator<char>{err_in}, std::istreambuf_iterator<char>{}};
    // The folder short of space is named: the blocks folder or the data
    // folder, both within the volume's node folder.
    EXPECT_NE(text.find("fatal: Disk space is too low! The folder " + fs::PathToUtf8(datadir)), std::string::npos)
        << text;
    EXPECT_NE(text.find(" has too little free space: free space there, or choose another folder."),
              std::string::npos)
        << text;

    volume.Empty();
    const auto [height, hash, recycle_after]{Check(datadir, KIND)};
    EXPECT_GE(height, flushed);
    ASSERT_TRUE(reference.contains(height));
    EXPECT_EQ(hash, reference.at(height));
}

} // namespace
