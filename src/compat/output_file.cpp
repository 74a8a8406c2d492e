#include <compat/output_file.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include <fcntl.h>
#include <poll.h>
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

std::FILE* CreateFreshFile(const std::string& path)
{
    struct stat st
    {
    };
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT) return nullptr;
    }
    // Exclusive creation never follows a link and never reuses an entry
    // someone put there after the removal above.
    const int fd{open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
    if (fd < 0) return nullptr;
    std::FILE* file{fdopen(fd, "wb")};
    if (!file) {
        const int saved{errno};
        close(fd);
        errno = saved;
    }
    return file;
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
