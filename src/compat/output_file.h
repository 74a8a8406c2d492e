// Opening the output file of a long export safely: a new regular file that
// no link in its place can redirect, or a named pipe whose reader may be
// slow or absent without blocking the writer for good.
#ifndef ZARNOCK_COMPAT_OUTPUT_FILE_H
#define ZARNOCK_COMPAT_OUTPUT_FILE_H

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace compat {

//! Whether `path` names a named pipe (FIFO); a link to one counts.
bool IsNamedPipe(const std::string& path);

//! Why CreateFreshFile left what was under the name alone.
enum class FreshFileRefusal {
    None,       //!< nothing was refused (the call made a file, or failed otherwise)
    OtherFile,  //!< a regular file that is no leftover of an earlier write
    SecondName, //!< a leftover's form, but the file has another name as well
    InUse,      //!< the file of a write that is still running (it holds the file's lock)
    NotAFile,   //!< a symbolic link, a directory, a pipe, a socket or a device
};

//! The file CreateFreshFile made, or why it made none.
struct FreshFile
{
    //! The new file open for writing; null on failure, with errno set.
    std::FILE* file{nullptr};
    //! What was under the name and kept untouched; `file` is then null.
    FreshFileRefusal refused{FreshFileRefusal::None};
};

//! Creates a new file at `path` for writing and takes its lock (an
//! exclusive advisory lock on the open file, held until every descriptor of
//! it is closed, and given up by the system when the process dies). A
//! regular file already there is written over (emptied first, through the
//! descriptor that checked it) only when it is what an earlier write that
//! never ended left: empty, or beginning with `leftover_prefix` (a file
//! shorter than it matching as far as it goes), with no other name, and not
//! locked by a write still running. Any other regular file is kept
//! untouched, and anything else there (a symbolic link, a directory, a
//! pipe) is not followed or touched; either way the call fails.
FreshFile CreateFreshFile(const std::string& path, std::string_view leftover_prefix);

//! Gives the regular file open as `fd` the name `new_name`, never replacing
//! anything: fails with errno EEXIST when anything is under the name. The
//! name is given to the open file itself, so whatever has meanwhile been put
//! under the file's other names is never the one named. On a file system
//! that gives no file a second name, the file is moved from `current_name`
//! with the system's exclusive rename, and only while that name is still the
//! open file: EXDEV-like errors or an entry that is not the open file fail
//! with errno ESTALE, and what was moved is put back.
bool NameOpenFileExclusively(int fd, const std::string& current_name, const std::string& new_name);

//! What RemoveNameOfOpenFile did.
enum class NameRemoval {
    Removed, //!< the name was the open file's, and is gone
    Gone,    //!< nothing was under the name
    NotOurs, //!< another entry is under the name, and stays there
    MovedTo, //!< another entry was under the name and could not be put back: see `moved_to`
    Failed,  //!< the system refused; errno tells why
};

struct NameRemovalResult
{
    NameRemoval outcome{NameRemoval::Gone};
    //! Where an entry that was not the open file now is (MovedTo).
    std::string moved_to;
};

//! Removes the name `path` only while it names the file open as `fd`: the
//! entry is first moved, in one step, to a new name of its own that no one
//! else has, and removed there only when it is the open file; anything else
//! found is moved back. So a file put under `path` by someone else, at any
//! moment, is never the one removed.
NameRemovalResult RemoveNameOfOpenFile(const std::string& path, int fd);

//! Opens the named pipe at `path` for writing without ever blocking in the
//! system: while no reader is there, and later whenever the pipe is full,
//! it waits in slices of `slice_ms` and asks `keep_waiting` between them.
//! When that answers false the open returns null, or the write fails with
//! EINTR. Anything but a pipe at `path` is refused (null, errno EINVAL).
std::FILE* OpenPipeForWriting(const std::string& path, const std::function<bool()>& keep_waiting,
                              int slice_ms = 100);

} // namespace compat

#endif // ZARNOCK_COMPAT_OUTPUT_FILE_H
