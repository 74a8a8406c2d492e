// Crash safety of a whole chainstate with a real child process: the child
// accepts and connects blocks, flushes and (in prune mode) prunes, and is
// killed by SIGKILL at random moments. Every restart must load, verify all
// blocks at level 4 and hold exactly the UTXO set of a crash-free run at
// the same height.
#include <node/validation/chainstate.h>

#include <common/chainparams/chainparams.h>
#include <compat/spawn.h>
#include <node/blockstorage/blockmanager_opts.h>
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

#ifndef CHAINSTATE_CRASH_CHILD
#error "the build names the chainstate crash child program"
#endif

namespace {

int Spawn(const std::vector<std::string>& args)
{
    int pid{-1};
    std::vector<std::string> argv{CHAINSTATE_CRASH_CHILD};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(compat::SpawnProcess(argv, 0, 1, 2, pid), 0);
    return pid;
}

/** Runs the check mode; (height, UTXO hash text). */
std::pair<int, std::string> Check(const fs::path& datadir, int kind)
{
    const int pid{Spawn({"check", fs::PathToUtf8(datadir), std::to_string(kind)})};
    EXPECT_EQ(compat::WaitForProcess(pid).exit_code, 0);
    std::ifstream in{datadir / "check.txt"};
    int height{-1};
    std::string hash;
    in >> height >> hash;
    return {height, hash};
}

/** The UTXO hash after each height of a crash-free run. With a seed
 *  directory, a copy of the run's data directory at `seed_height` is left
 *  there for the children to start from; with an import file, the run's
 *  blocks are written there as an external block file. */
std::map<int, std::string> Reference(const fs::path& datadir, int kind, int blocks, int seed_height = -1,
                                     const fs::path& seed_dir = {}, const fs::path& import_file = {})
{
    const auto params{CChainParams::MakeRegTest({})};
    test_chainstate::Node node{datadir, *params, test_chainstate::CrashNodeSettings(kind)};
    EXPECT_EQ(std::get<0>(node.Load(0)), node::ChainstateLoadStatus::OK);
    std::map<int, std::string> hashes;
    for (int h = 0; h <= blocks; ++h) {
        if (h > 0) node.Extend(1);
        MainLock lock{cs_main};
        node.Current().ForceFlushStateToDisk(false);
        hashes[h] = node.UtxoHash().HexText();
        if (h == seed_height) {
            node.Close();
            fs::copy(datadir, seed_dir, fs::copy_options::recursive);
            node.Open();
            EXPECT_EQ(std::get<0>(node.Load(0)), node::ChainstateLoadStatus::OK);
        }
    }
    if (!import_file.empty()) {
        std::vector<CBlock> chain(static_cast<size_t>(blocks));
        MainLock lock{cs_main};
        for (int h = 1; h <= blocks; ++h)
            EXPECT_TRUE(node.blockman->ReadBlock(chain[h - 1], *node.Current().m_chain[h]));
        test_blocks::WriteFramed(import_file, chain, *params);
    }
    return hashes;
}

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
        const auto [reached, hash]{Check(datadir, kind)};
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
    const auto [flushed, flushed_hash]{Check(datadir, KIND)};
    ASSERT_EQ(flushed, 20);
    EXPECT_EQ(flushed_hash, reference.at(20));

    // Less than the 50 MiB the node keeps free: the next write must stop.
    volume.FillLeaving(uint64_t{40} << 20);
    const fs::path err_path{base / "child.err"};
    std::FILE* err{std::fopen(fs::PathToUtf8(err_path).c_str(), "w")};
    ASSERT_NE(err, nullptr);
    std::vector<std::string> argv{CHAINSTATE_CRASH_CHILD, "run", fs::PathToUtf8(datadir),
                                  std::to_string(KIND), "100"};
    ASSERT_EQ(compat::SpawnProcess(argv, 0, 1, fileno(err), pid), 0);
    const compat::WaitResult result{compat::WaitForProcess(pid)};
    std::fclose(err);
    EXPECT_EQ(result.exit_code, 1);
    std::ifstream err_in{err_path};
    const std::string text{std::istreambuf_iterator<char>{err_in}, std::istreambuf_iterator<char>{}};
    EXPECT_NE(text.find("fatal: Disk space is too low!"), std::string::npos) << text;

    volume.Empty();
    const auto [height, hash]{Check(datadir, KIND)};
    EXPECT_GE(height, flushed);
    ASSERT_TRUE(reference.contains(height));
    EXPECT_EQ(hash, reference.at(height));
}

} // namespace
