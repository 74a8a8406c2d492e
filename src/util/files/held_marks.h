// The files a running program names by option and keeps open, or opens
// again, marked with a shared advisory lock for as long as it runs, so that
// another program can tell them from files no one keeps.
#ifndef ZARNOCK_UTIL_FILES_HELD_MARKS_H
#define ZARNOCK_UTIL_FILES_HELD_MARKS_H

#include <util/files/fs.h>

#include <string>

namespace util {

/** Marks the file at `path` as the one this program keeps under `role`
 *  (its log, PID, cookie, settings or a configuration file): a descriptor
 *  of it, opened read-only without following a link or waiting on a pipe,
 *  holds a shared advisory lock until the role is marked again or cleared.
 *  A file that cannot be opened or locked is left unmarked: the mark only
 *  tells others about it, it guards nothing of this program's. */
void MarkHeldFile(const std::string& role, const fs::path& path);

/** Records the file at `path` under `role` as one this program marks, for
 *  a file it holds with a lock of its own already (an exclusive one, which
 *  a shared lock of another descriptor would not join). */
void NoteLockedFile(const std::string& role, const fs::path& path);

/** Marks the open file `fd` (kept open by the caller) under `role` the
 *  same way, through a descriptor of its own. */
void MarkHeldDescriptor(const std::string& role, int fd);

/** Whether the open file `fd` is one this program marks itself. */
bool MarkedHere(int fd);

/** Drops the mark of `role`, if any. */
void ClearHeldMark(const std::string& role);

/** Whether the entry `name` of the folder open as `dir`, a regular file,
 *  is held by a lock of another program (or another open file of this
 *  one that is not a mark of its own): a whole-file lock (flock) or a
 *  record lock (fcntl, lockf) on any part of it. It is opened read-only,
 *  never following a link, never waiting on a pipe; an exclusive
 *  whole-file lock is tried without waiting and dropped at once, and the
 *  record locks are only asked about, so no lock of this process's is
 *  taken or dropped. False for a file this program marks itself, an
 *  absent entry and one that is not a regular file. */
bool HeldByOthersLock(int dir, const std::string& name);

/** HeldByOthersLock for the file open as `fd`, an open of its own (a
 *  fresh open file description, which no lock of this process's other
 *  descriptors covers) of the very file that was judged. */
bool HeldByOthersLockOn(int fd);

/** The reason a file that is held by another program's lock is refused
 *  as a destination. */
std::string HeldByOthersLockText();

} // namespace util

#endif // ZARNOCK_UTIL_FILES_HELD_MARKS_H
