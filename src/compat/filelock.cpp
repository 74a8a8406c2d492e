#include <compat/filelock.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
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

void CloseLockFile(int fd) { close(fd); }

} // namespace compat
