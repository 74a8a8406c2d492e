// The records the node writes into its lock files name a folder by its
// identity and by where it lay: "<head><device>:<inode> <path>" as a line.
// A later start compares the identity with the folder it has, and shows the
// path in its texts.
#ifndef ZARNOCK_NODE_INIT_IDENTITY_RECORD_H
#define ZARNOCK_NODE_INIT_IDENTITY_RECORD_H

#include <compat/files.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace node {

/** "<head><device>:<inode> <path>\n" as the first line of `text`: the
 *  identity and the path (never empty). What follows the line is not read
 *  (what a longer earlier record left until it was cut, or later lines).
 *  None when the first line is no such record. */
std::optional<std::pair<compat::FileIdentity, std::string>> ParseIdentityRecord(const std::string& text,
                                                                                std::string_view head);

/** Writes `text` as the whole of the lock file open as `fd`, in place: the
 *  lock file cannot be replaced by a new one without giving up the lock on
 *  it. It is written over the old record and only then cut to its length
 *  and synced, so that a kill at any point leaves the old record or the new
 *  one (a reader takes the first line), never an empty file. */
bool WriteIdentityRecord(int fd, const std::string& text);

/** Whether `path` is the folder of identity `own`, or lies below it. */
bool PathLiesInFolder(const std::filesystem::path& path, const compat::FileIdentity& own);

} // namespace node

#endif // ZARNOCK_NODE_INIT_IDENTITY_RECORD_H
