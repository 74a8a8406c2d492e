#include <node/init/startup_checks.h>

#include <common/chainparams/chainparamsbase.h>
#include <common/options/args.h>
#include <compat/files.h>
#include <consensus/serialize/streams.h>
#include <node/fees/estimator_files.h>
#include <node/init/daemon_options.h>
#include <node/init/kernel_context.h>
#include <node/init/pidfile.h>
#include <node/init/reindex_marker.h>
#include <node/kernel/ui_interface.h>
#include <node/net/banman.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/signing_context.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/files/held_marks.h>
#include <util/json/univalue.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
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

/** A forked child that runs `act` once (what it takes, a lock say, is its
 *  own and not shared with this process), tells whether it succeeded, and
 *  then waits until it is killed, holding what it took. Its pid, and
 *  whether `act` succeeded; -1 when no child could be started. */
std::pair<pid_t, bool> ForkHolding(const std::function<bool()>& act)
{
    int ready[2];
    if (pipe(ready) != 0) return {-1, false};
    const pid_t child{fork()};
    if (child == 0) {
        const char result{act() ? '1' : '0'};
        if (write(ready[1], &result, 1) != 1) _exit(2);
        pause();
        _exit(0);
    }
    char result{0};
    const bool told{child > 0 && read(ready[0], &result, 1) == 1};
    close(ready[0]);
    close(ready[1]);
    return {child, told && result == '1'};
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
    const auto [holder, locked]{ForkHolding([] { return AcquireDataDirectoryLocks(); })};
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(locked);

    kernel::Context context;
    EXPECT_FALSE(RunStartupSanityChecks(context));
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(m_errors, std::vector<std::string>{"Cannot obtain a lock on directory " + NetDir() +
                                                 ". Vornalith is probably already running."});
    // Once the holder is gone the lock is free again.
    EXPECT_TRUE(AcquireDataDirectoryLocks());
}

TEST_F(DataDirGuards, ALockFileThatIsAFolderIsNamedAsSuch)
{
    // A folder where the lock file belongs cannot be opened for writing;
    // the text names it and its kind, not the folder's permissions.
    stdfs::create_directory(gArgs.GetNetworkDataDir() / ".lock");
    EXPECT_FALSE(AcquireDataDirectoryLocks());
    EXPECT_EQ(m_errors, std::vector<std::string>{"Cannot lock directory '" + NetDir() + "': its lock file '" +
                                                 NetDir() +
                                                 "/.lock' is a folder, not a regular file. Remove it; "
                                                 "the lock file is created again at the next start."});
}

TEST_F(DataDirGuards, AnOptionFileAtThePidFilesDefaultNameNamesTheOptionGiven)
{
    gArgs.ForceSetOption("-debuglogfile", "zarnockd.pid");
    EXPECT_FALSE(RefuseSharedPidFile(gArgs));
    EXPECT_EQ(m_errors,
              std::vector<std::string>{"Cannot use the debug log file '" + NetDir() +
                                       "/zarnockd.pid': it is this node's PID file (-pid); nothing is "
                                       "written there. Choose another path with -debuglogfile=<file>."});
}

// The settings file is replaced at each save, so its lock is a file beside
// it, reached the same from every spelling of the file: while one process
// holds it, another naming the file by any spelling is refused by name.
TEST_F(DataDirGuards, ASecondProcessIsRefusedAtTheSettingsFileByEverySpelling)
{
    const stdfs::path real{m_dir.Path() / "real"};
    stdfs::create_directories(real);
    stdfs::create_directory_symlink(real, m_dir.Path() / "linked");
    const stdfs::path shared{real / "shared.json"};
    std::ofstream{shared} << "{}\n";
    stdfs::create_symlink(shared, m_dir.Path() / "link.json");
    const std::string lock{fs::PathToUtf8(shared) + ".lock"};

    const auto set_settings{[](const std::string& value) {
        gArgs.ForceSetOption("-settings", value);
        gArgs.ResetDataDirCache();
    }};
    set_settings(fs::PathToUtf8(shared));
    const auto [holder, locked]{ForkHolding([] { return AcquireSettingsFileLock(gArgs); })};
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(locked);

    // (spelling as given, as the error names it)
    const std::vector<std::pair<std::string, std::string>> spellings{
        {fs::PathToUtf8(shared), fs::PathToUtf8(shared)},
        {fs::PathToUtf8(m_dir.Path() / "linked" / "shared.json"),
         fs::PathToUtf8(m_dir.Path() / "linked" / "shared.json")},
        {fs::PathToUtf8(m_dir.Path() / "link.json"), fs::PathToUtf8(m_dir.Path() / "link.json")},
    };
    for (const auto& [given, named] : spellings) {
        set_settings(given);
        m_errors.clear();
        EXPECT_EQ(SettingsLockPath(gArgs), fs::path{lock}) << given;
        EXPECT_FALSE(AcquireSettingsFileLock(gArgs)) << given;
        EXPECT_EQ(m_errors,
                  std::vector<std::string>{"Cannot use the settings file '" + named +
                                           "': another running node uses it (it holds '" + lock +
                                           "'). Give this node its own file with -settings=<file>, or "
                                           "stop the other node."})
            << given;
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    // Once the holder is gone the file is free again; the lock file stays.
    EXPECT_TRUE(AcquireSettingsFileLock(gArgs));
    EXPECT_TRUE(stdfs::is_regular_file(lock));
    // Without a settings file there is nothing to lock.
    const auto forced{[](const UniValue& value) {
        gArgs.LockSettings([&](common::SettingsStore& store) {
            if (value.is_null()) {
                store.forced_values.erase("settings");
            } else {
                store.forced_values["settings"] = value;
            }
        });
    }};
    forced(UniValue{false});
    EXPECT_EQ(SettingsLockPath(gArgs), std::nullopt);
    EXPECT_TRUE(AcquireSettingsFileLock(gArgs));
    forced(UniValue{});
}

//! The bytes of the file at `path`, and its identity, to tell it untouched.
std::pair<std::optional<compat::FileIdentity>, std::string> Contents(const stdfs::path& path)
{
    std::ifstream file{path, std::ios::binary};
    return {compat::IdentityOfEntry(path.string()),
            std::string{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}}};
}

// A running node whose settings lock file is removed by hand (or moved
// away) still marks the settings file it read, and each file a save puts
// there, with a lock: a second node given the file is refused before it
// writes anything, rather than making a new lock file, taking the file and
// recording itself.
TEST_F(DataDirGuards, ASettingsFileWhoseLockWasRemovedIsStillHeldByItsRunningNode)
{
    // (row, whether the holder saves its settings after the start)
    const std::vector<std::pair<std::string, bool>> rows{{"as read at start", false}, {"after a save", true}};
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& [row, save] = rows[i];
        const stdfs::path folder{m_dir.Path() / ("held" + std::to_string(i))};
        stdfs::create_directories(folder);
        const stdfs::path file{folder / "s.json"};
        std::ofstream{file} << "{}\n";
        const auto made{compat::IdentityOfEntry(file.string())};
        const std::string lock{fs::PathToUtf8(file) + ".lock"};
        gArgs.ForceSetOption("-settings", fs::PathToUtf8(file));
        gArgs.ResetDataDirCache();
        // As a node starts: the file is read (and marked) before it is locked.
        const auto [holder, held]{ForkHolding([save = save] {
            std::vector<std::string> errors;
            const bool done{gArgs.ReadSettingsFile(&errors) && AcquireSettingsFileLock(gArgs) &&
                            (!save || gArgs.SaveSettingsFile(&errors))};
            for (const std::string& error : errors)
                fprintf(stderr, "%s\n", error.c_str());
            return done;
        })};
        ASSERT_GT(holder, 0) << row;
        if (!held) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
            FAIL() << row;
        }
        // A save puts a new file at the name; the hold is on that one.
        if (save) {
            EXPECT_NE(compat::IdentityOfEntry(file.string()), made) << row;
        }
        stdfs::remove(lock);
        const auto before{Contents(file)};
        m_errors.clear();
        // This node's read of the file marked it too, before the lock.
        util::MarkHeldFile("settings", file);
        EXPECT_FALSE(AcquireSettingsFileLock(gArgs)) << row;
        EXPECT_EQ(m_errors,
                  std::vector<std::string>{
                      "Cannot use the settings file '" + fs::PathToUtf8(file) +
                      "': another running node uses it (it holds the file itself; the lock file '" + lock +
                      "' beside it is not that node's, as its own was removed or replaced while it runs). "
                      "Give this node its own file with -settings=<file>, or stop the other node."})
            << row;
        EXPECT_EQ(Contents(file), before) << row;
        // Nothing recorded this process in the lock file made meanwhile.
        EXPECT_EQ(Contents(lock).second, "") << row;
        util::ReleaseAllDirectoryLocks();
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        // Once the holder is gone the file is free again.
        m_errors.clear();
        EXPECT_TRUE(AcquireSettingsFileLock(gArgs)) << row;
        EXPECT_TRUE(m_errors.empty()) << row;
        util::ReleaseAllDirectoryLocks();
        util::ClearHeldMark("settings");
    }
    gArgs.LockSettings([](common::SettingsStore& store) { store.forced_values.erase("settings"); });
    gArgs.ResetDataDirCache();
}

// A settings file outside the data folder is claimed by a record in its lock
// file. A file at the lock's name that holds anything else is no lock file
// of the node: it is kept byte for byte and the start refused naming it, as
// without a record there another data folder's node would be let in. An
// empty lock file (an earlier build's) gains the record.
TEST_F(DataDirGuards, ALockFileHoldingSomethingElseIsKeptAndTheStartRefused)
{
    const stdfs::path folder{m_dir.Path() / "outside"};
    stdfs::create_directories(folder);
    const stdfs::path file{folder / "s.json"};
    const std::string lock{fs::PathToUtf8(file) + ".lock"};
    gArgs.ForceSetOption("-settings", fs::PathToUtf8(file));
    gArgs.ResetDataDirCache();
    const std::string refused{
        "Cannot use the settings file '" + fs::PathToUtf8(file) + "': the file '" + lock +
        "' at the name of its lock file holds something other than the record this node "
        "writes there, so it is not a lock file of the node (it may be a file of yours); "
        "it is left as it is, and a start beside it could not record whose settings file "
        "this is. Move that file away (it is not a lock file of the node); the lock file "
        "is made anew at the next start."};
    // (row, what the user's file at the lock's name holds)
    const std::vector<std::pair<std::string, std::string>> rows{
        {"a note", "my lock notes\n"},
        {"a line without its end", "notes"},
        {"a line led like a record", "settings of the node of data folder here\n"},
        {"a file longer than any record", std::string(20000, 'x')},
    };
    for (const auto& [row, bytes] : rows) {
        std::ofstream{lock, std::ios::binary | std::ios::trunc} << bytes;
        const auto before{Contents(lock)};
        m_errors.clear();
        EXPECT_FALSE(AcquireSettingsFileLock(gArgs)) << row;
        EXPECT_EQ(m_errors, std::vector<std::string>{refused}) << row;
        EXPECT_EQ(Contents(lock), before) << row;
        EXPECT_EQ(before.second, bytes) << row;
        util::ReleaseAllDirectoryLocks();
    }

    // A folder at the lock's name is told as such, and kept.
    stdfs::rename(lock, m_dir.Path() / "notes");
    stdfs::create_directories(lock + "/inside");
    m_errors.clear();
    EXPECT_FALSE(AcquireSettingsFileLock(gArgs));
    EXPECT_EQ(m_errors,
              std::vector<std::string>{"Cannot use the settings file '" + fs::PathToUtf8(file) +
                                       "': its lock file '" + lock +
                                       "' is a folder, not a regular file. Move it away (it is not a lock "
                                       "file of the node, and is kept as it is); the lock file is created "
                                       "again at the next start."});
    EXPECT_TRUE(stdfs::is_directory(lock + "/inside"));
    stdfs::remove_all(lock);
    std::ofstream{lock};

    // An empty lock file gains the record of this node's data folder ...
    stdfs::resize_file(lock, 0);
    m_errors.clear();
    ASSERT_TRUE(AcquireSettingsFileLock(gArgs));
    EXPECT_TRUE(m_errors.empty());
    const std::string first{NetDir()};
    const auto recorded{Contents(lock).second};
    EXPECT_TRUE(recorded.starts_with("settings of the node of data folder ")) << recorded;
    EXPECT_TRUE(recorded.ends_with(" " + first + "\n")) << recorded;
    util::ReleaseAllDirectoryLocks();

    // ... which keeps a node of another data folder out of the file.
    const stdfs::path other{m_dir.Path() / "other"};
    stdfs::create_directories(other);
    gArgs.ForceSetOption("-datadir", fs::PathToUtf8(other));
    gArgs.ResetDataDirCache();
    stdfs::create_directories(gArgs.GetNetworkDataDir());
    m_errors.clear();
    EXPECT_FALSE(AcquireSettingsFileLock(gArgs));
    ASSERT_EQ(m_errors.size(), 1u);
    EXPECT_TRUE(m_errors[0].find("records that it is the settings file of the node of the data folder '" +
                                 first + "', not of this node's data folder '" + NetDir() + "'") !=
                std::string::npos)
        << m_errors[0];
    EXPECT_EQ(Contents(lock).second, recorded);
    util::ReleaseAllDirectoryLocks();
    gArgs.ForceSetOption("-datadir", fs::PathToUtf8(m_dir.Path()));
    gArgs.ResetDataDirCache();

    // A folder put at the recorded folder's very path (a copy restored
    // there, or one made anew) is another folder: the text says so rather
    // than naming the same path twice.
    stdfs::rename(first, first + ".moved");
    stdfs::create_directories(gArgs.GetNetworkDataDir());
    m_errors.clear();
    EXPECT_FALSE(AcquireSettingsFileLock(gArgs));
    EXPECT_EQ(
        m_errors,
        std::vector<std::string>{
            "Cannot use the settings file '" + fs::PathToUtf8(file) + "': its lock file '" + lock +
            "' records that it is the settings file of the node of the data folder that lay at '" + first +
            "', and this node's data folder at that path is another folder (a copy restored there, or a "
            "folder made anew after that one was moved or removed); a start here would take that node's "
            "start-up wallets and settings and write its file. Give this node its own settings file with "
            "-settings=<file>, or remove the lock file '" +
            lock + "' if that node's folder is gone."});
    EXPECT_EQ(Contents(lock).second, recorded);
    gArgs.LockSettings([](common::SettingsStore& store) { store.forced_values.erase("settings"); });
    gArgs.ResetDataDirCache();
}

// A node locks its data folder at start; each later save into it looks,
// at the save, whether the name still leads to the folder it locked and to
// its lock file. One moved away (and another made at the name), a link
// re-pointed, or the lock file removed or replaced, is another node's for
// all the node knows: nothing is saved at the name, and the text says why.
TEST_F(DataDirGuards, SavesIntoTheDataFolderAreRefusedOnceItsNameLeadsElsewhere)
{
    // (row, what happens while the node runs, the cause the save gives:
    // none when the save goes ahead)
    struct Row
    {
        std::string name;
        std::function<void(const stdfs::path& base)> change;
        std::function<std::optional<std::string>(const stdfs::path& netdir)> cause;
    };
    const auto folder_cause{[](const stdfs::path& netdir) -> std::optional<std::string> {
        return "the folder '" + netdir.string() +
               "' is no longer the folder this node locked at start (it was moved, renamed or replaced while "
               "the node ran); stop this node and start it again";
    }};
    const auto lock_cause{[](const stdfs::path& netdir) -> std::optional<std::string> {
        return "the lock file '" + (netdir / ".lock").string() +
               "' is no longer the one this node holds (it was removed or replaced while the node ran), so "
               "another node may use the folder '" +
               netdir.string() + "'; stop this node and start it again";
    }};
    const std::vector<Row> rows{
        {"nothing changed", [](const stdfs::path&) {},
         [](const stdfs::path&) -> std::optional<std::string> { return std::nullopt; }},
        {"moved away, and a new folder made at the name",
         [](const stdfs::path& base) {
             stdfs::rename(base / "D1", base / "D1.moved");
             stdfs::create_directories(base / "D1" / "regtest");
         },
         folder_cause},
        {"its link re-pointed at another folder",
         [](const stdfs::path& base) {
             stdfs::remove(base / "L");
             stdfs::create_directory_symlink(base / "D2", base / "L");
         },
         folder_cause},
        {"its lock file removed",
         [](const stdfs::path& base) { stdfs::remove(base / "L" / "regtest" / ".lock"); }, lock_cause},
        {"its lock file replaced",
         [](const stdfs::path& base) {
             std::ofstream{base / "other.lock"} << "";
             stdfs::rename(base / "other.lock", base / "L" / "regtest" / ".lock");
         },
         lock_cause},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row{rows[i]};
        const stdfs::path base{m_dir.Path() / ("row" + std::to_string(i))};
        stdfs::create_directories(base / "D1" / "regtest");
        stdfs::create_directories(base / "D2" / "regtest");
        stdfs::create_directory_symlink(base / "D1", base / "L");
        gArgs.ForceSetOption("-datadir", (base / "L").string());
        gArgs.ResetDataDirCache();
        const stdfs::path netdir{gArgs.GetNetworkDataDir()};
        ASSERT_TRUE(AcquireDataDirectoryLocks()) << row.name;

        row.change(base);
        const std::optional<std::string> cause{row.cause(netdir)};
        // What stands at the name now (another node's folder, perhaps) gets
        // none of the files.
        std::string why;
        EXPECT_EQ(CBanDB{netdir / "banlist"}.Write({}, &why), !cause) << row.name;
        EXPECT_EQ(why, cause.value_or("")) << row.name;
        EXPECT_EQ(stdfs::exists(netdir / "banlist.json"), !cause) << row.name;
        const EstimatorFileWrite estimates{ReplaceEstimatorFile(
            netdir / "estimates.dat", [](AutoFile& file) { return file.IsNull() == false; })};
        EXPECT_EQ(estimates, cause ? EstimatorFileWrite::NOT_LOCKED_FOLDER : EstimatorFileWrite::OK)
            << row.name;
        EXPECT_EQ(stdfs::exists(netdir / "estimates.dat"), !cause) << row.name;
        util::ReleaseAllDirectoryLocks();
    }
    gArgs.ForceSetOption("-datadir", fs::PathToUtf8(m_dir.Path()));
    gArgs.ResetDataDirCache();
}

// The settings file is the one -settings reached at start, beside its lock:
// a save replaces it only while the name given still leads there, it is
// still this node's file (the one found or last written, by identity) and
// its folder and lock are the ones locked at start. Whatever a re-pointed
// link or a move put in its way is left as it is, and the text says why.
TEST_F(DataDirGuards, ASettingsSaveReplacesOnlyTheFileLockedAtStart)
{
    // A file with a database's head, as a wallet's is.
    const std::string database{std::string{"SQLite format 3"} + '\0' + std::string(100, 'x')};
    struct Row
    {
        std::string name;
        //! Changes things under `base`; the file whose bytes must stay.
        std::function<stdfs::path(const stdfs::path& base)> change;
        std::function<std::string(const stdfs::path& base, const stdfs::path& given)> error;
    };
    const auto elsewhere{[](const stdfs::path& base, const stdfs::path& given) {
        return "Error: Unable to write settings file " + given.string() + ": it no longer leads to " +
               (base / "f1" / "s.json").string() +
               ", the settings file this node locked at start (a link on the way was re-pointed, or a folder "
               "moved, while the node ran), and neither is changed. Stop this node and start it again, "
               "naming the file to use with -settings=<file>";
    }};
    const std::vector<Row> rows{
        {"the link re-pointed at another node's settings file",
         [](const stdfs::path& base) {
             stdfs::remove(base / "s");
             stdfs::create_symlink(base / "f2" / "s.json", base / "s");
             return base / "f2" / "s.json";
         },
         elsewhere},
        {"the link re-pointed at a wallet database",
         [&](const stdfs::path& base) {
             std::ofstream{base / "wallet.dat", std::ios::binary} << database;
             stdfs::remove(base / "s");
             stdfs::create_symlink(base / "wallet.dat", base / "s");
             return base / "wallet.dat";
         },
         elsewhere},
        {"another file renamed over the settings file",
         [](const stdfs::path& base) {
             std::ofstream{base / "f1" / "notes"} << "a user's notes\n";
             stdfs::rename(base / "f1" / "notes", base / "f1" / "s.json");
             stdfs::remove(base / "s");
             stdfs::create_symlink(base / "f1" / "s.json", base / "s");
             return base / "f1" / "s.json";
         },
         [](const stdfs::path& base, const stdfs::path& given) {
             return "Error: Unable to write settings file " + given.string() + ": the settings file " +
                    (base / "f1" / "s.json").string() +
                    " was changed while the node ran (another file was put under its name, as an editor "
                    "saving it does) and is left as it is; stop the node and start it again to use it";
         }},
        {"a link put at the settings file's name",
         [](const stdfs::path& base) {
             stdfs::remove(base / "f1" / "s.json");
             stdfs::create_symlink(base / "f2" / "s.json", base / "f1" / "s.json");
             return base / "f2" / "s.json";
         },
         [](const stdfs::path& base, const stdfs::path& given) {
             return "Error: Unable to write settings file " + given.string() + ": " +
                    (base / "f1" / "s.json").string() +
                    " is now a symbolic link, not the settings file this node read at start, and is left as "
                    "it is. Put the settings file back there, or stop this node and start it again with "
                    "-settings=<file> naming the file to use";
         }},
        {"the settings folder moved, and another made at its name",
         [](const stdfs::path& base) {
             stdfs::rename(base / "f1", base / "f1.moved");
             stdfs::create_directory(base / "f1");
             std::ofstream{base / "f1" / "s.json"} << "{}\n";
             return base / "f1" / "s.json";
         },
         [](const stdfs::path& base, const stdfs::path& given) {
             return "Error: Unable to write settings file " + given.string() + ": the folder '" +
                    (base / "f1").string() +
                    "' is no longer the folder this node locked at start (it was moved, renamed or replaced "
                    "while the node ran); stop this node and start it again";
         }},
        {"its lock file removed",
         [](const stdfs::path& base) {
             stdfs::remove(base / "f1" / "s.json.lock");
             return base / "f1" / "s.json";
         },
         [](const stdfs::path& base, const stdfs::path& given) {
             return "Error: Unable to write settings file " + given.string() + ": the lock file '" +
                    (base / "f1" / "s.json.lock").string() +
                    "' is no longer the one this node holds (it was removed or replaced while the node ran), "
                    "so another node may use the folder '" +
                    (base / "f1").string() + "'; stop this node and start it again";
         }},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row{rows[i]};
        const stdfs::path base{m_dir.Path() / ("settings" + std::to_string(i))};
        stdfs::create_directories(base / "f1");
        stdfs::create_directories(base / "f2");
        std::ofstream{base / "f1" / "s.json"} << "{}\n";
        std::ofstream{base / "f2" / "s.json"} << "{}\n";
        stdfs::create_symlink(base / "f1" / "s.json", base / "s");
        gArgs.ForceSetOption("-settings", (base / "s").string());
        gArgs.ResetDataDirCache();
        ASSERT_TRUE(AcquireSettingsFileLock(gArgs)) << row.name;
        std::vector<std::string> errors;
        // Saves go ahead before anything changes, and again after one.
        ASSERT_TRUE(gArgs.SaveSettingsFile(&errors)) << row.name;
        ASSERT_TRUE(gArgs.SaveSettingsFile(&errors)) << row.name;

        const stdfs::path kept{row.change(base)};
        const auto before{Contents(kept)};
        EXPECT_FALSE(gArgs.SaveSettingsFile(&errors)) << row.name;
        EXPECT_EQ(errors, std::vector<std::string>{row.error(base, base / "s")}) << row.name;
        EXPECT_EQ(Contents(kept), before) << row.name;
        util::ReleaseAllDirectoryLocks();
    }
    gArgs.LockSettings([](common::SettingsStore& store) { store.forced_values.erase("settings"); });
    gArgs.ResetDataDirCache();
}

class PidFileTest : public DataDirGuards
{
protected:
    static bool ParseInto(TestArgsManager& args, const fs::path& datadir,
                          const std::vector<std::string>& words)
    {
        std::vector<std::string> all{"-datadir=" + fs::PathToUtf8(datadir), "-regtest"};
        all.insert(all.end(), words.begin(), words.end());
        args.AddArg("-datadir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        args.AddArg("-regtest", "", ArgsManager::ANY_VALUE, OptionsCategory::CHAIN_SELECTION);
        args.AddArg("-pid=<file>", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        std::string error;
        return args.Parse(all, error);
    }
    bool Parse(const std::vector<std::string>& words) { return ParseInto(m_args, m_dir.Path(), words); }

    fs::path RecordFile() const { return m_dir.Path() / "regtest" / PID_FILE_RECORD_FILENAME; }

    //! A run of the node in a child process, killed with SIGKILL right after
    //! `step` of writing its PID file: the child's process id, a number no
    //! running process has.
    pid_t KilledAfter(PidFileStep step)
    {
        const pid_t child{fork()};
        if (child == 0) {
            SetPidFileStepHook([step](PidFileStep reached) {
                if (reached == step) raise(SIGKILL);
            });
            CreatePidFile(m_args);
            _exit(1);
        }
        int status{0};
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << static_cast<int>(step);
        return child;
    }

    TestArgsManager m_args;
};

//! The names in `dir` that start with `prefix`.
std::vector<std::string> NamesStartingWith(const fs::path& dir, const std::string& prefix)
{
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator{dir}) {
        const std::string name{entry.path().filename().string()};
        if (name.starts_with(prefix)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

//! A member of the record an earlier run saved.
std::string RecordMember(const fs::path& record, const std::string& name)
{
    UniValue value;
    EXPECT_TRUE(value.parse_json(ReadFileText(record)));
    return value[name].get_str();
}

std::string NotWritten(const fs::path& path)
{
    return "The file '" + fs::PathToUtf8(path) +
           "' is not a PID file this node wrote, and won't be replaced; remove it if it is a PID file a "
           "killed earlier run of this node left, or choose another path with -pid.";
}

std::string NamesARunningProcess(const fs::path& path, uint64_t pid)
{
    const std::string id{std::to_string(pid)};
    return "The file '" + fs::PathToUtf8(path) +
           "' is not a PID file this node wrote: it names the running process " + id +
           ", and won't be replaced; stop that process or choose another path with -pid (remove the file "
           "only if process " +
           id + " does not use it).";
}

//! A process that waits until it is killed.
pid_t RunningChild()
{
    const pid_t child{fork()};
    if (child == 0) {
        pause();
        _exit(0);
    }
    return child;
}

void Stop(pid_t child)
{
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST_F(PidFileTest, WrittenUnderTheNetworkDirectoryAndRemovedByItsWriter)
{
    ASSERT_TRUE(Parse({"-pid=node.pid"}));
    const fs::path path{GetPidFile(m_args)};
    EXPECT_EQ(path, m_dir.Path() / "regtest" / "node.pid");
    ASSERT_TRUE(CreatePidFile(m_args));
    EXPECT_EQ(ReadFileText(path), std::to_string(getpid()) + "\n");
    // The record names the file, and no other name is left beside it.
    EXPECT_EQ(RecordMember(RecordFile(), "path"), fs::PathToUtf8(path));
    EXPECT_EQ(RecordMember(RecordFile(), "text"), std::to_string(getpid()) + "\n");
    EXPECT_EQ(NamesStartingWith(path.parent_path(), "node.pid"), std::vector<std::string>{"node.pid"});
    RemovePidFile(m_args);
    EXPECT_FALSE(stdfs::exists(path));
    EXPECT_FALSE(stdfs::exists(RecordFile()));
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

//! The same for a file of other content (or a database): it is someone's
//! data, so no removal is offered.
std::string LeftRefusal(const fs::path& path, const std::string& what)
{
    return "The file '" + fs::PathToUtf8(path) + "' is not a PID file this node wrote (" + what +
           ") and won't be replaced; it is left as it is. Choose another path with -pid, or move the file "
           "away.";
}

TEST_F(PidFileTest, AUsersFileAtThePathIsNeitherWrittenNorRemoved)
{
    const fs::path notes{m_dir.Path() / "notes"};
    ASSERT_TRUE(Parse({"-pid=" + fs::PathToUtf8(notes)}));
    // Anything but a decimal number and a line end is the user's: a
    // number with more after it, without its line end, with a leading
    // zero, with a blank, text.
    // A database there (another node's wallet) is named so.
    const std::string other{"a file of other content"};
    std::string legacy(4096, '\0');
    legacy.replace(12, 4, "\x62\x31\x05\x00", 4);
    const std::vector<std::pair<std::string, std::string>> cases{
        {"999999999\nleftover\n", other},
        {"12345", other},
        {"0123\n", other},
        {" 123\n", other},
        {"my notes\n", other},
        {std::string{"SQLite format 3\0", 16} + std::string(4080, '\0'), "a database (a wallet's, perhaps)"},
        {legacy, "a database (a wallet's, perhaps)"},
    };
    for (const auto& [text, what] : cases) {
        WriteTextFile(notes.parent_path(), "notes", text);
        const Untouched kept{notes};
        m_errors.clear();
        EXPECT_FALSE(CreatePidFile(m_args));
        EXPECT_EQ(m_errors, std::vector<std::string>{LeftRefusal(notes, what)});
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
    const pid_t child{RunningChild()};
    ASSERT_GE(child, 0);
    for (const uint64_t pid : {uint64_t{1}, static_cast<uint64_t>(getppid()), static_cast<uint64_t>(child)}) {
        WriteTextFile(path.parent_path(), "node.pid", std::to_string(pid) + "\n");
        const Untouched kept{path};
        m_errors.clear();
        EXPECT_FALSE(CreatePidFile(m_args)) << pid;
        EXPECT_EQ(m_errors, std::vector<std::string>{NamesARunningProcess(path, pid)});
        RemovePidFile(m_args);
        EXPECT_TRUE(kept.Holds());
    }
    Stop(child);
}

// The node cannot tell from a number who wrote the file: only the file its
// record names, left by a killed earlier run, is replaced, whatever any
// other file at the path holds. The default name in the locked data
// directory is no exception: another node may have been given it.
TEST_F(PidFileTest, OnlyTheFileTheRecordNamesIsReplaced)
{
    ASSERT_TRUE(Parse({}));
    const fs::path path{m_dir.Path() / "regtest" / ZARNOCK_PID_FILENAME};
    const fs::path other_datadir{m_dir.Path() / "other"};
    std::optional<pid_t> running;
    struct Case
    {
        const char* name;
        //! Puts the case's file at the path; the refusal expected, or none
        //! when the file is the node's own and replaced.
        std::function<std::optional<std::string>()> prepare;
    };
    const std::vector<Case> cases{
        {"an empty file",
         [&]() -> std::optional<std::string> {
             WriteTextFile(path.parent_path(), ZARNOCK_PID_FILENAME, "");
             return NotWritten(path);
         }},
        {"a port number",
         [&]() -> std::optional<std::string> {
             WriteTextFile(path.parent_path(), ZARNOCK_PID_FILENAME, "8332\n");
             // Only the words depend on whether a process has that number.
             const bool taken{kill(8332, 0) == 0 || errno == EPERM};
             return taken ? NamesARunningProcess(path, 8332) : NotWritten(path);
         }},
        {"a dead process's number",
         [&]() -> std::optional<std::string> {
             const pid_t dead{RunningChild()};
             Stop(dead);
             WriteTextFile(path.parent_path(), ZARNOCK_PID_FILENAME, std::to_string(dead) + "\n");
             return NotWritten(path);
         }},
        {"a running process's number",
         [&]() -> std::optional<std::string> {
             running = RunningChild();
             WriteTextFile(path.parent_path(), ZARNOCK_PID_FILENAME, std::to_string(*running) + "\n");
             return NamesARunningProcess(path, *running);
         }},
        {"the node's own file, left by a killed run",
         [&]() -> std::optional<std::string> {
             KilledAfter(PidFileStep::Named);
             return std::nullopt;
         }},
        {"the same text under the name after the record was written",
         [&]() -> std::optional<std::string> {
             const pid_t killed{KilledAfter(PidFileStep::Recorded)};
             WriteTextFile(path.parent_path(), ZARNOCK_PID_FILENAME, std::to_string(killed) + "\n");
             return NotWritten(path);
         }},
        {"a copy put in place of the node's own file",
         [&]() -> std::optional<std::string> {
             const pid_t killed{KilledAfter(PidFileStep::Named)};
             const fs::path copy{WriteTextFile(m_dir.Path(), "copy", std::to_string(killed) + "\n")};
             stdfs::rename(copy, path);
             return NotWritten(path);
         }},
        {"another node's PID file, given the default name",
         [&]() -> std::optional<std::string> {
             const auto [child, written]{ForkHolding([&] {
                 TestArgsManager args;
                 ParseInto(args, other_datadir, {"-pid=" + fs::PathToUtf8(path)});
                 stdfs::create_directories(other_datadir / "regtest");
                 return CreatePidFile(args);
             })};
             running = child;
             EXPECT_TRUE(written);
             return NamesARunningProcess(path, *running);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> refusal{c.prepare()};
        m_errors.clear();
        if (refusal) {
            const Untouched kept{path};
            EXPECT_FALSE(CreatePidFile(m_args));
            EXPECT_EQ(m_errors, std::vector<std::string>{*refusal});
            RemovePidFile(m_args);
            EXPECT_TRUE(kept.Holds());
        } else {
            EXPECT_TRUE(CreatePidFile(m_args));
            EXPECT_TRUE(m_errors.empty());
            EXPECT_EQ(ReadFileText(path), std::to_string(getpid()) + "\n");
            RemovePidFile(m_args);
            EXPECT_FALSE(stdfs::exists(path));
            EXPECT_FALSE(stdfs::exists(RecordFile()));
        }
        if (running) Stop(*running);
        running.reset();
        std::error_code ignored;
        stdfs::remove(path, ignored);
        stdfs::remove(RecordFile(), ignored);
    }
}

// A run killed at any step of writing leaves no PID file, or the one its
// record names: the next start goes ahead, and leaves nothing behind when it
// stops.
TEST_F(PidFileTest, AFileExchangedIntoThePathAsTheEarlierOneIsReplacedIsKept)
{
    ASSERT_TRUE(Parse({}));
    const fs::path path{m_dir.Path() / "regtest" / ZARNOCK_PID_FILENAME};
    const fs::path users{m_dir.Path() / "u"};
    // The earlier run's file is judged the recorded one; at the moment it
    // is replaced, a user's file and it trade names. The user's file keeps
    // a name, at the path, and the start is refused.
    for (const std::string& text : {std::string{"USER FILE 1\n"}, std::string{"4242\n"}}) {
        KilledAfter(PidFileStep::Named);
        const std::string stale{ReadFileText(path)};
        WriteTextFile(m_dir.Path(), "u", text);
        struct stat user_file
        {
        };
        ASSERT_EQ(stat(fs::PathToUtf8(users).c_str(), &user_file), 0);
        SetPidFileStepHook([&](PidFileStep step) {
            if (step == PidFileStep::Replacing) {
                ASSERT_EQ(renameat2(AT_FDCWD, fs::PathToUtf8(path).c_str(), AT_FDCWD,
                                    fs::PathToUtf8(users).c_str(), RENAME_EXCHANGE),
                          0);
            }
        });
        m_errors.clear();
        EXPECT_FALSE(CreatePidFile(m_args)) << text;
        SetPidFileStepHook({});
        ASSERT_EQ(m_errors.size(), 1U) << text;
        EXPECT_NE(
            m_errors[0].find("The file '" + fs::PathToUtf8(path) + "' is not a PID file this node wrote"),
            std::string::npos)
            << m_errors[0];
        struct stat at_path
        {
        };
        ASSERT_EQ(stat(fs::PathToUtf8(path).c_str(), &at_path), 0) << text;
        EXPECT_EQ(at_path.st_ino, user_file.st_ino) << text;
        EXPECT_EQ(ReadFileText(path), text);
        EXPECT_EQ(ReadFileText(users), stale);
        EXPECT_EQ(NamesStartingWith(path.parent_path(), ZARNOCK_PID_FILENAME),
                  std::vector<std::string>{ZARNOCK_PID_FILENAME})
            << text;
        stdfs::remove(path);
        stdfs::remove(users);
    }
}

TEST_F(PidFileTest, AKillAtAnyStepOfWritingLeavesNothingTheNextStartRefuses)
{
    ASSERT_TRUE(Parse({"-pid=node.pid"}));
    const fs::path path{GetPidFile(m_args)};
    const fs::path dir{path.parent_path()};
    for (const PidFileStep step : {PidFileStep::Written, PidFileStep::Recorded, PidFileStep::Named}) {
        SCOPED_TRACE(static_cast<int>(step));
        const pid_t killed{KilledAfter(step)};
        EXPECT_EQ(stdfs::exists(path), step == PidFileStep::Named);
        EXPECT_EQ(stdfs::exists(RecordFile()), step != PidFileStep::Written);
        // Killed after the file was written, before it was recorded: only
        // its first name stays, which is no PID file's name.
        const std::vector<std::string> stray{NamesStartingWith(dir, "node.pid.tmp")};
        m_errors.clear();
        ASSERT_TRUE(CreatePidFile(m_args));
        EXPECT_TRUE(m_errors.empty());
        EXPECT_EQ(ReadFileText(path), std::to_string(getpid()) + "\n");
        RemovePidFile(m_args);
        EXPECT_FALSE(stdfs::exists(RecordFile()));
        std::vector<std::string> expected_left;
        if (step == PidFileStep::Written) {
            EXPECT_EQ(stray.size(), 1u);
            if (!stray.empty()) {
                EXPECT_EQ(ReadFileText(dir / stray[0]), std::to_string(killed) + "\n");
            }
            expected_left = stray;
        }
        EXPECT_EQ(NamesStartingWith(dir, "node.pid"), expected_left);
        for (const std::string& name : expected_left)
            stdfs::remove(dir / name);
    }

    // Killed between giving the file its name and taking its first name
    // away: both names are the file's, and both go.
    KilledAfter(PidFileStep::Named);
    const fs::path first_name{RecordMember(RecordFile(), "temporary")};
    EXPECT_EQ(first_name.parent_path(), dir);
    stdfs::create_hard_link(path, first_name);
    ASSERT_TRUE(CreatePidFile(m_args));
    RemovePidFile(m_args);
    EXPECT_EQ(NamesStartingWith(dir, "node.pid"), std::vector<std::string>{});
    EXPECT_FALSE(stdfs::exists(RecordFile()));
}

// The node's own file from a killed run, in a folder where it can no longer
// be removed (a read-only mount here; another user's file in a folder only
// its owner may delete from does the same): the removal is named, not the
// creation.
TEST_F(PidFileTest, AnEarlierRunsFileThatCannotBeRemovedIsNamed)
{
    const fs::path folder{m_dir.Path() / "pids"};
    stdfs::create_directories(folder);
    const fs::path path{folder / "node.pid"};
    ASSERT_TRUE(Parse({"-pid=" + fs::PathToUtf8(path)}));
    KilledAfter(PidFileStep::Named);
    ASSERT_TRUE(stdfs::exists(path));
    const fs::path message_file{m_dir.Path() / "child_error"};
    constexpr int NO_MOUNT{77};
    const int status{InChild([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            return NO_MOUNT;
        }
        std::string seen;
        g_ui_signals.ThreadSafeMessageBox.attach_slot(
            [&](const bilingual_str& message, unsigned int) { seen = message.untranslated; });
        const bool ok{CreatePidFile(m_args)};
        WriteTextFile(message_file.parent_path(), message_file.filename().string(), seen);
        return ok ? 0 : 1;
    })};
    if (status == NO_MOUNT) GTEST_SKIP() << "no read-only mount can be made here";
    EXPECT_EQ(status, 1);
    EXPECT_EQ(ReadFileText(message_file),
              "Unable to remove the PID file '" + fs::PathToUtf8(path) +
                  "' that an earlier run of this node left: " + SystemErrorText(EROFS) +
                  "; remove it or choose another path with -pid.");
    EXPECT_TRUE(stdfs::exists(path));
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

// A blocks folder with block files that this node's block index does not
// know is refused at the start, left as it was: they are another node's (a
// stopped node's -blocksdir named as this node's -blocksdir or -datadir),
// or blocks whose index was removed. -reindex takes them, unless they are a
// pruned node's (they do not start at the first block file): no index can
// be rebuilt from those.
struct BlockFilesCase
{
    const char* name;
    enum class Blocks { None, InBlocksdir, InDataDir, InDataDirIndexed } blocks;
    bool reindex;
    bool refused;
    //! A file put in the network data folder first (a pending rebuild's marker).
    const char* marker{nullptr};
    //! The block files start after the first one (blk00003.dat), as a pruned node's do.
    bool pruned{false};
};

void PrintTo(const BlockFilesCase& c, std::ostream* os) { *os << c.name; }

class UnindexedBlockFiles : public DataDirGuards, public testing::WithParamInterface<BlockFilesCase>
{
};

TEST_P(UnindexedBlockFiles, RefusedUnlessIndexedOrReindexed)
{
    using Blocks = BlockFilesCase::Blocks;
    const BlockFilesCase& c{GetParam()};
    const stdfs::path datadir{m_dir.Path() / "own"};
    const stdfs::path blocksdir{m_dir.Path() / "BD"};
    stdfs::create_directories(datadir / "regtest");
    stdfs::create_directories(blocksdir);
    TestArgsManager args;
    for (const char* name : {"-datadir=<dir>", "-blocksdir=<dir>", "-reindex"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    }
    std::vector<std::string> words{"-datadir=" + fs::PathToUtf8(datadir)};
    if (c.blocks == Blocks::InBlocksdir) words.push_back("-blocksdir=" + fs::PathToUtf8(blocksdir));
    if (c.reindex) words.push_back("-reindex");
    std::string error;
    ASSERT_TRUE(args.Parse(words, error)) << error;
    const stdfs::path blocks{(c.blocks == Blocks::InBlocksdir ? blocksdir : datadir) / "regtest" / "blocks"};
    const std::string first{c.pruned ? "blk00003.dat" : "blk00000.dat"};
    if (c.blocks != Blocks::None) {
        WriteTextFile(blocks, first, "the first blocks");
        WriteTextFile(blocks, c.pruned ? "blk00004.dat" : "blk00001.dat", "later blocks");
        WriteTextFile(blocks, c.pruned ? "rev00003.dat" : "rev00000.dat", "undo data");
        WriteTextFile(blocks, "xor.dat", "12345678");
    }
    if (c.marker) WriteTextFile(datadir / "regtest", c.marker, "");
    if (c.blocks == Blocks::InDataDirIndexed)
        WriteTextFile(datadir / "regtest" / "blocks" / "index", "CURRENT", "");
    const auto listing{[&] {
        std::vector<std::pair<std::string, std::string>> files;
        if (!stdfs::exists(blocks)) return files;
        for (const auto& entry : stdfs::directory_iterator{blocks}) {
            files.emplace_back(entry.path().filename().string(),
                               entry.is_regular_file() ? ReadFileText(entry.path()) : "");
        }
        std::sort(files.begin(), files.end());
        return files;
    }};
    const auto before{listing()};

    EXPECT_EQ(RefuseUnindexedBlockFiles(args), !c.refused);
    if (!c.refused) {
        EXPECT_TRUE(m_errors.empty());
        return;
    }
    const std::string index{fs::PathToUtf8(datadir / "regtest" / "blocks" / "index")};
    EXPECT_EQ(m_errors,
              std::vector<std::string>{
                  c.pruned
                      ? "Cannot use the blocks directory '" + fs::PathToUtf8(blocks) +
                            "': it holds block files (such as 'blk00003.dat') of a pruned node, from which "
                            "no block index can be rebuilt, and this node's block index '" +
                            index +
                            "' does not know them; nothing is written there. Choose another directory "
                            "with -blocksdir=<dir>."
                      : "Cannot use the blocks directory '" + fs::PathToUtf8(blocks) +
                            "': it holds block files (such as 'blk00000.dat') that this node's block "
                            "index '" +
                            index +
                            "' does not know; nothing is written there. If they are this node's own "
                            "blocks and only their index was removed, start with -reindex to rebuild the "
                            "index from them; if they are another node's, choose another directory with "
                            "-blocksdir=<dir> (a blocks directory is never shared: both nodes would write "
                            "into its block files)."});
    EXPECT_EQ(listing(), before);
    EXPECT_FALSE(stdfs::exists(datadir / "regtest" / "blocks" / "index"));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, UnindexedBlockFiles,
    testing::Values(
        BlockFilesCase{"Fresh", BlockFilesCase::Blocks::None, false, false},
        BlockFilesCase{"OtherNodesBlocksdir", BlockFilesCase::Blocks::InBlocksdir, false, true},
        BlockFilesCase{"OtherNodesBlocksdirReindexed", BlockFilesCase::Blocks::InBlocksdir, true, false},
        // The data folder is another node's blocksdir, or its
        // index was removed.
        BlockFilesCase{"UnindexedDataDir", BlockFilesCase::Blocks::InDataDir, false, true},
        BlockFilesCase{"UnindexedDataDirReindexed", BlockFilesCase::Blocks::InDataDir, true, false},
        // A rebuild an earlier start asked for, stopped after the index was
        // wiped, goes on.
        BlockFilesCase{"UnindexedDataDirRebuildPending", BlockFilesCase::Blocks::InDataDir, false, false,
                       node::REINDEX_PENDING_MARKER},
        BlockFilesCase{"OwnRestart", BlockFilesCase::Blocks::InDataDirIndexed, false, false},
        // A pruned node's blocks: no index can be rebuilt from them, so
        // -reindex (which with -prune would remove them) is refused too.
        BlockFilesCase{"PrunedOtherNodesBlocksdir", BlockFilesCase::Blocks::InBlocksdir, false, true, nullptr,
                       true},
        BlockFilesCase{"PrunedOtherNodesBlocksdirReindexed", BlockFilesCase::Blocks::InBlocksdir, true, true,
                       nullptr, true},
        BlockFilesCase{"PrunedUnindexedDataDirReindexed", BlockFilesCase::Blocks::InDataDir, true, true,
                       nullptr, true},
        // This node's own rebuild, stopped after its index was wiped, goes
        // on over its pruned blocks as before.
        BlockFilesCase{"PrunedUnindexedDataDirRebuildPending", BlockFilesCase::Blocks::InDataDir, false,
                       false, node::REINDEX_PENDING_MARKER, true},
        BlockFilesCase{"PrunedOwnRestart", BlockFilesCase::Blocks::InDataDirIndexed, true, false, nullptr,
                       true}),
    [](const testing::TestParamInfo<BlockFilesCase>& info) { return std::string{info.param.name}; });

// A -debuglogfile, -pid or -rpccookiefile path that is by name one of the
// node's own files or folders (or lies in a store folder, or bears a
// wallet database's name in a wallet directory), whether anything is there
// now or not, is refused at the start with the file it names, and nothing
// is made there: the option and the node would write over each other's
// file.
struct OwnNameCase
{
    const char* option; //!< "-pid"
    std::string value;  //!< as typed; a relative one lies in the network data folder
    //! The refusal's cause, "<net>" for the network data folder and
    //! "<base>" for the data folder; empty when the path is accepted.
    std::string why;
};

void PrintTo(const OwnNameCase& c, std::ostream* os) { *os << c.option << "=" << c.value; }

class OwnFileNames : public DataDirGuards, public testing::WithParamInterface<OwnNameCase>
{
};

//! `text` with "<net>", "<base>" and "<wd>" replaced by the network data
//! folder, the data folder and the -walletdir folder.
std::string Filled(std::string text, const stdfs::path& dir)
{
    const std::pair<std::string, std::string> marks[]{{"<net>", fs::PathToUtf8(dir / "own" / "regtest")},
                                                      {"<base>", fs::PathToUtf8(dir / "own")},
                                                      {"<wd>", fs::PathToUtf8(dir / "WD")}};
    for (const auto& [mark, by] : marks) {
        for (size_t at{text.find(mark)}; at != std::string::npos; at = text.find(mark, at + by.size())) {
            text.replace(at, mark.size(), by);
        }
    }
    return text;
}

TEST_P(OwnFileNames, RefusedByNameWithTheFileItIs)
{
    const OwnNameCase& c{GetParam()};
    const stdfs::path base{m_dir.Path() / "own"};
    const stdfs::path net{base / "regtest"};
    stdfs::create_directories(net / "wallets" / "w");
    TestArgsManager args;
    RegisterDaemonOptions(args, /*can_listen_ipc=*/false);
    if (!args.LookupOptionFlags("-walletdir")) {
        args.AddArg("-walletdir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    }
    const std::string value{Filled(c.value, m_dir.Path())};
    std::string error;
    ASSERT_TRUE(
        args.Parse({"-regtest", "-datadir=" + fs::PathToUtf8(base),
                    "-walletdir=" + fs::PathToUtf8(m_dir.Path() / "WD"), std::string{c.option} + "=" + value},
                   error))
        << error;
    ASSERT_TRUE(args.ReadConfigFiles(error, /*ignore_invalid_keys=*/true)) << error;
    const stdfs::path path{stdfs::path{value}.is_absolute() ? stdfs::path{value} : net / value};
    const bool existed{stdfs::exists(path)};

    EXPECT_EQ(RefuseOwnFileNamesForOptionFiles(args), c.why.empty());
    if (c.why.empty()) {
        EXPECT_TRUE(m_errors.empty());
        return;
    }
    const std::string what{c.option == std::string{"-pid"}             ? "the PID file"
                           : c.option == std::string{"-rpccookiefile"} ? "the cookie file"
                                                                       : "the debug log file"};
    EXPECT_EQ(m_errors, std::vector<std::string>{"Cannot use " + what + " '" + fs::PathToUtf8(path) +
                                                 "': " + Filled(c.why, m_dir.Path()) +
                                                 "; nothing is written there. Choose another path with " +
                                                 c.option + "=<file>."});
    EXPECT_EQ(stdfs::exists(path), existed);
}

const std::string OWN{"it is the name of the node's own "};
const std::string WRITES{"'), which the node writes there"};
const std::string WALLET_NAMES{
    "') and has the name of a wallet database file or of a file its database engine "
    "keeps beside one ('wallet.dat', '*-journal', '*-wal', '*-shm'), which the "
    "wallets write there"};

const std::string OUTSIDE_WALLET_NAMES{
    "it has the name of a wallet database file or of a file its database engine keeps beside one "
    "('wallet.dat', '*-journal', '*-wal', '*-shm'), which a wallet there (of this node or another) writes"};

INSTANTIATE_TEST_SUITE_P(
    Options, OwnFileNames,
    testing::Values(
        OwnNameCase{"-debuglogfile", "mempool.dat", OWN + "mempool file ('<net>/mempool.dat" + WRITES},
        OwnNameCase{"-debuglogfile", "banlist.json", OWN + "ban list file ('<net>/banlist.json" + WRITES},
        OwnNameCase{"-debuglogfile", "banlist.dat", OWN + "ban list file ('<net>/banlist.dat" + WRITES},
        OwnNameCase{"-debuglogfile", "anchors.dat", OWN + "anchors file ('<net>/anchors.dat" + WRITES},
        OwnNameCase{"-debuglogfile", "peers.dat", OWN + "peers file ('<net>/peers.dat" + WRITES},
        OwnNameCase{"-debuglogfile", "fees",
                    OWN + "fee estimates directory ('<net>/fees'), which the node keeps its files in"},
        OwnNameCase{"-debuglogfile", "fees/notes.log",
                    "it lies in the node's own fee estimates directory ('<net>/fees'), whose every file the "
                    "node names and writes"},
        OwnNameCase{"-debuglogfile", "../zarnock.conf",
                    OWN + "configuration file ('<base>/zarnock.conf'), which the node reads at its start"},
        OwnNameCase{"-debuglogfile", "wallets/w/wallet.dat-journal",
                    "it lies in the node's wallet directory ('<net>/wallets" + WALLET_NAMES},
        OwnNameCase{"-debuglogfile", ".cookie", OWN + "cookie file ('<net>/.cookie" + WRITES},
        OwnNameCase{"-debuglogfile", "chainstate_snapshot/LOG",
                    "it is the name of the node's own chain state directory ('<net>/chainstate_snapshot') or "
                    "lies in it, whose every file the node names and writes"},
        OwnNameCase{"-pid", "peers.dat", OWN + "peers file ('<net>/peers.dat" + WRITES},
        OwnNameCase{"-pid", "fees",
                    OWN + "fee estimates directory ('<net>/fees'), which the node keeps its files in"},
        OwnNameCase{"-pid", "fee_estimates.dat",
                    OWN + "fee estimates file ('<net>/fee_estimates.dat" + WRITES},
        OwnNameCase{"-pid", "wallets/w/wallet.dat-journal",
                    "it lies in the node's wallet directory ('<net>/wallets" + WALLET_NAMES},
        OwnNameCase{"-pid", "debug.log", OWN + "debug log file ('<net>/debug.log" + WRITES},
        OwnNameCase{"-pid", "settings.json", OWN + "settings file ('<net>/settings.json" + WRITES},
        OwnNameCase{"-pid", "<wd>", OWN + "wallet directory ('<wd>'), which the node keeps its wallets in"},
        OwnNameCase{"-pid", "<wd>/w/wallet.dat",
                    "it lies in the node's wallet directory ('<wd>" + WALLET_NAMES},
        OwnNameCase{"-rpccookiefile", "anchors.dat", OWN + "anchors file ('<net>/anchors.dat" + WRITES},
        OwnNameCase{"-rpccookiefile", "mempool.dat", OWN + "mempool file ('<net>/mempool.dat" + WRITES},
        OwnNameCase{"-rpccookiefile", "wallets/w/wallet.dat-journal",
                    "it lies in the node's wallet directory ('<net>/wallets" + WALLET_NAMES},
        OwnNameCase{"-rpccookiefile", "blocks/index/cookie",
                    "it lies in the node's own blocks directory ('<net>/blocks'), whose every file the node "
                    "names and writes"},
        OwnNameCase{"-rpccookiefile", ".lock", OWN + "lock file ('<net>/.lock" + WRITES},
        // A wallet given by its path lies outside the wallet directory; its
        // file's and its journal's names are no more free there.
        OwnNameCase{"-debuglogfile", "<base>/elsewhere/w/wallet.dat-journal", OUTSIDE_WALLET_NAMES},
        OwnNameCase{"-pid", "<base>/elsewhere/mine.dat-journal", OUTSIDE_WALLET_NAMES},
        OwnNameCase{"-rpccookiefile", "<base>/elsewhere/w/wallet.dat", OUTSIDE_WALLET_NAMES},
        // Paths of the user's own choosing stay free.
        OwnNameCase{"-debuglogfile", "node.log", ""}, OwnNameCase{"-pid", "wallets/node.pid", ""},
        OwnNameCase{"-rpccookiefile", "cookies/rpc", ""}, OwnNameCase{"-pid", "<base>/zarnockd.pid", ""}));

} // namespace
