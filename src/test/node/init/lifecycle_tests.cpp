// The node's start-up and shutdown as a whole, in a real process (the
// lifecycle driver): loading, block import, the periodic tasks, the
// notification commands and the stop order, and restarts after SIGKILL at
// chosen points of loading, import and shutdown.
#include <compat/spawn.h>
#include <test/fixtures/log_capture.h>
#include <util/files/fs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The answer of an on_line callback to RunDriver after each line of output. NONE just keeps
// reading; TERM sends SIGTERM, which the driver turns into an orderly stop; KILL ends the process
// with no chance to clean up.
enum class Act { NONE, TERM, KILL };

// What one driver process left behind. Standard output and standard error share one pipe, so log
// lines and error messages both end up in lines, in the order they were written.
struct DriverRun
{
    // Stays -1 until the process has been waited for. A process ended by SIGKILL is expected to
    // show as 128 + 9 = 137.
    int exit_code{-1};
    std::vector<std::string> lines;
    // Time from sending SIGTERM to reading the "driver: exit" line. It stays zero if the callback
    // never asked for TERM or that line never came.
    Clock::duration term_to_exit{};

    bool Has(const std::string& text) const { return Find(text) != lines.size(); }
    // Returns the index of the first line at or after from that contains the text, or lines.size()
    // if there is none, so callers compare with the size to detect a miss.
    size_t Find(const std::string& text, size_t from = 0) const
    {
        for (size_t i = from; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) return i;
        }
        return lines.size();
    }
    std::string Dump() const
    {
        std::string text;
        for (const std::string& line : lines)
            text += line + "\n";
        return text;
    }
};

/** Runs the driver; `on_line` may ask to stop it (SIGTERM) or kill it;
 *  `kill_after` kills it that long after its start. */
DriverRun RunDriver(const std::vector<std::string>& options,
                    const std::function<Act(const std::string&)>& on_line = {},
                    std::optional<std::chrono::milliseconds> kill_after = std::nullopt)
{
    std::vector<std::string> args{LIFECYCLE_DRIVER};
    args.insert(args.end(), options.begin(), options.end());
    int out[2];
    EXPECT_TRUE(compat::CreatePipe(out));
    const int null_fd{open("/dev/null", O_RDWR | O_CLOEXEC)};
    int pid{-1};
    // Taken before the spawn, so kill_after also counts the time it takes to create the process.
    const Clock::time_point start{Clock::now()};
    EXPECT_EQ(compat::SpawnProcess(args, null_fd, out[1], out[1], pid), 0);
    // The parent has to drop its copy of the write end. While it is open, read() would never
    // report the end of the output and the loop below would not finish.
    close(out[1]);
    close(null_fd);
    DriverRun run;
    std::string pending;
    // Set with the first signal sent. From then on the callback is not asked again, so a run gets
    // at most one signal, while its output is still collected to the end.
    bool signalled{false};
    Clock::time_point term_time{};
    Clock::time_point exit_time{};
    const Clock::time_point give_up{start + 240s};
    while (true) {
        // Upper limit of one poll, so that the deadlines are looked at about ten times a second
        // even when the driver prints nothing.
        int timeout_ms{100};
        if (kill_after && !signalled) {
            const auto left{
                std::chrono::duration_cast<std::chrono::milliseconds>(start + *kill_after - Clock::now())};
            // The remaining time is cut to whole milliseconds. With a kill_after of 0 the kill
            // comes on the first pass, before any output has been read.
            if (left <= 0ms) {
                compat::KillProcess(pid);
                signalled = true;
            } else {
                // Shortens the last poll so the kill is not late: with 250 ms left the silent
                // polls last about 100, 100 and 50 ms.
                timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), 100));
            }
        }
        if (Clock::now() > give_up && !signalled) {
            ADD_FAILURE() << "driver did not end";
            compat::KillProcess(pid);
            signalled = true;
        }
        pollfd fd{out[0], POLLIN, 0};
        if (poll(&fd, 1, timeout_ms) <= 0) continue;
        char buffer[4096];
        const ssize_t got{read(out[0], buffer, sizeof(buffer))};
        // End of output comes when the last holder of the write end is gone, which includes
        // commands the driver started. The loop can therefore outlast the driver itself.
        if (got <= 0) break;
        // A read may stop in the middle of a line. "driver: ru" followed by "nning\n" becomes one
        // entry, because the unfinished tail waits here for its newline. A tail that never gets
        // one, as after a kill, is not added to lines.
        pending.append(buffer, static_cast<size_t>(got));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            run.lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
            // Commands the driver started may keep the pipe open after it
            // ended: its own last line marks its end.
            if (run.lines.back().find("driver: exit") != std::string::npos) exit_time = Clock::now();
            if (signalled || !on_line) continue;
            const Act act{on_line(run.lines.back())};
            if (act == Act::KILL) {
                compat::KillProcess(pid);
                signalled = true;
            } else if (act == Act::TERM) {
                // Taken before the signal goes out, so the measured stop cannot come out too
                // short.
                term_time = Clock::now();
                kill(pid, SIGTERM);
                signalled = true;
            }
        }
    }
    close(out[0]);
    run.exit_code = compat::WaitForProcess(pid).exit_code;
    // A default time point stands for "did not happen"; the difference is only taken when both
    // moments were seen.
    if (term_time != Clock::time_point{} && exit_time != Clock::time_point{})
        run.term_to_exit = exit_time - term_time;
    return run;
}

// Makes a callback that answers with act on every line containing the text. Only the first such
// answer has an effect, since RunDriver stops asking after a signal.
std::function<Act(const std::string&)> On(const std::string& text, Act act)
{
    return [text, act](const std::string& line) {
        return line.find(text) != std::string::npos ? act : Act::NONE;
    };
}

/** Stops the node once start-up is done and the import thread has ended
 *  (so that the mempool load has been tried). */
std::function<Act(const std::string&)> StopWhenSettled()
{
    // The two lines come from different threads and may arrive in either order, so each is
    // remembered until both were seen. The flags live in the returned function, so every run needs
    // a fresh one.
    return [running = false, imported = false](const std::string& line) mutable {
        running = running || line.find("driver: running") != std::string::npos;
        imported = imported || line.find("initload thread exit") != std::string::npos;
        return running && imported ? Act::TERM : Act::NONE;
    };
}

/** A chain of `blocks` regtest blocks in an importable file, and its tip. */
struct ChainFile
{
    fs::path path;
    std::string tip;
};

// Has the driver's mkchain command write the blocks and takes the tip hash from the last line it
// prints. The file name is fixed, so a second call with the same directory overwrites the first
// chain.
ChainFile MakeChainFile(const fs::path& dir, int blocks, bool recycle)
{
    ChainFile chain{dir / "chain.dat", {}};
    std::vector<std::string> args{"mkchain", fs::PathToUtf8(chain.path), std::to_string(blocks)};
    if (recycle) args.push_back("recycle");
    const DriverRun run{RunDriver(args)};
    EXPECT_EQ(run.exit_code, 0) << run.Dump();
    if (!run.lines.empty()) chain.tip = run.lines.back();
    // A 256-bit hash is 64 hex digits. An error message in the last line would fail here rather
    // than in a later comparison of tips.
    EXPECT_EQ(chain.tip.size(), 64u);
    return chain;
}

// Must be at least 30, because KillTest waits for the line of height 30. Without that line the
// first run would simply end normally, which KillAndRecover accepts.
constexpr int CHAIN_BLOCKS{60};

class LifecycleTest : public ::testing::Test
{
protected:
    // Puts the common options in front of the given ones. The recycle options follow m_recycle, so
    // UseChain has to come first: chain file and node must agree on that chain parameter.
    std::vector<std::string> Options(const std::vector<std::string>& more, const fs::path& datadir) const
    {
        std::vector<std::string> options{"-regtest", "-datadir=" + fs::PathToUtf8(datadir)};
        if (m_recycle) options.insert(options.end(), {"-test=recycle", "-recyclemode=index"});
        options.insert(options.end(), more.begin(), more.end());
        return options;
    }
    std::vector<std::string> Options(const std::vector<std::string>& more) const
    {
        return Options(more, DataDir());
    }
    fs::path DataDir() const { return m_dir.Path() / "node"; }
    fs::path NetDir() const { return DataDir() / "regtest"; }
    // Names the file made by UseChain, so it is only meaningful after that call.
    std::string Load() const { return "-loadblock=" + fs::PathToUtf8(m_chain.path); }

    void UseChain(bool recycle)
    {
        m_recycle = recycle;
        m_chain = MakeChainFile(m_dir.Path(), CHAIN_BLOCKS, recycle);
    }

    /** Starts without import, stops at once, and returns the tip line. */
    DriverRun CheckTip(const fs::path& datadir)
    {
        // No -loadblock is given, so the expected height and hash can only come from what earlier
        // runs stored in the data directory.
        const DriverRun run{RunDriver(Options({}, datadir), StopWhenSettled())};
        EXPECT_EQ(run.exit_code, 0) << run.Dump();
        EXPECT_TRUE(run.Has("driver: tip " + std::to_string(CHAIN_BLOCKS) + " " + m_chain.tip)) << run.Dump();
        return run;
    }

    TempLogDir m_dir;
    ChainFile m_chain;
    bool m_recycle{false};
};

TEST_F(LifecycleTest, ImportThenStopAfterBlockImport)
{
    UseChain(false);
    // The node asks for its own stop once the import is done, so no callback is needed to end the
    // run.
    const DriverRun first{RunDriver(Options({Load(), "-stopafterblockimport"}))};
    EXPECT_EQ(first.exit_code, 0) << first.Dump();
    EXPECT_TRUE(first.Has("Importing blocks file"));
    EXPECT_TRUE(first.Has("Stopping after block import"));
    // Neither the mempool load nor its dump happen.
    EXPECT_FALSE(first.Has("mempool file")) << first.Dump();
    EXPECT_FALSE(first.Has("Dumped mempool")) << first.Dump();
    EXPECT_FALSE(fs::exists(NetDir() / "mempool.dat"));
    EXPECT_NE(first.Find("Shutdown done"), first.lines.size());

    // The next start loads the (missing) mempool file, dumps it at the stop,
    // and the one after reads it back.
    const DriverRun second{CheckTip(DataDir())};
    EXPECT_TRUE(second.Has("Failed to open mempool file"));
    EXPECT_TRUE(second.Has("Dumped mempool"));
    EXPECT_TRUE(fs::exists(NetDir() / "mempool.dat"));
    const DriverRun third{CheckTip(DataDir())};
    EXPECT_TRUE(third.Has("Imported mempool transactions from file: 0 succeeded")) << third.Dump();

    // Without persistence the load is tried on an empty path and nothing is
    // written.
    fs::remove(NetDir() / "mempool.dat");
    const DriverRun fourth{RunDriver(Options({"-persistmempool=0"}), StopWhenSettled())};
    EXPECT_EQ(fourth.exit_code, 0);
    EXPECT_FALSE(fourth.Has("Dumped mempool"));
    EXPECT_FALSE(fs::exists(NetDir() / "mempool.dat"));
}

TEST_F(LifecycleTest, MempoolTransactionSurvivesARestart)
{
    // SubmitSpend takes the coinbase 99 below the tip: 110 - 99 = 11, which has 100 confirmations
    // in block 111. The usual 60 blocks would give height -39, hence a longer chain here.
    const ChainFile chain{MakeChainFile(m_dir.Path(), 110, false)};
    const std::vector<std::string> options{"-acceptnonstdtxn=1", "-loadblock=" + fs::PathToUtf8(chain.path)};
    ASSERT_EQ(setenv("LIFECYCLE_SPEND", "1", 1), 0);
    // The driver submits only after the mempool load has been tried, so the stop that follows this
    // line finds a loaded mempool to dump.
    const DriverRun first{RunDriver(Options(options), On("driver: submitted", Act::TERM))};
    // Comes before the assertions, which may leave the test early. The variable would otherwise be
    // inherited by later drivers, and the second run would submit a spend of its own.
    unsetenv("LIFECYCLE_SPEND");
    ASSERT_EQ(first.exit_code, 0) << first.Dump();
    ASSERT_TRUE(first.Has("driver: submitted Valid")) << first.Dump();
    EXPECT_TRUE(first.Has("Writing 1 mempool transactions to file"));
    const DriverRun second{RunDriver(Options(options), StopWhenSettled())};
    EXPECT_TRUE(second.Has("Imported mempool transactions from file: 1 succeeded")) << second.Dump();
}

TEST_F(LifecycleTest, CorruptionMarkerRebuildsAndGoes)
{
    UseChain(true);
    ASSERT_EQ(RunDriver(Options({Load(), "-stopafterblockimport"})).exit_code, 0);
    EXPECT_FALSE(fs::exists(NetDir() / "recycle-unclean"));
    {
        // An empty file is enough, since the driver's start only looks at whether the marker
        // exists. The temporary stream closes it at once, before the node starts.
        std::ofstream{NetDir() / "recycle-corrupt"};
    }
    // No -reindex is passed: the marker alone has to trigger the rebuild, and the blocks come from
    // the node's own block files.
    const DriverRun rebuild{RunDriver(Options({}), StopWhenSettled())};
    EXPECT_EQ(rebuild.exit_code, 0) << rebuild.Dump();
    EXPECT_TRUE(
        rebuild.Has("Recycle corruption detected: rebuilding block index and chainstate from blocks"));
    EXPECT_TRUE(rebuild.Has("Reindexing finished"));
    EXPECT_FALSE(fs::exists(NetDir() / "recycle-corrupt"));
    EXPECT_FALSE(fs::exists(NetDir() / "recycle-unclean"));
    CheckTip(DataDir());
}

TEST_F(LifecycleTest, StopOrder)
{
    UseChain(true);
    ASSERT_EQ(RunDriver(Options({Load(), "-stopafterblockimport"})).exit_code, 0);
    const DriverRun run{RunDriver(Options({"-shutdownnotify=echo shutdown command ran"}), StopWhenSettled())};
    ASSERT_EQ(run.exit_code, 0) << run.Dump();
    // Each search begins at the line where the previous step was found, which is what enforces the
    // order. After a missing step it equals the number of lines, so the later steps fail as well.
    size_t at{0};
    for (const char* step : {"shutdown command ran", "Shutdown in progress...", "recyclecheck thread exit",
                             "scheduler thread exit", "Dumped mempool", "Shutdown done", "driver: exit 0"}) {
        const size_t next{run.Find(step, at)};
        EXPECT_LT(next, run.lines.size()) << step << " missing or out of order\n" << run.Dump();
        at = next;
    }
    EXPECT_FALSE(fs::exists(NetDir() / "recycle-unclean"));
}

TEST_F(LifecycleTest, StopAfterAFailedStart)
{
    UseChain(true);
    // A directory sits where the node wants to write its session marker file, so recording the
    // session fails and the load ends as incompatible.
    fs::create_directories(NetDir() / "recycle-unclean");
    const DriverRun run{RunDriver(Options({}))};
    EXPECT_EQ(run.exit_code, 1);
    size_t at{0};
    for (const char* step :
         {"driver: load incompatible Cannot record recycle session", "Shutdown in progress...",
          "scheduler thread exit", "Shutdown done", "driver: exit 1"}) {
        const size_t next{run.Find(step, at)};
        EXPECT_LT(next, run.lines.size()) << step << "\n" << run.Dump();
        at = next;
    }
    // A failed load leaves the start-up before the import thread is created, yet the scheduler,
    // already running by then, must still be stopped.
    EXPECT_FALSE(run.Has("initload thread start"));
}

TEST_F(LifecycleTest, BlockNotifyGetsEachNewTipHash)
{
    // The first 50 blocks are imported at start-up; the last 10 arrive once
    // the node runs, as from a peer.
    const fs::path file{m_dir.Path() / "split.dat"};
    // Blocks 1 to 50 go to split.dat and 51 to 60 to split.dat.rest; the line printed last is the
    // hash of block 60.
    const DriverRun made{RunDriver({"mkchain", fs::PathToUtf8(file), "60", "split=50"})};
    ASSERT_EQ(made.exit_code, 0) << made.Dump();
    const std::string tip{made.lines.back()};
    const fs::path tips{m_dir.Path() / "tips"};
    // The append redirection lets commands that overlap each add their own line to the one file.
    const std::vector<std::string> options{"-loadblock=" + fs::PathToUtf8(file),
                                           "-blocknotify=echo %s >> '" + fs::PathToUtf8(tips) + "'"};
    ASSERT_EQ(setenv("LIFECYCLE_FEED", (fs::PathToUtf8(file) + ".rest").c_str(), 1), 0);
    // An old chain counts as the initial download unless the tip age limit
    // is lifted; blocks of the download and of the import are not announced.
    std::vector<std::string> lifted{options};
    lifted.push_back("-maxtipage=2000000000");
    const DriverRun run{RunDriver(Options(lifted), On("driver: fed", Act::TERM))};
    // A data directory of its own makes this run import and feed the same blocks from scratch. It
    // shares the tips file, so any announcement it made would show up there.
    const DriverRun quiet{RunDriver(Options(options, m_dir.Path() / "quiet"), On("driver: fed", Act::TERM))};
    unsetenv("LIFECYCLE_FEED");
    ASSERT_EQ(run.exit_code, 0) << run.Dump();
    ASSERT_TRUE(run.Has("driver: fed")) << run.Dump();
    std::vector<std::string> hashes;
    std::string text{ReadFileText(tips)};
    for (size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1))
        hashes.push_back(text.substr(0, end));
    // Commands of successive tips run at the same time: any order.
    EXPECT_EQ(hashes.size(), 10u) << text;
    EXPECT_NE(std::find(hashes.begin(), hashes.end(), tip), hashes.end());
    for (const std::string& hash : hashes) {
        EXPECT_EQ(hash.size(), 64u);
        EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << hash;
    }
    std::sort(hashes.begin(), hashes.end());
    // After sorting, equal hashes would be neighbours, so this shows that no tip was announced
    // twice.
    EXPECT_EQ(std::adjacent_find(hashes.begin(), hashes.end()), hashes.end());

    ASSERT_EQ(quiet.exit_code, 0) << quiet.Dump();
    EXPECT_TRUE(quiet.Has("driver: fed")) << quiet.Dump();
    // Still the ten lines of the first run, each 64 digits and a newline: 650 bytes. The quiet run
    // added nothing.
    EXPECT_EQ(ReadFileText(tips).size(), 10u * 65u);
}

TEST_F(LifecycleTest, RunningCommandsDelayTheStopOnlyUpToTheBound)
{
    UseChain(false);
    const DriverRun run{
        RunDriver(Options({"-startupnotify=sleep 15", "-shutdownnotify=sleep 15"}), StopWhenSettled())};
    EXPECT_EQ(run.exit_code, 0) << run.Dump();
    EXPECT_TRUE(run.Has("Notification commands still running at shutdown: 1")) << run.Dump();
    // Each of the two waits is bounded by 5 s.
    EXPECT_GE(run.term_to_exit, 9s);
    // Two full waits take about 10 s. Staying under 14 s shows that the stop did not sit out a 15
    // s sleep.
    EXPECT_LT(run.term_to_exit, 14s);
}

TEST_F(LifecycleTest, StopForLackOfDiskSpaceIsAFailure)
{
    const DriverRun roomy{RunDriver({"disktask", fs::PathToUtf8(m_dir.Path())})};
    EXPECT_EQ(roomy.exit_code, 0) << roomy.Dump();
    EXPECT_FALSE(roomy.Has("driver: shutdown requested"));

    // A volume with less free space than the task asks for: a small tmpfs in
    // a mount namespace of our own.
    if (std::system("unshare -rm true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "user namespaces are refused here";
    const fs::path mount{m_dir.Path() / "small"};
    fs::create_directories(mount);
    // The exec replaces the shell with the driver, so the exit status seen at the end is the
    // driver's own. The mount exists only inside the new namespace and goes away with it.
    const std::string script{"mount -t tmpfs -o size=60m tmpfs '" + fs::PathToUtf8(mount) + "' && exec '" +
                             std::string{LIFECYCLE_DRIVER} + "' disktask '" + fs::PathToUtf8(mount) + "'"};
    // Started by hand because RunDriver always runs the driver itself as the program, while here
    // unshare has to come first.
    std::vector<std::string> args{"unshare", "-rm", "sh", "-c", script};
    int out[2];
    ASSERT_TRUE(compat::CreatePipe(out));
    int pid{-1};
    ASSERT_EQ(compat::SpawnProcess(args, STDIN_FILENO, out[1], out[1], pid), 0);
    close(out[1]);
    std::string text;
    char buffer[4096];
    // Reads to the end before waiting for the process, so a full pipe cannot block the driver.
    for (ssize_t got; (got = read(out[0], buffer, sizeof(buffer))) > 0;)
        text.append(buffer, static_cast<size_t>(got));
    close(out[0]);
    EXPECT_EQ(compat::WaitForProcess(pid).exit_code, 1) << text;
    EXPECT_NE(text.find("Shutting down due to lack of disk space!"), std::string::npos) << text;
    EXPECT_NE(text.find("driver: shutdown requested"), std::string::npos) << text;
}

/** Kills a first start, restarts it with the same options until it ends
 *  normally, and checks the tip. */
class KillTest : public LifecycleTest
{
protected:
    // The name also becomes the data directory, so names must differ within a test for each kill
    // to hit a node that starts from nothing.
    void KillAndRecover(const std::string& name, const std::function<Act(const std::string&)>& on_line,
                        std::optional<std::chrono::milliseconds> kill_after)
    {
        SCOPED_TRACE(name);
        const fs::path datadir{m_dir.Path() / name};
        // The restart imports the same file again, which supplies whatever blocks the killed run
        // had not stored.
        const std::vector<std::string> options{Options({Load(), "-stopafterblockimport"}, datadir)};
        const DriverRun killed{RunDriver(options, on_line, kill_after)};
        // A kill at the very end may come after the process has ended.
        EXPECT_TRUE(killed.exit_code == 128 + SIGKILL || killed.exit_code == 0) << killed.Dump();
        const DriverRun restart{RunDriver(options)};
        EXPECT_EQ(restart.exit_code, 0) << restart.Dump();
        EXPECT_TRUE(restart.Has("driver: load ok")) << restart.Dump();
        // A third start, now without the import file, shows that the recovered chain really is on
        // disk.
        CheckTip(datadir);
    }
};

TEST_F(KillTest, AtMarkersOfLoadingImportAndShutdown)
{
    UseChain(true);
    for (const char* marker : {"Opened LevelDB successfully", "Initializing chainstate", "regtest/chainstate",
                               "Block index and chainstate loaded", "Importing blocks file", "height=30 ",
                               "Shutdown in progress...", "scheduler thread exit", "Shutdown done"}) {
        // The kill is sent when the test reads the marker, so the driver may have run a little
        // past that point.
        KillAndRecover(marker, On(marker, Act::KILL), std::nullopt);
    }
}

TEST_F(KillTest, EarlyInAFirstStart)
{
    UseChain(true);
    // At the shortest delays the node may not have created its data directory yet; the restart is
    // then simply a first start.
    for (const int ms : {0, 5, 10, 20, 30, 40, 50}) {
        KillAndRecover("after-" + std::to_string(ms) + "ms", {}, std::chrono::milliseconds{ms});
    }
}

} // namespace
