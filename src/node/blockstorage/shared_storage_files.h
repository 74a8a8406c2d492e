// The start's judgement of the block, undo and filter files a node finds in
// its folders: one with more than one name (hard links) is shared with
// another node or with a copy of the folder made with its files linked, and
// what the node wrote there would change the other's file too. The files
// with one name are taken as the node's own, so that names they gain later
// (a linked copy of the running node's folder) do not stop it from writing
// them.
#ifndef ZARNOCK_NODE_BLOCKSTORAGE_SHARED_STORAGE_FILES_H
#define ZARNOCK_NODE_BLOCKSTORAGE_SHARED_STORAGE_FILES_H

#include <util/files/fs.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace node {

//! A file of the folder that has more than one name.
struct SharedStorageFile
{
    fs::path path;
    uint64_t names{0};
    //! The file's other name in the same folder, when it has one there with
    //! a lower number: `path` is then a link made to that file of the
    //! node's own (a link can only be made at a name not in use, and the
    //! node makes its files in the order of their numbers).
    std::optional<fs::path> own;
};

//! The first (by name) regular file of `folder` named "<prefix><digits>.dat"
//! for one of `prefixes` that has more than one name; each such file with
//! one name is taken as this process's own. A file with two of those names
//! in the folder is found at its later name, with `own` set. None when
//! there is none, or no such folder. Links at those names are not followed (they are never
//! written anyway).
std::optional<SharedStorageFile> FirstSharedStorageFile(const fs::path& folder,
                                                        const std::vector<std::string>& prefixes);

} // namespace node

#endif // ZARNOCK_NODE_BLOCKSTORAGE_SHARED_STORAGE_FILES_H
