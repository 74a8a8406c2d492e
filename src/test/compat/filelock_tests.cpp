#include <compat/filelock.h>

#include <compat/files.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

//! Where a database engine puts its classic record locks: a few hundred
//! bytes at the first gibibyte, whatever the file's size.
constexpr off_t ENGINE_LOCK_START{off_t{1} << 30};
constexpr off_t ENGINE_LOCK_LENGTH{512};

//! What a lock call ended with, as a child's exit code.
enum Outcome : int { LOCKED = 0, CONFLICT = 1, FAILED = 2 };

Outcome OutcomeOf(bool locked, int error)
{
    if (locked) return LOCKED;
    return compat::IsLockConflict(error) ? CONFLICT : FAILED;
}

//! A classic per-process record lock on the engine's bytes, the way a
//! database engine locks its file.
bool ClassicLock(int fd, short type)
{
    struct flock range
    {
    };
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = ENGINE_LOCK_START;
    range.l_len = ENGINE_LOCK_LENGTH;
    return fcntl(fd, F_SETLK, &range) == 0;
}

//! The outcome that `attempt` has on a new descriptor of `path` in a child
//! process, which holds nothing of this process's locks.
template<typename Attempt> Outcome InChild(const std::string& path, Attempt attempt)
{
    const pid_t pid{fork()};
    if (pid == 0) {
        const int fd{compat::OpenFileForLock(path)};
        if (fd < 0) _exit(FAILED);
        const bool locked{attempt(fd)};
        _exit(OutcomeOf(locked, errno));
    }
    int status{0};
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    return static_cast<Outcome>(WEXITSTATUS(status));
}

struct Primitive
{
    const char* name;
    bool (*lock)(int);
};
const Primitive PRIMITIVES[]{{"TryLockFile", compat::TryLockFile},
                             {"TryLockFileRecords", compat::TryLockFileRecords}};

class FileLockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char dir[]{"/tmp/file_lock_XXXXXX"};
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        m_file = m_dir + "/locked";
        std::FILE* f{std::fopen(m_file.c_str(), "wb")};
        ASSERT_NE(f, nullptr);
        ASSERT_GE(std::fputs("some content", f), 0);
        ASSERT_EQ(std::fclose(f), 0);
    }
    void TearDown() override
    {
        unlink(m_file.c_str());
        rmdir(m_dir.c_str());
    }
    std::string m_dir;
    std::string m_file;
};

TEST_F(FileLockTest, OnlyTheHoldersCloseReleasesTheLock)
{
    for (const Primitive& primitive : PRIMITIVES) {
        SCOPED_TRACE(primitive.name);
        const int fd{compat::OpenFileForLock(m_file)};
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(primitive.lock(fd));
        EXPECT_EQ(InChild(m_file, primitive.lock), CONFLICT);

        // Other parts of this process open the file and close it again: a
        // stream that reads its header, a plain descriptor, and a second
        // description that tries the lock too and is refused.
        std::FILE* stream{std::fopen(m_file.c_str(), "rb")};
        ASSERT_NE(stream, nullptr);
        char header[4];
        EXPECT_EQ(std::fread(header, 1, sizeof(header), stream), sizeof(header));
        std::fclose(stream);
        const int reader{open(m_file.c_str(), O_RDONLY | O_CLOEXEC)};
        ASSERT_GE(reader, 0);
        close(reader);
        const int second{compat::OpenFileForLock(m_file)};
        ASSERT_GE(second, 0);
        const bool second_locked{primitive.lock(second)};
        EXPECT_EQ(OutcomeOf(second_locked, errno), CONFLICT);
        compat::CloseLockFile(second);

        EXPECT_EQ(InChild(m_file, primitive.lock), CONFLICT);
        compat::CloseLockFile(fd);
        EXPECT_EQ(InChild(m_file, primitive.lock), LOCKED);
    }
}

TEST_F(FileLockTest, RecordLockMeetsClassicRecordLocks)
{
    // This process's own classic lock on the engine's bytes, taken through
    // another descriptor, keeps the whole-file lock away.
    const int engine{open(m_file.c_str(), O_RDWR | O_CLOEXEC)};
    ASSERT_GE(engine, 0);
    ASSERT_TRUE(ClassicLock(engine, F_RDLCK));
    const int fd{compat::OpenFileForLock(m_file)};
    ASSERT_GE(fd, 0);
    const bool locked{compat::TryLockFileRecords(fd)};
    EXPECT_EQ(OutcomeOf(locked, errno), CONFLICT);
    close(engine); // drops the classic lock, as any close of the file does

    // Held, it keeps another program's engine away, for reading and writing.
    ASSERT_TRUE(compat::TryLockFileRecords(fd));
    EXPECT_EQ(InChild(m_file, [](int child_fd) { return ClassicLock(child_fd, F_RDLCK); }), CONFLICT);
    EXPECT_EQ(InChild(m_file, [](int child_fd) { return ClassicLock(child_fd, F_WRLCK); }), CONFLICT);
    compat::CloseLockFile(fd);
    EXPECT_EQ(InChild(m_file, [](int child_fd) { return ClassicLock(child_fd, F_WRLCK); }), LOCKED);
}

//! A child process that holds the lock that `attempt` takes on `path`
//! until the object goes.
class HolderChild
{
public:
    template<typename Attempt> HolderChild(const std::string& path, Attempt attempt)
    {
        int ready[2];
        int release[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(release), 0);
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            close(release[1]);
            const int fd{compat::OpenFileForLock(path)};
            const char locked{fd >= 0 && attempt(fd) ? 'y' : 'n'};
            if (write(ready[1], &locked, 1) != 1) _exit(FAILED);
            char byte;
            while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
            }
            _exit(LOCKED);
        }
        close(ready[1]);
        close(release[0]);
        m_release = release[1];
        char locked{'n'};
        EXPECT_EQ(read(ready[0], &locked, 1), 1);
        close(ready[0]);
        m_locked = locked == 'y';
    }
    ~HolderChild()
    {
        close(m_release);
        int status{0};
        waitpid(m_pid, &status, 0);
    }
    HolderChild(const HolderChild&) = delete;
    HolderChild& operator=(const HolderChild&) = delete;
    bool Locked() const { return m_locked; }

private:
    pid_t m_pid{-1};
    int m_release{-1};
    bool m_locked{false};
};

//! The record locks another process may hold on a file: a node's on a
//! loaded wallet's database, and the database engine's own.
struct RecordHolder
{
    const char* what;
    bool (*lock)(int);
};
const RecordHolder RECORD_HOLDERS[]{
    {"whole-file record lock", compat::TryLockFileRecords},
    {"engine's classic read lock", [](int fd) { return ClassicLock(fd, F_RDLCK); }},
    {"engine's classic write lock", [](int fd) { return ClassicLock(fd, F_WRLCK); }},
};

TEST_F(FileLockTest, ProbeSeesEveryOtherProcesssRecordLock)
{
    EXPECT_EQ(compat::ProbeFileRecords(m_file), compat::RecordLockProbe::Free);
    for (const RecordHolder& holder : RECORD_HOLDERS) {
        SCOPED_TRACE(holder.what);
        {
            const HolderChild child{m_file, holder.lock};
            ASSERT_TRUE(child.Locked());
            EXPECT_EQ(compat::ProbeFileRecords(m_file), compat::RecordLockProbe::Held);
            // The probe took nothing from the holder.
            EXPECT_EQ(InChild(m_file, compat::TryLockFileRecords), CONFLICT);
        }
        EXPECT_EQ(compat::ProbeFileRecords(m_file), compat::RecordLockProbe::Free);
    }
    errno = 0;
    EXPECT_EQ(compat::ProbeFileRecords(m_dir + "/missing"), compat::RecordLockProbe::Failed);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileLockTest, ProbeOfAnOpenDescriptorSeesEveryOtherDescriptionsRecordLock)
{
    // A file opened to be read (a restore's backup) is judged by its own
    // descriptor, wherever its name leads by then.
    const int reader{open(m_file.c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(reader, 0);
    EXPECT_EQ(compat::ProbeDescriptorRecords(reader), compat::RecordLockProbe::Free);
    for (const RecordHolder& holder : RECORD_HOLDERS) {
        SCOPED_TRACE(holder.what);
        {
            const HolderChild child{m_file, holder.lock};
            ASSERT_TRUE(child.Locked());
            EXPECT_EQ(compat::ProbeDescriptorRecords(reader), compat::RecordLockProbe::Held);
            EXPECT_EQ(InChild(m_file, compat::TryLockFileRecords), CONFLICT);
        }
        EXPECT_EQ(compat::ProbeDescriptorRecords(reader), compat::RecordLockProbe::Free);
    }
    // An engine of this process on another descriptor of the file counts too.
    const int engine{open(m_file.c_str(), O_RDWR | O_CLOEXEC)};
    ASSERT_GE(engine, 0);
    ASSERT_TRUE(ClassicLock(engine, F_WRLCK));
    EXPECT_EQ(compat::ProbeDescriptorRecords(reader), compat::RecordLockProbe::Held);
    close(engine);
    close(reader);
}

TEST_F(FileLockTest, ProbeLeavesThisProcesssClassicLocksAlone)
{
    // An engine of this process holds its classic lock: a descriptor of the
    // file opened and closed by the probe would drop it.
    const int engine{open(m_file.c_str(), O_RDWR | O_CLOEXEC)};
    ASSERT_GE(engine, 0);
    ASSERT_TRUE(ClassicLock(engine, F_WRLCK));
    EXPECT_EQ(compat::ProbeFileRecords(m_file), compat::RecordLockProbe::OpenHere);
    EXPECT_EQ(InChild(m_file, [](int child_fd) { return ClassicLock(child_fd, F_RDLCK); }), CONFLICT);
    close(engine);
    EXPECT_EQ(compat::ProbeFileRecords(m_file), compat::RecordLockProbe::Free);
}

TEST_F(FileLockTest, ExclusiveCreationTakesOnlyAFreeName)
{
    const std::string link{m_dir + "/dangling"};
    ASSERT_EQ(symlink((m_dir + "/nowhere").c_str(), link.c_str()), 0);
    const std::string folder{m_dir + "/folder"};
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // Anything under the name, a link that leads nowhere included, and the
    // name is not this call's: nothing is created through the link either.
    for (const std::string& taken : {m_file, link, folder}) {
        SCOPED_TRACE(taken);
        errno = 0;
        EXPECT_EQ(compat::CreateFileForLock(taken), -1);
        EXPECT_EQ(errno, EEXIST);
    }
    EXPECT_NE(access((m_dir + "/nowhere").c_str(), F_OK), 0);

    const std::string fresh{m_dir + "/fresh"};
    const int fd{compat::CreateFileForLock(fresh)};
    ASSERT_GE(fd, 0);
    EXPECT_EQ(compat::CreateFileForLock(fresh), -1);
    EXPECT_EQ(errno, EEXIST);
    // The new file is open for writing and its lock is this process's to
    // take; a second process then meets it.
    EXPECT_EQ(write(fd, "x", 1), 1);
    ASSERT_TRUE(compat::TryLockFileRecords(fd));
    EXPECT_EQ(InChild(fresh, compat::TryLockFileRecords), CONFLICT);
    compat::CloseLockFile(fd);
    for (const std::string& made : {fresh, link})
        unlink(made.c_str());
    rmdir(folder.c_str());
}

TEST_F(FileLockTest, RemovalTakesOnlyTheFileItsDescriptorHolds)
{
    const std::string other{m_dir + "/other"};
    const std::string aside{m_dir + "/aside"};
    const auto write_file = [](const std::string& path) {
        std::FILE* f{std::fopen(path.c_str(), "wb")};
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fclose(f), 0);
    };
    struct Case
    {
        const char* what;
        //! What happens to the held file's name before the removal.
        void (*change)(const std::string& file, const std::string& other, const std::string& aside);
        bool removed;
        //! Whether something (not the held file) is under the name after.
        bool name_left;
    };
    const Case cases[]{
        {"the name still names the held file",
         [](const std::string&, const std::string&, const std::string&) {}, true, false},
        {"another file was renamed over the name",
         [](const std::string& file, const std::string& o, const std::string&) {
             ASSERT_EQ(rename(o.c_str(), file.c_str()), 0);
         },
         false, true},
        {"the held file was moved away and a link to it put in its place",
         [](const std::string& file, const std::string&, const std::string& a) {
             ASSERT_EQ(rename(file.c_str(), a.c_str()), 0);
             ASSERT_EQ(symlink(a.c_str(), file.c_str()), 0);
         },
         false, true},
        {"the name was removed",
         [](const std::string& file, const std::string&, const std::string&) {
             ASSERT_EQ(unlink(file.c_str()), 0);
         },
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(m_file);
        write_file(other);
        const int fd{compat::OpenFileForLock(m_file)};
        ASSERT_GE(fd, 0);
        const std::optional<compat::FileIdentity> held{compat::IdentityOfDescriptor(fd)};
        ASSERT_TRUE(held);
        EXPECT_EQ(compat::IdentityOfEntry(m_file), held);
        c.change(m_file, other, aside);
        errno = 0;
        EXPECT_EQ(compat::RemoveIfOpenAs(m_file, fd), c.removed);
        if (!c.removed) {
            EXPECT_EQ(errno, ESTALE);
        }
        // Whatever else is under the name is still there.
        struct stat st
        {
        };
        EXPECT_EQ(lstat(m_file.c_str(), &st) == 0, c.name_left);
        compat::CloseLockFile(fd);
        for (const std::string& path : {m_file, other, aside})
            unlink(path.c_str());
    }
}

} // namespace
