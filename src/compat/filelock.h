// Whole-file exclusive locks for directory locks. The lock belongs to the
// open file description: a second description of the same file, in this or
// another process, cannot take it, and it ends when its descriptor is
// closed (or the process ends). Failures set errno.
#ifndef ZARNOCK_COMPAT_FILELOCK_H
#define ZARNOCK_COMPAT_FILELOCK_H

#include <string>

namespace compat {

//! Opens an existing file for reading and writing, not inherited by child
//! programs. Returns the descriptor, or -1.
int OpenFileForLock(const std::string& path);

//! Takes an exclusive lock on the whole file without waiting; false when
//! another description holds a lock on it (errno EWOULDBLOCK) or on error.
bool TryLockFile(int fd);

//! Closes the descriptor, which releases its lock.
void CloseLockFile(int fd);

} // namespace compat

#endif // ZARNOCK_COMPAT_FILELOCK_H
