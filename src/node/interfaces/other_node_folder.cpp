#include <node/interfaces/other_node_folder.h>

#include <common/chainparams/chainparamsbase.h>
#include <util/format/tinyformat.h>

#include <string_view>

namespace interfaces {

std::optional<std::string> OtherNodeFolderRefusal(const compat::HeldFolder& folder,
                                                  const std::vector<NodeFile>& node_files)
{
    std::vector<std::string> own_folders;
    std::string lock_name;
    for (const NodeFile& node_file : node_files) {
        if (!node_file.lock_file) continue;
        own_folders.push_back(fs::PathToUtf8(node_file.path.parent_path()));
        lock_name = fs::PathToUtf8(node_file.path.filename());
    }
    if (lock_name.empty()) return std::nullopt;
    // A data directory's top is a node's data folder too: there lie its
    // configuration file and what it names relative to it, while the lock
    // file lies in the network's subdirectory.
    const std::optional<compat::OtherDataFolder> other{
        compat::OtherProgramsDataFolder(folder, lock_name, NetworkDataSubdirectories(), own_folders)};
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

std::optional<std::string> LockFileNameRefusal(const compat::HeldFolder& folder, const std::string& name)
{
    constexpr std::string_view suffix{".lock"};
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
    const std::string locked{name.substr(0, name.size() - suffix.size())};
    const std::optional<compat::EntryKind> kind{folder.KindOf(locked)};
    if (!kind || *kind == compat::EntryKind::Absent) return std::nullopt;
    return tinyformat::FormatToString(
        "it is the lock file of '%s' beside it, which a running program may hold "
        "to keep others from that file",
        locked);
}

} // namespace interfaces
