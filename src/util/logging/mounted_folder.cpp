#include <util/logging/mounted_folder.h>

#include <compat/files.h>
#include <util/logging/logging.h>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace KzLog {

namespace {

//! `path` below `folder` or the folder itself: the rest of the path from
//! the folder ("." for the folder itself), or none.
std::optional<std::filesystem::path> PathFrom(const std::filesystem::path& folder,
                                              const std::filesystem::path& path)
{
    const std::filesystem::path base{folder.lexically_normal()};
    const std::filesystem::path full{path.lexically_normal()};
    // "/a/" and "/a" name one folder: a trailing empty part is no part.
    auto base_end{base.end()};
    if (base_end != base.begin() && std::prev(base_end)->empty()) --base_end;
    const auto [end, unused]{std::mismatch(base.begin(), base_end, full.begin(), full.end())};
    if (end != base_end) return std::nullopt;
    return full.lexically_relative(base);
}

} // namespace

const compat::MountEntry* MountHolding(const std::string& path, uint64_t device,
                                       const std::vector<compat::MountEntry>& mounts)
{
    for (const bool by_device : {true, false}) {
        const compat::MountEntry* holding{nullptr};
        size_t longest{0};
        for (const compat::MountEntry& mount : mounts) {
            if (by_device && mount.device != device) continue;
            if (!PathFrom(mount.mount_point, path)) continue;
            const size_t length{std::filesystem::path{mount.mount_point}.lexically_normal().string().size()};
            if (holding && length < longest) continue;
            holding = &mount;
            longest = length;
        }
        if (holding) return holding;
    }
    return nullptr;
}

namespace {

//! Whether the folder at `path` has the recorded inode and birth time. Its
//! device is not asked: a mount over the place (one more clone mounted on
//! it) shows another device there, and the recorded folder is still
//! attached beneath it, with a node that may still be running from it.
bool IsRecordedFolder(const std::string& path, const MadeFile& recorded)
{
    const std::optional<compat::FileIdentity> identity{compat::IdentityOf(path)};
    if (!identity || identity->inode != recorded.identity.inode) return false;
    const std::optional<int64_t> birth{compat::BirthTimeOfEntry(path)};
    return birth && *birth == recorded.birth;
}

//! `path` without a trailing "/" (the root itself kept).
std::string Trimmed(const std::string& path)
{
    return path.size() > 1 && path.ends_with('/') ? path.substr(0, path.size() - 1) : path;
}

//! The inodes of the folders (and the file) of `path` below the mount point
//! `point`, in order; none where one of them cannot be asked.
std::optional<std::vector<uint64_t>> InodesBelow(const std::filesystem::path& point,
                                                 const std::filesystem::path& rest)
{
    std::vector<uint64_t> inodes;
    std::filesystem::path at{point};
    for (const std::filesystem::path& part : rest) {
        if (part.empty() || part == ".") continue;
        at /= part;
        const std::optional<compat::FileIdentity> identity{compat::IdentityOf(at.string())};
        if (!identity) return std::nullopt;
        inodes.push_back(identity->inode);
    }
    return inodes;
}

//! The entry of the folder `folder` with the inode `inode`, `name` first;
//! none where the folder holds no such entry.
std::optional<std::string> EntryWithInode(const std::filesystem::path& folder, const std::string& name,
                                          uint64_t inode)
{
    if (const std::optional<compat::FileIdentity> named{compat::IdentityOfEntry((folder / name).string())};
        named && named->inode == inode) {
        return name;
    }
    std::error_code error;
    for (std::filesystem::directory_iterator it{folder, error}, end; !error && it != end;
         it.increment(error)) {
        const std::optional<compat::FileIdentity> entry{compat::IdentityOfEntry(it->path().string())};
        if (entry && entry->inode == inode) return it->path().filename().string();
    }
    return std::nullopt;
}

//! The place below the mount point `point` (of a clone of this disk, a
//! block copy: the same inodes) of the entry whose path there would be
//! `rest`, its last parts of the inodes `inodes` (this disk's): each of
//! those parts found by its inode, so that a folder renamed on the clone is
//! found under its new name; parts above them keep their names. None where
//! a part is missing.
std::optional<std::string> PlaceByInodes(const std::filesystem::path& point,
                                         const std::filesystem::path& rest,
                                         const std::vector<uint64_t>& inodes)
{
    std::vector<std::string> parts;
    for (const std::filesystem::path& part : rest) {
        if (!part.empty() && part != ".") parts.push_back(part.string());
    }
    if (parts.size() < inodes.size() || parts.empty()) return std::nullopt;
    const size_t named{parts.size() - inodes.size()};
    std::filesystem::path at{point};
    for (size_t i{0}; i < parts.size(); ++i) {
        if (i < named) {
            at /= parts[i];
            continue;
        }
        const std::optional<std::string> entry{EntryWithInode(at, parts[i], inodes[i - named])};
        if (!entry) return std::nullopt;
        at /= *entry;
    }
    return Trimmed(at.lexically_normal().string());
}

//! Whether the folders at `a` and `b` have one inode (on whichever device).
bool SameInode(const std::string& a, const std::string& b)
{
    const std::optional<compat::FileIdentity> first{compat::IdentityOf(a)};
    const std::optional<compat::FileIdentity> second{compat::IdentityOf(b)};
    return first && second && first->inode == second->inode;
}

//! Each place where a mount of a device that `keep` accepts shows the
//! place `path` (on `device`) has on its own disk, until `found` takes
//! one; none where nothing is found. `by_inodes`: where the place at that
//! path is not taken, the one its folders' inodes lead to is asked too (a
//! clone of the disk with the folder, or one above it, renamed).
std::optional<std::string> FindPlaceOnMounts(const std::string& path, uint64_t device,
                                             const std::vector<compat::MountEntry>& mounts,
                                             const std::function<bool(uint64_t)>& keep,
                                             const std::function<bool(const std::string&)>& found,
                                             bool by_inodes = false)
{
    const compat::MountEntry* holding{MountHolding(path, device, mounts)};
    if (!holding) return std::nullopt;
    const std::filesystem::path below{*PathFrom(holding->mount_point, path)};
    const std::filesystem::path on_disk{(std::filesystem::path{holding->root} / below).lexically_normal()};
    const std::optional<std::vector<uint64_t>> inodes{by_inodes ? InodesBelow(holding->mount_point, below)
                                                                : std::nullopt};
    for (const compat::MountEntry& mount : mounts) {
        if (!keep(mount.device)) continue;
        const std::optional<std::filesystem::path> rest{PathFrom(mount.root, on_disk)};
        if (!rest) continue;
        const std::string place{
            Trimmed((std::filesystem::path{mount.mount_point} / *rest).lexically_normal().string())};
        if (found(place)) return place;
        // Only a mount that shows the clone's disk from where this one shows
        // its own, with the same inode there (a block copy's), is walked: the
        // folders of other file systems are never listed for it.
        if (!inodes || mount.root != holding->root || !SameInode(mount.mount_point, holding->mount_point))
            continue;
        const std::optional<std::string> renamed{PlaceByInodes(mount.mount_point, *rest, *inodes)};
        if (renamed && *renamed != place && found(*renamed)) return renamed;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> StillMountedFolder(const MadeFile& recorded, const std::string& folder,
                                              uint64_t device, const std::vector<compat::MountEntry>& mounts)
{
    // Without a birth time an inode alone tells nothing: any folder may
    // have taken it.
    if (recorded.birth == 0) return std::nullopt;
    // A clone holds the folder at the place the original holds it, from
    // the root of its file system.
    if (std::optional<std::string> place{FindPlaceOnMounts(
            folder, device, mounts, [&](uint64_t on) { return on == recorded.identity.device; },
            [&](const std::string& at) { return IsRecordedFolder(at, recorded); }, /*by_inodes=*/true)}) {
        return place;
    }
    // The recorded path itself, where it leads to another folder than this
    // one, on the recorded device: found there also where the table cannot
    // tell the folder's place on its disk (unread, or a device no mount
    // lists).
    if (!recorded.path.empty()) {
        std::error_code error;
        const std::filesystem::path resolved{std::filesystem::weakly_canonical(recorded.path, error)};
        const std::optional<compat::FileIdentity> identity{compat::IdentityOf(recorded.path)};
        if (!error && resolved != std::filesystem::path{folder}.lexically_normal() && identity &&
            identity->device == recorded.identity.device && IsRecordedFolder(recorded.path, recorded)) {
            return recorded.path;
        }
    }
    return std::nullopt;
}

std::optional<std::string> TwinMountedFolder(const std::string& folder, uint64_t device, uint64_t inode,
                                             int64_t birth, const std::vector<compat::MountEntry>& mounts)
{
    // Without a birth time an inode alone tells nothing.
    if (birth == 0) return std::nullopt;
    MadeFile identity;
    identity.identity = compat::FileIdentity{device, inode};
    identity.birth = birth;
    // Its device is not asked (see IsRecordedFolder): one more mount over
    // the other's place shows another, with that folder still beneath it.
    return FindPlaceOnMounts(
        folder, device, mounts, [&](uint64_t on) { return on != device; },
        [&](const std::string& at) { return IsRecordedFolder(at, identity); }, /*by_inodes=*/true);
}

namespace {

//! The places other mounts of `device` show the file or folder at `path`
//! (on that device) at, where the mount holding it shows the whole file
//! system (`whole`) or a folder of it (not `whole`).
std::vector<std::string> OtherPlaces(const std::string& path, uint64_t device,
                                     const std::vector<compat::MountEntry>& mounts, bool whole)
{
    const compat::MountEntry* holding{MountHolding(path, device, mounts)};
    if (!holding || (holding->root == "/") != whole) return {};
    std::vector<std::string> places;
    const std::string own{std::filesystem::path{path}.lexically_normal().string()};
    FindPlaceOnMounts(
        path, device, mounts, [&](uint64_t on) { return on == device; },
        [&](const std::string& at) {
            if (at != own && std::ranges::find(places, at) == places.end()) places.push_back(at);
            return false;
        });
    return places;
}

} // namespace

std::vector<std::string> BoundPlaces(const std::string& path, uint64_t device,
                                     const std::vector<compat::MountEntry>& mounts)
{
    // A whole file system mounted shows no folder of another place; a bind
    // of a folder or file shows the one its other mounts reach.
    return OtherPlaces(path, device, mounts, /*whole=*/false);
}

std::vector<std::string> SharedMountPlaces(const std::string& path, uint64_t device,
                                           const std::vector<compat::MountEntry>& mounts)
{
    // Each mount of a whole file system shows every file of it: none is
    // the place the file lies in more than another.
    return OtherPlaces(path, device, mounts, /*whole=*/true);
}

} // namespace KzLog
