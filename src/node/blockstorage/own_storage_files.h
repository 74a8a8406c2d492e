// Which block, undo and filter files this process holds as its own.
//
// A file with more than one name (hard links) is shared with whoever holds
// another of its names: another node, or a copy of the data folder made with
// its files linked. Writing it would change that one's file too, so a file
// the process has not yet taken as its own is written only while it has one
// name. A file it has taken (judged at start with one name, or made or first
// written by it) stays its own even if it gains names later: a linked copy
// of the running node's folder must not keep the node from writing and
// flushing the blocks it holds.
#ifndef ZARNOCK_NODE_BLOCKSTORAGE_OWN_STORAGE_FILES_H
#define ZARNOCK_NODE_BLOCKSTORAGE_OWN_STORAGE_FILES_H

#include <compat/files.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

namespace node {

//! What tells one file from another for this judgement, and its names.
struct StorageFileFacts
{
    //! Device and inode, and when the inode was made (where the file system
    //! tells; zero elsewhere): an inode number a removed file had and a new
    //! file got is another file.
    compat::FileIdentity identity;
    int64_t born_seconds{0};
    uint32_t born_nanoseconds{0};
    uint64_t names{0};
    bool regular{false};

    auto Key() const { return std::tuple{identity, born_seconds, born_nanoseconds}; }
};

//! The facts of the entry `name` of the folder open as `folder` (or of the
//! current folder, AT_FDCWD, for a path), a link not followed; none (errno
//! set) when it cannot be asked.
std::optional<StorageFileFacts> StorageFileFactsOf(int folder, const std::string& name);

//! Takes the file as this process's own.
void TakeAsOwnStorageFile(const StorageFileFacts& file);

//! Gives up the file (it is being removed): a file that later gets its
//! identity is judged anew.
void GiveUpOwnStorageFile(const StorageFileFacts& file);

//! Whether the file open as `fd` may be written: a file of this process's
//! own may; another is taken as its own when it has one name. Returns the
//! count of names of a refused file; none when it may be written (or when
//! the system cannot tell its names, which leaves it untaken).
std::optional<uint64_t> RefusedForWriting(int fd);

//! The clause that tells why a file with `names` names is not written and
//! the way out.
std::string SharedFileCause(uint64_t names);

} // namespace node

#endif // ZARNOCK_NODE_BLOCKSTORAGE_OWN_STORAGE_FILES_H
