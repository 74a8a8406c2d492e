#include <node/interfaces/other_node_folder.h>

#include <common/chainparams/chainparamsbase.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>

#include <string_view>

namespace interfaces {

namespace {

constexpr std::string_view LOCK_SUFFIX{".lock"};
//! The lock file a node keeps in each of its data folders.
constexpr const char* NODE_LOCK_FILE{".lock"};

std::optional<compat::FileIdentity> IdentityAt(const fs::path& path)
{
    return compat::IdentityOf(fs::PathToUtf8(path));
}

//! The folders that hold the lock files of `node_files`; `lock_name` gets
//! the lock files' name (empty when none is listed).
std::vector<fs::path> LockFolders(const std::vector<NodeFile>& node_files, std::string& lock_name)
{
    std::vector<fs::path> folders;
    for (const NodeFile& node_file : node_files) {
        if (!node_file.lock_file) continue;
        folders.push_back(node_file.path.parent_path());
        lock_name = fs::PathToUtf8(node_file.path.filename());
    }
    return folders;
}

std::optional<std::string> OtherFolderText(const compat::HeldFolder& folder, const std::string& lock_name,
                                           const std::vector<fs::path>& own_folders)
{
    // A data directory's top is a node's data folder too: there lie its
    // configuration file and what it names relative to it, while the lock
    // file lies in the network's subdirectory.
    const std::optional<compat::OtherDataFolder> other{compat::OtherProgramsDataFolder(
        folder, lock_name, NetworkDataSubdirectories(), OwnDataFolders(own_folders))};
    if (!other) return std::nullopt;
    if (other->lock_in.empty()) {
        return tinyformat::FormatToString("it lies in the data folder '%s' of another node (the folder holds "
                                          "its %s file)",
                                          other->path, lock_name);
    }
    return tinyformat::FormatToString("it lies in the data folder '%s' of another node (its subfolder '%s' "
                                      "holds its %s file)",
                                      other->path, other->lock_in, lock_name);
}

/** Where the held folder lies in this node's layout, as the lists of its
 *  files name it, when it lies in the locked folder `locked_dir` (or in the
 *  folder above it, a data directory's top) after that folder was moved
 *  away from its name: found by the identity the folder had at the locking,
 *  going up from where the held folder lies now. */
std::optional<fs::path> NamedInMovedFolder(const fs::path& now, const fs::path& locked_dir,
                                           const compat::FileIdentity& locked)
{
    for (fs::path up{now};; up = up.parent_path()) {
        if (IdentityAt(up) == locked) return (locked_dir / now.lexically_relative(up)).lexically_normal();
        if (IdentityAt(up / locked_dir.filename()) == locked) {
            return (locked_dir.parent_path() / now.lexically_relative(up)).lexically_normal();
        }
        if (!up.has_relative_path()) return std::nullopt;
    }
}

std::optional<std::string> MovedOwnFolderRefusal(const compat::HeldFolder& folder, const std::string& name,
                                                 const std::vector<NodeFile>& node_files)
{
    std::optional<fs::path> now;
    for (const NodeFile& lock : node_files) {
        if (!lock.lock_file) continue;
        const fs::path locked_dir{lock.path.parent_path()};
        const std::optional<compat::FileIdentity> locked{util::LockedFolderIdentity(locked_dir)};
        // A folder still at its name is seen by the lists' own paths.
        if (!locked || IdentityAt(locked_dir) == locked) continue;
        if (!now) {
            if (const std::optional<std::string> path{compat::PathOfDescriptor(folder.Descriptor())})
                now = *path;
        }
        if (!now) return std::nullopt;
        const std::optional<fs::path> named{NamedInMovedFolder(*now, locked_dir, *locked)};
        if (!named) continue;
        const fs::path entry{(*named / fs::path{name}).lexically_normal()};
        for (const NodeFile& node_file : node_files) {
            if (node_file.lock_file) continue;
            const fs::path kept{node_file.path.lexically_normal()};
            if (node_file.whole_folder ? util::HoldsPath(kept, entry.parent_path()) : kept == entry) {
                return tinyformat::FormatToString(
                    "it is the node's own %s '%s', which lies in '%s' since that data folder was moved while "
                    "the node ran",
                    node_file.whole_folder ? "folder" : "file", fs::PathToUtf8(node_file.path),
                    fs::PathToUtf8(*now));
            }
        }
    }
    return std::nullopt;
}

} // namespace

std::vector<compat::FileIdentity> OwnDataFolders(const std::vector<fs::path>& folders)
{
    std::vector<compat::FileIdentity> own;
    for (const fs::path& folder : folders) {
        std::optional<compat::FileIdentity> id{util::LockedFolderIdentity(folder)};
        if (!id) id = IdentityAt(folder);
        if (id) own.push_back(*id);
    }
    return own;
}

std::optional<std::string> OtherNodeFolderRefusal(const compat::HeldFolder& folder,
                                                  const std::vector<NodeFile>& node_files)
{
    std::string lock_name;
    const std::vector<fs::path> own_folders{LockFolders(node_files, lock_name)};
    if (lock_name.empty()) return std::nullopt;
    return OtherFolderText(folder, lock_name, own_folders);
}

std::optional<std::string> OtherNodePlaceRefusal(const fs::path& path,
                                                 const std::vector<fs::path>& own_folders)
{
    // The place itself is not opened (a wallet's folder is opened by its
    // database alone): a new name, or a folder still to be made, lies in
    // the folder above it.
    return OtherNodeFolderPlaceRefusal(path.parent_path(), own_folders);
}

std::optional<std::string> OtherNodeFolderPlaceRefusal(const fs::path& folder,
                                                       const std::vector<fs::path>& own_folders)
{
    // The folder, or the nearest folder above it that is there.
    for (fs::path up{folder};; up = up.parent_path()) {
        if (fs::IsExistingDirectory(up)) {
            const compat::HeldFolder held{compat::HeldFolder::Reach(fs::PathToUtf8(up))};
            if (!held.IsOpen()) return std::nullopt;
            return OtherFolderText(held, NODE_LOCK_FILE, own_folders);
        }
        if (!up.has_relative_path()) return std::nullopt;
    }
}

std::optional<std::string> LockFileNameRefusal(const compat::HeldFolder& folder, const std::string& name)
{
    if (!name.ends_with(LOCK_SUFFIX)) return std::nullopt;
    const std::string locked{name.substr(0, name.size() - LOCK_SUFFIX.size())};
    if (!locked.empty()) {
        const std::optional<compat::EntryKind> kind{folder.KindOf(locked)};
        if (kind && *kind != compat::EntryKind::Absent) {
            return tinyformat::FormatToString(
                "it is the lock file of '%s' beside it, which a running program may hold "
                "to keep others from that file",
                locked);
        }
    }
    return "its name ends in \".lock\", as lock files' names do: a file named .lock marks a node's data "
           "folder, and a running program may hold any such file to keep others from a file of its stem";
}

std::optional<std::string> UserFileFolderRefusal(const compat::HeldFolder& folder, const std::string& name,
                                                 const std::vector<NodeFile>& node_files)
{
    if (std::optional<std::string> why{OtherNodeFolderRefusal(folder, node_files)}) return why;
    if (std::optional<std::string> why{LockFileNameRefusal(folder, name)}) return why;
    return MovedOwnFolderRefusal(folder, name, node_files);
}

} // namespace interfaces
