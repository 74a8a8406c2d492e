// Opening the output file of a long export safely: a new regular file that
// no link in its place can redirect, or a named pipe whose reader may be
// slow or absent without blocking the writer for good.
#ifndef ZARNOCK_COMPAT_OUTPUT_FILE_H
#define ZARNOCK_COMPAT_OUTPUT_FILE_H

#include <cstdio>
#include <functional>
#include <string>

namespace compat {

//! Whether `path` names a named pipe (FIFO); a link to one counts.
bool IsNamedPipe(const std::string& path);

//! Why CreateFreshFile left what was under the name alone.
enum class FreshFileRefusal {
    None,     //!< nothing was refused (the call made a file, or failed otherwise)
    Exists,   //!< a regular file is there
    InUse,    //!< a regular file is there, and some write (of any process) holds its lock
    NotAFile, //!< a symbolic link, a directory, a pipe, a socket or a device
};

//! The file CreateFreshFile made, or why it made none.
struct FreshFile
{
    //! The new file open for writing; null on failure, with errno set.
    std::FILE* file{nullptr};
    //! What was under the name and kept untouched; `file` is then null.
    FreshFileRefusal refused{FreshFileRefusal::None};
};

//! Creates a new file at `path` for writing, only where nothing is under
//! the name, and takes its lock (an exclusive advisory lock on the open
//! file, held until every descriptor of it is closed, and given up by the
//! system when the process dies). Whatever is there already is neither
//! written over, emptied, followed nor taken: a regular file (whether its
//! lock is held tells InUse from Exists; the lock is only asked, and the
//! file never written), a symbolic link, a directory or a pipe; the call
//! then fails with errno EEXIST.
FreshFile CreateFreshFile(const std::string& path);

//! Creates a new regular file without a name in the folder `folder` and
//! opens it for binary writing: nothing is under any name until
//! NameOpenFileExclusively gives it one, and a file never named (a write
//! ended early, the process killed) leaves nothing on disk. Null, with
//! errno set, on failure; errno EOPNOTSUPP when the folder's file system
//! (or the system) has no such files, or the process could not name one
//! later.
std::FILE* CreateUnnamedFile(const std::string& folder);

//! Gives the file open as `fd` (made by CreateUnnamedFile, or any regular
//! file) the name `new_name`, never replacing anything: fails with errno
//! EEXIST when anything is under the name. The name is given to the open
//! file itself, so what lies under any other name is never the one named.
bool NameOpenFileExclusively(int fd, const std::string& new_name);

//! What MoveOpenFileExclusively did.
enum class OpenFileMove {
    Moved,    //!< the open file is under `new_name` now
    Taken,    //!< something is under `new_name`: nothing was moved
    Replaced, //!< `current_name` is not the open file (any more): nothing of it was kept under `new_name`
    Failed,   //!< the system refused; errno tells why
};

//! Moves the entry `current_name` to `new_name` in one step only while it is
//! the file open as `fd`, never replacing anything under `new_name`. An
//! entry that proves not to be the open file once moved (put under
//! `current_name` by someone just before) is moved back; where that is no
//! longer possible it stays under `new_name`, in `left_at`.
OpenFileMove MoveOpenFileExclusively(int fd, const std::string& current_name, const std::string& new_name,
                                     std::string& left_at);

//! Opens the named pipe at `path` for writing without ever blocking in the
//! system: while no reader is there, and later whenever the pipe is full,
//! it waits in slices of `slice_ms` and asks `keep_waiting` between them.
//! When that answers false the open returns null, or the write fails with
//! EINTR. Anything but a pipe at `path` is refused (null, errno EINVAL).
std::FILE* OpenPipeForWriting(const std::string& path, const std::function<bool()>& keep_waiting,
                              int slice_ms = 100);

} // namespace compat

#endif // ZARNOCK_COMPAT_OUTPUT_FILE_H
