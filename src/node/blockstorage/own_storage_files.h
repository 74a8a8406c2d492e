// Which block, undo and filter files this process holds as its own.
//
// A file with more than one name (hard links) is shared with whoever holds
// another of its names: another node, or a copy of the data folder made with
// its files linked. Writing it would change that one's file too, so a file
// the process has not yet taken as its own is written only while it has one
// name. A file it has taken (judged at start with one name, or made by it)
// stays its own even if it gains names later: a linked copy of the running
// node's folder must not keep the node from writing and flushing the blocks
// it holds. It is its own only under the name it is known by, though: the
// same file at another name of the node's files (a link made to it there,
// or two of its files exchanged) would have the data of one written over
// the other. A file the node did not make, put at a name while it runs, is
// never written.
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
    unsigned mode{0};

    auto Key() const { return std::tuple{identity, born_seconds, born_nanoseconds}; }
};

//! The facts of the entry `name` of the folder open as `folder` (or of the
//! current folder, AT_FDCWD, for a path), a link not followed; none (errno
//! set) when it cannot be asked.
std::optional<StorageFileFacts> StorageFileFactsOf(int folder, const std::string& name);

//! Takes the file as this process's own under the file name `name`
//! ("blk00003.dat"); `path` is where it is, for texts.
void TakeAsOwnStorageFile(const StorageFileFacts& file, const std::string& name, const std::string& path);

//! Takes the file open as `fd`, just made at `name` by this process, as its
//! own (see TakeAsOwnStorageFile).
void TakeAsOwnMadeStorageFile(int fd, const std::string& name, const std::string& path);

//! Whether this process holds a file of its own known by the file name
//! `name` in the folder that `path` (where that name is now) is in: the
//! file was taken or made there and not given up, so a name that is empty
//! now lost the node's file (removed or moved away while it ran).
bool KnowsOwnStorageFileAt(const std::string& name, const std::string& path);

//! The way out offered for a file of the node's gone from its name: one that
//! keeps every block the node holds when it is followed.
enum class GoneFileWayOut {
    //! A block or undo file of a node that has every block since the first:
    //! -reindex reads them all back from the files.
    REINDEX,
    //! A block or undo file of a node that has pruned blocks: -reindex
    //! would remove its block files (it reads only the files from the first
    //! on), so a plain start is the way out.
    PLAIN_START,
    //! A file of an index: a plain start lets it go on from what it recorded.
    INDEX_PLAIN_START,
};

//! The clause for the node's file at `path` that is gone from its name while
//! the node ran, that held `held` bytes of the node's `contents` ("blocks"),
//! with the way out `way_out`.
std::string GoneOwnFileCause(const std::string& path, uint64_t held, const std::string& contents,
                             GoneFileWayOut way_out);

//! How to recover, after `path` went missing, on a node that has pruned blocks:
//! it is put back and the node started plainly, and -reindex is the last
//! resort only, saying what it costs.
std::string PrunedNodeFileWayOut(const std::string& path);

//! Gives up the file (it is being removed): a file that later gets its
//! identity is judged anew.
void GiveUpOwnStorageFile(const StorageFileFacts& file);

//! Whether the file open as `fd`, found at the file name `name` (at `path`),
//! may be written: only a file of this process's own known by that name
//! may. Returns the clause that tells why it is refused and the way out;
//! none when it may be written (or when the system cannot tell what file
//! it is).
std::optional<std::string> RefusedForWriting(int fd, const std::string& name, const std::string& path);

//! The clause for an entry at a name of the node's files that is not a file
//! it made, of the kind `kind` ("a regular file", "a named pipe", ...).
std::string NotMadeFileCause(const std::string& kind);

//! The kind of an entry with the mode `mode`, as texts name it.
std::string KindOfMode(unsigned mode);

//! The clause that tells why a file with `names` names is not written and
//! the way out.
std::string SharedFileCause(uint64_t names);

} // namespace node

#endif // ZARNOCK_NODE_BLOCKSTORAGE_OWN_STORAGE_FILES_H
