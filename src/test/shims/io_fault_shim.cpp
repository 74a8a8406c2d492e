// A preloadable library that makes the file system misbehave for one
// process, so that tests can watch a child node meet disk faults:
//
//   ZARNOCK_IO_FAULT=<action>:<path part>[:<after>[:<errno name>]]
//
// An action applies to the files whose path (as the kernel names the open
// descriptor) contains <path part>:
//   fail-sync   fsync and fdatasync fail with the error (EIO by default)
//               once <after> calls on such files have succeeded;
//   fail-write  write, pwrite and writev fail the same way (ENOSPC by
//               default);
//   fail-open   fopen, open and openat of such a path fail (EACCES by
//               default) once <after> opens of it have succeeded;
//   lose-unsynced
//               what is written with write to such a file ending in ".log"
//               is held back until the file is synced or closed, so that a
//               process killed in between leaves the file as a machine that
//               lost power would: without the unsynced tail.
// The failing actions count and fail only once the process has called
// zarnock_io_fault_arm() (found with dlsym), so that a child can open its
// databases first; lose-unsynced holds back from the start. Every fault
// stays once it has started, as a broken or full disk does. Without the
// variable (or with one that does not parse) nothing changes.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

enum class Action { NONE, FAIL_SYNC, FAIL_WRITE, FAIL_OPEN, LOSE_UNSYNCED };

struct Config
{
    Action action{Action::NONE};
    std::string path_part;
    long after{0};
    int error{0};
};

Config g_config;
pthread_once_t g_once = PTHREAD_ONCE_INIT;
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
long g_matching_calls{0};
bool g_armed{false};
//! Held-back bytes of the files under lose-unsynced, by descriptor.
std::map<int, std::string>* g_held{nullptr};

int ErrorByName(const std::string& name, int fallback)
{
    if (name == "EIO") return EIO;
    if (name == "ENOSPC") return ENOSPC;
    if (name == "EACCES") return EACCES;
    if (name == "EROFS") return EROFS;
    if (name == "EDQUOT") return EDQUOT;
    return fallback;
}

void ReadConfig()
{
    const char* text{std::getenv("ZARNOCK_IO_FAULT")};
    if (text == nullptr) return;
    std::string fields[4];
    int count{0};
    for (const char* p{text}; count < 4; ++p) {
        if (*p == ':' && count < 3) {
            ++count;
        } else if (*p == '\0') {
            ++count;
            break;
        } else {
            fields[count] += *p;
        }
    }
    Config config;
    if (fields[0] == "fail-sync") {
        config.action = Action::FAIL_SYNC;
        config.error = ErrorByName(fields[3], EIO);
    } else if (fields[0] == "fail-write") {
        config.action = Action::FAIL_WRITE;
        config.error = ErrorByName(fields[3], ENOSPC);
    } else if (fields[0] == "fail-open") {
        config.action = Action::FAIL_OPEN;
        config.error = ErrorByName(fields[3], EACCES);
    } else if (fields[0] == "lose-unsynced") {
        config.action = Action::LOSE_UNSYNCED;
    } else {
        return;
    }
    if (fields[1].empty()) return;
    config.path_part = fields[1];
    if (!fields[2].empty()) config.after = std::strtol(fields[2].c_str(), nullptr, 10);
    g_config = config;
    g_held = new std::map<int, std::string>;
}

const Config& Settings()
{
    pthread_once(&g_once, ReadConfig);
    return g_config;
}

template <typename F>
F Real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

std::string PathOf(int fd)
{
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n{readlink(link, target, sizeof(target) - 1)};
    if (n <= 0) return {};
    return std::string(target, static_cast<size_t>(n));
}

bool Matches(const std::string& path) { return path.find(Settings().path_part) != std::string::npos; }

bool HeldBack(int fd)
{
    if (Settings().action != Action::LOSE_UNSYNCED || fd <= 2) return false;
    const std::string path{PathOf(fd)};
    return Matches(path) && path.size() > 4 && path.compare(path.size() - 4, 4, ".log") == 0;
}

/** Counts a call on a matching file; true when it must fail. */
bool FailNow(Action action, bool matching)
{
    if (Settings().action != action || !matching) return false;
    pthread_mutex_lock(&g_mutex);
    if (!g_armed) {
        pthread_mutex_unlock(&g_mutex);
        return false;
    }
    const bool fail{g_matching_calls >= Settings().after};
    if (!fail) ++g_matching_calls;
    pthread_mutex_unlock(&g_mutex);
    return fail;
}

bool FailOnFd(Action action, int fd)
{
    if (Settings().action != action || fd <= 2) return false;
    return FailNow(action, Matches(PathOf(fd)));
}

/** Writes out what was held back for `fd`; false with errno on failure. */
bool ReleaseHeld(int fd)
{
    if (Settings().action != Action::LOSE_UNSYNCED) return true;
    pthread_mutex_lock(&g_mutex);
    std::string data;
    if (const auto it{g_held->find(fd)}; it != g_held->end()) {
        data.swap(it->second);
        g_held->erase(it);
    }
    pthread_mutex_unlock(&g_mutex);
    static const auto real_write{Real<ssize_t (*)(int, const void*, size_t)>("write")};
    size_t done{0};
    while (done < data.size()) {
        const ssize_t n{real_write(fd, data.data() + done, data.size() - done)};
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

int SyncCall(const char* name, int fd)
{
    if (FailOnFd(Action::FAIL_SYNC, fd)) {
        errno = Settings().error;
        return -1;
    }
    if (!ReleaseHeld(fd)) return -1;
    return Real<int (*)(int)>(name)(fd);
}

bool OpenFails(const char* path)
{
    return path != nullptr && Settings().action == Action::FAIL_OPEN && FailNow(Action::FAIL_OPEN, Matches(path));
}

} // namespace

extern "C" {

void zarnock_io_fault_arm()
{
    pthread_mutex_lock(&g_mutex);
    g_armed = true;
    pthread_mutex_unlock(&g_mutex);
}

int fsync(int fd) { return SyncCall("fsync", fd); }
int fdatasync(int fd) { return SyncCall("fdatasync", fd); }

ssize_t write(int fd, const void* buf, size_t count)
{
    if (FailOnFd(Action::FAIL_WRITE, fd)) {
        errno = Settings().error;
        return -1;
    }
    if (HeldBack(fd)) {
        pthread_mutex_lock(&g_mutex);
        (*g_held)[fd].append(static_cast<const char*>(buf), count);
        pthread_mutex_unlock(&g_mutex);
        return static_cast<ssize_t>(count);
    }
    static const auto real{Real<ssize_t (*)(int, const void*, size_t)>("write")};
    return real(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset)
{
    if (FailOnFd(Action::FAIL_WRITE, fd)) {
        errno = Settings().error;
        return -1;
    }
    static const auto real{Real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")};
    return real(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset)
{
    if (FailOnFd(Action::FAIL_WRITE, fd)) {
        errno = Settings().error;
        return -1;
    }
    static const auto real{Real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64")};
    return real(fd, buf, count, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt)
{
    if (FailOnFd(Action::FAIL_WRITE, fd)) {
        errno = Settings().error;
        return -1;
    }
    static const auto real{Real<ssize_t (*)(int, const struct iovec*, int)>("writev")};
    return real(fd, iov, iovcnt);
}

int close(int fd)
{
    // A close does not sync, but what the process wrote is the kernel's
    // from here on: only a kill before it loses the held-back bytes.
    if (Settings().action == Action::LOSE_UNSYNCED) (void)ReleaseHeld(fd);
    static const auto real{Real<int (*)(int)>("close")};
    return real(fd);
}

FILE* fopen(const char* path, const char* mode)
{
    if (OpenFails(path)) {
        errno = Settings().error;
        return nullptr;
    }
    static const auto real{Real<FILE* (*)(const char*, const char*)>("fopen")};
    return real(path, mode);
}

FILE* fopen64(const char* path, const char* mode)
{
    if (OpenFails(path)) {
        errno = Settings().error;
        return nullptr;
    }
    static const auto real{Real<FILE* (*)(const char*, const char*)>("fopen64")};
    return real(path, mode);
}

int open(const char* path, int flags, ...)
{
    mode_t mode{0};
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (OpenFails(path)) {
        errno = Settings().error;
        return -1;
    }
    static const auto real{Real<int (*)(const char*, int, ...)>("open")};
    return real(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    mode_t mode{0};
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (OpenFails(path)) {
        errno = Settings().error;
        return -1;
    }
    static const auto real{Real<int (*)(const char*, int, ...)>("open64")};
    return real(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    mode_t mode{0};
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (OpenFails(path)) {
        errno = Settings().error;
        return -1;
    }
    static const auto real{Real<int (*)(int, const char*, int, ...)>("openat")};
    return real(dirfd, path, flags, mode);
}

} // extern "C"
