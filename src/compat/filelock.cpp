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

bool TryLockFileRecords(int fd)
{
    struct flock whole_file
    {
    };
    whole_file.l_type = F_WRLCK;
    whole_file.l_whence = SEEK_SET;
    whole_file.l_start = 0;
    whole_file.l_len = 0; // to the end of the file, however far it grows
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

bool IsLockConflict(int error) { return error == EAGAIN || error == EACCES || error == EWOULDBLOCK; }

void CloseLockFile(int fd) { close(fd); }

} // namespace compat
