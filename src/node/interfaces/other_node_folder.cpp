#include <node/interfaces/other_node_folder.h>

#include <util/format/tinyformat.h>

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
    const std::optional<std::string> other{compat::OtherProgramsDataFolder(folder, lock_name, own_folders)};
    if (!other) return std::nullopt;
    return tinyformat::FormatToString(
        "it lies in the data folder '%s' of another node (the folder holds its %s file)", *other, lock_name);
}

} // namespace interfaces
