// Which node a blocks folder belongs to. A node's blocks folder lies in its
// data folder, or where -blocksdir names it; in the second case nothing in
// the folder itself tells whose blocks these are, and a second node given
// the same folder (or reaching it through a link, or finding it put under
// its own blocks folder's name) would take it as its own: it would rebuild
// its index from the other node's blocks, prune or remove them, and append
// its own to the same block files. So the node records, in the lock file of
// the blocks folder it locked, which data folder it is the node of, and
// refuses a blocks folder whose record names another node's data folder,
// wherever that folder is now: only the user can tell that node is gone.
#ifndef ZARNOCK_NODE_INIT_BLOCKS_FOLDER_OWNER_H
#define ZARNOCK_NODE_INIT_BLOCKS_FOLDER_OWNER_H

#include <compat/files.h>

#include <optional>
#include <string>

class ArgsManager;

namespace node {

//! The owner's record in a blocks folder's lock file.
struct BlocksFolderOwner
{
    compat::FileIdentity data_folder; //!< the identity of that node's network data folder
    std::string path;                 //!< where that data folder lay when it was recorded
};

//! The record `text` holds; none when it holds none (an empty lock file, or
//! one of a node that kept no record) or one that cannot be read.
std::optional<BlocksFolderOwner> ParseBlocksFolderOwner(const std::string& text);

//! The record's text for `owner`.
std::string FormatBlocksFolderOwner(const BlocksFolderOwner& owner);

//! The same refusal before the folders are locked and anything is made
//! there, by the blocks folder's name; false (reported) when refused.
bool RefuseBlocksFolderOfAnotherNode(const ArgsManager& args);

//! Checks the blocks folder this node locked against the record in its lock
//! file and records this node there; reports the init error and returns
//! false when the record names another node's data folder (by identity)
//! and the blocks folder does not lie in this node's own data folder beside
//! its own block index, or when the lock file is a link. Needs the data and
//! blocks folders locked (AcquireDataDirectoryLocks).
bool ClaimBlocksFolder(const ArgsManager& args);

} // namespace node

#endif // ZARNOCK_NODE_INIT_BLOCKS_FOLDER_OWNER_H
