#include <compat/filelock.h>

#include <compat/files.h>

#include <cerrno>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace compat {

int OpenFileForLock(const std::string& path)
{
    int fd;
    do {
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int CreateFileForLock(const std::string& path) { return CreateFileForLock(path, 0644); }

int CreateFileForLock(const std::string& path, unsigned mode)
{
    int fd;
    do {
        // O_EXCL refuses anything under the name without following a link.
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool RemoveIfOpenAs(const std::string& path, int fd)
{
    const std::optional<FileIdentity> held{IdentityOfDescriptor(fd)};
    if (!held) return false;
    struct stat named
    {
    };
    if (lstat(path.c_str(), &named) != 0) {
        if (errno == ENOENT) errno = ESTALE;
        return false;
    }
    // Only a regular file can be the held one; a link at the name is not.
    if (!S_ISREG(named.st_mode) || IdentityOfEntry(path) != held) {
        errno = ESTALE;
        return false;
    }
    return unlink(path.c_str()) == 0;
}

bool TryLockFile(int fd)
{
    // flock locks belong to the open file description, unlike classic
    // record locks, which never conflict within one process and vanish when
    // any descriptor of the file is closed.
    int result;
    do {
        result = flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

FileLockProbe ProbeFileLock(const std::string& path)
{
    const int fd{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (fd < 0) return FileLockProbe::Failed;
    struct stat st
    {
    };
    FileLockProbe probe{FileLockProbe::Failed};
    if (fstat(fd, &st) != 0) {
        // errno tells why.
    } else if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
    } else {
        int result;
        do {
            result = flock(fd, LOCK_SH | LOCK_NB);
        } while (result != 0 && errno == EINTR);
        if (result == 0) {
            probe = FileLockProbe::Free;
        } else if (errno == EWOULDBLOCK || errno == EAGAIN) {
            probe = FileLockProbe::Held;
        }
    }
    const int error{errno};
    close(fd);
    errno = error;
    return probe;
}

namespace {
//! A write lock over the whole file, however far it grows.
struct flock WholeFileWriteLock()
{
    struct flock whole_file
    {
    };
    whole_file.l_type = F_WRLCK;
    whole_file.l_whence = SEEK_SET;
    whole_file.l_start = 0;
    whole_file.l_len = 0;
    return whole_file;
}
} // namespace

bool RecordLockedByOthers(int fd)
{
    struct flock whole_file
    {
        WholeFileWriteLock()
    };
    int result;
    do {
        result = ::fcntl(fd, F_GETLK, &whole_file);
    } while (result != 0 && errno == EINTR);
    return result == 0 && whole_file.l_type != F_UNLCK;
}

bool TryLockFileRecords(int fd)
{
    struct flock whole_file
    {
        WholeFileWriteLock()
    };
    int result;
    do {
#ifdef F_OFD_SETLK
        // A record lock owned by the open file description: it conflicts
        // with classic record locks too, those of this very process
        // included, and no close of another descriptor of the file drops it
        // (a classic record lock vanishes when the process closes any
        // descriptor of the file, even one opened just to read a header).
        result = fcntl(fd, F_OFD_SETLK, &whole_file);
#else
        // Without description-owned record locks the description's flock
        // still keeps every other holder of this lock away.
        result = flock(fd, LOCK_EX | LOCK_NB);
#endif
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

namespace {

//! Whether one of this process's descriptors is open on the file with the
//! device and inode of `target`.
bool OpenInThisProcess(const struct stat& target)
{
    DIR* fds{opendir("/proc/self/fd")};
    if (fds == nullptr) return false;
    bool found{false};
    while (const dirent* entry{readdir(fds)}) {
        if (entry->d_name[0] == '.') continue;
        const std::string link{std::string{"/proc/self/fd/"} + entry->d_name};
        struct stat open_file
        {
        };
        // The descriptor of the listing itself, and any closed meanwhile,
        // simply do not match.
        if (stat(link.c_str(), &open_file) != 0) continue;
        if (open_file.st_dev == target.st_dev && open_file.st_ino == target.st_ino) {
            found = true;
            break;
        }
    }
    closedir(fds);
    return found;
}

//! The test on an open descriptor: true when a conflicting lock is held.
bool RecordLockHeld(int fd, bool& failed)
{
    failed = false;
#ifdef F_OFD_GETLK
    struct flock whole_file
    {
    };
    whole_file.l_type = F_WRLCK;
    whole_file.l_whence = SEEK_SET;
    whole_file.l_start = 0;
    whole_file.l_len = 0;
    int result;
    do {
        result = fcntl(fd, F_OFD_GETLK, &whole_file);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        failed = true;
        return false;
    }
    return whole_file.l_type != F_UNLCK;
#else
    // The fallback lock of TryLockFileRecords, taken and given back on
    // this description only.
    int result;
    do {
        result = flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        if (IsLockConflict(errno)) return true;
        failed = true;
        return false;
    }
    flock(fd, LOCK_UN);
    return false;
#endif
}

} // namespace

RecordLockProbe ProbeFileRecords(const std::string& path)
{
    struct stat target
    {
    };
    if (stat(path.c_str(), &target) != 0) return RecordLockProbe::Failed;
    if (OpenInThisProcess(target)) return RecordLockProbe::OpenHere;
    int fd;
    do {
        // Not blocking: a file that is no regular file must not hold the
        // caller up at the open.
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return RecordLockProbe::Failed;
    bool failed{false};
    const bool held{RecordLockHeld(fd, failed)};
    const int error{errno};
    close(fd);
    errno = error;
    if (failed) return RecordLockProbe::Failed;
    return held ? RecordLockProbe::Held : RecordLockProbe::Free;
}

RecordLockProbe ProbeDescriptorRecords(int fd)
{
    bool failed{false};
    const bool held{RecordLockHeld(fd, failed)};
    if (failed) return RecordLockProbe::Failed;
    return held ? RecordLockProbe::Held : RecordLockProbe::Free;
}

bool IsLockConflict(int error) { return error == EAGAIN || error == EACCES || error == EWOULDBLOCK; }

int ShareDescription(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

void CloseLockFile(int fd) { close(fd); }

} // namespace compat
