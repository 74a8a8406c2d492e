// Whole-file exclusive locks, the exclusive creation of a file to be held,
// and the identity of files, so that a holder removes only the file it
// holds. Each lock belongs to the open file description it was taken
// through: a second description of the same file, in this or another
// process, cannot take it, closing some other descriptor of the file does
// not release it, and it ends when the last descriptor of its description
// is closed (or the process ends). Failures set errno.
#ifndef ZARNOCK_COMPAT_FILELOCK_H
#define ZARNOCK_COMPAT_FILELOCK_H

#include <string>

namespace compat {

//! Opens an existing file for reading and writing, not inherited by child
//! programs. Returns the descriptor, or -1.
int OpenFileForLock(const std::string& path);

//! Creates the file at `path` for reading and writing (permission bits
//! 0644 less the process's file mode mask), not inherited by child
//! programs, only when nothing is under the name: EEXIST when anything is,
//! a dangling link included. The test and the creation are one step of the
//! file system, which also answers for every other spelling that reaches
//! the same entry (another letter case where names are looked up whatever
//! their case), so of several callers racing for one entry exactly one
//! creates it. Returns the descriptor, or -1.
int CreateFileForLock(const std::string& path);
//! The same with the permission bits `mode` (less the file mode mask).
int CreateFileForLock(const std::string& path, unsigned mode);

//! Removes the entry at `path` only when it is the regular file open as
//! `fd` (same device and inode; a link at the name is never followed, so it
//! never matches). False, with errno ESTALE when the name reaches another
//! file or nothing, or the error of the call that failed.
bool RemoveIfOpenAs(const std::string& path, int fd);

//! Takes an exclusive lock on the whole file without waiting; false when
//! another description holds a lock on it (errno EWOULDBLOCK) or on error.
//! The directory locks' kind: it does not meet the record locks of the
//! next function.
bool TryLockFile(int fd);

//! Takes an exclusive record lock over the whole file without waiting. It
//! meets every other record lock on any part of the file: the record locks
//! other programs take (database engines lock a few bytes of their files
//! this way), and those of this process taken through other descriptions
//! or in the classic per-process way. False when one of them holds a part
//! of the file (IsLockConflict of errno) or on error. A system without
//! description-owned record locks gets TryLockFile's lock instead, which
//! keeps other holders of this lock away but not other programs' record
//! locks.
bool TryLockFileRecords(int fd);

//! Whether a record lock (fcntl or lockf, as database engines lock their
//! files) of another process, or one owned by another open file
//! description, covers a part of the file `fd`. Only asked, never taken: a
//! record lock this process set and then released through any descriptor
//! would drop its own classic locks on the file, which a database engine
//! of this process may hold; this process's own classic locks are not
//! reported by the question.
bool RecordLockedByOthers(int fd);

//! Whether the error number of a failed lock call says that another holder
//! has the lock, as opposed to a failure of the call itself.
bool IsLockConflict(int error);

//! What a test of a file's record locks found.
enum class RecordLockProbe {
    Free,     //!< TryLockFileRecords would take the lock
    Held,     //!< another description or process holds a record lock on it
    OpenHere, //!< this process has the file open; it was not tested
    Failed,   //!< the file could not be opened or tested (errno set)
};

/** Whether TryLockFileRecords on another description of the existing file
 *  at `path` would fail because a record lock of some other holder, in this
 *  or another process, covers a part of it. Tested without taking a lock,
 *  through a descriptor opened for reading only, so no holder is ever
 *  disturbed. A file that this process already has open is not opened at
 *  all (OpenHere): closing a descriptor of a file drops the classic record
 *  locks that the process holds on it, such as those of a database engine
 *  on its files. Where the system cannot list the process's descriptors,
 *  the file is taken as not open here. */
RecordLockProbe ProbeFileRecords(const std::string& path);

//! The same test on a file this process has open as `fd`, a description of
//! its own (never OpenHere): Held when a record lock of another description,
//! in this or another process, covers a part of the file.
RecordLockProbe ProbeDescriptorRecords(int fd);

//! A new descriptor (not inherited by child programs) of the open file
//! description of `fd`, so that its lock lasts until both are closed; -1 on
//! error.
int ShareDescription(int fd);

//! Whether another open file description, in this or another process,
//! holds TryLockFile's lock on the regular file at `path` (a final link
//! not followed). Tested through a shared lock on a descriptor opened for
//! reading only and dropped at once, so two callers testing one file never
//! see each other, and a holder is never disturbed. Held is true only for
//! a lock that is there; Failed (errno set) when nothing is at the name,
//! it is not a regular file, or it cannot be opened or tested.
enum class FileLockProbe {
    Free,
    Held,
    Failed,
};
FileLockProbe ProbeFileLock(const std::string& path);

//! Closes the descriptor; the lock ends with the last descriptor of its
//! open file description.
void CloseLockFile(int fd);

} // namespace compat

#endif // ZARNOCK_COMPAT_FILELOCK_H
