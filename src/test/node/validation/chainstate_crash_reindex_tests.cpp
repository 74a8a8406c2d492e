// Crash safety of a reindex with a real child process: the child rebuilds
// the block index from the block files of a crash-free run and connects the
// chain again; it is killed while it reads a block file, right after the
// rebuilt index was written, or at random moments, or meets a block file
// it cannot open or an index write that fails. Every restart must resume
// or finish the reindex and end at the crash-free run's tip with its UTXO
// set.
//
// The killed children run with the block index database's unsynced log
// writes held back (the io fault library's lose-unsynced), so a kill there
// is a power cut for that database: only what the node synced survives.
#include <compat/spawn.h>
#include <test/fixtures/chainstate_crash_runs.h>
#include <test/fixtures/log_capture.h>
#include <util/random/random.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace crash_runs;

//! Large blocks in small block files: the reindex goes through several.
constexpr int KIND{3};
constexpr int HEIGHT{60};
const std::string POWER_CUT{"lose-unsynced:blocks/index"};
const std::string FILE_LINE{"Reindexing block file"};
const std::string FINISHED_LINE{"Reindexing finished"};

class ReindexCrashTest : public ::testing::Test
{
protected:
    ReindexCrashTest()
    {
        m_reference = Reference(m_base / "reference", KIND, HEIGHT);
        fs::copy(m_base / "reference", m_node, fs::copy_options::recursive);
        while (fs::exists(m_node / "blocks" / BlockFileName(m_files)))
            ++m_files;
    }

    static std::string BlockFileName(int n)
    {
        char name[32];
        std::snprintf(name, sizeof(name), "blk%05d.dat", n);
        return name;
    }

    std::vector<std::string> Args(bool wipe, std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> args{"reindex", fs::PathToUtf8(m_node), std::to_string(KIND),
                                      wipe ? "1" : "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    /** The data directory holds the whole reference chain. */
    void ExpectReferenceTip(const std::string& what)
    {
        const Checked checked{Check(m_node, KIND)};
        EXPECT_EQ(checked.height, HEIGHT) << what;
        ASSERT_TRUE(m_reference.contains(HEIGHT));
        EXPECT_EQ(checked.hash, m_reference.at(HEIGHT)) << what;
    }

    /** A restart that must finish by itself; its log. */
    std::vector<std::string> Restart(const std::string& what)
    {
        FollowedChild child{Args(/*wipe=*/false)};
        EXPECT_EQ(child.Wait(), 0) << what;
        return child.Lines();
    }

    TempLogDir m_dir;
    fs::path m_base{m_dir.Path()};
    fs::path m_node{m_base / "node"};
    std::map<int, std::string> m_reference;
    int m_files{0};
    FastRandomContext m_rng;
};

TEST_F(ReindexCrashTest, AnUninterruptedReindexRebuildsTheSameChain)
{
    ASSERT_GE(m_files, 3) << "the reference run should fill several block files";
    FollowedChild child{Args(/*wipe=*/true)};
    ASSERT_EQ(child.Wait(), 0);
    for (int n = 0; n < m_files; ++n) {
        EXPECT_TRUE(AnyLineHas(child.Lines(), "Reindexing block file " + BlockFileName(n) + " (" +
                                                  std::to_string(n * 100 / m_files) + "% complete)..."))
            << n;
    }
    EXPECT_TRUE(AnyLineHas(child.Lines(), FINISHED_LINE));
    ExpectReferenceTip("after the reindex");
    // Nothing is pending any more: a restart does not reindex.
    EXPECT_FALSE(AnyLineHas(Restart("restart"), FILE_LINE));
}

TEST_F(ReindexCrashTest, KilledWhileReadingABlockFileResumesFromTheFirstFile)
{
    for (int round = 0; round < 4; ++round) {
        // The child stops once it has read a random block, inside the read
        // of the block file that holds it: the kill lands there however far
        // the child could run before the parent reads its log.
        const int height{1 + static_cast<int>(m_rng.UniformBelow(static_cast<uint64_t>(HEIGHT)))};
        FollowedChild child{Args(/*wipe=*/true, {crash_harness::PAUSE_AT_HEADER + std::to_string(height)}),
                            ChildIo{.fault = POWER_CUT}};
        ASSERT_TRUE(child.WaitForLine(crash_harness::PAUSED)) << "round " << round;
        child.Kill();
        EXPECT_TRUE(AnyLineHas(child.Lines(), FILE_LINE)) << "round " << round;
        EXPECT_FALSE(AnyLineHas(child.Lines(), FINISHED_LINE)) << "round " << round;
        // The flag was synced before the index was wiped of its old
        // content: the restart knows the reindex is unfinished.
        const std::vector<std::string> restart{Restart("round " + std::to_string(round))};
        EXPECT_TRUE(AnyLineHas(restart, FILE_LINE + " " + BlockFileName(0))) << "round " << round;
        EXPECT_TRUE(AnyLineHas(restart, FINISHED_LINE)) << "round " << round;
        ExpectReferenceTip("round " + std::to_string(round));
    }
}

TEST_F(ReindexCrashTest, KilledRightAfterTheReindexFinishedDoesNotReindexAgain)
{
    for (int round = 0; round < 3; ++round) {
        FollowedChild child{Args(/*wipe=*/true), ChildIo{.fault = POWER_CUT}};
        ASSERT_TRUE(child.WaitForLine(FINISHED_LINE)) << "round " << round;
        child.Kill();
        // The rebuilt index and the erased flag reached the disk in one
        // synced batch: the restart only connects the chain.
        const std::vector<std::string> restart{Restart("round " + std::to_string(round))};
        EXPECT_FALSE(AnyLineHas(restart, FILE_LINE)) << "round " << round;
        ExpectReferenceTip("round " + std::to_string(round));
    }
}

TEST_F(ReindexCrashTest, KilledAtRandomMoments)
{
    const auto start{std::chrono::steady_clock::now()};
    ASSERT_EQ(RunChild(Args(/*wipe=*/true)), 0);
    const auto life{
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
    ExpectReferenceTip("after a whole reindex");
    // Kills land below this bound. The first run's life is only a guess at
    // a reindex's: on a machine whose load falls, it can be many times
    // longer than the later ones, and every child would finish before its
    // kill. So each child that does halves the bound, and the rounds go on
    // (to a cap that only bounds a failure) until three kills landed.
    int64_t bound{std::max<int64_t>(life.count(), 50)};
    int kills{0};
    for (int round = 0; round < 6 || (kills < 3 && round < 40); ++round) {
        // The first child starts the reindex; half of the rounds also kill
        // the first restart, which resumes it.
        bool requested{false};
        for (int child_no = 0; child_no < (round % 2 == 0 ? 2 : 1); ++child_no) {
            // A child killed before its wipes were done may leave the
            // request unrecorded, or a database half deleted: the next
            // start asks for the reindex again, as the operator would.
            FollowedChild child{Args(/*wipe=*/!requested), ChildIo{.fault = POWER_CUT}};
            std::this_thread::sleep_for(std::chrono::milliseconds{m_rng.UniformBelow(static_cast<uint64_t>(bound))});
            if (child.Kill() == 128 + 9) {
                ++kills;
            } else {
                bound = std::max<int64_t>(bound / 2, 50);
            }
            requested = requested || AnyLineHas(child.Lines(), crash_harness::LOADED);
        }
        if (requested) {
            Restart("round " + std::to_string(round));
        } else {
            FollowedChild again{Args(/*wipe=*/true)};
            EXPECT_EQ(again.Wait(), 0) << "round " << round;
        }
        ExpectReferenceTip("round " + std::to_string(round));
    }
    EXPECT_GE(kills, 3);
}

TEST_F(ReindexCrashTest, ABlockFileThatCannotBeOpenedStopsTheNodeAndKeepsTheReindexPending)
{
    ASSERT_GE(m_files, 2);
    const fs::path err{m_base / "child.err"};
    FollowedChild child{Args(/*wipe=*/true), ChildIo{.err = err, .fault = "fail-open:" + BlockFileName(1)}};
    EXPECT_EQ(child.Wait(), 1);
    const std::string text{ReadFileText(err)};
    EXPECT_NE(text.find(FatalText("Failed to open block file ")), std::string::npos) << text;
    EXPECT_NE(text.find(BlockFileName(1) + " for reindexing"), std::string::npos) << text;
    EXPECT_TRUE(AnyLineHas(child.Lines(), FILE_LINE + " " + BlockFileName(0)));
    EXPECT_FALSE(AnyLineHas(child.Lines(), FINISHED_LINE));

    // Once the file can be read again, the next start reindexes it all.
    const std::vector<std::string> restart{Restart("restart")};
    EXPECT_TRUE(AnyLineHas(restart, FILE_LINE + " " + BlockFileName(1)));
    EXPECT_TRUE(AnyLineHas(restart, FINISHED_LINE));
    ExpectReferenceTip("after the restart");
}

TEST_F(ReindexCrashTest, AFailingWriteOfTheRebuiltIndexStopsTheNodeAndKeepsTheReindexPending)
{
    const fs::path err{m_base / "child.err"};
    FollowedChild child{Args(/*wipe=*/true),
                        ChildIo{.err = err, .fault = "fail-write:blocks/index:0:ENOSPC"}};
    EXPECT_EQ(child.Wait(), 1);
    const std::string text{ReadFileText(err)};
    EXPECT_NE(text.find(FatalText("System error while flushing: ")), std::string::npos) << text;
    EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
    EXPECT_FALSE(AnyLineHas(child.Lines(), FINISHED_LINE));

    const std::vector<std::string> restart{Restart("restart")};
    EXPECT_TRUE(AnyLineHas(restart, FILE_LINE + " " + BlockFileName(0)));
    ExpectReferenceTip("after the restart");
}

TEST_F(ReindexCrashTest, EndingItselfAtRandomCoinsWritesWhileConnectingTheReindexedChain)
{
    // One chance in twenty per partial coins batch of at most 100 bytes.
    const std::vector<std::string> crash{"20", "100"};
    int crashes{0};
    bool done{false};
    bool wipe{true};
    for (int round = 0; round < 60 && !(done && crashes >= 1); ++round) {
        FollowedChild child{Args(wipe, crash)};
        ASSERT_EQ(child.Wait(), 0) << "round " << round;
        const bool crashed{AnyLineHas(child.Lines(), "Simulating a crash. Goodbye.")};
        crashes += crashed;
        done = !crashed;
        // A child that crashed leaves a reindex for the next one to resume.
        // One that got through without a crash leaves nothing to write: the
        // next one starts the reindex again, until a crash has happened.
        wipe = done;
    }
    EXPECT_TRUE(done) << "every child ended itself";
    EXPECT_GE(crashes, 1);
    ExpectReferenceTip("after the crashes");
}

} // namespace
