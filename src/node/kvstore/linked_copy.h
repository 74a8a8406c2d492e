// Where the other names of a store's file are, when the store's folder was
// copied with its files linked (as cp -al does): the refusal of such a file
// names that copy, so that the user knows which folder to copy again or to
// remove, and keeps the store's own.
#ifndef ZARNOCK_NODE_KVSTORE_LINKED_COPY_H
#define ZARNOCK_NODE_KVSTORE_LINKED_COPY_H

#include <sys/stat.h>

#include <optional>
#include <string>

/** The folder outside the store's own that holds another name of the file
 *  at `path` (whose status is `st`), when one is found where such a copy
 *  is usually put: in a folder beside the store's folder or beside one of
 *  its nearest ancestors, at the place the file has below that ancestor or
 *  the store's folder. The look is bounded (a few levels, a few hundred
 *  entries each), so that a refusal stays cheap; none when not found. */
std::optional<std::string> LinkedCopyFolder(const std::string& path, const struct stat& st);

#endif // ZARNOCK_NODE_KVSTORE_LINKED_COPY_H
