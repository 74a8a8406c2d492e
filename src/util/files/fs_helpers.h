// File-system helpers: forcing data to disk, length changes, renaming,
// directory creation, the free-space rule, the open-file limit, the user's
// data folder, directory locks, the writability probe, whole small files
// and permission texts.
#ifndef ZARNOCK_UTIL_FILES_FS_HELPERS_H
#define ZARNOCK_UTIL_FILES_FS_HELPERS_H

#include <compat/files.h>
#include <util/base/result.h>
#include <util/files/fs.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <ios>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace compat {
class HeldFolder;
} // namespace compat

//! Flushes the stream and forces the file's data to disk. Logs and returns
//! false when either step fails.
bool FileCommit(std::FILE* file);

//! Sets the file's length; true on success.
bool ShrinkFileTo(std::FILE* file, int64_t length);

//! Reserves space so that the file reaches at least offset + length bytes.
//! Failures are not reported.
void ExtendFileTo(std::FILE* file, int64_t offset, uint32_t length);

//! Renames `src` to `dest`, replacing an existing file `dest`; refuses a
//! file onto a directory and a directory onto a file. True on success.
bool RenameReplacing(const fs::path& src, const fs::path& dest);

//! The most names beyond "<path>.bak" that MoveAside tries.
inline constexpr int MAX_ASIDE_NAMES{999};

//! Moves whatever stands at `path` (a file the node could not use, say)
//! aside so that a new file can take its place, never replacing anything:
//! to "<path>.bak", or while that name is taken, to the first free one of
//! "<path>.bak.1" to "<path>.bak.999" (compat::MoveFileExclusively), and
//! forces the directory entry to disk. The name it now has; or, with `path`
//! left as it was, why it could not be moved: "it cannot be moved to
//! <name>: <the system's reason>", or "it cannot be moved aside: <path>.bak
//! and <path>.bak.1 to <path>.bak.999 are all taken".
util::Result<fs::path> MoveAside(const fs::path& path);

//! MoveAside for the file `read` only, the one the caller opened and judged
//! (compat::MoveFileOfIdentityExclusively): where another file stands at
//! `path` now (put there since it was opened, or at the moment of the
//! move), it keeps its name and bytes, no ".bak" name is left to it, and
//! the result holds no name. Otherwise as MoveAside.
util::Result<std::optional<fs::path>> MoveReadFileAside(const fs::path& path,
                                                        const compat::FileIdentity& read);

//! Creates the directory and its parents; true when it was created, false
//! when it already existed as a directory. Throws filesystem_error when it
//! could not be created and is not a directory.
bool EnsureDirectories(const fs::path& p);

//! The text for a folder the system would not create: "Cannot create the
//! <kind> \"<folder>\": <the system's reason for error>. Choose a folder
//! the node can write to with <option>." The folder stands between double
//! quotes, with '&' before every '"' and '&' in it.
std::string FolderCreationErrorText(std::string_view kind, const fs::path& folder,
                                    const std::error_code& error, std::string_view option);

//! The text for an existing folder the node may not write in: "Cannot
//! write in the <kind> \"<folder>\": <the system's reason for error>.
//! Choose a folder the node can write to with <option>.", the folder quoted
//! as FolderCreationErrorText does.
std::string FolderWriteErrorText(std::string_view kind, const fs::path& folder, const std::error_code& error,
                                 std::string_view option);

//! Creates and opens for binary writing a new temporary file beside `path`
//! under a name no entry had (compat::CreateTemporaryBeside), for a
//! whole-file save that is renamed over `path` once written and synced.
//! Its name goes to `temp`. Null, with errno set, on failure.
std::FILE* CreateTemporaryFileBeside(const fs::path& path, fs::path& temp);

//! As CreateTemporaryFileBeside, but the file has no name yet where the
//! folder's file system allows (`temp` stays empty), so that a save ended
//! early or killed leaves nothing (compat::CreateUnnamedTemporaryBeside):
//! NameTemporaryFile names it once it is written and synced.
std::FILE* CreateUnnamedTemporaryFileBeside(const fs::path& path, fs::path& temp);

//! Gives the written and synced file of `file` a temporary name beside
//! `path` in `temp` when it has none yet (compat::NameTemporary).
bool NameTemporaryFile(std::FILE* file, const fs::path& path, fs::path& temp);

//! Puts the finished temporary file `temp` at `path` without ever replacing
//! what is not a regular file (compat::InstallFile), and forces the
//! directory entry to disk once it is there. Afterwards `temp` is gone.
compat::FileInstall InstallTemporaryFile(const fs::path& temp, const fs::path& path,
                                         compat::LinkAtName link = compat::LinkAtName::Replace);

//! Makes the entries of `directory` durable after files were created or
//! renamed in it. Best effort: failures are not reported.
void CommitDirectory(const fs::path& directory);

//! The free space that must always stay on the data volume: 50 MiB.
inline constexpr uint64_t MIN_DISK_SPACE{52428800};

//! The rule of HasFreeDiskSpace: `available_bytes` covers the margin plus
//! `additional_bytes`.
constexpr bool FreeSpaceSuffices(uint64_t available_bytes, uint64_t additional_bytes)
{
    return available_bytes >= MIN_DISK_SPACE && available_bytes - MIN_DISK_SPACE >= additional_bytes;
}

//! True when the space available to this process on the volume of
//! `directory` suffices for `additional_bytes` beyond the margin. Throws
//! filesystem_error "cannot get free space" when it cannot be read.
bool HasFreeDiskSpace(const fs::path& directory, uint64_t additional_bytes = 0);

//! What a look at the free space of a folder the node works in found.
enum class FreeSpaceLook {
    Enough,
    TooLittle,
    Unknown, //!< the system could not tell; errno says why
};

//! Whether the space available on the volume of `directory` suffices for
//! `additional_bytes` beyond the margin, asked through the folder this
//! process locked for it (util::HeldLockedFolder: the locked folder
//! wherever it has been moved, whatever is under its name now), so that a
//! running node measures its own disk; by the path only when no locked
//! folder holds it. Never throws.
FreeSpaceLook LookAtFreeDiskSpace(const fs::path& directory, uint64_t additional_bytes = 0);

//! The same look on the volume of the open `folder`, through its descriptor.
FreeSpaceLook LookAtFreeDiskSpace(const compat::HeldFolder& folder, uint64_t additional_bytes);

//! LookAtFreeDiskSpace for a running node: false only for a real shortage.
//! A look that cannot be made is logged (naming `directory` and the cause)
//! and taken as enough: it stops nothing by itself.
bool RunningNodeHasFreeDiskSpace(const fs::path& directory, uint64_t additional_bytes = 0);

//! Raises the process's open-descriptor limit towards `min_fd` (never
//! beyond the hard limit) and returns the limit obtained, which callers
//! compare with what they need. `min_fd` must not be negative.
int RaiseFileDescriptorLimit(int min_fd);

//! Folder identifiers that GetSpecialFolderPath understands.
inline constexpr int CSIDL_LOCAL_APPDATA{0x001c};

//! The path of a special folder of the user, created when `create` is true;
//! an empty path (and an error log line) when it cannot be obtained, which
//! includes a folder the environment names by a relative path: that would
//! resolve against whatever the working directory is. With `why` given it
//! gets what was tried and why it failed.
fs::path GetSpecialFolderPath(int folder, bool create, std::string* why = nullptr);

//! An open handle on a lock file; closing it releases any lock taken
//! through it. Not copyable.
class LockFileHandle
{
public:
    //! Opens the existing file; on failure the handle stays invalid and the
    //! reason tells why.
    explicit LockFileHandle(const fs::path& file);
    ~LockFileHandle();
    LockFileHandle(const LockFileHandle&) = delete;
    LockFileHandle& operator=(const LockFileHandle&) = delete;

    //! Takes an exclusive lock of the whole file without waiting; on failure
    //! the reason tells why.
    bool TryLock();
    const std::string& GetReason() const { return m_reason; }
    //! The open lock file's descriptor; -1 when it could not be opened.
    int Descriptor() const { return m_fd; }

private:
    std::string m_reason;
    int m_fd{-1};
};

namespace util {

enum class LockResult {
    Success,
    WriteFailed,    //!< the lock file could not be opened or created
    LockFailed,     //!< the lock is held elsewhere or could not be taken
    NotRegularFile, //!< a pipe, a device or a socket is at the lock file's name
    //! the lock file was free, but another process holds the folder itself
    //! locked: its lock file was removed or replaced while it runs
    FolderLockFailed,
};

//! Locks `directory` through its file `lockfile_name`, created empty when
//! absent and never deleted. A lock this process already holds gives
//! Success at once. With `probe_only` the lock is released again at once.
//! With `lock_folder` the folder itself is locked too, through a descriptor
//! of it (compat::HeldFolder::TryLock) held with the lock: another process
//! is then refused (FolderLockFailed) even when the lock file was removed or
//! replaced while this one runs; a folder this process already locked that
//! way (by identity, under any name) is not locked twice. A held lock lasts
//! until released or the process ends. Logs the reason of a lock failure.
LockResult LockDirectory(const fs::path& directory, const fs::path& lockfile_name, bool probe_only = false,
                         bool lock_folder = false);

//! Releases the lock that LockDirectory took; no lock is no error.
void ReleaseDirectoryLock(const fs::path& directory, const fs::path& lockfile_name);

//! Releases every lock that LockDirectory took.
void ReleaseAllDirectoryLocks();

//! Why a whole-file save of `file` must not go ahead: a folder this process
//! locked with LockDirectory (kept, with its lock file, by identity from the
//! moment of locking) that holds `file` (as its entry or in a folder below
//! it, by the path spelled) is no longer the folder under its name, or its
//! lock file there is no longer the one this process holds: the folder was
//! moved, renamed or replaced (a link swapped), or the lock file removed or
//! replaced, while the process ran, and the name may now be another node's.
//! The cause, naming the folder and the way out, as a clause for the
//! caller's text (NotSavedText). None when the save may go ahead, also when
//! no locked folder holds the file.
std::optional<std::string> LockedFolderRefusal(const fs::path& file);

//! Whether `folder` is `path` or a folder above it, by their components (as
//! spelled: no link is followed).
bool HoldsPath(const fs::path& folder, const fs::path& path);

//! Whether `a` and `b` name one file: the same file by identity when both
//! exist, else the same path once the links on the way are resolved.
bool SameFile(const fs::path& a, const fs::path& b);

//! A folder this process locked with LockDirectory, held as at the locking,
//! and a path below it relative to it ("." for the folder itself).
struct LockedFolderBelow
{
    std::shared_ptr<const compat::HeldFolder> folder;
    fs::path relative;
};

//! The nearest folder this process locked with LockDirectory that holds
//! `path` (by the path spelled), and `path` relative to it; none when no
//! locked folder holds it. Nothing below the locked folder is looked up, so
//! that a caller can walk down from it entry by entry (making what is
//! missing there, never following a link it does not want).
std::optional<LockedFolderBelow> NearestLockedFolder(const fs::path& path);

//! The folder `directory`, held open, when it is a folder this process
//! locked with LockDirectory or a folder below one (the nearest locked
//! folder that holds it by the path spelled): the locked folder as it was
//! held at the locking, or the folder below it looked up from there now.
//! Files made, opened and removed through it are in that folder whatever
//! later happens to its name. Null when no locked folder holds it or it
//! cannot be reached.
std::shared_ptr<const compat::HeldFolder> HeldLockedFolder(const fs::path& directory);

//! The path by which `file` is reached in the folder of HeldLockedFolder
//! (its folder as it was at the locking, wherever it is now, whatever is
//! under its name), for the files the node keeps there and removes at its
//! stop; `file` itself when no locked folder holds it or the system gives
//! no such path.
fs::path ThroughLockedFolder(const fs::path& file);

//! The identity the folder `directory` had when this process locked it with
//! LockDirectory (named as at the locking), wherever it has been moved
//! since; none when this process holds no such lock.
std::optional<compat::FileIdentity> LockedFolderIdentity(const fs::path& directory);

//! "<file> was not saved: <cause>." for a log line.
std::string NotSavedText(const fs::path& file, const std::string& cause);

//! Where the symbolic link that is the entry `file` itself leads (its last
//! step not followed), a dangling one too; none when that entry is no link.
std::optional<std::string> LinkAtName(const fs::path& file);

//! The log line of a whole-file save that found the link `target` at the
//! name of its file `file` (the `what`, e.g. "anchors file") and left it:
//! "<file> is a link (to '<target>'); the <what> is left as it is and not
//! saved: remove it, and the node saves its own file there again."
std::string LinkNotSavedText(const fs::path& file, const std::string& target, std::string_view what);

} // namespace util

//! True when a file can be created in `directory` (the probe file is
//! removed again). Throws std::runtime_error "Path %s is not a directory"
//! when it is not a directory.
bool DirectoryIsWritable(const fs::path& directory);

//! What ReadRegularFile could not do.
enum class RegularFileRead {
    Ok,
    OpenFailed, //!< errno tells why (ENOENT for a missing file)
    NotRegular, //!< a directory, a pipe, a device or a socket is there
    ReadFailed, //!< errno tells why
    TooLarge,   //!< the file is longer than the size limit given; nothing was read
};

//! The most a settings file, a configuration file or the ban list is read
//! at: such a file holds a few kilobytes (the ban list's entries are bounded
//! well below this), so 64 MiB leaves room for anything a person or the node
//! writes there while a mistaken huge file (a disk image, a sparse file) is
//! refused before it is read into memory.
inline constexpr uint64_t MAX_TEXT_FILE_READ_SIZE{uint64_t{64} << 20};

//! Reads the first `max_size` bytes (all of a shorter file) of the regular
//! file at `path`, a link followed, into `text`. Anything else there is
//! refused at once and never read: a pipe without a writer would hold the
//! caller for ever, and a device like /dev/zero never ends. The null device
//! (told by its device number, not its name) reads as an empty file, as it
//! is the usual way to name no file. A regular file longer than
//! `size_limit` bytes is refused (TooLarge) before any byte is read; its
//! length goes to `found_size` when that is given, and the identity of the
//! very file opened to `read_identity` (so that a caller can tell later
//! whether the name still leads to it).
RegularFileRead ReadRegularFile(const fs::path& path, std::string& text, size_t max_size = SIZE_MAX,
                                uint64_t size_limit = UINT64_MAX, uint64_t* found_size = nullptr,
                                std::optional<compat::FileIdentity>* read_identity = nullptr);

//! Opens the file at `path`, a link followed, for binary reading only when
//! it is a regular file, as ReadRegularFile does: the open never waits on a
//! pipe, and a pipe, a device or a directory there is refused unread (null,
//! `not_regular` set). Null with errno set when it cannot be opened.
std::FILE* OpenRegularFileToRead(const fs::path& path, bool& not_regular);

//! "<what> <path> is <size> bytes long, more than the <limit> bytes such a
//! file is read at; ": the start of the error for a TooLarge read.
std::string FileTooLargeText(const std::string& what, const fs::path& path, uint64_t size, uint64_t limit);

//! The first `max_size` bytes of the file (all of a shorter file), with
//! true; false and an empty text when it cannot be opened or read, or is
//! not a regular file (errno EINVAL), as ReadRegularFile refuses it.
std::pair<bool, std::string> ReadWholeFile(const fs::path& filename, size_t max_size = SIZE_MAX);

//! Replaces the file with `data`, readable and writable by its owner only
//! (0600), never leaving it half-written: the bytes go to a temporary file
//! beside it, which is forced to disk and renamed over the target. True on
//! success; on failure the old file is unchanged.
bool WriteWholeFile(const fs::path& filename, const std::string& data);

//! The file's size capped at `max`; 0 when it cannot be opened.
std::streampos MeasureFileSize(const char* path, std::streamsize max);

//! Nine characters, "rwxrwxrwx" with "-" for each clear bit (owner, group,
//! others).
std::string PermissionsToText(std::filesystem::perms p);

//! "owner" (0600), "group" (0640) or "all" (0644), compared exactly; no
//! value for any other text.
std::optional<std::filesystem::perms> ParsePermissionsOption(const std::string& text);

#endif // ZARNOCK_UTIL_FILES_FS_HELPERS_H
