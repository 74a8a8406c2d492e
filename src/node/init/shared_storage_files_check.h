// The start's refusal of a node whose block, undo or filter files have more
// than one name: before anything is written there.
#ifndef ZARNOCK_NODE_INIT_SHARED_STORAGE_FILES_CHECK_H
#define ZARNOCK_NODE_INIT_SHARED_STORAGE_FILES_CHECK_H

class ArgsManager;

namespace node {

//! False (reported, naming the first such file, its count of names and the
//! way out) when a block or undo file of the blocks folder, or a filter file
//! of a filter index, has more than one name. The files with one name are
//! taken as this node's own.
bool RefuseSharedStorageFiles(const ArgsManager& args);

} // namespace node

#endif // ZARNOCK_NODE_INIT_SHARED_STORAGE_FILES_CHECK_H
