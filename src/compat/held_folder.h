// A folder held open through a descriptor for as long as a process works
// in it: whatever later happens to its name (moved away, replaced by
// another folder or by a symbolic link), the files it makes, lists and
// removes through the descriptor are in that folder and no other.
#ifndef ZARNOCK_COMPAT_HELD_FOLDER_H
#define ZARNOCK_COMPAT_HELD_FOLDER_H

#include <compat/files.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace compat {

//! What HeldFolder::RemoveName did.
enum class FolderNameRemoval {
    Removed,       //!< the name was this folder's and is gone
    NotThisFolder, //!< nothing is under the name, or something else is: it was left alone
    Failed,        //!< the system refused (errno tells why; ENOTEMPTY when entries are left)
};

//! How HeldFolder::Rename gives an entry its new name.
enum class FolderRenameKind {
    NoReplace, //!< only while nothing is under the new name
    Exchange,  //!< the two entries swap names in one step
};

//! What HeldFolder::Rename did.
enum class FolderRename {
    Done,
    Unsupported, //!< the file system (or the system) cannot rename this way
    Failed,      //!< errno tells why
};

//! What a path leads to, told against a held folder.
enum class FolderAtPath {
    This,    //!< the held folder itself
    Other,   //!< another folder, or anything else
    Nothing, //!< nothing: the name (or a folder on the way) is gone
    Unknown, //!< the system cannot tell (errno tells why)
};

//! The path of the folder or file open as `fd`, as the system names that
//! descriptor now (where it lies after any move). None when it cannot be
//! told.
std::optional<std::string> PathOfDescriptor(int fd);

class HeldFolder
{
public:
    HeldFolder() = default;
    ~HeldFolder();
    HeldFolder(HeldFolder&& other) noexcept;
    HeldFolder& operator=(HeldFolder&& other) noexcept;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    //! Makes the new folder `path` and opens it. Exclusive: when anything
    //! is under the name (a folder, a file, a symbolic link, which is not
    //! followed) nothing is made and the result is not open, errno EEXIST.
    //! Missing parents are not made.
    static HeldFolder Create(const std::string& path);

    //! Opens the folder that is under `path` itself: a symbolic link there
    //! is not followed (errno ELOOP), anything but a folder is refused
    //! (errno ENOTDIR).
    static HeldFolder Open(const std::string& path);

    //! Opens the folder that `path` reaches, links on it followed (a
    //! folder the user names through a link is that link's folder);
    //! anything but a folder is refused (errno ENOTDIR). The folder is
    //! looked up this once: what later happens to the path does not move it.
    static HeldFolder Reach(const std::string& path);

    //! Whether a folder is held; after a failed Create or Open, errno tells
    //! why not.
    bool IsOpen() const { return m_fd >= 0; }
    int Descriptor() const { return m_fd; }

    //! The names of the folder's entries, "." and ".." left out; none
    //! (errno set) when it cannot be read.
    std::optional<std::vector<std::string>> Names() const;

    //! The kind of the entry `name` of the folder itself, a link not
    //! followed: Absent when there is none; none (errno set) when it
    //! cannot be asked.
    std::optional<EntryKind> KindOf(const std::string& name) const;

    //! The identity of the entry `name` of the folder itself, a link there
    //! not followed (the link's own); none (errno set) when there is no
    //! such entry or it cannot be asked.
    std::optional<FileIdentity> IdentityOfEntry(const std::string& name) const;

    //! Whether the folder was removed (no name leads to it any more).
    bool Removed() const;

    //! What `relative` (looked up from this folder, links on the way
    //! followed) leads to now, told against the held folder `folder`: that
    //! folder, or something else since it was moved away or replaced. One
    //! look at the name and one at the descriptor.
    FolderAtPath WhatLeadsTo(const std::string& relative, const HeldFolder& folder) const;

    //! Makes the regular file `name` in the folder empty, creating it when
    //! it is missing, never through a link there (errno ELOOP) nor into
    //! anything but a regular file; forces it and the folder's entries to
    //! disk.
    bool PutEmptyFile(const std::string& name) const;

    //! Removes the entry `name` of the folder (a link itself, never what it
    //! leads to; never a folder).
    bool RemoveEntry(const std::string& name) const;

    //! The folder `relative` (one name or several, links on the way
    //! followed) below this one, looked up from this folder, not by a path
    //! from the root; not open (errno set) when there is none.
    HeldFolder ReachBelow(const std::string& relative) const;

    //! The folder that is the entry `name` (one name) of this folder itself:
    //! a symbolic link there is not followed (errno ELOOP), anything but a
    //! folder is refused (errno ENOTDIR); not open (errno set) on failure.
    HeldFolder OpenEntry(const std::string& name) const;

    //! Makes the new folder `name` (one name) in this folder and forces the
    //! folder's entries to disk. Exclusive: when anything is under the name
    //! (a link there is not followed) nothing is made, errno EEXIST.
    bool MakeFolder(const std::string& name) const;

    //! Where the symbolic link `name` of this folder leads, as written in
    //! it; none (errno set) when there is no link under the name.
    std::optional<std::string> LinkTarget(const std::string& name) const;

    //! The file `name` of the folder opened as a stream, for reading only
    //! or for reading and writing. A writable open makes a missing file
    //! (empty, never cutting one that appears meanwhile) and sets `created`;
    //! the caller makes the new entry durable with Sync. A writable open
    //! never goes through a link at the name (ELOOP). Null (errno set) on
    //! failure.
    std::FILE* OpenStream(const std::string& name, bool writable, bool& created) const;

    //! Forces the folder's entries to disk.
    bool Sync() const;

    //! The space available to this process on the volume the folder is on,
    //! in bytes, asked through the descriptor (whatever is under its name
    //! now); none (errno set) when the system cannot tell.
    std::optional<uint64_t> AvailableSpace() const;

    //! Takes an exclusive lock on the folder itself, through this
    //! descriptor's open file description, without waiting: another
    //! description of the folder, in this or another process, cannot take it
    //! while it is held, whatever happened to the folder's entries or its
    //! name. It lasts until the descriptor is closed. False when another
    //! holder has it (errno EWOULDBLOCK) or on error.
    bool TryLock() const;

    //! A path by which a program of this process reaches this very folder,
    //! whatever is under its name: the process's view of its own open
    //! descriptors ("/proc/self/fd/<n>"), when the system has one and it
    //! leads here. None where it has not.
    std::optional<std::string> PathThroughDescriptor() const;

    //! Removes the folder's name `path` only while it is this folder, and
    //! only when the folder is empty (a folder with entries is never
    //! removed). The name is looked at once and then removed: a folder of
    //! someone else's moved under it between the two steps would be removed
    //! only if it is empty, since the system removes no folder with entries.
    FolderNameRemoval RemoveName(const std::string& path) const;

    //! Renames the entry `from` of this folder to `to`, in this folder, the
    //! way `kind` says.
    FolderRename Rename(const std::string& from, const std::string& to, FolderRenameKind kind) const;

    //! The regular file `name` of the folder, a link there not followed,
    //! opened without waiting on anything: its size and its first `count`
    //! bytes (fewer when it is shorter). None (errno set) when there is no
    //! such entry, it is not a regular file (errno EINVAL) or it cannot be
    //! read.
    std::optional<std::pair<uint64_t, std::string>> ReadHead(const std::string& name, size_t count) const;

private:
    explicit HeldFolder(int fd) : m_fd{fd} {}

    int m_fd{-1};
};

/** The identities of the held folder and of each folder above it, up to
 *  the root, nearest first: each found through the ".." entry of the one
 *  below, by descriptor, never by a path (which may lead elsewhere by now).
 *  Empty (errno set) when not even the held folder can be asked. */
std::vector<FileIdentity> HeldFolderChain(const HeldFolder& folder);

//! A data folder of another program that OtherProgramsDataFolder found.
struct OtherDataFolder
{
    //! The folder's path, for the user to see.
    std::string path;
    //! Where its lock file lies: empty when in the folder itself, else the
    //! name of the subfolder of it that holds one.
    std::string lock_in;
};

/** The nearest of the held folder and the folders above it (walked as
 *  HeldFolderChain walks them) that is a data folder of a program: it holds
 *  an entry named `lock_name`, the lock file the program keeps in each of
 *  its data folders, or one of its subfolders named in `subfolders` (links
 *  there not followed) does, as a data folder whose files for each network
 *  lie in a subfolder of it shows. It is another program's when one of
 *  those lock files lies in a folder that is none of `own_folders`
 *  (compared by identity), unless the folder itself is one of them: that
 *  folder is returned. None when it is the program's own, or when no folder
 *  up to the root is one. The nearest decides, so that a data
 *  folder kept inside another program's is its own owner's. */
std::optional<OtherDataFolder> OtherProgramsDataFolder(const HeldFolder& folder, const std::string& lock_name,
                                                       const std::vector<std::string>& subfolders,
                                                       const std::vector<std::string>& own_folders);

//! OtherProgramsDataFolder with the program's own folders given by their
//! identities: a folder that was moved keeps its identity, while its old
//! path may lead to another program's folder by now.
std::optional<OtherDataFolder> OtherProgramsDataFolder(const HeldFolder& folder, const std::string& lock_name,
                                                       const std::vector<std::string>& subfolders,
                                                       const std::vector<FileIdentity>& own_folders);

} // namespace compat

#endif // ZARNOCK_COMPAT_HELD_FOLDER_H
