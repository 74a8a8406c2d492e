// The mounts this process sees: which device is attached where, and which
// of its folders each mount shows.
#ifndef ZARNOCK_COMPAT_MOUNTS_H
#define ZARNOCK_COMPAT_MOUNTS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace compat {

struct MountEntry
{
    //! The device number, as a file's identity gives it.
    uint64_t device{0};
    //! The folder of the device's file system the mount shows (a bind
    //! mount of a subfolder shows that subfolder), from its root "/".
    std::string root;
    //! Where the mount is attached.
    std::string mount_point;
    friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

//! The mounts a mount table in the kernel's per-process form lists, in its
//! order (a later mount at a path covers an earlier one). Lines that do not
//! read as such are left out.
std::vector<MountEntry> ParseMountTable(std::string_view text);

//! This process's mount table as text; none (errno set) where it cannot be
//! read.
std::optional<std::string> ReadMountTable();

} // namespace compat

#endif // ZARNOCK_COMPAT_MOUNTS_H
