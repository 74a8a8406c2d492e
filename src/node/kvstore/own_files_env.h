// The file environment the node's LevelDB stores on disk work in: the
// system's, except that a file the store creates is written only when the
// name holds nothing but a file of the store's own.
#ifndef ZARNOCK_NODE_KVSTORE_OWN_FILES_ENV_H
#define ZARNOCK_NODE_KVSTORE_OWN_FILES_ENV_H

#include <leveldb/env.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

/** The store's own environment, shared by every store of the process (it
 *  holds no state of its own beside the system's environment it wraps, the
 *  names it refused and the LOCK files its stores hold).
 *
 *  The store takes each name it writes (its next log, table, manifest or
 *  temporary file) as free: it truncates whatever is under it and writes.
 *  A symbolic link there, or a file with another name beside this one (a
 *  hard link), is someone else's file put at the name, which the store
 *  would overwrite. Such a name is refused, with an error naming the file
 *  and why, before anything of the file is truncated or written; the store
 *  then fails the way it fails on any file it cannot write, and a removal
 *  of the refused name (the store's cleanup of a file it failed to make)
 *  leaves it, so the name told stays there.
 *
 *  A name the store reads (its CURRENT, manifest, tables and logs) is
 *  refused the same way when it holds a link or a file with another name,
 *  before anything of it is read; and the logs the store recovers at its
 *  opening are first found to be logs it wrote (see own_log_check.h).
 *
 *  Every name is opened itself, never through a link and never waiting,
 *  and the descriptor opened is what is judged, so that nothing put at the
 *  name after a look is used. The store's LOCK is judged the same way
 *  (made only where nothing is); a LOCK another program holds is told as
 *  the database being open in that program. */
leveldb::Env* OwnFilesEnv();

/** Has the environment ask `left` before it makes a new file (a log, a
 *  table, a manifest, CURRENT's temporary) of the store whose files are
 *  named below `through` (the held store folder's path through its
 *  descriptor), and before each sync of one of its files. A text from
 *  `left` (the store's folder, or one above it, left its path while the
 *  node ran) refuses the file or the sync with that text: what the store
 *  writes would go to a folder outside the place it is kept. `left` is
 *  asked only until UnwatchStoreFolder. */
void WatchStoreFolder(const std::string& through, std::function<std::optional<std::string>()> left);
void UnwatchStoreFolder(const std::string& through);

/** Whether `text` (a store's failure) holds one of this environment's
 *  refusals of a name in the store's folder: a file the node did not make
 *  stands there (a link, a file with more names, what is not a regular
 *  file, a log the store did not write). Such a text carries its own way
 *  out; a rebuild would not remove what stands there. */
bool IsOwnFilesRefusal(std::string_view text);

/** Whether `text` (a store's failure) is the refusal of a write in a store
 *  folder that left its path while the node ran (see WatchStoreFolder): it
 *  carries its own way out, moving the folder back; a rebuild would leave
 *  the store's data in the folder moved away. */
bool IsStoreFolderLeftText(std::string_view text);

/** Whether `text` (a store's failure) is this environment's refusal of a
 *  LOCK file whose lock another process holds. */
bool IsLockHeldElsewhereText(std::string_view text);

#endif // ZARNOCK_NODE_KVSTORE_OWN_FILES_ENV_H
