// The file a path leads to once its symbolic links are followed, the last
// step's too. A program that opens a database through a link reads and
// writes the link's target, and SQLite places its journal and write-ahead
// log beside that target, not beside the link: whoever guards such a file
// must know where it really lies, also when the target is not there yet.
#ifndef ZARNOCK_UTIL_FILES_LINK_TARGET_H
#define ZARNOCK_UTIL_FILES_LINK_TARGET_H

#include <util/files/fs.h>

/** The path made absolute from the working directory, with the links of
 *  its existing part followed (the last one too when its target exists)
 *  and "." and ".." steps resolved; the lexical form when the system cannot
 *  resolve it. */
fs::path CanonicalPath(const fs::path& path);

/** The absolute path that opening `path` reaches or would create: made
 *  absolute from the working directory, the links of its folders followed,
 *  and a last step that is a link (to a link, relative or absolute, whose
 *  target may not exist) replaced by its target until it is none, each
 *  relative target taken from the folder its link lies in. "." and ".."
 *  steps are resolved as the system resolves them, after the links before
 *  them. A loop of links, or a path the system cannot resolve, gives the
 *  path as far as it could be followed. */
fs::path LinkTarget(const fs::path& path);

#endif // ZARNOCK_UTIL_FILES_LINK_TARGET_H
