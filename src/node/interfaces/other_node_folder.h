// Whether a held folder lies in another node's data folder, told by the
// lock file each node keeps in its data folders.
#ifndef ZARNOCK_NODE_INTERFACES_OTHER_NODE_FOLDER_H
#define ZARNOCK_NODE_INTERFACES_OTHER_NODE_FOLDER_H

#include <compat/files.h>
#include <compat/held_folder.h>
#include <node/interfaces/chain.h>
#include <util/files/fs.h>

#include <optional>
#include <string>
#include <vector>

namespace interfaces {

/** The identities of this node's own data folders `folders`: a folder this
 *  process locked is known by the identity it had at the locking, wherever
 *  it was moved since (its old name may lead to another node's folder by
 *  now); one it has not locked yet (a first start reads its settings before
 *  it locks) by where its name leads now. */
std::vector<compat::FileIdentity> OwnDataFolders(const std::vector<fs::path>& folders);

/** Why `folder` is no place for a file this node writes for a user: the
 *  nearest folder up that is a node's data folder (it holds a lock file of
 *  the name the node's own lock files in `node_files` bear, or a network's
 *  subdirectory of it does, as in a data directory's top) is another
 *  node's, its lock files being in none of the folders holding those
 *  (compared by identity, OwnDataFolders), so it lies in the data folder of
 *  another node. None when it is the node's own, or no folder up is one. */
std::optional<std::string> OtherNodeFolderRefusal(const compat::HeldFolder& folder,
                                                  const std::vector<NodeFile>& node_files);

/** Why the place `path` (absolute: a file or a folder, there or to be made)
 *  lies in another node's data folder, told as OtherNodeFolderRefusal tells
 *  it from the nearest folder above the place that is there, with this node's
 *  own data folders `own_folders` (OwnDataFolders). None when it does not,
 *  or no folder of the path can be opened. */
std::optional<std::string> OtherNodePlaceRefusal(const fs::path& path,
                                                 const std::vector<fs::path>& own_folders);

/** OtherNodePlaceRefusal for a folder the node is to keep its files in (a
 *  blocks or wallet directory): a folder there is judged itself, so that
 *  another node's data folder named as the place is refused too. */
std::optional<std::string> OtherNodeFolderPlaceRefusal(const fs::path& folder,
                                                       const std::vector<fs::path>& own_folders);

/** Why the entry `name` of `folder` is no place for a file this node
 *  writes for a user: its name ends in ".lock", the name of the lock file
 *  each node keeps in its data folders (a folder holding one would count as
 *  another node's), or of a lock file beside a file of its stem (as a
 *  settings file's is), which a running program may hold to keep others
 *  from the file; replacing it would let a second program share the file. */
std::optional<std::string> LockFileNameRefusal(const compat::HeldFolder& folder, const std::string& name);

/** Why the entry `name` of `folder` is no place for a file this node writes
 *  for a user (an export or a backup), told by the folders it lies in:
 *  OtherNodeFolderRefusal, LockFileNameRefusal, or a file or a folder of
 *  `node_files` where the folder lies in one of this node's data folders
 *  that was moved away from its name while the node ran (the lists name
 *  the node's files by the old name, which no longer leads to them). */
std::optional<std::string> UserFileFolderRefusal(const compat::HeldFolder& folder, const std::string& name,
                                                 const std::vector<NodeFile>& node_files);

} // namespace interfaces

#endif // ZARNOCK_NODE_INTERFACES_OTHER_NODE_FOLDER_H
