// Whether a held folder lies in another node's data folder, told by the
// lock file each node keeps in its data folders.
#ifndef ZARNOCK_NODE_INTERFACES_OTHER_NODE_FOLDER_H
#define ZARNOCK_NODE_INTERFACES_OTHER_NODE_FOLDER_H

#include <compat/held_folder.h>
#include <node/interfaces/chain.h>

#include <optional>
#include <string>
#include <vector>

namespace interfaces {

/** Why `folder` is no place for a file this node writes for a user: the
 *  nearest folder up that is a node's data folder (it holds a lock file of
 *  the name the node's own lock files in `node_files` bear, or a network's
 *  subdirectory of it does, as in a data directory's top) is another
 *  node's, its lock files being in none of the folders holding those, so
 *  it lies in the data folder of another node. None when it is the node's
 *  own, or no folder up is one. */
std::optional<std::string> OtherNodeFolderRefusal(const compat::HeldFolder& folder,
                                                  const std::vector<NodeFile>& node_files);

/** Why the entry `name` of `folder` is no place for a file this node
 *  writes for a user: its name ends in ".lock" and the folder holds an
 *  entry of the name without it, so it is that file's lock file (as a
 *  settings file's is), which a running program may hold to keep others
 *  from the file; replacing it would let a second program share the file. */
std::optional<std::string> LockFileNameRefusal(const compat::HeldFolder& folder, const std::string& name);

} // namespace interfaces

#endif // ZARNOCK_NODE_INTERFACES_OTHER_NODE_FOLDER_H
