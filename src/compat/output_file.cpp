#include <compat/output_file.h>

#include <compat/files.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace compat {
namespace {

struct PipeCookie
{
    int fd;
    std::function<bool()> keep_waiting;
    int slice_ms;
};

ssize_t PipeWrite(void* cookie, const char* buf, size_t size)
{
    auto* pipe{static_cast<PipeCookie*>(cookie)};
    size_t done{0};
    while (done < size) {
        const ssize_t n{write(pipe->fd, buf + done, size - done)};
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        pollfd pfd{.fd = pipe->fd, .events = POLLOUT, .revents = 0};
        poll(&pfd, 1, pipe->slice_ms);
        if (!pipe->keep_waiting()) {
            if (done > 0) return static_cast<ssize_t>(done);
            errno = EINTR;
            return -1;
        }
    }
    return static_cast<ssize_t>(done);
}

int PipeClose(void* cookie)
{
    std::unique_ptr<PipeCookie> pipe{static_cast<PipeCookie*>(cookie)};
    return close(pipe->fd);
}

} // namespace

bool IsNamedPipe(const std::string& path)
{
    struct stat st
    {
    };
    return stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

namespace {

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

//! Whether some write holds the lock of the regular file `path`: the file
//! is opened for reading only, without following a link or waiting on a
//! pipe, and the lock is asked without being kept.
bool HeldByAWrite(const std::string& path)
{
    const int fd{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (fd < 0) return false;
    struct stat opened
    {
    };
    bool held{false};
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && flock(fd, LOCK_SH | LOCK_NB) != 0) {
        held = errno == EWOULDBLOCK || errno == EAGAIN;
    }
    close(fd);
    return held;
}

} // namespace

FreshFile CreateFreshFile(const std::string& path)
{
    FreshFile result;
    // Exclusive creation never follows a link and never reuses an entry
    // someone put there: a file found under the name may be a finished
    // file, a leftover or someone's own, and only its owner can tell.
    const int fd{open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
    if (fd < 0) {
        const int err{errno};
        struct stat there
        {
        };
        if (err == EEXIST && lstat(path.c_str(), &there) == 0) {
            if (!S_ISREG(there.st_mode)) {
                result.refused = FreshFileRefusal::NotAFile;
            } else {
                result.refused = HeldByAWrite(path) ? FreshFileRefusal::InUse : FreshFileRefusal::Exists;
            }
        } else if (err == EEXIST) {
            result.refused = FreshFileRefusal::Exists;
        }
        errno = err;
        return result;
    }
    // The lock tells a later look that this write is running; a file
    // system without such locks leaves the file unlocked.
    (void)flock(fd, LOCK_EX | LOCK_NB);
    result.file = fdopen(fd, "wb");
    if (!result.file) CloseKeepingErrno(fd);
    return result;
}

namespace {
//! The name under which the process reaches its open file `fd`.
std::string SelfName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }
} // namespace

std::FILE* CreateUnnamedFile(const std::string& folder)
{
#if defined(O_TMPFILE)
    // Naming the file later goes through the process's view of its open
    // files; without it an unnamed file could never be kept.
    if (access("/proc/self/fd", X_OK) != 0) {
        errno = EOPNOTSUPP;
        return nullptr;
    }
    const int fd{open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666)};
    if (fd < 0) {
        // A file system without unnamed files, or a system that takes the
        // flag for a folder's.
        if (errno == EISDIR || errno == EINVAL || errno == ENOSYS) errno = EOPNOTSUPP;
        return nullptr;
    }
    std::FILE* file{fdopen(fd, "wb")};
    if (!file) CloseKeepingErrno(fd);
    return file;
#else
    errno = EOPNOTSUPP;
    return nullptr;
#endif
}

bool NameOpenFileExclusively(int fd, const std::string& new_name)
{
    // Like every link, it never replaces an entry.
    return linkat(AT_FDCWD, SelfName(fd).c_str(), AT_FDCWD, new_name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

OpenFileMove MoveOpenFileExclusively(int fd, const std::string& current_name, const std::string& new_name,
                                     std::string& left_at)
{
    struct stat own
    {
    };
    struct stat seen
    {
    };
    if (fstat(fd, &own) != 0) return OpenFileMove::Failed;
    if (lstat(current_name.c_str(), &seen) != 0) {
        return errno == ENOENT ? OpenFileMove::Replaced : OpenFileMove::Failed;
    }
    if (!SameFile(own, seen)) return OpenFileMove::Replaced;
#if defined(RENAME_NOREPLACE)
    if (renameat2(AT_FDCWD, current_name.c_str(), AT_FDCWD, new_name.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return OpenFileMove::Taken;
        return errno == ENOENT ? OpenFileMove::Replaced : OpenFileMove::Failed;
    }
#else
    errno = EOPNOTSUPP;
    return OpenFileMove::Failed;
#endif
    // The move took what was under the name at its moment: someone's entry
    // put there since the look goes back.
    if (lstat(new_name.c_str(), &seen) == 0 && SameFile(own, seen)) return OpenFileMove::Moved;
#if defined(RENAME_NOREPLACE)
    if (renameat2(AT_FDCWD, new_name.c_str(), AT_FDCWD, current_name.c_str(), RENAME_NOREPLACE) != 0) {
        left_at = new_name;
    }
#endif
    return OpenFileMove::Replaced;
}

std::FILE* OpenPipeForWriting(const std::string& path, const std::function<bool()>& keep_waiting,
                              int slice_ms)
{
    int fd{-1};
    while (true) {
        // A write-only open of a pipe without a reader fails at once with
        // ENXIO in non-blocking mode instead of waiting in the kernel.
        fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) break;
        if (errno != ENXIO) return nullptr;
        pollfd none{.fd = -1, .events = 0, .revents = 0};
        poll(&none, 0, slice_ms);
        if (!keep_waiting()) {
            errno = EINTR;
            return nullptr;
        }
    }
    struct stat st
    {
    };
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    auto cookie{std::make_unique<PipeCookie>(PipeCookie{fd, keep_waiting, slice_ms})};
    const cookie_io_functions_t functions{
        .read = nullptr, .write = PipeWrite, .seek = nullptr, .close = PipeClose};
    std::FILE* file{fopencookie(cookie.get(), "wb", functions)};
    if (!file) {
        const int saved{errno};
        close(fd);
        errno = saved;
        return nullptr;
    }
    cookie.release();
    return file;
}

} // namespace compat
