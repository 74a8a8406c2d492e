#include <node/init/startup_checks.h>

#include <common/chainparams/chainparamsbase.h>
#include <common/options/args.h>
#include <node/init/kernel_context.h>
#include <node/init/pidfile.h>
#include <node/kernel/ui_interface.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/signing_context.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

//! Runs `body` in a forked child and returns its exit status.
template<typename F> int InChild(F body)
{
    const pid_t pid{fork()};
    if (pid == 0) _exit(body());
    int status{0};
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(KernelContext, SetUpRunsOncePerProcess)
{
    // In a fresh child, so that no earlier context of this binary counts.
    const int lines{InChild([] {
        LogCapture log;
        kernel::Context first;
        kernel::Context second;
        const auto all{log.Lines()};
        return static_cast<int>(std::count_if(all.begin(), all.end(), [](const std::string& line) {
            return line.starts_with("Using the '") && line.ends_with("' SHA256 implementation\n");
        }));
    })};
    EXPECT_EQ(lines, 1);
    kernel::Context context;
    EXPECT_TRUE(kernel::SanityChecks(context));
}

// The data directory of one test in the process-wide options, on regtest,
// with the init errors collected.
class DataDirGuards : public ::testing::Test
{
protected:
    DataDirGuards()
    {
        test::EnsureSigningContext();
        SelectBaseChainParams(ChainType::Regtest);
        gArgs.ForceSetOption("-datadir", fs::PathToUtf8(m_dir.Path()));
        gArgs.ResetDataDirCache();
        stdfs::create_directories(gArgs.GetNetworkDataDir());
        m_errors_slot = g_ui_signals.ThreadSafeMessageBox.attach_slot(
            [this](const bilingual_str& message, unsigned int) { m_errors.push_back(message.untranslated); });
    }
    ~DataDirGuards() override
    {
        m_errors_slot.disconnect();
        util::ReleaseAllDirectoryLocks();
        gArgs.ResetDataDirCache();
    }

    std::string NetDir() const { return fs::PathToUtf8(gArgs.GetNetworkDataDir()); }

    TempLogDir m_dir;
    std::vector<std::string> m_errors;
    kzqsignals::connection m_errors_slot;
};

TEST_F(DataDirGuards, SanityChecksProbeTheLocksWithoutKeepingThem)
{
    kernel::Context context;
    ASSERT_TRUE(RunStartupSanityChecks(context));
    EXPECT_TRUE(m_errors.empty());
    // Only probed: another process can still take the lock.
    EXPECT_EQ(InChild([] { return AcquireDataDirectoryLocks() ? 0 : 1; }), 0);
    EXPECT_TRUE(stdfs::exists(gArgs.GetNetworkDataDir() / ".lock"));
    EXPECT_TRUE(stdfs::exists(gArgs.GetBlocksDir() / ".lock"));
}

TEST_F(DataDirGuards, ASecondProcessIsRefusedAtTheNetworkDirectory)
{
    // The holder takes the locks after the fork, so they are its own and
    // not shared with this process.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder{fork()};
    if (holder == 0) {
        const char result{AcquireDataDirectoryLocks() ? '1' : '0'};
        if (write(ready[1], &result, 1) != 1) _exit(2);
        pause();
        _exit(0);
    }
    char result{0};
    ASSERT_EQ(read(ready[0], &result, 1), 1);
    ASSERT_EQ(result, '1');

    kernel::Context context;
    EXPECT_FALSE(RunStartupSanityChecks(context));
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(m_errors, std::vector<std::string>{"Cannot obtain a lock on directory " + NetDir() +
                                                 ". Vornalith is probably already running."});
    // Once the holder is gone the lock is free again.
    EXPECT_TRUE(AcquireDataDirectoryLocks());
}

TEST_F(DataDirGuards, AnUnwritableLockFileAsksForPermissions)
{
    // A folder where the lock file belongs cannot be opened for writing,
    // whoever runs the test (permission bits do not bind the superuser).
    stdfs::create_directory(gArgs.GetNetworkDataDir() / ".lock");
    EXPECT_FALSE(AcquireDataDirectoryLocks());
    EXPECT_EQ(m_errors,
              std::vector<std::string>{"Cannot write to directory '" + NetDir() + "'; check permissions."});
}

class PidFileTest : public DataDirGuards
{
protected:
    bool Parse(const std::vector<std::string>& words)
    {
        std::vector<std::string> all{"-datadir=" + fs::PathToUtf8(m_dir.Path()), "-regtest"};
        all.insert(all.end(), words.begin(), words.end());
        m_args.AddArg("-datadir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        m_args.AddArg("-regtest", "", ArgsManager::ANY_VALUE, OptionsCategory::CHAIN_SELECTION);
        m_args.AddArg("-pid=<file>", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        std::string error;
        return m_args.Parse(all, error);
    }
    TestArgsManager m_args;
};

TEST_F(PidFileTest, WrittenUnderTheNetworkDirectoryAndRemovedByItsWriter)
{
    ASSERT_TRUE(Parse({"-pid=node.pid"}));
    const fs::path path{GetPidFile(m_args)};
    EXPECT_EQ(path, m_dir.Path() / "regtest" / "node.pid");
    // A file left by a crashed run is replaced: its PID file, or an empty
    // one, as a run killed between creating the file and writing it leaves.
    for (const char* left : {"999999999\n", ""}) {
        WriteTextFile(path.parent_path(), "node.pid", left);
        ASSERT_TRUE(CreatePidFile(m_args)) << "left: '" << left << "'";
        EXPECT_EQ(ReadFileText(path), std::to_string(getpid()) + "\n");
        RemovePidFile(m_args);
        EXPECT_FALSE(stdfs::exists(path));
    }
}

//! The identity and bytes of a file, to show it untouched.
struct Untouched
{
    explicit Untouched(const fs::path& path) : m_path{path}, m_text{ReadFileText(path)}
    {
        struct stat st
        {
        };
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        m_inode = st.st_ino;
    }
    bool Holds() const
    {
        struct stat st
        {
        };
        return stat(m_path.c_str(), &st) == 0 && st.st_ino == m_inode && ReadFileText(m_path) == m_text;
    }
    fs::path m_path;
    std::string m_text;
    ino_t m_inode{0};
};

std::string Refusal(const fs::path& path, const std::string& what)
{
    return "The file '" + fs::PathToUtf8(path) + "' is not a PID file this node wrote (" + what +
           ") and won't be replaced; remove it or choose another path with -pid.";
}

TEST_F(PidFileTest, AUsersFileAtThePathIsNeitherWrittenNorRemoved)
{
    const fs::path notes{m_dir.Path() / "notes"};
    ASSERT_TRUE(Parse({"-pid=" + fs::PathToUtf8(notes)}));
    // Anything but a decimal number and a line end is the user's: a
    // number with more after it, without its line end, with a leading
    // zero, with a blank, text.
    for (const char* text : {"999999999\nleftover\n", "12345", "0123\n", " 123\n", "my notes\n"}) {
        WriteTextFile(notes.parent_path(), "notes", text);
        const Untouched kept{notes};
        m_errors.clear();
        EXPECT_FALSE(CreatePidFile(m_args));
        EXPECT_EQ(m_errors, std::vector<std::string>{Refusal(notes, "a file of other content")});
        // The shutdown leaves it too, whatever an earlier start of this
        // process wrote.
        RemovePidFile(m_args);
        EXPECT_TRUE(kept.Holds());
    }
}

TEST_F(PidFileTest, ThePidFileOfARunningProcessIsKept)
{
    // In the network's folder, but not its default name.
    const fs::path path{m_dir.Path() / "regtest" / "node.pid"};
    ASSERT_TRUE(Parse({"-pid=node.pid"}));
    // Another program's, or another node's started with the same -pid: the
    // first process of the system, the one that started this test, a child
    // still running.
    const pid_t child{fork()};
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    for (const uint64_t pid : {uint64_t{1}, static_cast<uint64_t>(getppid()), static_cast<uint64_t>(child)}) {
        WriteTextFile(path.parent_path(), "node.pid", std::to_string(pid) + "\n");
        const Untouched kept{path};
        m_errors.clear();
        EXPECT_FALSE(CreatePidFile(m_args)) << pid;
        const std::string id{std::to_string(pid)};
        EXPECT_EQ(m_errors, std::vector<std::string>{
                                "The file '" + fs::PathToUtf8(path) + "' names the running process " + id +
                                ", so it is not a PID file an earlier run left, and won't "
                                "be replaced; stop that process or choose another path "
                                "with -pid (remove the file only if process " +
                                id + " does not use it)."});
        RemovePidFile(m_args);
        EXPECT_TRUE(kept.Holds());
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // Once that process is gone, its file is one left behind; and a file
    // naming this very process (a restart that got the same number) was
    // left by an earlier run.
    for (const uint64_t pid : {static_cast<uint64_t>(child), static_cast<uint64_t>(getpid())}) {
        WriteTextFile(path.parent_path(), "node.pid", std::to_string(pid) + "\n");
        ASSERT_TRUE(CreatePidFile(m_args)) << pid;
        EXPECT_EQ(ReadFileText(path), std::to_string(getpid()) + "\n");
        RemovePidFile(m_args);
        EXPECT_FALSE(stdfs::exists(path));
    }
}

// In the locked data directory no other node's PID file can be: one naming
// a running process holds a number that process took after the run that
// wrote it ended (a crash, then a restart of the machine), and is replaced.
TEST_F(PidFileTest, OneInTheDataDirectoryNamingARunningProcessWasLeftBehind)
{
    // The default name; another name there is judged as anywhere else.
    const fs::path path{m_dir.Path() / "regtest" / "zarnockd.pid"};
    ASSERT_TRUE(Parse({}));
    WriteTextFile(path.parent_path(), "zarnockd.pid", "1\n");
    ASSERT_TRUE(CreatePidFile(m_args));
    EXPECT_EQ(ReadFileText(path), std::to_string(getpid()) + "\n");
    RemovePidFile(m_args);
    EXPECT_FALSE(stdfs::exists(path));
}

TEST_F(PidFileTest, ALinkOrAFolderAtThePathIsKept)
{
    const fs::path path{m_dir.Path() / "regtest" / "node.pid"};
    ASSERT_TRUE(Parse({"-pid=node.pid"}));
    // A link is the user's, even when it leads to a PID file, or nowhere.
    const fs::path target{WriteTextFile(m_dir.Path(), "target", "4242\n")};
    const Untouched kept{target};
    for (const fs::path& to : {target, fs::path{m_dir.Path() / "nowhere"}}) {
        stdfs::create_symlink(to, path);
        m_errors.clear();
        EXPECT_FALSE(CreatePidFile(m_args));
        EXPECT_EQ(m_errors, std::vector<std::string>{Refusal(path, "a symbolic link")});
        RemovePidFile(m_args);
        EXPECT_EQ(stdfs::read_symlink(path), to);
        EXPECT_TRUE(kept.Holds());
        stdfs::remove(path);
    }
    stdfs::create_directories(path / "inside");
    m_errors.clear();
    EXPECT_FALSE(CreatePidFile(m_args));
    EXPECT_EQ(m_errors, std::vector<std::string>{Refusal(path, "a directory")});
    EXPECT_TRUE(stdfs::is_directory(path / "inside"));
}

TEST_F(PidFileTest, TheShutdownRemovesOnlyTheFileItWrote)
{
    ASSERT_TRUE(Parse({"-pid=node.pid"}));
    const fs::path path{GetPidFile(m_args)};
    const std::string own{std::to_string(getpid()) + "\n"};

    // Replaced by another file under the same name, even one of the same
    // text.
    for (const std::string& text : {std::string{"the user's own file"}, own}) {
        ASSERT_TRUE(CreatePidFile(m_args));
        const fs::path other{WriteTextFile(path.parent_path(), "other", text)};
        stdfs::rename(other, path);
        const Untouched kept{path};
        LogCapture log;
        RemovePidFile(m_args);
        EXPECT_TRUE(kept.Holds());
        EXPECT_TRUE(HasLineContaining(log.Lines(), "The PID file " + fs::PathToUtf8(path) +
                                                       " is no longer the one this node wrote; it is left in "
                                                       "place."));
        stdfs::remove(path);
    }

    // The same file, rewritten with other text.
    ASSERT_TRUE(CreatePidFile(m_args));
    std::ofstream{path, std::ios::in | std::ios::out | std::ios::trunc} << "rewritten\n";
    const Untouched kept{path};
    RemovePidFile(m_args);
    EXPECT_TRUE(kept.Holds());
}

TEST_F(PidFileTest, NegatedWritesAndRemovesNothing)
{
    ASSERT_TRUE(Parse({"-nopid"}));
    const fs::path default_path{m_dir.Path() / "regtest" / ZARNOCK_PID_FILENAME};
    ASSERT_TRUE(CreatePidFile(m_args));
    EXPECT_FALSE(stdfs::exists(default_path));
    // A file someone else wrote stays.
    WriteTextFile(default_path.parent_path(), ZARNOCK_PID_FILENAME, "1\n");
    RemovePidFile(m_args);
    EXPECT_TRUE(stdfs::exists(default_path));
}

TEST_F(PidFileTest, FailuresAreInitErrors)
{
    // A missing folder cannot hold the file.
    ASSERT_TRUE(Parse({"-pid=" + fs::PathToUtf8(m_dir.Path() / "missing" / "x.pid")}));
    EXPECT_FALSE(CreatePidFile(m_args));
    ASSERT_EQ(m_errors.size(), 1u);
    EXPECT_EQ(m_errors[0], "Unable to create the PID file '" +
                               fs::PathToUtf8(m_dir.Path() / "missing" / "x.pid") +
                               "': " + SystemErrorText(ENOENT));
}

TEST_F(PidFileTest, AShortWriteIsAnErrorAndLeavesNoFile)
{
    ASSERT_TRUE(Parse({}));
    const fs::path path{GetPidFile(m_args)};
    const stdfs::path message_file{m_dir.Path() / "child_error"};
    // A file-size limit of one byte lets the open succeed and cuts the write.
    const int status{InChild([&] {
        std::string seen;
        g_ui_signals.ThreadSafeMessageBox.attach_slot(
            [&](const bilingual_str& message, unsigned int) { seen = message.untranslated; });
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        const rlim_t old_soft{limit.rlim_cur};
        limit.rlim_cur = 1;
        setrlimit(RLIMIT_FSIZE, &limit);
        const bool ok{CreatePidFile(m_args)};
        limit.rlim_cur = old_soft;
        setrlimit(RLIMIT_FSIZE, &limit);
        WriteTextFile(message_file.parent_path(), message_file.filename().string(), seen);
        return ok ? 0 : 1;
    })};
    EXPECT_EQ(status, 1);
    EXPECT_EQ(ReadFileText(message_file),
              "Unable to create the PID file '" + fs::PathToUtf8(path) + "': " + SystemErrorText(EFBIG));
    EXPECT_FALSE(stdfs::exists(path));
}

} // namespace
