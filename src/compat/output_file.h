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

//! The file CreateFreshFile made, or why it made none.
struct FreshFile
{
    //! The new file open for writing; null on failure, with errno set.
    std::FILE* file{nullptr};
    //! A regular file under the name was no leftover of an earlier write and
    //! was kept; `file` is null.
    bool other_file_kept{false};
};

//! Creates a new file at `path` for writing. A regular file already there
//! is written over (emptied first, through the descriptor that checked it)
//! only when it is what an earlier write that never ended left: empty, or
//! beginning with `leftover_prefix` (a file shorter than it matching as far
//! as it goes), with no other name. Any other regular file is kept
//! untouched, and anything else there (a symbolic link, a directory, a
//! pipe) is not followed or touched; either way the call fails.
FreshFile CreateFreshFile(const std::string& path, std::string_view leftover_prefix);

//! Opens the named pipe at `path` for writing without ever blocking in the
//! system: while no reader is there, and later whenever the pipe is full,
//! it waits in slices of `slice_ms` and asks `keep_waiting` between them.
//! When that answers false the open returns null, or the write fails with
//! EINTR. Anything but a pipe at `path` is refused (null, errno EINVAL).
std::FILE* OpenPipeForWriting(const std::string& path, const std::function<bool()>& keep_waiting,
                              int slice_ms = 100);

} // namespace compat

#endif // ZARNOCK_COMPAT_OUTPUT_FILE_H
