#include <compat/files.h>

#include <compat/held_folder.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace compat {

void CloseKeepingErrno(int fd)
{
    const int saved{errno};
    close(fd);
    errno = saved;
}

namespace {

bool WriteAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t written{write(fd, data.data(), data.size())};
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

//! Removes a file this call created and keeps the errno of the failure
//! that made it go.
void UnlinkKeepingErrno(const std::string& path)
{
    const int saved{errno};
    unlink(path.c_str());
    errno = saved;
}

//! Forces what was written to `fd` to disk while the write succeeded so far
//! (`ok`); false, with the errno of the first failure, when either failed.
bool SyncWritten(int fd, bool ok)
{
    while (ok && fsync(fd) != 0) {
        if (errno != EINTR) ok = false;
    }
    return ok;
}

//! Ends a write to `fd`: while it succeeded so far (`ok`), the data is
//! synced; the descriptor is closed either way. False, with the errno of the
//! first failure, when the write, the sync or the close failed.
bool SyncAndClose(int fd, bool ok)
{
    ok = SyncWritten(fd, ok);
    if (!ok) {
        CloseKeepingErrno(fd);
        return false;
    }
    return close(fd) == 0;
}

std::string DirectoryOf(const std::string& path)
{
    const size_t slash{path.rfind('/')};
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

} // namespace

bool SyncFileData(std::FILE* file)
{
    const int fd{fileno(file)};
    if (fd < 0) return false;
    while (fsync(fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

bool SetFileLength(std::FILE* file, int64_t length)
{
    const int fd{fileno(file)};
    return fd >= 0 && ftruncate(fd, static_cast<off_t>(length)) == 0;
}

void ReserveFileSpace(std::FILE* file, int64_t offset, uint64_t length)
{
    const int fd{fileno(file)};
    if (fd < 0 || offset < 0 || length > static_cast<uint64_t>(INT64_MAX - offset)) return;
    if (posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0) return;
    // A file system without allocation support still gets the length.
    struct stat st{};
    const int64_t end{offset + static_cast<int64_t>(length)};
    if (fstat(fd, &st) == 0 && st.st_size < end) (void)ftruncate(fd, static_cast<off_t>(end));
}

bool SyncDirectory(const std::string& directory)
{
    const int fd{open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (fd < 0) return false;
    while (fsync(fd) != 0) {
        // Some file systems cannot sync a directory and say so; their
        // entries are as durable as they get.
        if (errno == EINVAL) break;
        if (errno != EINTR) {
            CloseKeepingErrno(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

bool MayWriteInDirectory(const std::string& path)
{
    // The mount's own flag: a check of the permission bits alone (as the
    // C library does for the effective ids on older systems) misses it.
    struct statvfs info
    {
    };
    if (statvfs(path.c_str(), &info) != 0) return false;
    if ((info.f_flag & ST_RDONLY) != 0) {
        errno = EROFS;
        return false;
    }
    // Writing an entry takes the right to write in the folder and to pass
    // through it.
    return faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

std::optional<size_t> ReadUpTo(int fd, char* buffer, size_t size)
{
    size_t got{0};
    while (got < size) {
        const ssize_t n{read(fd, buffer + got, size - got)};
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

std::optional<uint64_t> AvailableDiskSpace(const std::string& path)
{
    struct statvfs info{};
    if (statvfs(path.c_str(), &info) != 0) return std::nullopt;
    return uint64_t{info.f_bavail} * uint64_t{info.f_frsize};
}

int RaiseOpenFileLimit(int wanted)
{
    rlimit limit{};
    // The limit cannot be read only on a broken system; then nothing is
    // known to be missing either.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
    const rlim_t want{static_cast<rlim_t>(wanted)};
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < want) {
        rlimit raised{limit};
        raised.rlim_cur = (limit.rlim_max != RLIM_INFINITY && want > limit.rlim_max) ? limit.rlim_max : want;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
        (void)getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(INT_MAX)) return INT_MAX;
    return static_cast<int>(limit.rlim_cur);
}

namespace {

//! The saves pinned to the file this process read or wrote at their names.
struct PinnedSaves
{
    std::mutex mutex;
    std::map<std::string, SavedFilePin> pins;
};

PinnedSaves& Pins()
{
    static PinnedSaves pins;
    return pins;
}

std::function<void(const std::string&)>& InstallFileHook()
{
    static std::function<void(const std::string&)> hook;
    return hook;
}

void RunInstallFileHook(const std::string& path)
{
    if (InstallFileHook()) InstallFileHook()(path);
}

//! Whether the entry seen as `status` is one a save may replace.
bool ReplaceableAtName(const struct stat& status, LinkAtName link)
{
    return S_ISREG(status.st_mode) || (S_ISLNK(status.st_mode) && link == LinkAtName::Replace);
}

//! The install where the system cannot exchange two entries: a look at the
//! name, then a rename over it. The two are not one step, so an entry put
//! there between them is replaced; such file systems leave no better way.
FileInstall CheckThenRename(const std::string& temp, const std::string& path, LinkAtName link)
{
    struct stat status
    {
    };
    if (lstat(path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            UnlinkKeepingErrno(temp);
            errno = EISDIR;
            return FileInstall::Failed;
        }
        if (!ReplaceableAtName(status, link)) {
            UnlinkKeepingErrno(temp);
            return FileInstall::NotRegular;
        }
    } else if (errno != ENOENT) {
        UnlinkKeepingErrno(temp);
        return FileInstall::Failed;
    }
    RunInstallFileHook(path);
    if (rename(temp.c_str(), path.c_str()) != 0) {
        UnlinkKeepingErrno(temp);
        return FileInstall::Failed;
    }
    return FileInstall::Installed;
}

//! The errors of a system or a file system without the exchange or the
//! exclusive rename.
bool Unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

//! The file open as `fd` as the process's own view of its open files names
//! it.
std::string OpenFileName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

//! Opens a new regular file without a name in the folder of `path`, for
//! writing, readable and writable by its owner only; -1 where the system or
//! the file system has no such files, or could not name one later.
int OpenUnnamedBeside(const std::string& path)
{
#if defined(O_TMPFILE)
    if (access("/proc/self/fd", X_OK) != 0) return -1;
    return open(DirectoryOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
#else
    (void)path;
    return -1;
#endif
}

//! Whether the file open as `fd` has no name in any folder.
bool IsUnnamed(int fd)
{
    struct stat status
    {
    };
    return fstat(fd, &status) == 0 && status.st_nlink == 0;
}

//! Gives the unnamed file open as `fd` the name `path` with ".tmp" and six
//! characters added, chosen so that no entry had it: a link never replaces
//! an entry, and a taken name is tried again with others.
bool NameBeside(int fd, const std::string& path, std::string& temp)
{
    static constexpr std::string_view LETTERS{
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"};
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name{path + ".tmp"};
        for (int i = 0; i < 6; ++i)
            name += LETTERS[random() % LETTERS.size()];
        if (linkat(AT_FDCWD, OpenFileName(fd).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            temp = std::move(name);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

//! A descriptor of the entry at `path` itself, a final link not followed,
//! that opens nothing (a pipe or a device is never opened); -1 when there
//! is none.
int HoldEntry(const std::string& path)
{
#if defined(O_PATH)
    return open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
#else
    return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
#endif
}

} // namespace

void SetInstallFileHook(std::function<void(const std::string&)> hook) { InstallFileHook() = std::move(hook); }

std::optional<FileIdentity> JudgedAtName(const std::string& path) { return IdentityOfEntry(path); }

std::string InstallChangedText(const std::string& path)
{
    return "Cannot write " + path +
           ": what was there changed while it was written; nothing was removed. Try again.";
}

std::optional<std::string> FolderMovedReason(int fd, const std::string& given)
{
    if (given.empty()) return std::nullopt;
    const std::optional<FileIdentity> held{IdentityOfDescriptor(fd)};
    const int again{open(given.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC)};
    const std::optional<FileIdentity> there{again >= 0 ? IdentityOfDescriptor(again) : std::nullopt};
    if (again >= 0) close(again);
    if (held && there == held) return std::nullopt;
    const std::optional<std::string> now{PathOfDescriptor(fd)};
    const std::string moved{"its folder '" + given + "' " + std::string{FOLDER_MOVED_WORDS}};
    if (there) {
        return moved + " and another folder is at that path now (" +
               (now ? "the folder written into is at '" + *now + "'"
                    : std::string{"where the folder written into is now cannot be told"}) +
               ")";
    }
    return moved + " (" +
           (now ? "it is now at '" + *now + "'" : std::string{"where it is now cannot be told"}) + ")";
}

void PinSavedFile(const std::string& path)
{
    // A name empty when the node read (or looked for) its file is one that
    // only the node's own first save may take: a file put there later, while
    // the node runs, is someone else's.
    const std::optional<FileIdentity> there{IdentityOfEntry(path)};
    SavedFilePin pin{there, IdentityOf(DirectoryOf(path)), /*emptied=*/!there};
    PinnedSaves& pins{Pins()};
    const std::lock_guard lock{pins.mutex};
    pins.pins.insert_or_assign(path, pin);
}

void PinSavedFileReachedBy(const std::string& path, const std::string& reached_by)
{
    const std::optional<FileIdentity> there{IdentityOfEntry(reached_by)};
    SavedFilePin pin{there, IdentityOf(DirectoryOf(reached_by)), /*emptied=*/!there};
    PinnedSaves& pins{Pins()};
    const std::lock_guard lock{pins.mutex};
    pins.pins.insert_or_assign(path, pin);
}

void PinUnreadSavedFile(const std::string& path, const std::string& reached_by)
{
    // Nothing at the name is this process's: it read no file there, so only
    // a free name is taken, or later the file it wrote itself.
    SavedFilePin pin{std::nullopt, IdentityOf(DirectoryOf(reached_by)), /*emptied=*/true};
    PinnedSaves& pins{Pins()};
    const std::lock_guard lock{pins.mutex};
    pins.pins.insert_or_assign(path, pin);
}

void MarkSavedFileRemoved(const std::string& path)
{
    PinnedSaves& pins{Pins()};
    const std::lock_guard lock{pins.mutex};
    const auto it{pins.pins.find(path)};
    if (it == pins.pins.end()) return;
    it->second.file.reset();
    it->second.emptied = true;
}

std::optional<SavedFilePin> SavedFilePinAt(const std::string& path)
{
    PinnedSaves& pins{Pins()};
    const std::lock_guard lock{pins.mutex};
    const auto it{pins.pins.find(path)};
    if (it == pins.pins.end()) return std::nullopt;
    return it->second;
}

void UnpinSavedFile(const std::string& path)
{
    PinnedSaves& pins{Pins()};
    const std::lock_guard lock{pins.mutex};
    pins.pins.erase(path);
}

std::string NotOwnFileText(const std::string& path)
{
    return "Cannot write " + path +
           ": another file was put under its name while the node ran (it is not the file this node read or "
           "wrote there); it is left as it is. Move it away, and the node saves there again.";
}

namespace {

FileIdentity IdentityOfStatus(const struct stat& status)
{
    return FileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

//! Removes the new file `temp` (of identity `written`) that is not to be
//! installed, by its identity: an entry another program put under the
//! temporary name stays. The errno of the failure is kept.
void DropWritten(const std::string& temp, const std::optional<FileIdentity>& written)
{
    const int saved{errno};
    std::string left_at;
    if (written) (void)RemoveEntryOfIdentity(temp, *written, left_at);
    errno = saved;
}

//! Remembers the file `written` as the one the saves at `path` may replace
//! next, when they are pinned.
void RepinWritten(const std::string& path, const std::optional<FileIdentity>& written)
{
    PinnedSaves& pins{Pins()};
    const std::lock_guard lock{pins.mutex};
    const auto it{pins.pins.find(path)};
    if (it == pins.pins.end()) return;
    it->second.file = written;
    it->second.emptied = false;
    if (const std::optional<FileIdentity> folder{IdentityOf(DirectoryOf(path))}) it->second.folder = folder;
}

//! Puts back what an exchange brought under `temp` that is not the new file
//! `written`: the two names are exchanged again (a few times, while another
//! program moves entries around) until the new file is under `temp`, so
//! that dropping it leaves nothing of anyone's under the temporary name.
//! False (errno set) when the system refused an exchange.
bool ExchangeBack(const std::string& temp, const std::string& path,
                  const std::optional<FileIdentity>& written)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) return false;
        if (!written || IdentityOfEntry(temp) == written) return true;
    }
    return true;
}

//! InstallFile, with `judged` the identity of what was at `path` when the
//! caller looked before the write (none: nothing was there). A pinned save
//! (PinSavedFile) replaces only the file of its pin instead. `own` is the
//! identity of the new file as its descriptor told it, when the caller has
//! one: what the exchange puts at `path` must then be that file.
//! `may_replace`, when given, is asked about the judged entry once the
//! exchange took it from the name (InstallNewFile).
FileInstall InstallJudged(const std::string& temp, const std::string& path, LinkAtName link,
                          const std::optional<FileIdentity>& judged,
                          const std::optional<FileIdentity>& own = std::nullopt,
                          const ReplaceCheck& may_replace = {})
{
#if defined(RENAME_EXCHANGE) && defined(RENAME_NOREPLACE)
    // The new file, so that only it goes where it is dropped.
    const std::optional<FileIdentity> written{own ? own : IdentityOfEntry(temp)};
    const std::optional<SavedFilePin> pin{SavedFilePinAt(path)};
    // A folder reached through a link or a folder re-pointed since the pin
    // is another's: nothing of it is replaced, nothing is made there.
    if (pin && pin->folder && IdentityOf(DirectoryOf(path)) != pin->folder) {
        DropWritten(temp, written);
        return FileInstall::NotOwn;
    }
    // With a pin, only the file this process read or wrote there may go;
    // after its own removal, nothing may; else what was there when the save
    // began.
    const bool pinned{pin && (pin->file || pin->emptied)};
    const std::optional<FileIdentity> may_go{pinned ? pin->file : judged};
    // One retry: something put at a free name just before it was taken.
    for (int attempt = 0; attempt < 2; ++attempt) {
        RunInstallFileHook(path);
        if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
            if (own && IdentityOfEntry(path) != own) {
                // Another entry was under the temporary name (moved or
                // exchanged in there since the file got it): it goes back
                // there, what was at the name goes back to it, and nothing
                // is removed but the new file, should it be under the
                // temporary name again.
                if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
                    return FileInstall::Failed;
                }
                DropWritten(temp, written);
                errno = EAGAIN;
                return FileInstall::Failed;
            }
            // What was at the name is under the temporary name now, and is
            // held (nothing of it opened) so that only that very entry goes.
            const int back_fd{HoldEntry(temp)};
            struct stat back
            {
            };
            const bool seen{back_fd >= 0 && fstat(back_fd, &back) == 0};
            // Only the very entry that may be replaced goes: one put there
            // since (or where nothing was) is no earlier content of the
            // file, whatever its name or kind.
            const bool judged_back{seen && may_go && IdentityOfStatus(back) == *may_go};
            // The caller's last look at the very entry that would go.
            const bool refused{judged_back && ReplaceableAtName(back, link) && may_replace &&
                               !may_replace(back_fd)};
            if (judged_back && ReplaceableAtName(back, link) && !refused) {
                // The earlier content of the file.
                std::string left_at;
                (void)RemoveNameOfHeldFile(back_fd, temp, left_at);
                close(back_fd);
                RepinWritten(path, written);
                return FileInstall::Installed;
            }
            if (back_fd >= 0) close(back_fd);
            // Not a file the save may replace: it goes back at once, and the
            // new file is dropped.
            if (!ExchangeBack(temp, path, written)) {
                // What was at the name stays under the temporary name.
                return FileInstall::Failed;
            }
            DropWritten(temp, written);
            if (refused) {
                errno = EBUSY;
                return FileInstall::Failed;
            }
            if (pinned && seen) {
                // Told by its kind when it is not a file a save may replace,
                // else as another's file.
                if (S_ISDIR(back.st_mode)) {
                    errno = EISDIR;
                    return FileInstall::Failed;
                }
                return ReplaceableAtName(back, link) ? FileInstall::NotOwn : FileInstall::NotRegular;
            }
            if (seen && !judged_back) {
                errno = EAGAIN;
                return FileInstall::Failed;
            }
            if (seen && S_ISDIR(back.st_mode)) {
                errno = EISDIR;
                return FileInstall::Failed;
            }
            return FileInstall::NotRegular;
        }
        if (errno == ENOENT) {
            // Nothing at the name: taken only while it is still free.
            if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
                if (own && IdentityOfEntry(path) != own) {
                    // Another entry was under the temporary name: it goes
                    // back there while that name is free, and stays.
                    (void)renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, temp.c_str(), RENAME_NOREPLACE);
                    DropWritten(temp, written);
                    errno = EAGAIN;
                    return FileInstall::Failed;
                }
                RepinWritten(path, written);
                return FileInstall::Installed;
            }
            if (errno == EEXIST) continue;
        }
        if (!Unsupported(errno)) {
            DropWritten(temp, written);
            return FileInstall::Failed;
        }
        // A file system without the exchange (or the exclusive rename): the
        // look and the rename of old. A pinned save looks at the entry first:
        // a file or link there that is not its own stays.
        if (pinned) {
            struct stat there
            {
            };
            if (lstat(path.c_str(), &there) == 0 && ReplaceableAtName(there, LinkAtName::Replace) &&
                IdentityOfStatus(there) != pin->file) {
                DropWritten(temp, written);
                return FileInstall::NotOwn;
            }
        }
        const FileInstall installed{CheckThenRename(temp, path, link)};
        if (installed == FileInstall::Installed) RepinWritten(path, written);
        return installed;
    }
    // Something came where nothing was, twice: it is no earlier content.
    DropWritten(temp, written);
    if (pinned) return FileInstall::NotOwn;
    errno = EAGAIN;
    return FileInstall::Failed;
#else
    (void)judged;
    (void)own;
    (void)may_replace;
    return CheckThenRename(temp, path, link);
#endif
}

//! Gives the unnamed file open as `fd` the name `temp`, never over an
//! entry: EEXIST when something is there.
bool LinkUnnamedAt(int fd, const std::string& temp)
{
    return linkat(AT_FDCWD, OpenFileName(fd).c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

} // namespace

FileInstall InstallFile(const std::string& temp, const std::string& path, LinkAtName link)
{
    return InstallJudged(temp, path, link, JudgedAtName(path));
}

FileInstall InstallFile(const std::string& temp, const std::string& path, LinkAtName link,
                        const std::optional<FileIdentity>& judged)
{
    return InstallJudged(temp, path, link, judged);
}

FileInstall InstallUnnamedFile(int fd, const std::string& path)
{
    RunInstallFileHook(path);
    if (linkat(AT_FDCWD, OpenFileName(fd).c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return FileInstall::Installed;
    }
    // Something was put at the name while the file was written: it stays.
    if (errno == EEXIST) errno = EAGAIN;
    return FileInstall::Failed;
}

int OpenNewFileBeside(const std::string& path, const std::string& temp, unsigned mode)
{
    // The mode goes through the open, so that the file mode mask applies to
    // it as to any file the process creates.
    int fd{-1};
#if defined(O_TMPFILE)
    if (access("/proc/self/fd", X_OK) == 0) {
        fd = open(DirectoryOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
    }
#endif
    if (fd >= 0) return fd;
    // Where unnamed files cannot be made, the file is named from the start.
    return open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(mode));
}

FileInstall InstallNewFile(int fd, const std::string& temp, const std::string& path, LinkAtName link,
                           const std::optional<FileIdentity>& judged)
{
    return InstallNewFile(fd, temp, path, link, judged, ReplaceCheck{});
}

FileInstall InstallNewFile(int fd, const std::string& temp, const std::string& path, LinkAtName link,
                           const std::optional<FileIdentity>& judged, const ReplaceCheck& may_replace)
{
    const std::optional<FileIdentity> own{IdentityOfDescriptor(fd)};
    if (!own) {
        DiscardNewFile(fd, temp);
        return FileInstall::Failed;
    }
    const bool unnamed{IsUnnamed(fd)};
    if (unnamed && !judged) {
        // A free name is taken directly, and only while it is still free.
        const FileInstall installed{InstallUnnamedFile(fd, path)};
        CloseKeepingErrno(fd);
        return installed;
    }
    if (unnamed && !LinkUnnamedAt(fd, temp)) {
        CloseKeepingErrno(fd);
        return FileInstall::Failed;
    }
    if (close(fd) != 0) {
        DropWritten(temp, own);
        return FileInstall::Failed;
    }
    return InstallJudged(temp, path, link, judged, own, may_replace);
}

void DiscardNewFile(int fd, const std::string& temp)
{
    const int saved{errno};
    const std::optional<FileIdentity> own{IdentityOfDescriptor(fd)};
    if (!IsUnnamed(fd)) DropWritten(temp, own);
    close(fd);
    errno = saved;
}

FileInstall ReplaceRegularFile(const std::string& path, std::string_view data, unsigned mode, LinkAtName link)
{
    // What is at the name before anything is written is what the save may
    // replace.
    const std::optional<FileIdentity> judged{JudgedAtName(path)};
    std::string temp;
    int fd{OpenUnnamedBeside(path)};
    const bool unnamed{fd >= 0};
    if (!unnamed) {
        // Where unnamed files cannot be made, the file is named from the
        // start.
        temp = path + ".tmpXXXXXX";
        fd = mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0) return FileInstall::Failed;
    }
    // Either way the file starts readable by its owner only; the exact bits
    // are set before any byte is written.
    bool ok{SyncWritten(fd, fchmod(fd, static_cast<mode_t>(mode)) == 0 && WriteAll(fd, data))};
    if (ok && unnamed) ok = NameBeside(fd, path, temp);
    if (!ok) {
        CloseKeepingErrno(fd);
        if (!temp.empty()) UnlinkKeepingErrno(temp);
        return FileInstall::Failed;
    }
    // The new file as its descriptor tells it: an entry exchanged in at the
    // temporary name since is not installed in its place.
    const std::optional<FileIdentity> own{IdentityOfDescriptor(fd)};
    if (close(fd) != 0) {
        UnlinkKeepingErrno(temp);
        return FileInstall::Failed;
    }
    const FileInstall installed{InstallJudged(temp, path, link, judged, own)};
    if (installed != FileInstall::Installed) return installed;
    return SyncDirectory(DirectoryOf(path)) ? FileInstall::Installed : FileInstall::Failed;
}

bool ReplaceFileContents(const std::string& path, std::string_view data, unsigned mode)
{
    return ReplaceRegularFile(path, data, mode) == FileInstall::Installed;
}

std::FILE* CreateTemporaryBeside(const std::string& path, std::string& temp)
{
    std::string name{path + ".tmpXXXXXX"};
    const int fd{mkostemp(name.data(), O_CLOEXEC)};
    if (fd < 0) return nullptr;
    std::FILE* file{fdopen(fd, "wb")};
    if (file == nullptr) {
        CloseKeepingErrno(fd);
        UnlinkKeepingErrno(name);
        return nullptr;
    }
    temp = std::move(name);
    return file;
}

std::FILE* CreateUnnamedTemporaryBeside(const std::string& path, std::string& temp)
{
    const int fd{OpenUnnamedBeside(path)};
    if (fd < 0) return CreateTemporaryBeside(path, temp);
    std::FILE* file{fdopen(fd, "wb")};
    if (file == nullptr) {
        CloseKeepingErrno(fd);
        return nullptr;
    }
    temp.clear();
    return file;
}

bool NameTemporary(std::FILE* file, const std::string& path, std::string& temp)
{
    const int fd{fileno(file)};
    if (fd < 0) return false;
    if (!IsUnnamed(fd)) return true;
    return NameBeside(fd, path, temp);
}

bool CreateFileContentsExclusively(const std::string& path, std::string_view data, unsigned mode)
{
    std::string temp{path + ".tmpXXXXXX"};
    const int fd{mkostemp(temp.data(), O_CLOEXEC)};
    if (fd < 0) return false;
    const bool written{SyncAndClose(fd, fchmod(fd, static_cast<mode_t>(mode)) == 0 && WriteAll(fd, data))};
    if (!written || !MoveFileExclusively(temp, path)) {
        UnlinkKeepingErrno(temp);
        return false;
    }
    return SyncDirectory(DirectoryOf(path));
}

namespace {
/** Opens `source` for reading only when it is a regular file, without
 *  waiting (a FIFO has no writer to wait for); its permission bits in
 *  `mode`. -1 with errno set otherwise (EINVAL for another kind of file). */
int OpenRegularSource(const std::string& source, mode_t& mode)
{
    const int in{open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (in < 0) return -1;
    struct stat st{};
    if (fstat(in, &st) != 0) {
        CloseKeepingErrno(in);
        return -1;
    }
    const int flags{fcntl(in, F_GETFL)};
    if (!S_ISREG(st.st_mode) || flags < 0 || fcntl(in, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        if (!S_ISREG(st.st_mode)) errno = EINVAL;
        CloseKeepingErrno(in);
        return -1;
    }
    mode = st.st_mode & 0777;
    return in;
}

//! Writes everything that can be read from `in` to `out`.
bool CopyAll(int in, int out)
{
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got{read(in, buffer.data(), buffer.size())};
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got == 0;
        if (!WriteAll(out, std::string_view{buffer.data(), static_cast<size_t>(got)})) return false;
    }
}
} // namespace

bool CopyFileExclusively(const std::string& source, const std::string& target)
{
    mode_t mode{0};
    const int in{OpenRegularSource(source, mode)};
    if (in < 0) return false;
    // O_EXCL refuses anything under the name, a link included, without
    // following it. The mode is given at creation and not changed after: a
    // file system that keeps no permission bits refuses such a change.
    const int out{open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode)};
    if (out < 0) {
        CloseKeepingErrno(in);
        return false;
    }
    const bool ok{SyncAndClose(out, CopyAll(in, out))};
    CloseKeepingErrno(in);
    // The name was free and this call created the file under it.
    if (!ok) UnlinkKeepingErrno(target);
    return ok;
}

bool CopyFileInto(const std::string& source, int fd)
{
    mode_t mode{0};
    const int in{OpenRegularSource(source, mode)};
    if (in < 0) return false;
    const bool ok{SyncWritten(fd, CopyAll(in, fd))};
    CloseKeepingErrno(in);
    return ok;
}

bool MoveFileExclusively(const std::string& existing, const std::string& new_name)
{
    const auto one_of = [](std::initializer_list<int> errors) {
        const int err{errno};
        return std::find(errors.begin(), errors.end(), err) != errors.end();
    };
    // link() refuses an existing target atomically, unlike rename(); the
    // old name goes once the new one is there.
    if (link(existing.c_str(), new_name.c_str()) == 0) {
        unlink(existing.c_str());
        return true;
    }
    // The errors of a file system that gives no file a second name (FAT,
    // some network shares) or of a name on another device.
    if (!one_of({EPERM, EOPNOTSUPP, ENOSYS, EMLINK, EXDEV})) return false;
#if defined(RENAME_NOREPLACE)
    if (renameat2(AT_FDCWD, existing.c_str(), AT_FDCWD, new_name.c_str(), RENAME_NOREPLACE) == 0) return true;
    // The errors of a system or a file system without the exclusive rename.
    if (!one_of({EINVAL, ENOSYS, EOPNOTSUPP, EXDEV})) return false;
#endif
    if (!CopyFileExclusively(existing, new_name)) return false;
    unlink(existing.c_str());
    return true;
}

namespace {
//! The end of a move whose new name holds the file `identity`: the old name
//! goes while it is still that file. Another entry put there meanwhile
//! stays, and the new name this move made goes instead.
IdentityMove RemoveOldNameOfMoved(const std::string& existing, const std::string& new_name,
                                  const FileIdentity& identity)
{
    std::string left_at;
    switch (RemoveEntryOfIdentity(existing, identity, left_at)) {
    case HeldFileRemoval::Removed:
    case HeldFileRemoval::Gone:
    case HeldFileRemoval::RemovedOther: // told by the reporter; the file is under the new name
        return IdentityMove::Moved;
    case HeldFileRemoval::NotOurs:
        UnlinkKeepingErrno(new_name);
        return IdentityMove::Other;
    case HeldFileRemoval::Failed:
        break;
    }
    // Where the old name still holds the file, the move is undone.
    if (IdentityOfEntry(existing) != identity) return IdentityMove::Moved;
    UnlinkKeepingErrno(new_name);
    return IdentityMove::Failed;
}
} // namespace

IdentityMove MoveFileOfIdentityExclusively(const std::string& existing, const std::string& new_name,
                                           const FileIdentity& identity)
{
    const auto one_of = [](std::initializer_list<int> errors) {
        const int err{errno};
        return std::find(errors.begin(), errors.end(), err) != errors.end();
    };
    // The file itself, or a symbolic link that leads to it (the caller
    // opened the file through it): the link is what is moved then.
    const auto judged = [&](const std::string& name) {
        return IdentityOfEntry(name) == identity || IdentityOf(name) == identity;
    };
    if (link(existing.c_str(), new_name.c_str()) == 0) {
        // The link took whatever stood at the old name at that moment (a
        // symbolic link itself, not followed): judged before anything goes.
        const std::optional<FileIdentity> entry{IdentityOfEntry(new_name)};
        if (!entry || !judged(new_name)) {
            UnlinkKeepingErrno(new_name);
            return IdentityMove::Other;
        }
        if (*entry == identity) return RemoveOldNameOfMoved(existing, new_name, identity);
        // A symbolic link is not held open: its old name goes while it is that link.
        if (IdentityOfEntry(existing) != entry) {
            UnlinkKeepingErrno(new_name);
            return IdentityMove::Other;
        }
        unlink(existing.c_str());
        return IdentityMove::Moved;
    }
    if (!one_of({EPERM, EOPNOTSUPP, ENOSYS, EMLINK, EXDEV})) return IdentityMove::Failed;
    if (!judged(existing)) return IdentityMove::Other;
#if defined(RENAME_NOREPLACE)
    if (renameat2(AT_FDCWD, existing.c_str(), AT_FDCWD, new_name.c_str(), RENAME_NOREPLACE) == 0) {
        if (judged(new_name)) return IdentityMove::Moved;
        // Exchanged in between the look and the rename: it goes back.
        if (renameat2(AT_FDCWD, new_name.c_str(), AT_FDCWD, existing.c_str(), RENAME_NOREPLACE) != 0) {
            return IdentityMove::Failed;
        }
        return IdentityMove::Other;
    }
    if (!one_of({EINVAL, ENOSYS, EOPNOTSUPP, EXDEV})) return IdentityMove::Failed;
#endif
    if (!CopyFileExclusively(existing, new_name)) return IdentityMove::Failed;
    return RemoveOldNameOfMoved(existing, new_name, identity);
}

PrivateWriteResult WritePrivateFile(const std::string& path, std::string_view data, unsigned mode)
{
    const int fd{open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(mode))};
    if (fd < 0) return PrivateWriteResult::OpenFailed;
    // An existing file keeps its old bits through O_CREAT: set them before
    // the secret goes in.
    if (fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        CloseKeepingErrno(fd);
        return PrivateWriteResult::OpenFailed;
    }
    return SyncAndClose(fd, WriteAll(fd, data)) ? PrivateWriteResult::Ok : PrivateWriteResult::WriteFailed;
}

void RestrictNewFilesToOwner() { umask(077); }

std::optional<std::string> LocalAppDataDirectory()
{
    if (const char* xdg{std::getenv("XDG_DATA_HOME")}; xdg != nullptr && xdg[0] == '/') return std::string{xdg};
    std::string home;
    if (const char* env{std::getenv("HOME")}; env != nullptr && env[0] != '\0') {
        home = env;
    } else {
        long size{sysconf(_SC_GETPW_R_SIZE_MAX)};
        std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
        passwd entry{};
        passwd* found{nullptr};
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
            found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
            return std::nullopt;
        }
        home = found->pw_dir;
    }
    if (home.back() != '/') home += '/';
    return home + ".local/share";
}

std::optional<FileIdentity> IdentityOf(const std::string& path)
{
    struct stat status
    {
    };
    if (stat(path.c_str(), &status) != 0) return std::nullopt;
    return IdentityOfStatus(status);
}

std::optional<FileIdentity> IdentityOfEntry(const std::string& path)
{
    struct stat status
    {
    };
    if (lstat(path.c_str(), &status) != 0) return std::nullopt;
    return IdentityOfStatus(status);
}

namespace {

EntryStamp StampOfStatus(const struct stat& status)
{
    return EntryStamp{IdentityOfStatus(status), static_cast<int64_t>(status.st_ctim.tv_sec),
                      static_cast<int64_t>(status.st_ctim.tv_nsec)};
}

} // namespace

std::optional<EntryStamp> StampOfDescriptor(int fd)
{
    struct stat status
    {
    };
    if (fstat(fd, &status) != 0) return std::nullopt;
    return StampOfStatus(status);
}

std::optional<FolderPlace> PlaceOfFolder(int fd)
{
    FolderPlace place;
    const std::optional<FileIdentity> identity{IdentityOfDescriptor(fd)};
    if (!identity) return std::nullopt;
    place.identity = *identity;
    const int parent{openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (parent < 0) return std::nullopt;
    const std::optional<FileIdentity> above{IdentityOfDescriptor(parent)};
    const int error{errno};
    close(parent);
    if (!above) {
        errno = error;
        return std::nullopt;
    }
    place.parent = *above;
    // The name the system keeps for the open folder, read from its
    // descriptor: the last part of the path it lies at now.
    char link[PATH_MAX];
    const std::string self{"/proc/self/fd/" + std::to_string(fd)};
    const ssize_t length{readlink(self.c_str(), link, sizeof(link))};
    if (length < 0 || static_cast<size_t>(length) >= sizeof(link)) return std::nullopt;
    const std::string path{link, static_cast<size_t>(length)};
    place.name = path.substr(path.find_last_of('/') + 1);
    return place;
}

std::optional<EntryStamp> StampOfEntry(int dir, const std::string& name)
{
    struct stat status
    {
    };
    if (fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return StampOfStatus(status);
}

std::optional<FileIdentity> IdentityOfDescriptor(int fd)
{
    struct stat status
    {
    };
    if (fstat(fd, &status) != 0) return std::nullopt;
    return IdentityOfStatus(status);
}

namespace {

std::function<void(const std::string&)>& HeldFileRemovalHook()
{
    static std::function<void(const std::string&)> hook;
    return hook;
}

std::function<void(const std::string&, const std::string&)>& RemovedOtherReporter()
{
    static std::function<void(const std::string&, const std::string&)> reporter;
    return reporter;
}

//! Whether the file open as `fd`, seen as `own` before, is the entry seen
//! as `seen`.
bool IsHeldEntry(const struct stat& own, const struct stat& seen)
{
    return own.st_dev == seen.st_dev && own.st_ino == seen.st_ino;
}

//! A name beside `path` that no program can know before it is taken: the
//! name with ".removing-" and 16 random hex digits added.
std::string DrawnNameBeside(const std::string& path)
{
    static constexpr std::string_view DIGITS{"0123456789abcdef"};
    std::random_device random;
    std::string name{path + ".removing-"};
    for (int i = 0; i < 16; ++i)
        name += DIGITS[random() % DIGITS.size()];
    return name;
}

//! Removes `name`, the held file's (seen as `own`) as checked, and tells by
//! its link count whether the entry removed was it.
HeldFileRemoval UnlinkHeld(int fd, const struct stat& own, const std::string& name, std::string& left_at)
{
    if (HeldFileRemovalHook()) HeldFileRemovalHook()(name);
    if (unlink(name.c_str()) != 0) {
        if (errno == ENOENT) return HeldFileRemoval::Gone;
        left_at = name;
        return HeldFileRemoval::Failed;
    }
    struct stat after
    {
    };
    if (fstat(fd, &after) != 0) return HeldFileRemoval::Failed;
    if (after.st_nlink < own.st_nlink) return HeldFileRemoval::Removed;
    if (RemovedOtherReporter()) RemovedOtherReporter()(name, left_at);
    return HeldFileRemoval::RemovedOther;
}

} // namespace

void SetHeldFileRemovalHook(std::function<void(const std::string&)> hook)
{
    HeldFileRemovalHook() = std::move(hook);
}

void SetRemovedOtherReporter(
    std::function<void(const std::string& path, const std::string& left_at)> reporter)
{
    RemovedOtherReporter() = std::move(reporter);
}

HeldFileRemoval RemoveNameOfHeldFile(int fd, const std::string& path, std::string& left_at)
{
    struct stat own
    {
    };
    struct stat seen
    {
    };
    if (fstat(fd, &own) != 0) return HeldFileRemoval::Failed;
    if (lstat(path.c_str(), &seen) != 0) {
        return errno == ENOENT ? HeldFileRemoval::Gone : HeldFileRemoval::Failed;
    }
    if (!IsHeldEntry(own, seen)) return HeldFileRemoval::NotOurs;
#if defined(RENAME_NOREPLACE)
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string drawn{DrawnNameBeside(path)};
        if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, drawn.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) continue;
            if (errno == ENOENT) return HeldFileRemoval::Gone;
            if (Unsupported(errno)) break;
            return HeldFileRemoval::Failed;
        }
        // The move took what was under the name at its moment: an entry
        // put there since the look goes back.
        if (lstat(drawn.c_str(), &seen) != 0 || !IsHeldEntry(own, seen)) {
            if (renameat2(AT_FDCWD, drawn.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
                left_at = drawn;
            }
            return HeldFileRemoval::NotOurs;
        }
        // Counted again: the file's links may have changed since the first look.
        if (fstat(fd, &own) != 0) return HeldFileRemoval::Failed;
        return UnlinkHeld(fd, own, drawn, left_at);
    }
    if (errno == EEXIST) return HeldFileRemoval::Failed;
#endif
    // A file system without the exclusive rename: the name itself is
    // removed after the look, and the link count still tells afterwards.
    return UnlinkHeld(fd, own, path, left_at);
}

HeldFileRemoval RemoveEntryOfIdentity(const std::string& path, const FileIdentity& identity,
                                      std::string& left_at)
{
    const int fd{HoldEntry(path)};
    if (fd < 0) {
        if (errno == ENOENT) return HeldFileRemoval::Gone;
        // A link at the name (the open refuses to follow it) is not the file.
        if (errno == ELOOP) return HeldFileRemoval::NotOurs;
        return HeldFileRemoval::Failed;
    }
    HeldFileRemoval removal{HeldFileRemoval::NotOurs};
    if (IdentityOfDescriptor(fd) == identity) removal = RemoveNameOfHeldFile(fd, path, left_at);
    CloseKeepingErrno(fd);
    return removal;
}

PrivateWriteResult WriteNewPrivateFile(const std::string& path, std::string_view data, unsigned mode,
                                       FileIdentity& identity)
{
    // O_EXCL refuses anything under the name, a link included, without
    // following it.
    const int fd{
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode))};
    if (fd < 0) return PrivateWriteResult::OpenFailed;
    // The creation mode passes the file-mode mask; the exact bits are set
    // before any byte is written.
    const std::optional<FileIdentity> made{IdentityOfDescriptor(fd)};
    if (!made || fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        CloseKeepingErrno(fd);
        UnlinkKeepingErrno(path);
        return PrivateWriteResult::OpenFailed;
    }
    identity = *made;
    if (!SyncAndClose(fd, WriteAll(fd, data))) {
        // The name was free and this call created the file under it.
        UnlinkKeepingErrno(path);
        return PrivateWriteResult::WriteFailed;
    }
    return PrivateWriteResult::Ok;
}

namespace {
EntryKind KindOfStatus(const struct stat& status)
{
    if (S_ISREG(status.st_mode)) return EntryKind::Regular;
    if (S_ISDIR(status.st_mode)) return EntryKind::Directory;
    if (S_ISLNK(status.st_mode)) return EntryKind::Link;
    return EntryKind::Other;
}

//! Reads at most `max_size` bytes of the regular file `path` whose entry
//! was seen as `seen`; none when it holds more, errno set on failure.
bool ReadSmallRegularFile(const std::string& path, const struct stat& seen, size_t max_size,
                          std::optional<std::string>& content)
{
    content.reset();
    if (static_cast<uint64_t>(seen.st_size) > max_size) return true;
    // O_NOFOLLOW and O_NONBLOCK: a link or a pipe put there since the look
    // is neither followed nor waited on; the opened file must be the one
    // seen.
    const int fd{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (fd < 0) return false;
    struct stat opened
    {
    };
    if (fstat(fd, &opened) != 0) {
        CloseKeepingErrno(fd);
        return false;
    }
    if (!S_ISREG(opened.st_mode) || IdentityOfStatus(opened) != IdentityOfStatus(seen)) {
        close(fd);
        errno = EAGAIN;
        return false;
    }
    // One byte more than allowed tells a file that grew since the look.
    std::string bytes(max_size + 1, '\0');
    const std::optional<size_t> got{ReadUpTo(fd, bytes.data(), bytes.size())};
    if (!got) {
        CloseKeepingErrno(fd);
        return false;
    }
    close(fd);
    if (*got > max_size) return true;
    bytes.resize(*got);
    content = std::move(bytes);
    return true;
}
} // namespace

std::optional<EntryView> LookAtEntry(const std::string& path, size_t max_size)
{
    // A file exchanged for another between the look and the open (EAGAIN
    // from the read) is looked at again: a passing change is no failure.
    constexpr int LOOKS{8};
    for (int look{1};; ++look) {
        struct stat status
        {
        };
        if (lstat(path.c_str(), &status) != 0) {
            // No entry under the name: also when a folder on the way is a file.
            if (errno == ENOENT || errno == ENOTDIR) return EntryView{};
            return std::nullopt;
        }
        EntryView view{
            .kind = KindOfStatus(status), .identity = IdentityOfStatus(status), .content = std::nullopt};
        if (view.kind == EntryKind::Regular && !ReadSmallRegularFile(path, status, max_size, view.content)) {
            if (errno == EAGAIN && look < LOOKS) continue;
            return std::nullopt;
        }
        return view;
    }
}

namespace {
std::optional<int64_t> BirthTimeAt(int dirfd, const char* path, int flags)
{
#ifdef STATX_BTIME
    struct statx status
    {
    };
    if (statx(dirfd, path, flags, STATX_BTIME, &status) != 0) return std::nullopt;
    if ((status.stx_mask & STATX_BTIME) == 0) return std::nullopt;
    return static_cast<int64_t>(status.stx_btime.tv_sec) * 1'000'000'000 +
           static_cast<int64_t>(status.stx_btime.tv_nsec);
#else
    (void)dirfd;
    (void)path;
    (void)flags;
    return std::nullopt;
#endif
}
} // namespace

std::optional<int64_t> BirthTimeOfDescriptor(int fd) { return BirthTimeAt(fd, "", AT_EMPTY_PATH); }

std::optional<int64_t> BirthTimeOfEntry(const std::string& path)
{
    return BirthTimeAt(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
}

bool IsNullDevice(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3); }

const char* NotRegularKind(unsigned mode)
{
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "an entry of another kind";
}

std::optional<std::string> NotRegularKindAt(const std::string& path)
{
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
    return std::string{NotRegularKind(st.st_mode)};
}

std::FILE* OpenRegularFileForReading(const std::string& path, std::string& why, OpenedFileFacts* facts)
{
    // Looked at first, so that what is no regular file is never opened.
    struct stat named
    {
    };
    if (::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
        if (facts) {
            facts->null_device = IsNullDevice(named);
            facts->kind = NotRegularKind(named.st_mode);
        }
        why = "not a regular file";
        errno = EINVAL;
        return nullptr;
    }
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting;
    // the descriptor's own kind is then tested, so a rename in between
    // cannot slip another kind of file in.
    const int fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (fd < 0) {
        // A socket is never opened: it is refused as another kind, not as
        // a file the system cannot reach.
        const int open_errno{errno};
        struct stat seen
        {
        };
        why = open_errno == ENXIO && ::stat(path.c_str(), &seen) == 0 && S_ISSOCK(seen.st_mode)
                  ? "not a regular file"
                  : "cannot open it";
        errno = open_errno;
        return nullptr;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (facts) {
            facts->null_device = IsNullDevice(st);
            facts->kind = NotRegularKind(st.st_mode);
        }
        why = "not a regular file";
        ::close(fd);
        return nullptr;
    }
    if (facts) facts->size = static_cast<uint64_t>(st.st_size);
    const int flags{::fcntl(fd, F_GETFL)};
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        why = "cannot set blocking mode";
        ::close(fd);
        return nullptr;
    }
    std::FILE* file{::fdopen(fd, "rb")};
    if (!file) {
        why = "cannot open a stream on it";
        ::close(fd);
    }
    return file;
}

std::FILE* OpenFileForAppending(const std::string& path, bool& not_regular)
{
    not_regular = false;
    // O_NONBLOCK: a FIFO without a reader fails at once (ENXIO) instead of
    // holding the caller; the kind is then tested on the opened descriptor.
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENXIO) not_regular = true;
        return nullptr;
    }
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0) {
        CloseKeepingErrno(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode) && !IsNullDevice(st)) {
        not_regular = true;
        ::close(fd);
        errno = EINVAL;
        return nullptr;
    }
    const int flags{::fcntl(fd, F_GETFL)};
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        CloseKeepingErrno(fd);
        return nullptr;
    }
    std::FILE* file{::fdopen(fd, "a")};
    if (!file) CloseKeepingErrno(fd);
    return file;
}

RegularFileCreation CreateRegularFileIfAbsent(const std::string& path)
{
    // The flags of an open for appending, with O_NONBLOCK: a FIFO without a
    // reader then fails (ENXIO) or opens at once instead of waiting.
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno != ENXIO) return RegularFileCreation::Failed;
        struct stat named
        {
        };
        if (::stat(path.c_str(), &named) != 0 || S_ISREG(named.st_mode)) return RegularFileCreation::Failed;
        return RegularFileCreation::NotRegular;
    }
    struct stat opened
    {
    };
    const bool stated{::fstat(fd, &opened) == 0};
    CloseKeepingErrno(fd);
    if (!stated) return RegularFileCreation::Failed;
    return S_ISREG(opened.st_mode) ? RegularFileCreation::Ok : RegularFileCreation::NotRegular;
}

} // namespace compat
