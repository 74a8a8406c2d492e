#include <util/files/held_marks.h>

#include <compat/filelock.h>
#include <compat/files.h>
#include <util/threads/sync.h>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace util {

namespace {

struct Mark
{
    int fd;
    compat::FileIdentity identity;
};

Mutex g_marks_mutex;
//! By role; a descriptor of each marked file with its shared lock.
std::map<std::string, Mark> g_marks GUARDED_BY(g_marks_mutex);

//! Whether this program marks the file `identity` itself.
bool IsMarkedHere(const compat::FileIdentity& identity)
{
    LockGuard lock{g_marks_mutex};
    for (const auto& [role, mark] : g_marks) {
        if (mark.identity == identity) return true;
    }
    return false;
}

//! Takes the shared lock on `fd` (owned from here on) and records it under
//! `role`, replacing (and closing) what the role held before.
void Keep(const std::string& role, int fd, bool take_lock = true)
{
    struct stat status;
    if (fd < 0) {
        ClearHeldMark(role);
        return;
    }
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        (take_lock && ::flock(fd, LOCK_SH | LOCK_NB) != 0)) {
        ::close(fd);
        ClearHeldMark(role);
        return;
    }
    LockGuard lock{g_marks_mutex};
    const Mark mark{fd, {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)}};
    auto [it, added]{g_marks.try_emplace(role, mark)};
    if (!added) {
        ::close(it->second.fd);
        it->second = mark;
    }
}

} // namespace

void MarkHeldFile(const std::string& role, const fs::path& path)
{
    Keep(role,
         ::open(fs::PathToUtf8(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

void NoteLockedFile(const std::string& role, const fs::path& path)
{
    Keep(role,
         ::open(fs::PathToUtf8(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC),
         /*take_lock=*/false);
}

void MarkHeldDescriptor(const std::string& role, int fd)
{
    // A descriptor of its own: closing the caller's leaves the mark.
    Keep(role, fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

bool MarkedHere(int fd)
{
    struct stat status;
    return ::fstat(fd, &status) == 0 &&
           IsMarkedHere({static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)});
}

void ClearHeldMark(const std::string& role)
{
    LockGuard lock{g_marks_mutex};
    const auto it{g_marks.find(role)};
    if (it == g_marks.end()) return;
    ::close(it->second.fd);
    g_marks.erase(it);
}

bool HeldByOthersLock(int dir, const std::string& name)
{
    const int fd{::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (fd < 0) return false;
    const bool held{HeldByOthersLockOn(fd)};
    ::close(fd);
    return held;
}

bool HeldByOthersLockOn(int fd)
{
    struct stat status;
    bool held{false};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        !IsMarkedHere({static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)})) {
        // Locks belong to open file descriptions: this fresh one conflicts
        // with any shared or exclusive lock another one holds. What this
        // probe takes is gone again at once.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::flock(fd, LOCK_UN);
        } else {
            held = errno == EWOULDBLOCK;
        }
        if (!held) held = compat::RecordLockedByOthers(fd);
    }
    return held;
}

std::string HeldByOthersLockText()
{
    return "it is a file another running program holds with a lock (a running node's log, PID, cookie, "
           "settings or configuration file, or a database in use, perhaps)";
}

} // namespace util
