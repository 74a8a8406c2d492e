// File operations of the platform that the file helpers build on: forcing
// data and directory entries to disk, length changes, free space, the
// open-file limit, crash-safe replacement of a small file, moves and copies
// that never replace a file, and the user's data folder. Paths are the
// native byte paths (UTF-8 text). Failures are reported through the result
// with errno set.
#ifndef ZARNOCK_COMPAT_FILES_H
#define ZARNOCK_COMPAT_FILES_H

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace compat {

//! The device and inode numbers that tell one file from another: a file
//! reached through a symbolic link or a bind mount has the identity of the
//! file itself.
struct FileIdentity
{
    uint64_t device{0};
    uint64_t inode{0};
    friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

//! Forces the data of the stream's file (already flushed from the stream's
//! buffer) to the storage device.
bool SyncFileData(std::FILE* file);

//! Sets the length of the stream's file.
bool SetFileLength(std::FILE* file, int64_t length);

//! Makes the file at least offset + length bytes long with the space
//! allocated on the device, where the file system allows; never shrinks it.
//! Best effort: failures are not reported.
void ReserveFileSpace(std::FILE* file, int64_t offset, uint64_t length);

//! Makes the entries of a directory (files created, renamed or removed in
//! it) durable.
bool SyncDirectory(const std::string& directory);

//! Whether this process may create, change and remove files in the
//! directory `path`, as the system tells before any is tried: false, with
//! errno set, when it may not (EROFS on a read-only file system, EACCES
//! without the permission) or cannot be asked.
bool MayWriteInDirectory(const std::string& path);

//! Closes the descriptor `fd` and keeps the errno of an earlier failure.
void CloseKeepingErrno(int fd);

//! Reads from the file open as `fd` into `buffer` until `size` bytes are
//! there or the file ends, a read the system interrupted tried again: the
//! number of bytes read, or none (errno set) when a read fails.
std::optional<size_t> ReadUpTo(int fd, char* buffer, size_t size);

//! Bytes available to an unprivileged caller on the volume of `path`.
std::optional<uint64_t> AvailableDiskSpace(const std::string& path);

//! Raises the soft limit of open descriptors towards `wanted` (never beyond
//! the hard limit, never lowering it) and returns the limit now in force,
//! capped at the largest int.
int RaiseOpenFileLimit(int wanted);

//! What InstallFile did.
enum class FileInstall {
    Installed,  //!< the new file is at the name; the regular file that was there is gone
    NotRegular, //!< a pipe, a device, a socket (or a link refused) is at the name and was left there
    Failed,     //!< the system refused (errno tells why; EISDIR for a folder at the name)
    NotOwn,     //!< another file than the one this process read or wrote there (SavedFilePin) is at the
                //!< name, or its folder is another; it was left there as it is
};

//! Whether a symbolic link at the name may be replaced by the new file, or
//! is refused like a pipe: a caller that resolved a link at the name itself
//! replaces the file the link led to, and finds a link there only when
//! someone put one since.
enum class LinkAtName {
    Replace,
    Refuse,
};

//! Puts the finished file `temp` (written, synced, in the folder of
//! `path`) at `path`, never replacing what is not a regular file nor any
//! entry but the one judged at the name before the write: `judged` is its
//! identity (JudgedAtName), none when nothing was there; without it, what
//! is there when the call begins. The two entries are exchanged in one
//! step and what came back under `temp` is looked at: the judged entry, a
//! regular file (the earlier content), is removed; anything else goes
//! back at once, the new file is dropped and nothing is removed, Failed
//! with errno EAGAIN when another entry than the judged one came back (it
//! was put there while the file was written; InstallChangedText tells
//! it). With nothing at the name, `temp` takes it only while it is still
//! free. The caller forces the directory entry to disk after. Afterwards
//! `temp` is gone and never the caller's to remove; the new file is
//! removed by its identity, so an entry put under `temp` stays. A save
//! pinned to its file (PinSavedFile) judges by the pin instead: only the
//! file this process read or last wrote there is replaced (NotOwn for any
//! other file or link, and for a folder that is not the pinned one).
FileInstall InstallFile(const std::string& temp, const std::string& path, LinkAtName link);
FileInstall InstallFile(const std::string& temp, const std::string& path, LinkAtName link,
                        const std::optional<FileIdentity>& judged);

//! What the whole-file saves at a name may replace: the file this process
//! read there at start or last wrote there, and the folder the name lay in
//! then. A file another program put at the name (moved in, exchanged in,
//! or reached through a link or a folder re-pointed since) is none of the
//! process's and is never replaced.
struct SavedFilePin
{
    std::optional<FileIdentity> file;   //!< none: the name was empty
    std::optional<FileIdentity> folder; //!< the folder the path reached
    bool emptied{
        false}; //!< empty at the pin, or this process removed its own file there: only a new one may go in
};

//! Remembers the entry now at `path` itself (none when the name is empty)
//! and the folder the path reaches, for the saves at `path`: from then on
//! InstallFile puts a file there only over that very entry, or where the
//! name is empty. A name empty at the pin is taken only while it is still
//! free: an entry put there later is someone else's.
void PinSavedFile(const std::string& path);

//! PinSavedFile for the saves at `path`, with the entry and the folder
//! taken where `reached_by` leads (the same file reached through a held
//! folder): a name moved away since the folder was locked is not judged.
void PinSavedFileReachedBy(const std::string& path, const std::string& reached_by);

//! Pins the saves at `path` for a run that read nothing there (an option
//! skipped the read): whatever is at the name now is none of this
//! process's, so only a free name is taken, or the file it last wrote. The
//! folder is the one `reached_by` leads to.
void PinUnreadSavedFile(const std::string& path, const std::string& reached_by);

//! Tells the pin of `path` that this process removed its own file there:
//! a later save only creates the name, and any entry found there is
//! someone else's.
void MarkSavedFileRemoved(const std::string& path);

//! The pin of `path`; none when no save there is pinned.
std::optional<SavedFilePin> SavedFilePinAt(const std::string& path);

//! Forgets the pin of `path` (a folder given up, a test's cleanup).
void UnpinSavedFile(const std::string& path);

//! The refusal of a save that found another file than its own at the name
//! (InstallFile's NotOwn): "Cannot write <path>: another file was put under
//! its name while the node ran (it is not the file this node read or wrote
//! there); it is left as it is. Move it away, and the node saves there
//! again."
std::string NotOwnFileText(const std::string& path);

//! Gives the unnamed file open as `fd` (written and synced, made in the
//! folder of `path`) the name `path` where nothing was judged there: a link
//! never replaces an entry, so anything put at the name while the file was
//! written keeps it, and the call fails with errno EAGAIN (InstallChangedText
//! tells it). The install hook runs just before. The caller still closes
//! `fd` and forces the directory entry to disk after.
FileInstall InstallUnnamedFile(int fd, const std::string& path);

//! Opens a new file for a whole-file save beside `path`, for writing, with
//! the permission bits `mode` less the process's file mode mask: a file
//! without a name where the folder's file system allows (so that a save
//! that ends early, or a process killed during it, leaves nothing), else
//! one created at `temp` (a name in the folder of `path` that only this
//! save uses) exclusively, so that nothing that exists under any name, a
//! link and what it leads to included, is opened or changed. -1, with errno
//! set and nothing left, on failure. The save ends with InstallNewFile or
//! DiscardNewFile.
int OpenNewFileBeside(const std::string& path, const std::string& temp, unsigned mode);

//! Puts the file open as `fd` (from OpenNewFileBeside with the same `temp`,
//! written and synced) at `path`, replacing only the entry `judged`: the
//! identity the caller judged at the name before the write, none when the
//! name was free. The new file is told by its descriptor, never by a name:
//! where nothing was judged an unnamed file takes the name directly
//! (InstallUnnamedFile), so it never has another; else it is named `temp`
//! only now that it is complete, never over an entry, and exchanged in as
//! InstallFile does with `judged`. When what the exchange put at `path` is
//! not the file written (another entry was put under `temp` meanwhile),
//! the two names are exchanged back and the call fails with errno EAGAIN.
//! Nothing is removed but the judged entry and the file written, each by
//! its identity. `fd` is closed; the caller forces the directory entry to
//! disk after.
FileInstall InstallNewFile(int fd, const std::string& temp, const std::string& path, LinkAtName link,
                           const std::optional<FileIdentity>& judged);

//! Whether the judged entry, once the exchange took it from the name (open
//! as `entry`, without following a link, nothing of it read yet), may go.
using ReplaceCheck = std::function<bool(int entry)>;

//! InstallNewFile, with `may_replace` asked about the judged entry at the
//! last moment, once it is under the temporary name: what another program
//! did to it after the caller's checks (a lock taken on it) is seen there,
//! as its identity is. Refused, the two names are exchanged back, the new
//! file is dropped and the call fails with errno EBUSY.
FileInstall InstallNewFile(int fd, const std::string& temp, const std::string& path, LinkAtName link,
                           const std::optional<FileIdentity>& judged, const ReplaceCheck& may_replace);

//! Ends a save that OpenNewFileBeside began without installing its file:
//! `fd` is closed and the file, when it has the name `temp`, is removed by
//! its identity (an entry another program put under the name stays). The
//! errno of the failure is kept.
void DiscardNewFile(int fd, const std::string& temp);

//! The identity of what is at `path` itself, as a save judges it before
//! its write, for InstallFile; none when nothing (or nothing that can be
//! asked) is there.
std::optional<FileIdentity> JudgedAtName(const std::string& path);

//! The refusal of an install whose destination changed while the file was
//! written (InstallFile's Failed with errno EAGAIN): "Cannot write <path>:
//! what was there changed while it was written; nothing was removed. Try
//! again."
std::string InstallChangedText(const std::string& path);

//! The words every FolderMovedReason holds: a refusal for it gives the way
//! out of a change made while the file was written ("Try again.").
inline constexpr std::string_view FOLDER_MOVED_WORDS{"was moved while it was written"};

/** Why the folder open as `fd`, first reached by the path `given` (a new
 *  file's folder as the caller named it), is no longer the folder that path
 *  leads to: `given` is reached again the way it was at first (opened as a
 *  folder, links on it followed) and compared by identity, so that a file
 *  named in the folder is never reported at a path where it is not. "its
 *  folder '<given>' was moved while it was written (it is now at
 *  '<where>')", or, with another folder at that path by now, "its folder
 *  '<given>' was moved while it was written and another folder is at that
 *  path now (the folder written into is at '<where>')"; where it lies
 *  cannot always be told. None while the path leads to it, or for an empty
 *  `given`. */
std::optional<std::string> FolderMovedReason(int fd, const std::string& given);

//! For tests: `hook` runs with the name just before each step of
//! InstallFile that puts the new file there; an empty one removes it.
void SetInstallFileHook(std::function<void(const std::string&)> hook);

//! Replaces the file at `path` with `data` so that it is never seen
//! half-written: writes a new file with exactly the permission bits
//! `mode`, forces it to disk, gives it a temporary name beside `path` and
//! puts it there with InstallFile, then forces the directory entry to
//! disk. The file has no name until it is complete where the file system
//! allows, so a process killed during the write leaves nothing. On failure
//! the old file (if any) is unchanged and no temporary file is left.
FileInstall ReplaceRegularFile(const std::string& path, std::string_view data, unsigned mode,
                               LinkAtName link = LinkAtName::Replace);

//! ReplaceRegularFile, true when the file was installed.
bool ReplaceFileContents(const std::string& path, std::string_view data, unsigned mode);

//! Creates a new file beside `path` for a whole-file save to stream into,
//! and opens it for binary writing. Its name is `path` with ".tmp" and six
//! characters added, chosen so that no entry had it: the file is created
//! exclusively, so nothing that exists under any name (a file, a symbolic
//! link and what it leads to) is opened or changed. It is readable and
//! writable by its owner only. The name goes to `temp`. Null, with errno
//! set and nothing left, on failure.
std::FILE* CreateTemporaryBeside(const std::string& path, std::string& temp);

//! As CreateTemporaryBeside, but where the folder's file system allows the
//! file has no name yet (`temp` stays empty): a save that ends early, or a
//! process killed during it, leaves nothing on disk. NameTemporary names it
//! once it is complete.
std::FILE* CreateUnnamedTemporaryBeside(const std::string& path, std::string& temp);

//! Gives the file of `file` (written and synced) a temporary name beside
//! `path` that no entry had, in `temp`, when it has no name yet; a file
//! with a name keeps it. False, with errno set, on failure.
bool NameTemporary(std::FILE* file, const std::string& path, std::string& temp);

//! Writes `data` to a new file at `path` as ReplaceFileContents does (a
//! temporary beside it, forced to disk), but gives it the name exclusively:
//! fails with errno EEXIST when anything exists under `path`, which is then
//! left as it was. No temporary file is left on failure.
bool CreateFileContentsExclusively(const std::string& path, std::string_view data, unsigned mode);

//! Copies the file at `source` to the new file `target`, never replacing
//! anything: `target` is created exclusively (errno EEXIST when anything
//! exists under the name, a dangling link included) with the source's
//! permission bits less the process's file mode mask, filled and forced to
//! disk. On any other failure the new file is removed again, so no partial
//! copy stays under `target`; a process killed during the copy can still
//! leave one.
bool CopyFileExclusively(const std::string& source, const std::string& target);

//! Copies the regular file at `source` into the file open for writing as
//! `fd` (from its current offset, meant for an empty file the caller
//! created and holds) and forces the data to disk; the descriptor stays
//! open. After a failure the file may hold part of the copy.
bool CopyFileInto(const std::string& source, int fd);

//! Gives the file at `existing` the name `new_name` in the same directory
//! tree, never replacing anything: fails with errno EEXIST when anything
//! exists under `new_name` (a dangling link included). The test and the
//! naming are one step, so of several callers racing for one name exactly
//! one succeeds. Where the file system has no hard links the file is
//! renamed with the system's exclusive rename, and where it has neither,
//! copied with CopyFileExclusively. On success `existing` is gone; on
//! failure it is left as it was and nothing is left under `new_name`. The
//! caller forces the data of `existing` to disk before, and the directory
//! entry after.
bool MoveFileExclusively(const std::string& existing, const std::string& new_name);

//! What MoveFileOfIdentityExclusively did.
enum class IdentityMove {
    Moved,  //!< the file is under `new_name`, no longer under `existing`
    Other,  //!< another entry was at `existing`: it keeps that name, nothing is left under `new_name`
    Failed, //!< errno set; nothing moved (but for an entry a rename took that could not go back)
};

//! MoveFileExclusively for the file `identity` only (the one a caller
//! opened and judged, or a symbolic link at `existing` that leads to it):
//! another program may have put another entry at `existing` since. With hard links the new name is made first
//! and judged before the old one goes, and the old one is removed only while it is that file
//! (RemoveEntryOfIdentity); an entry that proves to be another keeps its name, and only the name this call
//! made is removed. Without hard links the entry is judged before the exclusive rename or the copy, and what
//! the rename took in its place is renamed back.
IdentityMove MoveFileOfIdentityExclusively(const std::string& existing, const std::string& new_name,
                                           const FileIdentity& identity);

//! What WritePrivateFile could not do.
enum class PrivateWriteResult {
    Ok,
    OpenFailed,  //!< no such directory, no access, or a link in the way
    WriteFailed, //!< a write, the sync or the close failed
};

//! Creates or truncates the file at `path` with exactly the permission bits
//! `mode`, set before any byte is written, without following a symbolic
//! link in its place; writes all of `data`, forces it to disk and closes it.
//! After WriteFailed the file may hold part of the data.
PrivateWriteResult WritePrivateFile(const std::string& path, std::string_view data, unsigned mode);

//! From now on, files and directories the process creates are readable,
//! writable and searchable by their owner only, whatever modes their
//! creators ask for.
void RestrictNewFilesToOwner();

//! The folder for the user's local application data: $XDG_DATA_HOME when
//! it is set to an absolute path, else $HOME/.local/share (the home folder
//! of the user database when HOME is unset). No value when neither is known.
std::optional<std::string> LocalAppDataDirectory();

//! The identity of the file at `path`, links followed; none (errno set)
//! when the file cannot be found or asked.
std::optional<FileIdentity> IdentityOf(const std::string& path);

//! The identity of the entry at `path` itself, a final link not followed;
//! none (errno set) when there is no such entry or it cannot be asked.
std::optional<FileIdentity> IdentityOfEntry(const std::string& path);

//! The identity of the file open as `fd`; none (errno set) on error.
std::optional<FileIdentity> IdentityOfDescriptor(int fd);

/** What a look at a file or folder tells of it beyond its identity: when
 *  its inode last changed. Any rename of it (also an exchange of names),
 *  any link made to it or removed, and any change of a folder's entries
 *  move that time on, so an entry whose stamp is the same at two looks was
 *  under the same name in the same folder all along (where the system
 *  gives changed times finer than its clock's tick, after a look even
 *  within one tick). */
struct EntryStamp
{
    FileIdentity identity;
    int64_t changed_seconds{0};
    int64_t changed_nanoseconds{0};
    friend bool operator==(const EntryStamp&, const EntryStamp&) = default;
};

//! The stamp of the file or folder open as `fd`; none (errno set) on error.
std::optional<EntryStamp> StampOfDescriptor(int fd);

//! The stamp of the entry `name` of the folder open as `dir` itself, a
//! link not followed; none (errno set, ENOENT when nothing is there) on
//! error.
std::optional<EntryStamp> StampOfEntry(int dir, const std::string& name);

/** Where the folder open as `fd` lies: its identity, its parent folder's
 *  and its name there. A rename of the folder itself (also an exchange)
 *  changes it; another file coming into the folder or going, and a move of
 *  a folder above it, do not. */
struct FolderPlace
{
    FileIdentity identity;
    FileIdentity parent;
    std::string name;
    friend bool operator==(const FolderPlace&, const FolderPlace&) = default;
};

//! The place of the folder open as `fd`; none (errno set) on error.
std::optional<FolderPlace> PlaceOfFolder(int fd);

//! What RemoveNameOfHeldFile did.
enum class HeldFileRemoval {
    Removed,      //!< the name was the held file's and is gone
    Gone,         //!< nothing is under the name
    NotOurs,      //!< another entry is under the name and stays there (or at `left_at`)
    RemovedOther, //!< an entry exchanged in at the moment of the removal was removed in the held file's place
    Failed,       //!< the system refused (errno set); the held file may be at `left_at`
};

//! Removes the name `path` while it is the file open as `fd` (a descriptor
//! of any kind, O_PATH included). No system call removes a name only while
//! it is a given file, and another program can exchange any entry in at a
//! name it knows or finds by reading the folder. So the entry is first moved,
//! in one step that never replaces anything, to a name beside it drawn at
//! random and taken exclusively; what proves not to be the held file there
//! goes back, or stays at `left_at` when its name was taken meanwhile. Only
//! then is the new name removed, and the held file's link count tells
//! whether the entry removed was it: RemovedOther means that an entry
//! exchanged in at the drawn name in the instant between the check and the
//! removal was removed instead (detected, not prevented: the held file is
//! wherever that exchange put it).
HeldFileRemoval RemoveNameOfHeldFile(int fd, const std::string& path, std::string& left_at);

//! RemoveNameOfHeldFile for the entry at `path` that is the file
//! `identity`: the entry is held through a descriptor that opens nothing (a
//! pipe or a device is never opened) and checked to be that file first.
HeldFileRemoval RemoveEntryOfIdentity(const std::string& path, const FileIdentity& identity,
                                      std::string& left_at);

//! Sets what is told when RemoveNameOfHeldFile removed an entry that was
//! not the held file (RemovedOther): the path it removed, and where the
//! held file is now. The logging layer sets it; by default nothing is told.
void SetRemovedOtherReporter(
    std::function<void(const std::string& path, const std::string& left_at)> reporter);

//! For tests: `hook` runs with the name RemoveNameOfHeldFile is about to
//! remove, after its check and before the removal; an empty one removes it.
void SetHeldFileRemovalHook(std::function<void(const std::string&)> hook);

//! Creates the file `path` with exactly the permission bits `mode`, set
//! before any byte is written, as WritePrivateFile does, but only when
//! nothing is under the name: fails (OpenFailed, errno EEXIST) when
//! anything is there, a symbolic link included, which is not followed. The
//! new file's identity goes to `identity`. After WriteFailed the new file
//! is removed again, so nothing this call made is left.
PrivateWriteResult WriteNewPrivateFile(const std::string& path, std::string_view data, unsigned mode,
                                       FileIdentity& identity);

//! The kinds of entry a name can hold, as the entry itself tells: a
//! symbolic link is a link, whatever it leads to.
enum class EntryKind {
    Absent,
    Regular,
    Directory,
    Link,
    Other, //!< a pipe, a socket or a device
};

//! What is under a name: the entry's kind and identity and, for a regular
//! file no longer than the size asked for, its bytes.
struct EntryView
{
    EntryKind kind{EntryKind::Absent};
    FileIdentity identity;
    std::optional<std::string> content;
};

//! Looks at the entry at `path` itself, a final link not followed. A
//! regular file of at most `max_size` bytes is read: opened without
//! following a link or waiting on a pipe, and read only when the opened
//! file is the entry looked at; one exchanged for another in between is
//! looked at again, a few times. None (errno set) when the entry cannot be
//! asked, or such a file cannot be opened or read (EAGAIN: it was another
//! file at each look).
std::optional<EntryView> LookAtEntry(const std::string& path, size_t max_size);

//! When the file was made, in nanoseconds since the epoch: a file that
//! later takes a freed inode has the identity of the one before it but a
//! birth time of its own. None where the file system keeps no birth time,
//! or on error: of the file open as `fd`, and of the entry at `path`
//! itself (a final link not followed).
std::optional<int64_t> BirthTimeOfDescriptor(int fd);
std::optional<int64_t> BirthTimeOfEntry(const std::string& path);

//! What an entry of `mode` that is not a regular file is, for a text that
//! names it: "a folder", "a named pipe", "a device", "a socket" or "a
//! symbolic link" (the last only where the mode is a link's own), else "an
//! entry of another kind".
const char* NotRegularKind(unsigned mode);

//! What is at `path`, a link followed as an open follows it, when it is
//! there and is not a regular file (NotRegularKind); none for a regular
//! file, nothing there, or an entry that cannot be asked.
std::optional<std::string> NotRegularKindAt(const std::string& path);

//! What OpenRegularFileForReading found at the opened descriptor.
struct OpenedFileFacts
{
    uint64_t size{0};        //!< a regular file's length in bytes
    bool null_device{false}; //!< the null device (character device 1:3) was there
    //! What stands at the name when it is no regular file (NotRegularKind);
    //! empty otherwise.
    std::string kind{};
};

//! Opens `path` for binary reading only when it names a regular file, so
//! that a FIFO or a device can never block the caller: the open itself does
//! not wait, and the kind is checked on the opened descriptor. Null, with
//! `why` set to a short reason, when the file cannot be opened or is of
//! another kind ("not a regular file"). The kind is asked before the open,
//! so a pipe, a device or a socket is never opened at all (opening a
//! socket fails, and opening a device may act on it), and asked again on
//! the opened descriptor. With `facts`, the opened file's
//! length goes there, and the null device, told by its device number and
//! not by its name, is marked there (and refused as another kind).
std::FILE* OpenRegularFileForReading(const std::string& path, std::string& why,
                                     OpenedFileFacts* facts = nullptr);

//! Opens `path` for appending (created with 0666 less the file mode mask
//! when absent, a link followed) only when it is a regular file or the
//! null device: the open does not wait on a pipe without a reader, and a
//! pipe, another device or a socket there is closed again unwritten (null,
//! `not_regular` set). Null with errno set when it cannot be opened.
std::FILE* OpenFileForAppending(const std::string& path, bool& not_regular);

//! True when `st` describes the null device: a character device with the
//! null device's numbers (1, 3), whatever name it was reached by.
bool IsNullDevice(const struct stat& st);

//! What CreateRegularFileIfAbsent found.
enum class RegularFileCreation {
    Ok,
    Failed,     //!< the file could not be opened or created (errno set)
    NotRegular, //!< a pipe, a device or a socket is there
};

//! Makes sure a regular file is at `path`: creates an empty one (permission
//! bits 0666 less the file mode mask) when nothing is there, a link followed
//! as a plain open follows it, and keeps the content of one that is. The
//! open never waits on a pipe or a device, and nothing is read or written.
RegularFileCreation CreateRegularFileIfAbsent(const std::string& path);

} // namespace compat

#endif // ZARNOCK_COMPAT_FILES_H
