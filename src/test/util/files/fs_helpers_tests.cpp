/*
 * Checks the file system helpers on real files in temporary folders: directory locks, bounded
 * reads, whole-file writes, commits, renames, free space, descriptor limits and permission texts.
 * Lock tests fork a child to see what another process gets, because the process that holds a lock
 * is treated differently. The code expects a Linux system, with /proc, /dev/full and fixed error
 * numbers. Several tests change state of the whole process, such as the umask, a resource limit or
 * the environment, and put it back before they end.
 */
#include <gtest/gtest.h>

#include <compat/filelock.h>
#include <test/fixtures/log_capture.h>
#include <util/files/fs_helpers.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using util::LockResult;

// A failed ASSERT leaves just this helper, not the calling test, which goes on after the failure
// is recorded. Existing content is replaced, as "wb" truncates.
void WriteFile(const fs::path& p, const std::string& data)
{
    std::FILE* f{fs::OpenFile(p, "wb")};
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    ASSERT_EQ(std::fclose(f), 0);
}

// Returns a value, so it can record a failure but not use ASSERT; after a failed read the caller
// gets whatever data came back.
std::string ReadFile(const fs::path& p)
{
    const auto [ok, data]{ReadWholeFile(p)};
    EXPECT_TRUE(ok);
    return data;
}

//! The lock result that another process gets for the directory.
LockResult LockInChild(const fs::path& dir, bool probe_only = false, bool lock_folder = false)
{
    // A real second process is needed: in this one, the registry of held locks would answer before
    // the lock itself is tried.
    const pid_t pid{fork()};
    if (pid == 0) {
        // The child inherits the parent's registry, so it must not look
        // there: only the lock itself decides.
        util::ReleaseAllDirectoryLocks();
        _exit(static_cast<int>(util::LockDirectory(dir, ".lock", probe_only, lock_folder)));
    }
    int status{0};
    // Waiting also means that a lock the child obtained is gone again, since the system drops it
    // when the process ends. A Success from here therefore leaves the directory free.
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    return static_cast<LockResult>(WEXITSTATUS(status));
}

// The count includes the descriptor that the listing itself opens. It is there in both counts, so
// comparisons between two calls hold.
size_t OpenDescriptorCount()
{
    size_t count{0};
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// The registry of locks belongs to the whole process, so locks left behind would reach later
// tests. TearDown runs before m_dir is destroyed, which releases them while the folder still
// exists.
class DirectoryLockTest : public testing::Test
{
protected:
    void TearDown() override { util::ReleaseAllDirectoryLocks(); }
    TempLogDir m_dir;
};

TEST_F(DirectoryLockTest, HeldLockFailsInAnotherProcess)
{
    EXPECT_EQ(util::LockDirectory(m_dir.Path(), ".lock"), LockResult::Success);
    EXPECT_EQ(LockInChild(m_dir.Path()), LockResult::LockFailed);
    // A probe has to report the conflict too, although it would not keep the lock.
    EXPECT_EQ(LockInChild(m_dir.Path(), /*probe_only=*/true), LockResult::LockFailed);

    util::ReleaseDirectoryLock(m_dir.Path(), ".lock");
    EXPECT_EQ(LockInChild(m_dir.Path()), LockResult::Success);
}

TEST_F(DirectoryLockTest, SecondLockInProcessKeepsOneHandle)
{
    EXPECT_EQ(util::LockDirectory(m_dir.Path(), ".lock"), LockResult::Success);
    // Counted after the first lock, so that the handle which holds it is included and a second one
    // would show.
    const size_t open_before{OpenDescriptorCount()};
    EXPECT_EQ(util::LockDirectory(m_dir.Path(), ".lock"), LockResult::Success);
    EXPECT_EQ(util::LockDirectory(m_dir.Path(), ".lock", /*probe_only=*/true), LockResult::Success);
    EXPECT_EQ(OpenDescriptorCount(), open_before);
    // Neither the repeated lock nor the probe may have released the first one.
    EXPECT_EQ(LockInChild(m_dir.Path()), LockResult::LockFailed);
}

TEST_F(DirectoryLockTest, FolderLockKeepsOtherProcessesOutAfterTheLockFileWent)
{
    const fs::path dir{m_dir.Path()};
    const fs::path lock_file{dir / ".lock"};
    ASSERT_EQ(util::LockDirectory(dir, ".lock", /*probe_only=*/false, /*lock_folder=*/true),
              LockResult::Success);
    // The lock file held is the one that keeps others out.
    EXPECT_EQ(LockInChild(dir, false, true), LockResult::LockFailed);

    struct Case
    {
        const char* name;
        bool put_new_file; //!< another file under the lock file's name afterwards
    };
    for (const Case c : {Case{"removed", false}, Case{"replaced", true}}) {
        // The lock held stays with the removed file, so a child can create and lock a new one
        // under that name. The folder lock is then what refuses it, hence FolderLockFailed instead
        // of LockFailed.
        fs::remove(lock_file);
        // In the second round the name is taken by a file this process has not locked, which must
        // lead to the same answer.
        if (c.put_new_file) WriteFile(lock_file, "");
        EXPECT_EQ(LockInChild(dir, false, true), LockResult::FolderLockFailed) << c.name;
        EXPECT_EQ(LockInChild(dir, /*probe_only=*/true, true), LockResult::FolderLockFailed) << c.name;
    }
    // This process takes its own folder again, also under another name.
    EXPECT_EQ(util::LockDirectory(dir, ".lock", false, true), LockResult::Success);
    const fs::path link{fs::path{m_dir.Path()}.parent_path() / (fs::PathToUtf8(dir.filename()) + "-link")};
    // The link stands beside the temporary folder, not inside it, so it is removed by hand below.
    // Its name is built from the folder's own to avoid clashes.
    fs::create_directory_symlink(dir, link);
    // Another path to the same folder must be recognised as held by this process, not refused as
    // foreign.
    EXPECT_EQ(util::LockDirectory(link, ".lock", false, true), LockResult::Success);
    fs::remove(link);

    util::ReleaseAllDirectoryLocks();
    // The release has to give up the folder lock along with the file lock.
    EXPECT_EQ(LockInChild(dir, false, true), LockResult::Success);
}

TEST_F(DirectoryLockTest, FreeSpaceIsMeasuredInTheLockedFolderAfterItsNameMoved)
{
    const fs::path dir{fs::path{m_dir.Path()} / "data"};
    const fs::path moved{fs::path{m_dir.Path()} / "moved"};
    fs::create_directories(dir / "blocks");
    ASSERT_EQ(util::LockDirectory(dir, ".lock"), LockResult::Success);
    // The lock stays with the folder while its old name disappears. The looks below still ask by
    // the old name.
    fs::rename(dir, moved);
    ASSERT_FALSE(fs::exists(dir));
    // A real look at the disk: the margin alone fits, the whole range of
    // sizes does not.
    const uint64_t huge{UINT64_MAX - MIN_DISK_SPACE};
    // Asks for the locked folder and for one below it, both by paths that no longer exist. huge
    // plus the margin is exactly UINT64_MAX, so the sum does not wrap, yet no disk can satisfy it.
    for (const fs::path& folder : {dir, dir / "blocks"}) {
        EXPECT_EQ(LookAtFreeDiskSpace(folder, 0), FreeSpaceLook::Enough) << fs::PathToUtf8(folder);
        EXPECT_EQ(LookAtFreeDiskSpace(folder, huge), FreeSpaceLook::TooLittle) << fs::PathToUtf8(folder);
        EXPECT_FALSE(RunningNodeHasFreeDiskSpace(folder, huge)) << fs::PathToUtf8(folder);
        EXPECT_TRUE(RunningNodeHasFreeDiskSpace(folder, 0)) << fs::PathToUtf8(folder);
    }
    // A look that cannot be made at all stops nothing, and says so.
    const fs::path nowhere{fs::path{m_dir.Path()} / "nowhere"};
    // Like dir, this path does not exist, but it lies in no locked folder, so there is nothing to
    // measure.
    EXPECT_EQ(LookAtFreeDiskSpace(nowhere), FreeSpaceLook::Unknown);
    LogCapture log;
    // An unknown amount counts as enough here. The capture starts after the plain look above, so
    // the one expected line comes from this call.
    EXPECT_TRUE(RunningNodeHasFreeDiskSpace(nowhere, 0));
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{"[warning] The free disk space of " + fs::PathToUtf8(nowhere) +
                                       " cannot be told (No such file or directory (2)); going on "
                                       "without that look.\n"});
}

TEST_F(DirectoryLockTest, ProbeOnlyLeavesDirectoryFree)
{
    EXPECT_EQ(util::LockDirectory(m_dir.Path(), ".lock", /*probe_only=*/true), LockResult::Success);
    // Had the probe kept its lock, the child would fail here.
    EXPECT_EQ(LockInChild(m_dir.Path()), LockResult::Success);
    // The probe left nothing in the registry: a real lock is taken now.
    EXPECT_EQ(util::LockDirectory(m_dir.Path(), ".lock"), LockResult::Success);
    EXPECT_EQ(LockInChild(m_dir.Path()), LockResult::LockFailed);
}

TEST_F(DirectoryLockTest, ReleaseAllFreesEveryLock)
{
    // A second folder shows that the release goes through the whole registry and not just one
    // entry.
    TempLogDir other;
    EXPECT_EQ(util::LockDirectory(m_dir.Path(), ".lock"), LockResult::Success);
    EXPECT_EQ(util::LockDirectory(other.Path(), ".lock"), LockResult::Success);
    util::ReleaseAllDirectoryLocks();
    EXPECT_EQ(LockInChild(m_dir.Path()), LockResult::Success);
    EXPECT_EQ(LockInChild(other.Path()), LockResult::Success);
}

TEST_F(DirectoryLockTest, LockHeldElsewhereLogsDirectory)
{
    // A second open description of the lock file, as another process
    // would have it.
    const fs::path lock_file{m_dir.Path() / ".lock"};
    WriteFile(lock_file, "");
    // This lock is taken past the registry, so LockDirectory does not know it as its own and runs
    // into it like a stranger.
    const int fd{compat::OpenFileForLock(fs::PathToUtf8(lock_file))};
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(compat::TryLockFile(fd));

    LogCapture log;
    EXPECT_EQ(util::LockDirectory(m_dir.Path(), ".lock"), LockResult::LockFailed);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"[error] Error while attempting to lock directory " +
                                                    fs::PathToUtf8(m_dir.Path()) +
                                                    ": Resource temporarily unavailable (" +
                                                    std::to_string(EWOULDBLOCK) + ")\n"});

    // Closing the descriptor gives up the lock, and the same call now succeeds: the failure before
    // left nothing behind.
    compat::CloseLockFile(fd);
    EXPECT_EQ(util::LockDirectory(m_dir.Path(), ".lock"), LockResult::Success);
}

TEST_F(DirectoryLockTest, UnwritableDirectoryGivesWriteFailed)
{
    LogCapture log;
    // A lock file that cannot be created is told apart from one held elsewhere, and unlike that
    // case it logs nothing.
    EXPECT_EQ(util::LockDirectory(m_dir.Path() / "missing", ".lock"), LockResult::WriteFailed);
    // No file can be created at the top of the process file system, not
    // even by the superuser.
    EXPECT_EQ(util::LockDirectory("/proc", ".lock"), LockResult::WriteFailed);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(DirectoryLockTest, LockFileIsCreatedEmptyAndKeepsContent)
{
    EXPECT_EQ(util::LockDirectory(m_dir.Path(), ".lock"), LockResult::Success);
    EXPECT_EQ(fs::file_size(m_dir.Path() / ".lock"), 0U);

    TempLogDir other;
    // Locking an existing file must not truncate it, whatever it holds.
    WriteFile(other.Path() / "custom.lock", "keep me");
    EXPECT_EQ(util::LockDirectory(other.Path(), "custom.lock"), LockResult::Success);
    util::ReleaseAllDirectoryLocks();
    EXPECT_EQ(ReadFile(other.Path() / "custom.lock"), "keep me");
    EXPECT_TRUE(fs::exists(m_dir.Path() / ".lock"));
}

TEST_F(DirectoryLockTest, PipeOrDeviceAtTheLockFileIsRefusedAtOnce)
{
    // A pipe without a reader would hold an open for writing for ever.
    ASSERT_EQ(mkfifo(fs::PathToUtf8(m_dir.Path() / "pipe.lock").c_str(), 0600), 0);
    // The devices are reached through links, so the refusal has to go by what the link points to.
    fs::create_symlink("/dev/zero", m_dir.Path() / "zero.lock");
    fs::create_symlink("/dev/null", m_dir.Path() / "null.lock");
    // A probe must refuse the same kinds as a real lock and must not block on the pipe either.
    for (const char* name : {"pipe.lock", "zero.lock", "null.lock"}) {
        EXPECT_EQ(util::LockDirectory(m_dir.Path(), name), LockResult::NotRegularFile) << name;
        EXPECT_EQ(util::LockDirectory(m_dir.Path(), name, /*probe_only=*/true), LockResult::NotRegularFile)
            << name;
    }
    // The refused pipe is left in place, not replaced by a regular file.
    EXPECT_TRUE(fs::is_fifo(m_dir.Path() / "pipe.lock"));
    // A link to a regular file still locks it.
    WriteFile(m_dir.Path() / "target", "kept");
    fs::create_symlink(m_dir.Path() / "target", m_dir.Path() / "link.lock");
    EXPECT_EQ(util::LockDirectory(m_dir.Path(), "link.lock"), LockResult::Success);
    EXPECT_EQ(ReadFile(m_dir.Path() / "target"), "kept");
}

TEST(ReadRegularFileTest, ReadsRegularFilesAndRefusesOtherKindsAtOnce)
{
    TempLogDir dir;
    WriteFile(dir.Path() / "file", "some text");
    fs::create_symlink(dir.Path() / "file", dir.Path() / "link");
    ASSERT_EQ(mkfifo(fs::PathToUtf8(dir.Path() / "pipe").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir.Path() / "zero");
    fs::create_directory(dir.Path() / "folder");
    // Expected outcome and text by kind of path. Links are followed, so the one to a regular file
    // reads like the file itself.
    const struct
    {
        fs::path path;
        RegularFileRead result;
        std::string text;
    } rows[]{
        {dir.Path() / "file", RegularFileRead::Ok, "some text"},
        {dir.Path() / "link", RegularFileRead::Ok, "some text"},
        {dir.Path() / "pipe", RegularFileRead::NotRegular, ""},
        {dir.Path() / "zero", RegularFileRead::NotRegular, ""},
        {dir.Path() / "folder", RegularFileRead::NotRegular, ""},
        {dir.Path() / "missing", RegularFileRead::OpenFailed, ""},
    };
    for (const auto& row : rows) {
        // Filled beforehand to show that the call clears the string even when it refuses or cannot
        // open the path.
        std::string text{"left over"};
        // Reset so that ENOENT below must stem from this read and not from an earlier call.
        errno = 0;
        EXPECT_EQ(ReadRegularFile(row.path, text), row.result) << row.path;
        EXPECT_EQ(text, row.text) << row.path;
        if (row.result == RegularFileRead::OpenFailed) {
            EXPECT_EQ(errno, ENOENT);
        }
        // ReadWholeFile, which the client's cookie read and others use,
        // refuses the same kinds.
        const auto [ok, data]{ReadWholeFile(row.path)};
        EXPECT_EQ(ok, row.result == RegularFileRead::Ok) << row.path;
        EXPECT_EQ(data, row.text) << row.path;
    }
    std::string text;
    // The third argument caps how much is kept: four of nine bytes, and the result is still Ok.
    // This is not the limit that refuses large files.
    EXPECT_EQ(ReadRegularFile(dir.Path() / "file", text, 4), RegularFileRead::Ok);
    EXPECT_EQ(text, "some");
}

// The null device (told by its numbers: a node of the test's own, never the
// system's) reads as an empty file; any other device and a pipe stay
// refused. A file above the size limit given is refused before any byte is
// read, with its length told.
TEST(ReadRegularFileTest, NullDeviceReadsEmptyAndLargeFilesAreRefused)
{
    TempLogDir dir;
    ASSERT_EQ(mkfifo(fs::PathToUtf8(dir.Path() / "pipe").c_str(), 0600), 0);
    struct Row
    {
        fs::path path;
        RegularFileRead result;
    };
    // The pipe row works for everyone. The device rows join only if mknod succeeds, which usually
    // takes special rights, so an ordinary user runs a shorter table.
    std::vector<Row> rows{{dir.Path() / "pipe", RegularFileRead::NotRegular}};
    const fs::path null_node{dir.Path() / "null"};
    const fs::path zero_node{dir.Path() / "zero"};
    // On Linux the pair (1, 3) is the null device, recognised here under a name and in a folder of
    // the test's own.
    if (mknod(null_node.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
        rows.push_back({null_node, RegularFileRead::Ok});
        fs::create_symlink(null_node, dir.Path() / "link-to-null");
        rows.push_back({dir.Path() / "link-to-null", RegularFileRead::Ok});
    }
    // The pair (1, 5) is the zero device, which delivers bytes without end and so has to be
    // refused.
    if (mknod(zero_node.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0) {
        rows.push_back({zero_node, RegularFileRead::NotRegular});
    }
    for (const auto& row : rows) {
        std::string text{"left over"};
        EXPECT_EQ(ReadRegularFile(row.path, text), row.result) << row.path;
        EXPECT_EQ(text, "") << row.path;
        EXPECT_EQ(ReadWholeFile(row.path).first, row.result == RegularFileRead::Ok) << row.path;
    }

    // A sparse file of 4 GiB: refused at once, nothing read.
    const fs::path large{dir.Path() / "large"};
    // 4294967296 bytes, one more than 32 bits can hold, so a length cut to 32 bits would come out
    // as 0.
    const uint64_t large_size{uint64_t{4} << 30};
    {
        const int fd{::open(large.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)};
        ASSERT_GE(fd, 0);
        // Sets the length without writing data, so the file takes next to no disk space.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(large_size)), 0);
        ::close(fd);
    }
    std::string text{"left over"};
    uint64_t size{0};
    // SIZE_MAX puts no cap on the bytes kept; the argument after it is the size above which the
    // file is refused. The last argument receives the length found.
    EXPECT_EQ(ReadRegularFile(large, text, SIZE_MAX, MAX_TEXT_FILE_READ_SIZE, &size),
              RegularFileRead::TooLarge);
    EXPECT_EQ(text, "");
    EXPECT_EQ(size, large_size);
    // At the limit a file is read; one byte above it is refused.
    WriteFile(dir.Path() / "ten", "0123456789");
    EXPECT_EQ(ReadRegularFile(dir.Path() / "ten", text, SIZE_MAX, 10, &size), RegularFileRead::Ok);
    EXPECT_EQ(text, "0123456789");
    // The text kept may be as long as it likes, but ten bytes exceed the limit of nine, and size
    // reports the ten.
    EXPECT_EQ(ReadRegularFile(dir.Path() / "ten", text, SIZE_MAX, 9, &size), RegularFileRead::TooLarge);
    EXPECT_EQ(size, 10u);
    // The text is built from the arguments alone: it names the path of the large file but the ten
    // bytes measured last. It ends in "; " so that a caller's words can follow.
    EXPECT_EQ(FileTooLargeText("Some file", large, size, 9),
              "Some file " + fs::PathToUtf8(large) +
                  " is 10 bytes long, more than the 9 bytes such a file is read at; ");
}

TEST(DirectoryIsWritableTest, Outcomes)
{
    TempLogDir dir;
    EXPECT_TRUE(DirectoryIsWritable(dir.Path()));
    // Whatever the test for writing creates in the folder must be gone afterwards.
    EXPECT_TRUE(fs::is_empty(dir.Path()));
    // A folder that refuses new files gives false, whereas a path that is not a folder throws, as
    // the loop below checks.
    EXPECT_FALSE(DirectoryIsWritable("/proc"));

    const fs::path file{dir.Path() / "file"};
    WriteFile(file, "x");
    for (const fs::path& p : std::vector<fs::path>{file, dir.Path() / "missing"}) {
        try {
            DirectoryIsWritable(p);
            // Reached when the call returns; ADD_FAILURE records that and lets the loop go on to
            // the next path.
            ADD_FAILURE() << "no exception for " << fs::PathToUtf8(p);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, "Path " + fs::PathToUtf8(p) + " is not a directory");
        }
    }
}

TEST(ReadWholeFileTest, LimitsAndFailures)
{
    TempLogDir dir;
    std::string content;
    // As 7 is odd, i * 7 runs through all 256 byte values, including zero and line feeds, so a
    // read that treats the content as text would be noticed.
    for (int i{0}; i < 1000; ++i) content += static_cast<char>(i * 7);
    WriteFile(dir.Path() / "big", content);
    WriteFile(dir.Path() / "hundred", content.substr(0, 100));

    // Reaching the limit is no failure: the first 32 bytes come back together with true.
    const auto limited{ReadWholeFile(dir.Path() / "hundred", 32)};
    EXPECT_TRUE(limited.first);
    EXPECT_EQ(limited.second, content.substr(0, 32));

    EXPECT_EQ(ReadWholeFile(dir.Path() / "hundred", 100).second, content.substr(0, 100));
    EXPECT_EQ(ReadWholeFile(dir.Path() / "big"), std::make_pair(true, content));
    EXPECT_EQ(ReadWholeFile(dir.Path() / "big", 129), std::make_pair(true, content.substr(0, 129)));
    // A limit of zero still opens the file, which sets it apart from the missing file below, whose
    // text is empty too.
    EXPECT_EQ(ReadWholeFile(dir.Path() / "big", 0), std::make_pair(true, std::string{}));
    EXPECT_EQ(ReadWholeFile(dir.Path() / "missing"), std::make_pair(false, std::string{}));
    // A directory opens but cannot be read.
    EXPECT_EQ(ReadWholeFile(dir.Path()), std::make_pair(false, std::string{}));
}

TEST(WriteWholeFileTest, OwnerOnlyAndComplete)
{
    TempLogDir dir;
    const fs::path key{dir.Path() / "onion_v3_private_key"};
    // Even with no umask at all the key must not be readable by others.
    const mode_t old_mask{umask(0)};
    WriteFile(key, "old key, readable by all");
    // The old file is opened up on purpose: its loose mode must not pass to the new content.
    ASSERT_EQ(chmod(fs::PathToUtf8(key).c_str(), 0666), 0);

    const std::string secret{"ED25519-V3:" + std::string(64, 'k')};
    const bool written{WriteWholeFile(key, secret)};
    // The umask belongs to the process, so it is restored before the ASSERT, which may leave the
    // test.
    umask(old_mask);
    ASSERT_TRUE(written);

    struct stat st{};
    ASSERT_EQ(stat(fs::PathToUtf8(key).c_str(), &st), 0);
    // The mask 07777 includes the set-id and sticky bits, so a stray one of those would fail the
    // check as well.
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    EXPECT_EQ(ReadFile(key), secret);
    EXPECT_EQ(PermissionsToText(fs::status(key).permissions()), "rw-------");

    // Only the target is left: no temporary file beside it.
    size_t entries{0};
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.Path())) ++entries;
    EXPECT_EQ(entries, 1U);

    const fs::path fresh{dir.Path() / "i2p_private_key"};
    // The length is given because the text starts with a zero byte, at which a plain C string
    // would end: one zero, six letters and 0xFF make eight.
    ASSERT_TRUE(WriteWholeFile(fresh, std::string{"\0binary\xFF", 8}));
    EXPECT_EQ(ReadFile(fresh), std::string("\0binary\xFF", 8));
    ASSERT_EQ(stat(fs::PathToUtf8(fresh).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
}

TEST(WriteWholeFileTest, FailureLeavesOldFile)
{
    TempLogDir dir;
    // The write does not create missing parent folders.
    EXPECT_FALSE(WriteWholeFile(dir.Path() / "missing" / "key", "data"));
    // A directory in the way cannot be replaced by a file.
    fs::create_directory(dir.Path() / "taken");
    EXPECT_FALSE(WriteWholeFile(dir.Path() / "taken", "data"));
    EXPECT_TRUE(fs::is_directory(dir.Path() / "taken"));
    size_t entries{0};
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.Path())) ++entries;
    // One entry means that the failed attempt removed its temporary file and just the folder
    // "taken" is left.
    EXPECT_EQ(entries, 1U);
}

TEST(FileCommitTest, Outcomes)
{
    TempLogDir dir;
    std::FILE* good{fs::OpenFile(dir.Path() / "file", "wb")};
    ASSERT_NE(good, nullptr);
    // Four bytes stay in the stream's buffer, so the commit has to flush the stream before it can
    // force the file to disk.
    ASSERT_EQ(std::fwrite("data", 1, 4, good), 4U);
    EXPECT_TRUE(FileCommit(good));
    std::fclose(good);
    EXPECT_EQ(ReadFile(dir.Path() / "file"), "data");

    LogCapture log;
    // Puts the function name into the log lines, which the endings below expect.
    GetGlobalLogger().m_source_locations = true;
    // Writing buffered data to a full device fails in the flush.
    std::FILE* full{std::fopen("/dev/full", "wb")};
    ASSERT_NE(full, nullptr);
    // Goes into the buffer and so raises no error yet; the device reports that it is full when the
    // commit flushes.
    std::fwrite("data", 1, 4, full);
    EXPECT_FALSE(FileCommit(full));
    std::fclose(full);

    // A pipe flushes but cannot be forced to a disk.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The stream takes over the write end, and fclose closes it. The read end stays separate and
    // is closed by hand.
    std::FILE* pipe_stream{fdopen(fds[1], "wb")};
    ASSERT_NE(pipe_stream, nullptr);
    EXPECT_FALSE(FileCommit(pipe_stream));
    std::fclose(pipe_stream);
    close(fds[0]);

    const auto lines{log.Lines()};
    // One line for each failed commit and none for the good one, which the capture does not cover
    // as it came earlier.
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_TRUE(lines[0].ends_with("[FileCommit] [error] fflush failed: No space left on device (" +
                                   std::to_string(ENOSPC) + ")\n"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with("[FileCommit] [error] FlushFileBuffers failed: Invalid argument (" +
                                   std::to_string(EINVAL) + ")\n"))
        << lines[1];
}

TEST(FileLengthTest, ShrinkAndExtend)
{
    TempLogDir dir;
    const fs::path p{dir.Path() / "blk"};
    WriteFile(p, std::string(100, 'a'));
    // "rb+" opens the file for writing without emptying it.
    std::FILE* f{fs::OpenFile(p, "rb+")};
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(ShrinkFileTo(f, 10));
    EXPECT_EQ(fs::file_size(p), 10U);

    // Reserves 4096 bytes from offset 10, which makes 4106 in total.
    ExtendFileTo(f, 10, 4096);
    EXPECT_EQ(fs::file_size(p), 4106U);
    // Reserving inside the file never shrinks it.
    ExtendFileTo(f, 0, 16);
    // The range asked for ended at byte 16, well inside the 4106 already there.
    EXPECT_EQ(fs::file_size(p), 4106U);
    std::fclose(f);
    EXPECT_EQ(ReadFile(p).substr(0, 10), std::string(10, 'a'));
}

TEST(RenameReplacingTest, Outcomes)
{
    TempLogDir dir;
    const fs::path a{dir.Path() / "a"};
    const fs::path b{dir.Path() / "b"};
    const fs::path sub{dir.Path() / "sub"};
    WriteFile(a, "new");
    WriteFile(b, "old");
    EXPECT_TRUE(RenameReplacing(a, b));
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(ReadFile(b), "new");

    fs::create_directory(sub);
    fs::create_directory(sub / "inner");
    // A file cannot take the place of a folder, nor a folder that of a file; both attempts leave
    // their source in place.
    EXPECT_FALSE(RenameReplacing(b, sub));
    EXPECT_FALSE(RenameReplacing(sub, b));
    EXPECT_FALSE(RenameReplacing(dir.Path() / "missing", a));
    EXPECT_EQ(ReadFile(b), "new");
}

TEST(MoveAsideTest, NeverReplacesWhatStandsBeside)
{
    // What stands beside the file before the move, and the name it then gets.
    const struct
    {
        const char* name;
        std::vector<std::string> taken; // names beside "f": files, or folders when ending in '/'
        std::string kept;               // empty: the move fails
        std::string error;
    } cases[] = {
        {"free name", {}, "f.bak", ""},
        {"a user's file at .bak", {"f.bak"}, "f.bak.1", ""},
        {"a folder at .bak", {"f.bak/"}, "f.bak.1", ""},
        {"two names taken", {"f.bak", "f.bak.1"}, "f.bak.2", ""},
        {"a gap", {"f.bak", "f.bak.2"}, "f.bak.1", ""},
    };
    for (const auto& c : cases) {
        TempLogDir dir;
        const fs::path file{dir.Path() / "f"};
        WriteFile(file, "damaged");
        for (const std::string& name : c.taken) {
            if (name.ends_with('/')) {
                // The inner folder gives the obstacle some content, so a replaced or emptied
                // folder would be noticed later.
                fs::create_directories(dir.Path() / name / "inside");
            } else {
                WriteFile(dir.Path() / name, "user's " + name);
            }
        }
        const util::Result<fs::path> kept{MoveAside(file)};
        ASSERT_TRUE(kept) << c.name << ": " << util::ResultErrorMessage(kept).untranslated;
        EXPECT_EQ(*kept, dir.Path() / c.kept) << c.name;
        EXPECT_EQ(ReadFile(*kept), "damaged") << c.name;
        // symlink_status does not follow links, so even a dangling link left at the old name would
        // count as present.
        EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << c.name;
        // Whatever stood beside the file must have kept both its kind and its content.
        for (const std::string& name : c.taken) {
            if (name.ends_with('/')) {
                EXPECT_TRUE(fs::is_directory(dir.Path() / name / "inside")) << c.name;
            } else {
                EXPECT_EQ(ReadFile(dir.Path() / name), "user's " + name) << c.name;
            }
        }
    }
}

TEST(MoveAsideTest, FailuresLeaveTheFile)
{
    TempLogDir dir;
    const fs::path file{dir.Path() / "f"};
    const std::string base{fs::PathToUtf8(dir.Path() / "f.bak")};
    // Nothing to move: the system's reason and the name tried.
    util::Result<fs::path> kept{MoveAside(file)};
    ASSERT_FALSE(kept);
    EXPECT_EQ(util::ResultErrorMessage(kept).untranslated,
              "it cannot be moved to " + base + ": No such file or directory (2)");

    // A dangling link takes a name too; every name taken.
    WriteFile(file, "damaged");
    // exists() would call this name free, because the link's target is missing, yet a rename would
    // overwrite the link.
    fs::create_symlink(dir.Path() / "nowhere", base);
    // Together with the link this occupies the plain .bak name and the numbers 1 to 999, so no
    // candidate remains.
    for (int n = 1; n <= MAX_ASIDE_NAMES; ++n)
        WriteFile(base + "." + std::to_string(n), "user's");
    kept = MoveAside(file);
    ASSERT_FALSE(kept);
    EXPECT_EQ(util::ResultErrorMessage(kept).untranslated,
              "it cannot be moved aside: " + base + " and " + base + ".1 to " + base + ".999 are all taken");
    EXPECT_EQ(ReadFile(file), "damaged");
    // The link is still a link, so the attempts neither replaced it nor wrote through it.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(base)));
    EXPECT_EQ(ReadFile(base + ".999"), "user's");
}

TEST(EnsureDirectoriesTest, Outcomes)
{
    TempLogDir dir;
    const fs::path nested{dir.Path() / "x" / "y" / "z"};
    // The result tells whether something was created: true for the three new levels, false when
    // the same call finds them present.
    EXPECT_TRUE(EnsureDirectories(nested));
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_FALSE(EnsureDirectories(nested));

    WriteFile(dir.Path() / "file", "x");
    // A file in the way throws instead of giving false, so false can be relied on to mean that the
    // folder was there.
    EXPECT_THROW(EnsureDirectories(dir.Path() / "file"), fs::filesystem_error);
    EXPECT_THROW(EnsureDirectories(dir.Path() / "file" / "below"), fs::filesystem_error);
}

TEST(FolderCreationErrorTextTest, NamesTheFolderTheCauseAndTheWayOut)
{
    // Only the text is built, so the folder need not exist. The number in brackets is the system's
    // own, 30 for a read-only file system on Linux.
    EXPECT_EQ(FolderCreationErrorText("blocks directory", "/ro/regtest/blocks",
                                      std::make_error_code(std::errc::read_only_file_system), "-blocksdir"),
              "Cannot create the blocks directory \"/ro/regtest/blocks\": Read-only file system (30). Choose "
              "a folder the node can write to with -blocksdir.");
    // Quotes and ampersands in the name are told apart from the quotes
    // around it.
    EXPECT_EQ(
        FolderCreationErrorText("data directory", "/a\"b&c", std::make_error_code(std::errc::not_a_directory),
                                "-datadir"),
        "Cannot create the data directory \"/a&\"b&&c\": Not a directory (20). Choose a folder the node can "
        "write to with -datadir.");
}

TEST(FolderWriteErrorTextTest, NamesTheFolderTheCauseAndTheWayOut)
{
    EXPECT_EQ(
        FolderWriteErrorText("database directory", "/ro/regtest/chainstate",
                             std::make_error_code(std::errc::read_only_file_system), "-datadir"),
        "Cannot write in the database directory \"/ro/regtest/chainstate\": Read-only file system (30). "
        "Choose a folder the node can write to with -datadir.");
    // The name is escaped as in the creation text: a quote becomes &" and an ampersand becomes &&.
    EXPECT_EQ(FolderWriteErrorText("database directory", "/a\"b&c",
                                   std::make_error_code(std::errc::permission_denied), "-datadir"),
              "Cannot write in the database directory \"/a&\"b&&c\": Permission denied (13). Choose a folder "
              "the node can write to with -datadir.");
}

TEST(FreeSpaceTest, Rule)
{
    // Space suffices when the free amount covers the request plus the margin, equality included:
    // with 10 bytes above the margin, a request for 10 passes and one for 11 fails.
    EXPECT_FALSE(FreeSpaceSuffices(MIN_DISK_SPACE - 1, 0));
    EXPECT_TRUE(FreeSpaceSuffices(MIN_DISK_SPACE, 0));
    EXPECT_TRUE(FreeSpaceSuffices(MIN_DISK_SPACE + 10, 10));
    EXPECT_FALSE(FreeSpaceSuffices(MIN_DISK_SPACE + 10, 11));
    // Adding the margin to this request would wrap to a small number and wrongly pass, so the rule
    // must hold without such an overflow.
    EXPECT_FALSE(FreeSpaceSuffices(UINT64_MAX, UINT64_MAX));
    EXPECT_TRUE(FreeSpaceSuffices(UINT64_MAX, UINT64_MAX - MIN_DISK_SPACE));
    // 50 * 1024 * 1024 bytes.
    EXPECT_EQ(MIN_DISK_SPACE, 52428800U);
}

TEST(FreeSpaceTest, Query)
{
    TempLogDir dir;
    EXPECT_FALSE(HasFreeDiskSpace(dir.Path(), UINT64_MAX));
    // Measured apart from the call below, so the two agree unless free space crosses the margin in
    // between.
    const fs::space_info space{fs::space(dir.Path())};
    EXPECT_EQ(HasFreeDiskSpace(dir.Path()), space.available >= MIN_DISK_SPACE);
    try {
        // A path that cannot be measured throws here, unlike in RunningNodeHasFreeDiskSpace, which
        // carries on with a warning.
        HasFreeDiskSpace(dir.Path() / "missing");
        ADD_FAILURE() << "no exception";
    } catch (const fs::filesystem_error& e) {
        EXPECT_NE(std::string{e.what()}.find("cannot get free space"), std::string::npos);
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}

TEST(FileDescriptorLimitTest, RaisesSoftLimit)
{
    // Kept to restore the limit at the end, as it applies to the whole process and so to later
    // tests.
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    const auto current_soft = [] {
        rlimit now{};
        getrlimit(RLIMIT_NOFILE, &now);
        return now.rlim_cur;
    };

    // Asking for less changes nothing and reports the limit in force.
    EXPECT_EQ(static_cast<rlim_t>(RaiseFileDescriptorLimit(0)), original.rlim_cur);
    EXPECT_EQ(current_soft(), original.rlim_cur);

    // Makes room between the soft and the hard limit, without which there might be nothing to
    // raise. Lowering the soft limit needs no special rights.
    if (original.rlim_cur > 64) {
        rlimit lowered{original};
        lowered.rlim_cur = 64;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    const rlim_t soft{current_soft()};
    const rlim_t hard{original.rlim_max};
    if (hard > soft) {
        // From a soft limit of 64 this asks for 164, or for the hard limit if that is lower, so
        // the request can be met in full.
        const int wanted{static_cast<int>(std::min<rlim_t>(hard, soft + 100))};
        EXPECT_EQ(RaiseFileDescriptorLimit(wanted), wanted);
        EXPECT_EQ(current_soft(), static_cast<rlim_t>(wanted));
    }
    // Skipped when the hard limit is infinite or does not fit below INT_MAX, since the request
    // would then not exceed it.
    if (hard != RLIM_INFINITY && hard < static_cast<rlim_t>(INT_MAX)) {
        // Beyond the hard limit only the hard limit is obtained.
        EXPECT_EQ(RaiseFileDescriptorLimit(INT_MAX), static_cast<int>(hard));
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
}

TEST(FileDescriptorLimitDeathTest, NegativeStops)
{
    EXPECT_DEATH(RaiseFileDescriptorLimit(-1), "min_fd >= 0");
}

// Keeps XDG_DATA_HOME as it was, since the tests point it into temporary folders that soon vanish.
// The optional tells a variable that was not set from one set to empty text.
class SpecialFolderTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The text is copied, because the pointer from getenv may become invalid once setenv
        // changes the variable.
        if (const char* xdg{std::getenv("XDG_DATA_HOME")}) m_saved_xdg = xdg;
    }
    void TearDown() override
    {
        if (m_saved_xdg) {
            setenv("XDG_DATA_HOME", m_saved_xdg->c_str(), 1);
        } else {
            unsetenv("XDG_DATA_HOME");
        }
    }
    std::optional<std::string> m_saved_xdg;
};

TEST_F(SpecialFolderTest, LocalAppData)
{
    TempLogDir dir;
    const fs::path data_home{dir.Path() / "share"};
    setenv("XDG_DATA_HOME", fs::PathToUtf8(data_home).c_str(), 1);
    // With false the path is just reported; the same call with true below creates the folder.
    EXPECT_EQ(GetSpecialFolderPath(CSIDL_LOCAL_APPDATA, false), data_home);
    EXPECT_FALSE(fs::exists(data_home));
    EXPECT_EQ(GetSpecialFolderPath(CSIDL_LOCAL_APPDATA, true), data_home);
    EXPECT_TRUE(fs::is_directory(data_home));
}

TEST_F(SpecialFolderTest, FailureLogsAndGivesEmptyPath)
{
    TempLogDir dir;
    WriteFile(dir.Path() / "file", "x");
    // The path leads through a regular file, so the folder cannot be created, whatever rights the
    // test runs with.
    setenv("XDG_DATA_HOME", fs::PathToUtf8(dir.Path() / "file" / "below").c_str(), 1);

    LogCapture log;
    GetGlobalLogger().m_source_locations = true;
    EXPECT_TRUE(GetSpecialFolderPath(CSIDL_LOCAL_APPDATA, true).empty());
    // Fails before a folder is even chosen, and leaves its own line in the log.
    EXPECT_TRUE(GetSpecialFolderPath(-1, false).empty());
    // Each line names what failed on this platform.
    const std::vector<std::string> expected{
        "[GetSpecialFolderPath] [error] Creating the user data folder " +
            fs::PathToUtf8(dir.Path() / "file" / "below") +
            " failed (Not a directory (20)), could not obtain requested path.\n",
        "[GetSpecialFolderPath] [error] Folder id -1 is not known on this platform, could not obtain requested "
        "path.\n"};
    const auto lines{log.Lines()};
    // Asserted first, because the loop indexes expected by the position in lines.
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].ends_with(expected[i])) << lines[i];
    }
}

TEST(MeasureFileSizeTest, CapsAtMaximum)
{
    TempLogDir dir;
    const fs::path p{dir.Path() / "file"};
    WriteFile(p, std::string(100, 'z'));
    const std::string text{fs::PathToUtf8(p)};
    // The file has 100 bytes: a cap of 32 gives 32, a cap of 1000 gives 100. A missing file counts
    // as 0 and raises no error.
    EXPECT_EQ(std::streamoff{MeasureFileSize(text.c_str(), 32)}, 32);
    EXPECT_EQ(std::streamoff{MeasureFileSize(text.c_str(), 100)}, 100);
    EXPECT_EQ(std::streamoff{MeasureFileSize(text.c_str(), 1000)}, 100);
    EXPECT_EQ(std::streamoff{MeasureFileSize(fs::PathToUtf8(dir.Path() / "missing").c_str(), 1000)}, 0);
}

TEST(PermissionsTest, Text)
{
    using std::filesystem::perms;
    EXPECT_EQ(PermissionsToText(perms::none), "---------");
    EXPECT_EQ(PermissionsToText(perms::all), "rwxrwxrwx");
    EXPECT_EQ(PermissionsToText(perms::owner_read | perms::owner_write), "rw-------");
    // Octal digits for owner, group and others: 7 is rwx, 5 is r-x and 4 is r--.
    EXPECT_EQ(PermissionsToText(static_cast<perms>(0754)), "rwxr-xr--");
    // One different bit in each group, so a swapped letter or group would show.
    EXPECT_EQ(PermissionsToText(static_cast<perms>(0421)), "r---w---x");
    // Bits beyond the nine are not shown.
    EXPECT_EQ(PermissionsToText(perms::set_uid | perms::sticky_bit), "---------");
}

TEST(PermissionsTest, Option)
{
    using std::filesystem::perms;
    // The owner may read and write in all three settings; "group" adds reading for the group, and
    // "all" adds it for others as well.
    EXPECT_EQ(ParsePermissionsOption("owner"), static_cast<perms>(0600));
    EXPECT_EQ(ParsePermissionsOption("group"), static_cast<perms>(0640));
    EXPECT_EQ(ParsePermissionsOption("all"), static_cast<perms>(0644));
    // Just the exact lower-case words are taken: no other case, no trailing space and no octal
    // number.
    for (const char* text : {"Owner", "ALL", "", "owner ", "0600", "others"}) {
        EXPECT_EQ(ParsePermissionsOption(text), std::nullopt) << text;
    }
}

} // namespace
