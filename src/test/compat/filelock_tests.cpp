#include <compat/filelock.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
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

TEST_F(FileLockTest, ProbeSeesEveryOtherProcesssRecordLock)
{
    EXPECT_EQ(compat::ProbeFileRecords(m_file), compat::RecordLockProbe::Free);
    const struct
    {
        const char* what;
        bool (*lock)(int);
    } holders[]{
        {"whole-file record lock", compat::TryLockFileRecords},
        {"engine's classic read lock", [](int fd) { return ClassicLock(fd, F_RDLCK); }},
        {"engine's classic write lock", [](int fd) { return ClassicLock(fd, F_WRLCK); }},
    };
    for (const auto& holder : holders) {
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

} // namespace
