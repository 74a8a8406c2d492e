#ifndef ZARNOCK_UTIL_LOGGING_MOUNTED_FOLDER_H
#define ZARNOCK_UTIL_LOGGING_MOUNTED_FOLDER_H

// Whether a data folder that has the inode and birth time its record names
// but another device is a clone of a disk still attached here, or that disk
// itself attached again at another device number.

#include <compat/mounts.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace KzLog {

struct MadeFile;

/** The mount that holds `path` (links resolved), on `device`: the one with
 *  the longest mount point above it, the later of two at one point (it
 *  covers the earlier). Those of `device` first, where it is listed at all;
 *  none where no mount point lies above the path. */
const compat::MountEntry* MountHolding(const std::string& path, uint64_t device,
                                       const std::vector<compat::MountEntry>& mounts);

/** Where the folder `recorded` (its device, inode, birth time and path as a
 *  record names them) is still reached on this system, while the data
 *  folder at `folder` (links resolved) lies on `device`: at the place the
 *  folder has on its own disk, on each mount of the recorded device (or
 *  where the inodes of the folders on the way to it lead there: a folder
 *  renamed on either disk), and at the recorded path. None where no folder with that inode and birth time
 *  is there: the disk was attached again at another number, and the
 *  recorded device is gone or another disk's now. */
std::optional<std::string> StillMountedFolder(const MadeFile& recorded, const std::string& folder,
                                              uint64_t device, const std::vector<compat::MountEntry>& mounts);

/** Another folder with the inode and birth time `birth` of the folder at
 *  `folder` (links resolved, on `device`), at its place on its disk (or
 *  where the inodes of the folders on the way to it lead: one renamed on
 *  either disk), on a mount of another device: a clone of the disk attached beside it, whose
 *  node takes what this one takes (both read one record). None where no
 *  mount of another device shows it, or the folder has no birth time. */
std::optional<std::string> TwinMountedFolder(const std::string& folder, uint64_t device, uint64_t inode,
                                             int64_t birth, const std::vector<compat::MountEntry>& mounts);

/** The other places where the file or folder at `path` (links resolved,
 *  on `device`) is reached, where it lies on a bind mount of a folder or
 *  file: the place the bound one has through each other mount of its
 *  device. Empty where the mount holding it shows a whole file system, or
 *  no other mount shows the bound one. */
std::vector<std::string> BoundPlaces(const std::string& path, uint64_t device,
                                     const std::vector<compat::MountEntry>& mounts);

/** The other places where the file or folder at `path` (links resolved,
 *  on `device`) is reached, where the mount holding it shows a whole file
 *  system (a disk mounted twice, or the root of its mount bound): the
 *  place it has through each other mount of its device. Empty where the
 *  mount holding it shows a folder of the file system (BoundPlaces tells
 *  those), or no other mount shows it. */
std::vector<std::string> SharedMountPlaces(const std::string& path, uint64_t device,
                                           const std::vector<compat::MountEntry>& mounts);

} // namespace KzLog

#endif // ZARNOCK_UTIL_LOGGING_MOUNTED_FOLDER_H
